#pragma once
// CSubmitSequence: the submit engine. It applies one changeset to one stream inside one
// database transaction and talks back to its driver through ISubmitProxyMsgHandler (the
// client's submit state, a shared-folder mirror, the repository worker replaying a stored
// review, the quick and slow merges).
//
// Modes (Mode):
//   0 direct: items become file, folder and revision records and the change is committed
//   1 review: the driver sets it before Begin; items are stored as a workspace change (a
//     review), no change record is made
//   2 stored workspace change: InitFromWSChange replays a stored review's items through the
//     handler as if a client sent them
//
// States and transitions:
//   constructed --Begin (succeeded) / InitFromWSChange--> begun --per-item operations--> items
//   items --Commit--> committed --Finish--> finished
//   Failed may be set in any state after construction and stays set.
//
// Transactions: every record of a submit is written in Transaction. Without a transaction from
// the driver, Begin or InitFromWSChange begins one (60000 ms) and OwnsTransaction is set; only
// then does the sequence commit or abort. A borrowed transaction is never committed or aborted
// here. Merge-path states 1 and 4 are written after the commit, in transactions of their own.
// An own transaction is committed whole, and the merge-path changes recorded, before Commit
// tells the handler the change is committed: a client told so finds the change stored whatever
// becomes of its connection afterwards, and no write transaction waits for the client's finish.
//
// Caches: the stream and configuration records the submit writes reach the repository's caches
// only through the commit (its CStreamCacheInvalidator empties them); other sessions never see
// a head the database does not hold. An own transaction that ends otherwise empties them too.
//
// Invariants:
//   1. OwnsTransaction is true exactly when the constructor got no transaction.
//   2. Handler may be null; every call through it is guarded.
//   3. With Quiet the handler gets failures but no progress, no OnCommitted and no requests.
//   4. Once committed, Commit does nothing more (it answers false).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/EventRow.h"
#include "serverobjects/submit/ISubmitProxyMsgHandler.h"
#include "serverobjects/submit/TFileOrigin.h"
#include "serverobjects/submit/TMergePathFilter.h"
#include "serverobjects/view/AccessList.h"
#include "vcm/CArray.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/TIdentity.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

