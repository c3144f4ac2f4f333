// The submit target driven as a client drives it, through the repository view's request 21 and
// the target's requests on an in-process connection: a direct submit per client version, the
// refused and malformed requests, the copy of stream folders, content reads beside an open
// submit, and the review a submit becomes, replayed later as a stored workspace change. SQLite
// and native.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "repository/CReviewWorkerThread.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/submit/SubmitStoredReview.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "streams/CReadStream.h"
#include "support/ProgramRuns.h"
#include "tools/fastexport/FastExporter.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main holds src/a.txt; Child branches from Main and adds src/c.txt, which Main does not see.
const char* const kProtocolHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z protocol-m1\n"
    "  add src/a.txt \"alpha\"\n  folder docs\nend\n"
    "stream Child base Main\n"
    "change Child alice 2024-01-02T00:00:00Z protocol-c1\n"
    "  add src/c.txt \"child only\"\nend\n";

constexpr const char* kProtocolFileType = "binary";

struct TProtocolVersion {
  std::uint16_t Major;
  std::uint8_t Minor;
  std::uint8_t Build;
  bool AtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const {
    if (Major != major) return Major > major;
    if (Minor != minor) return Minor > minor;
    return Build >= build;
  }
  std::string Text() const {
    return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Build);
  }
};

// One issue entry of an init request.
struct TInitIssue {
  VDB::TIssueRecord Issue;
  std::uint32_t Action = 0;
  std::uint32_t ActionValue = 0;
};

class SubmitProtocolTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kProtocolHistory);
    m_main = Stream("Main");
    m_child = Stream("Child");
    VDB::TMIMERecord type;
    type.Type = kProtocolFileType;
    type.Flags = "b";
    Add(m_repository->GetMIMETable(), type);
    m_repository->LoadMIMECache(nullptr, nullptr);
  }

  void Hello(const TProtocolVersion& version, bool canSubmit = true) {
    m_version = version;
    Request(7, HelloBody(version.Major, version.Minor, version.Build, IdentityOf(3)));
    m_connection->SetCanSubmit(canSubmit);
    Output();
  }
  // A new submit target through the view's request 21; its id.
  std::uint16_t OpenSubmit() {
    Request(21, {}, m_view->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() != 2u) return 0;
    VCM::CBuffer created = frames[0].AsBuffer();
    EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetCreated);
    const std::uint16_t id = created.ReadUInt16();
    EXPECT_EQ(created.ReadUInt8(), 11);  // ObjectKind of the submit target
    EXPECT_EQ(frames[1].Body(), Cat({{0}, U16(id)}));
    m_state = id;
    return id;
  }
  // What one request to the submit target gave: (target, message, body) of every frame.
  struct TSent {
    std::uint16_t Target;
    std::uint16_t Message;
    Bytes Body;
    bool operator==(const TSent&) const = default;
  };
  std::vector<TSent> Send(std::uint16_t code, const VCM::CBuffer& fields) {
    Request(code, BodyOf(fields), m_state);
    std::vector<TSent> sent;
    for (const KORVAN::Test::TFrame& frame : Output())
      sent.push_back({frame.Target, frame.Message, frame.Body()});
    return sent;
  }
  TSent OnState(std::uint16_t message, const Bytes& body = {}) const {
    return {m_state, message, body};
  }
  TSent Closed() const { return {0, VSM::TargetMessage::kTargetDestroyed, U16(m_state)}; }

  // The init of a submit to Main, or to the stream of that id.
  VCM::CBuffer InitFields(const std::string& description,
                          const std::vector<TInitIssue>& issues = {},
                          std::uint32_t streamId = 0) const {
    VCM::CBuffer fields;
    fields.WriteString(description);
    fields.WriteUInt32(streamId != 0 ? streamId : m_main.ID);
    fields.WriteUInt32(0);
    fields.WriteString("Main");
    fields.WriteFilePath(VCM::CFilePath());
    fields.WriteUInt16(static_cast<std::uint16_t>(issues.size()));
    for (const TInitIssue& entry : issues) {
      fields.WriteUInt32(entry.Issue.ID);
      fields.WriteUInt32(entry.Action);
      fields.WriteUInt32(entry.ActionValue);
      fields.WriteString("reviewed");
      if (m_version.AtLeast(2007, 3, 0))
        fields.WriteString("");
      else
        fields.WriteUInt32(0);
      fields.WriteString(entry.Issue.Ref);
      fields.WriteUInt32(entry.Issue.Type);
      fields.WriteUInt32(entry.Issue.State);
      fields.WriteUInt32(entry.Issue.User);
      fields.WritePropertyList(entry.Issue.FieldValues);
    }
    if (m_version.AtLeast(2005, 1, 0)) {
      VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), fields);
      fields.WriteString("ws1");
    }
    if (m_version.AtLeast(2006, 4, 2)) fields.WriteSHA1(IdentityOf(3).GetBytes());
    if (m_version.AtLeast(2009, 2, 0)) fields.WriteUInt32(0);  // no tasks
    return fields;
  }
  static VCM::CBuffer AddStartFields(std::uint32_t clientRef, const VCM::CFilePath& path,
                                     const std::string& content) {
    return AddFileStartFields(clientRef, path, content, kProtocolFileType);
  }
  VCM::CBuffer AddEndFields(const std::string& content) const {
    VCM::CBuffer end;
    if (m_version.AtLeast(2009, 1, 1)) end.WriteSHA1(Sha1Text(content));
    return end;
  }
  // A whole file add (start, one data chunk, end); what the target sent for it.
  std::vector<TSent> AddFile(std::uint32_t clientRef, const std::string& path,
                             const std::string& content) {
    std::vector<TSent> sent =
        Send(SubmitRequest::kAddFileStart, AddStartFields(clientRef, Path(path), content));
    for (TSent& more : Send(SubmitRequest::kAddFileData, ContentFields(content))) sent.push_back(more);
    for (TSent& more : Send(SubmitRequest::kAddFileEnd, AddEndFields(content)))
      sent.push_back(more);
    return sent;
  }
  // The start of a whole-text edit of src/a.txt (revision 1), renamed when a path is given.
  VCM::CBuffer EditStartFields(const VCM::CFilePath& renamePath, const std::string& content) const {
    VCM::CBuffer edit;
    edit.WriteUInt32(1);
    edit.WriteFilePath(Path("src/a.txt"));
    edit.WriteFilePath(renamePath);
    edit.WriteSHA1(Sha1Text(content));
    VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), edit);
    edit.WriteString(kProtocolFileType);
    edit.WriteUInt32(0);
    edit.WriteUInt8(0);  // not a reinstate
    if (m_version.AtLeast(2005, 1, 0)) {
      edit.WriteUInt8(0);  // the whole text, no forward delta
      edit.WriteUInt8(0);  // not compressed
    }
    return edit;
  }
  // A well-formed request of every kind the target knows, as a client would send it at its
  // proper place in a submit.
  VCM::CBuffer WellFormed(std::uint16_t code) const {
    const std::string text = "late text";
    VCM::CBuffer fields;
    switch (code) {
      case SubmitRequest::kInit: return InitFields("late init");
      case SubmitRequest::kAddFileStart: return AddStartFields(51, Path("src/late.txt"), text);
      case SubmitRequest::kAddFileData:
      case SubmitRequest::kEditFileData: return ContentFields(text);
      case SubmitRequest::kAddFileEnd: return AddEndFields(text);
      case SubmitRequest::kAddFolder:
        fields.WriteUInt32(52);
        fields.WriteFilePath(Path("latedir"));
        fields.WriteUInt8(0);
        return fields;
      case SubmitRequest::kEditFileStart: return EditStartFields(VCM::CFilePath(), text);
      case SubmitRequest::kEditFileEnd:
      case SubmitRequest::kFinish: return fields;
      case SubmitRequest::kDeleteFile:
        fields.WriteUInt32(1);
        fields.WriteFilePath(Path("src/a.txt"));
        fields.WriteUInt32(0);
        return fields;
      case SubmitRequest::kDeleteFolder:
        fields.WriteFilePath(Path("docs"));
        return fields;
      case SubmitRequest::kCommit: return Byte(1);
      case SubmitRequest::kCopyStreamFolders: return CopyFields(m_child.ID, m_main.ID, true);
      default: return fields;
    }
  }
  // A copy of the source stream's tree into the target's folder "copied", or the given one.
  static VCM::CBuffer CopyFields(std::uint32_t source, std::uint32_t target, bool force,
                                 const VCM::CFilePath& targetPath = Path("copied")) {
    VCM::CBuffer fields;
    fields.WriteString("copy");
    fields.WriteUInt32(source);
    fields.WriteUInt32(0);
    fields.WriteFilePath(VCM::CFilePath());
    fields.WriteUInt32(target);
    fields.WriteFilePath(targetPath);
    fields.WriteUInt8(force ? 1 : 0);
    fields.WriteString("");
    fields.WriteUInt32(0);  // no tasks
    return fields;
  }
  // What a request out of order gets: message 3, and the failure reply of init and copy.
  std::vector<TSent> Refused(std::uint16_t code) const {
    std::vector<TSent> sent{OnState(SubmitMessage::kSubmitFailed)};
    if (code == SubmitRequest::kInit) sent.push_back(OnState(0x8000, {1}));
    if (code == SubmitRequest::kCopyStreamFolders) sent.push_back(OnState(0x800C, {1}));
    return sent;
  }
  // Sends each request well-formed and expects each refused with its event, and nothing else.
  void ExpectRefused(const std::vector<std::uint16_t>& codes) {
    for (const std::uint16_t code : codes) {
      SCOPED_TRACE(code);
      ClearEvents();
      EXPECT_EQ(Send(code, WellFormed(code)), Refused(code));
      ASSERT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0136});
      EXPECT_EQ(ReportedEvents()[0].P1,
                "Request " + std::to_string(code) + " is out of order in this submit");
    }
  }
  std::vector<TSent> Finished(bool committed) const {
    std::vector<TSent> sent;
    if (m_version.AtLeast(2009, 2, 3))
      sent.push_back(OnState(0x800B, {static_cast<std::uint8_t>(committed ? 0 : 1)}));
    sent.push_back(Closed());
    return sent;
  }
  // The change reference of a committed message: after success and direct, a string.
  static std::string ReferenceOf(const TSent& committed) {
    if (committed.Body.size() < 4) return {};
    return std::string(committed.Body.begin() + 4, committed.Body.end());
  }
  // The committed message of a direct submit of the change.
  TSent Committed(const std::string& changeId) const {
    VCM::CBuffer reference;
    reference.WriteString(changeId);
    return OnState(SubmitMessage::kCommitted, Cat({{1, 1}, BodyOf(reference)}));
  }
  static VCM::CBuffer Byte(std::uint8_t value) {
    VCM::CBuffer fields;
    fields.WriteUInt8(value);
    return fields;
  }

  // The file at a path of a stream (0 when there is none) and its head content.
  std::uint32_t FileAt(const VDB::TStreamRecord& stream, const std::string& path,
                       std::string* content = nullptr) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    bool permitted = false;
    const std::uint32_t id = m_view->GetFileRevision(folders, revisions, file, head, Path(path),
                                                     stream.ID, 0, 0, false, permitted, false);
    if (id != 0 && content != nullptr) {
      VDB::CIterator fileRevisions(m_repository->GetFileRevTable(), 0);
      std::unique_ptr<VFH::CReadStream> text =
          m_repository->OpenRevisionStream(file, stream, head.Revision, fileRevisions);
      content->clear();
      char block[256];
      for (std::uint32_t n; text && (n = text->Read(block, sizeof block)) != 0;)
        content->append(block, n);
    }
    return id;
  }
  std::vector<VDB::TChangeRecord> Changes() {
    return VSM::Test::ReadAll<VDB::TChangeRecord>(m_repository->GetChangeTable());
  }
  std::vector<std::uint32_t> EventRows() const { return RowsOf(ReportedEvents()); }
  void ClearEvents() {
    m_recorder->Calls.clear();
    m_events.clear();
  }

  VDB::TStreamRecord m_main;
  VDB::TStreamRecord m_child;
  TProtocolVersion m_version{2011, 1, 0};
  std::uint16_t m_state = 0;
};

