// CUpdateState: creation, requests, the start step with its estimates, the step loop, abort
// and close.

#include "serverobjects/update/CUpdateState.h"

#include <algorithm>
#include <string>
#include <utility>

#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "streams/CReadStream.h"
#include "vcm/EBaseException.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {

namespace {

// Policies read by the start step.

}  // namespace

// The opening messages go out here, before any start request: kOpened first, then the permitted
// issue types if the stream is visible and the lookup succeeds. The start step later refuses a
// hidden or absent stream, so a constructed target does not mean that its stream may be read.
CUpdateState::CUpdateState(VSM::CConnection* connection, CReposView& view, std::uint32_t mappingId,
                           const VCM::TIdentity& workspace, std::uint32_t streamId,
                           std::uint32_t targetChange)
    : VSM::CMsgTarget(connection, VSM::ObjectKind::kUpdateState),
      m_view(view),
      m_targetChange(targetChange),
      m_mappingId(mappingId),
      m_workspace(workspace),
      m_streamId(streamId) {
  // The second kFinished handshake and the extra byte of a kFileRevision request hang on this
  // flag. It needs a connection whose client answers the latency probe and is older than 2008.4.0;
  // a null connection gives false.
  m_legacyAcknowledge =
      connection != nullptr &&
      (connection->GetClientFlags() & VSM::CConnection::kClientAnswersLatencyProbe) != 0 &&
      !connection->ClientVersionAtLeast(2008, 4, 0);
  VCM::CBuffer opened;
  opened.WriteUInt16(view.GetTargetId());
  opened.WriteUInt32(mappingId);
  opened.WriteUInt32(streamId);
  opened.WriteString(view.GetRepository().GetRepositoryName());
  Send(UpdateMessage::kOpened, opened);
  CArray<std::uint32_t> types;
  bool flag0 = false;
  bool flag1 = true;
  // Of a stream the user may not see he learns nothing (the start refuses it).
  if (MaySeeStream(view, streamId) &&
      view.GetPermittedIssueTypes(streamId, types, flag0, flag1, nullptr)) {
    VCM::CBuffer message;
    message.WriteUInt16(static_cast<std::uint16_t>(types.GetCount()));
    for (const std::uint32_t type : types) message.WriteUInt32(type);
    Send(UpdateMessage::kIssueTypes, message);
  }
}

// The connection must forget this target before it goes, or it would keep a pointer to a destroyed
// object. The iterators may be closed already by Close, so closing them twice has to work.
CUpdateState::~CUpdateState() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  m_pending.reset();
  CloseIterators();
}

// Without a client connection the answer is false, so every version test then takes the branch of
// the oldest client and the newer reply fields are left out.
bool CUpdateState::ClientAtLeast(std::uint16_t major, std::uint8_t minor,
                                 std::uint8_t build) const {
  const VSM::CConnection* client = m_view.GetClientConnection();
  return client != nullptr && client->ClientVersionAtLeast(major, minor, build);
}

void CUpdateState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  // Close deletes this object, so nothing after the call may touch a member. It is tested ahead of
  // m_aborted because an aborted target must still be closable.
  if (code == UpdateRequest::kClose) {
    Close();
    return;
  }
  if (m_aborted) return;
  switch (code) {
    case UpdateRequest::kStart: Start(request, reply); return;
    case UpdateRequest::kAbort: Abort(); return;
    case UpdateRequest::kFolder: QueueFolder(request.ReadUInt32(), nullptr, true); return;
    case UpdateRequest::kFile: QueueFile(request.ReadUInt32(), true); return;
    // Paths pile up over several requests. They have to arrive before kStart to count there, since
    // the start puts in one empty path when it finds the list empty.
    case UpdateRequest::kPath: {
      VCM::CFilePath path;
      request.ReadFilePath(path);
      m_requestedPaths.push_back(std::move(path));
      return;
    }
    case UpdateRequest::kFileRevision: {
      UpdateWorkItem item;
      item.Kind = UpdateWorkItem::kFileRevision;
      item.FileID = request.ReadUInt32();
      item.Revision = request.ReadUInt32();
      item.ChangeRef = request.ReadUInt32();
      item.Newest = request.ReadUInt8() != 0;
      // The byte is optional even for the clients that know it: the position test keeps a shorter
      // request from being read past its end, and WithData then keeps its default.
      if (m_legacyAcknowledge && request.GetReadPosition() < request.GetLength())
        item.WithData = request.ReadUInt8() != 0;
      item.Direct = true;
      Queue(std::move(item));
      return;
    }
    // Moves the end state on so that the next Continue with an empty queue sends the second
    // kFinished and takes the target off the idle list.
    case UpdateRequest::kAcknowledge: m_endState = 2; return;
    default: return;
  }
}

