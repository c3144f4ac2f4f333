// CReposView: the change, change item, file revision and folder list requests. Each handler
// reads its request, lets a sub-target send the list and writes the reply body.

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/lists/CChangeEnum.h"
#include "serverobjects/lists/CChangeItemEnum.h"
#include "serverobjects/lists/CFileEnum.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// The view's message that announces file data.
constexpr std::uint16_t kFileDataHeader = 0;
// Mode bit of a revision stream sent as the header's last flag.
constexpr std::uint16_t kStreamModeLastFlag = 0x1000;

// Property list items of the list requests; a missing item or one of another width reads 0.
std::uint32_t UInt32Item(const VCM::CPropertyList& list, std::uint16_t id) {
  std::uint32_t value = 0;
  return list.GetUInt32(id, value) ? value : 0;
}
std::uint16_t UInt16Item(const VCM::CPropertyList& list, std::uint16_t id) {
  std::uint16_t value = 0;
  return list.GetUInt16(id, value) ? value : 0;
}

// Marks trailing fields as optional: a handler calls this before reading one, so a request that
// ends early takes the default instead of reading past its end.
bool HasMore(const VCM::CBuffer& request) {
  return request.GetReadPosition() < request.GetLength();
}

// With withTargetId a zero id follows the status, which keeps the failure reply the same shape as
// the success reply from WriteOpenedTarget. Handlers that pass false answer with the status byte
// alone.
void WriteFailed(VCM::CBuffer& reply, bool withTargetId) {
  reply.WriteUInt8(CReposView::kFailed);
  if (withTargetId) reply.WriteUInt16(0);
}

}  // namespace

// Looks the path up at its current state: change limit 0 accepts the head revision as it is,
// nothing is locked and no older folder revisions are searched. Returns the folder's id, or 0 when
// the path leads nowhere. A null access skips gathering the permission lists on the way down;
// otherwise they are collected for the caller's rights check.
std::uint32_t CReposView::FindFolder(const VCM::CFilePath& path, std::uint32_t streamId,
                                     bool pathNamesFolder, bool includeDeleted, TAccessList* access,
                                     VDB::TFolderRevRecord& revision) {
  VDB::CIterator folders(m_repository.GetFolderTable(), 0);
  VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  VDB::TFolderRecord folder;
  return GetFolderRevision(folders, folderRevisions, folder, revision, path, streamId, 0,
                           pathNamesFolder, false, includeDeleted, false, access,
                           folderPermissions);
}

// The status comes first and the target id second; the client needs that id to address the list
// object.
void CReposView::WriteOpenedTarget(VCM::CBuffer& reply, const VSM::CMsgTarget& target) {
  reply.WriteUInt8(kDone);
  reply.WriteUInt16(target.GetTargetId());
}

CChangeEnum* CReposView::HeldChangeList() const {
  // Id 0 stands for no held list, and without a connection there is no target table to search.
  if (m_changeListId == 0 || GetConnection() == nullptr) return nullptr;
  // Only this view makes change list targets of its own, and it holds at most one of them: a
  // target of this view under the id is the held one, whatever the client did meanwhile.
  auto* list = dynamic_cast<CChangeEnum*>(GetConnection()->FindTarget(m_changeListId));
  // The cast gives null for an unknown id as well as for a target of another type. Comparing the
  // view also rejects a change list that belongs to a different view but now sits under the same
  // id.
  return list != nullptr && &list->GetView() == this ? list : nullptr;
}

// Replaces the held list, if there is one, with a fresh one. Only the id is remembered, not a
// pointer, so a list that has gone in the meantime is simply not found and deleting null does
// nothing.
CChangeEnum& CReposView::NewChangeList() {
  delete HeldChangeList();
  // Cleared before the constructor runs, so that a throwing constructor does not leave the id of
  // the deleted list behind.
  m_changeListId = 0;
  auto* list = new CChangeEnum(GetConnection(), *this);
  m_changeListId = list->GetTargetId();
  return *list;
}

