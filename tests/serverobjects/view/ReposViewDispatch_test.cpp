// The repository view's request dispatcher, driven through the in-process connection: codes that
// are no requests, failures of an action, requests whose target this server does not have, the
// cached, replaced, new and pooled targets, and the requests the view answers itself (some with
// their rights).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "server/EventRows.h"
#include "server/ObjectKind.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/Messages.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/issue/CIssueEnum.h"
#include "serverobjects/lists/CFileHashEnum.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/CPropertyList.h"
#include "vcm/Messages.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ServerTables.h"

// An allocation of more than 1 GiB is a fault in these tests (a count taken from a request
// unchecked): the sanitizer aborts on it rather than reserving it from overcommitted memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }

namespace KORVAN::VSO::Test {
namespace {

class ReposViewDispatchTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    Hello(2011, 1);
    m_view = NewView();
    Output();
    m_recorder->Calls.clear();
  }

  // Sends one request to the view; answers every frame written meanwhile.
  std::vector<KORVAN::Test::TFrame> Ask(std::uint16_t code, const Bytes& body = {},
                                        std::uint32_t tag = 0) {
    Request(code, body, m_view->GetTargetId(), tag);
    return Output();
  }
  // The reply among the frames: the view's message code | 0x8000; fails when there is none.
  KORVAN::Test::TFrame Reply(const std::vector<KORVAN::Test::TFrame>& frames, std::uint16_t code) {
    for (const KORVAN::Test::TFrame& frame : frames)
      if (frame.Target == m_view->GetTargetId() && frame.Message == (code | 0x8000)) return frame;
    ADD_FAILURE() << "no reply to request " << code;
    return {};
  }
  Bytes ReplyBody(std::uint16_t code, const Bytes& body = {}) {
    return Reply(Ask(code, body), code).Body();
  }
  // The id of the target a reply {0, id} opened.
  static std::uint16_t Opened(const Bytes& body) {
    EXPECT_EQ(body.size(), 3u);
    if (body.size() != 3u || body[0] != 0) return 0;
    return static_cast<std::uint16_t>(body[1] << 8 | body[2]);
  }
  static Bytes FailureText(const std::string& text) {
    Bytes body = {2};
    body.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    return body;
  }
  std::vector<std::uint32_t> ReportedRows() const { return RowsOf(ReportedEvents()); }
  // The body {u32 stream, path} of requests 69 and 79.
  static Bytes StreamAndPath(std::uint32_t stream, const char* path) {
    Bytes body;
    AppendU32(body, stream);
    VCM::CBuffer buffer;
    buffer.WriteFilePath(PathOf(path));
    const Bytes bytes = BodyOf(buffer);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return body;
  }

  CReposView* m_view = nullptr;
};

TEST_F(ReposViewDispatchTest, CodesThatAreNoRequestsAreReportedAndNotAnswered) {
  for (const std::uint16_t code : {14, 29, 30, 31, 32, 33, 34, 39, 59, 88, 200}) {
    SCOPED_TRACE(code);
    m_recorder->Calls.clear();
    EXPECT_TRUE(Ask(code).empty());
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0089);
    EXPECT_EQ(ReportedEvents()[0].P1, std::to_string(code));
  }
  EXPECT_EQ(TextOf("E0089"), "Invalid message code (200) received from client.");
}

TEST_F(ReposViewDispatchTest, AShortRequestAnswers2WithTheTextAndE0088) {
  // 44 wants {u16 policy, u32 stream}: one byte is not enough.
  EXPECT_EQ(ReplyBody(44, {0}), FailureText(VCM::Messages::kBufferCorruption));
  EXPECT_EQ(ReportedRows(), std::vector<std::uint32_t>{VSM::Event::E0088});
  EXPECT_EQ(ReportedEvents()[0].P1, VCM::Messages::kBufferCorruption);
  EXPECT_EQ(TextOf("E0088"),
            "Handled exception whilst processing client messages (Message buffer corruption "
            "detected).");
}