// Fields are read in wire order: path, full-tree byte, the client's current change, then the
// options if the client is 2005.4.0 or later and bytes remain. RunStart reports its own database
// failures, so the catch here serves the reading of the request and the writing of the reply.
void CUpdateState::Start(VCM::CBuffer& request, VCM::CBuffer& reply) {
  bool started = false;
  try {
    request.ReadFilePath(m_requestedPath);
    m_fullTree = request.ReadUInt8() != 0;
    m_currentChange = request.ReadUInt32();
    if (ClientAtLeast(2005, 4, 0) && request.GetReadPosition() < request.GetLength())
      m_options = request.ReadUInt32();
    // The option bit alone is not enough: from a client older than 2008.4.0 it is ignored and the
    // content is still sent.
    m_metadataOnly = ClientAtLeast(2008, 4, 0) && (m_options & kOptionNoHistoryContent) != 0;
    started = RunStart();
    if (started) {
      reply.WriteUInt8(0);
      WriteStartReply(reply);
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0657, exception.GetMessageText());
    started = false;
  }
  if (!started) {
    // A fresh buffer is used because reply may already hold the 0 byte and some fields when
    // WriteStartReply throws; sending that would look like a success.
    VCM::CBuffer failed;
    failed.WriteUInt8(1);
    SendReply(request, failed);
    return;
  }
  SendReply(request, reply);
}

// Order matters: open the iterators, find the stream, check the right to see it, and only then
// send anything about it. False means the start is refused; the cause has been reported as an
// event except for a hidden stream, which is refused silently.
bool CUpdateState::RunStart() {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    OpenIterators();
    m_stream.ID = m_streamId;
    // The id is compared again after the lookup, so a record of another stream left in m_stream
    // cannot pass as the requested one.
    if (!m_streams.GetEqual(m_stream) || m_stream.ID != m_streamId) {
      m_view.ReportEvent(VSM::Event::W0099, std::to_string(m_streamId));
      return false;
    }
    // A stream the user may not see is refused as the stream list leaves it out: before
    // anything of it (its path, its policies, its tree) is sent.
    if (!MaySeeStream(m_view, m_stream)) return false;
    VCM::CBuffer status;
    status.WriteString(m_view.GetPolicyValue(VSM::Policy::kStatusPaths, m_streamId));
    Send(UpdateMessage::kStatusPaths, status);
    VCM::CBuffer ignore;
    ignore.WriteString(m_view.GetPolicyValue(VSM::Policy::kIgnoreFilePaths, m_streamId));
    Send(UpdateMessage::kIgnorePaths, ignore);
    if (ClientAtLeast(2006, 1, 0) && !ClientAtLeast(2008, 3, 0))
      SendEmpty(UpdateMessage::kOldClientStart);
    if (m_view.HasPolicy(VSM::Policy::kIssueUse, 0)) DeliverReviews();

    if (m_requestedPaths.empty()) m_requestedPaths.emplace_back();
    // A target of 0 means the newest change of the stream. It is settled before the estimate,
    // which uses it as the upper bound, and before the reply, which returns it to the client.
    if (m_targetChange == 0) m_targetChange = m_stream.LastChangeRefNo;
    m_rootFolder = m_stream.RootFolderID;
    if (m_requestedPath.GetCount() != 0) {
      VDB::TFolderRecord folder;
      VDB::TFolderRevRecord revision;
      VDB::CIterator permissions(repository.GetFolderPermissionsTable(), 0);
      m_rootFolder =
          m_view.GetFolderRevision(m_folders, m_folderRevs, folder, revision, m_requestedPath,
                                   m_streamId, 0, true, false, false, false, nullptr, permissions);
    }
    LoadPermissionMaps();
    // Loading the maps can abort the update; going on would queue work and register an idle target
    // for a client already told of the failure.
    if (m_aborted) return false;

    std::uint32_t treeEstimate = 0;
    const bool estimates = ClientAtLeast(2006, 4, 0);
    if (m_fullTree && m_rootFolder != 0) {
      // The estimate comes before the root is queued: it skips ids found in m_queuedFolders, and
      // Queue enters ids there, so a root queued first would be taken for counted.
      if (estimates) treeEstimate = TreeEstimate(m_rootFolder);
      QueueFolder(m_rootFolder, &m_requestedPath, false);
    }
    if (estimates) {
      const std::uint32_t changesets = ChangesetEstimate();
      VCM::CBuffer progress;
      // The total covers items already queued, changesets and tree, plus one; the scan item pushed
      // below is not yet in the queue size. With 1 queued, 10 for changesets and 20 for the tree,
      // the client gets 32 and then 10.
      progress.WriteUInt32(static_cast<std::uint32_t>(m_queue.size()) + changesets + treeEstimate +
                           1);
      progress.WriteUInt32(changesets);
      Send(UpdateMessage::kProgress, progress);
    }
    // The estimates used both sets to mark what they had counted. Left filled, they would show
    // files and folders as queued that were merely estimated.
    m_queuedFolders.clear();
    m_queuedFiles.clear();
    // The scan goes to the back, so the folder of a full tree and anything requested before the
    // start stand ahead of it in the queue.
    UpdateWorkItem scan;
    scan.Kind = UpdateWorkItem::kChangesetScan;
    m_queue.push_back(std::move(scan));
    // Registered once the work is in the queue. Continue takes the target off again at the end,
    // and the destructor does so if the end is not reached.
    if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
    return true;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0116, exception.GetMessageText());
    return false;
  }
}

