// Annotation on built repositories, SQLite and native: the messages of a walk (a single
// revision, a history, a binary file, origins followed or not), the stored blocks that spare a
// second walk every text, requests the target does not know, and blocks beyond what 16-bit
// values carry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/annotate/CAnnotateEngine.h"
#include "serverobjects/annotate/CAnnotateState.h"
#include "serverobjects/annotate/CRevLCSHelper.h"
#include "streams/CReadStream.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO::Test {
namespace {

// Lines long enough that every common run counts as a block. "story" grows at the top, then
// at the bottom; Dev branches after its second revision and changes the middle.
const char* const kAnnotateScript =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z a1\n"
    "  add story \"first line of the tale\\nsecond line of the tale\\nthird line of the tale\"\n"
    "  add single \"the only line there is\"\n"
    "  add blob \"\\0\\1\\2\"\n"
    "end\n"
    "change Trunk alice 2024-01-02T00:00:00Z a2\n"
    "  edit story \"a new opening line here\\nfirst line of the tale\\nsecond line of the "
    "tale\\nthird line of the tale\"\n"
    "  edit blob \"\\0\\3\\4\"\n"
    "end\n"
    "stream Dev base Trunk\n"
    "change Trunk alice 2024-01-03T00:00:00Z a3\n"
    "  edit story \"a new opening line here\\nfirst line of the tale\\nsecond line of the "
    "tale\\nthird line of the tale\\nand a closing line added\"\n"
    "end\n"
    "change Dev alice 2024-01-04T00:00:00Z d1\n"
    "  edit story \"a new opening line here\\nfirst line of the tale\\nSECOND LINE OF THE "
    "TALE\\nthird line of the tale\"\n"
    "end\n";

class AnnotateTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kAnnotateScript);
  }

  std::uint32_t FileId(const std::string& name) {
    const std::uint32_t id = m_model.FindFile(Stream("Trunk"), {name});
    EXPECT_NE(id, 0u) << name;
    return id;
  }
  // The view's annotation target, as request 63 opens it.
  CAnnotateState& OpenAnnotation() {
    VCM::CBuffer request;
    VCM::CBuffer reply;
    m_view->OnAnnotate(request, reply);
    EXPECT_EQ(reply.ReadUInt8(), 0);
    auto* state = dynamic_cast<CAnnotateState*>(m_connection->FindTarget(reply.ReadUInt16()));
    EXPECT_NE(state, nullptr);
    return *state;
  }
  static Bytes StartBody(std::uint32_t file, std::uint32_t stream, std::uint32_t revision,
                         bool follow, bool ignoreWhitespace, bool ignoreCase) {
    return Cat({U32(file),
                U32(stream),
                U32(revision),
                {std::uint8_t(follow), std::uint8_t(ignoreWhitespace), std::uint8_t(ignoreCase)}});
  }
  // Lets the target work until it leaves the idle slot.
  void RunWalk(CAnnotateState& state) {
    for (int step = 0; step < 1000 && m_connection->GetIdleTarget() == &state; ++step)
      state.Continue();
    EXPECT_NE(m_connection->GetIdleTarget(), &state);
  }
  std::string StreamName(std::uint32_t id) const {
    for (const char* name : {"Trunk", "Dev"})
      if (Stream(name).ID == id) return name;
    return std::to_string(id);
  }
  std::string ChangeName(std::uint32_t refNo) const {
    for (const VDB::TChangeRecord& change : m_model.GetChanges())
      if (change.RefNo == refNo) return change.Description;
    return std::to_string(refNo);
  }
  // The messages as lines: "Trunk 3 a3" (message 0), "1 0 3" (message 1), "end" (2),
  // "failed" (3), "done" (4).
  std::vector<std::string> Messages() {
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer body = frame.AsBuffer();
      switch (frame.Message) {
        case AnnotateMessage::kRevision: {
          const std::uint32_t stream = body.ReadUInt32();
          const std::uint32_t revision = body.ReadUInt32();
          lines.push_back(StreamName(stream) + " " + std::to_string(revision) + " " +
                          ChangeName(body.ReadUInt32()));
          break;
        }
        case AnnotateMessage::kBlock: {
          const std::uint16_t start1 = body.ReadUInt16();
          const std::uint16_t start2 = body.ReadUInt16();
          lines.push_back(std::to_string(start1) + " " + std::to_string(start2) + " " +
                          std::to_string(body.ReadUInt16()));
          break;
        }
        case AnnotateMessage::kRevisionEnd: lines.push_back("end"); break;
        case AnnotateMessage::kFailed: lines.push_back("failed"); break;
        case AnnotateMessage::kComplete: lines.push_back("done"); break;
        default: lines.push_back("message " + std::to_string(frame.Message));
      }
    }
    return lines;
  }
  std::vector<std::string> Annotate(CAnnotateState& state, const std::string& file,
                                    const std::string& stream, std::uint32_t revision, bool follow,
                                    bool ignoreWhitespace = false, bool ignoreCase = false) {
    Output();
    Request(
        AnnotateRequest::kStart,
        StartBody(FileId(file), Stream(stream).ID, revision, follow, ignoreWhitespace, ignoreCase),
        state.GetTargetId());
    RunWalk(state);
    return Messages();
  }
  static std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
    return std::vector<std::uint32_t>(array.begin(), array.end());
  }
  std::vector<VDB::TAnnotateLCSRecord> StoredBlocks() {
    std::vector<VDB::TAnnotateLCSRecord> rows;
    VDB::CIterator iterator(m_repository->GetAnnotateLCSTable(), 0);
    VDB::TAnnotateLCSRecord row;
    for (bool more = iterator.GetFirst(row); more; more = iterator.GetNext(row))
      rows.push_back(row);
    return rows;
  }
};

