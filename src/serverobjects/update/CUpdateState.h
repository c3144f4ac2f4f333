#pragma once
// CUpdateState: the workspace update target (ObjectKind 27). It brings a client's workspace of
// one stream up to a change: the folder tree with its folder revisions, the file revisions with
// their content, the changesets after the workspace's change with their items and content, and
// the outcome of the workspace's decided reviews. The repository view makes it on its request
// 20; the client starts the work with request 0, and the connection then runs one queued step
// per Continue, so that a large update never blocks the connection.
//
// Requests (message id = code; integers big-endian; string = u16 byte count + UTF-8; path = u16
// byte count + serialised path). Only request 0 is answered (0x8000).
//
//   CODE  BODY                                                         EFFECT
//   0     path requested path, u8 full tree, u32 current change;       start, reply 0x8000
//         from 2005.4 when bytes remain u32 options
//   1     -                                                            abort (message 16)
//   2     -                                                            close (message 18)
//   3     u32 folder id                                                queue a Folder
//   4     u32 file id                                                  queue a File
//   5     path                                                         add a requested path
//   6     u32 file, u32 revision, u32 change, u8 newest; legacy         queue a FileRevision
//         acknowledge clients also u8 with data (1 when absent)
//   7     -                                                            the legacy client's end
//
// Reply 0x8000: u8 1 on failure; else u8 0, u32 target change, u32 root folder, string stream
// path, u8 locked by the user; from 2006.2 u16 MIME sync level; from 2010.1.4 u32 item id, u32
// item type, string item path of the stream's project item (0, 6, "" without one).
//
// Messages of the target itself (content messages: UpdateTree.cpp, UpdateChangesets.cpp):
//
//   MESSAGE  BODY                                           WHEN
//   0        u16 view id, u32 mapping, u32 stream, string   creation
//            repository name
//   20       u16 n, n × u32 issue type id                   creation, when the types are known
//   23, 24   string policy 25 / policy 26 value             start
//   39       -                                              start, clients 2006.1 to 2008.3
//   19       u32 total, u32 changeset steps (from 2006.4);  start; after a step (older
//            u32 outstanding steps (older clients)          clients, when it changed)
//   16       -                                              failure or abort, once
//   17       -                                              the queue is exhausted
//   18       -                                              close
//
// Queue: every step is a work item in a first-in-first-out list; a step appends what it
// queues behind what is there, so the tree is walked breadth first. End state 0 (running) ->
// message 17 -> 2 (done), or for a legacy-acknowledge client 1 (waiting for request 7) -> 2 ->
// message 17 again. Aborted is final: only request 2 is served. Items a request names by id
// (3, 4, 6) are served only when the walk from the stream's root through readable folders
// reaches them; otherwise the client hears message 21 or 22. A folder revision's lists
// (message 7) leave out the folders and files the user may not read, as a folder listing does,
// and the start of an update of a stream the user may not see (Access::kSeeStream) fails as
// that of a missing stream, with nothing of the stream sent (no message 20 at creation either).
//
// The target lives on its connection's thread and reads through iterators without a
// transaction; only the review delivery of the start step writes, in a transaction of its own.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vcm/CBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CFilePath.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/TIdentity.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;
class CSight;
struct TAccessList;

namespace UpdateRequest {
inline constexpr std::uint16_t kStart = 0;
inline constexpr std::uint16_t kAbort = 1;
inline constexpr std::uint16_t kClose = 2;
inline constexpr std::uint16_t kFolder = 3;
inline constexpr std::uint16_t kFile = 4;
inline constexpr std::uint16_t kPath = 5;
inline constexpr std::uint16_t kFileRevision = 6;
inline constexpr std::uint16_t kAcknowledge = 7;
}  // namespace UpdateRequest