class wxDateTime;

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VFH {
class CWriteStream;
}
namespace KORVAN::VSM {
class CConnection;
class CRepository;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {

class CReposView;
struct TAccessList;
// The lock proxy of the submit and the shared-folder submits it mirrors into; owned by the
// sequence.
class CLockProxy;
class CComponentProxy;

// A change to record on a merge path once the change is committed.
struct TMergePathChangeEntry {
  std::uint32_t SrcStreamID = 0;
  std::uint32_t DstStreamID = 0;
  std::string ChangeID;
  std::uint32_t RefNo = 0;
  std::string Description;
  // The path merges automatically and the change is not also copied into shared folders.
  bool AutoMerge = false;
};

// The states a change is recorded in on a merge path.
namespace MergePathChangeState {
inline constexpr std::uint16_t kPending = 1;
inline constexpr std::uint16_t kNotAffected = 2;
inline constexpr std::uint16_t kAutoMerge = 4;
}  // namespace MergePathChangeState

// Records the entries' changes on their merge paths once the change is committed: pending, or
// due for an automatic merge, which AutoMergeChange carries out at once when no transaction is
// given; an entry whose change is already fully present in the destination is skipped. A
// failure of one entry is reported (E0472) and the next follows. Without a transaction each
// record is written in a transaction of its own.
void RecordMergePathChanges(CReposView& view, const CArray<TMergePathChangeEntry>& entries,
                            VDB::CTransaction* transaction);
// Adds the entry's "mergepathchanges" record in the state; a pending one also raises the
// pending count of every merge path from the source to the destination. Without a
// transaction it writes in one of its own. A failure is reported (E0473), never thrown.
void SetMergePathChangeState(const TMergePathChangeEntry& entry, CReposView& view,
                             std::uint16_t state, VDB::CTransaction* transaction);

// Whether the source holds a pending change on the path into the destination; read through the
// stored query of the rows of one source, destination and state.
bool HasPendingMergePathChange(VSM::CRepository& repository, std::uint32_t srcStreamId,
                               std::uint32_t dstStreamId, VDB::CTransaction* transaction);

// Merges the entry's change into its destination at once through a quick merge; true when it
// committed the merge or there was nothing to commit. Otherwise (also after an exception,
// reported as E0471) the change is recorded pending on its path (the path's count raised),
// the plug-in worker is notified (kind 14: repository, change, time, source and destination
// stream paths) and the answer is false.
bool AutoMergeChange(CReposView& view, VSM::CConnection* connection,
                     const TMergePathChangeEntry& entry);

// Raises by one, or lowers by one where it is above 0, the pending change count (property 0)
// of every merge path from the source to the destination.
void AdjustPendingChangeCount(VSM::CRepository& repository, std::uint32_t srcStreamId,
                              std::uint32_t dstStreamId, bool raise,
                              VDB::CTransaction* transaction);

class CSubmitSequence {
 public:
  static constexpr std::uint32_t kModeDirect = 0;
  static constexpr std::uint32_t kModeReview = 1;
  static constexpr std::uint32_t kModeStoredChange = 2;
  // ItemState values of the current file item.
  static constexpr std::uint32_t kItemIdle = 0;
  static constexpr std::uint32_t kItemFileAddOpen = 1;
  static constexpr std::uint32_t kItemFileEditOpen = 2;
  static constexpr std::uint32_t kItemFailed = 3;
  // An add whose start its checks refused before anything was written: its data and end are
  // taken and dropped, so that they act on nothing (not on the item before it); the next item
  // cannot start, as after any failure.
  static constexpr std::uint32_t kItemAddRefused = 4;
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;

  // No database work. A null transaction makes the sequence begin and own one later.
  CSubmitSequence(CReposView* view, ISubmitProxyMsgHandler* handler, VDB::CTransaction* transaction,
                  VSM::CConnection* connection, bool quiet, bool skipIssueCheck);
  CSubmitSequence(const CSubmitSequence&) = delete;
  CSubmitSequence& operator=(const CSubmitSequence&) = delete;
  // Frees an own transaction still held (uncommitted work is discarded with it).
  ~CSubmitSequence();

  // ---- small operations ----
  // Appends an issue entry; the type joins IssueTypes unless already there. IssueCount is the
  // driver's to set.
  void AddIssue(std::uint32_t issueId, std::uint32_t actionId, std::uint32_t actionValue,
                const std::string& text1, const std::string& text2, const std::string& ref,
                std::uint32_t type, std::uint32_t state, std::uint32_t user,
                const VCM::CPropertyList& fieldValues);
  // Review mode: "review/<id>"; otherwise the change's ChangeID.
  std::string GetChangeReference() const;
  const std::string& GetStreamName() const { return StreamName; }
  // The handler's OnSubmitFailed when there is one, then Failed.
  void MarkFailed();
  // There is a handler and the submit is not a quiet mirror.
  bool ShouldNotifyHandler() const { return !Quiet && Handler != nullptr; }

  // ---- phases ----
  // True when the submit failed.
  bool Begin(const std::string& description, std::uint32_t streamId, std::uint32_t mappingId,
             const std::string& streamName, const VCM::TIdentity& workspaceIdentity,
             const VCM::CFilePath& rootPath, const wxDateTime& timestamp,
             const std::string& clientName, std::uint32_t excludedSharedFolderId,
             const CArray<std::uint32_t>& taskIds);
  bool EnsureStreamRoot(const VCM::CFilePath& path);
  // True when the stored change was submitted.
  bool InitFromWSChange(const VDB::TWSChangeRecord& stored, VDB::TChangeRecord* change);
  // True when the change was committed. An own transaction is then committed whole. After a
  // commit, a further call changes nothing and answers false.
  bool Commit(bool proceed, bool* empty);
  // Discards an own transaction that a failed Commit left open; nothing more is left to do
  // after a commit.
  void Finish();
  // Begin succeeded (or the stored change is being replayed) and Commit has not run: the
  // per-item operations may be called.
  bool AcceptsItems() const { return m_begun && !m_committed && Transaction != nullptr; }
  bool HasBegun() const { return m_begun; }
  bool HasCommitted() const { return m_committed; }