// Clients from 2009.1.1 on keep their change lists: forgetting the id stops the next NewChangeList
// from deleting this one. For older clients, or with no client connection, the id stays and the
// next change list request replaces the list.
void CReposView::HandOverChangeList() {
  if (m_clientConnection != nullptr && m_clientConnection->ClientVersionAtLeast(2009, 1, 1))
    m_changeListId = 0;
}

// Created on first use and then shared by both file revision requests, unlike change lists, which
// are made anew for each request.
CFileRevnEnum& CReposView::FileRevisions() {
  if (m_fileRevisions == nullptr) m_fileRevisions = new CFileRevnEnum(GetConnection(), *this);
  return *m_fileRevisions;
}

void CReposView::OnChangeList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    // Made before the request is read. If reading or sending throws, HandOverChangeList is not
    // reached, so the view still holds this list and the next request deletes it.
    CChangeEnum& list = NewChangeList();
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    // Stays empty unless the request is for stream 0 and the client is at least 2016.1.0; property
    // 14 is ignored in other cases.
    std::string filter;
    if (streamId == 0 && m_clientConnection != nullptr &&
        m_clientConnection->ClientVersionAtLeast(2016, 1, 0))
      properties.GetString(14, filter);
    if (list.SendStreamChanges(streamId, UInt32Item(properties, 0), UInt16Item(properties, 1),
                               UInt32Item(properties, 2), filter)) {
      WriteOpenedTarget(reply, list);
    } else {
      // A refusal is the status byte alone, with no target id after it, whereas a failure also
      // carries a zero id.
      reply.WriteUInt8(kRefused);
    }
    HandOverChangeList();
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0584, error.GetMessageText());
    // Drops whatever was written before the exception, so that the failure status is the first
    // byte of the reply.
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnSubmittedChange(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    CChangeEnum& list = NewChangeList();
    const std::uint32_t number = request.ReadUInt32();
    // A request that ends after the number gives change id 0 and an empty name.
    const std::uint32_t changeId = HasMore(request) ? request.ReadUInt32() : 0;
    std::string name;
    if (m_clientConnection != nullptr && m_clientConnection->ClientVersionAtLeast(2010, 2, 2) &&
        HasMore(request))
      name = request.ReadString();
    if (list.SendChangeByNumber(number, changeId, name)) {
      WriteOpenedTarget(reply, list);
    } else {
      reply.WriteUInt8(kRefused);
    }
    HandOverChangeList();
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0587, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnCurrentChanges(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    CChangeEnum& list = NewChangeList();
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    // No result is tested here, so the reply is kDone unless the call throws.
    list.SendCurrentChanges(streamId, UInt32Item(properties, 0));
    WriteOpenedTarget(reply, list);
    HandOverChangeList();
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0586, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnChangeItems(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    CChangeItemEnum& items = NewChangeItems();
    const std::string changeId = request.ReadString();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    // A false result is answered as a failure with a zero id, not with kRefused as the change list
    // requests do.
    if (items.SendChangeItems(changeId, UInt32Item(properties, 0))) {
      WriteOpenedTarget(reply, items);
    } else {
      WriteFailed(reply, true);
    }
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0583, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnFileRevisions(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    const std::uint32_t fileId = request.ReadUInt32();
    // The order of the tests matters: the flag is read only when the client is new enough to send
    // it, so an older client's request is not read beyond the file id.
    const bool details = m_clientConnection != nullptr &&
                         m_clientConnection->ClientVersionAtLeast(2006, 3, 0) && request.ReadBool();
    // Fetched after the request has been read, so a malformed request does not create the list
    // object.
    CFileRevnEnum& revisions = FileRevisions();
    revisions.SendFileRevisions(streamId, fileId, details);
    WriteOpenedTarget(reply, revisions);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0585, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, false);
  }
}

void CReposView::OnFileRevisionsByPath(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    CFileRevnEnum& revisions = FileRevisions();
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    // The lookup needs a record to fill; only its success matters here, and the head revision
    // itself is not used.
    VDB::TFileRevRecord head;
    bool permitted = false;
    // A file the user may not read answers as a missing one.
    if (GetFileRevision(folders, folderRevisions, file, head, path, streamId, 0, kReadRight, false,
                        permitted, false) == 0 ||
        !permitted) {
      WriteFailed(reply, false);
      return;
    }
    // The lookup has filled file.ID from the path. This request has no details flag, so false is
    // passed.
    revisions.SendFileRevisions(streamId, file.ID, false);
    WriteOpenedTarget(reply, revisions);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0097, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, false);
  }
}