// The client's whole submit of two files, per client version: the finish reply only from
// 2009.2.3; the add-end hash only from 2009.1.1; the init's time, client name, identity and
// tasks by their versions.
TEST_P(SubmitProtocolTest, TwoFileSubmitPerClientVersion) {
  const std::vector<std::pair<TProtocolVersion, bool>> cases = {
      {{2011, 1, 0}, true},  {{2009, 2, 3}, true},  {{2009, 2, 2}, false},
      {{2007, 1, 0}, false}, {{2006, 1, 0}, false}, {{2004, 1, 0}, false}};
  int round = 0;
  for (const auto& [version, finishReply] : cases) {
    SCOPED_TRACE(version.Text());
    ++round;
    Hello(version);
    ASSERT_NE(OpenSubmit(), 0);
    const std::size_t before = Changes().size();
    EXPECT_EQ(Send(SubmitRequest::kInit, InitFields("two files " + std::to_string(round))),
              std::vector<TSent>{OnState(0x8000, {0})});

    const std::string first = "src/one" + std::to_string(round) + ".txt";
    const std::string second = "docs/two" + std::to_string(round) + ".txt";
    const auto firstSent = AddFile(21, first, "first text");
    const auto secondSent = AddFile(22, second, "second text, longer");
    ASSERT_EQ(firstSent.size(), 1u);
    ASSERT_EQ(secondSent.size(), 1u);

    const auto committed = Send(SubmitRequest::kCommit, Byte(1));
    const std::vector<TSent> finishing = Send(SubmitRequest::kFinish, VCM::CBuffer());
    if (finishReply) {
      EXPECT_EQ(finishing, (std::vector<TSent>{OnState(0x800B, {0}), Closed()}));
    } else {
      EXPECT_EQ(finishing, std::vector<TSent>{Closed()});
    }
    const std::vector<VDB::TChangeRecord> changes = Changes();
    ASSERT_EQ(changes.size(), before + 1);
    const VDB::TChangeRecord& change = changes.back();
    VCM::CBuffer reference;
    reference.WriteString(change.ChangeID);
    EXPECT_EQ(committed, std::vector<TSent>{OnState(2, Cat({{1, 1}, BodyOf(reference)}))});

    EXPECT_EQ(change.Description, "two files " + std::to_string(round));
    EXPECT_EQ(change.StreamID, m_main.ID);
    EXPECT_EQ(change.Client, version.AtLeast(2005, 1, 0) ? "ws1" : "@");
    std::string content;
    const std::uint32_t one = FileAt(m_main, first, &content);
    EXPECT_EQ(content, "first text");
    const std::uint32_t two = FileAt(m_main, second, &content);
    EXPECT_EQ(content, "second text, longer");
    EXPECT_EQ(firstSent[0], OnState(SubmitMessage::kFileAdded, Cat({U32(21), U32(one)})));
    EXPECT_EQ(secondSent[0], OnState(SubmitMessage::kFileAdded, Cat({U32(22), U32(two)})));
  }
}

// The other item requests read their fields in the client's order: a folder add (message 1),
// an edit with its whole text, a folder delete; then, in a second submit, the file's delete.
TEST_P(SubmitProtocolTest, FolderEditAndDeleteRequests) {
  Hello({2011, 1, 0});
  const auto submit = [&](const std::function<std::vector<TSent>()>& items) {
    EXPECT_NE(OpenSubmit(), 0);
    EXPECT_EQ(Send(SubmitRequest::kInit, InitFields("items")),
              std::vector<TSent>{OnState(0x8000, {0})});
    const std::vector<TSent> sent = items();
    const auto committed = Send(SubmitRequest::kCommit, Byte(1));
    EXPECT_EQ(committed.size(), 1u);
    if (!committed.empty()) {
      EXPECT_EQ(committed[0].Body.at(0), 1) << "the commit failed";
    }
    Send(SubmitRequest::kFinish, VCM::CBuffer());
    return sent;
  };
  const auto folderAt = [&](const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    return m_view->GetFolderRevision(folders, revisions, folder, revision, Path(path), m_main.ID, 0,
                                     true, false, false, false, nullptr, permissions);
  };
  ASSERT_NE(folderAt("docs"), 0u);
  const std::string text = "alpha, edited in full";

  const std::vector<TSent> sent = submit([&] {
    std::vector<TSent> all;
    VCM::CBuffer folder;
    folder.WriteUInt32(41);
    folder.WriteFilePath(Path("newdir"));
    folder.WriteUInt8(0);
    all = Send(SubmitRequest::kAddFolder, folder);
    for (TSent& more : Send(SubmitRequest::kEditFileStart, EditStartFields(VCM::CFilePath(), text)))
      all.push_back(more);
    VCM::CBuffer data;
    VCM::CByteBuffer bytes;
    bytes.Append(text.data(), static_cast<std::uint32_t>(text.size()));
    data.WriteCompressedBytes(bytes, false);
    for (TSent& more : Send(SubmitRequest::kEditFileData, data)) all.push_back(more);
    for (TSent& more : Send(SubmitRequest::kEditFileEnd, VCM::CBuffer())) all.push_back(more);
    VCM::CBuffer folderDelete;
    folderDelete.WriteFilePath(Path("docs"));
    for (TSent& more : Send(SubmitRequest::kDeleteFolder, folderDelete)) all.push_back(more);
    return all;
  });
  const std::uint32_t newdir = folderAt("newdir");
  ASSERT_NE(newdir, 0u);
  EXPECT_EQ(sent,
            std::vector<TSent>{OnState(SubmitMessage::kFolderAdded, Cat({U32(41), U32(newdir)}))});
  EXPECT_EQ(folderAt("docs"), 0u);
  std::string content;
  EXPECT_NE(FileAt(m_main, "src/a.txt", &content), 0u);
  EXPECT_EQ(content, text);

  EXPECT_TRUE(submit([&] {
                VCM::CBuffer remove;
                remove.WriteUInt32(2);
                remove.WriteFilePath(Path("src/a.txt"));
                remove.WriteUInt32(0);
                return Send(SubmitRequest::kDeleteFile, remove);
              }).empty());
  EXPECT_EQ(FileAt(m_main, "src/a.txt"), 0u);
}

// Without the submit right the init reads nothing after its header: message 24 (from 2007.1),
// W0363, message 3 and the reply {1}.
TEST_P(SubmitProtocolTest, InitWithoutTheSubmitRightIsRefusedBeforeReading) {
  for (const auto& [version, notAllowed] : std::vector<std::pair<TProtocolVersion, bool>>{
           {{2011, 1, 0}, true}, {{2007, 1, 0}, true}, {{2006, 4, 2}, false}}) {
    SCOPED_TRACE(version.Text());
    Hello(version, false);
    ASSERT_NE(OpenSubmit(), 0);
    ClearEvents();
    // A body that would not even read as an init.
    VCM::CBuffer garbage;
    garbage.WriteUInt8(0xFF);
    std::vector<TSent> expected;
    if (notAllowed) expected.push_back(OnState(SubmitMessage::kNotAllowed));
    expected.push_back(OnState(SubmitMessage::kSubmitFailed));
    expected.push_back(OnState(0x8000, {1}));
    EXPECT_EQ(Send(SubmitRequest::kInit, garbage), expected);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0363});
  }
}