  // ---- shared-folder mirroring ----
  void CollectSharedFolders(std::uint32_t streamId, std::uint32_t excludedId);
  bool StartSharedFolderSubmits(const VCM::CFilePath& path, const VCM::CFilePath& secondPath);
  bool CommitSharedFolderSubmits();
  bool FindSharedFolderAt(const VCM::CFilePath& path, std::string& pathText,
                          std::string& streamName, std::uint32_t excludedId);

  // ---- per-item operations (a refused file item leaves ItemState 3) ----
  bool AddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path, const TSha1* hash,
                    const wxDateTime& time, const std::string& fileType,
                    const CArray<VCM::TIntegration>& integrations, bool alreadyCompressed,
                    bool* wantData, bool* touched);
  bool AddFileData(const VCM::CByteBuffer& chunk);
  bool AddFileEnd(const TSha1* hash);
  bool ReviewAddFileStart(std::uint32_t clientRef, const VCM::CFilePath& path, const TSha1* hash,
                          const wxDateTime& time, const std::string& fileType,
                          const CArray<VCM::TIntegration>& integrations, bool alreadyCompressed);
  bool ReviewAddFileData(const VCM::CByteBuffer& chunk);
  bool ReviewAddFileEnd(const TSha1* hash);
  bool AddFolder(std::uint32_t clientRef, const VCM::CFilePath& path, std::uint32_t* folderId,
                 bool failIfExists, bool* touched);
  bool ReviewAddFolder(std::uint32_t clientRef, const VCM::CFilePath& path, bool reinstate);
  bool EditFileStart(std::uint32_t clientRevision, const VCM::CFilePath& path,
                     const VCM::CFilePath& renamePath, const TSha1* hash, const wxDateTime& time,
                     const std::string& fileType, const CArray<VCM::TIntegration>& integrations,
                     bool reinstate, bool alreadyCompressed, bool isFwdDelta, bool* touched);
  bool EditFileData(const VCM::CByteBuffer& chunk);
  bool EditFileEnd(const TSha1* hash);
  bool ReviewEditFileStart(const VCM::CFilePath& path, const VCM::CFilePath& renamePath,
                           std::uint32_t clientRevision, const TSha1* hash, const wxDateTime& time,
                           const std::string& fileType,
                           const CArray<VCM::TIntegration>& integrations, bool reinstate,
                           bool alreadyCompressed);
  bool ReviewEditFileData(const VCM::CByteBuffer& chunk);
  bool ReviewEditFileEnd();
  bool CopyFileRevision(const VDB::TFileRevRecord& source, const VCM::CFilePath& path,
                        CArray<TFileOrigin>& origins);
  bool IntegrateIfSame(const VDB::TFileRevRecord& source, std::uint32_t fileId);
  bool DeleteFile(const VCM::CFilePath& path, std::uint32_t clientRevision,
                  const CArray<VCM::TIntegration>& integrations, bool* touched);
  bool ReviewDeleteFile(const VCM::CFilePath& path, std::uint32_t clientRevision,
                        const CArray<VCM::TIntegration>& integrations);
  bool DeleteFolder(const VCM::CFilePath& path, std::uint32_t& excludedSharedFolderId,
                    bool* touched);
  bool ReviewDeleteFolder(const VCM::CFilePath& path);
  bool CopyLinkedFolder(const VDB::TStreamRecord& sourceStream, std::uint32_t sourceFolderId,
                        const VCM::CFilePath& sourcePath, std::uint32_t targetFolderId,
                        const VCM::CFilePath& targetPath, std::uint32_t asOf);
  bool EnsureFolderPath(const VCM::CFilePath& path, std::uint32_t* folderId);
  bool FastCopyRevision(const VDB::TFileRevRecord& source);
  // The origin entry of a file: its id and path with the ids of the files it was copied from.
  TFileOrigin MakeFileOrigin(std::uint32_t fileId, const VCM::CFilePath& path);
  // Appends the files the file was copied from, transitively, to the origin's Ancestors; the
  // chain ends at a file already listed, so a cycle ends.
  void CollectFileAncestors(TFileOrigin& origin, std::uint32_t fileId);
  // The first origin related to the source revision's file: the same file, or one of them
  // copied (transitively) from the other, or both from a common file; -1 when none is.
  std::int32_t FindFileOrigin(const VDB::TFileRevRecord& source,
                              const CArray<TFileOrigin>& origins);

