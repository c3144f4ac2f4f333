#pragma once
// CLockProxy: the one way to read and write the workspace state clients keep on the server for
// one stream: workspace changes ("workspace_change": pending changesets, locks, shelvesets),
// their items ("workspace_changeitem2") and the item action log ("workspace_changeitemaction")
// from which other workspaces bring their view of the stream up to date.
//
// Mirroring. A workspace change, or an item, that lies inside a shared folder is repeated in the
// stream on the folder's other side, so that a lock taken on one side is seen on the other:
//   - the mirror of a workspace change named N is named "<base>#<path>", where <base> is N up to
//     its last '#' (all of N without one) and <path> is the folder's path on the other side in
//     Windows form ("\Lib\Shared"); when no change of that name exists and N has a '#', the
//     bare base is looked for, which finds the change a mirror was made from;
//   - a mirror change carries property 10 (the shared folder it was made through); a mirrored
//     item carries its item property 1 (the same). Changes without property 10 are never
//     touched by the mirroring of changes.
// Each proxy remembers the shared folder it was reached through (0 for a proxy made for the
// stream itself) and never looks back through it; updates and deletes of changes also carry a
// CVisitedComponents set through the whole recursion, so every cycle of shared folders ends.
//
// Transactions: every iterator is opened in the transaction given to the constructor (none is
// allowed for reading). The proxy writes only inside it and never commits or aborts it. Rows
// are read for update where they are about to change, so two sessions changing the same
// workspace change serialise on the database's locks.
//
// Checks that come before a write (another session's lock or current item on a file, a free
// workspace change name) look at committed rows, and two transactions checking at once would
// both pass and then write rows of their own that the other never saw (two exclusive locks on
// one file, two changes of one name). So each such check first writes the repository's
// configuration record, unchanged, in the transaction (TakeLockTakersTurn): lock takers of one
// repository then go one at a time from their first check to their commit or abort, on every
// back end, and the later one's check sees what the earlier one committed. A direct submit
// writes that record in its begin already. Taking the turn before the transaction's first
// other write keeps every lock taker's order the same (no deadlock between two of them).
// Without a transaction nothing is taken. The turn is held until the transaction ends, and
// every write of the repository that needs the record waits for it meanwhile: a lock taker's
// transaction therefore never waits for a client (the change item sync checks its reports as
// they come and takes the turn only in the short transaction of its finalise).
//
// Missing records are results: an operation answers false or passes the record over. Table
// exceptions pass to the caller, whose transaction is then dropped.
//
// A proxy is used by one thread and lives for one request or one step of a submit.

#include <cstdint>
#include <functional>
#include <string>

#include "vcm/CArray.h"
#include "vcm/TIdentity.h"
#include "vdb/CIterator.h"

namespace KORVAN::VDB {
class CTransaction;
struct TStreamComponentRecord;
struct TWSChangeItemRecord;
struct TWSChangeRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VRO {
struct TComponent;
}

namespace KORVAN::VSO {

class CReposView;

// Item action codes of ApplyItemAction. The code is also what the action log records and what
// the lock download reports to other workspaces.
namespace ItemAction {
inline constexpr std::uint16_t kAdd = 0;
inline constexpr std::uint16_t kUpdate = 1;
inline constexpr std::uint16_t kDelete = 2;
// No change to the item row: items of a current changeset deleted or released on the server.
inline constexpr std::uint16_t kCurrentReleased = 3;
// No change to the item row: items of a deleted shelveset.
inline constexpr std::uint16_t kShelvesetDeleted = 4;
// Delete an item that came in through a shared folder, update one of the stream itself.
inline constexpr std::uint16_t kTakeOver = 5;
// Delete: items of a deleted current changeset.
inline constexpr std::uint16_t kCurrentDeleted = 6;
}  // namespace ItemAction

// The shared folders one recursive update or delete of a workspace change has crossed.
class CVisitedComponents {
 public:
  bool Contains(std::uint32_t componentId) const;
  void Add(std::uint32_t componentId);

 private:
  CArray<std::uint32_t> m_ids;
};

class CLockProxy {
 public:
  // Opens every iterator in the transaction (or without one). reachedThroughId is the shared
  // folder this proxy was made through, 0 for the stream itself.
  CLockProxy(CReposView& view, std::uint32_t streamId, VDB::CTransaction* transaction,
             std::uint32_t reachedThroughId = 0);
  CLockProxy(const CLockProxy&) = delete;
  CLockProxy& operator=(const CLockProxy&) = delete;
  virtual ~CLockProxy();