// The layout grows with the client version, so a field may be added only at the end and behind a
// version test. The lock byte is 1 when this user holds the stream lock, and 0 both for no lock
// and for another user's.
void CUpdateState::WriteStartReply(VCM::CBuffer& reply) {
  reply.WriteUInt32(m_targetChange);
  reply.WriteUInt32(m_rootFolder);
  std::string path;
  BuildStreamPath(path, m_stream, &m_streams);
  reply.WriteString(path);
  const std::uint32_t lockUser = m_stream.GetLockUserID();
  reply.WriteUInt8(lockUser != 0 && lockUser == m_view.GetUser().ID ? 1 : 0);
  if (ClientAtLeast(2006, 2, 0)) reply.WriteUInt16(m_view.GetMIMESyncLevel());
  if (ClientAtLeast(2010, 1, 4)) {
    VRO::TStreamData item;
    if (m_view.HasPolicy(VSM::Policy::kProjectsUser, m_streamId)) {
      VSM::CRepository& repository = m_view.GetRepository();
      VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
      VDB::CIterator links(repository.GetStreamXRefTable(),
                           VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
      FindPrimaryItemOfStream(item, m_streamId, items, links);
      CSight sight(m_view);
      if (item.Type != VDB::TStreamDataRecord::kTypeNone && item.ID != 0) {
        reply.WriteUInt32(item.ID);
        reply.WriteUInt32(item.Type);
        reply.WriteString(GetItemPath(item, items, sight));
        return;
      }
    }
    // A client that expects the item fields gets all three even without a project item or the
    // policy, as zero, the none type and an empty path; otherwise it would read past the reply.
    reply.WriteUInt32(0);
    reply.WriteUInt32(VDB::TStreamDataRecord::kTypeNone);
    reply.WriteString("");
  }
}

// ---- estimates ------------------------------------------------------------------------------

std::uint32_t CUpdateState::ChangesetEstimate() {
  // Counts the changes after m_currentChange up to and including m_targetChange: current 10 and
  // target 12 covers 11 and 12, and equal values give 0. A change costs 2 plus its highest item
  // number times 2 for a full tree, or times 3 without: with highest item 4 that is 10 or 14.
  std::uint32_t total = 0;
  VDB::TChangeRecord change;
  change.StreamID = m_streamId;
  change.RefNo = m_currentChange + 1;
  VDB::TChangeItemRecord item;
  for (bool found = m_changes.GetEqual(change, false, true);
       found && change.StreamID == m_streamId && change.RefNo <= m_targetChange;
       found = m_changes.GetNext(change)) {
    total += 2;
    // The highest item number of the change.
    std::uint32_t highest = 0;
    item.ChangeID = change.ID;
    item.Item = 0;
    for (bool more = m_items.GetEqual(item, false, true); more && item.ChangeID == change.ID;
         more = m_items.GetNext(item))
      highest = std::max(highest, item.Item);
    total += highest * (m_fullTree ? 2 : 3);
  }
  return total;
}

// A file listed by several folder revisions counts once; repeats and unreadable files give 0. With
// the head in this stream at revision 5 the result is 2 * 5 + 1 = 11, with the head in another
// stream 3, and with no head found 1.
std::uint32_t CUpdateState::FileEstimate(std::uint32_t fileId) {
  if (!m_queuedFiles.insert(fileId).second) return 0;
  VDB::TFileRecord file;
  if (!ReadFile(fileId, file)) return 0;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(m_stream, headStream, headRevision) < 0) return 1;
  return headStream == m_streamId ? 2 * headRevision + 1 : 3;
}