  // ---- change cross-references and the required-issue check (SubmitXRefs.cpp) ----
  // Turns the integrations of the current item, once final, into entries of ChangeXRefs: for
  // each source entry the revisions from its base down to 1 and its single revisions above
  // the base (a quiet submit: the base revision only).
  void RecordIntegrations(const CArray<VCM::TIntegration>& integrations);
  // One integrated source revision {file, stream, revision}. Nothing when the revision is
  // missing, already integrated by an earlier revision of the item's file in this stream, or
  // made by its stream's creation change; a change already linked counts one more file change;
  // otherwise a new link when the change is not (fully) present in this stream, or always
  // for a quiet submit or with AlwaysLinkIntegrations. `changesByRefNo` is on change index 2.
  void AddIntegrationXRef(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                          VDB::CIterator& fileRevisions, VDB::CIterator& changesByRefNo);
  // Writes ChangeXRefs (a row already there is updated). False after a failure (event E0259).
  bool WriteChangeXRefs();
  // True when the submit may go on: the change carries an issue of a type the stream asks for
  // (its own, or one of a merged change where the stream lets those count), and a task when
  // the user must give one. Gathers the merged changes' issues and tasks on the way and
  // removes their pending merge-path records.
  bool CheckRequiredIssues();
  // Issues (into full or partial by `complete`) and tasks of a merged change, then the same
  // for the changes it merged. `walk` holds the changes on the way down; one met again ends
  // there.
  void CollectMergedLinks(std::uint32_t mergedId, std::uint32_t refNo, std::uint32_t newId,
                          bool complete, CArray<std::uint32_t>& fullIssues,
                          CArray<std::uint32_t>& partialIssues, CArray<std::uint32_t>& tasks,
                          CArray<std::uint32_t>& walk);
  // Deletes the merge-path record of the merged change into the new change's stream; a
  // pending one also lowers the pending count of its merge paths.
  void RemoveMergedPending(const VDB::TChangeRecord& merged, std::uint32_t newId);

  // ---- merge-path bookkeeping (SubmitMergePaths.cpp); all gated by policy 45 ----
  // The merge paths in use that leave the change's stream, with their patterns.
  void LoadMergePaths();
  // One more item of the change on every loaded path the item's path matches.
  void CountMergePathItem(const VCM::CFilePath& path);
  // After the items: a path with items gets an entry of MergePathChanges, recorded after the
  // commit; a path without is recorded as not affected now, in Transaction. A destination
  // that already holds the whole change gets neither.
  void QueueMergePathChanges();

