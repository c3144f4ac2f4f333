// CChangeItemSyncEnum: the maintenance of workspace changes: current changesets and shelvesets
// deleted, shelvesets made from a workspace change or detached from their workspace, finished
// reviews deleted, and the reset of every server-side lock.
//
// Each operation but UpdateShelveset runs in a transaction of its own, with a lock proxy built
// on it that is dropped when the operation ends, whatever the outcome: afterwards the target has
// no lock proxy until a request builds one. Beside the target's own open sync such a transaction
// would wait for the sync's, which only this connection's later requests can end (on SQLite
// every transaction holds the write lock; on native, an exclusive sync, or one whose pages the
// operation needs): the operation fails at once instead, on every back end alike, and the sync
// with it.
//
// Rights: no operation acts on a workspace change of a stream the user may not see; removing
// another user's work needs policy 15 "Changeset Administration" and the edit right at every
// place its items name (MayRemoveWorkspaceChange); deleting a current changeset needs the
// policy in any case.

#include <memory>
#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "serverobjects/sync/Messages.h"
#include "serverobjects/sync/SyncWire.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VSO {

namespace {

// Review states of finished reviews.

// Drops the operation's lock proxy when the operation ends.
class CProxyScope {
 public:
  explicit CProxyScope(std::unique_ptr<CLockProxy>& proxy) : m_proxy(proxy) {}
  ~CProxyScope() { m_proxy.reset(); }
  CProxyScope(const CProxyScope&) = delete;
  CProxyScope& operator=(const CProxyScope&) = delete;

 private:
  std::unique_ptr<CLockProxy>& m_proxy;
};

}  // namespace

bool IsOwnWorkspaceChange(CReposView& view, const VDB::TWSChangeRecord& change,
                          VDB::CTransaction& transaction) {
  const VSM::CConnection* connection = view.GetClientConnection();
  if (connection == nullptr) return false;
  VDB::CIterator identities(view.GetRepository().GetClientIdentityTable(),
                            VDB::CClientIdentityTable::kIndexIdentity, &transaction);
  VDB::TClientIdentityRecord identity;
  identity.Identity = change.Client;
  if (!identities.GetEqual(identity)) return false;
  return identity.UserName + "@" + identity.HostName ==
         connection->GetClientUserName() + "@" + connection->GetClientHost();
}

bool MayRemoveWorkspaceChange(CReposView& view, const VDB::TWSChangeRecord& change,
                              VDB::CTransaction& transaction) {
  if (change.StreamID != 0 && IsHiddenStream(view, change.StreamID)) return false;
  if (IsOwnWorkspaceChange(view, change, transaction)) return true;
  if (!view.HasPolicy(VSM::Policy::kChangesetAdministration, 0)) return false;
  VDB::CIterator items(view.GetRepository().GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem, &transaction);
  VDB::TWSChangeItemRecord item;
  item.WSChange = change.ID;
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = items.GetFirst(item); found && item.WSChange == change.ID;
       found = items.GetNext(item))
    if (!view.MayActOnWorkspaceItem(change.StreamID, item)) return false;
  return true;
}

// A workspace change can be a current changeset and a shelveset at once. Removing one side
// keeps the items the other side still holds (losing the removed side's bits) and deletes the
// rest; every item is then logged once more so that the workspaces hear of it; the change
// itself stays when it still is the other side.
struct CChangeItemSyncEnum::TSideRemoval {
  std::uint32_t ItemKeptBy;        // items with this bit stay...
  std::uint32_t ItemBitsCleared;   // ...without these bits
  std::uint16_t DeleteAction;      // the other items are deleted with this action, logged
  std::uint16_t NoticeAction;      // then every item is logged with this one
  std::uint32_t ChangeKeptBy;      // the change stays when its flag word has this bit...
  std::uint32_t ChangeBitCleared;  // ...and loses this one
  VSM::TEventRow MissingRow;       // the event of a change that is not there (%1 its id)
  VSM::TEventRow FailedRow;        // the event of a failure
  VSM::TEventRow RefusedRow;       // the event of a change the user may not remove
};

bool CChangeItemSyncEnum::ReadChangeById(std::uint32_t id, VDB::TWSChangeRecord& change,
                                         bool forUpdate, VSM::TEventRow missingRow) {
  change = VDB::TWSChangeRecord();
  change.ID = id;
  if (m_lockProxy->ReadWSChangeById(change, forUpdate)) return true;
  m_view.ReportEvent(missingRow, std::to_string(id));
  return false;
}

bool CChangeItemSyncEnum::BesideOwnSync(VSM::TEventRow failedRow) {
  if (m_transaction == nullptr) return false;
  Fail(failedRow, SyncMessages::kBesideOwnSync);
  return true;
}