TEST_P(AnnotateTest, RequestOpensOneTargetPerView) {
  Output();
  CAnnotateState& first = OpenAnnotation();
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(first.GetTargetId()), {39}})));
  EXPECT_EQ(&OpenAnnotation(), &first);
  EXPECT_TRUE(Output().empty());
}

struct TAnnotateCase {
  const char* Name;
  const char* File;
  const char* Stream;
  std::uint32_t Revision;
  bool Follow;
  std::vector<std::string> Expected;
};

TEST_P(AnnotateTest, WalksBackThroughTheRevisions) {
  const TAnnotateCase cases[] = {
      {"single revision", "single", "Trunk", 1, false, {"Trunk 1 a1", "end", "done"}},
      // Revision 3 keeps lines 0-3 of revision 2; revision 2 keeps all of revision 1 below
      // its new first line.
      {"history",
       "story",
       "Trunk",
       3,
       false,
       {"Trunk 3 a3", "0 0 4", "5 4 0", "end", "Trunk 2 a2", "0 0 0", "1 0 3", "end", "Trunk 1 a1",
        "end", "done"}},
      {"binary", "blob", "Trunk", 2, false, {"Trunk 2 a2", "end", "done"}},
      // Without origins the branch copy (Dev 1, made by Dev's creation change after a2) ends the
      // walk.
      {"branch, origins not followed",
       "story",
       "Dev",
       2,
       false,
       {"Dev 2 d1", "0 0 2", "3 3 1", "end", "Dev 1 Created stream Dev", "end", "done"}},
      {"branch, origins followed",
       "story",
       "Dev",
       2,
       true,
       {"Dev 2 d1", "0 0 2", "3 3 1", "end", "Trunk 2 a2", "0 0 0", "1 0 3", "end", "Trunk 1 a1",
        "end", "done"}},
      {"branch copy, origins followed",
       "story",
       "Dev",
       1,
       true,
       {"Trunk 2 a2", "0 0 0", "1 0 3", "end", "Trunk 1 a1", "end", "done"}},
      {"branch copy, origins not followed",
       "story",
       "Dev",
       1,
       false,
       {"Dev 1 Created stream Dev", "end", "done"}},
  };
  CAnnotateState& state = OpenAnnotation();
  for (const TAnnotateCase& c : cases) {
    EXPECT_EQ(Annotate(state, c.File, c.Stream, c.Revision, c.Follow), c.Expected) << c.Name;
  }
  EXPECT_TRUE(ReportedEvents().empty());
}

// Counts the texts a walk opens, reading through the repository's helper.
class CCountingHelper : public VWA::IRevLCSHelper {
 public:
  explicit CCountingHelper(VWA::IRevLCSHelper& inner) : m_inner(inner) {}
  std::unique_ptr<VFH::CReadStream> GetRevisionStream(std::uint32_t file, std::uint32_t& stream,
                                                      std::uint32_t& revision,
                                                      std::uint32_t& changeRef) override {
    ++TextsOpened;
    return m_inner.GetRevisionStream(file, stream, revision, changeRef);
  }
  bool GetPreviousRevision(std::uint32_t file, std::uint32_t& stream, std::uint32_t& revision,
                           std::uint32_t& previousStream, std::uint32_t& previousRevision,
                           bool follow) override {
    return m_inner.GetPreviousRevision(file, stream, revision, previousStream, previousRevision,
                                       follow);
  }
  std::uint32_t GetChangeRef(std::uint32_t file, std::uint32_t stream,
                             std::uint32_t revision) override {
    return m_inner.GetChangeRef(file, stream, revision);
  }
  bool FindCachedLCS(std::uint32_t file, std::uint32_t stream, std::uint32_t revision,
                     bool ignoreWhitespace, bool ignoreCase, VWA::TRevisionLCS& result) override {
    return m_inner.FindCachedLCS(file, stream, revision, ignoreWhitespace, ignoreCase, result);
  }
  void StoreLCS(std::uint32_t file, bool ignoreWhitespace, bool ignoreCase,
                const VWA::TRevisionLCS& result) override {
    m_inner.StoreLCS(file, ignoreWhitespace, ignoreCase, result);
  }
  int TextsOpened = 0;

