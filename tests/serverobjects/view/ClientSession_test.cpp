// A client's whole session, driven through the connection's own message handling with the
// frames it writes read back as a client reads them: hello and password logon, the repository
// opened, its streams listed, a change submitted, listed back, its file read and annotated, and
// every target the client may close closed. What stays registered then is what the connection
// and the view keep for the session's lifetime; the connection's end deletes those. SQLite and
// native.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "server/PolicyTable.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/annotate/CAnnotateState.h"
#include "serverobjects/lists/CChangeEnum.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO::Test {
namespace {

const char* const kSessionHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z session-m1\n"
    "  add readme.txt \"first\"\nend\n";

constexpr char kSessionUser[] = "bob";
constexpr char kSessionPassword[] = "open sesame";
constexpr char kSessionFile[] = "notes.txt";
constexpr char kSessionText[] = "the first line of the notes\nand the second one\n";
constexpr std::uint32_t kSessionTextSize = sizeof kSessionText - 1;
constexpr char kSessionDescription[] = "notes from the session";
constexpr std::uint32_t kSessionRepositoryId = 1;

class ClientSessionTest : public BuiltRepositoryTest {
 protected:
  void TearDown() override {
    // The transport ends the connection; the repository leaves the server before it closes.
    m_connection.reset();
    if (m_application) m_application->RemoveRepository(kSessionRepositoryId);
    BuiltRepositoryTest::TearDown();
  }

  // One request as the client sends it; the frames written until the connection has no more
  // work for its idle target.
  std::vector<KORVAN::Test::TFrame> Send(std::uint16_t target, std::uint16_t code,
                                         const Bytes& body = {}) {
    Request(code, body, target);
    std::vector<KORVAN::Test::TFrame> frames = Output();
    for (int round = 0; round < 1000 && m_connection->GetIdleTarget() != nullptr; ++round) {
      m_connection->ServeIdleTarget();
      for (KORVAN::Test::TFrame& frame : Output()) frames.push_back(std::move(frame));
    }
    EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
    return frames;
  }
  // The target id of the reply {0, u16 id} to the code, the last frame on the target.
  static std::uint16_t OpenedId(const std::vector<KORVAN::Test::TFrame>& frames,
                                std::uint16_t target, std::uint16_t code) {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
      if (frame->Target != target || frame->Message != (code | 0x8000)) continue;
      VCM::CBuffer reply = frame->AsBuffer();
      EXPECT_EQ(reply.ReadUInt8(), 0) << "code " << code;
      return reply.ReadUInt16();
    }
    ADD_FAILURE() << "no reply to code " << code;
    return 0;
  }
  static std::vector<std::uint16_t> MessagesOn(const std::vector<KORVAN::Test::TFrame>& frames,
                                               std::uint16_t target) {
    std::vector<std::uint16_t> messages;
    for (const KORVAN::Test::TFrame& frame : frames)
      if (frame.Target == target) messages.push_back(frame.Message);
    return messages;
  }
  // Every id the connection's target map holds.
  std::set<std::uint16_t> RegisteredIds() const {
    std::set<std::uint16_t> ids;
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id)
      if (m_connection->FindTarget(static_cast<std::uint16_t>(id)) != nullptr)
        ids.insert(static_cast<std::uint16_t>(id));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(m_connection->GetTargetCount()));
    return ids;
  }

  // The submit of one new text file into Main by a 2011.1 client: init, the file's start, data
  // and end, commit and finish; the frames of the last two.
  std::vector<KORVAN::Test::TFrame> SubmitOneFile(std::uint16_t submit,
                                                  const VDB::TStreamRecord& stream) {
    const VCM::CSHA1Hash::Digest hash =
        VCM::CSHA1Hash::Of(reinterpret_cast<const std::uint8_t*>(kSessionText), kSessionTextSize);
    VCM::CBuffer init;
    init.WriteString(kSessionDescription);
    init.WriteUInt32(stream.ID);
    init.WriteUInt32(0);
    init.WriteString(stream.Name);
    init.WriteFilePath(VCM::CFilePath());
    init.WriteUInt16(0);  // no issues
    VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), init);
    init.WriteString("ws1");
    init.WriteSHA1(IdentityOf(3).GetBytes());
    init.WriteUInt32(0);  // no tasks
    EXPECT_EQ(MessagesOn(Send(submit, SubmitRequest::kInit, BodyOf(init)), submit),
              std::vector<std::uint16_t>{0x8000});

    VCM::CBuffer start;
    start.WriteUInt32(1);  // the client's reference of the item
    start.WriteFilePath(PathOf(kSessionFile));
    start.WriteSHA1(hash);
    VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), start);
    start.WriteString("text");
    start.WriteUInt32(0);  // no integrations
    start.WriteUInt8(0);
    Send(submit, SubmitRequest::kAddFileStart, BodyOf(start));
    VCM::CBuffer data;
    VCM::CByteBuffer bytes;
    bytes.Append(kSessionText, kSessionTextSize);
    data.WriteCompressedBytes(bytes, false);
    Send(submit, SubmitRequest::kAddFileData, BodyOf(data));
    VCM::CBuffer end;
    end.WriteSHA1(hash);
    Send(submit, SubmitRequest::kAddFileEnd, BodyOf(end));

    VCM::CBuffer commit;
    commit.WriteUInt8(1);
    std::vector<KORVAN::Test::TFrame> frames = Send(submit, SubmitRequest::kCommit, BodyOf(commit));
    for (KORVAN::Test::TFrame& frame : Send(submit, SubmitRequest::kFinish))
      frames.push_back(std::move(frame));
    return frames;
  }
};