namespace UpdateMessage {
inline constexpr std::uint16_t kOpened = 0;
inline constexpr std::uint16_t kChangeset = 1;
inline constexpr std::uint16_t kChangeItem = 2;
inline constexpr std::uint16_t kContentFollows = 3;
inline constexpr std::uint16_t kChangeItemEnd = 4;
inline constexpr std::uint16_t kChangesetEnd = 5;
inline constexpr std::uint16_t kFolder = 6;
inline constexpr std::uint16_t kFolderRevision = 7;
inline constexpr std::uint16_t kFile = 8;
inline constexpr std::uint16_t kFileRevision = 9;
inline constexpr std::uint16_t kFileRevisionEnd = 10;
inline constexpr std::uint16_t kFullText = 11;
inline constexpr std::uint16_t kRevisionDelta = 12;
inline constexpr std::uint16_t kContent = 14;
inline constexpr std::uint16_t kContentEnd = 15;
inline constexpr std::uint16_t kFailed = 16;
inline constexpr std::uint16_t kFinished = 17;
inline constexpr std::uint16_t kClosed = 18;
inline constexpr std::uint16_t kProgress = 19;
inline constexpr std::uint16_t kIssueTypes = 20;
inline constexpr std::uint16_t kFolderRefused = 21;
inline constexpr std::uint16_t kFileRefused = 22;
inline constexpr std::uint16_t kStatusPaths = 23;
inline constexpr std::uint16_t kIgnorePaths = 24;
inline constexpr std::uint16_t kChangeLink = 36;
inline constexpr std::uint16_t kIssueLink = 37;
inline constexpr std::uint16_t kOldClientStart = 39;
inline constexpr std::uint16_t kRevisionOffer = 40;
}  // namespace UpdateMessage

// Data kinds of message 9.
namespace UpdateDataKind {
inline constexpr std::uint32_t kFullText = 2;
inline constexpr std::uint32_t kRevisionDelta = 4;
inline constexpr std::uint32_t kNone = 32;
}  // namespace UpdateDataKind

// One queued step.
struct UpdateWorkItem {
  enum Kind : std::uint32_t {
    kChangeset = 0,
    kChangesetEnd = 1,
    kFolder = 2,
    kFolderRevisionScan = 3,
    kFolderRevision = 4,
    kFile = 5,
    kFileRevision = 6,
    kChangesetScan = 7,
  };
  std::uint32_t Kind = kChangesetScan;
  std::uint32_t FolderID = 0;
  std::uint32_t FileID = 0;
  std::uint32_t Revision = 0;
  VCM::CFilePath Path;
  std::uint32_t ChangeRef = 0;
  std::uint32_t ChangeID = 0;
  std::uint32_t NextItem = 0;
  std::int32_t RemainingItems = 0;
  bool Newest = false;
  bool OwnChange = false;
  bool NoPath = true;
  bool WithData = true;
  // Named by the client's request 3, 4 or 6 rather than reached by the walk.
  bool Direct = false;
};

class CUpdateState : public VSM::CMsgTarget {
 public:
  // Content chunks of messages 14.
  static constexpr std::uint32_t kChunkSize = 16384;
  // Bits of the update options word.
  static constexpr std::uint32_t kOptionNoHistoryContent = 0x1;

  // Registers and announces the target, then sends messages 0 and 20 to the client. A target
  // change of 0 means the stream's last change.
  CUpdateState(VSM::CConnection* connection, CReposView& view, std::uint32_t mappingId,
               const VCM::TIdentity& workspace, std::uint32_t streamId, std::uint32_t targetChange);
  ~CUpdateState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // Runs one step; false when nothing is left for now.
  bool Continue() override;

  bool IsAborted() const { return m_aborted; }
  std::size_t GetQueueCount() const { return m_queue.size(); }