// Request 42's type list is counted: a count its body cannot hold fails the request before
// anything is sized for it (a vector of 2^30 type ids was 4 GiB).
TEST_F(ReposViewDispatchTest, AFieldTextQueryWithALyingTypeCountFailsBeforeAllocating) {
  // Empty text, case flag, 2^30 types, one type id.
  EXPECT_EQ(ReplyBody(42, {0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 1}),
            FailureText(VCM::Messages::kBufferCorruption));
  EXPECT_EQ(TextOf("E0088"),
            "Handled exception whilst processing client messages (Message buffer corruption "
            "detected).");
  // The count the body holds is accepted.
  EXPECT_NE(Opened(ReplyBody(42, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1})), 0);
}

// Every request of the view, with short bodies of zero fields up to a count of 2^32-1 at each
// place in turn: each fails or succeeds as a request of its own, answered, with nothing sized
// for elements that are not there and the connection kept.
TEST_F(ReposViewDispatchTest, ShortBodiesWithHugeCountsAreAnsweredAndKeepTheConnection) {
  for (std::uint16_t code = 0; code <= 87; ++code) {
    if (code == 14 || (code >= 29 && code <= 34) || code == 39 || code == 59) continue;
    for (std::size_t zeros = 0; zeros <= 10; ++zeros) {
      SCOPED_TRACE(::testing::Message() << "request " << code << " after " << zeros << " zeros");
      Bytes body(zeros, 0);
      body.insert(body.end(), {0xFF, 0xFF, 0xFF, 0xFF});
      Reply(Ask(code, body), code);
      ASSERT_FALSE(m_connection->IsCloseRequested());
    }
  }
  // The view still answers.
  EXPECT_EQ(ReplyBody(44, Cat({U16(6), U32(0)})).size(), 1u);
}

// An allocation that fails inside a request fails that request alone: answered {2, text} with
// E0088, and the view goes on.
TEST_F(ReposViewDispatchTest, ARequestThatRunsOutOfMemoryAnswers2AndTheViewGoesOn) {
  SetServerPolicy(6, false);
  const Bytes rename = {0, 4, 'B', 'e', 't', 'a'};
  m_recorder->OutOfMemoryOn = VSM::Event::W0429;  // the refusal of request 77
  EXPECT_EQ(ReplyBody(77, rename), FailureText("Not enough memory to complete the request"));
  EXPECT_EQ(TextOf("E0088"),
            "Handled exception whilst processing client messages (Not enough memory to complete "
            "the request).");
  EXPECT_FALSE(m_connection->IsCloseRequested());
  m_recorder->OutOfMemoryOn.reset();
  EXPECT_EQ(ReplyBody(77, rename), Bytes{4});
}

