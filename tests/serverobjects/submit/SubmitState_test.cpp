// The client's submit target as the submit sequence's handler: the messages a client receives
// for progress and failures, the failure text of a stored workspace change, and the requests
// built while a stored change is replayed. Read from an in-process connection.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "vcm/CByteBuffer.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO::Test {
namespace {

// Drives a submit state directly and compares what comes out of it byte for byte. Failures leave
// it either as frames on the connection or as lines of failure text, and the sequence's Mode
// decides which, so tests set it before each call. Reading the output also drains it, which ties
// every check to the calls made since the last read. For the replay requests a subclass overrides
// OnMessage and records what the Request methods build, and the field helpers put together the
// expected bodies.
VCM::CFilePath Path(std::string_view text) {
  VCM::CFilePath path;
  EXPECT_TRUE(path.SetPath(text));
  return path;
}

// A failure with every field filled, so a message that takes a field it should not, or drops
// one it should take, shows in the bytes.
TSubmitFailure FullFailure(std::uint32_t kind, bool isAdd = true) {
  TSubmitFailure failure;
  // The kind comes in as a plain number so the case table can run through the values in order.
  failure.Kind = static_cast<SubmitFailureKind>(kind);
  failure.Path = Path("a/b/c");
  failure.Value = 9;
  failure.IsAdd = isAdd;
  failure.ClientRevision = 4;
  failure.HeadRevision = 6;
  failure.IssueText = "BUG-12";
  failure.TaskText = "task";
  failure.LockHolder = "ann";
  failure.LockDetail = "ws1";
  return failure;
}

class SubmitStateTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    Hello(2011, 1);
    m_view = NewView();
    // The connection owns the state, as it owns every registered target.
    m_state = new CSubmitState(m_connection.get(), *m_view, nullptr);
    // Without this drain the first Sent() of a test would also return these frames, and both its
    // count and its target check would fail.
    Output();  // the announcements
  }

  // The frames sent since the last call, as (message id, body).
  std::vector<std::pair<std::uint16_t, Bytes>> Sent() {
    std::vector<std::pair<std::uint16_t, Bytes>> sent;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      // A frame addressed to another target fails the test here, so callers compare only message
      // ids and bodies.
      EXPECT_EQ(frame.Target, m_state->GetTargetId());
      sent.emplace_back(frame.Message, frame.Body());
    }
    return sent;
  }

  // The field is made with the buffer's own path writer, so the tests check where a path stands in
  // a message, not how it is encoded. The first 8 bytes are the header an empty buffer already
  // has, and are cut off.
  static Bytes PathField(std::string_view text) {
    VCM::CBuffer buffer;
    buffer.WriteFilePath(Path(text));
    return Bytes(buffer.GetData() + 8, buffer.GetData() + buffer.GetLength());
  }
  // A string is its 16-bit length followed by the characters, with no terminator: "task" is the
  // number 4 and then four bytes.
  static Bytes StringField(const std::string& text) {
    Bytes field = U16(static_cast<std::uint32_t>(text.size()));
    field.insert(field.end(), text.begin(), text.end());
    return field;
  }

  CReposView* m_view = nullptr;
  CSubmitState* m_state = nullptr;
};