 private:
  // ---- protocol (CUpdateState.cpp) ----
  void Start(VCM::CBuffer& request, VCM::CBuffer& reply);
  bool RunStart();
  void WriteStartReply(VCM::CBuffer& reply);
  void Abort();
  void Close();
  void Queue(UpdateWorkItem item);
  // Frees the current item and takes the next one from the queue.
  void FinishItem();
  void RunStep();
  void Fail(VSM::TEventRow event, std::string_view p1 = {}, std::string_view p2 = {});
  std::uint32_t ChangesetEstimate();
  std::uint32_t TreeEstimate(std::uint32_t rootFolder);
  std::uint32_t FileEstimate(std::uint32_t fileId);
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;
  void OpenIterators();
  void CloseIterators();

  // ---- folder tree and file revisions (UpdateTree.cpp) ----
  void LoadPermissionMaps();
  bool IsReadable(const std::map<std::uint32_t, bool>& map, std::uint32_t id) const;
  // The entries of a folder revision's list that the map lets the user read.
  VCM::CDirectoryData ReadableEntries(VCM::CDirectoryData& list,
                                      const std::map<std::uint32_t, bool>& map) const;
  // 0 inside the requested paths, 1 on the way to one, 2 outside.
  int PathMode(const VCM::CFilePath& path) const;
  int ItemPathMode(const UpdateWorkItem& item) const {
    return item.NoPath ? 0 : PathMode(item.Path);
  }
  bool ReadFile(std::uint32_t fileId, VDB::TFileRecord& file);
  // A folder's or file's head in the update's stream; false when the record or the head is
  // missing.
  bool ReadFolderHead(std::uint32_t folderId, std::uint32_t& headStream,
                      std::uint32_t& headRevision);
  bool ReadFileHead(std::uint32_t fileId, VDB::TFileRecord& file, std::uint32_t& headStream,
                    std::uint32_t& headRevision);
  // A message whose body is one id.
  void SendId(std::uint16_t message, std::uint32_t id);
  bool ReadFolderRev(std::uint32_t folderId, std::uint32_t stream, std::uint32_t revision,
                     VDB::TFolderRevRecord& record);
  bool ReadFileRev(std::uint32_t fileId, std::uint32_t stream, std::uint32_t revision,
                   VDB::TFileRevRecord& record);
  // The folder revision a FolderRevisionScan or FolderRevision item names (the head's when the
  // head is inherited); a missing folder or revision reports its event and aborts.
  bool ReadItemFolderRev(const UpdateWorkItem& item, VDB::TFolderRevRecord& revision, bool& own,
                         VSM::TEventRow missingFolder, VSM::TEventRow missingRevision);
  // When the user may not read the current item's file or folder (by the maps, and for an
  // item the client named by id, by the walk from the root), sends message 22 or 21, finishes
  // the item and answers true.
  bool RefusesItem(bool isFile);
  // The newest revision at or below `head` whose change is not after the target change (at
  // least 1); false when a revision on the way is missing.
  template <typename Record, typename Read>
  bool StepBackToTarget(std::uint32_t id, std::uint32_t head, Record& record, Read read);
  // Whether the walk from the stream's root through readable folders reaches the folder or the
  // file; the reachable sets are gathered on first use.
  bool WalkReaches(bool isFile, std::uint32_t id);
  void QueueFolder(std::uint32_t folderId, const VCM::CFilePath* path, bool direct);
  void QueueFile(std::uint32_t fileId, bool direct);
  void FolderStep();
  void FolderRevisionScanStep();
  void FolderRevisionStep();
  void FileStep();
  void FileRevisionStep();
  // Sends the next chunk of the pending content; at its end closes it, checks a full text's
  // hash (a difference reports `hashFailure` and aborts) and, with contentEnd, sends message 15.
  enum class PendingResult { kMore, kEnded, kFailed };
  PendingResult SendPendingContent(VSM::TEventRow hashFailure, bool contentEnd);
  std::unique_ptr<VFH::CReadStream> OpenFullText(const VDB::TFileRecord& file,
                                                 std::uint32_t revision,
                                                 VCM::CSHA1Hash::Digest& expected);
  std::unique_ptr<VFH::CReadStream> OpenDelta(const VDB::TFileRevRecord& revision, bool forward);

