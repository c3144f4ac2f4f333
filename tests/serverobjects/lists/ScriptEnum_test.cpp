// The trigger script target of a repository (made on a view) and of the server (the
// connection's request 16), on SQLite and native repositories: the list, reading a source in
// pieces, storing one through the scripting bridge, and the rights both need; a stored
// pre-submit trigger deciding a submit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/lists/CScriptEnum.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/DateTime.h"
#include "vcm/PythonBridge.h"
#include "vcm/Utf8.h"

#ifndef KORVAN_PYTHON_BRIDGE
#define KORVAN_PYTHON_BRIDGE ""
#endif

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

// Each test runs once per value. The choice concerns the repository only; the server's tables come
// from the application in both runs.
enum class ScriptRepository { kSQLite, kNative };

// GoogleTest appends this to the test's name, so the result may hold only letters, digits and
// underscores and must differ for each value.
std::string ScriptRepositoryName(const ::testing::TestParamInfo<ScriptRepository>& info) {
  return info.param == ScriptRepository::kSQLite ? "SQLite" : "Native";
}

// Passed to SetServerPolicy. SetUp grants it, and the tests about refusals take it away again,
// since one policy covers both the repository's and the server's scripts.
constexpr std::uint32_t kScriptAdministrationPolicy = 24;

class ScriptEnumTest : public ViewTest, public ::testing::WithParamInterface<ScriptRepository> {
 protected:
  void SetUp() override {
    // Python settings belong to the process, not to the fixture, so a test first drops whatever
    // instance an earlier one left behind.
    VCM::ReleasePythonInstance();
    VCM::SetPythonEnabled(true);
    if (!std::string(KORVAN_PYTHON_BRIDGE).empty())
      VCM::SetPythonLibraryNames({KORVAN_PYTHON_BRIDGE});
    ViewTest::SetUp();
    // The swap comes before the hello and the view, so that the view and the script target are
    // made over the repository under test.
    if (GetParam() == ScriptRepository::kNative) ReplaceWithNativeRepository();
    InstallConnectionTargets(*m_application);
    Hello(2016, 1);
    m_view = NewView();
    m_target = new CScriptEnum(*m_connection, m_view);
    SetServerPolicy(kScriptAdministrationPolicy, true);
    // Discards the frames and events that the setup itself caused; the tests count frames and
    // events exactly.
    Output();
    m_events.clear();
    m_recorder->Calls.clear();
  }
  // The application goes before the Python instance, so nothing of it is left when the instance is
  // released. The library name and the enabled flag are then put back for tests outside this
  // fixture.
  void TearDown() override {
    ViewTest::TearDown();
    m_application.reset();
    VCM::ReleasePythonInstance();
    VCM::SetPythonEnabled(true);
    VCM::SetPythonLibraryNames({VCM::kPythonBridgeLibrary});
  }
  // Tells what the build was configured with, not the current state: it stays true after a test
  // calls SetPythonEnabled(false).
  static bool HasPython() { return !std::string(KORVAN_PYTHON_BRIDGE).empty(); }

