// CReposView: the data of workspace change items, the replacement of access lists and the tests
// of the session user's rights.
//
// Workspace change item data (requests 41 and 61), request {u32 workspace change id, u32 item
// number, u8 base}; the reply is {u8 0} once the transfer has started, else {u8 1}. The view
// then sends, under its own id:
//
//   MESSAGE  FIELD            SIZE  SENT
//   0        binary             1   always: 1 when the describing stream does not convert text
//            reserved           1   always: 0
//            file type code     2   from client 2005.1.4 on
//            file type name   2+n   from client 2006.3.0 on
//            line flag          1   from client 2010.2.0 on: the describing stream's mode 0x1000
//   1        data chunk       2+n   on Continue, at most 1024 bytes each
//   2        (empty)            0   the data is complete
//
// An item of kind 0 sends its uploaded content; kind 1 sends its uploaded content described by
// the base revision it was made from, or with `base` set that base revision itself. The item's
// path must be readable (right 0x2) by the session user in the workspace change's stream.
//
// Access list replacement (requests 25 file, 26 folder, 27 root folder or repository, 43
// stream level): {key fields, u32 n, n × {u32 user or group id, u32 right bits}}; the answer
// is 0 done, 1 failed, 4 refused. The user needs right 0x20 under the list in force: the
// record's own lists, else the ones the key inherits. The record is written in one transaction
// holding its update lock; n = 0 deletes it, so the inherited list applies again.

#include <memory>
#include <optional>
#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/ListAdministration.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {
namespace {

// The right to change an access list.
constexpr std::uint32_t kChangeAccessRight = VSM::kRightChangeList;
// Mode bit of a read stream sent as the header's line flag.
constexpr std::uint16_t kStreamModeLineFlag = 0x1000;
// The right to add a file to a folder.
constexpr std::uint32_t kAddFileRight = 0x8;
// The item kinds that carry file data.
constexpr std::uint16_t kItemAdded = 0;
constexpr std::uint16_t kItemEdited = 1;

// The session's client as the refusal events name it: "user@host", or "Korvan" for the
// in-process connection.
std::string ClientName(const VSM::CConnection* connection) {
  if (connection == nullptr || !connection->HasSocket()) return "Korvan";
  return connection->GetClientUserName() + "@" + connection->GetClientHost();
}

// Reads the n pairs of a new list; n is checked against what the request still holds before
// anything is read.
void ReadAccessPairs(VCM::CBuffer& request, CArray<std::uint32_t>& users,
                     CArray<std::uint32_t>& permissions) {
  users.RemoveAll();
  permissions.RemoveAll();
  const std::uint32_t count = request.ReadUInt32Count(8);
  for (std::uint32_t i = 0; i < count; ++i) {
    users.Add(request.ReadUInt32());
    permissions.Add(request.ReadUInt32());
  }
}

// The list a permission record holds.
template <typename Record>
TAccessList AccessListOf(const Record& record) {
  TAccessList list;
  list.CopyFrom(record);
  return list;
}

}  // namespace

std::uint32_t CReposView::GetItemRights(std::uint32_t streamId, const VCM::CFilePath& path,
                                        std::uint32_t fileId, bool pathNamesFolder,
                                        bool includeDeleted) {
  VDB::TStreamRecord stream;
  if (!m_repository.FindStream(streamId, stream)) stream.ID = streamId;
  TAccessList access;
  VDB::CIterator filePermissions(m_repository.GetFilePermissionsTable(), 0);
  if (fileId != 0 && ReadOwnFileList(filePermissions, stream, fileId, access))
    return GetAccessRights(GetUser(), access, stream);
  // The walk collects the root folder's list and the list of every folder on the way that has
  // one. A folder the item's change adds is not there yet: the walk stops above it, and the
  // list reached is the one the new folder will inherit. A missing stream leaves no list.
  VDB::CIterator folders(m_repository.GetFolderTable(), 0);
  VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  static_cast<void>(GetFolderRevision(folders, folderRevisions, folder, revision, path, streamId, 0,
                                      pathNamesFolder, false, includeDeleted, false, &access,
                                      folderPermissions));
  return GetAccessRights(GetUser(), access, stream);
}

