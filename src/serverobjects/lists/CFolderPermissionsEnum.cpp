/*
 * Sends the access lists of folders and files to a user who holds the user administration policy:
 * first the server's table, then the repository's folder lists, then its file lists. For a
 * repository list the path is found by going from the head revision in the list's stream to the
 * change and its change item, and is then blanked where the sight check denies it. A list is sent
 * even when its path is empty, so a missing path never hides a list. All records share one message
 * buffer, which is renewed for each.
 */
#include "serverobjects/lists/CFolderPermissionsEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// The stream field of a revision record: folder and file revisions name it differently.
std::uint32_t& RevisionStream(VDB::TFolderRevRecord& revision) { return revision.Stream; }
// Returns a reference because PathOf uses the field both ways: FindStreamHead fills it, and it is
// then part of the key of the revision lookup.
std::uint32_t& RevisionStream(VDB::TFileRevRecord& revision) { return revision.StreamID; }

// The readers the path of a folder or file is resolved through, none in a transaction.
struct TPathReaders {
  explicit TPathReaders(VSM::CRepository& repository)
      : Repository(repository),
        Changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo),
        Items(repository.GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem) {}

  // The path the change item of the stream's head revision of the item gives: its new path
  // after a rename, else its path. Empty when the stream, the item, its head in the stream,
  // the revision, its change or the change item is missing.
  template <typename Item, typename Revision>
  VCM::CFilePath PathOf(VDB::CIterator& items, VDB::CIterator& revisions, std::uint32_t streamId,
                        std::uint32_t id) {
    VDB::TStreamRecord stream;
    Item item;
    item.ID = id;
    Revision revision;
    revision.ID = id;
    VDB::TChangeRecord change;
    VDB::TChangeItemRecord changeItem;
    // The order matters: the head can be looked up only once the stream and the item are loaded,
    // and finding it completes the revision's key.
    if (!Repository.FindStream(streamId, stream) || !items.GetEqual(item) || item.ID != id ||
        item.FindStreamHead(stream, RevisionStream(revision), revision.Revision) < 0)
      return {};
    // The lookup below uses the same record for key and result, so the key is kept aside. Compared
    // with the record itself, the result would match every time; with these copies, a record under
    // another stream or revision number counts as missing.
    const std::uint32_t headStream = RevisionStream(revision);
    const std::uint32_t headRevision = revision.Revision;
    if (!revisions.GetEqual(revision) || revision.ID != id ||
        RevisionStream(revision) != headStream || revision.Revision != headRevision)
      return {};
    // The revision knows its change by reference number, while change items are found by the
    // change's ID, so the change record has to be read in between.
    change.RefNo = revision.ChangeRef;
    if (!Changes.GetEqual(change) || change.RefNo != revision.ChangeRef) return {};
    changeItem.ChangeID = change.ID;
    changeItem.Item = revision.ChangeItem;
    if (!Items.GetEqual(changeItem) || changeItem.ChangeID != change.ID ||
        changeItem.Item != revision.ChangeItem)
      return {};
    return changeItem.RenamePath.GetCount() != 0 ? changeItem.RenamePath : changeItem.Path;
  }

  VSM::CRepository& Repository;
  VDB::CIterator Changes;
  VDB::CIterator Items;
};

// The stream-level folder ID overrides the kind passed in, so such a list is marked the same way
// whether it comes from the server's table or the repository's.
std::uint16_t FolderKind(std::uint32_t folderId, std::uint16_t kind) {
  return folderId == kStreamLevelFolderID ? FolderPermissionsKind::kStreamLevelRecord : kind;
}

}  // namespace

CFolderPermissionsEnum::CFolderPermissionsEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<VDB::TFolderPermissionsRecord>(connection, VSM::ObjectKind::kFolderPermissionsEnum),
      m_view(view) {}

void CFolderPermissionsEnum::SendRecord(VCM::CBuffer& message, std::uint16_t kind,
                                        std::uint32_t streamId, std::uint32_t id,
                                        const CArray<std::uint32_t>& users,
                                        const CArray<std::uint32_t>& permissions,
                                        const VCM::CFilePath& path) {
  // Starting from an empty buffer keeps the fields of the record sent before out of this one.
  message = VCM::CBuffer();
  message.WriteUInt16(kind);
  message.WriteUInt32(streamId);
  message.WriteUInt32(id);
  message.WriteUInt32Array(users);
  message.WriteUInt32Array(permissions);
  message.WriteFilePath(path);
  Send(EnumMessage::kItem, message);
}

std::uint8_t CFolderPermissionsEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  // The policy is checked before any table is opened, so a refused query sends no records.
  if (!m_view.HasPolicy(VSM::Policy::kUserAdministration, 0)) {
    m_view.ReportEvent(VSM::Event::W0520);
    return EnumStatus::kRefused;
  }
  try {
    // Out of sight by right: an administrator of access lists is shown each with its place,
    // whether he may read there or not.
    CSight sight(m_view, SightException::kAccessListAdministration);
    VSM::CRepository& repository = m_view.GetRepository();
    VCM::CBuffer message;
    VDB::TFolderPermissionsRecord folder;
    VDB::CIterator server(m_view.GetApplication().GetFolderPermissionsTable(), 0);
    for (bool found = server.GetFirst(folder); found; found = server.GetNext(folder))
      SendRecord(message, FolderKind(folder.FolderID, FolderPermissionsKind::kServerRecord),
                 folder.StreamID, folder.FolderID, folder.AccessUsers, folder.AccessPermissions,
                 {});
    server.Close();

    TPathReaders readers(repository);
    // PathOf moves these two iterators with its lookups; the lists are walked with an iterator of
    // their own, which keeps its place.
    VDB::CIterator folders(repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0);
    VDB::CIterator folderLists(repository.GetFolderPermissionsTable(), 0);
    for (bool found = folderLists.GetFirst(folder); found; found = folderLists.GetNext(folder)) {
      // Folder ID 0 gets an empty path without a lookup.
      VCM::CFilePath path = folder.FolderID == 0
                                ? VCM::CFilePath()
                                : readers.PathOf<VDB::TFolderRecord, VDB::TFolderRevRecord>(
                                      folders, folderRevisions, folder.StreamID, folder.FolderID);
      // Only the path is withheld; the IDs, users and permissions still go out. The client cannot
      // tell a withheld path from one that was not found, as both arrive empty.
      if (!sight.MayReadPath(folder.StreamID, path, true)) path = VCM::CFilePath();
      SendRecord(message, FolderKind(folder.FolderID, FolderPermissionsKind::kFolderRecord),
                 folder.StreamID, folder.FolderID, folder.AccessUsers, folder.AccessPermissions,
                 path);
    }

    VDB::CIterator files(repository.GetFileTable(), 0);
    VDB::CIterator fileRevisions(repository.GetFileRevTable(), 0);
    VDB::CIterator fileLists(repository.GetFilePermissionsTable(), 0);
    VDB::TFilePermissionsRecord file;
    for (bool found = fileLists.GetFirst(file); found; found = fileLists.GetNext(file)) {
      VCM::CFilePath path = readers.PathOf<VDB::TFileRecord, VDB::TFileRevRecord>(
          files, fileRevisions, file.StreamID, file.FileID);
      if (!sight.MayReadPath(file.StreamID, path, false)) path = VCM::CFilePath();
      SendRecord(message, FolderPermissionsKind::kFileRecord, file.StreamID, file.FileID,
                 file.AccessUsers, file.AccessPermissions, path);
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    // Records sent before the exception are not taken back, so with this status the client may
    // hold only part of the lists.
    m_view.ReportEvent(VSM::Event::W0519, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