  // ---- members (public: the drivers and the phase code read and set them) ----
  std::uint32_t Mode = kModeDirect;
  VCM::CByteBuffer RequestData;
  VCM::CByteBuffer PreviousText;
  VCM::CByteBuffer ScratchData;
  VCM::CByteBuffer UploadCopy;
  CArray<std::unique_ptr<VDB::TChangeXRefRecord>> ChangeXRefs;
  CArray<std::uint32_t> ScratchIds;
  bool IsFwdDelta = true;
  VDB::TIssueRecord CurrentIssue;
  bool Failed = false;
  std::uint32_t ItemState = kItemIdle;
  CReposView* View = nullptr;
  ISubmitProxyMsgHandler* Handler = nullptr;
  VDB::CTransaction* Transaction = nullptr;
  CLockProxy* LockProxy = nullptr;
  std::unique_ptr<VFH::CWriteStream> WriteStream;
  VSM::CConnection* Connection = nullptr;
  VDB::CIterator StreamIter;
  VDB::TStreamRecord Stream;
  VDB::CIterator ConfigIter;
  VDB::TReposConfigRecord Config;
  VDB::CIterator ChangeIter;
  VDB::TChangeRecord Change;
  VDB::CIterator ChangeItemIter;
  VDB::TChangeItemRecord ChangeItem;
  VDB::CIterator FileIter;
  VDB::CIterator FileRevIter;
  VDB::CIterator FilePermIter;
  VDB::CIterator FolderIter;
  VDB::CIterator FolderRevIter;
  VDB::CIterator FolderPermIter;
  VDB::CIterator ComponentIter;
  VDB::TWSChangeRecord ScratchWSChange;
  VDB::TWSChangeRecord ReviewChange;
  VDB::TWSChangeItemRecord ReviewItem;
  VDB::TFileRevRecord FileRev;
  std::uint16_t IssueCount = 0;
  CArray<VDB::TIssueRecord> Issues;
  CArray<std::uint32_t> IssueActionIds;
  CArray<std::uint32_t> IssueActionArgs;
  CArray<std::string> IssueTexts1;
  CArray<std::string> IssueTexts2;
  CArray<std::uint32_t> IssueTypes;
  CArray<std::uint32_t> TaskIds;
  std::uint8_t TaskCount = 0;
  CArray<VDB::TStreamComponentRecord> SourceSharedFolders;
  CArray<VDB::TStreamComponentRecord> TargetSharedFolders;
  CArray<CComponentProxy*> SourceFolderSubmits;
  CArray<CComponentProxy*> TargetFolderSubmits;
  CArray<TMergePathChangeEntry> MergePathChanges;
  bool OwnsTransaction = false;
  CArray<std::unique_ptr<TMergePathFilter>> MergePaths;
  VCM::TIdentity WorkspaceIdentity;
  std::string StreamName;
  CArray<std::string> IgnorePatterns;
  CArray<VCM::CFilePath> PendingFilePaths;
  CArray<std::uint32_t> PendingFileIds;
  CArray<std::uint32_t> PendingFileItems;
  CArray<VCM::CFilePath> PendingFolderPaths;
  CArray<std::uint32_t> PendingFolderIds;
  CArray<std::uint32_t> PendingFolderItems;
  std::uint32_t FileItemCount = 0;
  std::uint32_t NextReviewItem = 0;
  bool Quiet = false;
  bool SkipIssueCheck = false;
  bool AlwaysLinkIntegrations = false;

  // Properties of the change record (values big-endian).
  static constexpr std::uint16_t kChangePropMergesChanges = 5;  // 1 byte
  static constexpr std::uint16_t kChangePropFileItemCount = 6;  // u32
  static constexpr std::uint16_t kChangePropWorkspace = 12;     // 20-byte identity
  static constexpr std::uint16_t kChangePropSharedFolder = 13;  // 1 byte: Quiet
  // Sets the property of the record's list, replacing a value stored under the id.
  static void SetProperty(VCM::CPropertyList& list, std::uint16_t id, const void* value,
                          std::uint32_t n);