void CReposView::OnFolderList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Declared outside the try block so that the handler below can tell whether a list had been
  // chosen before the exception.
  CFileEnum* list = nullptr;
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    const bool foldersOnly = request.ReadUInt8() != 0;
    const bool includeDeleted = m_clientConnection != nullptr &&
                                m_clientConnection->ClientVersionAtLeast(2009, 2, 0) &&
                                HasMore(request) && request.ReadBool();
    // Reuses the first idle list and leaves busy ones alone, so a new listing does not disturb one
    // still in progress. With two lists both busy, a third is created and joins the pool for later
    // requests.
    for (CFileEnum* candidate : m_fileLists)
      if (!candidate->IsBusy()) {
        list = candidate;
        break;
      }
    if (list == nullptr) {
      list = new CFileEnum(GetConnection(), *this);
      m_fileLists.push_back(list);
    }
    list->SendFolderListing(path, streamId, foldersOnly, includeDeleted);
    WriteOpenedTarget(reply, *list);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0582, error.GetMessageText());
    // A list whose listing threw is discarded rather than reused, even if it came from the pool.
    // It leaves m_fileLists before it is deleted, so the pool keeps no dangling pointer. The
    // pointer is null when reading the request failed.
    if (list != nullptr) {
      std::erase(m_fileLists, list);
      delete list;
    }
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnFileData(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    const std::uint32_t revisionNumber = request.ReadUInt32();
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    bool permitted = false;
    VDB::TStreamRecord stream;
    // The content is the file's as much as its listing entry: a user who may not read the
    // file gets the answer of a missing one.
    const bool sent = GetFileRevision(folders, folderRevisions, file, head, path, streamId, 0,
                                      kReadRight, false, permitted, false) != 0 &&
                      permitted && m_repository.FindStream(streamId, stream) &&
                      SendRevisionData(file, stream, revisionNumber, false, false);
    // Written after SendRevisionData has returned, by which time the file data header has already
    // gone out as a message of its own.
    reply.WriteUInt8(sent ? kDone : kFailed);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0098, error.GetMessageText());
    reply = VCM::CBuffer();
    reply.WriteUInt8(kFailed);
  }
}

void CReposView::OnFileDataById(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VDB::TFileRecord file;
    // Only the id is known at this point; GetEqual fills in the rest of the record, which both the
    // rights check and the revision lookup need.
    file.ID = request.ReadUInt32();
    const std::uint32_t revisionNumber = request.ReadUInt32();
    const bool singleBlock = m_clientConnection != nullptr &&
                             m_clientConnection->ClientVersionAtLeast(2007, 2, 0) &&
                             request.ReadBool();
    VDB::CIterator files(m_repository.GetFileTable(), 0);
    VDB::TStreamRecord stream;
    // A file the user may not read answers as a missing one.
    const bool sent = m_repository.FindStream(streamId, stream) && files.GetEqual(file) &&
                      MayReadFile(file, stream) &&
                      SendRevisionData(file, stream, revisionNumber, singleBlock, true);
    reply.WriteUInt8(sent ? kDone : kFailed);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0099, error.GetMessageText());
    reply = VCM::CBuffer();
    reply.WriteUInt8(kFailed);
  }
}

