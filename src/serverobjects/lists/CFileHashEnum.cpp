/*
 * Sends a folder tree as a flat run of entries, with the work spread over many calls. Start
 * resolves the stream and the optional change limit, opens the readers and visits the start
 * folder. Each visited folder puts its files and subfolders on a stack, and each Continue takes
 * one item off its top until none is left. Stream, limit and open readers are set by Start and
 * hold for the whole walk, while access lists travel inside the work items, because an item
 * inherits from a folder whose visit is already over.
 */
#include "serverobjects/lists/CFileHashEnum.h"

#include <algorithm>
#include <utility>

#include "repository/CRepository.h"
#include "server/CConnectBase.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {
namespace {

constexpr std::uint8_t kFolderEntry = 1;
constexpr std::uint8_t kFileEntry = 0;

// The stream field of a revision record: folder and file revisions name it differently.
std::uint32_t& StreamOf(VDB::TFolderRevRecord& revision) { return revision.Stream; }
// Both overloads return a reference, since FindRevisionAtLimit writes the search key through it as
// well as comparing it afterwards.
std::uint32_t& StreamOf(VDB::TFileRevRecord& revision) { return revision.StreamID; }

}  // namespace

CFileHashEnum::CFileHashEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kFileHashEnum), m_view(view) {}

// The connection holds this object as its idle target during a walk; without the deregistration it
// would keep a pointer to a deleted object.
CFileHashEnum::~CFileHashEnum() {
  m_readers.Close();
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
}

void CFileHashEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case FileHashRequest::kStart: {
      const std::uint32_t streamId = request.ReadUInt32();
      const std::uint32_t folderId = request.ReadUInt32();
      const std::string changeId = request.ReadString();
      // The empty reply buffer is sent only on failure. After a success the start folder's entry,
      // if there was one to send, has already gone out.
      if (!Start(streamId, folderId, changeId)) Send(FileHashMessage::kStartFailed, reply);
      return;
    }
    case FileHashRequest::kRelease: {
      std::vector<CFileHashEnum*>& pool = m_view.GetFileHashPool();
      // A target is in the pool at most once: a release of a pooled one is refused. Pooled
      // twice, it would be handed out twice, and deleted by a later release while still pooled.
      if (std::find(pool.begin(), pool.end(), this) != pool.end()) return;
      if (pool.size() >= kPoolSize) {
        // With three targets pooled, the fourth release ends here. No member may be touched after
        // this statement, and the caller must not use the target again.
        delete this;
        return;
      }
      pool.push_back(this);
      return;
    }
    default: return;
  }
}

bool CFileHashEnum::Start(std::uint32_t streamId, std::uint32_t folderId,
                          const std::string& changeId) {
  // A start during a walk drops the old one. The idle registration goes too, so a failed start
  // leaves no Continue pending.
  m_queue.clear();
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    // The result is judged only after the change id, so when both are missing the change is the
    // one reported.
    const bool streamExists = repository.FindStream(streamId, m_stream);
    m_changeLimit = 0;
    if (!changeId.empty()) {
      VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
      VDB::TChangeRecord change;
      change.ChangeID = changeId;
      if (!changes.GetEqual(change) || change.ChangeID != changeId) {
        m_view.ReportEvent(VSM::Event::W0379, changeId);
        return false;
      }
      // Changes are ordered by this number: a revision whose ChangeRef is greater was made after
      // the limit. 0 stands for no limit.
      m_changeLimit = change.RefNo;
    }
    if (!streamExists) {
      m_view.ReportEvent(VSM::Event::W0368, std::to_string(streamId));
      return false;
    }
    m_readers.Open(m_view.GetRepository());
    const std::uint32_t startId = folderId != 0 ? folderId : m_stream.RootFolderID;
    // A start folder the path walk does not reach inherits nothing: only a list of its own
    // can open it.
    TAccessList access;
    if (!m_view.GetFolderAccess(startId, m_stream, access)) access.Clear();
    // Parent id 0 and the empty name mark the start folder in its entry.
    VisitFolder(0, std::string(), startId, std::move(access));
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0367, exception.GetMessageText());
    // VisitFolder may have thrown after queueing some items; they must not survive a failed start.
    m_queue.clear();
    m_readers.Close();
    return false;
  }
  // Registered even when the start folder yielded no entry, for example because it is unreadable.
  // The queue is then empty and the first Continue sends the completion message.
  if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
  return true;
}

bool CFileHashEnum::Continue() {
  if (m_queue.empty()) {
    m_readers.Close();
    if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
    VCM::CBuffer end;
    Send(FileHashMessage::kComplete, end);
    return false;
  }
  // The item is moved out and popped before the visit, because VisitFolder pushes onto the same
  // vector and a reference to its back could dangle.
  TFileHashWorkItem item = std::move(m_queue.back());
  m_queue.pop_back();
  try {
    if (item.Kind == TFileHashWorkItem::kFolder) {
      VisitFolder(item.ParentID, item.Name, item.ID, std::move(item.Access));
    } else {
      // All files of one folder are handled in a single step.
      std::string name;
      std::uint32_t id = 0;
      for (std::uint32_t position = item.Files.GetFirst();
           position != 0 && item.Files.GetNext(position, name, id);)
        VisitFile(item.ParentID, name, id, item.Access);
    }
  } catch (const EBaseException& exception) {
    // An exception costs the rest of this item only, such as the remaining files of one folder;
    // the walk goes on with the next item.
    m_view.ReportEvent(VSM::Event::W0367, exception.GetMessageText());
  }
  return true;
}