 private:
  // Reports the event of a failed item operation and marks the item failed; false, which the
  // operation returns.
  bool FailItem(VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                std::string_view p3 = {}, std::string_view p4 = {});
  // The parts of Begin (SubmitBegin.cpp). Each answers true after a reported failure.
  bool FailBegin(VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                 std::string_view p3 = {});
  bool BeginInTransaction(const std::string& description, std::uint32_t streamId,
                          std::uint32_t mappingId, const VCM::TIdentity& workspaceIdentity,
                          const VCM::CFilePath& rootPath, const wxDateTime& timestamp,
                          const std::string& clientName, std::uint32_t excludedSharedFolderId,
                          const CArray<std::uint32_t>& taskIds);
  bool CompleteTasks(std::uint32_t streamId, const CArray<std::uint32_t>& taskIds);
  bool BeginReview(const std::string& description, std::uint32_t streamId, std::uint32_t mappingId,
                   const VCM::CFilePath& rootPath);
  // Writes Stream, Config and the new Change, loads the merge paths and takes the first change
  // item number.
  void StoreNewChange();
  // Opens the submit's iterators in Transaction and makes LockProxy for the stream.
  void OpenIterators(std::uint32_t streamId);
  // The reference, or the first of "<reference>-1", "-2", ... that no change holds yet.
  std::string UniqueChangeID(const std::string& reference);
  // The parts of InitFromWSChange (SubmitStored.cpp).
  bool InitFromWSChangeSteps(const VDB::TWSChangeRecord& stored, VDB::TChangeRecord* change);
  // Fills and writes the new change of the stored change (StoreNewChange); false after a
  // reported failure.
  bool WriteStoredChange(const VDB::TWSChangeRecord& stored);
  // Replays the stored change's items through the handler; false when an item's data could
  // not be opened (reported).
  bool ReplayStoredItems(const VDB::TWSChangeRecord& stored);
  // Links the review's issues (properties 34464 + i) to the new change.
  void MoveReviewIssues(const VDB::TWSChangeRecord& stored);
  // Commits an own transaction in one step, clearing the repository's caches.
  void CommitOwnTransaction();
  // The repository's post-submit trigger for Change; a failure is reported as `failureRow`.
  void RunPostSubmitTrigger(VSM::TEventRow failureRow);
  // The parts of Commit (SubmitCommit.cpp).
  bool CommitSteps(bool proceed, bool* empty);
  bool FailPendingAdds();
  bool PerformIssueActions();
  bool WriteTaskHistory();
  void CloseIterators();
  // Aborts and frees an own transaction not yet committed, then clears the caches (records
  // written in it, an issue action's counters among them, may have been put there).
  void AbandonTransaction();

  // The view's repository, kept for the destructor: the view may be gone by then.
  VSM::CRepository* m_repository = nullptr;
  // Begin succeeded, or InitFromWSChange replays the stored change.
  bool m_begun = false;
  // Commit answered true: an own transaction is committed.
  bool m_committed = false;

  // The parts of the cross-reference and required-issue steps.
  bool IsIntegratedBefore(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                          VDB::CIterator& fileRevisions);
  bool HasPermittedIssue(const CArray<std::uint32_t>& types, bool mergedIssuesCount,
                         bool completeOnly, const CArray<std::uint32_t>& fullIssues,
                         const CArray<std::uint32_t>& partialIssues);
  bool PassesTaskRule();
  bool ReportMissingIssue(const CArray<std::uint32_t>& types);