// Each request asked twice: its target is announced (message 6 with its kind) before the reply
// {0, id}; a cached target answers the second time again, a replaced one is closed (message 7)
// before its successor is announced, and the others are made anew.
TEST_F(ReposViewDispatchTest, RequestsOpenTheirTargetsCachedReplacedOrNew) {
  enum ELife { kCached, kReplaced, kNew };
  struct TCase {
    std::uint16_t Code;
    Bytes Body;
    VSM::ObjectKind Kind;
    ELife Life;
    bool Tagged;
  };
  VCM::CBuffer criteria;
  criteria.WritePropertyList(VCM::CPropertyList());
  const Bytes noCriteria = BodyOf(criteria);
  const TCase cases[] = {
      {10, {}, VSM::ObjectKind::kIssueHistoryEnum, kCached, false},
      {11, {}, VSM::ObjectKind::kIssueViewEnum, kCached, false},
      {12, {}, VSM::ObjectKind::kIssuePermissionEnum, kCached, false},
      {35, {}, VSM::ObjectKind::kScriptEnum, kCached, false},
      {53, {}, VSM::ObjectKind::kIssueFileEnum, kNew, false},
      {63, {}, VSM::ObjectKind::kAnnotateState, kCached, false},
      {73, {}, VSM::ObjectKind::kSlowMergeState, kNew, false},
      {74, {}, VSM::ObjectKind::kMergePathEnum, kReplaced, false},
      {75, {}, VSM::ObjectKind::kMergePathChangeEnum, kReplaced, false},
      {76, {}, VSM::ObjectKind::kStreamDataEnum, kNew, true},
      {78, {}, VSM::ObjectKind::kStreamDataHistoryEnum, kNew, true},
      {80, {}, VSM::ObjectKind::kTaskPluginXRefEnum, kNew, true},
      {82, Cat({U32(1), noCriteria}), VSM::ObjectKind::kStreamDataStatsEnum, kNew, true},
      {83, Cat({U32(1), {5}, noCriteria}), VSM::ObjectKind::kStreamDataStatsEnum, kNew, true},
      {85, {}, VSM::ObjectKind::kFolderPermissionsEnum, kNew, true},
      {86, {}, VSM::ObjectKind::kFileSearchEnum, kNew, true},
  };
  constexpr std::uint32_t kWiredTag = 0x0A0B0C0D;
  auto announced = [](std::uint16_t id, VSM::ObjectKind kind) {
    return ExpectedFrame(0, VSM::TargetMessage::kTargetCreated,
                         Cat({U16(id), {static_cast<std::uint8_t>(kind)}}));
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    std::vector<KORVAN::Test::TFrame> frames = Ask(c.Code, c.Body, kWiredTag);
    ASSERT_GE(frames.size(), 2u);
    const KORVAN::Test::TFrame& reply = frames.back();
    const std::uint16_t first = Opened(reply.Body());
    ASSERT_NE(first, 0);
    EXPECT_EQ(reply.Message, c.Code | 0x8000);
    EXPECT_EQ(reply.Tag, c.Tagged ? kWiredTag : 0u);
    EXPECT_EQ(frames[0].Bytes, announced(first, c.Kind));
    // Only the script target lists at once, each time it is asked for.
    const std::size_t listed = c.Code == 35 ? 3 : 0;
    EXPECT_EQ(frames.size(), 2 + listed);
    if (listed != 0) {
      EXPECT_EQ(frames[1].Message, VSM::TargetMessage::kListBegin);
    }

    frames = Ask(c.Code, c.Body, kWiredTag);
    ASSERT_FALSE(frames.empty());
    const std::uint16_t second = Opened(frames.back().Body());
    ASSERT_NE(second, 0);
    switch (c.Life) {
      case kCached:
        EXPECT_EQ(second, first);
        EXPECT_EQ(frames.size(), 1 + listed);
        break;
      case kReplaced:
        // The old target is destroyed before the new one is made. Target ids come from the
        // target's address, so the new one may take the freed id again.
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].Bytes,
                  ExpectedFrame(0, VSM::TargetMessage::kTargetDestroyed, U16(first)));
        EXPECT_EQ(frames[1].Bytes, announced(second, c.Kind));
        if (second != first) {
          EXPECT_EQ(m_connection->FindTarget(first), nullptr);
        }
        break;
      case kNew:
        EXPECT_NE(second, first);
        EXPECT_EQ(frames.size(), 2u);
        EXPECT_NE(m_connection->FindTarget(first), nullptr);
        break;
    }
    EXPECT_NE(m_connection->FindTarget(second), nullptr);
  }
  EXPECT_TRUE(ReportedEvents().empty());

  // The merge path target ignores its client's close: the view still replaces it.
  const std::uint16_t paths = Opened(ReplyBody(74));
  Request(EnumRequest::kClose, {}, paths);
  EXPECT_TRUE(Output().empty());
  const std::vector<KORVAN::Test::TFrame> frames = Ask(74);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, VSM::TargetMessage::kTargetDestroyed, U16(paths)));
}

// The view answers 52 and 84 through its own members.
TEST_F(ReposViewDispatchTest, MergeDescendantsAndProjectPathsAreAnsweredByTheView) {
  // An unknown change: the tree ends at once with status 1 and the reply has no body.
  std::vector<KORVAN::Test::TFrame> frames = Ask(52, U32(4242));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(m_view->GetTargetId(), 11, {1}));
  EXPECT_EQ(frames[1].Bytes, ExpectedFrame(m_view->GetTargetId(), 52 | 0x8000));

  VCM::CBuffer path;
  path.WriteFilePath(PathOf("Nowhere/at/all"));
  EXPECT_EQ(ReplyBody(84, BodyOf(path)), Cat({{5}, U32(0), U32(0), U16(0)}));
}

