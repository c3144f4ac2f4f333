// CUpdateState: the folder tree and the file revisions with their content, the path filter and
// the permission maps.
//
// Messages (integers big-endian; dir = u32 length + directory data; proplist = u16 length +
// property list; date = PackedDateTime; integrations = u32 count + entries; sha1 = 20 bytes):
//
//   MESSAGE  BODY
//   6        u32 folder                                    a folder of the walk
//   21       u32 folder                                    the user may not read the folder
//   7        u32 folder, u32 revision (1 when inherited),  a folder revision
//            u32 ChangeRef, dir files, dir subfolders, dir deleted files, dir deleted
//            subfolders, proplist Props
//   8        u32 file                                      a file of the walk
//   22       u32 file                                      the user may not read the file
//   40       u32 file, u32 revision, u32 stream, u32       legacy-acknowledge clients: a file
//            revision there, u32 change, u8 newest         revision on offer (request 6 asks)
//   9        u32 file, u32 revision, u32 ChangeRef, u32 ChangeItem, u32 data kind (2 full text,
//            4 revision delta, 32 none), sha1 RevHash, string MIMEType, date Timestamp,
//            integrations, u32 StreamID, u32 Revision, u8 with data
//   11       u8 0, u32 file, u32 revision; legacy      a full text follows
//            acknowledge clients also sha1, u32 stream, u32 revision
//   12       u32 file, u32 revision                        a revision delta follows
//   14       u16 n, n bytes (n <= 16384)                   content, one chunk per step
//   15       -                                             end of the content
//   10       -                                             end of the file revision
//
// An item whose head lies in a base stream (inherited) is numbered revision 1. Revisions the
// target change does not reach are skipped, but revision 1 is always sent. Every full text is
// hashed while it is sent; a digest that differs from RevHash ends the update (W0121).

#include <string>
#include <utility>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/update/CUpdateState.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSO {

namespace {

// Options bit of a file revision stored as a reverse delta.
constexpr std::uint32_t kOptionRevisionDelta = 0x4;
// A revision whose number is a multiple of this is sent as full text.
constexpr std::uint32_t kFullTextEvery = 8;

bool IsZero(const VCM::CSHA1Hash::Digest& digest) {
  for (const std::uint8_t byte : digest)
    if (byte != 0) return false;
  return true;
}

}  // namespace

// ---- permission maps and the path filter ----------------------------------------------------

void CUpdateState::LoadPermissionMaps() {
  if (m_permissionsLoaded) return;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    m_folderPermissions.Open(repository.GetFolderPermissionsTable(), 0);
    VDB::CIterator filePermissions(repository.GetFilePermissionsTable(), 0);
    const auto readable = [this](TAccessList& list) {
      return (GetAccessRights(m_view.GetUser(), list, m_stream) & CReposView::kReadRight) != 0;
    };
    TAccessList access;
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    const std::uint32_t root = m_view.GetFolderRevision(
        m_folders, m_folderRevs, folder, revision, VCM::CFilePath(), m_streamId, 0, true, false,
        false, false, &access, m_folderPermissions);
    if (root != 0 && root == m_stream.RootFolderID) m_readableFolders[root] = readable(access);

    // An item's own record as the stream sees it: the stream's, else that of its nearest base
    // stream that has one (ReadOwnFolderList), so the records of the stream come first and
    // those of its bases only fill in.
    std::vector<std::uint32_t> streams{m_streamId};
    for (const std::uint32_t base : m_stream.BaseStreams)
      if (base != m_streamId) streams.push_back(base);
    for (const std::uint32_t streamId : streams) {
      VDB::TFilePermissionsRecord file;
      file.StreamID = streamId;
      for (bool found = filePermissions.GetEqual(file, false, true);
           found && file.StreamID == streamId; found = filePermissions.GetNext(file)) {
        access.CopyFrom(file);
        m_readableFiles.emplace(file.FileID, readable(access));
      }
      VDB::TFolderPermissionsRecord row;
      row.StreamID = streamId;
      for (bool found = m_folderPermissions.GetEqual(row, false, true);
           found && row.StreamID == streamId; found = m_folderPermissions.GetNext(row)) {
        access.CopyFrom(row);
        m_readableFolders.emplace(row.FolderID, readable(access));
      }
    }
    m_permissionsLoaded = true;
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0135, exception.GetMessageText());
  }
}