bool CReposView::HoldsAtItemPlaces(std::uint32_t streamId, const VDB::TWSChangeItemRecord& item,
                                   std::uint32_t atPath, std::uint32_t atNewPath,
                                   bool fileMustBeThere) {
  const bool folder =
      item.Type == SubmitItem::kFolderAdded || item.Type == SubmitItem::kFolderDeleted;
  bool held = false;
  std::uint32_t there = 0;
  if (item.File != 0 && !folder) {
    // The file the path leads to (a deleted one of the stream too), with the rights on it.
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    there = GetFileRevision(folders, folderRevisions, file, revision, item.Path, streamId, 0,
                            atPath, true, held, false);
    if (there != item.File && fileMustBeThere) return false;
  }
  // An id that names another file than the path's lends the item nothing: the path's folders
  // judge it then.
  if (there == 0 || there != item.File)
    held = (GetItemRights(streamId, item.Path, 0, folder, true) & atPath) == atPath;
  return held &&
         (item.RenamePath.GetCount() == 0 ||
          (GetItemRights(streamId, item.RenamePath, 0, folder, true) & atNewPath) == atNewPath);
}

bool CReposView::MayHoldWorkspaceItem(std::uint32_t streamId,
                                      const VDB::TWSChangeItemRecord& item) {
  if (streamId == 0) return true;
  VDB::TStreamRecord stream;
  if (!m_repository.FindStream(streamId, stream) || !HoldsStreamRights(streamId, 0)) return false;
  const std::uint32_t needed =
      kReadRight | ((item.LockFlags & VDB::kItemLocked) != 0 ? kEditRight : 0);
  // Where a rename would put the file, the right to add it there too, as its submit needs.
  return HoldsAtItemPlaces(streamId, item, needed, needed | kAddFileRight, true);
}

bool CReposView::MayReadWorkspaceItem(std::uint32_t streamId,
                                      const VDB::TWSChangeItemRecord& item) {
  if (streamId == 0) return true;
  return HoldsAtItemPlaces(streamId, item, kReadRight, kReadRight, false);
}

bool CReposView::MayActOnWorkspaceItem(std::uint32_t streamId,
                                       const VDB::TWSChangeItemRecord& item) {
  if (streamId == 0) return true;
  return HoldsAtItemPlaces(streamId, item, kEditRight, kEditRight, false);
}

// ---- workspace change item data --------------------------------------------------------------

void CReposView::SendWSChangeItemData(VCM::CBuffer& request, VCM::CBuffer& reply) {
  reply.WriteUInt8(StartWSChangeItemData(request, false));
}

void CReposView::SendWSChangeItemData2(VCM::CBuffer& request, VCM::CBuffer& reply) {
  reply.WriteUInt8(StartWSChangeItemData(request, true));
}

std::uint8_t CReposView::StartWSChangeItemData(VCM::CBuffer& request, bool typeOfBase) {
  try {
    const std::uint32_t wsChangeId = request.ReadUInt32();
    VDB::TWSChangeItemRecord item;
    item.Item = request.ReadUInt32();
    const bool base = request.ReadUInt8() != 0;
    CLockProxy proxy(*this, 0, nullptr);
    std::uint32_t streamId = 0;
    if (!proxy.FindWSChangeItem(wsChangeId, streamId, item)) return kFailed;
    if (item.Type != kItemAdded && item.Type != kItemEdited) return kFailed;
    VDB::TStreamRecord stream;
    m_repository.FindStream(streamId, stream);
    VDB::CIterator files(m_repository.GetFileTable(), 0);
    VDB::CIterator revisions(m_repository.GetFileRevTable(), 0);
    VDB::TFileRecord file;
    file.ID = item.File;
    const bool stored = files.GetEqual(file);
    // The item's content is the file's: a user who may not read the file at the item's place
    // (for an added file, its folder's) gets the answer of a missing item. The item's path is
    // what its workspace reported, so a file the item names is also read where the stream
    // holds it: an item cannot borrow the rights of another place for a file.
    if ((GetItemRights(streamId, item.Path, item.File) & kReadRight) == 0 ||
        (stored && !MayReadFile(file, stream)))
      return kFailed;

    std::unique_ptr<VFH::CReadStream> data;
    std::unique_ptr<VFH::CReadStream> baseRevision;
    if (item.Type == kItemEdited && base) {
      data = m_repository.OpenRevisionStream(file, stream, item.IntegratedRev, revisions);
    } else {
      data = m_repository.OpenChangeItemStream(nullptr, item);
      if (data != nullptr && item.Type == kItemEdited)
        baseRevision = m_repository.OpenRevisionStream(file, stream, item.IntegratedRev, revisions);
    }
    if (data == nullptr || (item.Type == kItemEdited && !base && baseRevision == nullptr))
      return kFailed;
    const VFH::StreamFlags mode = (baseRevision != nullptr ? *baseRevision : *data).GetMode();
    baseRevision.reset();

    // The type of the item as uploaded; the second form of the request describes an edit by
    // its base revision when the data is that revision or the item names no type.
    VDB::TMIMERecord fileType = m_repository.GetMIMERecord(item.MIME);
    std::string typeName = item.MIME;
    if (typeOfBase && item.Type == kItemEdited && (base || item.MIME.empty())) {
      VDB::TFileRevRecord revision;
      revision.ID = file.ID;
      revision.StreamID = stream.ID;
      revision.Revision = item.IntegratedRev;
      fileType = revisions.GetEqual(revision) ? m_repository.GetMIMERecord(revision.MIMEType)
                                              : VDB::TMIMERecord();
      typeName = fileType.Type;
    }
    StartFileData(std::move(data), false, (mode & VFH::StreamFlag::kTextMode) == 0, false, fileType,
                  typeName, (mode & kStreamModeLineFlag) != 0);
    return kDone;
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0098, error.GetMessageText());
    return kFailed;
  }
}