  static Bytes Id(std::uint16_t id) { return U16(id); }
  // Encodes a string as the wire does. It serves both for request bodies and for the text expected
  // after a status byte in a reply.
  static Bytes Text(const std::string& text) {
    VCM::CBuffer buffer;
    buffer.WriteString(text);
    return BodyOf(buffer);
  }
  // Sends the source in pieces of at most 1000 bytes (3, then 4 for each), then stores it as the
  // id; the reply's body.
  Bytes Store(std::uint16_t target, const std::string& source, std::uint16_t id) {
    // The target keeps its source between requests, so without the clear an earlier source would
    // stay in front of this one.
    Request(ScriptRequest::kClear, {}, target);
    // A source of 2500 bytes goes out as 1000, 1000 and 500. The cut is by bytes and could split a
    // multi-byte character, so the sources passed here are plain ASCII.
    for (std::size_t at = 0; at < source.size(); at += 1000)
      Request(ScriptRequest::kAppend, Text(source.substr(at, 1000)), target);
    Output();
    Request(ScriptRequest::kStore, Id(id), target);
    const std::vector<TFrame> frames = Output();
    // A non-fatal check, because GoogleTest's ASSERT macros need a function returning void. With
    // no frame the caller gets an empty body, which then fails its own comparison.
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Bytes{} : frames.back().Body();
  }
  std::vector<VDB::TScriptRecord> Stored(VDB::CTable* table) {
    return VSM::Test::ReadAll<VDB::TScriptRecord>(table);
  }
  // The tables are found by position, so a change in their order has to be followed here.
  VDB::CTable* ServerTable() { return m_application->GetServerTables()[4]; }
  // Writes the record straight to the table, past the rights, the loading of the source and the
  // version count. That lets tests start from any version, and without Python.
  void AddScript(VDB::CTable* table, std::uint16_t id, std::uint16_t version,
                 const std::string& source) {
    VDB::TScriptRecord record;
    record.ScriptID = id;
    record.Version = version;
    record.Script = source;
    VDB::CTransaction transaction(table->GetDatabase(), 60000);
    VDB::CIterator iterator(table, 0, &transaction);
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  // The connection's request 16: the frames it sent, the reply last.
  std::vector<TFrame> ServerTarget(std::uint16_t& id) {
    Request(16);
    std::vector<TFrame> frames = Output();
    // Gives the caller a defined value should no reply arrive.
    id = 0;
    if (frames.empty()) {
      ADD_FAILURE() << "no reply";
      return frames;
    }
    VCM::CBuffer reply = frames.back().AsBuffer();
    // The body is a status byte followed by the target's 16-bit id.
    EXPECT_EQ(reply.ReadUInt8(), 0);
    id = reply.ReadUInt16();
    return frames;
  }

  CReposView* m_view = nullptr;
  CScriptEnum* m_target = nullptr;
};

TEST_P(ScriptEnumTest, ListsOfANewRepositoryAndOfTheServerAndAMissingScript) {
  Request(ScriptRequest::kList, {}, m_target->GetTargetId());
  std::vector<TFrame> frames = Output();
  // The list is three messages, 0 to 2, and the reply follows them with the high bit set in its
  // number: 0x8000 here, 0x8001 for a get.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].Message, 0);
  EXPECT_EQ(frames[1].Message, 1);
  EXPECT_EQ(frames[1].Body(), (Bytes{0, 0, 0}));
  EXPECT_EQ(frames[2].Message, 2);
  EXPECT_EQ(frames[3].Message, 0x8000);
  EXPECT_TRUE(frames[3].Body().empty());

  Request(ScriptRequest::kGet, Id(0), m_target->GetTargetId());
  frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // A missing script gives the status byte alone, with no pieces before it, and the event carries
  // the id as text.
  EXPECT_EQ(frames[0].Body(), Bytes{1});
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0267);
  EXPECT_EQ(ReportedEvents()[0].P1, "0");

  // The server's target is made once per connection, sending its list when it is made.
  AddScript(ServerTable(), 1, 1, "pass\n");
  std::uint16_t first = 0;
  // The record has to be in the table before this call, as the list goes out while the target is
  // made.
  frames = ServerTarget(first);
  ASSERT_EQ(frames.size(), 5u);  // created, list of three, reply
  EXPECT_EQ(frames[2].Target, first);
  // Index 2 is the list's message 1, shifted by the creation frame. It was 0, 0, 0 for the empty
  // repository and is 0, 1, 1 with script 1 at version 1.
  EXPECT_EQ(frames[2].Body(), (Bytes{0, 1, 1}));
  std::uint16_t second = 0;
  EXPECT_EQ(ServerTarget(second).size(), 1u);
  EXPECT_EQ(second, first);
}

TEST_P(ScriptEnumTest, ASourceIsReadInPiecesOfCharacters) {
  // Two-byte characters: pieces are counted in characters, not bytes.
  std::string source;
  // Makes 5000 characters in 10000 bytes. Counted in characters they give 2048 + 2048 + 904, three
  // pieces; counted in bytes there would be five.
  for (int i = 0; i < 5000; ++i) source += "\xC3\xA9";
  AddScript(m_repository->GetScriptTable(), 0, 3, source);
  Request(ScriptRequest::kGet, Id(0), m_target->GetTargetId());
  const std::vector<TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 4u);
  std::string joined;
  const std::size_t sizes[] = {2048, 2048, 904};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].Message, ScriptRequest::kPiece);
    const std::string piece = frames[i].AsBuffer().ReadString();
    EXPECT_EQ(VCM::Utf16Length(piece), sizes[i]);
    joined += piece;
  }
  // Joining gives back the exact bytes, so no character is lost or cut at a border.
  EXPECT_EQ(joined, source);
  EXPECT_EQ(frames[3].Message, 0x8001);
  EXPECT_EQ(frames[3].Body(), Bytes{0});
}