// A statistics request whose rows fail answers the failure with the target's id, and the target
// is closed again (message 7); the reply carries the tag.
TEST_F(ReposViewDispatchTest, StatisticsWhoseRowsFailCloseTheirTarget) {
  VCM::CBuffer criteria;
  criteria.WritePropertyList(VCM::CPropertyList());
  const Bytes noCriteria = BodyOf(criteria);
  struct TCase {
    std::uint16_t Code;
    Bytes Body;
    std::uint32_t Row;
  };
  const TCase cases[] = {
      {82, Cat({U32(1), noCriteria}), VSM::Event::E0632},
      {83, Cat({U32(1), {5}, noCriteria}), VSM::Event::E0633},
  };
  {
    // Without the statistics table the rows cannot be read.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    m_repository->GetStreamDataStatsTable()->GetPeer()->Drop(&transaction);
    transaction.Commit();
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    m_recorder->Calls.clear();
    const std::vector<KORVAN::Test::TFrame> frames = Ask(c.Code, c.Body, 91);
    ASSERT_EQ(frames.size(), 3u);
    VCM::CBuffer announcement = frames[0].AsBuffer();
    const std::uint16_t id = announcement.ReadUInt16();
    EXPECT_EQ(
        frames[0].Bytes,
        ExpectedFrame(
            0, VSM::TargetMessage::kTargetCreated,
            Cat({U16(id), {static_cast<std::uint8_t>(VSM::ObjectKind::kStreamDataStatsEnum)}})));
    EXPECT_EQ(frames[1].Bytes, ExpectedFrame(0, VSM::TargetMessage::kTargetDestroyed, U16(id)));
    EXPECT_EQ(frames[2].Message, c.Code | 0x8000);
    EXPECT_EQ(frames[2].Tag, 91u);
    EXPECT_EQ(frames[2].Body(), Cat({{EnumStatus::kFailed}, U16(id)}));
    EXPECT_EQ(m_connection->FindTarget(id), nullptr);
    EXPECT_EQ(ReportedRows(), std::vector<std::uint32_t>{c.Row});
  }
}

TEST_F(ReposViewDispatchTest, TheIssueSchemaRequestsOpenTheConnectionsTargets) {
  // Without a target factory there is no such target.
  EXPECT_EQ(ReplyBody(4), FailureText("Request 4 is not available in this server"));
  InstallConnectionTargets(*m_application);
  std::vector<std::uint16_t> ids;
  for (std::uint16_t code = 3; code <= 9; ++code) {
    SCOPED_TRACE(code);
    const std::uint16_t id = Opened(ReplyBody(code));
    ASSERT_NE(id, 0);
    // The same target on a second request, and for the connection's own request.
    EXPECT_EQ(Opened(ReplyBody(code)), id);
    ids.push_back(id);
  }
  Request(22);
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Body(), Cat({{0}, U16(ids[1])}));
}

