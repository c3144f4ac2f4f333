#pragma once
// CChangeItemSyncEnum: the change item sync target (ObjectKind 37), one per repository view.
// It keeps the server's copy of a client workspace's pending work (its current changeset, its
// locks, its shelvesets with their file data) in step with the workspace, and gives the
// workspace the lock state of its stream and the notices about its finished reviews. Every
// write to the workspace change tables goes through a CLockProxy, which mirrors it into the
// streams linked by shared folders.
//
// Requests (message id = code; integers big-endian; string = u16 byte count + UTF-8; identity
// = 20 raw bytes; path = u16 byte count + serialised path). "R" marks requests that need the
// ready flag: without it they are ignored, or answered with status 1 where they have a reply.
// Replies go out as the code | 0x8000.
//
//   CODE  BODY                                                    REPLY
//   0     u32 stream, client identity, workspace identity, path   none (long wait)
//   13    as 0; from 2011.1.0, when bytes remain: bool exclusive  u8 0 begun, 6 busy, 1 failed
//   1  R  string change, string description, u8 action           none
//   2  R  string change, u32 Item, u8 action, u16 Type,           none
//         u32 LockFlags, u32 File, u32 Folder, path Path,
//         path RenamePath, string MIME; from 2006.2.1 u32 base revision
//   11 R  string change, u32 Item                                 none
//   6  R  u32 base revision, u8 forward delta, string change,     none
//         u32 Item
//   7  R  byte field (u16 word: bit 15 snappy, bits 0-14 size)    none
//   8  R  (empty)                                                 none
//   3     (empty)                                                 u8 0 committed, 1 abandoned
//   4     u32 stream, workspace identity, u32 last action id,     none (lock download)
//         u32 last client identity id, u32 maximum entries;
//         from 2007.3.0 u32 lock generation; when bytes remain bool full reload
//   5  R  u32 workspace change id                                 u8 0, 1, 4 refused
//   9  R  string change, u8 release ownership                     u8 0 or 1; from 2010.1.4 u32 id
//   10 R  u32 workspace change id                                 u8 0, 1, 4 refused
//   12 R  u32 workspace change id                                 u8 0 or 1
//   14    u32 stream, u32 last change number; from 2007.3.0       none (notices)
//         client identity, workspace identity
//   15    (empty)                                                 u8 0 or 1
//   16    u32 stream, client identity, workspace identity         none
//
// Messages sent by the target (each a buffer of its own):
//
//   MESSAGE  BODY
//   3        string change                                 a change action was refused
//   4        string change, u32 Item, u32 File, path Path  an item action was refused
//   5        as 4                                          the file is locked by another workspace
//   6        as 4                                          the file is changed elsewhere and the
//                                                          request asks for a lock
//   10       as 4, then u8 1 when a lock was asked, else 0 the base revision is out of date
//   1        identity, string HostName, string UserName    lock download: a client identity
//   13       (empty)                                       lock download: full reload follows
//   0        client identity, workspace identity, u32 File, lock download: one lock entry
//            u8 flags, u16 action
//   7, 8, 9  u32 File                                      lock download: action 3, 4 or 6 hit
//                                                          an item of the asking workspace
//   2        u32 last action id, u32 last client identity  lock download: the end
//            id, u32 lock generation
//   16       (empty)                                       lock download failed
//   14, 15   string short description, string change       notices: review submitted / rejected
//   12       u32 change number, u32 count, count × u32     notices: files changed by a change
//   11       u32 newest change number                      notices: the end
//
// States of one sync:
//   closed --BeginSync--> open, ready, not refused, an empty journal
//   open --a change, item, shelve or file data report--> open: the report is checked against
//        what is stored (its notices go out at once) and kept in the journal
//   open --a notice--> refused (stays until the next BeginSync; nothing more is kept)
//   any --a failure inside an operation--> not ready (until BeginSync or a lock download)
//   open --UpdateShelveset--> open, an empty journal: the reports kept so far and the
//        shelveset update are applied and committed together (see CommitReports)
//   open --FinaliseSync--> closed: ready and not refused, the kept reports are applied in one
//        transaction and committed (answer 0); otherwise, or when applying them met a notice or
//        a failure, nothing of them is stored (answer 1)
//   open --BeginSync--> the kept reports are dropped, a new sync opens
// Transactions: a sync holds none while it waits for its client. The begin tries the
// repository's transaction (with exclusive use when asked) to answer busy at once, and lets it
// go before it answers; the finalise applies the kept reports in one transaction with the
// begin's wait, taking the lock takers' turn (CLockProxy::TakeLockTakersTurn) before its first
// write and checking every report again: whatever another sync committed meanwhile (a lock on
// the same file) refuses the report then, with its notice before the finalise's answer. A
// client that stops in the middle of a sync thus delays no other session, and two syncs that
// lock one file still go one at a time from their check to their commit.
// Item and change requests made without a begin work on a proxy without a transaction (for
// stream 0); the back end writes them at once.
//
// Peers: a request that names a client identity (begin, notices, finished reviews) must name
// the session's own identity, unless the user holds policy 15 "Changeset Administration"; an
// all-zero identity names no workspace and passes, except in the begin of a sync on a stream,
// which needs both identities (shelvesets released from their workspace have none). A refused request changes nothing, reports
// event 977 and answers 1 where it has a reply; a refused begin also clears the ready flag, so
// that the reports after it are ignored, and refused notices leave out the review notices (the
// stream's changed files are anyone's). Detaching a shelveset (12) needs the right to delete it.
// A workspace change of a stream the user may not see is not his to act on, whatever his
// policies; another user's needs policy 15 and the edit right where its items lie.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vcm/TIdentity.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VCM {
class CBuffer;
class CByteBuffer;
}  // namespace KORVAN::VCM
namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VFH {
class CWriteStream;
}
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CLockProxy;
class CReposView;
class CSyncJournal;