TEST_P(ScriptEnumTest, WithoutTheRightNothingIsReadOrStored) {
  SetServerPolicy(kScriptAdministrationPolicy, false);
  AddScript(m_repository->GetScriptTable(), 0, 3, "pass\n");
  std::uint16_t server = 0;
  // Making the server's target succeeds without the right; the refusals come with the single
  // requests.
  ServerTarget(server);
  m_recorder->Calls.clear();
  // One expected refusal: the event's row differs by level and by request, and the repository is 0
  // for the server.
  struct TCase {
    std::uint16_t Target;
    std::uint16_t Request;
    std::uint32_t Row;
    std::uint32_t Repository;
  };
  const TCase cases[] = {
      {m_target->GetTargetId(), ScriptRequest::kGet, VSM::Event::W0206, kRepositoryId},
      {server, ScriptRequest::kGet, VSM::Event::W0207, 0},
      {m_target->GetTargetId(), ScriptRequest::kStore, VSM::Event::W0208, kRepositoryId},
      {server, ScriptRequest::kStore, VSM::Event::W0209, 0},
  };
  for (const TCase& c : cases) {
    // Emptied in each round, so that the single event expected below belongs to this case.
    m_recorder->Calls.clear();
    Request(c.Request, Id(0), c.Target);
    const std::vector<TFrame> frames = Output();
    ASSERT_EQ(frames.size(), 1u) << c.Row;
    // Status 4 is the missing right, apart from 1 for a failure. No script was added to the
    // server's table here, yet its get answers 4, so the right is decided before the lookup.
    EXPECT_EQ(frames[0].Body(), Bytes{4}) << c.Row;
    ASSERT_EQ(ReportedEvents().size(), 1u) << c.Row;
    EXPECT_EQ(ReportedEvents()[0].Row, c.Row);
    EXPECT_EQ(ReportedEvents()[0].User, kUserId);
    EXPECT_EQ(ReportedEvents()[0].Repository, c.Repository);
  }
  EXPECT_EQ(Stored(m_repository->GetScriptTable())[0].Version, 3);
}

// Whoever may not store a script may not assemble one in the server's memory either: clear
// and append change nothing without the right, and the next store of somebody who has it
// stores only what was sent with it.
TEST_P(ScriptEnumTest, WithoutTheRightTheSourceIsNotEdited) {
  if (!HasPython()) GTEST_SKIP() << "built without Python";
  const std::uint16_t target = m_target->GetTargetId();
  // Sent while the right is held, so this piece has to survive the clear that follows.
  Request(ScriptRequest::kAppend, Text("# kept\n"), target);
  Output();
  SetServerPolicy(kScriptAdministrationPolicy, false);
  Request(ScriptRequest::kClear, {}, target);
  // Ten pieces make 600000 bytes, far below the 4 MB bound, so only the missing right can keep
  // them out.
  for (int i = 0; i < 10; ++i) Request(ScriptRequest::kAppend, Text(std::string(60000, 'x')), target);
  const std::vector<TFrame> frames = Output();
  // One reply for the clear and ten for the appends. Their bodies are empty, so the client is not
  // told that nothing changed.
  ASSERT_EQ(frames.size(), 11u);
  for (const TFrame& frame : frames) EXPECT_TRUE(frame.Body().empty());
  SetServerPolicy(kScriptAdministrationPolicy, true);
  Request(ScriptRequest::kAppend, Text("pass\n"), target);
  Request(ScriptRequest::kStore, Id(0), target);
  EXPECT_EQ(Output().back().Body(), Bytes{0});
  const auto stored = Stored(m_repository->GetScriptTable());
  ASSERT_EQ(stored.size(), 1u);
  // The first line shows that the clear was ignored, and the absence of any x that the appends
  // were.
  EXPECT_EQ(stored[0].Script, "# kept\npass\n");
}

