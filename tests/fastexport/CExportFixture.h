#pragma once
// CExportFixture: a small repository in the in-memory back end, written record by record, and
// an exporter run over it. Revision bytes are kept beside the tables (the in-memory back end
// stores no revision data) and handed out by the fixture's revision reader; a revision that is
// not kept reads as "none", as the repository answers for one it cannot rebuild.
//
// Streams are laid out as the server keeps them: a stream's ParentID is the folder stream that
// holds it, its BaseStreams start with the stream it branched from, and both list it among
// their ChildStreams. Each stream gets a root folder whose revision 1 is the tree the stream
// started with.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fastexport/FastExportTestSupport.h"
#include "support/CFakeBackEnd.h"
#include "tools/fastexport/FastExporter.h"
#include "vcm/CFilePath.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::FastExport::Test {

// The command-line settings of a run.
struct TExportOptions {
  bool Flatten = false;
  bool Preview = false;
  std::string Forced;
  std::string Ignored;

  TExportOptions& WithFlatten() {
    Flatten = true;
    return *this;
  }
  TExportOptions& WithPreview() {
    Preview = true;
    return *this;
  }
  TExportOptions& WithForced(std::string list) {
    Forced = std::move(list);
    return *this;
  }
  TExportOptions& WithIgnored(std::string list) {
    Ignored = std::move(list);
    return *this;
  }
};

class CExportFixture {
 public:
  struct TResult {
    bool Done = false;
    std::string Out;
    std::string Err;
  };

  CExportFixture()
      : m_database(VDB::Test::CFakeBackEnd::OpenInFolder({})),
        m_streams(*m_database),
        m_changes(*m_database),
        m_items(*m_database),
        m_files(*m_database),
        m_fileRevisions(*m_database),
        m_folders(*m_database),
        m_folderRevisions(*m_database),
        m_clients(*m_database),
        m_users(*m_database) {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    for (VDB::CTable* table : Tables()) EXPECT_TRUE(table->Open({}, &transaction, true));
    transaction.Commit();
  }

  // ---- streams ----
  std::uint32_t Folder(const std::string& name, std::uint32_t parent = 0) {
    VDB::TStreamRecord stream;
    stream.ID = m_nextStream++;
    stream.ParentID = parent;
    stream.Name = name;
    stream.IsFolder = 1;
    Add(m_streams, stream);
    if (parent != 0) AddChild(parent, stream.ID);
    return stream.ID;
  }
  std::uint32_t Stream(std::uint32_t folder, const std::string& name, std::uint32_t base = 0,
                       std::uint32_t baseChange = 0) {
    VDB::TStreamRecord stream;
    stream.ID = m_nextStream++;
    stream.ParentID = folder;
    stream.Name = name;
    stream.BaseChangeRefNo = baseChange;
    stream.RootFolderID = m_nextFolder++;
    if (base != 0) {
      stream.BaseStreams.Add(base);
      VDB::TStreamRecord baseRecord = Read(m_streams, base);
      for (const std::uint32_t more : baseRecord.BaseStreams) stream.BaseStreams.Add(more);
    }
    Add(m_streams, stream);
    if (folder != 0) AddChild(folder, stream.ID);
    if (base != 0) AddChild(base, stream.ID);
    NewFolder(stream.RootFolderID, stream.ID);
    return stream.ID;
  }
  // A file in the tree a stream starts with: revision 1 of the file in that stream, listed in
  // revision 1 of its root folder (or of a sub-folder made for the first path component).
  void StartFile(std::uint32_t streamId, const std::string& path, std::uint32_t fileId,
                 const std::string& bytes) {
    const VDB::TStreamRecord stream = Read(m_streams, streamId);
    VCM::CFilePath parsed;
    parsed.SetPath(path);
    VDB::TFolderRevRecord folder;
    folder.ID = stream.RootFolderID;
    folder.Stream = streamId;
    folder.Revision = 1;
    VDB::CIterator revisions(&m_folderRevisions, 0);
    for (std::uint32_t i = 0; i + 1 < parsed.GetCount(); ++i) {
      EXPECT_TRUE(revisions.GetEqual(folder));
      std::uint32_t sub = 0;
      if (!folder.SubFolders.Find(parsed.GetComponent(i), sub)) {
        sub = m_nextFolder++;
        folder.SubFolders.Add(parsed.GetComponent(i), sub);
        Update(m_folderRevisions, folder);
        NewFolder(sub, streamId);
      }
      folder = VDB::TFolderRevRecord();
      folder.ID = sub;
      folder.Stream = streamId;
      folder.Revision = 1;
    }
    EXPECT_TRUE(revisions.GetEqual(folder));
    folder.Files.Add(parsed.GetName(), fileId);
    Update(m_folderRevisions, folder);
    FileRecord(fileId, streamId);
    VDB::TFileRevRecord revision;
    revision.ID = fileId;
    revision.StreamID = streamId;
    revision.Revision = 1;
    Add(m_fileRevisions, revision);
    m_revisions[{fileId, streamId, 1}] = bytes;
  }