std::uint8_t CChangeItemSyncEnum::RemoveSide(std::uint32_t id, const TSideRemoval& side) {
  if (BesideOwnSync(side.FailedRow)) return ChangeItemSyncStatus::kFailed;
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kOwnTransactionTimeoutMs);
    AttachLockProxy(0, &transaction);
    CProxyScope scope(m_lockProxy);
    VDB::TWSChangeRecord change;
    if (!ReadChangeById(id, change, false, side.MissingRow)) return ChangeItemSyncStatus::kFailed;
    if (!MayRemoveWorkspaceChange(m_view, change, transaction)) {
      m_view.ReportEvent(side.RefusedRow);
      return ChangeItemSyncStatus::kRefused;
    }
    for (VDB::TWSChangeItemRecord item : ReadItems(id)) {
      if (!ReadItemForUpdate(item)) continue;
      if ((item.LockFlags & side.ItemKeptBy) != 0) {
        item.LockFlags &= ~side.ItemBitsCleared;
        ApplyItemAction(change, item, ItemAction::kUpdate, false);
      } else {
        ApplyItemAction(change, item, side.DeleteAction, true);
      }
      ApplyItemAction(change, item, side.NoticeAction, true);
    }
    if (!ReadChangeById(id, change, true, side.MissingRow)) return ChangeItemSyncStatus::kFailed;
    const std::uint32_t flags = change.GetFlags();
    if ((flags & side.ChangeKeptBy) != 0) {
      change.SetFlags(flags & ~side.ChangeBitCleared);
      m_lockProxy->UpdateWSChangeById(change);
    } else {
      m_lockProxy->DeleteWSChangeById(change);
    }
    m_lockProxy.reset();
    transaction.Commit();
    return ChangeItemSyncStatus::kDone;
  } catch (const EBaseException& exception) {
    Fail(side.FailedRow, exception.GetMessageText());
    return ChangeItemSyncStatus::kFailed;
  }
}

std::uint8_t CChangeItemSyncEnum::DeleteCurrentChangeset(std::uint32_t id) {
  if (!m_view.HasPolicy(VSM::Policy::kChangesetAdministration, 0)) {
    m_view.ReportEvent(VSM::Event::W0361);
    return ChangeItemSyncStatus::kRefused;
  }
  static constexpr TSideRemoval kCurrentChangeset = {VDB::kItemShelved,
                                                     VDB::kItemCurrent,
                                                     ItemAction::kCurrentDeleted,
                                                     ItemAction::kCurrentReleased,
                                                     VDB::kWSChangeShelveset,
                                                     VDB::kWSChangeCurrent,
                                                     VSM::Event::E0286,
                                                     VSM::Event::E0524,
                                                     VSM::Event::W0361};
  return RemoveSide(id, kCurrentChangeset);
}

std::uint8_t CChangeItemSyncEnum::DeleteShelveset(std::uint32_t id) {
  static constexpr TSideRemoval kShelveset = {
      VDB::kItemCurrent,     VDB::kItemShelved | VDB::kItemKeepLock,
      ItemAction::kDelete,   ItemAction::kShelvesetDeleted,
      VDB::kWSChangeCurrent, VDB::kWSChangeShelveset,
      VSM::Event::E0292,     VSM::Event::E0525,
      VSM::Event::W0362};
  return RemoveSide(id, kShelveset);
}

std::uint8_t CChangeItemSyncEnum::RemoveShelvesetOwnership(std::uint32_t id) {
  if (BesideOwnSync(VSM::Event::E0526)) return ChangeItemSyncStatus::kFailed;
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kOwnTransactionTimeoutMs);
    AttachLockProxy(0, &transaction);
    CProxyScope scope(m_lockProxy);
    VDB::TWSChangeRecord change;
    if (!ReadChangeById(id, change, false, VSM::Event::E0300)) return ChangeItemSyncStatus::kFailed;
    // Detaching a shelveset takes it from its workspace: the same right as deleting it.
    if (!MayRemoveWorkspaceChange(m_view, change, transaction)) {
      m_view.ReportEvent(VSM::Event::W0362);
      return ChangeItemSyncStatus::kFailed;
    }
    for (VDB::TWSChangeItemRecord item : ReadItems(id)) {
      if (!ReadItemForUpdate(item)) continue;
      item.LockFlags &= ~VDB::kItemCurrent;
      ApplyItemAction(change, item, ItemAction::kTakeOver, true);
      ApplyItemAction(change, item, ItemAction::kCurrentReleased, true);
    }
    m_lockProxy->DeleteMirroredWSChanges(change);
    if (m_lockProxy->ReadWSChangeById(change, true)) {
      change.Client = VCM::TIdentity();
      change.Workspace = VCM::TIdentity();
      change.SetFlags(change.GetFlags() & ~VDB::kWSChangeCurrent);
      change.Change = m_lockProxy->MakeUniqueWSChangeName(change);
      m_lockProxy->UpdateWSChangeById(change);
    }
    m_lockProxy.reset();
    transaction.Commit();
    return ChangeItemSyncStatus::kDone;
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0526, exception.GetMessageText());
    return ChangeItemSyncStatus::kFailed;
  }
}

