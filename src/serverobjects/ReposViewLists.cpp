// CReposView: the change, change item, file revision and folder list requests. Each handler
// reads its request, lets a sub-target send the list and writes the reply body.

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/CChangeEnum.h"
#include "serverobjects/CChangeItemEnum.h"
#include "serverobjects/CFileEnum.h"
#include "serverobjects/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

// The first byte of a reply written here. Failure covers a thrown exception as well as a folder,
// file or revision that was not found; 4 is sent only when a change list's send call returns
// false.
constexpr std::uint8_t kDone = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kRefused = 4;
// The right a user needs on a file to get its content.
constexpr std::uint32_t kReadRight = 0x2;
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

// Tells whether any byte is left, not whether a whole field is. The handlers ask this before
// reading a trailing field that a client may leave out.
bool HasMore(const VCM::CBuffer& request) {
  return request.GetReadPosition() < request.GetLength();
}

// Three bytes: the code, then the id of the target that sends the list.
void WriteOpened(VCM::CBuffer& reply, const VSM::CMsgTarget& target) {
  reply.WriteUInt8(kDone);
  reply.WriteUInt16(target.GetTargetId());
}

// With the id the body keeps the three-byte shape of WriteOpened, the id being 0. The file
// revision requests pass false and answer a failure with the code alone.
void WriteFailed(VCM::CBuffer& reply, bool withTargetId) {
  reply.WriteUInt8(kFailed);
  if (withTargetId) reply.WriteUInt16(0);
}

}  // namespace

// The view holds the list by id, 0 meaning none, and looks it up on each use. The cast gives null
// for a target of another type, and the view comparison rejects a list that belongs to another
// view.
CChangeEnum* CReposView::HeldChangeList() const {
  if (m_changeListId == 0 || GetConnection() == nullptr) return nullptr;
  // Only this view makes change list targets of its own, and it holds at most one of them: a
  // target of this view under the id is the held one, whatever the client did meanwhile.
  auto* list = dynamic_cast<CChangeEnum*>(GetConnection()->FindTarget(m_changeListId));
  return list != nullptr && &list->GetView() == this ? list : nullptr;
}

CChangeEnum& CReposView::NewChangeList() {
  delete HeldChangeList();
  // Cleared between the delete and the constructor, so that a throwing constructor leaves no id of
  // a deleted list behind.
  m_changeListId = 0;
  auto* list = new CChangeEnum(GetConnection(), *this);
  m_changeListId = list->GetTargetId();
  return *list;
}

// From client 2009.1.1 on the view forgets the list, so the next request does not delete it; for
// an older client, or without a connection, NewChangeList deletes it then. The handlers call this
// after the send: when the send throws, the id stays held and the next request removes the list.
void CReposView::HandOverChangeList() {
  if (m_clientConnection != nullptr && m_clientConnection->ClientVersionAtLeast(2009, 1, 1))
    m_changeListId = 0;
}

CFileRevnEnum& CReposView::FileRevisions() {
  // Made on first use and then reused, so both file revision requests answer with the id of the
  // same target.
  if (m_fileRevisions == nullptr) m_fileRevisions = new CFileRevnEnum(GetConnection(), *this);
  return *m_fileRevisions;
}

void CReposView::OnChangeList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    CChangeEnum& list = NewChangeList();
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    std::string filter;
    // Property 14 is read only for stream 0 and from client 2016.1.0 on. A filter sent along with
    // stream 5 is ignored without an error and the send gets an empty one.
    if (streamId == 0 && m_clientConnection != nullptr &&
        m_clientConnection->ClientVersionAtLeast(2016, 1, 0))
      properties.GetString(14, filter);
    if (list.SendStreamChanges(streamId, UInt32Item(properties, 0), UInt16Item(properties, 1),
                               UInt32Item(properties, 2), filter)) {
      WriteOpened(reply, list);
    } else {
      // A refusal is this single byte, with no target id after it, unlike the three-byte failure
      // below.
      reply.WriteUInt8(kRefused);
    }
    HandOverChangeList();
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0584, error.GetMessageText());
    // The exception may come after part of the body was written, so the reply starts again from an
    // empty buffer; otherwise the failure code would follow the earlier bytes.
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnSubmittedChange(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    CChangeEnum& list = NewChangeList();
    const std::uint32_t number = request.ReadUInt32();
    // The change id is optional: a request that ends after the number gives 0.
    const std::uint32_t changeId = HasMore(request) ? request.ReadUInt32() : 0;
    std::string name;
    // The version is tested before the remaining length, so bytes that an older client sends after
    // the change id are never taken for a name.
    if (m_clientConnection != nullptr && m_clientConnection->ClientVersionAtLeast(2010, 2, 2) &&
        HasMore(request))
      name = request.ReadString();
    if (list.SendChangeByNumber(number, changeId, name)) {
      WriteOpened(reply, list);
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
    // This send has no result to refuse with, so the answer is an opened list unless something
    // throws.
    list.SendCurrentChanges(streamId, UInt32Item(properties, 0));
    WriteOpened(reply, list);
    HandOverChangeList();
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0586, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

void CReposView::OnChangeItems(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    delete m_changeItems;
    // Set to null at once, because the reads below can throw; a stale pointer would be deleted a
    // second time by the next request.
    m_changeItems = nullptr;
    const std::string changeId = request.ReadString();
    VCM::CPropertyList properties;
    request.ReadPropertyList(properties);
    // Stored in the member before the send, so a list whose send fails or throws is still held and
    // is deleted by the next request.
    m_changeItems = new CChangeItemEnum(GetConnection(), *this);
    if (m_changeItems->SendChangeItems(changeId, UInt32Item(properties, 0))) {
      WriteOpened(reply, *m_changeItems);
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
    // For an older client the version test stops the expression before ReadBool, so no byte is
    // consumed and the details are off.
    const bool details = m_clientConnection != nullptr &&
                         m_clientConnection->ClientVersionAtLeast(2006, 3, 0) && request.ReadBool();
    CFileRevnEnum& revisions = FileRevisions();
    revisions.SendFileRevisions(streamId, fileId, details);
    WriteOpened(reply, revisions);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0585, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, false);
  }
}

// Resolves the path to a file id and then sends as OnFileRevisions does, without details. The id
// comes from looking up the path's name among the files of the folder revision found.
void CReposView::OnFileRevisionsByPath(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    CFileRevnEnum& revisions = FileRevisions();
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository.GetFolderRevTable(), 0);
    VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    std::uint32_t fileId = 0;
    // The folder test must come first, since the file lookup needs the revision it fills in. A
    // missing folder or file is answered as a failure without reporting an event.
    if (GetFolderRevision(folders, folderRevisions, folder, revision, path, streamId, 0, false,
                          false, false, false, nullptr, folderPermissions) == 0 ||
        !revision.Files.Find(path.GetName(), fileId)) {
      WriteFailed(reply, false);
      return;
    }
    revisions.SendFileRevisions(streamId, fileId, false);
    WriteOpened(reply, revisions);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0097, error.GetMessageText());
    reply = VCM::CBuffer();
    WriteFailed(reply, false);
  }
}