// A request shorter than its fields: E0136 and message 3, no reply; the target stays, and the
// failed submit's commit ends it without a change.
TEST_P(SubmitProtocolTest, ShortRequestFailsTheSubmit) {
  Hello({2011, 1, 0});
  ASSERT_NE(OpenSubmit(), 0);
  const std::size_t before = Changes().size();
  ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("short")),
            std::vector<TSent>{OnState(0x8000, {0})});
  ClearEvents();
  VCM::CBuffer shortStart;
  shortStart.WriteUInt16(5);
  EXPECT_EQ(Send(SubmitRequest::kAddFileStart, shortStart),
            std::vector<TSent>{OnState(SubmitMessage::kSubmitFailed)});
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0136});
  // A code the target does not know is ignored.
  EXPECT_TRUE(Send(13, VCM::CBuffer()).empty());
  const auto committed = Send(SubmitRequest::kCommit, Byte(1));
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.back(), Closed());
  EXPECT_EQ(Changes().size(), before);
}

// Once a submit has committed, every request but the finish is refused before it is read: a
// second commit, an init, each item kind and a copy each get message 3 (and init and copy their
// failure reply) with E0136; the change stays committed once, and the finish answers {0}. After
// the finish the target is gone and the connection refuses whatever is sent to it.
TEST_P(SubmitProtocolTest, EveryRequestAfterTheCommitIsRefusedAndTheChangeStaysCommittedOnce) {
  int round = 0;
  for (const TProtocolVersion version :
       {TProtocolVersion{2011, 1, 0}, TProtocolVersion{2005, 1, 0}}) {
    SCOPED_TRACE(version.Text());
    ++round;
    Hello(version);
    const std::uint16_t state = OpenSubmit();
    ASSERT_NE(state, 0);
    const std::size_t before = Changes().size();
    ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("once " + std::to_string(round))),
              std::vector<TSent>{OnState(0x8000, {0})});
    const std::string path = "src/once" + std::to_string(round) + ".txt";
    AddFile(61, path, "committed once");
    const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
    ASSERT_EQ(committed.size(), 1u);
    const std::string reference = ReferenceOf(committed[0]);
    EXPECT_EQ(committed, std::vector<TSent>{Committed(reference)});

    ExpectRefused({SubmitRequest::kCommit, SubmitRequest::kInit, SubmitRequest::kAddFileStart,
                   SubmitRequest::kAddFileData, SubmitRequest::kAddFileEnd,
                   SubmitRequest::kAddFolder, SubmitRequest::kEditFileStart,
                   SubmitRequest::kEditFileData, SubmitRequest::kEditFileEnd,
                   SubmitRequest::kDeleteFile, SubmitRequest::kDeleteFolder,
                   SubmitRequest::kCopyStreamFolders, SubmitRequest::kCommit});
    ClearEvents();
    EXPECT_EQ(Send(SubmitRequest::kFinish, VCM::CBuffer()), Finished(true));
    EXPECT_TRUE(EventRows().empty());

    // The target is gone: nothing it could do reaches the repository any more.
    for (std::uint16_t code = SubmitRequest::kInit; code <= SubmitRequest::kCopyStreamFolders;
         ++code) {
      SCOPED_TRACE(code);
      for (const TSent& sent : Send(code, WellFormed(code))) EXPECT_NE(sent.Target, state);
    }
    EXPECT_EQ(m_connection->FindTarget(state), nullptr);
    const std::vector<VDB::TChangeRecord> changes = Changes();
    ASSERT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back().ChangeID, reference);
    std::string content;
    EXPECT_NE(FileAt(m_main, path, &content), 0u);
    EXPECT_EQ(content, "committed once");
    EXPECT_EQ(FileAt(m_main, "src/late.txt"), 0u);
    EXPECT_EQ(FileAt(m_main, "copied/src/c.txt"), 0u);
  }
}

// A target whose init did not succeed (none was sent, the user may not submit, the stream does
// not exist) takes no item, commit or copy: each is refused with message 3 and E0136, and the
// finish answers failure {1}. Nothing is stored.
TEST_P(SubmitProtocolTest, WithoutASuccessfulInitNothingIsTakenAndTheFinishAnswersFailure) {
  struct TCase {
    const char* Name;
    bool Init;
    bool CanSubmit;
    std::uint32_t Stream;  // 0: Main
  } const cases[] = {
      {"no init", false, true, 0},
      {"no submit right", true, false, 0},
      {"no such stream", true, true, 999},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Hello({2011, 1, 0}, c.CanSubmit);
    ASSERT_NE(OpenSubmit(), 0);
    const std::size_t before = Changes().size();
    std::vector<std::uint16_t> refused = {
        SubmitRequest::kAddFileStart, SubmitRequest::kAddFileData,  SubmitRequest::kAddFileEnd,
        SubmitRequest::kAddFolder,    SubmitRequest::kEditFileStart, SubmitRequest::kEditFileData,
        SubmitRequest::kEditFileEnd,  SubmitRequest::kDeleteFile,   SubmitRequest::kDeleteFolder,
        SubmitRequest::kCommit};
    if (c.Init) {
      const std::vector<TSent> sent =
          Send(SubmitRequest::kInit, InitFields("refused", {}, c.Stream));
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), OnState(0x8000, {1}));
      refused.push_back(SubmitRequest::kInit);
      refused.push_back(SubmitRequest::kCopyStreamFolders);
    }
    ExpectRefused(refused);
    ClearEvents();
    EXPECT_EQ(Send(SubmitRequest::kFinish, VCM::CBuffer()), Finished(false));
    EXPECT_EQ(Changes().size(), before);
    EXPECT_EQ(FileAt(m_main, "src/late.txt"), 0u);
  }
}

// A failed init holds no transaction while the target waits for its client's finish: another
// submit, also one of the same connection, begins at once and commits.
TEST_P(SubmitProtocolTest, AFailedInitHoldsNoTransactionForTheFinish) {
  Hello({2011, 1, 0});
  ASSERT_NE(OpenSubmit(), 0);
  const std::vector<TSent> sent = Send(SubmitRequest::kInit, InitFields("refused", {}, 999));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), OnState(0x8000, {1}));
  EXPECT_FALSE(m_repository->GetDatabase()->HasActiveTransactions());
  // The refused target stays open; a second one of the connection takes a change.
  ASSERT_NE(OpenSubmit(), 0);
  const std::vector<TSent> second = Send(SubmitRequest::kInit, InitFields("second", {}, 0));
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), OnState(0x8000, {0}));
}