std::uint8_t CChangeItemSyncEnum::UpdateShelveset(const std::string& name, bool release,
                                                  std::uint32_t& id) {
  id = 0;
  try {
    CLockProxy& proxy = EnsureLockProxy();
    VDB::TWSChangeRecord change;
    if (!FindOwnWSChange(name, change, true)) {
      m_view.ReportEvent(VSM::Event::E0291);
      return ChangeItemSyncStatus::kFailed;
    }
    id = change.ID;
    change.Props.SetString(VDB::WSChangeProperty::kDescription, change.Description);
    for (VDB::TWSChangeItemRecord item : ReadItems(change.ID)) {
      if (!ReadItemForUpdate(item)) continue;
      if ((item.LockFlags & VDB::kItemCurrent) == 0) {
        ApplyItemAction(change, item, ItemAction::kDelete, true);
      } else if (release) {
        item.LockFlags &= ~VDB::kItemCurrent;
        ApplyItemAction(change, item, ItemAction::kTakeOver, true);
      }
    }
    const std::uint32_t flags = change.GetFlags();
    if (release) {
      change.Client = VCM::TIdentity();
      change.Workspace = VCM::TIdentity();
      change.Change = proxy.MakeUniqueWSChangeName(change);
      change.SetFlags((flags & ~(VDB::kWSChangeShelveset | VDB::kWSChangeCurrent)) |
                      VDB::kWSChangeShelveset);
    } else {
      change.SetFlags(flags | VDB::kWSChangeShelveset);
    }
    change.SetReviewState(VDB::kNoReview);
    change.Timestamp = wxDateTime::UNow();
    proxy.UpdateWSChange(change, true);
    m_change = VDB::TWSChangeRecord();
    return ChangeItemSyncStatus::kDone;
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0523, exception.GetMessageText());
    return ChangeItemSyncStatus::kFailed;
  }
}

void CChangeItemSyncEnum::DeleteFinishedReviews(std::uint32_t stream, const VCM::TIdentity& client,
                                                const VCM::TIdentity& workspace) {
  if (BesideOwnSync(VSM::Event::E0358)) return;
  VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kOwnTransactionTimeoutMs);
  AttachLockProxy(stream, &transaction);
  CProxyScope scope(m_lockProxy);
  // The changes first, then the work on them: the walk does not run over rows it deletes.
  std::vector<VDB::TWSChangeRecord> finished;
  {
    VDB::CIterator changes(m_view.GetRepository().GetWSChangeTable(),
                           VDB::CWSChangeTable::kIndexStreamClientWorkspaceChange, &transaction);
    VDB::TWSChangeRecord change;
    change.StreamID = stream;
    change.Client = client;
    change.Workspace = workspace;
    changes.SetKeyFilter(change, 3, VDB::KeyFilterMode::Prefix);
    for (bool more = changes.GetFirst(change, true); more; more = changes.GetNext(change, true)) {
      const std::uint32_t state = change.GetReviewState();
      if ((change.GetFlags() & VDB::kWSChangeShelveset) != 0 &&
          (state == kReviewStateSubmitted || state == VDB::kReviewRejected) &&
          MayRemoveWorkspaceChange(m_view, change, transaction))
        finished.push_back(change);
    }
  }
  for (VDB::TWSChangeRecord& change : finished) {
    if (!m_lockProxy->FindWSChange(change, true)) continue;
    m_lockProxy->DeleteWSChange(change);
    for (VDB::TWSChangeItemRecord item : ReadItems(change.ID)) {
      if (ReadItemForUpdate(item)) ApplyItemAction(change, item, ItemAction::kDelete, false);
    }
  }
  m_lockProxy.reset();
  transaction.Commit();
}

std::uint8_t CChangeItemSyncEnum::ResetServerLocks() {
  if (!m_view.HasPolicy(VSM::Policy::kChangesetAdministration, 0))
    return ChangeItemSyncStatus::kFailed;
  if (BesideOwnSync(VSM::Event::E0363)) return ChangeItemSyncStatus::kFailed;
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kOwnTransactionTimeoutMs);
    // The reset deletes every current changeset of the repository: each must be one the user
    // may remove, or nothing is reset.
    {
      VDB::CIterator changes(m_view.GetRepository().GetWSChangeTable(),
                             VDB::CWSChangeTable::kIndexID, &transaction);
      VDB::TWSChangeRecord change;
      for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change)) {
        const std::uint32_t flags = change.GetFlags();
        const bool cleared =
            (flags & VDB::kWSChangeShelveset) == 0 || (flags & VDB::kWSChangeCurrent) != 0;
        if (cleared && !MayRemoveWorkspaceChange(m_view, change, transaction)) {
          m_view.ReportEvent(VSM::Event::W0361);
          return ChangeItemSyncStatus::kFailed;
        }
      }
    }
    AttachLockProxy(0, &transaction);
    CProxyScope scope(m_lockProxy);
    m_lockProxy->ResetItemActions();
    m_lockProxy->KeepOnlyShelvesets();
    m_lockProxy.reset();
    transaction.Commit();
    return ChangeItemSyncStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0363, exception.GetMessageText());
    return ChangeItemSyncStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