// A source is assembled up to a bound (4 MB): beyond it appends add nothing and the store says
// so, storing nothing, until the source is cleared.
TEST_P(ScriptEnumTest, ASourceLongerThanTheBoundIsNotStored) {
  AddScript(m_repository->GetScriptTable(), 0, 3, "old\n");
  const std::uint16_t target = m_target->GetTargetId();
  const std::string piece(60000, '#');
  // Whole pieces that fit, plus one, exceed the bound whatever its exact value. For 4194304 bytes
  // that is 69 + 1 = 70 pieces, or 4200000 bytes.
  const std::size_t pieces = CScriptEnum::kMaxSourceBytes / piece.size() + 1;
  for (std::size_t i = 0; i < pieces; ++i) Request(ScriptRequest::kAppend, Text(piece), target);
  Output();
  Request(ScriptRequest::kStore, Id(0), target);
  // This answer is expected with or without Python, so the length is checked before the bridge is
  // needed.
  EXPECT_EQ(Output().back().Body(),
            Cat({Bytes{1}, Text("The script is longer than the 4 MB the server accepts")}));
  // A piece that would still fit does not make the source whole again.
  Request(ScriptRequest::kAppend, Text("#"), target);
  Request(ScriptRequest::kStore, Id(0), target);
  EXPECT_EQ(Output().back().Body().at(0), 1);
  const auto stored = Stored(m_repository->GetScriptTable());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Version, 3);
  EXPECT_EQ(stored[0].Script, "old\n");
  if (!HasPython()) return;
  // Store begins with a clear, which is what makes the target usable again.
  EXPECT_EQ(Store(target, "pass\n", 0), Bytes{0});
}

TEST_P(ScriptEnumTest, StoreWithoutTheBridgeFailsAndKeepsTheRecord) {
  // The instance is released before Python is switched off, so no loaded bridge remains to serve
  // the store.
  VCM::ReleasePythonInstance();
  VCM::SetPythonEnabled(false);
  AddScript(m_repository->GetScriptTable(), 0, 3, "old\n");
  const Bytes reply = Store(m_target->GetTargetId(), "def OnPreSubmitChange():\n    pass\n", 0);
  EXPECT_EQ(reply, Cat({Bytes{1}, Text("Python is not available on the Server")}));
  const auto stored = Stored(m_repository->GetScriptTable());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Version, 3);
  EXPECT_EQ(stored[0].Script, "old\n");
  // An id this level does not serve: failed, with no text.
  EXPECT_EQ(Store(m_target->GetTargetId(), "pass\n", 1), Cat({Bytes{1}, Text("")}));
  // Other codes are not answered.
  Request(200, {}, m_target->GetTargetId());
  EXPECT_TRUE(Output().empty());
}

TEST_P(ScriptEnumTest, StoresCountVersionsAndASourceThatDoesNotLoadChangesNothing) {
  if (!HasPython()) GTEST_SKIP() << "built without Python";
  const std::string gate = "def OnPreSubmitChange(s, c, u, h, d):\n    return 'closed'\n";
  EXPECT_EQ(Store(m_target->GetTargetId(), gate, 0), Bytes{0});
  // The buffer still holds the source: storing again without sending it counts up.
  Request(ScriptRequest::kStore, Id(0), m_target->GetTargetId());
  EXPECT_EQ(Output().back().Body(), Bytes{0});
  auto stored = Stored(m_repository->GetScriptTable());
  ASSERT_EQ(stored.size(), 1u);
  // The first store of a new script gives version 1 and the repeated one 2.
  EXPECT_EQ(stored[0].Version, 2);
  EXPECT_EQ(stored[0].Script, gate);

  const Bytes refused = Store(m_target->GetTargetId(), "def OnPreSubmitChange(:\n", 0);
  ASSERT_GT(refused.size(), 3u);
  EXPECT_EQ(refused[0], 1);
  // The text starts at offset 3, after the status byte and two bytes that precede the string. Only
  // its beginning is compared, since the rest depends on Python's own message.
  EXPECT_EQ(std::string(refused.begin() + 3, refused.end()).rfind("Python script '", 0), 0u);
  stored = Stored(m_repository->GetScriptTable());
  EXPECT_EQ(stored[0].Version, 2);
  EXPECT_EQ(stored[0].Script, gate);
  std::string reason;
  // The failed store must leave the loaded trigger alone as well as the record: the earlier source
  // still refuses, and its return value becomes the reason.
  EXPECT_FALSE(m_repository->RunPreSubmitTrigger("main", "c1", "bob", "ws1", "d", reason));
  EXPECT_EQ(reason, "closed");

  // The version is 16 bits wide.
  UpdateRecord(m_repository->GetScriptTable(), [&] {
    // Copies the stored record and changes only the version, so the next store has to go from
    // 65535 to 0.
    VDB::TScriptRecord record = stored[0];
    record.Version = 65535;
    return record;
  }());
  EXPECT_EQ(Store(m_target->GetTargetId(), gate, 0), Bytes{0});
  EXPECT_EQ(Stored(m_repository->GetScriptTable())[0].Version, 0);

  // The server's script through the connection's target.
  std::uint16_t server = 0;
  ServerTarget(server);
  EXPECT_EQ(Store(server, "def OnClientConnect(user, host, address):\n    return ''\n", 1),
            Bytes{0});
  const auto serverScripts = Stored(ServerTable());
  ASSERT_EQ(serverScripts.size(), 1u);
  EXPECT_EQ(serverScripts[0].ScriptID, 1);
  EXPECT_EQ(serverScripts[0].Version, 1);
}