TEST_F(ReposViewDispatchTest, FileTypesAreListedWhenMadeAndWhenTheChoiceChanges) {
  // A frame count per answer: the list is messages 0, one 1 per type and 2 of the target.
  auto listFrames = [&](const std::vector<KORVAN::Test::TFrame>& frames, std::uint16_t target) {
    std::size_t count = 0;
    for (const KORVAN::Test::TFrame& frame : frames) count += frame.Target == target ? 1 : 0;
    return count;
  };
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator types(m_application->GetMIMETable(), 0, &transaction);
    VDB::TMIMERecord type;
    type.Type = "dispatch-text";
    types.Add(type);
    types.Close();
    transaction.Commit();
  }
  std::vector<KORVAN::Test::TFrame> frames = Ask(13, {1});
  const std::uint16_t id = Opened(Reply(frames, 13).Body());
  ASSERT_NE(id, 0);
  const std::size_t withServerTypes = listFrames(frames, id);
  // 0, the server's type, 2.
  EXPECT_EQ(withServerTypes, 3u);

  frames = Ask(13, {1});
  EXPECT_EQ(Opened(Reply(frames, 13).Body()), id);
  EXPECT_EQ(listFrames(frames, id), 0u);

  // The repository has no types of its own: 0 and 2 only.
  frames = Ask(13, {0});
  EXPECT_EQ(Opened(Reply(frames, 13).Body()), id);
  EXPECT_EQ(listFrames(frames, id), 2u);
  frames = Ask(13, {0});
  EXPECT_EQ(listFrames(frames, id), 0u);

  // A client older than 2006.2 sends nothing and gets the full list.
  Hello(2006, 1);
  Output();
  frames = Ask(13);
  EXPECT_EQ(Opened(Reply(frames, 13).Body()), id);
  EXPECT_EQ(listFrames(frames, id), withServerTypes);
}

TEST_F(ReposViewDispatchTest, CachedTargetsAreReusedUntilTheClientClosesThem) {
  for (const std::uint16_t code : {47, 48, 49, 55}) {
    SCOPED_TRACE(code);
    const std::uint16_t id = Opened(ReplyBody(code));
    ASSERT_NE(id, 0);
    EXPECT_EQ(Opened(ReplyBody(code)), id);
  }
  // The report target closes on its client's code 200; the next request makes a new one.
  const std::uint16_t reports = Opened(ReplyBody(47));
  Request(200, {}, reports);
  Output();
  EXPECT_EQ(m_connection->FindTarget(reports), nullptr);
  const std::uint16_t again = Opened(ReplyBody(47));
  ASSERT_NE(again, 0);
  EXPECT_NE(m_connection->FindTarget(again), nullptr);
}

TEST_F(ReposViewDispatchTest, ReleasedFileHashTargetsAreReusedAndRepliesCarryTheTag) {
  const std::vector<KORVAN::Test::TFrame> frames = Ask(68, {}, 0x01020304);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].Tag, 0x01020304u);
  const std::uint16_t first = Opened(frames[1].Body());
  EXPECT_EQ(frames[0].Message, 6);
  // Released by its client, it is the next request's target; then a new one is made.
  Request(FileHashRequest::kRelease, {}, first);
  EXPECT_EQ(Opened(ReplyBody(68)), first);
  const std::uint16_t second = Opened(ReplyBody(68));
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0);
}

// A target goes into its pool at most once: releasing (closing) a pooled target again changes
// nothing, so the next two requests get two different targets and none of them is deleted while
// the pool still holds it.
TEST_F(ReposViewDispatchTest, ATargetReleasedAgainIsPooledOnce) {
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    Bytes Body;
    std::uint16_t Release;
  };
  const std::vector<TCase> cases = {
      {"file hash target (68)", 68, {}, FileHashRequest::kRelease},
      {"issue query target (67)", 67, U32(1), IssueEnumRequest::kClose},
  };
  // Both replies end with the target's id.
  const auto idOf = [](const Bytes& body) {
    EXPECT_EQ(body.size(), 3u);
    return body.size() == 3u ? static_cast<std::uint16_t>(body[1] << 8 | body[2]) : 0;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::uint16_t first = idOf(ReplyBody(c.Code, c.Body));
    ASSERT_NE(first, 0);
    for (int release = 0; release < 3; ++release) Request(c.Release, {}, first);
    EXPECT_TRUE(Output().empty());
    EXPECT_EQ(idOf(ReplyBody(c.Code, c.Body)), first);
    const std::uint16_t second = idOf(ReplyBody(c.Code, c.Body));
    EXPECT_NE(second, first);
    EXPECT_NE(m_connection->FindTarget(first), nullptr);
    EXPECT_NE(m_connection->FindTarget(second), nullptr);
  }
}