  // ---- file and folder deletes, and what the per-item operations share (SubmitDelete.cpp)
  // Gives the folder its revision of this change unless it has one: the head revision + 1,
  // or, for a folder the stream still sees through a base stream, its own copy of the listing
  // (revision 1) and then revision 2. `revision` is the one the stream sees; it becomes the
  // new one.
  void PrepareFolderRevision(VDB::TFolderRecord& folder, VDB::TFolderRevRecord& revision,
                             std::uint32_t changeRef);
  bool DeleteFileItem(const VCM::CFilePath& path, std::uint32_t clientRevision,
                      const CArray<VCM::TIntegration>& integrations, bool& touched);
  bool DeleteFolderItem(const VCM::CFilePath& path, std::uint32_t excludedSharedFolderId,
                        bool& touched);
  // OutOfDate with the two revisions to the handler, when there is one.
  void NotifyOutOfDate(const VCM::CFilePath& path, std::uint32_t clientRevision,
                       std::uint32_t headRevision);
  // The name events give the client by ("user@host"); empty without a connection.
  std::string ClientUserName() const;
  // The session user's rights on a file or folder of the stream: its own access list when
  // it has one (the stream's record, else its nearest base stream's, as the stream sees it),
  // else `access` (the list of the folders on its path), which takes the list used.
  std::uint32_t FileRights(std::uint32_t fileId, TAccessList& access);
  // Whether the session user may read the item at the path of the stream (a file of that id,
  // or with fileId 0 the folder the path names), read in the sequence's transaction. A place
  // that cannot be found counts as unreadable.
  bool MayReadItem(const VCM::CFilePath& path, std::uint32_t fileId);
  std::uint32_t FolderRights(std::uint32_t folderId, TAccessList& access);
  // A lock on the file held by another client or workspace than this submit's: `holder` names
  // it, and the handler is told (FileLocked).
  bool FindOtherLock(std::uint32_t fileId, const VCM::CFilePath& path, std::string& holder);

  // ---- the file edit and its completion (SubmitEditFile.cpp)
  bool EditFileStartItem(std::uint32_t clientRevision, const VCM::CFilePath& path,
                         const VCM::CFilePath& renamePath, const TSha1* hash,
                         const wxDateTime& time, const std::string& fileType,
                         const CArray<VCM::TIntegration>& integrations, bool reinstate,
                         bool alreadyCompressed, bool& touched);
  // The rename's destination folder lists its name for another file.
  bool RenameTargetTaken(const VCM::CFilePath& renamePath, std::uint32_t fileId,
                         VDB::TFolderRevRecord& folderRevision, const VCM::CFilePath& path);
  // Moves the file's entry from the folder revision of this change to its new name, in the
  // same folder or in the destination folder's revision of this change.
  bool MoveFileEntry(std::uint32_t fileId, const VCM::CFilePath& path,
                     const VCM::CFilePath& renamePath, VDB::TFolderRevRecord& folderRevision);
  // When the integrated revision holds the edit's content (same hash), FileRev takes it by a
  // fast copy, once, and the upload is dropped (needData false). False when the copy failed.
  bool ContentOfIntegration(const VCM::TIntegration& entry, std::uint32_t revision,
                            bool preservesTime, bool& needData);
  bool EditFileEndItem();
  // Stores the text rebuilt from a forward delta as FileRev's full text and checks its hash.
  bool StoreRebuiltText(const std::uint8_t* text, std::size_t length, const std::string& where);
  // The previous revision gives up its full text: for the reverse delta (unless it is a
  // checkpoint or holds no full text), or for nothing with a head-only file type.
  bool ReplacePreviousText(bool headOnly, const std::uint8_t* delta, std::size_t length,
                           const std::string& where);

  // After a failed Begin: an own transaction is given up with its iterators and lock proxy.
  void ReleaseFailedBegin();

  // ---- the linked-folder copy (SubmitLinkedCopy.cpp)
  // Copies the source folder's sub-folders (first) and files into the target folder, and
  // collects what the target holds that the source does not. False after a reported failure.
  // `access` is the list in force at the source folder: a sub-folder or file the session's
  // user may not read under the list that applies to it refuses the copy (E0427, E0429 with
  // its source path), since nothing of the source's lists follows its content to the target.
  // `targetFolders` holds the folders the copy has written into so far (the target first): a
  // source read at its head that holds one of them refuses the copy (E0427), which would
  // otherwise copy its own output again and again.
  bool CopyLinkedFolderTree(const VDB::TStreamRecord& sourceStream, std::uint32_t sourceFolderId,
                            const VCM::CFilePath& sourcePath, std::uint32_t targetFolderId,
                            const VCM::CFilePath& targetPath, std::uint32_t asOf,
                            const TAccessList& access, CArray<TFileOrigin>& origins,
                            CArray<VCM::CFilePath>& folderPaths,
                            CArray<std::uint32_t>& targetFolders);
  // The target's files that the source listing lacks become origins; its sub-folders that the
  // source lacks are collected with everything below them, deepest first.
  void CollectTargetLeftovers(VDB::TFolderRevRecord& source, std::uint32_t targetFolderId,
                              const VCM::CFilePath& targetPath, CArray<TFileOrigin>& origins,
                              CArray<VCM::CFilePath>& folderPaths);
  // The source file's head in the source stream (as of the change asOf when not 0) copied to
  // the target path by CopyFileRevision.
  bool CopyLinkedFile(const VDB::TStreamRecord& sourceStream, std::uint32_t fileId,
                      const VCM::CFilePath& targetPath, std::uint32_t asOf,
                      CArray<TFileOrigin>& origins);