  // Releases every iterator early (the destructor closes what is still open). A closed proxy
  // must not be used again.
  void CloseIterators();

  std::uint32_t GetStreamId() const { return m_streamId; }
  std::uint32_t GetReachedThroughId() const { return m_reachedThroughId; }
  VDB::CTransaction* GetTransaction() const { return m_transaction; }

  // ---- workspace changes ----

  // The workspace change of the record's StreamID, Client and Workspace whose Change equals
  // the record's exactly (case-sensitive); on success the record becomes the stored one.
  bool FindWSChange(VDB::TWSChangeRecord& record, bool forUpdate);
  // The mirror of `mirrored` on the second side of the shared folder: the record is set to
  // the second stream, the mirrored change's Client and Workspace and the mirror name (or, when
  // that is missing and the name has a '#', its base). True when found (the record is then the
  // stored one); otherwise the record keeps the last name tried.
  bool FindMirroredWSChange(VDB::TWSChangeRecord& record, bool forUpdate,
                            const VRO::TComponent& component, const VDB::TWSChangeRecord& mirrored);
  // The workspace change with the record's ID.
  bool ReadWSChangeById(VDB::TWSChangeRecord& record, bool forUpdate);
  // Writes the record (found by its ID) and then updates its mirrors in every linked stream:
  // Description, Path, Timestamp and Props are copied; the mirror keeps its property 10, loses
  // the shelveset bit and has no review. False (and nothing written) when the record is gone.
  // `lock` is passed to the table's update. A given visited set is shared with the caller.
  bool UpdateWSChange(VDB::TWSChangeRecord& record, bool lock,
                      CVisitedComponents* visited = nullptr);
  bool UpdateWSChangeById(VDB::TWSChangeRecord& record, CVisitedComponents* visited = nullptr);
  // Deletes the record (found by its ID), then its mirrors (DeleteMirroredWSChanges). The items
  // are left to the caller. False when the record is gone.
  bool DeleteWSChange(const VDB::TWSChangeRecord& record, CVisitedComponents* visited = nullptr);
  bool DeleteWSChangeById(const VDB::TWSChangeRecord& record,
                          CVisitedComponents* visited = nullptr);
  // Deletes the mirrors of the record in the linked streams, recursively, leaving the record.
  void DeleteMirroredWSChanges(const VDB::TWSChangeRecord& record,
                               CVisitedComponents* visited = nullptr);
  // Deletes the workspace change and all its items; the stored content of shelved items
  // (kItemShelved) is discarded first. Nothing is mirrored. False when there is no such change.
  bool DeleteWSChangeAndItems(std::uint32_t wsChangeId);
  // The record's Change when its stream, client and workspace have no change of that name,
  // else "<name>-<n>" with the first free n from 1.
  std::string MakeUniqueWSChangeName(const VDB::TWSChangeRecord& record);
  // The item (WSChange and Item as given) of an existing workspace change; `streamId` receives
  // the change's StreamID.
  bool FindWSChangeItem(std::uint32_t wsChangeId, std::uint32_t& streamId,
                        VDB::TWSChangeItemRecord& item);
  std::uint32_t CountWSChangeItems(std::uint32_t wsChangeId);

  // ---- holders of a file's items in this stream ----

  // "user@host" (current changesets named by their client) and "Shelveset/<id>" per item,
  // joined with ",", and "[Unknown]" once at the end when a holder could not be found. Bit 0x2
  // of `flags` is set when any item is locked (kItemLocked).
  void GetFileHolders(std::uint32_t fileId, std::string& text, std::uint16_t& flags);
  // The first item locked (kItemLocked or kItemKeepLock) by another workspace than the given
  // one: `holder` is "user@host" or "[Unknown]", `detail` the workspace change's name. A caller
  // without a client identity (all zero) has no own items and does not conflict with items
  // that only keep their lock.
  bool FindConflictingLock(std::uint32_t fileId, std::string& holder, std::string& detail,
                           const VCM::TIdentity& client, const VCM::TIdentity& workspace);
  // True when an item of another workspace change than `ownWSChangeId` is part of a current
  // changeset (kItemCurrent); `alsoLocked` is set when such an item is also locked.
  bool IsLockedByOther(std::uint32_t fileId, bool& alsoLocked, std::uint32_t ownWSChangeId);
  // Waits for the lock takers of the repository ahead of this transaction (see Transactions
  // above); the check functions call it themselves. Once per proxy.
  void TakeLockTakersTurn();