TEST_F(ReposViewDispatchTest, PolicyQuestionAnswersForTheUserAndStream) {
  SetServerPolicy(6, true);
  Bytes body = U16(6);
  AppendU32(body, 0);
  EXPECT_EQ(ReplyBody(44, body), Bytes{1});
  SetServerPolicy(6, false);
  EXPECT_EQ(ReplyBody(44, body), Bytes{0});
}

// The requests that need a policy or a right answer 4 without it, with their event.
TEST_F(ReposViewDispatchTest, RefusedRequestsAnswer4) {
  const std::uint32_t stream = AddStream(0, 20, "Main");
  AddRecords(m_repository->GetFolderPermissionsTable(),
             std::vector{Permissions(stream, 0xFFFFFFFF, {kUserId}, {0x1})});
  SetServerPolicy(6, false);
  SetServerPolicy(17, false);
  const Bytes exclude = StreamAndPath(stream, "src/gen");
  Bytes rename = {0, 4, 'B', 'e', 't', 'a'};
  struct TCase {
    std::uint16_t Code;
    Bytes Body;
    std::uint32_t Row;
  };
  const TCase cases[] = {
      {77, rename, VSM::Event::W0429},
      {79, exclude, VSM::Event::E0556},
      {81, {}, VSM::Event::W0510},
      {87, {}, VSM::Event::E0630},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    m_recorder->Calls.clear();
    EXPECT_EQ(ReplyBody(c.Code, c.Body), Bytes{4});
    EXPECT_EQ(ReportedRows(), std::vector<std::uint32_t>{c.Row});
  }
  EXPECT_EQ(ReportedEvents().back().P1, Messages::kStatisticsRebuildRefused);
  EXPECT_EQ(TextOf("E0556").substr(0, 51), "Failed to exclude path '\\src\\gen' in stream 'Main'.");

  // With the stream right and its sight, an exclusion still needs the add right where the path
  // reaches: this stream has no folder to grant it (SightFaults_test.cpp has one that does).
  UpdateRecord(m_repository->GetFolderPermissionsTable(),
               Permissions(stream, 0xFFFFFFFF, {kUserId}, {0x4000 | 0x2}));
  m_recorder->Calls.clear();
  EXPECT_EQ(ReplyBody(79, exclude), Bytes{4});
  // The rights are looked up through the stream's root folder, which this fixture lacks (E0091
  // first); the refusal is the exclusion's own.
  EXPECT_EQ(ReportedRows(), (std::vector<std::uint32_t>{VSM::Event::E0091, VSM::Event::W0138}));
  EXPECT_EQ(m_view->GetPolicyValue(26, stream).find("src"), std::string::npos);
  // With the policy the rebuild runs.
  SetServerPolicy(6, true);
  m_recorder->Calls.clear();
  EXPECT_EQ(ReplyBody(87), Bytes{0});
  EXPECT_EQ(ReportedRows(), std::vector<std::uint32_t>{VSM::Event::I0045});
}

TEST_F(ReposViewDispatchTest, ExcludingInAMissingStreamAnswers1) {
  EXPECT_EQ(ReplyBody(79, StreamAndPath(999, "a/b")), Bytes{1});
  ASSERT_EQ(ReportedRows(), std::vector<std::uint32_t>{VSM::Event::E0555});
  EXPECT_EQ(ReportedEvents()[0].P1, "\\a\\b");
}

TEST_F(ReposViewDispatchTest, QuestionsOnChangesAndFoldersCarryTheTag) {
  Bytes latest;
  AppendU32(latest, 0);
  AppendU32(latest, 5);
  std::vector<KORVAN::Test::TFrame> frames = Ask(66, latest, 77);
  EXPECT_EQ(Reply(frames, 66).Tag, 77u);
  EXPECT_EQ(Reply(frames, 66).Body().size(), 2u);

  frames = Ask(69, StreamAndPath(999, "x"), 78);
  EXPECT_EQ(Reply(frames, 69).Tag, 78u);
  EXPECT_EQ(Reply(frames, 69).Body(), Cat({{1}, U32(0)}));
}

}  // namespace
}  // namespace KORVAN::VSO::Test