namespace ChangeItemSyncRequest {
inline constexpr std::uint16_t kBeginSync = 0;
inline constexpr std::uint16_t kChangeAction = 1;
inline constexpr std::uint16_t kItemAction = 2;
inline constexpr std::uint16_t kFinaliseSync = 3;
inline constexpr std::uint16_t kDownloadLocks = 4;
inline constexpr std::uint16_t kDeleteCurrentChangeset = 5;
inline constexpr std::uint16_t kBeginFileData = 6;
inline constexpr std::uint16_t kFileData = 7;
inline constexpr std::uint16_t kEndFileData = 8;
inline constexpr std::uint16_t kUpdateShelveset = 9;
inline constexpr std::uint16_t kDeleteShelveset = 10;
inline constexpr std::uint16_t kShelveItem = 11;
inline constexpr std::uint16_t kRemoveShelvesetOwnership = 12;
inline constexpr std::uint16_t kBeginSyncShortWait = 13;
inline constexpr std::uint16_t kWorkspaceNotices = 14;
inline constexpr std::uint16_t kResetServerLocks = 15;
inline constexpr std::uint16_t kDeleteFinishedReviews = 16;
}  // namespace ChangeItemSyncRequest

namespace ChangeItemSyncMessage {
inline constexpr std::uint16_t kLockEntry = 0;
inline constexpr std::uint16_t kClientIdentity = 1;
inline constexpr std::uint16_t kLocksEnd = 2;
inline constexpr std::uint16_t kChangeRefused = 3;
inline constexpr std::uint16_t kItemRefused = 4;
inline constexpr std::uint16_t kLockedElsewhere = 5;
inline constexpr std::uint16_t kInUseElsewhere = 6;
inline constexpr std::uint16_t kOwnItemReleased = 7;
inline constexpr std::uint16_t kOwnShelvesetDeleted = 8;
inline constexpr std::uint16_t kOwnChangesetDeleted = 9;
inline constexpr std::uint16_t kOutOfDate = 10;
inline constexpr std::uint16_t kNoticesEnd = 11;
inline constexpr std::uint16_t kChangedFiles = 12;
inline constexpr std::uint16_t kGenerationChanged = 13;
inline constexpr std::uint16_t kReviewSubmitted = 14;
inline constexpr std::uint16_t kReviewRejected = 15;
inline constexpr std::uint16_t kLocksFailed = 16;
}  // namespace ChangeItemSyncMessage

// The state of a workspace change whose review was submitted.
inline constexpr std::uint32_t kReviewStateSubmitted = 2;

// Status bytes of the replies.
namespace ChangeItemSyncStatus {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kRefused = 4;
inline constexpr std::uint8_t kBusy = 6;
}  // namespace ChangeItemSyncStatus

// Whether the workspace change is the session's own: its client identity record names the
// session's client (user "@" host). Read in the transaction.
bool IsOwnWorkspaceChange(CReposView& view, const VDB::TWSChangeRecord& change,
                          VDB::CTransaction& transaction);