bool CUpdateState::IsReadable(const std::map<std::uint32_t, bool>& map, std::uint32_t id) const {
  const auto found = map.find(id);
  return found == map.end() || found->second;
}

VCM::CDirectoryData CUpdateState::ReadableEntries(VCM::CDirectoryData& list,
                                                  const std::map<std::uint32_t, bool>& map) const {
  VCM::CDirectoryData kept;
  std::string name;
  std::uint32_t entry = 0;
  for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);)
    if (IsReadable(map, entry)) kept.Add(name, entry);
  return kept;
}

int CUpdateState::PathMode(const VCM::CFilePath& path) const {
  int mode = 2;
  for (const VCM::CFilePath& requested : m_requestedPaths) {
    if (path.StartsWith(requested)) return 0;
    if (requested.StartsWith(path)) mode = 1;
  }
  return mode;
}

// ---- record reads ---------------------------------------------------------------------------

bool CUpdateState::ReadFile(std::uint32_t fileId, VDB::TFileRecord& file) {
  const auto cached = m_fileCache.find(fileId);
  if (cached != m_fileCache.end()) {
    file = *cached->second;
    return true;
  }
  auto record = std::make_unique<VDB::TFileRecord>();
  record->ID = fileId;
  if (!m_files.GetEqual(*record) || record->ID != fileId) return false;
  file = *record;
  m_fileCache.emplace(fileId, std::move(record));
  return true;
}

bool CUpdateState::ReadFolderHead(std::uint32_t folderId, std::uint32_t& headStream,
                                  std::uint32_t& headRevision) {
  VDB::TFolderRecord folder;
  folder.ID = folderId;
  return m_folders.GetEqual(folder) && folder.ID == folderId &&
         folder.FindStreamHead(m_stream, headStream, headRevision) >= 0;
}

bool CUpdateState::ReadFileHead(std::uint32_t fileId, VDB::TFileRecord& file,
                                std::uint32_t& headStream, std::uint32_t& headRevision) {
  return ReadFile(fileId, file) && file.FindStreamHead(m_stream, headStream, headRevision) >= 0;
}

void CUpdateState::SendId(std::uint16_t message, std::uint32_t id) {
  VCM::CBuffer body;
  body.WriteUInt32(id);
  Send(message, body);
}

bool CUpdateState::ReadFolderRev(std::uint32_t folderId, std::uint32_t stream,
                                 std::uint32_t revision, VDB::TFolderRevRecord& record) {
  record.ID = folderId;
  record.Stream = stream;
  record.Revision = revision;
  return m_folderRevs.GetEqual(record) && record.ID == folderId && record.Stream == stream &&
         record.Revision == revision;
}

bool CUpdateState::ReadFileRev(std::uint32_t fileId, std::uint32_t stream, std::uint32_t revision,
                               VDB::TFileRevRecord& record) {
  record.ID = fileId;
  record.StreamID = stream;
  record.Revision = revision;
  return m_fileRevs.GetEqual(record) && record.ID == fileId && record.StreamID == stream &&
         record.Revision == revision;
}

bool CUpdateState::ReadItemFolderRev(const UpdateWorkItem& item, VDB::TFolderRevRecord& revision,
                                     bool& own, VSM::TEventRow missingFolder,
                                     VSM::TEventRow missingRevision) {
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (!ReadFolderHead(item.FolderID, headStream, headRevision)) {
    Fail(missingFolder, std::to_string(item.FolderID));
    return false;
  }
  own = headStream == m_streamId;
  const std::uint32_t number = own ? item.Revision : headRevision;
  if (!ReadFolderRev(item.FolderID, headStream, number, revision)) {
    Fail(missingRevision, std::to_string(item.FolderID), std::to_string(number));
    return false;
  }
  return true;
}

bool CUpdateState::RefusesItem(bool isFile) {
  const std::uint32_t id = isFile ? m_current->FileID : m_current->FolderID;
  if (IsReadable(isFile ? m_readableFiles : m_readableFolders, id) &&
      !(m_current->Direct && !WalkReaches(isFile, id)))
    return false;
  SendId(isFile ? UpdateMessage::kFileRefused : UpdateMessage::kFolderRefused, id);
  FinishItem();
  return true;
}

template <typename Record, typename Read>
bool CUpdateState::StepBackToTarget(std::uint32_t id, std::uint32_t head, Record& record,
                                    Read read) {
  std::uint32_t revision = head;
  if (!read(id, m_streamId, revision, record)) return false;
  while (record.ChangeRef > m_targetChange && revision > 1) {
    --revision;
    if (!read(id, m_streamId, revision, record)) return false;
  }
  return true;
}