  // ---- the action log ----

  // Starts a new generation of the action log: the repository configuration's generation
  // (property 15, 1 when absent) goes up by one and the log is emptied. True only when there
  // is no configuration record (nothing changed).
  bool ResetItemActions();
  // Keeps only shelvesets: each loses kWSChangeCurrent and has its items logged again as
  // action 0; every other workspace change is deleted with its items.
  void KeepOnlyShelvesets();

  // ---- items ----

  // Applies the action code to the item (kAdd gives it its ID), logs it when asked, and then
  // repeats it in every stream linked by a shared folder that contains the item's path.
  // `lock` is passed to the table's add and update.
  void ApplyItemAction(const VDB::TWSChangeRecord& change, VDB::TWSChangeItemRecord& item,
                       std::uint16_t action, bool log, bool lock);
  // Repeats an action in the linked streams (the second half of ApplyItemAction).
  void MirrorItemAction(const VDB::TWSChangeRecord& change, const VDB::TWSChangeItemRecord& item,
                        std::uint16_t action, bool log, bool lock);
  // On a proxy for the component's second stream: applies the action to the mirror of the item
  // (which lies in the component's first stream) there, making the mirror change as needed.
  void MirrorItem(const VRO::TComponent& component, const VDB::TWSChangeRecord& change,
                  const VDB::TWSChangeItemRecord& item, std::uint16_t action, bool log, bool lock);
  // Removes every item of the file in this stream: each is deleted with a logged, mirrored
  // kDelete; whatever is left is then deleted here alone, with a kDelete log entry.
  void ReleaseFileItems(std::uint32_t fileId);
  // For a shared folder just created (on a proxy for its destination stream made through it):
  // mirrors the current-changeset items (kItemCurrent) inside its source folder.
  void MirrorComponentLocks(const VDB::TStreamComponentRecord& record);
  // For a shared folder being deleted (on a proxy for the component's first stream made
  // through it): items inside the first side's folder that came in through it are deleted
  // there, and the mirrors of the others are deleted on the second side.
  void RemoveComponentLocks(const VRO::TComponent& component);

 private:
  // Logs one action row for the item of the change.
  void LogItemAction(const VDB::TWSChangeRecord& change, const VDB::TWSChangeItemRecord& item,
                     std::uint16_t action);
  // The holder text of a workspace change's client: "user@host", or false when the identity is
  // not known.
  bool DescribeClient(const VCM::TIdentity& client, std::string& text);
  using MirrorVisitor =
      std::function<void(CLockProxy& proxy, VDB::TWSChangeRecord& mirror, CVisitedComponents&)>;
  // Calls `visit` for the mirror of the record in each stream linked to the record's stream by
  // a shared folder not crossed yet, with a proxy for that stream; the mirror is read for
  // update (byId: found, then read again by its ID). The shared folders are looked up in the
  // transaction or outside it.
  void ForEachMirror(const VDB::TWSChangeRecord& record, bool byId, bool lookUpInTransaction,
                     CVisitedComponents* visited, const MirrorVisitor& visit);
  // The mirror-update and mirror-delete walks of UpdateWSChange and DeleteWSChange; byId for
  // UpdateWSChangeById and DeleteWSChangeById, which look the shared folders up outside the
  // transaction.
  void UpdateMirrors(const VDB::TWSChangeRecord& record, bool byId, bool lock,
                     CVisitedComponents* visited);
  void DeleteMirrors(const VDB::TWSChangeRecord& record, bool byId, CVisitedComponents* visited);

  CReposView& m_view;
  std::uint32_t m_streamId;
  VDB::CTransaction* m_transaction;
  std::uint32_t m_reachedThroughId;
  bool m_hasTurn = false;
  VDB::CIterator m_changesByName;     // "workspace_change" index 1
  VDB::CIterator m_changesById;       // "workspace_change" index 0
  VDB::CIterator m_mirrorsById;       // "workspace_change" index 0, for the mirrors' reads
  VDB::CIterator m_itemsByChange;     // "workspace_changeitem2" index 1
  VDB::CIterator m_itemsByFile;       // "workspace_changeitem2" index 2
  VDB::CIterator m_itemsById;         // "workspace_changeitem2" index 0
  VDB::CIterator m_actions;           // "workspace_changeitemaction" index 0
  VDB::CIterator m_clientIdentities;  // "clientidentity" index 1
};

}  // namespace KORVAN::VSO