// A submit whose init succeeded keeps its transaction from one request to the next: its
// connection counts as holding work (so that the listener bounds how long the client may then
// be silent) until the submit ends, and a connection that goes gives the transaction back.
TEST_P(SubmitProtocolTest, AnOpenSubmitIsHeldByItsConnectionUntilItEndsOrTheConnectionGoes) {
  Hello({2011, 1, 0});
  EXPECT_FALSE(m_connection->HoldsWorkAcrossRequests());
  ASSERT_NE(OpenSubmit(), 0);
  ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("held")),
            std::vector<TSent>{OnState(0x8000, {0})});
  EXPECT_TRUE(m_connection->HoldsWorkAcrossRequests());
  AddFile(81, "src/held.txt", "held");
  const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.front().Message, SubmitMessage::kCommitted);
  EXPECT_FALSE(m_connection->HoldsWorkAcrossRequests());

  ASSERT_NE(OpenSubmit(), 0);
  ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("left open")),
            std::vector<TSent>{OnState(0x8000, {0})});
  EXPECT_TRUE(m_connection->HoldsWorkAcrossRequests());
  EXPECT_TRUE(m_repository->GetDatabase()->HasActiveTransactions());
  m_connection.reset();
  EXPECT_FALSE(m_repository->GetDatabase()->HasActiveTransactions());
  OpenBuilt();
}

// A second init, or a copy request, on a target whose init succeeded is refused (message 3,
// its failure reply) and fails that submit: no change is made of it, neither an empty one nor
// the copy.
TEST_P(SubmitProtocolTest, ASecondInitOrACopyAfterTheInitIsRefused) {
  Hello({2011, 1, 0});
  const std::size_t before = Changes().size();
  for (const std::uint16_t second : {SubmitRequest::kInit, SubmitRequest::kCopyStreamFolders}) {
    SCOPED_TRACE(second);
    ASSERT_NE(OpenSubmit(), 0);
    ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("first init")),
              std::vector<TSent>{OnState(0x8000, {0})});
    ExpectRefused({second});
    AddFile(71, "src/after-second.txt", "text");
    const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(committed.back(), Closed());
    EXPECT_EQ(committed.front().Message, SubmitMessage::kCommitted);
    EXPECT_EQ(committed.front().Body.at(0), 0) << "the commit succeeded";
    EXPECT_EQ(Changes().size(), before);
    EXPECT_EQ(FileAt(m_main, "src/after-second.txt"), 0u);
    EXPECT_EQ(FileAt(m_main, "copied/src/c.txt"), 0u);
  }
}

// A name that is empty, "." or "..", or holds '/', '\' or a control character is refused in
// every new name: a file add, a folder add, a rename's destination and a copy's target each
// answer message 8 with the path, report E0399 and fail the submit; nothing is stored.
TEST_P(SubmitProtocolTest, UnsafeNamesAreRefusedInEveryNewName) {
  Hello({2011, 1, 0});
  const auto components = [](std::initializer_list<const char*> names) {
    VCM::CFilePath path;
    for (const char* name : names) path.AppendComponent(name);
    return path;
  };
  const std::vector<std::pair<const char*, VCM::CFilePath>> names = {
      {"no name", VCM::CFilePath()},
      {"dot", components({"src", "."})},
      {"dot dot", components({"src", "..", "x.txt"})},
      {"slash", components({"a/b"})},
      {"backslash", components({"a\\b"})},
      {"tab", components({"src", "t\tx"})},
      {"line feed", components({"n\nx"})},
      {"delete", components({"d\x7f"})},
  };
  const std::size_t before = Changes().size();
  for (const auto& [name, path] : names) {
    for (const std::uint16_t code :
         {SubmitRequest::kAddFileStart, SubmitRequest::kAddFolder, SubmitRequest::kEditFileStart,
          SubmitRequest::kCopyStreamFolders}) {
      // No rename path means no rename, and no target path the target stream's root.
      if (path.GetCount() == 0 &&
          (code == SubmitRequest::kEditFileStart || code == SubmitRequest::kCopyStreamFolders))
        continue;
      SCOPED_TRACE(std::string(name) + ", request " + std::to_string(code));
      ASSERT_NE(OpenSubmit(), 0);
      VCM::CBuffer fields;
      if (code == SubmitRequest::kCopyStreamFolders) {
        fields = CopyFields(m_child.ID, m_main.ID, true, path);
      } else {
        ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("unsafe")),
                  std::vector<TSent>{OnState(0x8000, {0})});
        if (code == SubmitRequest::kAddFileStart) fields = AddStartFields(81, path, "x");
        if (code == SubmitRequest::kAddFolder) {
          fields.WriteUInt32(82);
          fields.WriteFilePath(path);
          fields.WriteUInt8(0);
        }
        if (code == SubmitRequest::kEditFileStart) fields = EditStartFields(path, "alpha");
      }
      ClearEvents();
      VCM::CBuffer pathField;
      pathField.WriteFilePath(path);
      std::vector<TSent> expected{OnState(8, BodyOf(pathField))};
      if (code == SubmitRequest::kCopyStreamFolders) {
        expected.push_back(OnState(0x800C, {1}));
        expected.push_back(Closed());
      } else {
        expected.push_back(OnState(SubmitMessage::kSubmitFailed));
      }
      EXPECT_EQ(Send(code, fields), expected);
      ASSERT_FALSE(EventRows().empty());
      EXPECT_EQ(EventRows()[0], VSM::Event::E0399);
      EXPECT_EQ(ReportedEvents()[0].P1, path.ToWindowsString());
      if (code != SubmitRequest::kCopyStreamFolders) {
        EXPECT_EQ(EventRows().size(), 1u);
        const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
        ASSERT_FALSE(committed.empty());
        EXPECT_EQ(committed.front().Body.at(0), 0) << "the commit succeeded";
        EXPECT_EQ(committed.back(), Closed());
      }
      EXPECT_EQ(Changes().size(), before);
    }
  }
}

