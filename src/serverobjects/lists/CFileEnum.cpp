/*
 * Answers a folder listing as a run of messages and removes a file's locks on request. A listing
 * resolves the path to one folder revision, gathers the access list that applies there, and then
 * walks that revision's directory data, sending one message for each entry the user may read. The
 * folder's rights decide whether entries are listed at all, an entry's own list decides about that
 * entry. The whole listing is sent inside one call, but the busy flag it sets outlives the call
 * until the release request clears it.
 */
#include "serverobjects/lists/CFileEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

namespace Message {
inline constexpr std::uint16_t kBegin = 0;
inline constexpr std::uint16_t kFolderAccess = 1;
inline constexpr std::uint16_t kSubFolder = 2;
inline constexpr std::uint16_t kFile = 3;
inline constexpr std::uint16_t kEnd = 4;
inline constexpr std::uint16_t kNoStream = 6;
inline constexpr std::uint16_t kDeletedSubFolder = 7;
inline constexpr std::uint16_t kDeletedFile = 8;
}  // namespace Message

// The shared folders at the listed folder or one level below it.
constexpr std::uint32_t kSharedFolderMatch = kMatchChild | kMatchNoteContaining;

// The entries of a listing in their sorted order.
template <typename Visit>
void ForEachEntry(VCM::CDirectoryData& listing, Visit visit) {
  // GetNext itself moves position on, so the loop has no step of its own; a first position of 0
  // means visit is not called. The one name string is reused for each entry, so a visitor must
  // copy what it wants to keep.
  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t position = listing.GetFirst();
       position != 0 && listing.GetNext(position, name, id);)
    visit(id, name);
}

}  // namespace

CFileEnum::CFileEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kFileEnum), m_view(view) {}

void CFileEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case FileListRequest::kRelease: m_busy = false; return;
    case FileListRequest::kUnlockFile: {
      // Two separate statements fix the order of the reads, stream before file. Read as arguments
      // of one call, their order would be unspecified.
      const std::uint32_t streamId = request.ReadUInt32();
      const std::uint32_t fileId = request.ReadUInt32();
      reply.WriteUInt8(UnlockFile(streamId, fileId));
      return SendReply(request, reply);
    }
    default: return;
  }
}