// Whether the view's user may remove the workspace change (delete it or one side of it, detach
// it from its workspace): it lies in a stream he may see (stream 0 names none), and it is his
// own, or he holds policy 15 "Changeset Administration" and may act on every item of it where
// it lies (CReposView::MayActOnWorkspaceItem). Read in the transaction.
bool MayRemoveWorkspaceChange(CReposView& view, const VDB::TWSChangeRecord& change,
                              VDB::CTransaction& transaction);

class CChangeItemSyncEnum : public VSM::CMsgTarget {
 public:
  // The begin's waits: request 0 waits long, request 13 short.
  static constexpr std::uint32_t kLongWaitMs = 15000;
  static constexpr std::uint32_t kShortWaitMs = 1000;
  // The maintenance operations' own transactions.
  static constexpr std::uint32_t kOwnTransactionTimeoutMs = 60000;

  // Registers the target with the view's connection and announces it.
  explicit CChangeItemSyncEnum(CReposView& view);
  // Deletes the lock proxy, the open data stream and the journal: an unfinished sync is
  // abandoned.
  ~CChangeItemSyncEnum() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  bool IsReady() const { return m_ready; }
  bool IsRefused() const { return m_refused; }
  // A sync is begun and not yet finalised.
  bool IsSyncOpen() const { return m_journal != nullptr; }
  // A transaction is open: only while a request applies the sync's reports.
  bool HasTransaction() const { return m_transaction != nullptr; }

 private:
  // ---- sync (CChangeItemSyncEnum.cpp) ----
  std::uint8_t BeginSync(bool longWait, bool exclusive);
  std::uint8_t FinaliseSync();
  // While a sync is open (and its reports are not being applied): runs `check` on what is
  // stored, with every write left out, so that the report's notices go out now, and keeps the
  // request in the journal unless the sync can no longer commit; true. A journal that does not
  // take the request fails the sync with `failedRow`. Otherwise false: the caller applies the
  // report.
  bool KeepReport(const VCM::CBuffer& request, VSM::TEventRow failedRow,
                  const std::function<void()>& check);
  // Applies the kept reports, then `more`, in one transaction with the begin's wait and
  // exclusive use, and commits it when the sync is still ready and not refused; the journal is
  // empty afterwards. True when committed. A failure clears ready and reports event 1139.
  bool CommitReports(const std::function<void()>& more);
  // The folder of the journals: "sync-temp" below the server's data folder, made private.
  std::string JournalFolder() const;
  void AddChangeAction(const std::string& name, const std::string& description,
                       std::uint8_t action);
  void ReleaseChangeItems(const VDB::TWSChangeRecord& change);
  void AddItemAction(const std::string& name, const VDB::TWSChangeItemRecord& reported,
                     std::uint8_t action);
  void ShelveItem(const std::string& name, std::uint32_t item);
  void BeginFileData(std::uint32_t baseRevision, bool forwardDelta, const std::string& name,
                     std::uint32_t item);
  void WriteFileData(const VCM::CByteBuffer& bytes);
  void EndFileData();

  // ---- maintenance (ChangeItemSyncMaintenance.cpp) ----
  std::uint8_t DeleteCurrentChangeset(std::uint32_t id);
  // What removes one side of a workspace change (ChangeItemSyncMaintenance.cpp), and the
  // removal in an own transaction, of a workspace change the user may remove.
  struct TSideRemoval;
  std::uint8_t RemoveSide(std::uint32_t id, const TSideRemoval& side);
  // Whether the target's own sync is open, which a transaction of the operation's own would wait
  // for: the operation then fails (the failure row, with SyncMessages::kBesideOwnSync).
  bool BesideOwnSync(VSM::TEventRow failedRow);
  std::uint8_t UpdateShelveset(const std::string& name, bool release, std::uint32_t& id);
  std::uint8_t DeleteShelveset(std::uint32_t id);
  std::uint8_t RemoveShelvesetOwnership(std::uint32_t id);
  std::uint8_t ResetServerLocks();
  void DeleteFinishedReviews(std::uint32_t stream, const VCM::TIdentity& client,
                             const VCM::TIdentity& workspace);
  // Reads workspace change `id` through the lock proxy; a missing one reports `missingRow`
  // with the id.
  bool ReadChangeById(std::uint32_t id, VDB::TWSChangeRecord& change, bool forUpdate,
                      VSM::TEventRow missingRow);