  // ---- the parts of the per-item operations (SubmitAddFolder.cpp, SubmitAddFile.cpp,
  // SubmitCopyRevision.cpp) ----
  // A new name (of an add, a rename or move destination, a copy) must be a valid item path
  // (VCM::CFilePath::IsValidItemPath): otherwise the handler hears ParentFolderMissing with the
  // path, E0399 is reported and the item fails before anything is written.
  bool CheckNewName(const VCM::CFilePath& path);
  // The handler's OnFailure for one failed check, when there is a handler.
  void NotifyFailure(SubmitFailureKind kind, const VCM::CFilePath& path, std::uint32_t value = 0,
                     bool isAdd = true);
  // How ReviseParentFolder ended: the folder record, or the inherited revision it copies, could
  // not be read again (the caller reports its event and fails the item).
  enum class EParentRevision { kRevised, kInheritedMissing, kOwnMissing };
  // Writes `revision`, a folder revision the stream sees with its listing already changed in
  // memory, as the folder's revision of this change: the revision of this change updated when
  // there is one; else the next revision of the stream's own line; else, for a folder the
  // stream inherits, revision 1 (the inherited content as of the stream's creation) and
  // revision 2 (the changed one), the stream joining the folder's Streams.
  EParentRevision ReviseParentFolder(VDB::TFolderRecord& folder, VDB::TFolderRevRecord& revision);
  // Lists the pending adds that are direct children of the new folder in its first revision,
  // points their change items at it and takes them off the pending lists.
  void CompletePendingChildren(const VCM::CFilePath& path, std::uint32_t folderId,
                               VDB::TFolderRevRecord& revision);
  // The folder that holds the path's last component in the stream, with its record and
  // revision and the access list in force there; 0 when a folder on the way is missing.
  std::uint32_t FindParentFolder(const VCM::CFilePath& path, VDB::TFolderRecord& folder,
                                 VDB::TFolderRevRecord& revision, TAccessList* access,
                                 bool lock = false);
  // Whether the session user holds the folder right under the access list.
  bool HasFolderRight(const TAccessList& access, std::uint32_t right) const;
  // Whether a rename may put the file at the path: in another folder it needs the right to add
  // a file there, under that folder's list as an add would (a missing folder is reported where
  // the move needs it). A refusal is notified and reported.
  bool MayRenameInto(const VCM::CFilePath& renamePath, const VCM::CFilePath& path);
  // One chunk of an item's content into WriteStream (none held: the content is not wanted).
  // A write that throws reports the event with the path, StreamName and the message.
  bool WriteItemData(const VCM::CByteBuffer& chunk, VSM::TEventRow failureRow,
                     const VCM::CFilePath& path);
  // Takes the next change item number into a fresh ChangeItem of the type for the path.
  void NewChangeItem(std::uint16_t type, std::uint32_t folderId, std::uint32_t fileId,
                     const VCM::CFilePath& path);
  // Takes the next review item number into a fresh ReviewItem of the type for the path, with
  // the lock flags every review item carries.
  void NewReviewItem(std::uint16_t type, std::uint32_t folderId, std::uint32_t fileId,
                     const VCM::CFilePath& path);
};

}  // namespace KORVAN::VSO