void CReposView::OnFolderList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Declared outside the try block so that the handler below can remove the list; it is still null
  // when reading the request throws.
  CFileEnum* list = nullptr;
  try {
    const std::uint32_t streamId = request.ReadUInt32();
    VCM::CFilePath path;
    request.ReadFilePath(path);
    const bool foldersOnly = request.ReadUInt8() != 0;
    const bool includeDeleted = m_clientConnection != nullptr &&
                                m_clientConnection->ClientVersionAtLeast(2009, 2, 0) &&
                                HasMore(request) && request.ReadBool();
    // Takes the first idle list, so listings that run at the same time each have their own target.
    // A new one is added only when all are busy: with two busy lists, the third request makes a
    // third.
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
    WriteOpened(reply, *list);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0582, error.GetMessageText());
    if (list != nullptr) {
      // The list leaves the pool before it is deleted, whether it was new or reused, so no later
      // request meets a dangling pointer.
      std::erase(m_fileLists, list);
      delete list;
    }
    reply = VCM::CBuffer();
    WriteFailed(reply, true);
  }
}

// Finds the file with the user's rights, opens the revision's content, then sends a header and
// hands the content to the view as pending data.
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
    if (GetFileRevision(folders, folderRevisions, file, head, path, streamId, 0, kReadRight, false,
                        permitted, false) == 0 ||
        !permitted || !m_repository.FindStream(streamId, stream)) {
      reply.WriteUInt8(kFailed);
      return;
    }
    VDB::CIterator revisions(m_repository.GetFileRevTable(), 0);
    std::unique_ptr<VFH::CReadStream> data =
        m_repository.OpenRevisionStream(file, stream, revisionNumber, revisions);
    if (data == nullptr) {
      reply.WriteUInt8(kFailed);
      return;
    }
    // Read now because the header needs it and the stream is moved away further down.
    const VFH::StreamFlags mode = data->GetMode();
    // These three fields are the key of the lookup. When no record matches, the file type keeps
    // its default values and the header is still sent.
    VDB::TFileRevRecord revision;
    revision.ID = file.ID;
    revision.StreamID = streamId;
    revision.Revision = revisionNumber;
    VDB::TMIMERecord fileType;
    if (revisions.GetEqual(revision)) fileType = m_repository.GetMIMERecord(revision.MIMEType);

    VCM::CBuffer header;
    // 1 stands for content that is not in text mode.
    header.WriteUInt8((mode & VFH::StreamFlag::kTextMode) == 0 ? 1 : 0);
    header.WriteUInt8(fileType.Flags.find('k') != std::string::npos ? 1 : 0);
    const bool hasClient = m_clientConnection != nullptr;
    // Each later field depends on the client's version, and the order is fixed. Client 2006.3.0
    // gets the two flags, the file type number and the type string, but not the last flag; without
    // a client connection only the two flags are written.
    if (hasClient && m_clientConnection->ClientVersionAtLeast(2005, 1, 4))
      header.WriteUInt16(static_cast<std::uint16_t>(fileType.GetFileType()));
    if (hasClient && m_clientConnection->ClientVersionAtLeast(2006, 3, 0))
      header.WriteString(fileType.Type);
    if (hasClient && m_clientConnection->ClientVersionAtLeast(2010, 2, 0))
      header.WriteUInt8((mode & kStreamModeLastFlag) != 0 ? 1 : 0);
    // The data must be pending before Continue runs, and the header is sent before it so that the
    // announcement precedes the content.
    SetPendingData(std::move(data), false);
    Send(kFileDataHeader, header);
    Continue();
    reply.WriteUInt8(kDone);
  } catch (const EBaseException& error) {
    ReportEvent(VSM::Event::E0098, error.GetMessageText());
    reply = VCM::CBuffer();
    reply.WriteUInt8(kFailed);
  }
}

}  // namespace KORVAN::VSO