// ---- access lists ----------------------------------------------------------------------------

template <typename Record>
std::uint8_t CReposView::ReplaceAccessList(VCM::CBuffer& request, VDB::CTransaction& transaction,
                                           VDB::CIterator& records, Record& record,
                                           const TAccessList& inherited,
                                           const VDB::TStreamRecord& stream,
                                           const TAccessList* whenRemoved) {
  const bool exists = records.GetEqual(record, true);
  TAccessList inForce = inherited;
  if (exists) {
    inForce.Users = record.AccessUsers;
    inForce.Permissions = record.AccessPermissions;
  }
  const std::uint32_t repositoryId = m_repository.GetId();
  if (whenRemoved != nullptr) {
    if (VSM::MayChangeList(GetApplication(), GetUser(), repositoryId, inForce.Users,
                           inForce.Permissions) != VSM::EListChange::kAllowed)
      return kRefused;
  } else if ((GetAccessRights(GetUser(), inForce, stream) & kChangeAccessRight) == 0) {
    return kRefused;
  }
  ReadAccessPairs(request, record.AccessUsers, record.AccessPermissions);
  const bool empty = record.AccessUsers.GetCount() == 0;
  if (whenRemoved != nullptr) {
    const TAccessList& next = empty ? *whenRemoved : AccessListOf(record);
    if (VSM::CheckNextList(GetApplication(), repositoryId, next.Users, next.Permissions) !=
        VSM::EListChange::kAllowed)
      return kRefused;
  }
  if (exists && empty) {
    records.Delete(record);
  } else if (exists) {
    records.Update(record);
  } else if (!empty) {
    records.Add(record);
  }
  records.Close();
  transaction.Commit();
  return kDone;
}

std::uint8_t CReposView::SetFilePermissions(VCM::CBuffer& request) {
  VDB::TFilePermissionsRecord record;
  record.StreamID = request.ReadUInt32();
  record.FileID = request.ReadUInt32();
  VCM::CFilePath path;
  request.ReadFilePath(path);
  const std::string pathText = path.ToWindowsString();
  try {
    VDB::TFolderRevRecord revision;
    TAccessList inherited;
    if (FindFolder(path, record.StreamID, false, false, &inherited, revision) == 0) {
      ReportEvent(VSM::Event::W0134, pathText);
      return kFailed;
    }
    VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator records(m_repository.GetFilePermissionsTable(), 0, &transaction);
    VDB::TStreamRecord stream;
    m_repository.FindStream(record.StreamID, stream);
    // A list in a stream out of the user's sight is not his to set, whatever it grants him.
    const std::uint8_t result =
        HoldsStreamRights(record.StreamID, 0)
            ? ReplaceAccessList(request, transaction, records, record, inherited, stream)
            : kRefused;
    if (result == kRefused)
      ReportEvent(VSM::Event::W0135, pathText, ClientName(m_clientConnection));
    return result;
  } catch (const EBaseException&) {
    ReportEvent(VSM::Event::W0130, pathText);
    return kFailed;
  }
}