// Every kind: the message and its fields outside mode 2, and in mode 2 the failure text's line
// (or, for the kinds without a text, the same message).
TEST_F(SubmitStateTest, EveryFailureKindGivesItsMessageOrItsFailureText) {
  const Bytes path = PathField("a/b/c");
  // An empty Text and a null Text mean different things. Empty says that mode 2 gives neither a
  // message nor a line, while null says the message is sent there too, so a row with null Text
  // must have a Message, which is dereferenced below.
  struct Case {
    std::uint32_t Kind;
    std::optional<std::uint16_t> Message;
    Bytes Body;
    const char* Text;  // the mode-2 line; null: the message is sent in mode 2 as well
  };
  // The bodies follow the values in FullFailure: kind 0 puts Value 9 before the path, and kind 11
  // puts client revision 4 before head revision 6. Kinds 4 and 6 share one text but differ in
  // message id, and the text of kind 5 stops at the parent folder, \a\b\.
  const std::vector<Case> cases = {
      {0, 4, Cat({U32(9), path}), nullptr},
      {1, 10, path, "Error: Cannot add \\a\\b\\c: insufficient permissions\n"},
      {2, 12, path, "Error: Cannot edit \\a\\b\\c: insufficient permissions\n"},
      {3, 15, path, "Error: Cannot rename \\a\\b\\c: insufficient permissions\n"},
      {4, 13, path, "Error: Cannot delete \\a\\b\\c: insufficient permissions\n"},
      {5, 11, path, "Error: Cannot add \\a\\b\\: insufficient permissions\n"},
      {6, 14, path, "Error: Cannot delete \\a\\b\\c: insufficient permissions\n"},
      {7, 8, path, "Error: Cannot add \\a\\b\\c: parent folder doesn't exist\n"},
      {8, 9, path, "Error: Cannot add \\a\\b\\c: folder does not exist\n"},
      {9, 5, path, "Error: Cannot add \\a\\b\\c: folder already exists\n"},
      {10, 16, Cat({path, StringField("ann"), StringField("ws1")}),
       "Error: Cannot edit/delete \\a\\b\\c: file is locked by 'ann' (ws1)\n"},
      {11, 6, Cat({path, U32(4), U32(6)}), "Error: Cannot edit/delete \\a\\b\\c: out of date\n"},
      {12, 7, path, "Error: Cannot edit/delete \\a\\b\\c: does not exist\n"},
      {13, 17, StringField("BUG-12"), nullptr},
      {14, 18, StringField("task"), nullptr},
      {15, 21, {}, nullptr},
      {16, std::nullopt, {}, ""},
      {17, std::nullopt, {}, ""},
      {18, std::nullopt, {}, ""},
      {19, std::nullopt, {}, ""},
      {20, std::nullopt, {}, ""},
      {21, std::nullopt, {}, ""},
      {22, std::nullopt, {}, ""},
      {23, std::nullopt, {}, ""},
      {24, 25, path, "Error: Cannot add \\a\\b\\c: folder not empty\n"},
      {25, std::nullopt, {}, ""},
      {26, std::nullopt, {}, ""},
  };
  CSubmitSequence& sequence = m_state->GetSequence();
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.Kind));
    sequence.Mode = CSubmitSequence::kModeDirect;
    m_state->OnFailure(FullFailure(c.Kind));
    const auto direct = Sent();
    if (c.Message) {
      // This has to be an assertion that stops the test, because the next lines index the first
      // frame.
      ASSERT_EQ(direct.size(), 1u);
      EXPECT_EQ(direct[0].first, *c.Message);
      EXPECT_EQ(direct[0].second, c.Body);
    } else {
      EXPECT_TRUE(direct.empty());
    }

    sequence.Mode = CSubmitSequence::kModeStoredChange;
    // The failure text grows over the whole loop and is not cleared between cases, so only the
    // part after the earlier length belongs to this kind.
    const std::string before = m_state->GetFailureText();
    m_state->OnFailure(FullFailure(c.Kind));
    const auto stored = Sent();
    const std::string added = m_state->GetFailureText().substr(before.size());
    if (c.Text != nullptr) {
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(added, c.Text);
    } else {
      EXPECT_EQ(added, "");
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].first, *c.Message);
      EXPECT_EQ(stored[0].second, c.Body);
    }
    // A failure never fails the submit by itself.
    EXPECT_FALSE(sequence.Failed);
  }
}

TEST_F(SubmitStateTest, ParentFolderMissingOfAnEditNamesTheFolderPart) {
  m_state->GetSequence().Mode = CSubmitSequence::kModeStoredChange;
  // The same kind with IsAdd true names the full path \a\b\c and words the reason differently, as
  // the case table shows.
  m_state->OnFailure(FullFailure(7, false));
  EXPECT_EQ(m_state->GetFailureText(), "Error: Cannot edit \\a\\b\\: no such parent folder\n");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SubmitStateTest, TwoStoredChangeFailuresThenTheUnableToSubmitLine) {
  CSubmitSequence& sequence = m_state->GetSequence();
  sequence.Mode = CSubmitSequence::kModeStoredChange;
  sequence.Change.ChangeID = "ann@host-7";
  TSubmitFailure edit = FullFailure(2);
  edit.Path = Path("src/main.cpp");
  m_state->OnFailure(edit);
  m_state->OnFailure(FullFailure(12));
  // Marking the sequence failed reaches the state as its handler, which appends the closing line
  // after the two collected failures. Each failure line ends in a newline, but the closing line
  // does not.
  sequence.MarkFailed();
  EXPECT_EQ(m_state->GetFailureText(),
            "Error: Cannot edit \\src\\main.cpp: insufficient permissions\n"
            "Error: Cannot edit/delete \\a\\b\\c: does not exist\n"
            "** Unable to submit ann@host-7 **");
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(sequence.Failed);
}