// A change the client was told is committed (message 2) is stored when the connection ends
// before the finish, also for a client that gets no finish reply; it is exported, and the next
// change gets a reference of its own.
TEST_P(SubmitProtocolTest, AChangeReportedCommittedOutlivesTheConnection) {
  std::vector<std::string> references;
  for (const TProtocolVersion version :
       {TProtocolVersion{2011, 1, 0}, TProtocolVersion{2009, 2, 2}}) {
    SCOPED_TRACE(version.Text());
    Hello(version);
    ASSERT_NE(OpenSubmit(), 0);
    const std::size_t before = Changes().size();
    ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("kept " + version.Text())),
              std::vector<TSent>{OnState(0x8000, {0})});
    const std::string path = "src/kept-" + std::to_string(references.size()) + ".txt";
    AddFile(91, path, "kept " + version.Text());
    const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
    ASSERT_EQ(committed.size(), 1u);
    ASSERT_EQ(committed[0].Message, SubmitMessage::kCommitted);
    ASSERT_EQ(committed[0].Body.at(0), 1);
    const std::string reference = ReferenceOf(committed[0]);

    // The connection ends without a finish; the repository is closed and opened again, as
    // after a stop of the server.
    m_connection.reset();
    OpenBuilt();
    const std::vector<VDB::TChangeRecord> changes = Changes();
    ASSERT_EQ(changes.size(), before + 1);
    EXPECT_EQ(changes.back().ChangeID, reference);
    std::string content;
    EXPECT_NE(FileAt(m_main, path, &content), 0u);
    EXPECT_EQ(content, "kept " + version.Text());
    references.push_back(reference);
  }
  EXPECT_NE(references[0], references[1]);
  std::set<std::string> ids;
  std::set<std::uint32_t> numbers;
  for (const VDB::TChangeRecord& change : Changes()) {
    EXPECT_TRUE(ids.insert(change.ChangeID).second) << change.ChangeID;
    EXPECT_TRUE(numbers.insert(change.RefNo).second) << change.RefNo;
  }

  const std::filesystem::path streamFile = m_temp.Path() / "main.fi";
  std::FILE* out = std::fopen(streamFile.c_str(), "wb");
  std::FILE* err = std::fopen((m_temp.Path() / "main.err").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  {
    FastExport::FastExporter exporter(out, err);
    EXPECT_TRUE(exporter.Export(
        FastExport::FastExporter::SourceOf(*m_repository, m_application->GetUserTable()), "Main"));
  }
  std::fclose(out);
  std::fclose(err);
  const std::filesystem::path git = KORVAN::Test::ImportInto(
      m_temp.Path(), KORVAN::Test::ReadFileText(streamFile), "git");
  const std::vector<std::string> log =
      KORVAN::Test::TextLines(KORVAN::Test::RunIn(git, "git log --format=%s Main").Out);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"kept 2009.2.2", "kept 2011.1.0", "protocol-m1"}));
  EXPECT_EQ(KORVAN::Test::RunIn(git, "git show Main:src/kept-0.txt").Out, "kept 2011.1.0");
  EXPECT_EQ(KORVAN::Test::RunIn(git, "git show Main:src/kept-1.txt").Out, "kept 2009.2.2");
}

// A submit holds its transaction from the init to the commit (on SQLite the write lock). A
// request of the same connection to another target that needs a transaction of its own would
// wait for that hold, which only this connection's later requests can end: on SQLite it fails
// at once with the time-out its wait would end in. A native transaction waits for the page
// locks the submit holds (the configuration record's) until its lock time-out, 60 s: there the
// user lacks policy 15, which the request needs, and it is refused before it begins one. The
// submit commits afterwards either way.
TEST_P(SubmitProtocolTest, AnotherTargetsTransactionBesideTheOpenSubmitDoesNotWaitForIt) {
  if (GetParam() == CRepositoryBuilder::EBackEnd::kNative) SetPolicies({{15, false}});
  Hello({2011, 1, 0});
  ASSERT_NE(OpenSubmit(), 0);
  const std::size_t before = Changes().size();
  ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("beside")),
            std::vector<TSent>{OnState(0x8000, {0})});
  AddFile(93, "src/beside.txt", "beside");

  const auto* sync = new CChangeItemSyncEnum(*m_view);
  ClearEvents();
  Request(ChangeItemSyncRequest::kResetServerLocks, {}, sync->GetTargetId());
  Output();
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  if (sqlite) {
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].P1,
              "Database error: Table:[<none>] Error: Timeout waiting for transaction lock to "
              "finish");
  } else {
    EXPECT_TRUE(ReportedEvents().empty());
  }

  const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].Message, SubmitMessage::kCommitted);
  EXPECT_EQ(Changes().size(), before + 1);
  EXPECT_NE(FileAt(m_main, "src/beside.txt"), 0u);
}

// Code 12: a change copying Child's tree into Main, answered {0, RefNo}; without force, a
// target holding a change the source does not see answers {8} and writes nothing.
TEST_P(SubmitProtocolTest, CopyStreamFoldersAndTheForceRule) {
  Hello({2011, 1, 0});
  const std::size_t before = Changes().size();
  ASSERT_NE(OpenSubmit(), 0);
  // Child holds protocol-c1, which Main does not see.
  EXPECT_EQ(Send(SubmitRequest::kCopyStreamFolders, CopyFields(m_main.ID, m_child.ID, false)),
            (std::vector<TSent>{OnState(0x800C, {8}), Closed()}));
  EXPECT_EQ(Changes().size(), before);
  EXPECT_EQ(FileAt(m_child, "copied/src/a.txt"), 0u);

  // Every change of Main is visible in Child, which branched after them.
  ASSERT_NE(OpenSubmit(), 0);
  const auto sent =
      Send(SubmitRequest::kCopyStreamFolders, CopyFields(m_child.ID, m_main.ID, false));
  const std::vector<VDB::TChangeRecord> changes = Changes();
  ASSERT_EQ(changes.size(), before + 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), Closed());
  EXPECT_EQ(sent[sent.size() - 2], OnState(0x800C, Cat({{0}, U32(changes.back().RefNo)})));
  EXPECT_EQ(changes.back().StreamID, m_main.ID);
  std::string content;
  EXPECT_NE(FileAt(m_main, "copied/src/c.txt", &content), 0u);
  EXPECT_EQ(content, "child only");
  EXPECT_NE(FileAt(m_main, "copied/src/a.txt", &content), 0u);
  EXPECT_EQ(content, "alpha");
}

// The issue schema of a review: an action that ends in a state accepting no changes.
class SubmitReviewProtocolTest : public SubmitProtocolTest {
 protected:
  void SetUp() override {
    SubmitProtocolTest::SetUp();
    SetPolicies({{9, true}});  // Issue Use
    VDB::TIssueTypeRecord type;
    type.Name = "Bug";
    type.IssueRefFormat = "BUG-$n";
    Add(m_application->GetIssueTypeTable(), type, true);
    VDB::TIssueStateRecord open;
    open.IssueTypeID = type.ID;
    open.Name = "Open";
    open.SetActiveState(true);
    open.SetChangeAcceptState(false);
    Add(m_application->GetIssueStateTable(), open, true);
    VDB::TIssueActionRecord review;
    review.Type = type.ID;
    review.Name = "Review";
    review.EndState = open.ID;
    review.InvalidEndUsers.Add(0);
    review.InvalidOperators.Add(0);
    Add(m_application->GetIssueActionTable(), review, true);
    m_reviewAction = review.ID;
    m_issue.Ref = "BUG-1";
    m_issue.Type = type.ID;
    m_issue.State = open.ID;
    m_issue.User = m_connection->GetUserContext().GetRecord().ID;
    m_issue.FieldValues.SetString(5, "title");
    Add(m_repository->GetIssueTable(), m_issue);
  }