  // Points the stream's root folder at a folder that does not exist.
  void LoseRootFolder(std::uint32_t streamId, std::uint32_t folderId) {
    VDB::TStreamRecord stream = Read(m_streams, streamId);
    stream.RootFolderID = folderId;
    Update(m_streams, stream);
  }

  // ---- users ----
  void User(std::uint32_t clientId, const std::string& address) {
    VDB::TUserRecord user;
    user.ID = clientId + 100;
    user.UserName = "u" + std::to_string(clientId);
    user.EMailAddress = address;
    Add(m_users, user);
    VDB::TClientIdentityRecord client;
    client.ID = clientId;
    client.UserID = user.ID;
    client.Identity = VCM::TIdentity::Generate();
    Add(m_clients, client);
  }

  // ---- changes ----
  std::uint32_t Change(std::uint32_t streamId, std::uint32_t refNo, const std::string& message,
                       std::int64_t seconds, std::uint32_t clientId = 0) {
    VDB::TChangeRecord change;
    change.ID = m_nextChange++;
    change.ChangeID = "C" + std::to_string(refNo);
    change.RefNo = refNo;
    change.StreamID = streamId;
    change.ClientID = clientId;
    change.Timestamp = wxDateTime(wxLongLong(seconds * 1000));
    change.Description = message;
    Add(m_changes, change);
    m_changeStreams[change.ID] = streamId;
    return change.ID;
  }
  // A file added (type 0) or edited (1) by a change, with the bytes of the revision it made;
  // `kept` false leaves the revision without data.
  void File(std::uint32_t changeId, std::uint16_t type, const std::string& path,
            std::uint32_t fileId, std::uint32_t revision, const std::string& bytes,
            const std::string& renamePath = {}, bool kept = true) {
    VCM::CFilePath parsed;
    parsed.SetPath(path);
    File(changeId, type, parsed, fileId, revision, bytes, renamePath, kept);
  }
  // The same with the path given component by component: names a text cannot give (empty,
  // holding a separator) are stored as they come.
  void File(std::uint32_t changeId, std::uint16_t type, const VCM::CFilePath& path,
            std::uint32_t fileId, std::uint32_t revision, const std::string& bytes,
            const std::string& renamePath = {}, bool kept = true) {
    VDB::TChangeItemRecord item = Item(changeId, type, std::string());
    item.Path = path;
    item.FileID = fileId;
    item.Props.SetUInt32(VDB::ChangeItemProperty::kRevision, revision);
    if (!renamePath.empty()) item.RenamePath.SetPath(renamePath);
    Add(m_items, item);
    if (fileId != kMissingFile) FileRecord(fileId, m_changeStreams[changeId]);
    if (kept) m_revisions[{fileId, m_changeStreams[changeId], revision}] = bytes;
  }
  void Delete(std::uint32_t changeId, const std::string& path) {
    VDB::TChangeItemRecord item = Item(changeId, 3, path);
    Add(m_items, item);
  }
  void FolderItem(std::uint32_t changeId, const std::string& path) {
    VDB::TChangeItemRecord item = Item(changeId, 2, path);
    Add(m_items, item);
  }

  // A file id that has no file record.
  static constexpr std::uint32_t kMissingFile = 999999;

  // ---- running ----
  TExportSource Source() {
    TExportSource source;
    source.Streams = &m_streams;
    source.Changes = &m_changes;
    source.ChangeItems = &m_items;
    source.Files = &m_files;
    source.FileRevisions = &m_fileRevisions;
    source.Folders = &m_folders;
    source.FolderRevisions = &m_folderRevisions;
    source.ClientIdentities = &m_clients;
    source.Users = &m_users;
    source.ReadRevision = [this](const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                                 std::uint32_t revision, VDB::CIterator&,
                                 const VDB::TFileRevRecord*) -> std::optional<std::string_view> {
      std::uint32_t streamId = 0;
      std::uint32_t head = 0;
      if (file.FindStreamHead(stream, streamId, head) < 0) return std::nullopt;
      if (streamId != stream.ID) revision = head;
      const auto found = m_revisions.find({file.ID, streamId, revision});
      if (found == m_revisions.end()) return std::nullopt;
      return std::string_view(found->second);
    };
    return source;
  }