void CFileEnum::SendFolderListing(const VCM::CFilePath& path, std::uint32_t streamId,
                                  bool foldersOnly, bool includeDeleted) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator folders(repository.GetFolderTable(), 0);
  VDB::CIterator folderRevisions(repository.GetFolderRevTable(), 0);
  VDB::CIterator folderPermissions(repository.GetFolderPermissionsTable(), 0);
  VDB::CIterator files(repository.GetFileTable(), 0);
  VDB::CIterator fileRevisions(repository.GetFileRevTable(), 0);
  VDB::CIterator filePermissions(repository.GetFilePermissionsTable(), 0);
  CLockProxy locks(m_view, streamId, nullptr);

  // Set before the first message and reset on no path below, so a missing stream or an exception
  // also leaves the target taken.
  m_busy = true;
  SendEmpty(Message::kBegin);
  VDB::TStreamRecord stream;
  if (!repository.FindStream(streamId, stream)) {
    SendEmpty(Message::kNoStream);
    return;
  }
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  TAccessList folderAccess;
  // An id of 0 means the path led to no folder. The call also fills revision, whose directories
  // are listed below, and folderAccess.
  const std::uint32_t folderId =
      m_view.GetFolderRevision(folders, folderRevisions, folder, revision, path, streamId, 0, true,
                               false, includeDeleted, false, &folderAccess, folderPermissions);
  VCM::CBuffer message;
  // This message does not depend on the result: an unresolved path, an unreadable folder and an
  // empty folder all give the sequence 0, 1, 4.
  WriteAccessList(message, folderAccess);
  Send(Message::kFolderAccess, message);

  if (folderId != 0 && m_view.MayRead(folderAccess, stream)) {
    CComponentList shared(repository);
    shared.Find(streamId, path, kSharedFolderMatch, false, 0);
    const VSM::CConnection* connection = m_view.GetClientConnection();
    // Without a client connection the newest message layout is used.
    const bool sharedByte = connection == nullptr || connection->ClientVersionAtLeast(2008, 3, 0);

    // The entry's own list as the stream sees it; false when that list withholds read from the
    // user (without one the entry inherits the listed folder's, which grants it).
    auto folderList = [&](std::uint32_t id, TAccessList& list) {
      // The list is shared by all entries, so it is emptied first: an entry without a record of
      // its own must go out with n 0, not with the rights of the entry before it.
      list.Clear();
      return !ReadOwnFolderList(folderPermissions, stream, id, list) || m_view.MayRead(list, stream);
    };
    auto fileList = [&](std::uint32_t id, TAccessList& list) {
      list.Clear();
      return !ReadOwnFileList(filePermissions, stream, id, list) || m_view.MayRead(list, stream);
    };
    auto sendName = [&](std::uint16_t messageId, std::uint32_t id, const std::string& name) {
      VCM::CBuffer entry;
      entry.WriteUInt32(id);
      entry.WriteString(name);
      Send(messageId, entry);
    };

    TAccessList list;
    ForEachEntry(revision.SubFolders, [&](std::uint32_t id, const std::string& name) {
      // The test also fills list, which is written into the entry below, so it has to run before
      // the message is built.
      if (!folderList(id, list)) return;
      VCM::CBuffer entry;
      entry.WriteUInt32(id);
      entry.WriteString(name);
      WriteAccessList(entry, list);
      if (sharedByte) entry.WriteUInt8(shared.IsSharedName(name) ? 1 : 0);
      Send(Message::kSubFolder, entry);
    });
    if (includeDeleted)
      ForEachEntry(revision.DeletedSubFolders, [&](std::uint32_t id, const std::string& name) {
        if (folderList(id, list)) sendName(Message::kDeletedSubFolder, id, name);
      });
    if (!foldersOnly) {
      ForEachEntry(revision.Files, [&](std::uint32_t id, const std::string& name) {
        if (!fileList(id, list)) return;
        VDB::TFileRecord file;
        file.ID = id;
        std::uint32_t headStream = 0;
        std::uint32_t headRevision = 0;
        // A record counts only when it carries the id asked for, and only then is its head looked
        // up.
        const bool hasHead = files.GetEqual(file) && file.ID == id &&
                             file.FindStreamHead(stream, headStream, headRevision) >= 0;
        std::uint32_t number = 0;
        wxDateTime time;
        std::string fileType;
        std::string holders;
        std::uint16_t lockFlags = 0;
        if (hasHead) {
          // With its head at revision 7 of the listed stream a file shows 7; with the same head in
          // an ancestor it shows 1. The lookup below uses the real pair, headStream and 7, in both
          // cases.
          number = headStream == streamId ? headRevision : 1;
          VDB::TFileRevRecord fileRevision;
          fileRevision.ID = id;
          fileRevision.StreamID = headStream;
          fileRevision.Revision = headRevision;
          // When the revision record is missing the file is still listed with its number, but
          // without time and type.
          if (fileRevisions.GetEqual(fileRevision) && fileRevision.ID == id &&
              fileRevision.StreamID == headStream && fileRevision.Revision == headRevision) {
            time = fileRevision.Timestamp;
            fileType = fileRevision.MIMEType;
          }
          locks.GetFileHolders(id, holders, lockFlags);
        }
        VCM::CBuffer entry;
        entry.WriteUInt32(id);
        entry.WriteString(name);
        entry.WriteUInt32(number);
        entry.WriteUInt32(number);
        VCM::WriteDateTimeToBuffer(time, entry);
        entry.WriteUInt16(lockFlags);
        entry.WriteString(holders);
        entry.WriteUInt32(0);
        entry.WriteString(fileType);
        WriteAccessList(entry, list);
        Send(Message::kFile, entry);
      });
      if (includeDeleted)
        ForEachEntry(revision.DeletedFiles, [&](std::uint32_t id, const std::string& name) {
          if (fileList(id, list)) sendName(Message::kDeletedFile, id, name);
        });
    }
  }
  SendEmpty(Message::kEnd);
}

// The policy is checked before the transaction is opened, so a refusal leaves the database
// untouched.
std::uint8_t CFileEnum::UnlockFile(std::uint32_t streamId, std::uint32_t fileId) {
  if (!m_view.HasPolicy(VSM::Policy::kFileLockAdministration, 0)) {
    m_view.ReportEvent(VSM::Event::W0380);
    return 1;
  }
  VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(),
                                VDB::CTransaction::kDefaultTimeoutMs);
  {
    // The inner block ends the proxy's life before the commit, so whatever it does with the
    // transaction, its destructor included, comes before that point.
    CLockProxy locks(m_view, streamId, &transaction);
    locks.ReleaseFileItems(fileId);
  }
  // Not reached when releasing the locks throws.
  transaction.Commit();
  return 0;
}

}  // namespace KORVAN::VSO