// The server's script through the connection's target: a store that does not load answers its
// reason and leaves the stored record and the gate in force as they were.
TEST_P(ScriptEnumTest, AServerStoreThatDoesNotLoadKeepsTheGateInForce) {
  if (!HasPython()) GTEST_SKIP() << "built without Python";
  std::uint16_t server = 0;
  ServerTarget(server);
  EXPECT_EQ(Store(server, "def OnClientConnect(user, host, address):\n    return 'closed'\n", 1),
            Bytes{0});
  const Bytes refused = Store(server, "def OnClientConnect(:\n", 1);
  ASSERT_GT(refused.size(), 3u);
  EXPECT_EQ(refused[0], 1);
  // Still the version of the first store; the failed one did not count.
  EXPECT_EQ(Stored(ServerTable())[0].Version, 1);
  std::string reason;
  VDB::TUserRecord bob;
  bob.UserName = "bob";
  // The gate is asked directly through the application, without a second connection. The reason
  // can only come from the first source, as the second one never loaded.
  EXPECT_FALSE(m_application->OnClientConnect(bob, "ws1", "10.0.0.1", reason, true));
  EXPECT_EQ(reason, "closed");
}

TEST_P(ScriptEnumTest, AStoredPreSubmitTriggerDecidesTheSubmitAndTheClientGetsItsText) {
  if (!HasPython()) GTEST_SKIP() << "built without Python";
  ASSERT_EQ(Store(m_target->GetTargetId(),
                  "def OnPreSubmitChange(stream, change, user, host, description):\n"
                  "    return 'nope' if description == 'late' else ''\n",
                  0),
            Bytes{0});
  const std::uint32_t stream = AddStream(0, 10, "Main");
  VDB::TReposConfigRecord config;
  config.ID = 1;
  AddRecords(m_repository->GetConfigTable(), std::vector{config});
  for (const std::string description : {"late", "early"}) {
    SCOPED_TRACE(description);
    auto* state = new CSubmitState(m_connection.get(), *m_view, nullptr);
    CSubmitSequence sequence(m_view, state, nullptr, m_connection.get(), false, false);
    // Begin answers false when the submit can go on, the reverse of Commit, which answers true on
    // success.
    ASSERT_FALSE(sequence.Begin(description, stream, 4, "", VCM::TIdentity(), VCM::CFilePath(),
                                VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()));
    {
      // Adds the change's one item by hand, in the sequence's own transaction. The block ends the
      // iterator's life before the commit.
      VDB::CIterator items(m_repository->GetChangeItemTable(), 0, sequence.Transaction);
      VDB::TChangeItemRecord item = sequence.ChangeItem;
      item.Path = PathOf("new.txt");
      items.Add(item);
      // The added item used the current number, so the sequence moves on to the next one.
      sequence.ChangeItem.Item = sequence.Change.NextItem++;
    }
    // Has to match the one item written above, as no file went through the sequence to be counted.
    sequence.FileItemCount = 1;
    // Drops the frames sent so far, leaving only those of the commit and the finish to be
    // searched.
    Output();
    const bool refused = description == "late";
    EXPECT_EQ(sequence.Commit(true, nullptr), !refused);
    // Called after a refusal too, so both outcomes end the sequence the same way.
    sequence.Finish();
    std::vector<std::string> rejections;
    for (const TFrame& frame : Output()) {
      // Other frames may be sent as well, so only rejections addressed to this submit's state are
      // collected.
      if (frame.Target == state->GetTargetId() && frame.Message == SubmitMessage::kTriggerRejected)
        rejections.push_back(frame.AsBuffer().ReadString());
    }
    // A refused submit sends the script's text exactly once, an accepted one sends no rejection.
    EXPECT_EQ(rejections, refused ? std::vector<std::string>{"nope"} : std::vector<std::string>{});
    delete state;
  }
}

// The suite runs as Back/ScriptEnumTest, with /SQLite or /Native after each test's name, which is
// what a test filter has to match.
INSTANTIATE_TEST_SUITE_P(Back, ScriptEnumTest,
                         ::testing::Values(ScriptRepository::kSQLite, ScriptRepository::kNative),
                         ScriptRepositoryName);

}  // namespace
}  // namespace KORVAN::VSO::Test