// The session a client runs from logon to close. Each target the client opened and may close
// is gone once closed; the connection keeps only its logon list targets, the view and what the
// view keeps (its stream list and annotation targets).
TEST_P(ClientSessionTest, ScriptedSessionLeavesOnlyTheTargetsTheSessionKeeps) {
  Build(kSessionHistory);
  const VDB::TStreamRecord main = Stream("Main");
  VDB::TMIMERecord type;
  type.Type = "text";
  Add(m_repository->GetMIMETable(), type);
  m_repository->LoadMIMECache(nullptr, nullptr);
  InstallConnectionTargets(*m_application);
  m_application->AddRepository(m_repository.get());
  VSM::Test::AddLogonUser(*m_application, kSessionUser, kSessionPassword, false);
  VSM::Test::SetOnlyPolicySet(*m_application, {{VSM::Policy::kDeveloperUser, true}});
  // The fixture's own connection and view go; the client's connection starts empty.
  m_view = nullptr;
  Fresh();
  const std::set<std::uint16_t> empty = RegisteredIds();

  // Hello and the password logon (messages 9 and 10).
  Request(7, HelloBody(2011, 1, 0, IdentityOf(3)));
  Request(9, VSM::Test::LogonBody("ws1", kSessionUser));
  const auto salted = Output();
  ASSERT_EQ(salted.size(), 1u);
  const Bytes salt = VSM::Test::SaltOf(salted[0]);
  const auto logon = Send(
      0, 10, VSM::Test::CompletionBody(VSM::Test::Proof(kSessionUser, kSessionPassword, salt)));
  ASSERT_FALSE(logon.empty());
  EXPECT_EQ(logon[0].Message, 2);
  EXPECT_EQ(logon[0].Body(), Bytes{0});
  ASSERT_TRUE(m_connection->IsLoggedOn());
  ASSERT_TRUE(m_connection->CanSubmit());
  const std::set<std::uint16_t> afterLogon = RegisteredIds();
  EXPECT_EQ(afterLogon.size(), empty.size() + 2);  // the user and group list targets

  // The repository opened (message 4) and its streams listed (view request 0).
  Bytes open;
  AppendU32(open, kSessionRepositoryId);
  VSM::Test::AppendString(open, "Alpha");
  auto frames = Send(0, 4, open);
  const std::uint16_t view = OpenedId(frames, 0, 4);
  ASSERT_NE(view, 0);
  auto* viewTarget = dynamic_cast<CReposView*>(m_connection->FindTarget(view));
  ASSERT_NE(viewTarget, nullptr);
  for (KORVAN::Test::TFrame& frame : Send(view, 0)) frames.push_back(std::move(frame));
  const std::uint16_t streams = OpenedId(frames, view, 0);
  std::vector<std::string> names;
  for (const KORVAN::Test::TFrame& frame : frames) {
    if (frame.Target != streams || frame.Message != 1) continue;
    VCM::CBuffer entry = frame.AsBuffer();
    entry.ReadUInt32();
    entry.ReadUInt32();
    names.push_back(entry.ReadString());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Main"});

  // A submit target (view request 21) takes one new file; the finish closes it.
  const std::uint16_t submit = OpenedId(Send(view, 21), view, 21);
  ASSERT_NE(submit, 0);
  const auto submitted = SubmitOneFile(submit, main);
  ASSERT_FALSE(submitted.empty());
  EXPECT_EQ(submitted.back().Target, 0);
  EXPECT_EQ(submitted.back().Message, VSM::TargetMessage::kTargetDestroyed);
  EXPECT_EQ(submitted.back().Body(), U16(submit));

  // The change listed back (request 15); the client closes the list target.
  VCM::CBuffer listRequest;
  listRequest.WriteUInt32(main.ID);
  listRequest.WritePropertyList(VCM::CPropertyList());
  frames = Send(view, 15, BodyOf(listRequest));
  const std::uint16_t changes = OpenedId(frames, view, 15);
  ASSERT_NE(changes, 0);
  std::vector<std::string> descriptions;
  std::uint32_t refNo = 0;
  for (const KORVAN::Test::TFrame& frame : frames) {
    if (frame.Target != changes || frame.Message != ChangeListMessage::kEntry) continue;
    VCM::CBuffer entry = frame.AsBuffer();
    entry.ReadUInt32();
    entry.ReadString();
    entry.ReadUInt32();
    const std::uint32_t number = entry.ReadUInt32();
    EXPECT_EQ(entry.ReadUInt32(), main.ID);
    entry.ReadUInt32();
    VCM::ReadDateTimeFromBuffer(entry);
    descriptions.push_back(entry.ReadString());
    if (descriptions.back() == kSessionDescription) refNo = number;
  }
  // Newest first: the submitted change heads the stream's list.
  ASSERT_FALSE(descriptions.empty());
  EXPECT_EQ(descriptions.front(), kSessionDescription);
  ASSERT_NE(refNo, 0u);
  EXPECT_EQ(Send(changes, ChangeListRequest::kClose).back().Bytes,
            ExpectedFrame(0, VSM::TargetMessage::kTargetDestroyed, U16(changes)));

  // The file's content read through request 23: the header, the data, the end.
  VCM::CBuffer dataRequest;
  dataRequest.WriteUInt32(main.ID);
  dataRequest.WriteFilePath(PathOf(kSessionFile));
  dataRequest.WriteUInt32(1);
  frames = Send(view, 23, BodyOf(dataRequest));
  std::string content;
  std::vector<std::uint16_t> dataMessages;
  for (const KORVAN::Test::TFrame& frame : frames) {
    if (frame.Target != view) continue;
    dataMessages.push_back(frame.Message);
    if (frame.Message != 1) continue;
    VCM::CBuffer chunk = frame.AsBuffer();
    VCM::CByteBuffer bytes;
    chunk.ReadCompressedBytes(bytes);
    content.append(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
  }
  EXPECT_EQ(content, kSessionText);
  ASSERT_GE(dataMessages.size(), 4u);
  EXPECT_EQ(dataMessages.front(), 0);
  EXPECT_EQ(dataMessages.back(), 2);
  EXPECT_NE(std::find(dataMessages.begin(), dataMessages.end(), 0x8017), dataMessages.end());

  // Annotated through request 63: the one revision, made by the submitted change.
  const std::uint16_t annotation = OpenedId(Send(view, 63), view, 63);
  ASSERT_NE(annotation, 0);
  VDB::CIterator folders(m_repository->GetFolderTable(), 0);
  VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
  VDB::TFileRecord file;
  VDB::TFileRevRecord head;
  bool permitted = false;
  const std::uint32_t fileId =
      viewTarget->GetFileRevision(folders, folderRevisions, file, head, PathOf(kSessionFile),
                                  main.ID, 0, 0, false, permitted, false);
  ASSERT_NE(fileId, 0u);
  frames = Send(annotation, AnnotateRequest::kStart,
                Cat({U32(fileId), U32(main.ID), U32(1), {0, 0, 0}}));
  EXPECT_EQ(MessagesOn(frames, annotation),
            (std::vector<std::uint16_t>{AnnotateMessage::kRevision, AnnotateMessage::kRevisionEnd,
                                        AnnotateMessage::kComplete}));
  for (const KORVAN::Test::TFrame& frame : frames)
    if (frame.Target == annotation && frame.Message == AnnotateMessage::kRevision) {
      EXPECT_EQ(frame.Body(), Cat({U32(main.ID), U32(1), U32(refNo)}));
    }

  // Closed: the submit and change list targets are gone; the logon's list targets, the view,
  // its stream list and its annotation target remain until the connection ends.
  std::set<std::uint16_t> kept = afterLogon;
  kept.insert({view, streams, annotation});
  EXPECT_EQ(RegisteredIds(), kept);
  Request(VSM::ConnectionMessage::kClose);
  EXPECT_TRUE(m_connection->IsCloseRequested());
  m_connection.reset();
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ClientSessionTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