TEST_F(SubmitStateTest, SubmitFailedOutsideStoredChangesSendsMessage3AndSetsFailed) {
  for (std::uint32_t mode : {CSubmitSequence::kModeDirect, CSubmitSequence::kModeReview}) {
    m_state->GetSequence().Mode = mode;
    // Reset for each mode, so that the flag checked below was set by this call and not by the
    // previous round.
    m_state->GetSequence().Failed = false;
    m_state->OnSubmitFailed();
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 3);
    EXPECT_TRUE(sent[0].second.empty());
    EXPECT_TRUE(m_state->GetSequence().Failed);
    // Outside stored-change mode the message takes the place of the text, so nothing may collect
    // here.
    EXPECT_EQ(m_state->GetFailureText(), "");
  }
}

TEST_F(SubmitStateTest, CommittedTellsSuccessModeAndChangeReference) {
  CSubmitSequence& sequence = m_state->GetSequence();
  sequence.ReviewChange.ID = 17;
  sequence.Change.ChangeID = "ann@host-7";
  struct Case {
    std::uint32_t Mode;
    bool Failed;
    Bytes Body;
  };
  // The first byte is the opposite of the failed flag, so 1 means success. The second is 0 for a
  // review and 1 for the other two modes, and the reference follows: a successful review 17 gives
  // 1, 0, "review/17".
  const std::vector<Case> cases = {
      {CSubmitSequence::kModeReview, false, Cat({{1, 0}, StringField("review/17")})},
      {CSubmitSequence::kModeReview, true, Cat({{0, 0}, StringField("review/17")})},
      {CSubmitSequence::kModeDirect, false, Cat({{1, 1}, StringField("ann@host-7")})},
      {CSubmitSequence::kModeStoredChange, true, Cat({{0, 1}, StringField("ann@host-7")})},
  };
  for (const Case& c : cases) {
    sequence.Mode = c.Mode;
    m_state->OnCommitted(c.Failed);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 2);
    EXPECT_EQ(sent[0].second, c.Body);
  }
}

TEST_F(SubmitStateTest, ProgressMessages) {
  // All four calls are made before one read, so the order of the frames is checked along with
  // their contents.
  m_state->OnFileAdded(3, 40);
  m_state->OnFolderAdded(4, 41);
  m_state->OnStreamRootCreated(42);
  m_state->OnTriggerRejected("no Fridays");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], std::make_pair(std::uint16_t{0}, Cat({U32(3), U32(40)})));
  EXPECT_EQ(sent[1], std::make_pair(std::uint16_t{1}, Cat({U32(4), U32(41)})));
  EXPECT_EQ(sent[2], std::make_pair(std::uint16_t{19}, U32(42)));
  EXPECT_EQ(sent[3], std::make_pair(std::uint16_t{20}, StringField("no Fridays")));
}

// A state that keeps the requests handed to it instead of serving them.
class CRequestRecordingState : public CSubmitState {
 public:
  using CSubmitState::CSubmitState;
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    // A length of 8 is the bare header, so each request must come with a fresh, empty reply.
    EXPECT_EQ(reply.GetLength(), 8);
    // Copying from the read position leaves the header out, and the copy can be compared after the
    // request buffer is gone.
    Requests.emplace_back(request.GetMessageId(),
                          Bytes(request.GetData() + request.GetReadPosition(),
                                request.GetData() + request.GetLength()));
  }
  std::vector<std::pair<std::uint16_t, Bytes>> Requests;
};