std::uint32_t CUpdateState::TreeEstimate(std::uint32_t rootFolder) {
  // A work list in place of recursion: the sum does not depend on the order, and a deep tree
  // must not run the stack out.
  std::uint32_t total = 0;
  std::vector<std::uint32_t> pending{rootFolder};
  VDB::TFolderRevRecord revision;
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    // Ids are checked when taken out, not when put in, because revisions of one folder list the
    // same subfolders again and again. This also ends the loop should folders refer to each other.
    if (!m_queuedFolders.insert(id).second) continue;
    total += 1;
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (!ReadFolderHead(id, headStream, headRevision)) continue;
    const bool own = headStream == m_streamId;
    // A folder with its head in this stream is counted over all revisions from 1, one with an
    // inherited head over that revision alone. An own head of 3 gives 1 + 3 = 4 before its files
    // and subfolders; an inherited head of 3 gives 2.
    for (std::uint32_t r = own ? 1 : headRevision; r <= headRevision; ++r) {
      total += 1;
      if (!ReadFolderRev(id, headStream, r, revision)) continue;
      const auto count = [&](VCM::CDirectoryData& list, bool folders) {
        std::string name;
        std::uint32_t entry = 0;
        for (std::uint32_t at = list.GetFirst(); list.GetNext(at, name, entry);) {
          if (folders)
            pending.push_back(entry);
          else
            total += FileEstimate(entry);
        }
      };
      count(revision.SubFolders, true);
      count(revision.Files, false);
      // Entries deleted in this stream's own revisions still belong to its history, so they are
      // counted too; for an inherited head they are left out.
      if (own) {
        count(revision.DeletedSubFolders, true);
        count(revision.DeletedFiles, false);
      }
    }
  }
  return total;
}

// ---- the step loop --------------------------------------------------------------------------

void CUpdateState::Queue(UpdateWorkItem item) {
  // The test relies on the tree kinds lying together between kFolder and kFileRevision in the
  // enumeration. FinishItem subtracts over the same range, so both must change together, and an
  // item of that range pushed past this method would be subtracted without having been added.
  if (item.Kind >= UpdateWorkItem::kFolder && item.Kind <= UpdateWorkItem::kFileRevision)
    ++m_outstanding;
  if (item.Kind == UpdateWorkItem::kFolder) m_queuedFolders.insert(item.FolderID);
  if (item.Kind == UpdateWorkItem::kFile) m_queuedFiles.insert(item.FileID);
  m_queue.push_back(std::move(item));
}

// Ends the current item and makes the next one current, or leaves m_current null on an empty
// queue. The old item is destroyed here, so a step must not use references into it afterwards.
void CUpdateState::FinishItem() {
  // A step of the tree no longer counts once it is done.
  if (m_current != nullptr && m_current->Kind >= UpdateWorkItem::kFolder &&
      m_current->Kind <= UpdateWorkItem::kFileRevision)
    --m_outstanding;
  m_current.reset();
  if (m_queue.empty()) return;
  m_current = std::make_unique<UpdateWorkItem>(std::move(m_queue.front()));
  m_queue.pop_front();
}