// ---- what the walk reaches ------------------------------------------------------------------

bool CUpdateState::WalkReaches(bool isFile, std::uint32_t id) {
  // Nothing refused in the maps: whatever the stream holds, the walk would hand out.
  bool refusals = false;
  for (const auto* map : {&m_readableFolders, &m_readableFiles})
    for (const auto& [key, readable] : *map) refusals = refusals || !readable;
  if (!refusals) return true;

  if (!m_reachGathered) {
    // The walk's own rule: from the stream's root through every folder the maps let it enter,
    // over the revisions the target change reaches (deleted entries of the stream's own
    // revisions included). Parent ids are no guide: a move does not update them.
    m_reachGathered = true;
    std::vector<std::uint32_t> pending;
    if (m_stream.RootFolderID != 0 && IsReadable(m_readableFolders, m_stream.RootFolderID)) {
      pending.push_back(m_stream.RootFolderID);
      m_reachableFolders.insert(m_stream.RootFolderID);
    }
    VDB::TFolderRevRecord revision;
    const auto read = [this](std::uint32_t f, std::uint32_t s, std::uint32_t r,
                             VDB::TFolderRevRecord& into) { return ReadFolderRev(f, s, r, into); };
    while (!pending.empty()) {
      const std::uint32_t folderId = pending.back();
      pending.pop_back();
      std::uint32_t headStream = 0;
      std::uint32_t headRevision = 0;
      if (!ReadFolderHead(folderId, headStream, headRevision)) continue;
      const bool own = headStream == m_streamId;
      std::uint32_t last = headRevision;
      if (own) {
        if (!StepBackToTarget(folderId, headRevision, revision, read)) continue;
        last = revision.Revision;
      }
      for (std::uint32_t r = own ? 1 : headRevision; r <= last; ++r) {
        if (!ReadFolderRev(folderId, headStream, r, revision)) continue;
        const auto take = [&](VCM::CDirectoryData& list, bool folders) {
          std::string name;
          std::uint32_t entry = 0;
          for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);) {
            if (!folders) {
              m_reachableFiles.insert(entry);
            } else if (IsReadable(m_readableFolders, entry) &&
                       m_reachableFolders.insert(entry).second) {
              pending.push_back(entry);
            }
          }
        };
        take(revision.SubFolders, true);
        take(revision.Files, false);
        if (own) {
          take(revision.DeletedSubFolders, true);
          take(revision.DeletedFiles, false);
        }
      }
    }
  }
  return isFile ? m_reachableFiles.count(id) != 0 : m_reachableFolders.count(id) != 0;
}

// ---- queuing --------------------------------------------------------------------------------

void CUpdateState::QueueFolder(std::uint32_t folderId, const VCM::CFilePath* path, bool direct) {
  UpdateWorkItem item;
  item.Kind = UpdateWorkItem::kFolder;
  item.FolderID = folderId;
  item.NoPath = path == nullptr;
  if (path != nullptr) item.Path = *path;
  item.Direct = direct;
  Queue(std::move(item));
}

void CUpdateState::QueueFile(std::uint32_t fileId, bool direct) {
  UpdateWorkItem item;
  item.Kind = UpdateWorkItem::kFile;
  item.FileID = fileId;
  item.Direct = direct;
  Queue(std::move(item));
}

// ---- folder steps ---------------------------------------------------------------------------

void CUpdateState::FolderStep() {
  try {
    const UpdateWorkItem item = *m_current;
    if (RefusesItem(false)) return;
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    // A folder without a record, or without a head for the stream, is not in the tree.
    if (!ReadFolderHead(item.FolderID, headStream, headRevision)) {
      FinishItem();
      return;
    }
    SendId(UpdateMessage::kFolder, item.FolderID);

    std::uint32_t last = 1;
    if (headStream == m_streamId) {
      VDB::TFolderRevRecord revision;
      const auto read = [this](std::uint32_t f, std::uint32_t s, std::uint32_t r,
                               VDB::TFolderRevRecord& into) {
        return ReadFolderRev(f, s, r, into);
      };
      if (!StepBackToTarget(item.FolderID, headRevision, revision, read)) {
        Fail(VSM::Event::W0112, std::to_string(item.FolderID), std::to_string(revision.Revision));
        return;
      }
      last = revision.Revision;
    }
    const bool withPath = ItemPathMode(item) == 1;
    for (std::uint32_t r = 1; r <= last; ++r) {
      UpdateWorkItem scan;
      scan.Kind = UpdateWorkItem::kFolderRevisionScan;
      scan.FolderID = item.FolderID;
      scan.Revision = r;
      scan.NoPath = !withPath;
      if (withPath) scan.Path = item.Path;
      Queue(std::move(scan));
    }
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0122, exception.GetMessageText());
  }
}