 private:
  VWA::IRevLCSHelper& m_inner;
};

TEST_P(AnnotateTest, StoredBlocksSpareTheTextsOfASecondWalk) {
  CAnnotateState& state = OpenAnnotation();
  const std::vector<std::string> first = Annotate(state, "story", "Trunk", 3, false);
  // Revisions 3 and 2 were compared and their blocks kept; revision 1 has none.
  const std::vector<VDB::TAnnotateLCSRecord> rows = StoredBlocks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Revision, 2u);
  EXPECT_EQ(rows[0].ChangeRef, Change("a2").RefNo);
  EXPECT_EQ(rows[1].Revision, 3u);
  EXPECT_EQ(Values(rows[1].StartLines1), (std::vector<std::uint32_t>{0, 5}));
  EXPECT_EQ(Values(rows[1].LinesCounts), (std::vector<std::uint32_t>{4, 0}));

  // A walk with the same flags opens no text and finds what the first one sent; other ignore
  // flags compare again.
  struct TFlags {
    bool IgnoreWhitespace;
    bool IgnoreCase;
    int TextsOpened;
  };
  for (const TFlags flags : {TFlags{false, false, 0}, TFlags{false, true, 3}}) {
    VSM::CRevLCSHelper repository(*m_repository, false);
    CCountingHelper helper(repository);
    VWA::CAnnotateEngine engine;
    engine.Start(FileId("story"), Stream("Trunk").ID, 3, false, flags.IgnoreWhitespace,
                 flags.IgnoreCase);
    CArray<VWA::TRevisionLCS> results;
    int steps = 0;
    while (engine.Step(helper, results)) ++steps;
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(helper.TextsOpened, flags.TextsOpened) << flags.IgnoreCase;
    ASSERT_EQ(results.GetCount(), 3);
    EXPECT_EQ(results[0].Blocks.GetCount(), 2);
    EXPECT_EQ(results[2].Revision, 1u);
    EXPECT_TRUE(results[2].Blocks.IsEmpty());
  }
  // The same messages again, from the stored blocks.
  EXPECT_EQ(Annotate(state, "story", "Trunk", 3, false), first);
  EXPECT_EQ(StoredBlocks().size(), 2u);
}

TEST_P(AnnotateTest, UnknownRequestsAreReportedAndLeaveTheWalk) {
  CAnnotateState& state = OpenAnnotation();
  const std::vector<std::string> expected = Annotate(state, "story", "Trunk", 2, false);
  // The connection serves its idle target once a request is handled: a walk started here is
  // under way when the next request comes.
  state.Start(FileId("story"), Stream("Trunk").ID, 2, false, false, false);
  Request(7, {}, state.GetTargetId());
  RunWalk(state);
  EXPECT_EQ(Messages(), expected);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0301);
  // A start while a walk is under way ends that one and starts over.
  state.Start(FileId("story"), Stream("Trunk").ID, 3, false, false, false);
  state.Continue();
  Request(AnnotateRequest::kStart,
          StartBody(FileId("story"), Stream("Trunk").ID, 2, false, false, false),
          state.GetTargetId());
  RunWalk(state);
  EXPECT_EQ(Messages(), expected);
  // The ended walk kept the blocks it had computed (revision 3's), beside revision 2's.
  EXPECT_EQ(StoredBlocks().size(), 2u);

  // A start request without its flags cannot be read: reported, no walk.
  Request(AnnotateRequest::kStart, Cat({U32(FileId("story")), U32(Stream("Trunk").ID)}),
          state.GetTargetId());
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
  EXPECT_TRUE(Output().empty());
  ASSERT_EQ(ReportedEvents().size(), 2u);
  EXPECT_EQ(ReportedEvents()[1].Row, VSM::Event::E0302);
}