  // ---- downloads (ChangeItemSyncDownloads.cpp) ----
  struct TLockRequest {
    std::uint32_t Stream = 0;
    VCM::TIdentity Workspace;
    std::uint32_t LastAction = 0;
    std::uint32_t LastIdentity = 0;
    std::uint32_t MaxEntries = 0;
    std::uint32_t Generation = 0;
    bool FullReload = false;
  };
  void DownloadServerLocks(TLockRequest request);
  void SendWorkspaceNotices(std::uint32_t stream, std::uint32_t lastChange,
                            const VCM::TIdentity& client, const VCM::TIdentity& workspace,
                            bool withReviews);

  // ---- shared parts ----
  // Reads the request and runs its operation; codes the target does not know are ignored.
  void Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);
  // Whether the identity names this session's client, no client at all, or the user may act
  // for any client (policy 15).
  bool MayActFor(const VCM::TIdentity& client);
  // The lock proxy, made when there is none: without a transaction, for the sync's stream while
  // a sync is open (its checks), for stream 0 otherwise.
  CLockProxy& EnsureLockProxy();
  // Replaces the lock proxy by one for the stream in an operation's own transaction.
  void AttachLockProxy(std::uint32_t stream, VDB::CTransaction* transaction);
  // The cached workspace change of the target's stream, client and workspace named `name`:
  // looked up (and added as a current changeset when missing, unless a report is only being
  // checked: its ID is then 0) unless it is the cached one.
  void SelectWSChange(const std::string& name);
  // The workspace change of the target's stream, client and workspace named `name`.
  bool FindOwnWSChange(const std::string& name, VDB::TWSChangeRecord& change, bool forUpdate);
  // Item `number` of the workspace change named `name`, read for update; false when either is
  // missing.
  bool FindOwnItem(const std::string& name, std::uint32_t number, VDB::TWSChangeRecord& change,
                   VDB::TWSChangeItemRecord& item);
  // The items of a workspace change, in item order, read without a lock in the lock proxy's
  // transaction. The operations walk this copy, so that no walk runs over rows it changes.
  std::vector<VDB::TWSChangeItemRecord> ReadItems(std::uint32_t wsChange);
  // Reads the item (WSChange, Item) again, for update when the proxy has a transaction; false
  // when it is gone.
  bool ReadItemForUpdate(VDB::TWSChangeItemRecord& item);
  // Applies and (with log) records an item action through the lock proxy; nothing while a
  // report is only being checked.
  void ApplyItemAction(VDB::TWSChangeRecord& change, VDB::TWSChangeItemRecord& item,
                       std::uint16_t action, bool log);
  // Adds a new workspace change in the lock proxy's transaction; the table gives its ID.
  void AddWSChange(VDB::TWSChangeRecord& change);
  // Whether the reported base revision is older than the stream's head of the file.
  bool IsOutOfDate(const VDB::TWSChangeItemRecord& reported);
  // Sends a notice about an item: message 4, 5, 6 or 10 (with the lock byte). While the kept
  // reports are applied, a message 10 that refuses nothing is not sent again: the check of the
  // report told it.
  void SendItemNotice(std::uint16_t message, const std::string& name,
                      const VDB::TWSChangeItemRecord& item);
  void SendOutOfDate(const std::string& name, const VDB::TWSChangeItemRecord& item, bool lock);
  // Reports a failure of an operation and clears the ready flag.
  void Fail(VSM::TEventRow row, const std::string& text);
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;
  VSM::CConnection* GetClient() const;

  CReposView& m_view;
  VDB::TStreamRecord m_stream;
  VCM::TIdentity m_client;
  VCM::TIdentity m_workspace;
  // The transaction in which a request applies the sync's reports; none between requests.
  std::unique_ptr<VDB::CTransaction> m_transaction;
  VDB::CIterator m_files;
  VDB::TWSChangeRecord m_change;
  VDB::TFileRecord m_file;
  bool m_ready = true;
  bool m_refused = false;
  std::unique_ptr<VFH::CWriteStream> m_data;
  std::unique_ptr<CLockProxy> m_lockProxy;
  // The reports of the open sync; none while no sync is open.
  std::unique_ptr<CSyncJournal> m_journal;
  // The begin's wait and exclusive use, for the transaction that applies the reports.
  std::uint32_t m_wait = kLongWaitMs;
  bool m_exclusive = false;
  // A report is being checked (nothing is written) or the kept reports are being applied.
  bool m_checking = false;
  bool m_applying = false;
};

}  // namespace KORVAN::VSO