void CUpdateState::FolderRevisionScanStep() {
  try {
    const UpdateWorkItem item = *m_current;
    VDB::TFolderRevRecord revision;
    bool own = false;
    if (!ReadItemFolderRev(item, revision, own, VSM::Event::W0115, VSM::Event::W0114)) return;
    const int mode = ItemPathMode(item);
    std::string name;
    std::uint32_t entry = 0;
    if (mode == 0) {
      const auto files = [&](VCM::CDirectoryData& list) {
        for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);)
          if (m_queuedFiles.count(entry) == 0) QueueFile(entry, false);
      };
      const auto folders = [&](VCM::CDirectoryData& list) {
        for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);)
          if (m_queuedFolders.count(entry) == 0) QueueFolder(entry, nullptr, false);
      };
      files(revision.Files);
      folders(revision.SubFolders);
      if (own) {
        files(revision.DeletedFiles);
        folders(revision.DeletedSubFolders);
      }
    } else if (mode == 1) {
      for (std::uint32_t at = revision.SubFolders.GetFirst();
           revision.SubFolders.GetNext(at, name, entry);) {
        VCM::CFilePath path = item.Path;
        path.AppendComponent(name);
        if (PathMode(path) != 2 && m_queuedFolders.count(entry) == 0)
          QueueFolder(entry, &path, false);
      }
    }
    if (mode != 2) {
      UpdateWorkItem next;
      next.Kind = UpdateWorkItem::kFolderRevision;
      next.FolderID = item.FolderID;
      next.Revision = item.Revision;
      next.NoPath = mode == 0;
      if (mode == 1) next.Path = item.Path;
      Queue(std::move(next));
    }
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0123, exception.GetMessageText());
  }
}

void CUpdateState::FolderRevisionStep() {
  try {
    const UpdateWorkItem item = *m_current;
    VDB::TFolderRevRecord revision;
    bool own = false;
    if (!ReadItemFolderRev(item, revision, own, VSM::Event::W0118, VSM::Event::W0117)) return;
    const int mode = ItemPathMode(item);
    if (mode != 2) {
      VCM::CBuffer message;
      message.WriteUInt32(item.FolderID);
      message.WriteUInt32(own ? item.Revision : 1);
      message.WriteUInt32(revision.ChangeRef);
      VCM::CDirectoryData empty;
      // What the user may not read is left out of the lists, as a folder listing leaves it out:
      // its name is not his to know (the walk tells him by id only, messages 21 and 22).
      const auto files = [&](VCM::CDirectoryData& list) {
        return ReadableEntries(list, m_readableFiles);
      };
      const auto folders = [&](VCM::CDirectoryData& list) {
        return ReadableEntries(list, m_readableFolders);
      };
      if (mode == 0) {
        VCM::CDirectoryData readableFiles = files(revision.Files);
        VCM::CDirectoryData readableFolders = folders(revision.SubFolders);
        VCM::CDirectoryData deletedFiles = own ? files(revision.DeletedFiles) : empty;
        VCM::CDirectoryData deletedFolders = own ? folders(revision.DeletedSubFolders) : empty;
        message.WriteDirectoryData(readableFiles);
        message.WriteDirectoryData(readableFolders);
        message.WriteDirectoryData(deletedFiles);
        message.WriteDirectoryData(deletedFolders);
      } else {
        // On the way to a requested path: only the subfolders that lead there, no files.
        const auto filtered = [&](VCM::CDirectoryData& list) {
          VCM::CDirectoryData kept;
          std::string name;
          std::uint32_t entry = 0;
          for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);) {
            VCM::CFilePath path = item.Path;
            path.AppendComponent(name);
            if (PathMode(path) != 2) kept.Add(name, entry);
          }
          return kept;
        };
        VCM::CDirectoryData readable = folders(revision.SubFolders);
        VCM::CDirectoryData subFolders = filtered(readable);
        VCM::CDirectoryData deletedSubFolders = empty;
        if (own) {
          VCM::CDirectoryData readableDeleted = folders(revision.DeletedSubFolders);
          deletedSubFolders = filtered(readableDeleted);
        }
        message.WriteDirectoryData(empty);
        message.WriteDirectoryData(subFolders);
        message.WriteDirectoryData(empty);
        message.WriteDirectoryData(deletedSubFolders);
      }
      message.WritePropertyList(revision.Props);
      Send(UpdateMessage::kFolderRevision, message);
    }
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0124, exception.GetMessageText());
  }
}