// Between two steps the walk waits for its client, and holds no transaction then: another
// session writes and commits at once (a transaction on SQLite takes the database's write lock;
// the native engine locks what the transaction wrote). The blocks the walk computed are written
// once it is complete.
TEST_P(AnnotateTest, AWalkWaitingForItsClientHoldsNoTransaction) {
  CAnnotateState& state = OpenAnnotation();
  state.Start(FileId("story"), Stream("Trunk").ID, 3, false, false, false);
  state.Continue();
  ASSERT_EQ(m_connection->GetIdleTarget(), &state);
  {
    VDB::TAnnotateLCSRecord other;
    other.FileID = FileId("single");
    other.StreamID = Stream("Trunk").ID;
    other.Revision = 1;
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 200);
    VDB::CIterator blocks(m_repository->GetAnnotateLCSTable(), 0, &transaction);
    blocks.Add(other);
    blocks.Close();
    transaction.Commit();
  }
  RunWalk(state);
  EXPECT_EQ(StoredBlocks().size(), 3u);
}

TEST_P(AnnotateTest, AFailedWalkSendsMessage3AndKeepsNoBlocks) {
  // A stored row for revision 2 whose lists do not pair up: reading it throws.
  VDB::TAnnotateLCSRecord damaged;
  damaged.FileID = FileId("story");
  damaged.StreamID = Stream("Trunk").ID;
  damaged.Revision = 2;
  damaged.StartLines1.Add(0);
  damaged.StartLines1.Add(1);
  damaged.StartLines2.Add(0);
  damaged.LinesCounts.Add(0);
  Add(m_repository->GetAnnotateLCSTable(), damaged);

  CAnnotateState& state = OpenAnnotation();
  // Revision 3 is compared and its blocks stored; the walk fails at revision 2.
  EXPECT_EQ(Annotate(state, "story", "Trunk", 3, false), (std::vector<std::string>{"failed"}));
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0359);
  const std::vector<VDB::TAnnotateLCSRecord> rows = StoredBlocks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Revision, 2u);
  // The target works on.
  EXPECT_EQ(Annotate(state, "single", "Trunk", 1, false),
            (std::vector<std::string>{"Trunk 1 a1", "end", "done"}));
}

// What the wire carries of a block: start lines and count are 16 bits each.
TEST(AnnotateWireTest, BlocksAreCutToWhatSixteenBitsCarry) {
  struct TWireCase {
    VCM::TLCSBlock Block;
    bool Sent;
    VCM::TLCSBlock Expected;
  };
  const TWireCase cases[] = {
      {{0, 0, 0}, true, {0, 0, 0}},
      {{10, 20, 30}, true, {10, 20, 30}},
      {{1, 0, 65534}, true, {1, 0, 65534}},
      {{1, 0, 70000}, true, {1, 0, 65534}},
      {{100, 5000, 65000}, true, {100, 5000, 60535}},
      {{65535, 65535, 0}, true, {65535, 65535, 0}},
      {{65535, 10, 5}, false, {}},
      {{70001, 70000, 0}, false, {}},
      {{10, 65536, 4}, false, {}},
  };
  for (const TWireCase& c : cases) {
    VCM::TLCSBlock sent;
    EXPECT_EQ(CAnnotateState::FitBlockToWire(c.Block, sent), c.Sent) << c.Block.Start1;
    if (c.Sent) {
      EXPECT_EQ(sent, c.Expected) << c.Block.Start1;
    }
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(AnnotateTest);

// A text of 70000 lines (and the empty one after the last line end) that gains one line at its
// top: the second revision shares all 70001 lines of the first, below line 0.
std::string LongAnnotateScript() {
  std::string text;
  for (int line = 0; line < 70000; ++line) text += "L" + std::to_string(line) + "\\n";
  return "user alice\n"
         "stream Trunk\n"
         "change Trunk alice 2024-01-01T00:00:00Z l1\n  add long \"" +
         text +
         "\"\nend\n"
         "change Trunk alice 2024-01-02T00:00:00Z l2\n  edit long \"a new top line\\n" +
         text + "\"\nend\n";
}

class AnnotateLongTextTest : public AnnotateTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(LongAnnotateScript());
  }
};

TEST_P(AnnotateLongTextTest, NoSentValueWraps) {
  CAnnotateState& state = OpenAnnotation();
  Output();
  Request(AnnotateRequest::kStart,
          StartBody(m_model.FindFile(Stream("Trunk"), {"long"}), Stream("Trunk").ID, 2, false,
                    false, false),
          state.GetTargetId());
  RunWalk(state);
  // Lines 1 to 65534 of revision 2 are attributed to revision 1; nothing is said of the lines
  // beyond (the stored row has the whole block).
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Trunk 2 l2", "0 0 0", "1 0 65534", "end",
                                                  "Trunk 1 l1", "end", "done"}));
  const std::vector<VDB::TAnnotateLCSRecord> rows = StoredBlocks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Values(rows[0].StartLines1), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(Values(rows[0].LinesCounts), (std::vector<std::uint32_t>{0, 70001}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(AnnotateLongTextTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