  // ---- review results (UpdateReviews.cpp) ----
  // The workspace's submitted and rejected reviews, read in the transaction or without one.
  std::vector<VDB::TWSChangeRecord> DecidedReviews(VDB::CTransaction* transaction);
  // Tells the client the outcome of each decided review and removes it with its items, in one
  // transaction; an exception passes to the caller with nothing removed.
  void DeliverReviews();

  // ---- changesets and change items (UpdateChangesets.cpp) ----
  void ChangesetScanStep();
  void ChangesetStep();
  void ChangesetEndStep();
  bool IsOwnChange(const VDB::TChangeRecord& change) const;
  void SendChangeItem();
  void NextChangeItem();
  void SendHeaderWithLinks();
  void SendLinks(std::uint32_t changeId, std::uint32_t parentId, bool parentMerged,
                 std::vector<std::uint32_t>& visited, bool top, CSight& sight);
  bool MayReadChangeFile(const VDB::TChangeItemRecord& item);
  bool MayReadChangeFolder(const VDB::TChangeItemRecord& item);
  // The access list at the folder the path leads to as of the change; false when none.
  bool FolderAccessAt(const VCM::CFilePath& path, bool pathNamesFolder, std::uint32_t& rights);

  CReposView& m_view;
  VCM::CFilePath m_requestedPath;
  std::uint32_t m_currentChange = 0;
  std::uint32_t m_targetChange = 0;
  std::uint32_t m_rootFolder = 0;
  bool m_fullTree = false;
  std::set<std::uint32_t> m_queuedFolders;
  std::set<std::uint32_t> m_queuedFiles;
  VDB::TStreamRecord m_stream;
  VDB::CIterator m_files;
  VDB::CIterator m_fileRevs;
  VDB::CIterator m_folders;
  VDB::CIterator m_folderRevs;
  VDB::CIterator m_streams;
  VDB::CIterator m_changes;  // StreamID, RefNo
  VDB::CIterator m_items;
  VCM::CBuffer m_output;
  std::uint32_t m_mappingId;
  VCM::TIdentity m_workspace;
  std::uint32_t m_streamId;
  std::map<std::uint32_t, bool> m_readableFiles;
  std::map<std::uint32_t, bool> m_readableFolders;
  std::vector<VCM::CFilePath> m_requestedPaths;
  VDB::TChangeRecord m_change;
  VDB::TChangeItemRecord m_item;
  VDB::TFileRecord m_file;
  VDB::TFileRevRecord m_fileRev;
  // Pending content: 0 full text, 1 revision delta, 2 forward delta.
  std::uint32_t m_pendingKind = 0;
  std::unique_ptr<VFH::CReadStream> m_pending;
  VCM::CSHA1Hash::Digest m_expectedHash{};
  std::list<UpdateWorkItem> m_queue;
  std::unique_ptr<UpdateWorkItem> m_current;
  std::uint32_t m_options = 0;
  std::int32_t m_outstanding = 0;
  std::int32_t m_lastReported = 0;
  std::uint32_t m_endState = 0;
  bool m_aborted = false;
  bool m_headerSent = false;
  bool m_permissionsLoaded = false;
  VDB::CIterator m_folderPermissions;
  // The folder last resolved for a change item's path, and the rights there.
  bool m_folderCacheValid = false;
  VCM::CFilePath m_folderCachePath;
  bool m_folderCacheFound = false;
  std::uint32_t m_folderCacheRights = 0;
  std::map<std::uint32_t, std::unique_ptr<VDB::TFileRecord>> m_fileCache;
  bool m_metadataOnly = false;
  bool m_legacyAcknowledge = false;
  // What the walk from the root reaches through readable folders; gathered on first need.
  bool m_reachGathered = false;
  std::set<std::uint32_t> m_reachableFolders;
  std::set<std::uint32_t> m_reachableFiles;
};

}  // namespace KORVAN::VSO