// One call runs at most one step, which keeps a long update from holding up the connection. True
// asks for another call; false means finished, waiting for the acknowledgement, or aborted.
bool CUpdateState::Continue() {
  if (m_current == nullptr) {
    if (!m_queue.empty()) {
      m_current = std::make_unique<UpdateWorkItem>(std::move(m_queue.front()));
      m_queue.pop_front();
    } else {
      VSM::CConnectBase* connection = GetConnection();
      // State 0 is an end not yet told, 1 waits for the acknowledgement, 2 is past it. A legacy
      // client gets kFinished, then silence until it acknowledges, then kFinished again; other
      // clients get it once and the target leaves the idle list at once.
      switch (m_endState) {
        case 0:
          SendEmpty(UpdateMessage::kFinished);
          if (m_legacyAcknowledge) {
            m_endState = 1;
          } else {
            m_endState = 2;
            if (connection != nullptr) connection->ClearIdleTarget(this);
          }
          return false;
        case 1: return false;
        default:
          SendEmpty(UpdateMessage::kFinished);
          if (connection != nullptr) connection->ClearIdleTarget(this);
          return false;
      }
    }
  }
  if (!m_aborted && m_current != nullptr) RunStep();
  // Clients older than 2006.4.0 got no estimate at the start and are told the number of
  // outstanding tree items instead, when it has changed. If 5 are outstanding and a step queues 3
  // files and finishes itself, 7 is sent.
  if (!ClientAtLeast(2006, 4, 0) && m_outstanding != m_lastReported) {
    VCM::CBuffer progress;
    progress.WriteUInt32(static_cast<std::uint32_t>(m_outstanding));
    Send(UpdateMessage::kProgress, progress);
    m_lastReported = m_outstanding;
  }
  return !m_aborted;
}

void CUpdateState::RunStep() {
  switch (m_current->Kind) {
    case UpdateWorkItem::kChangeset: ChangesetStep(); return;
    case UpdateWorkItem::kChangesetEnd: ChangesetEndStep(); return;
    case UpdateWorkItem::kFolder: FolderStep(); return;
    case UpdateWorkItem::kFolderRevisionScan: FolderRevisionScanStep(); return;
    case UpdateWorkItem::kFolderRevision: FolderRevisionStep(); return;
    case UpdateWorkItem::kFile: FileStep(); return;
    case UpdateWorkItem::kFileRevision: FileRevisionStep(); return;
    case UpdateWorkItem::kChangesetScan: ChangesetScanStep(); return;
    // An unknown kind is dropped. Left as the current item, it would be run again on each Continue
    // and the queue behind it would stand still.
    default: FinishItem(); return;
  }
}

// The event is reported before Abort destroys the current item, from which the parameter texts may
// come. A step that calls this has no current item afterwards and must return.
void CUpdateState::Fail(VSM::TEventRow event, std::string_view p1, std::string_view p2) {
  m_view.ReportEvent(event, p1, p2);
  Abort();
}

// The client hears kFailed once, however often this runs. The queue is not emptied; the flag is
// what stops further steps, and the object lives on until a close request.
void CUpdateState::Abort() {
  if (!m_aborted) SendEmpty(UpdateMessage::kFailed);
  m_current.reset();
  m_pending.reset();
  m_aborted = true;
}

// Closing the iterators here lets a failure be reported; thrown from the destructor it would end
// the process. kClosed goes out before the deletion and even after such a failure. The object must
// have been made with new.
void CUpdateState::Close() {
  try {
    CloseIterators();
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0126, exception.GetMessageText());
  }
  SendEmpty(UpdateMessage::kClosed);
  delete this;
}

// An iterator already open is left as it is, so a repeated start does not open it twice.
// ChangesetEstimate depends on the two indexes named here: changes by stream and reference number,
// items by change.
void CUpdateState::OpenIterators() {
  VSM::CRepository& repository = m_view.GetRepository();
  if (!m_files.IsOpen()) m_files.Open(repository.GetFileTable(), 0);
  if (!m_fileRevs.IsOpen()) m_fileRevs.Open(repository.GetFileRevTable(), 0);
  if (!m_folders.IsOpen()) m_folders.Open(repository.GetFolderTable(), 0);
  if (!m_folderRevs.IsOpen()) m_folderRevs.Open(repository.GetFolderRevTable(), 0);
  if (!m_streams.IsOpen()) m_streams.Open(repository.GetStreamTable(), 0);
  if (!m_changes.IsOpen())
    m_changes.Open(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
  if (!m_items.IsOpen())
    m_items.Open(repository.GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem);
}

void CUpdateState::CloseIterators() {
  m_files.Close();
  m_fileRevs.Close();
  m_folders.Close();
  m_folderRevs.Close();
  m_streams.Close();
  m_changes.Close();
  m_items.Close();
  m_folderPermissions.Close();
}

}  // namespace KORVAN::VSO