// ---- file steps -----------------------------------------------------------------------------

void CUpdateState::FileStep() {
  try {
    const UpdateWorkItem item = *m_current;
    if (RefusesItem(true)) return;
    VDB::TFileRecord file;
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!ReadFileHead(item.FileID, file, headStream, headRevision)) {
      FinishItem();
      return;
    }
    SendId(UpdateMessage::kFile, item.FileID);

    const bool own = headStream == m_streamId;
    VDB::TFileRevRecord revision;
    std::uint32_t last = 1;
    if (own) {
      const auto read = [this](std::uint32_t f, std::uint32_t s, std::uint32_t r,
                               VDB::TFileRevRecord& into) { return ReadFileRev(f, s, r, into); };
      if (!StepBackToTarget(item.FileID, headRevision, revision, read)) {
        FinishItem();
        return;
      }
      last = revision.Revision;
    } else if (!ReadFileRev(item.FileID, headStream, headRevision, revision)) {
      FinishItem();
      return;
    }
    for (std::uint32_t d = 1; d <= last; ++d) {
      if (m_legacyAcknowledge) {
        // The offer names each revision with its change; a revision the walk cannot read is
        // offered with change 0 and fails when the client asks for it.
        VDB::TFileRevRecord offered;
        const bool read =
            own ? ReadFileRev(item.FileID, m_streamId, d, offered) : (offered = revision, true);
        VCM::CBuffer offer;
        offer.WriteUInt32(item.FileID);
        offer.WriteUInt32(d);
        offer.WriteUInt32(headStream);
        offer.WriteUInt32(own ? d : headRevision);
        offer.WriteUInt32(read ? offered.ChangeRef : 0);
        offer.WriteUInt8(d == last ? 1 : 0);
        Send(UpdateMessage::kRevisionOffer, offer);
      } else {
        UpdateWorkItem next;
        next.Kind = UpdateWorkItem::kFileRevision;
        next.FileID = item.FileID;
        next.Revision = d;
        next.Newest = d == last;
        next.WithData = true;
        Queue(std::move(next));
      }
    }
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0125, exception.GetMessageText());
  }
}

std::unique_ptr<VFH::CReadStream> CUpdateState::OpenFullText(const VDB::TFileRecord& file,
                                                             std::uint32_t revision,
                                                             VCM::CSHA1Hash::Digest& expected) {
  VDB::TFileRevRecord record;
  std::unique_ptr<VFH::CReadStream> text = m_view.GetRepository().OpenUncheckedRevisionStream(
      file, m_stream, revision, m_fileRevs, record);
  if (text == nullptr) return nullptr;
  text->SetHashOn(true);
  expected = record.RevHash;
  return text;
}

std::unique_ptr<VFH::CReadStream> CUpdateState::OpenDelta(const VDB::TFileRevRecord& revision,
                                                          bool forward) {
  return m_view.GetRepository().OpenRevisionDataStream(nullptr, revision, true, forward);
}

CUpdateState::PendingResult CUpdateState::SendPendingContent(VSM::TEventRow hashFailure,
                                                             bool contentEnd) {
  if (GetConnection()->SendStream(GetTargetId(), UpdateMessage::kContent, *m_pending, kChunkSize,
                                  false) != 0)
    return PendingResult::kMore;
  m_pending->Close();
  // A revision without a recorded hash (all zero) has nothing to be checked against.
  if (m_pendingKind == 0 && !IsZero(m_expectedHash) && m_pending->FinishHash() != m_expectedHash) {
    m_pending.reset();
    Fail(hashFailure);
    return PendingResult::kFailed;
  }
  m_pending.reset();
  if (contentEnd) SendEmpty(UpdateMessage::kContentEnd);
  return PendingResult::kEnded;
}