// Opens the revision's content, works out its file type and starts the transfer. Returns false
// before anything is sent when the content cannot be opened, so the caller can still answer with a
// plain failure.
bool CReposView::SendRevisionData(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                                  std::uint32_t revisionNumber, bool singleBlock, bool byId) {
  VDB::CIterator revisions(m_repository.GetFileRevTable(), 0);
  std::unique_ptr<VFH::CReadStream> data =
      m_repository.OpenRevisionStream(file, stream, revisionNumber, revisions);
  if (data == nullptr) return false;
  // The header's file type: by path, the revision's record in the stream asked for; by id,
  // the revision the stream sees (the one asked for in the file's own stream, else the head
  // the stream inherits). A revision record that is missing gives the default type.
  VDB::TFileRevRecord revision;
  revision.ID = file.ID;
  revision.StreamID = stream.ID;
  revision.Revision = revisionNumber;
  bool typed = true;
  if (byId) {
    // Replaces the key with the head the stream sees. If revision 2 is asked for and the stream
    // has its own head 5, the next line sets the key back to 2; if the stream only inherits head 3
    // from a base, the type is read from the base's revision 3.
    typed = file.FindStreamHead(stream, revision.StreamID, revision.Revision) >= 0;
    if (revision.StreamID == stream.ID) revision.Revision = revisionNumber;
  }
  VDB::TMIMERecord fileType;
  if (typed && revisions.GetEqual(revision))
    fileType = m_repository.GetMIMERecord(revision.MIMEType);
  // Taken before the stream is moved into the call below, since data is null afterwards.
  const VFH::StreamFlags mode = data->GetMode();
  const bool keywords = fileType.Flags.find('k') != std::string::npos;
  // By id, the binary and last flags come from the file type record; by path, they come from the
  // mode of the opened stream. The keyword flag comes from the type record in both cases.
  if (byId) {
    StartFileData(std::move(data), singleBlock,
                  fileType.GetFileType() == VDB::TMIMERecord::kFileTypeBinary, keywords, fileType,
                  fileType.Type, fileType.Flags.find('L') != std::string::npos);
  } else {
    StartFileData(std::move(data), singleBlock, (mode & VFH::StreamFlag::kTextMode) == 0, keywords,
                  fileType, fileType.Type, (mode & kStreamModeLastFlag) != 0);
  }
  return true;
}

// Resolves a revision's change reference to its change item in two reads: the reference number
// finds the change, whose ID then forms the item key together with the item number. False means
// that either record is missing; item may then hold just the key, so callers must not use it.
// FindItemPath relies on this result to decide whether to step to an older revision.
bool CReposView::FindRevisionItem(std::uint32_t changeRef, std::uint32_t itemNumber,
                                  VDB::TChangeItemRecord& item) {
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  VDB::CIterator items(m_repository.GetChangeItemTable(), 0);
  VDB::TChangeRecord change;
  change.RefNo = changeRef;
  if (!changes.GetEqual(change)) return false;
  item.ChangeID = change.ID;
  item.Item = itemNumber;
  return items.GetEqual(item);
}

void CReposView::StartFileData(std::unique_ptr<VFH::CReadStream> data, bool singleBlock,
                               bool binary, bool keywords, const VDB::TMIMERecord& fileType,
                               const std::string& typeName, bool lastFlag) {
  // Fields are appended in a fixed order and each later one depends on the client version. A
  // 2006.3.0 client gets the two flag bytes, the type number and the type name but no last flag;
  // with no client connection only the two flag bytes are written.
  VCM::CBuffer header;
  header.WriteUInt8(binary ? 1 : 0);
  header.WriteUInt8(keywords ? 1 : 0);
  const bool hasClient = m_clientConnection != nullptr;
  if (hasClient && m_clientConnection->ClientVersionAtLeast(2005, 1, 4))
    header.WriteUInt16(static_cast<std::uint16_t>(fileType.GetFileType()));
  if (hasClient && m_clientConnection->ClientVersionAtLeast(2006, 3, 0))
    header.WriteString(typeName);
  if (hasClient && m_clientConnection->ClientVersionAtLeast(2010, 2, 0))
    header.WriteUInt8(lastFlag ? 1 : 0);
  // The stream is handed over first, then the header is sent, and Continue runs last, so the
  // header that announces the data goes out before the transfer is continued.
  SetPendingData(std::move(data), singleBlock);
  Send(kFileDataHeader, header);
  Continue();
}

}  // namespace KORVAN::VSO