  TResult Run(const std::string& trunk) { return Run(trunk, TExportOptions()); }
  TResult Run(const std::string& trunk, const TExportOptions& options) {
    CCapture out;
    CCapture err;
    TResult result;
    {
      FastExporter exporter(out.File(), err.File());
      exporter.SetFlatten(options.Flatten);
      exporter.SetPreview(options.Preview);
      exporter.SetForcedMainlines(options.Forced);
      exporter.SetIgnoredStreams(options.Ignored);
      result.Done = exporter.Export(Source(), trunk);
    }
    result.Out = out.Text();
    result.Err = err.Text();
    return result;
  }

 private:
  std::vector<VDB::CTable*> Tables() {
    return {&m_streams, &m_changes,         &m_items,   &m_files, &m_fileRevisions,
            &m_folders, &m_folderRevisions, &m_clients, &m_users};
  }
  template <typename Record>
  void Add(VDB::CTable& table, Record& record) {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(&table, 0, &transaction);
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  template <typename Record>
  void Update(VDB::CTable& table, Record& record) {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(&table, 0, &transaction);
    Record current = record;
    EXPECT_TRUE(iterator.GetEqual(current, true));
    iterator.Update(record);
    iterator.Close();
    transaction.Commit();
  }
  template <typename Record>
  Record Read(VDB::CTable& table, std::uint32_t id) {
    Record record;
    record.ID = id;
    VDB::CIterator iterator(&table, 0);
    EXPECT_TRUE(iterator.GetEqual(record));
    return record;
  }
  VDB::TStreamRecord Read(VDB::CTable& table, std::uint32_t id) {
    return Read<VDB::TStreamRecord>(table, id);
  }
  // A folder of one stream with an empty revision 1.
  void NewFolder(std::uint32_t folderId, std::uint32_t streamId) {
    VDB::TFolderRecord folder;
    folder.ID = folderId;
    folder.Streams.Add(streamId);
    folder.HeadRevisions.Add(1);
    Add(m_folders, folder);
    VDB::TFolderRevRecord revision;
    revision.ID = folderId;
    revision.Stream = streamId;
    revision.Revision = 1;
    Add(m_folderRevisions, revision);
  }
  void AddChild(std::uint32_t parent, std::uint32_t child) {
    VDB::TStreamRecord record = Read(m_streams, parent);
    record.ChildStreams.Add(child);
    Update(m_streams, record);
  }
  void FileRecord(std::uint32_t fileId, std::uint32_t streamId) {
    VDB::TFileRecord file;
    file.ID = fileId;
    VDB::CIterator iterator(&m_files, 0);
    const bool found = iterator.GetEqual(file);
    iterator.Close();
    if (found && file.Streams.Contains(streamId)) return;
    file.Streams.Add(streamId);
    file.HeadRevisions.Add(1);
    if (found)
      Update(m_files, file);
    else
      Add(m_files, file);
  }
  VDB::TChangeItemRecord Item(std::uint32_t changeId, std::uint16_t type, const std::string& path) {
    VDB::TChangeItemRecord item;
    item.ChangeID = changeId;
    item.Item = ++m_itemCounts[changeId];
    item.Type = type;
    item.Path.SetPath(path);
    return item;
  }

  std::unique_ptr<VDB::CDatabase> m_database;
  VDB::CStreamTable m_streams;
  VDB::CChangeTable m_changes;
  VDB::CChangeItemTable m_items;
  VDB::CFileTable m_files;
  VDB::CFileRevTable m_fileRevisions;
  VDB::CFolderTable m_folders;
  VDB::CFolderRevTable m_folderRevisions;
  VDB::CClientIdentityTable m_clients;
  VDB::CUserTable m_users;
  std::uint32_t m_nextStream = 1;
  std::uint32_t m_nextFolder = 1;
  std::uint32_t m_nextChange = 1;
  std::map<std::uint32_t, std::uint32_t> m_itemCounts;
  std::map<std::uint32_t, std::uint32_t> m_changeStreams;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::string> m_revisions;
};

}  // namespace KORVAN::FastExport::Test
