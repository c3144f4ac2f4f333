#pragma once
// Two users on a built repository (SQLite and native), driving the server as their clients do:
// alice may do everything; bob has folders of Main he may only read ("ro"), folders he may not
// touch ("deny", and "open/inner" below the folder "open" he may write), a stream he may not
// see (Hidden) and one he may see and read but not write (NoWrite).
//
//   Main      open/o.txt  open/ok.txt  open/inner/secretinner.txt  open/empty/
//             ro/r.txt    deny/d.txt   src/s.txt
//   Hidden    hiddenfile.txt                      (a line of its own)
//   NoWrite   based on Main
//   Dev       based on Main; Projects/Leaf (a stream folder with a stream)
//
// Every request goes through the in-process connection as the client's frames; what it changed
// is read back from the tables.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/submit/CUnshelveState.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "vcm/DateTime.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {

inline constexpr const char* kRightsHistory =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add open/o.txt \"open\"\n"
    "  add open/ok.txt \"ok\"\n"
    "  add open/inner/secretinner.txt \"secret\"\n"
    "  folder open/empty\n"
    "  add ro/r.txt \"read only\"\n"
    "  add deny/d.txt \"denied\"\n"
    "  add src/s.txt \"source\"\n"
    "end\n"
    "stream Hidden\n"
    "change Hidden alice 2024-01-02T00:00:00Z h1\n"
    "  add hiddenfile.txt \"hidden text\"\n"
    "end\n"
    "stream NoWrite base Main\n"
    "stream Dev base Main\n"
    "stream Projects/Leaf\n";

inline constexpr std::uint32_t kAllRights = 0xFFFFFFFF;
inline constexpr std::uint32_t kRead = 0x2;
inline constexpr const char* kRightsFileType = "binary";

// One item of a client's submit.
struct TSubmitItem {
  enum EKind { kAdd, kEdit, kDelete, kAddFolder, kDeleteFolder } Kind = kAdd;
  std::string Path;
  std::string NewPath;  // an edit that renames
  std::string Content = "text";

  static TSubmitItem Added(const std::string& path) { return {kAdd, path, "", "text"}; }
  static TSubmitItem Edited(const std::string& path, const std::string& newPath = "") {
    return {kEdit, path, newPath, "edited"};
  }
  static TSubmitItem Deleted(const std::string& path) { return {kDelete, path, "", ""}; }
  static TSubmitItem FolderAdded(const std::string& path) { return {kAddFolder, path, "", ""}; }
  static TSubmitItem FolderDeleted(const std::string& path) {
    return {kDeleteFolder, path, "", ""};
  }
};

// What a submit gave: whether the commit message said "committed", and every frame sent.
struct TSubmitOutcome {
  bool Committed = false;
  std::vector<KORVAN::Test::TFrame> Frames;
  // The message ids the submit target sent, in order.
  std::vector<std::uint16_t> Messages() const {
    std::vector<std::uint16_t> ids;
    for (const auto& frame : Frames) ids.push_back(frame.Message);
    return ids;
  }
};

class RightsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Prepare();
  }
  // The repository as the history left it, with alice's lists, and bob's session on it; what
  // was there before (a test's changes) is gone.
  void Prepare() {
    CloseDataFolder();
    std::filesystem::remove_all(m_temp.Path() / "built");
    m_policySetIds.clear();
    Build(kRightsHistory);
    m_main = Stream("Main");
    m_hidden = Stream("Hidden");
    m_noWrite = Stream("NoWrite");
    for (const KORVAN::Test::TModelUser& user : m_model.GetUsers())
      m_userIds[user.Name] = user.UserID;
    VDB::TMIMERecord type;
    type.Type = kRightsFileType;
    type.Flags = "b";
    Add(m_repository->GetMIMETable(), type);
    m_repository->LoadMIMECache(nullptr, nullptr);

    SetFolderList(m_main.ID, "ro", {{Alice(), kAllRights}, {Bob(), kRead}});
    SetFolderList(m_main.ID, "deny", {{Alice(), kAllRights}});
    SetFolderList(m_main.ID, "open/inner", {{Alice(), kAllRights}});
    SetList(m_hidden.ID, kStreamLevelFolderID, {{Alice(), kAllRights}});
    SetList(m_hidden.ID, m_hidden.RootFolderID, {{Alice(), kAllRights}});
    SetList(m_noWrite.ID, kStreamLevelFolderID, {{Alice(), kAllRights}, {Bob(), kRead}});
    SetList(m_noWrite.ID, m_noWrite.RootFolderID, {{Alice(), kAllRights}, {Bob(), kRead}});
    As("bob");
  }

  std::uint32_t Alice() const { return m_userIds.at("alice"); }
  std::uint32_t Bob() const { return m_userIds.at("bob"); }

  // ---- sessions ----

  // A new connection of the user (a client of 2011.1) with a view of the repository.
  void As(const std::string& name) {
    m_connection.reset();
    m_reader = std::make_unique<KORVAN::Test::CFrameReader>();
    m_connection = MakeInProcess();
    m_seed = static_cast<std::uint8_t>(m_seed + 40);
    Request(7, HelloBody(2011, 1, 0, IdentityOf(m_seed)));
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName);
    VDB::TUserRecord user;
    user.UserName = name;
    ASSERT_TRUE(users.GetEqual(user) && user.UserName == name) << name;
    m_connection->GetUserContext().GetRecord() = user;
    m_connection->SetClientUserName(name);
    m_connection->SetClientHost("ws-" + name);
    m_connection->SetCanSubmit(true);
    m_view = new CReposView(m_connection.get(), *m_repository);
    Output();
    m_streamList = 0;
  }

  // Sends a request and answers the frames it caused.
  std::vector<KORVAN::Test::TFrame> Ask(std::uint16_t target, std::uint16_t code,
                                        const VCM::CBuffer& fields = VCM::CBuffer()) {
    Output();
    Request(code, BodyOf(fields), target);
    return Output();
  }
  // The first byte of the reply to the request (code | 0x8000 from the target); -1 without one.
  static int Status(const std::vector<KORVAN::Test::TFrame>& frames, std::uint16_t target,
                    std::uint16_t code) {
    for (const auto& frame : frames)
      if (frame.Target == target && frame.Message == (0x8000 | code))
        return frame.Body().empty() ? -1 : frame.Body()[0];
    return -1;
  }
  // The frames a target sent with the message id.
  static std::vector<KORVAN::Test::TFrame> FramesOf(const std::vector<KORVAN::Test::TFrame>& frames,
                                                    std::uint16_t target, std::uint16_t message) {
    std::vector<KORVAN::Test::TFrame> found;
    for (const auto& frame : frames)
      if (frame.Target == target && frame.Message == message) found.push_back(frame);
    return found;
  }
  int AskStatus(std::uint16_t target, std::uint16_t code,
                const VCM::CBuffer& fields = VCM::CBuffer()) {
    return Status(Ask(target, code, fields), target, code);
  }
  // A new target the view makes on request `code`: its id from the reply {u8 0, u16 id}.
  std::uint16_t OpenTarget(std::uint16_t code, const VCM::CBuffer& fields = VCM::CBuffer()) {
    const auto frames = Ask(m_view->GetTargetId(), code, fields);
    for (const auto& frame : frames) {
      if (frame.Target != m_view->GetTargetId() || frame.Message != (0x8000 | code)) continue;
      VCM::CBuffer reply = frame.AsBuffer();
      EXPECT_EQ(reply.ReadUInt8(), 0) << code;
      return reply.ReadUInt16();
    }
    ADD_FAILURE() << "no target for request " << code;
    return 0;
  }
  std::uint16_t StreamList() {
    if (m_streamList == 0) m_streamList = OpenTarget(0);
    return m_streamList;
  }

  // ---- access lists ----

  using TEntries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // Writes the list of (stream, folder) as alice would have set it up (straight into the table).
  void SetList(std::uint32_t stream, std::uint32_t folder, const TEntries& entries,
               bool server = false) {
    VDB::CTransaction transaction(
        server ? *m_application->GetDatabase() : *m_repository->GetDatabase(), 60000);
    VDB::CIterator records(server ? m_application->GetFolderPermissionsTable()
                                  : m_repository->GetFolderPermissionsTable(),
                           0, &transaction);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = stream;
    record.FolderID = folder;
    const bool exists =
        records.GetEqual(record, true) && record.StreamID == stream && record.FolderID == folder;
    record.StreamID = stream;
    record.FolderID = folder;
    record.AccessUsers.RemoveAll();
    record.AccessPermissions.RemoveAll();
    for (const auto& [user, rights] : entries) {
      record.AccessUsers.Add(user);
      record.AccessPermissions.Add(rights);
    }
    if (exists)
      records.Update(record);
    else
      records.Add(record);
    records.Close();
    transaction.Commit();
  }
  void SetFolderList(std::uint32_t stream, const std::string& folder, const TEntries& entries) {
    SetList(stream, FolderId(stream, folder), entries);
  }
  // The stored list of (stream, folder); nullopt when there is none.
  std::optional<TEntries> StoredList(std::uint32_t stream, std::uint32_t folder,
                                     bool server = false) {
    VDB::CIterator records(server ? m_application->GetFolderPermissionsTable()
                                  : m_repository->GetFolderPermissionsTable(),
                           0);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = stream;
    record.FolderID = folder;
    if (!records.GetEqual(record) || record.StreamID != stream || record.FolderID != folder)
      return std::nullopt;
    TEntries entries;
    for (std::int32_t i = 0; i < record.AccessUsers.GetCount(); ++i)
      entries.emplace_back(record.AccessUsers[i], record.AccessPermissions[i]);
    return entries;
  }
  // The id of the folder at the path of the stream (the root for an empty path); 0 when none.
  std::uint32_t FolderId(std::uint32_t stream, const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    return m_view->GetFolderRevision(folders, revisions, folder, revision,
                                     path.empty() ? VCM::CFilePath() : Path(path), stream, 0, true,
                                     false, false, false, nullptr, permissions);
  }

  // ---- submits ----

  static VCM::CBuffer AddStartFields(std::uint32_t clientRef, const std::string& path,
                                     const std::string& content) {
    return AddFileStartFields(clientRef, Path(path), content, kRightsFileType);
  }
  static VCM::CBuffer EditStartFields(const std::string& path, const std::string& newPath,
                                      const std::string& content) {
    VCM::CBuffer edit;
    edit.WriteUInt32(0);  // the head, whatever it is
    edit.WriteFilePath(Path(path));
    edit.WriteFilePath(newPath.empty() ? VCM::CFilePath() : Path(newPath));
    edit.WriteSHA1(Sha1Text(content));
    VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), edit);
    edit.WriteString(kRightsFileType);
    edit.WriteUInt32(0);
    edit.WriteUInt8(0);  // not a reinstate
    edit.WriteUInt8(0);  // the whole text
    edit.WriteUInt8(0);  // not compressed
    return edit;
  }
  VCM::CBuffer InitFields(std::uint32_t streamId, const std::string& description) const {
    VCM::CBuffer fields;
    fields.WriteString(description);
    fields.WriteUInt32(streamId);
    fields.WriteUInt32(0);
    fields.WriteString("stream");
    fields.WriteFilePath(VCM::CFilePath());
    fields.WriteUInt16(0);  // no issues
    VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), fields);
    fields.WriteString("ws1");
    fields.WriteSHA1(IdentityOf(m_seed).GetBytes());
    fields.WriteUInt32(0);  // no tasks
    return fields;
  }
  // Sends the requests of one item to the submit target.
  void SendItem(std::uint16_t target, const TSubmitItem& item, std::uint32_t clientRef,
                std::vector<KORVAN::Test::TFrame>& frames) {
    const auto collect = [&](std::uint16_t code, const VCM::CBuffer& fields) {
      for (auto& frame : Ask(target, code, fields)) frames.push_back(std::move(frame));
    };
    VCM::CBuffer fields;
    switch (item.Kind) {
      case TSubmitItem::kAdd:
        collect(SubmitRequest::kAddFileStart, AddStartFields(clientRef, item.Path, item.Content));
        collect(SubmitRequest::kAddFileData, ContentFields(item.Content));
        fields.WriteSHA1(Sha1Text(item.Content));
        collect(SubmitRequest::kAddFileEnd, fields);
        return;
      case TSubmitItem::kEdit:
        collect(SubmitRequest::kEditFileStart,
                EditStartFields(item.Path, item.NewPath, item.Content));
        collect(SubmitRequest::kEditFileData, ContentFields(item.Content));
        collect(SubmitRequest::kEditFileEnd, fields);
        return;
      case TSubmitItem::kDelete:
        fields.WriteUInt32(0);
        fields.WriteFilePath(Path(item.Path));
        fields.WriteUInt32(0);
        collect(SubmitRequest::kDeleteFile, fields);
        return;
      case TSubmitItem::kAddFolder:
        fields.WriteUInt32(clientRef);
        fields.WriteFilePath(Path(item.Path));
        fields.WriteUInt8(0);
        collect(SubmitRequest::kAddFolder, fields);
        return;
      case TSubmitItem::kDeleteFolder:
        fields.WriteFilePath(Path(item.Path));
        collect(SubmitRequest::kDeleteFolder, fields);
        return;
    }
  }
  // A whole submit to the stream: init, the items, commit, finish.
  TSubmitOutcome Submit(std::uint32_t streamId, const std::vector<TSubmitItem>& items) {
    TSubmitOutcome outcome;
    const std::uint16_t target = OpenTarget(21);
    const auto init = Ask(target, SubmitRequest::kInit, InitFields(streamId, "rights"));
    outcome.Frames.insert(outcome.Frames.end(), init.begin(), init.end());
    std::uint32_t clientRef = 100;
    for (const TSubmitItem& item : items) SendItem(target, item, ++clientRef, outcome.Frames);
    VCM::CBuffer proceed;
    proceed.WriteUInt8(1);
    for (auto& frame : Ask(target, SubmitRequest::kCommit, proceed)) {
      if (frame.Target == target && frame.Message == SubmitMessage::kCommitted)
        outcome.Committed = frame.Body().at(0) == 1;
      outcome.Frames.push_back(std::move(frame));
    }
    if (outcome.Committed) Ask(target, SubmitRequest::kFinish);
    return outcome;
  }

  // ---- workspaces ----

  // A sync of the session's workspace on the stream that reports one item, an edit of the file
  // at the path (locked or not) and, when shelving, its content; true when the finalise
  // committed it.
  bool SyncItem(std::uint32_t streamId, const std::string& path, bool lock, bool shelve) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    EXPECT_TRUE(FindFileAt(streamId, path, file, head)) << path;
    return SyncEdit(streamId, path, file.ID, head.Revision, "", lock, shelve);
  }
  // The same for an edit that names the file by `fileId` at `path`, and renames it when
  // `newPath` is not empty.
  bool SyncEdit(std::uint32_t streamId, const std::string& path, std::uint32_t fileId,
                std::uint32_t revision, const std::string& newPath, bool lock, bool shelve) {
    const std::uint16_t target = OpenTarget(55);
    VCM::CBuffer begin;
    begin.WriteUInt32(streamId);
    begin.WriteSHA1(IdentityOf(m_seed).GetBytes());
    begin.WriteSHA1(IdentityOf(static_cast<std::uint8_t>(m_seed + 1)).GetBytes());
    begin.WriteFilePath(VCM::CFilePath());
    Ask(target, ChangeItemSyncRequest::kBeginSync, begin);
    VCM::CBuffer item;
    item.WriteString("pending");
    item.WriteUInt32(1);
    item.WriteUInt8(0);   // add
    item.WriteUInt16(1);  // an edit
    item.WriteUInt32(lock ? VDB::kItemLocked : 0);
    item.WriteUInt32(fileId);
    item.WriteUInt32(0);
    item.WriteFilePath(Path(path));
    item.WriteFilePath(newPath.empty() ? VCM::CFilePath() : Path(newPath));
    item.WriteString(kRightsFileType);
    item.WriteUInt32(revision);
    Ask(target, ChangeItemSyncRequest::kItemAction, item);
    if (shelve) {
      VCM::CBuffer shelved;
      shelved.WriteString("pending");
      shelved.WriteUInt32(1);
      Ask(target, ChangeItemSyncRequest::kShelveItem, shelved);
      VCM::CBuffer data;
      data.WriteUInt32(revision);
      data.WriteUInt8(0);
      data.WriteString("pending");
      data.WriteUInt32(1);
      Ask(target, ChangeItemSyncRequest::kBeginFileData, data);
      Ask(target, ChangeItemSyncRequest::kFileData, ContentFields("shelved text"));
      Ask(target, ChangeItemSyncRequest::kEndFileData);
    }
    return AskStatus(target, ChangeItemSyncRequest::kFinaliseSync) == 0;
  }
  // Alice's shelveset of the stream: a new file at the path with its content; its id.
  std::uint32_t AliceShelves(std::uint32_t streamId, const std::string& path) {
    return AliceWork(streamId, path, VDB::kWSChangeShelveset, VDB::kItemShelved);
  }
  // Alice's workspace change of the stream with those flags: one item, a new file at the path
  // with those LockFlags (and its content when shelved); its id. Her client identity is
  // IdentityOf(200), her workspace IdentityOf(201).
  std::uint32_t AliceWork(std::uint32_t streamId, const std::string& path, std::uint32_t flags,
                          std::uint32_t lockFlags) {
    VDB::TWSChangeRecord change;
    change.StreamID = streamId;
    change.Client = IdentityOf(200);
    change.Workspace = IdentityOf(201);
    change.Change = "parked " + path;
    change.Description = "about " + path;
    change.SetFlags(flags);
    Add(m_repository->GetWSChangeTable(), change);
    VDB::TWSChangeItemRecord item;
    item.WSChange = change.ID;
    item.Item = 1;
    item.Type = 0;
    item.Stream = streamId;
    item.LockFlags = lockFlags;
    item.Path = Path(path);
    item.MIME = kRightsFileType;
    Add(m_repository->GetWSChangeItemTable(), item);
    if ((lockFlags & VDB::kItemShelved) != 0) WriteItemContent(item, "parked text");
    return change.ID;
  }
  // Unshelve request 0 with the idle target served to the end; true when the added file's
  // content came (message 3), false when the user may not read it (message 14).
  bool Unshelve(std::uint32_t shelveset) {
    const std::uint16_t target = OpenTarget(62);
    VCM::CBuffer fields;
    fields.WriteUInt32(shelveset);
    Output();
    Request(UnshelveRequest::kStart, BodyOf(fields), target);
    bool content = false;
    for (int round = 0; round < 100; ++round) {
      const std::vector<KORVAN::Test::TFrame> frames = Output();
      if (frames.empty()) break;
      for (const auto& frame : frames)
        if (frame.Target == target && frame.Message == UnshelveMessage::kFileAdd) content = true;
      m_connection->GetOutputQueue().Compact();
      m_connection->ServeIdleTarget();
    }
    return content;
  }

  // ---- copies ----

  // Submit request 12: the source folder copied into the target path, forced; the answer's
  // status, with the frames it brought when asked for.
  int CopyFolders(std::uint32_t sourceStream, const std::string& source, std::uint32_t targetStream,
                  const std::string& target, std::vector<KORVAN::Test::TFrame>* frames = nullptr) {
    const std::uint16_t submit = OpenTarget(21);
    VCM::CBuffer fields;
    fields.WriteString("copy");
    fields.WriteUInt32(sourceStream);
    fields.WriteUInt32(FolderId(sourceStream, source));
    fields.WriteFilePath(Path(source));
    fields.WriteUInt32(targetStream);
    fields.WriteFilePath(Path(target));
    fields.WriteUInt8(1);
    fields.WriteString("");
    fields.WriteUInt32(0);
    return Kept(Ask(submit, SubmitRequest::kCopyStreamFolders, fields), submit,
                SubmitRequest::kCopyStreamFolders, frames);
  }
  // Shared-folder request 5: the destination made a copy of the source; as CopyFolders.
  int CreateSharedFolder(std::uint32_t destinationStream, const std::string& destination,
                         std::uint32_t sourceStream, const std::string& source,
                         std::vector<KORVAN::Test::TFrame>* frames = nullptr) {
    const std::uint16_t target = OpenTarget(71);
    VCM::CBuffer fields;
    fields.WriteUInt32(destinationStream);
    fields.WriteFilePath(Path(destination));
    fields.WriteUInt32(sourceStream);
    fields.WriteFilePath(Path(source));
    return Kept(Ask(target, ComponentRequest::kCreate, fields), target, ComponentRequest::kCreate,
                frames);
  }
  // The status of the reply, the frames kept for the caller when it wants them.
  static int Kept(std::vector<KORVAN::Test::TFrame> sent, std::uint16_t target, std::uint16_t code,
                  std::vector<KORVAN::Test::TFrame>* frames) {
    const int status = Status(sent, target, code);
    if (frames != nullptr) *frames = std::move(sent);
    return status;
  }

  // ---- what is stored ----

  std::size_t ChangeCount() {
    return VSM::Test::ReadAll<VDB::TChangeRecord>(m_repository->GetChangeTable()).size();
  }
  // The content of the file at the path of the stream as alice reads it ("<none>": no file).
  std::string Content(std::uint32_t streamId, const std::string& path) {
    m_repository->ClearStreamCache();
    return HeadContent(streamId, path);
  }
  // The codes of the events reported since the last call, in order.
  std::vector<std::string> TakeCodes() {
    std::vector<std::string> codes;
    for (const auto& event : m_events) codes.push_back(event.Code);
    m_recorder->Calls.clear();
    m_events.clear();
    return codes;
  }
  // Whether any event text or any frame sent names the text.
  bool Mentions(const std::vector<KORVAN::Test::TFrame>& frames, const std::string& text) const {
    for (const auto& event : m_events)
      if (event.Text.find(text) != std::string::npos) return true;
    for (const auto& frame : frames) {
      const std::string bytes(frame.Bytes.begin(), frame.Bytes.end());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  VDB::TStreamRecord m_main;
  VDB::TStreamRecord m_hidden;
  VDB::TStreamRecord m_noWrite;
  std::map<std::string, std::uint32_t> m_userIds;
  std::uint16_t m_streamList = 0;
  std::uint8_t m_seed = 0;
};

}  // namespace KORVAN::VSO::Test