  std::vector<VDB::TWSChangeRecord> Reviews() {
    return VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable());
  }
  // A client's submit of src/r.txt whose issue action makes it a review; the stored review.
  VDB::TWSChangeRecord SubmitForReview() {
    Hello({2011, 1, 0});
    EXPECT_NE(OpenSubmit(), 0);
    const std::size_t before = Changes().size();
    EXPECT_EQ(Send(SubmitRequest::kInit,
                   InitFields("reviewed work", {{m_issue, m_reviewAction, m_issue.User}})),
              (std::vector<TSent>{OnState(SubmitMessage::kGoesToReview), OnState(0x8000, {0})}));
    AddFile(31, "src/r.txt", "for review");
    const auto committed = Send(SubmitRequest::kCommit, Byte(1));
    Send(SubmitRequest::kFinish, VCM::CBuffer());
    EXPECT_EQ(Changes().size(), before);
    EXPECT_EQ(FileAt(m_main, "src/r.txt"), 0u);
    const std::vector<VDB::TWSChangeRecord> reviews = Reviews();
    EXPECT_EQ(reviews.size(), 1u);
    if (reviews.empty()) return {};
    VCM::CBuffer reference;
    reference.WriteString("review/" + std::to_string(reviews[0].ID));
    EXPECT_EQ(committed, std::vector<TSent>{OnState(2, Cat({{1, 0}, BodyOf(reference)}))});
    return reviews[0];
  }

  std::uint32_t m_reviewAction = 0;
  VDB::TIssueRecord m_issue;
};

TEST_P(SubmitReviewProtocolTest, ReviewSubmitThenItsStoredReplayMakesTheChange) {
  const std::size_t before = Changes().size();
  const VDB::TWSChangeRecord review = SubmitForReview();
  EXPECT_EQ(review.GetReviewState(), VDB::kReviewAwaiting);

  // The worker's replay, as a test driver runs it.
  ClearEvents();
  VDB::TChangeRecord change;
  {
    CSubmitState driver(nullptr, *m_view, nullptr);
    ASSERT_TRUE(driver.GetSequence().InitFromWSChange(review, &change));
    EXPECT_EQ(driver.GetFailureText(), "");
  }
  const std::vector<VDB::TChangeRecord> changes = Changes();
  ASSERT_EQ(changes.size(), before + 1);
  EXPECT_EQ(changes.back().ID, change.ID);
  EXPECT_EQ(changes.back().RefNo, change.RefNo);
  EXPECT_EQ(change.Description, "reviewed work");
  std::string content;
  EXPECT_NE(FileAt(m_main, "src/r.txt", &content), 0u);
  EXPECT_EQ(content, "for review");
  // The review's issue now points at the change, not the review.
  VDB::TIssueRecord issue;
  issue.ID = m_issue.ID;
  ASSERT_TRUE(VDB::CIterator(m_repository->GetIssueTable(), 0).GetEqual(issue));
  EXPECT_EQ(issue.GetReviewChange(), 0u);
  const auto history =
      VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(m_repository->GetIssueHistoryTable());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().IssueID, m_issue.ID);
  EXPECT_EQ(history.back().ChangeRef, change.RefNo);
  const auto links = VSM::Test::ReadAll<VDB::TIssueXRefRecord>(m_repository->GetIssueXRefTable());
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].IssueID, m_issue.ID);
  EXPECT_EQ(links[0].ChangeID, change.ID);
  EXPECT_EQ(links[0].IssueHistoryID, history.back().ID);
}

// The repository's worker submits an accepted review as its author: the change is made, the
// review goes to state 2 with the change's RefNo in property 11.
TEST_P(SubmitReviewProtocolTest, WorkerSubmitsAnAcceptedReviewAsItsAuthor) {
  const std::size_t before = Changes().size();
  VDB::TWSChangeRecord review = SubmitForReview();
  ASSERT_NE(review.ID, 0u);
  VDB::TClientIdentityRecord client;
  client.UserID = m_issue.User;
  client.UserName = "alice";
  client.HostName = "ws7";
  Add(m_repository->GetClientIdentityTable(), client);
  review.SetClientID(client.ID);
  review.SetReviewState(VDB::kReviewAccepted);
  RewriteRecord(*m_repository->GetDatabase(), m_repository->GetWSChangeTable(), review);

  // Reviews on for the repository; opened again as the server opens it, with the worker.
  VDB::TPolicySetRecord reviews;
  reviews.Repos = 1;
  const std::uint8_t on = 1;
  reviews.PolicySet.AddProperty(54, &on, 1);
  Add(m_application->GetPolicySetTable(), reviews, true);
  m_application->InvalidatePolicySets();
  delete m_view;
  m_view = nullptr;
  m_repository.reset();
  VDB::TRepositoryRecord record;
  record.ID = 1;
  record.SetReposName("Alpha", "Alpha");
  m_repository = std::make_unique<VSM::CRepository>(*m_application, record);
  m_repository->SetReviewSubmitter(&StoredReviewSubmitter());
  ASSERT_TRUE(m_repository->OpenDatabase());
  ASSERT_TRUE(m_repository->Initialise(nullptr));
  auto* worker = dynamic_cast<VSM::CReviewWorkerThread*>(m_repository->GetWorker());
  ASSERT_NE(worker, nullptr);
  // The first pass runs at once and takes the accepted review.
  ASSERT_TRUE(worker->WaitForPasses(1, 20000));
  worker->Stop();
  m_view = new CReposView(m_connection.get(), *m_repository);

  const std::vector<VDB::TChangeRecord> changes = Changes();
  ASSERT_EQ(changes.size(), before + 1);
  const VDB::TChangeRecord& change = changes.back();
  EXPECT_EQ(change.Description, "reviewed work");
  EXPECT_EQ(change.ClientID, client.ID);
  EXPECT_EQ(change.Client, "alice@ws7");
  std::string content;
  EXPECT_NE(FileAt(m_main, "src/r.txt", &content), 0u);
  EXPECT_EQ(content, "for review");
  const std::vector<VDB::TWSChangeRecord> stored = Reviews();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].GetReviewState(), 2u);
  std::uint32_t refNo = 0;
  EXPECT_TRUE(stored[0].Props.GetUInt32(11, refNo));
  EXPECT_EQ(refNo, change.RefNo);
}