void CUpdateState::FileRevisionStep() {
  try {
    const UpdateWorkItem item = *m_current;
    if (m_pending != nullptr) {
      const bool fullText = m_pendingKind == 0;
      if (SendPendingContent(VSM::Event::W0121, true) != PendingResult::kEnded) return;
      if (fullText && (m_fileRev.Options & kOptionRevisionDelta) != 0) {
        m_pending = OpenDelta(m_fileRev, false);
        if (m_pending == nullptr) {
          Fail(VSM::Event::W0122, std::to_string(item.FileID), std::to_string(item.Revision));
          return;
        }
        m_pendingKind = 1;
        VCM::CBuffer delta;
        delta.WriteUInt32(item.FileID);
        delta.WriteUInt32(item.Revision);
        Send(UpdateMessage::kRevisionDelta, delta);
        return;
      }
      SendEmpty(UpdateMessage::kFileRevisionEnd);
      FinishItem();
      return;
    }

    if (RefusesItem(true)) return;
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!ReadFileHead(item.FileID, m_file, headStream, headRevision)) {
      FinishItem();
      return;
    }
    const bool own = headStream == m_streamId;
    const std::uint32_t number = own ? item.Revision : headRevision;
    if (!ReadFileRev(item.FileID, headStream, number, m_fileRev)) {
      Fail(VSM::Event::W0123, std::to_string(item.FileID), std::to_string(number));
      return;
    }
    std::uint32_t kind = UpdateDataKind::kFullText;
    if (m_metadataOnly || (!item.Newest && (m_options & kOptionNoHistoryContent) != 0))
      kind = UpdateDataKind::kNone;
    else if ((m_fileRev.Options & kOptionRevisionDelta) != 0 && !item.Newest &&
             item.Revision % kFullTextEvery != 0)
      kind = UpdateDataKind::kRevisionDelta;

    VCM::CBuffer message;
    message.WriteUInt32(item.FileID);
    message.WriteUInt32(item.Revision);
    message.WriteUInt32(own ? m_fileRev.ChangeRef : m_stream.BaseChangeRefNo);
    message.WriteUInt32(m_fileRev.ChangeItem);
    message.WriteUInt32(kind);
    message.WriteSHA1(m_fileRev.RevHash);
    message.WriteString(m_fileRev.MIMEType);
    VCM::WriteDateTimeToBuffer(m_fileRev.Timestamp, message);
    if (own) {
      message.WriteIntegrations(m_fileRev.Integrations);
    } else {
      CArray<VCM::TIntegration> origin;
      VCM::TIntegration entry;
      entry.Stream = headStream;
      entry.File = item.FileID;
      entry.BaseRevision = headRevision;
      origin.Add(entry);
      message.WriteIntegrations(origin);
    }
    message.WriteUInt32(m_fileRev.StreamID);
    message.WriteUInt32(m_fileRev.Revision);
    message.WriteUInt8(item.WithData ? 1 : 0);
    Send(UpdateMessage::kFileRevision, message);
    if (!item.WithData || kind == UpdateDataKind::kNone) {
      SendEmpty(UpdateMessage::kFileRevisionEnd);
      FinishItem();
      return;
    }

    if (kind == UpdateDataKind::kFullText) {
      m_pending = OpenFullText(m_file, own ? item.Revision : 1, m_expectedHash);
      if (m_pending == nullptr) {
        Fail(VSM::Event::W0124, std::to_string(item.FileID), std::to_string(item.Revision));
        return;
      }
      m_pendingKind = 0;
      VCM::CBuffer full;
      full.WriteUInt8(0);
      full.WriteUInt32(item.FileID);
      full.WriteUInt32(item.Revision);
      if (m_legacyAcknowledge) {
        full.WriteSHA1(m_fileRev.RevHash);
        full.WriteUInt32(m_fileRev.StreamID);
        full.WriteUInt32(m_fileRev.Revision);
      }
      Send(UpdateMessage::kFullText, full);
      return;
    }
    m_pending = OpenDelta(m_fileRev, false);
    if (m_pending == nullptr) {
      Fail(VSM::Event::W0125, std::to_string(item.FileID), std::to_string(item.Revision));
      return;
    }
    m_pendingKind = 1;
    VCM::CBuffer delta;
    delta.WriteUInt32(item.FileID);
    delta.WriteUInt32(item.Revision);
    Send(UpdateMessage::kRevisionDelta, delta);
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0117, exception.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