std::uint8_t CReposView::SetFolderPermissions(VCM::CBuffer& request) {
  VDB::TFolderPermissionsRecord record;
  record.StreamID = request.ReadUInt32();
  static_cast<void>(request.ReadUInt32());
  VCM::CFilePath path;
  request.ReadFilePath(path);
  const std::string pathText = path.ToWindowsString();
  try {
    VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator records(m_repository.GetFolderPermissionsTable(), 0, &transaction);
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    TAccessList inherited;
    record.FolderID =
        GetFolderRevision(folders, folderRevisions, folder, revision, path, record.StreamID, 0,
                          true, false, false, false, &inherited, records);
    if (record.FolderID == 0) {
      ReportEvent(VSM::Event::W0136, pathText);
      return kFailed;
    }
    VDB::TStreamRecord stream;
    m_repository.FindStream(record.StreamID, stream);
    const std::uint8_t result =
        HoldsStreamRights(record.StreamID, 0)
            ? ReplaceAccessList(request, transaction, records, record, inherited, stream)
            : kRefused;
    if (result == kRefused)
      ReportEvent(VSM::Event::W0137, pathText, ClientName(m_clientConnection));
    return result;
  } catch (const EBaseException&) {
    ReportEvent(VSM::Event::W0132, pathText);
    return kFailed;
  }
}

std::uint8_t CReposView::SetRootFolderPermissions(VCM::CBuffer& request) {
  return ReplaceStreamList(request, false);
}

std::uint8_t CReposView::SetStreamPermissions(VCM::CBuffer& request) {
  return ReplaceStreamList(request, true);
}

std::uint8_t CReposView::ReplaceStreamList(VCM::CBuffer& request, bool streamLevel) {
  const std::string repository = m_repository.GetName();
  try {
    VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator records(m_repository.GetFolderPermissionsTable(), 0, &transaction);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = request.ReadUInt32();
    // Stream 0 stands for the repository: an empty stream record, root folder 0.
    VDB::TStreamRecord stream;
    if (record.StreamID != 0 && !m_repository.FindStream(record.StreamID, stream) && !streamLevel) {
      ReportEvent(VSM::Event::W0243, repository, std::to_string(record.StreamID));
      return kFailed;
    }
    // Without a record of its own the key's list is the one it inherits, and that list decides
    // who may give it one.
    VDB::CIterator inheritedRecords(m_repository.GetFolderPermissionsTable(), 0, &transaction);
    TAccessList inherited;
    if (streamLevel) {
      record.FolderID = kStreamLevelFolderID;
      VDB::CIterator streams(m_repository.GetStreamTable(), 0, &transaction);
      GetFolderPermissions(record.StreamID, inherited, inheritedRecords, streams);
    } else {
      record.FolderID = stream.RootFolderID;
      GetRootFolderPermissions(record.StreamID, inherited, inheritedRecords);
    }
    // The repository's own lists hold for everything in it that has none of its own; once
    // removed, the server's hold again.
    std::optional<TAccessList> whenRemoved;
    if (record.StreamID == 0) {
      whenRemoved.emplace();
      if (streamLevel)
        GetServerStreamPermissions(GetApplication(), *whenRemoved);
      else
        GetServerRootFolderPermissions(GetApplication(), *whenRemoved);
    }
    // A root folder list of a stream out of the user's sight is not his to set; the
    // stream-level list is the sight itself, judged by its own right.
    const bool seen = streamLevel || record.StreamID == 0 || HoldsStreamRights(record.StreamID, 0);
    const std::uint8_t result =
        seen ? ReplaceAccessList(request, transaction, records, record, inherited, stream,
                                 whenRemoved ? &*whenRemoved : nullptr)
             : kRefused;
    if (result == kRefused)
      ReportEvent(streamLevel ? VSM::Event::W0240 : VSM::Event::W0146, repository,
                  ClientName(m_clientConnection));
    return result;
  } catch (const EBaseException&) {
    ReportEvent(VSM::Event::W0145, repository);
    return kFailed;
  }
}

// ---- rights tests ----------------------------------------------------------------------------

bool CReposView::HasFileRights(std::uint16_t mask, std::uint32_t streamId) {
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  TAccessList list;
  GetRootFolderPermissions(streamId, list, folderPermissions);
  VDB::TStreamRecord stream;
  m_repository.FindStream(streamId, stream);
  return (GetAccessRights(GetUser(), list, stream) & mask) == mask;
}

bool CReposView::HasStreamRights(std::uint16_t mask, std::uint32_t streamId) {
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  VDB::CIterator streams(m_repository.GetStreamTable(), 0);
  TAccessList list;
  GetFolderPermissions(streamId, list, folderPermissions, streams);
  VDB::TStreamRecord stream;
  m_repository.FindStream(streamId, stream);
  return (GetAccessRights(GetUser(), list, stream) & mask) == mask;
}

}  // namespace KORVAN::VSO