// A stored item that fails: its line ends in LF, then the line naming the new change's
// reference; nothing is committed.
TEST_P(SubmitReviewProtocolTest, FailedReplayLeavesTheFailureTextAndNoChange) {
  Hello({2011, 1, 0});
  VDB::TWSChangeRecord review;
  review.StreamID = m_main.ID;
  review.Description = "stale";
  review.SetReviewState(VDB::kReviewAccepted);
  Add(m_repository->GetWSChangeTable(), review);
  VDB::TWSChangeItemRecord remove;
  remove.WSChange = review.ID;
  remove.Item = 1;
  remove.Type = 3;  // file delete
  remove.Path = Path("src/none.txt");
  remove.IntegratedRev = 1;
  Add(m_repository->GetWSChangeItemTable(), remove);
  VDB::TWSChangeItemRecord later = remove;
  later.ID = 0;
  later.Item = 2;
  later.Type = 2;  // folder add, never reached
  later.Path = Path("never");
  Add(m_repository->GetWSChangeItemTable(), later);
  const std::size_t before = Changes().size();
  ClearEvents();

  CSubmitState driver(nullptr, *m_view, nullptr);
  VDB::TChangeRecord change;
  EXPECT_FALSE(driver.GetSequence().InitFromWSChange(review, &change));
  const std::string reference = driver.GetSequence().Change.ChangeID;
  EXPECT_NE(reference, "");
  EXPECT_EQ(reference.rfind("review/", 0), std::string::npos);
  EXPECT_EQ(driver.GetFailureText(),
            "Error: Cannot edit/delete \\src\\none.txt: does not exist\n** Unable to submit " +
                reference + " **");
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0410});
  EXPECT_EQ(Changes().size(), before);
  EXPECT_EQ(FileAt(m_main, "never"), 0u);
}

// What the view's request 24 for revision 1 of a file of the stream sent, run to its end.
struct TContentRead {
  bool Done = false;  // the reply said done
  std::string Data;   // the file data sent
};
TContentRead ReadContent(CReposView& view, VSM::CConnection& connection,
                         KORVAN::Test::CFrameReader& reader, std::uint32_t streamId,
                         std::uint32_t fileId) {
  VCM::CBuffer request;
  request.WriteUInt32(streamId);
  request.WriteUInt32(fileId);
  request.WriteUInt32(1);
  request.WriteBool(false);
  VCM::CBuffer reply;
  view.OnFileDataById(request, reply);
  while (view.HasPendingData() && view.Continue()) {
  }
  TContentRead read;
  read.Done = reply.GetLength() > VCM::MessageHeader::kSize &&
              reply.GetData()[VCM::MessageHeader::kSize] == 0;
  for (const KORVAN::Test::TFrame& frame : reader.Read(connection.GetOutputQueue())) {
    const Bytes body = frame.Body();
    if (frame.Target == view.GetTargetId() && frame.Message == 1 && body.size() >= 2)
      read.Data.append(body.begin() + 2, body.end());
  }
  return read;
}

// Content reads (the view's request 24) beside a submit that has uploaded a file and not
// committed, whose transaction stays open between the client's requests: each answers with the
// committed content, in the submitting session and in another one on a thread of its own, also
// once the upload outgrows the page cache of the revision data's writer (about 2 MB); the
// upload is the submit's own until it commits.
TEST_P(SubmitProtocolTest, ContentReadsAnswerBesideAnOpenSubmit) {
  Hello({2011, 1, 0});
  const std::uint32_t fileId = FileAt(m_main, "src/a.txt");
  ASSERT_NE(fileId, 0u);
  // Clients upload a file in pieces of this size.
  constexpr std::size_t kPiece = 16384;
  std::mt19937 random(51);
  for (const std::size_t size : {std::size_t{2000}, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    std::string upload(size, '\0');
    for (char& byte : upload) byte = static_cast<char>(random());
    const std::string path = "src/upload" + std::to_string(size) + ".bin";
    ClearEvents();
    ASSERT_NE(OpenSubmit(), 0);
    ASSERT_EQ(Send(SubmitRequest::kInit, InitFields("beside readers")),
              std::vector<TSent>{OnState(0x8000, {0})});
    std::vector<TSent> sent =
        Send(SubmitRequest::kAddFileStart, AddStartFields(61, Path(path), upload));
    for (std::size_t at = 0; at < upload.size(); at += kPiece)
      for (TSent& more : Send(SubmitRequest::kAddFileData, ContentFields(upload.substr(at, kPiece))))
        sent.push_back(more);
    for (TSent& more : Send(SubmitRequest::kAddFileEnd, AddEndFields(upload))) sent.push_back(more);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Message, SubmitMessage::kFileAdded);

    const TContentRead own = ReadContent(*m_view, *m_connection, *m_reader, m_main.ID, fileId);
    EXPECT_TRUE(own.Done);
    EXPECT_EQ(own.Data, "alpha");
    std::unique_ptr<VSM::CConnection> other = MakeInProcess();
    other->GetUserContext().GetRecord().ID = m_connection->GetUserContext().GetRecord().ID;
    auto* view = new CReposView(other.get(), *m_repository);  // owned by the connection
    KORVAN::Test::CFrameReader reader;
    TContentRead elsewhere;
    std::uint32_t uploadSeen = 1;
    std::thread([&] {
      elsewhere = ReadContent(*view, *other, reader, m_main.ID, fileId);
      uploadSeen = FileAt(m_main, path);
      VDB::CDatabase::ReleaseConnectionOwner(VDB::GetOwnerThreadId());
    }).join();
    other.reset();
    EXPECT_TRUE(elsewhere.Done);
    EXPECT_EQ(elsewhere.Data, "alpha");
    EXPECT_EQ(uploadSeen, 0u);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{});

    const std::vector<TSent> committed = Send(SubmitRequest::kCommit, Byte(1));
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(committed[0].Body.at(0), 1) << "the commit failed";
    Send(SubmitRequest::kFinish, VCM::CBuffer());
    std::string content;
    EXPECT_NE(FileAt(m_main, path, &content), 0u);
    EXPECT_TRUE(content == upload) << content.size() << " bytes read back";
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitProtocolTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitReviewProtocolTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