TEST_F(SubmitStateTest, ReplayedRequestsHaveTheClientsLayout) {
  // The connection can be null because the override records each request and sends nothing.
  CRequestRecordingState state(nullptr, *m_view, nullptr);
  CArray<VCM::TIntegration> integrations;
  VCM::TIntegration entry;
  entry.Stream = 2;
  entry.File = 30;
  entry.BaseRevision = 5;
  entry.Revisions.Add(7);
  integrations.Add(entry);
  TSha1 hash{};
  // Marking only the first and last bytes, with different values, makes a shortened or reversed
  // hash visible.
  hash[0] = 0xAB;
  hash[19] = 0xCD;
  const Bytes hashBytes(hash.begin(), hash.end());
  // One entry is written as the entry count 1, then stream 2, file 30 and base revision 5, then
  // the revision count 1 and revision 7, each as a 32-bit number.
  const Bytes integrationBytes = Cat({U32(1), U32(2), U32(30), U32(5), U32(1), U32(7)});
  const wxDateTime time(static_cast<time_t>(1000000000));
  VCM::CBuffer timeBuffer;
  // The expected time bytes come from the library's own writer, so only their place in the request
  // is tested.
  VCM::WriteDateTimeToBuffer(time, timeBuffer);
  const Bytes timeBytes(timeBuffer.GetData() + 8, timeBuffer.GetData() + timeBuffer.GetLength());
  VCM::CByteBuffer data;
  data.Append(reinterpret_cast<const std::uint8_t*>("xyz"), 3);

  state.RequestAddFileStart(11, Path("a/f.txt"), hash, time, "text", integrations);
  state.RequestAddFileData(data);
  state.RequestAddFileEnd(hash);
  // Ending a file without a hash still sends message 3, but with an empty body.
  state.RequestAddFileEnd(std::nullopt);
  // The last three arguments become the three closing bytes 1, 0, 1; the middle one differs so
  // that swapping it with a neighbour shows.
  state.RequestEditFileStart(3, Path("a/f.txt"), Path("a/g.txt"), hash, time, "bin", integrations,
                             1, 0, 1);
  state.RequestEditFileData(data);
  state.RequestEditFileEnd();
  state.RequestAddFolder(12, Path("a/d"), 1);
  state.RequestDeleteFile(4, Path("a/g.txt"), integrations);
  state.RequestDeleteFolder(Path("a/d"));

  // File data has a two-byte length, high byte first, before its contents, so three bytes of data
  // take five.
  const Bytes dataField = {0, 3, 'x', 'y', 'z'};
  // The list follows the order of the calls, not the message ids, so the folder's message 4 comes
  // after the edit's message 7. The add request ends in a zero byte that none of the call's
  // arguments supplies.
  const std::vector<std::pair<std::uint16_t, Bytes>> expected = {
      {1, Cat({U32(11),
               PathField("a/f.txt"),
               hashBytes,
               timeBytes,
               StringField("text"),
               integrationBytes,
               {0}})},
      {2, dataField},
      {3, hashBytes},
      {3, {}},
      {5, Cat({U32(3),
               PathField("a/f.txt"),
               PathField("a/g.txt"),
               hashBytes,
               timeBytes,
               StringField("bin"),
               integrationBytes,
               {1, 0, 1}})},
      {6, dataField},
      {7, {}},
      {4, Cat({U32(12), PathField("a/d"), {1}})},
      {8, Cat({U32(4), PathField("a/g.txt"), integrationBytes})},
      {9, PathField("a/d")},
  };
  EXPECT_EQ(state.Requests, expected);
}

TEST_F(SubmitStateTest, AnItemRequestWithoutItsFieldsFailsTheSubmit) {
  // The request has the id of a file add but nothing after the header, so reading its first field
  // already runs out of data.
  VCM::CBuffer request;
  request.SetMessageId(1);
  VCM::CBuffer reply;
  m_state->OnMessage(request, reply);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The client gets the same message 3 that OnSubmitFailed sends outside stored-change mode, and
  // no other frame goes with it.
  EXPECT_EQ(sent[0].first, 3);
  EXPECT_TRUE(m_state->GetSequence().Failed);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