// Steps back from the head until a revision is within the limit. With limit 50 and three revisions
// made by changes 60, 70 and 80, it reads 3, 2 and 1, rejects each, and goes on at the head the
// base stream sees; if that was made by change 40, it is the result. Without a limit the head
// itself is returned.
template <typename Revision>
bool CFileHashEnum::FindRevisionAtLimit(VDB::CIterator& revisions, const auto& item,
                                        std::uint32_t headStream, std::uint32_t headRevision,
                                        Revision& record) {
  std::uint32_t stream = headStream;
  std::uint32_t number = headRevision;
  for (;;) {
    record.ID = item.ID;
    StreamOf(record) = stream;
    record.Revision = number;
    if (!revisions.GetEqual(record) || record.ID != item.ID || StreamOf(record) != stream ||
        record.Revision != number)
      return false;
    if (m_changeLimit == 0 || record.ChangeRef <= m_changeLimit) return true;
    if (number > 1) {
      --number;
      continue;
    }
    // Older than the stream's first revision: the base stream's revision at the branch.
    VDB::TStreamRecord current;
    if (!m_view.GetRepository().FindStream(stream, current)) return false;
    // Start and Continue catch this and report it.
    if (current.BaseStreams.IsEmpty()) throw EArrayIndexOutOfRange(0);
    VDB::TStreamRecord base;
    // FindStreamHead overwrites stream and number, which the next round uses as its key. The
    // stream found may be a more distant ancestor than the base itself.
    if (!m_view.GetRepository().FindStream(current.BaseStreams[0], base) ||
        item.FindStreamHead(base, stream, number) < 0)
      return false;
  }
}

void CFileHashEnum::VisitFolder(std::uint32_t parentId, const std::string& name,
                                std::uint32_t folderId, TAccessList access) {
  // The list comes by value, so the folder's own rights can replace the inherited ones here
  // without affecting its siblings.
  if (!m_readers.MayRead(m_view, m_stream, true, folderId, access)) return;
  VDB::TFolderRecord folder;
  folder.ID = folderId;
  if (!m_readers.Folders.GetEqual(folder) || folder.ID != folderId) {
    m_view.ReportEvent(VSM::Event::W0369, m_stream.Name, std::to_string(folderId));
    return;
  }
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (folder.FindStreamHead(m_stream, headStream, headRevision) < 0) {
    m_view.ReportEvent(VSM::Event::W0370, m_stream.Name, std::to_string(folderId));
    return;
  }
  VDB::TFolderRevRecord revision;
  // A folder that did not exist at the limit is skipped without a report, and its subtree with it.
  if (!FindRevisionAtLimit(m_readers.FolderRevisions, folder, headStream, headRevision, revision))
    return;

  VCM::CBuffer entry;
  entry.WriteUInt8(kFolderEntry);
  entry.WriteUInt32(folderId);
  entry.WriteUInt32(parentId);
  entry.WriteUInt32(revision.Stream == m_stream.ID ? revision.Revision : 1);
  entry.WriteString(name);
  Send(FileHashMessage::kEntry, entry);

  // The files come after every subfolder, the first subfolder first.
  TFileHashWorkItem files;
  // The queue is a stack, so what is pushed first is taken last. For subfolders A and B the pushes
  // are files, B, A; the walk then takes A with its whole subtree, B with its subtree, and at last
  // the files of this folder.
  files.Kind = TFileHashWorkItem::kFiles;
  files.ParentID = folderId;
  files.Files = revision.Files;
  files.Access = access;
  m_queue.push_back(std::move(files));
  std::vector<TFileHashWorkItem> subfolders;
  std::string subName;
  std::uint32_t subId = 0;
  for (std::uint32_t position = revision.SubFolders.GetFirst();
       position != 0 && revision.SubFolders.GetNext(position, subName, subId);) {
    TFileHashWorkItem sub;
    sub.ParentID = folderId;
    sub.Name = subName;
    sub.ID = subId;
    sub.Access = access;
    subfolders.push_back(std::move(sub));
  }
  // The directory can only be read forwards here, so the subfolders are collected first and pushed
  // in reverse.
  std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(m_queue));
}

// Each file gets its own copy of the folder's list, so rights found for one file do not carry over
// to the next.
void CFileHashEnum::VisitFile(std::uint32_t parentId, const std::string& name,
                              std::uint32_t fileId, TAccessList access) {
  if (!m_readers.MayRead(m_view, m_stream, false, fileId, access)) return;
  const std::string id = std::to_string(fileId);
  VDB::TFileRecord file;
  file.ID = fileId;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  VDB::TFileRevRecord revision;
  if (!m_readers.Files.GetEqual(file) || file.ID != fileId) {
    m_view.ReportEvent(VSM::Event::W0373, m_stream.Name, id);
  } else if (file.FindStreamHead(m_stream, headStream, headRevision) < 0) {
    m_view.ReportEvent(VSM::Event::W0374, m_stream.Name, id);
  } else if (!FindRevisionAtLimit(m_readers.FileRevisions, file, headStream, headRevision,
                                  revision)) {
    m_view.ReportEvent(VSM::Event::W0375, m_stream.Name, id, std::to_string(headStream),
                       std::to_string(headRevision));
  } else {
    VCM::CBuffer entry;
    entry.WriteUInt8(kFileEntry);
    entry.WriteUInt32(fileId);
    entry.WriteUInt32(parentId);
    entry.WriteUInt32(revision.StreamID == m_stream.ID ? revision.Revision : 1);
    entry.WriteString(name);
    entry.WriteSHA1(revision.RevHash);
    Send(FileHashMessage::kEntry, entry);
    return;
  }
  // Reached from the three failing branches only: each reports its specific event and then this
  // general one. An unreadable file returns before it, unreported.
  m_view.ReportEvent(VSM::Event::W0372, m_stream.Name, id);
}

}  // namespace KORVAN::VSO
