// CLockProxy: workspace changes, the holders of a file's items and the action log. The items,
// their actions and the mirroring into linked streams are in LockProxyItems.cpp.

#include "serverobjects/locks/CLockProxy.h"

#include <algorithm>
#include <vector>

#include "repository/CRepository.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/locks/LockProxyRows.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "vcm/TextUtils.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

using LockRows::ItemsOfChange;
using LockRows::ItemsOfFile;
using LockRows::Locate;

// The holder named when a workspace change or its client cannot be found.
constexpr const char kUnknownHolder[] = "[Unknown]";

// Appends a holder to the list; an empty piece adds nothing.
void AppendHolderText(std::string& text, const std::string& piece) {
  if (piece.empty()) return;
  // The comma goes between two pieces, so the list has no leading one: "ann@pc1" followed by
  // "Shelveset/7" gives "ann@pc1,Shelveset/7".
  if (text.empty()) {
    text = piece;
  } else {
    VCM::Printf(text, "%s,%s", text, piece);
  }
}

}  // namespace

// ---- CVisitedComponents ----------------------------------------------------------------------

bool CVisitedComponents::Contains(std::uint32_t componentId) const {
  for (std::int32_t i = 0; i < m_ids.GetCount(); ++i)
    if (m_ids[i] == componentId) return true;
  return false;
}

// Adding an ID twice leaves the set as it is. A nested walk marks the folder its proxy was reached
// through in the same set as its caller, which is how a folder already crossed is recognised
// further down.
void CVisitedComponents::Add(std::uint32_t componentId) {
  if (!Contains(componentId)) m_ids.Add(componentId);
}

// ---- construction --------------------------------------------------------------------------

CLockProxy::CLockProxy(CReposView& view, std::uint32_t streamId, VDB::CTransaction* transaction,
                       std::uint32_t reachedThroughId)
    : m_view(view),
      m_streamId(streamId),
      m_transaction(transaction),
      m_reachedThroughId(reachedThroughId) {
  VSM::CRepository& repository = view.GetRepository();
  // The three iterators on this table keep separate positions, so a lookup by ID does not disturb
  // a walk by name.
  m_changesByName.Open(repository.GetWSChangeTable(),
                       VDB::CWSChangeTable::kIndexStreamClientWorkspaceChange, transaction);
  m_changesById.Open(repository.GetWSChangeTable(), VDB::CWSChangeTable::kIndexID, transaction);
  m_mirrorsById.Open(repository.GetWSChangeTable(), VDB::CWSChangeTable::kIndexID, transaction);
  m_itemsByChange.Open(repository.GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem, transaction);
  m_itemsByFile.Open(repository.GetWSChangeItemTable(), VDB::CWSChangeItemTable::kIndexStreamFile,
                     transaction);
  m_itemsById.Open(repository.GetWSChangeItemTable(), VDB::CWSChangeItemTable::kIndexID,
                   transaction);
  m_actions.Open(repository.GetWSChangeItemActionTable(), VDB::CWSChangeItemActionTable::kIndexID,
                 transaction);
  m_clientIdentities.Open(repository.GetClientIdentityTable(),
                          VDB::CClientIdentityTable::kIndexIdentity, transaction);
}

CLockProxy::~CLockProxy() { CloseIterators(); }

// Runs a second time from the destructor after an early call, so closing must also work on
// iterators that are already closed.
void CLockProxy::CloseIterators() {
  m_changesByName.Close();
  m_changesById.Close();
  m_mirrorsById.Close();
  m_itemsByChange.Close();
  m_itemsByFile.Close();
  m_itemsById.Close();
  m_actions.Close();
  m_clientIdentities.Close();
}

// ---- workspace changes ---------------------------------------------------------------------

bool CLockProxy::FindWSChange(VDB::TWSChangeRecord& record, bool forUpdate) {
  // The search uses a row of its own, so a failed search leaves the caller's record as it was.
  // FindMirroredWSChange and MirrorItem rely on that: a missing mirror is created under the name
  // still in the record.
  VDB::TWSChangeRecord row;
  row.StreamID = record.StreamID;
  row.Client = record.Client;
  row.Workspace = record.Workspace;
  bool found = false;
  // The name is compared here, exactly, whatever collation the back end's index has.
  m_changesByName.SetKeyFilter(row, 3, VDB::KeyFilterMode::Prefix);
  // With forUpdate, the changes of this workspace that are passed over before the match are read
  // for update too, not just the one returned.
  for (bool more = m_changesByName.GetFirst(row, forUpdate); more;
       more = m_changesByName.GetNext(row, forUpdate)) {
    if (row.Change == record.Change) {
      record = row;
      found = true;
      break;
    }
  }
  // Reached on a hit as well as a miss. The same iterator serves MakeUniqueWSChangeName and the
  // unfiltered walk of KeepOnlyShelvesets, which a filter left behind would narrow.
  m_changesByName.ClearKeyFilter();
  return found;
}

bool CLockProxy::FindMirroredWSChange(VDB::TWSChangeRecord& record, bool forUpdate,
                                      const VRO::TComponent& component,
                                      const VDB::TWSChangeRecord& mirrored) {
  // For "Fix#\Lib\Shared" the base is "Fix". With a second path of "\Src\Common" the first name
  // tried is "Fix#\Src\Common", then plain "Fix".
  const std::string::size_type mark = mirrored.Change.rfind('#');
  const std::string base =
      mark == std::string::npos ? mirrored.Change : mirrored.Change.substr(0, mark);
  // Whatever the caller had in the record is dropped, its ID included. After a miss it holds
  // nothing but the key of the mirror, ready to be filled in and added.
  record = VDB::TWSChangeRecord();
  record.StreamID = component.SecondStreamID;
  record.Client = mirrored.Client;
  record.Workspace = mirrored.Workspace;
  VCM::Printf(record.Change, "%s#%s", base, component.SecondPath.ToWindowsString());
  if (FindWSChange(record, forUpdate)) return true;
  // A name without '#' is not a mirror's, so the bare name is not tried: it could match an
  // unrelated change that the same workspace has in the second stream.
  if (mark == std::string::npos) return false;
  // A mirror mirrored back: the change it was made from has the bare base as its name.
  record.Change = base;
  return FindWSChange(record, forUpdate);
}

bool CLockProxy::ReadWSChangeById(VDB::TWSChangeRecord& record, bool forUpdate) {
  return m_changesById.GetEqual(record, forUpdate);
}

bool CLockProxy::UpdateWSChange(VDB::TWSChangeRecord& record, bool lock,
                                CVisitedComponents* visited) {
  // When the row is gone the mirrors are left alone too. The record needs more than its ID: the
  // mirrors are looked up from its StreamID, Client, Workspace and Change.
  if (!Locate(m_changesById, record)) return false;
  m_changesById.Update(record, lock);
  // Each mirror found is written through UpdateWSChange of its own proxy, which comes back here
  // for the next stream. Without a given set, the outermost walk starts one and hands it down.
  UpdateMirrors(record, false, lock, visited);
  return true;
}

bool CLockProxy::UpdateWSChangeById(VDB::TWSChangeRecord& record, CVisitedComponents* visited) {
  if (!Locate(m_changesById, record)) return false;
  m_changesById.Update(record);
  // No lock is passed on, because the walk by ID recurses through UpdateWSChangeById, which has no
  // such parameter.
  UpdateMirrors(record, true, false, visited);
  return true;
}

bool CLockProxy::DeleteWSChange(const VDB::TWSChangeRecord& record, CVisitedComponents* visited) {
  if (!Locate(m_changesById, record)) return false;
  m_changesById.Delete(record);
  // The row no longer exists at this point. The mirrors are found from the caller's copy, so its
  // stream, client, workspace and name must be filled in as well as its ID.
  DeleteMirrors(record, false, visited);
  return true;
}

bool CLockProxy::DeleteWSChangeById(const VDB::TWSChangeRecord& record,
                                    CVisitedComponents* visited) {
  if (!Locate(m_changesById, record)) return false;
  m_changesById.Delete(record);
  DeleteMirrors(record, true, visited);
  return true;
}

void CLockProxy::DeleteMirroredWSChanges(const VDB::TWSChangeRecord& record,
                                         CVisitedComponents* visited) {
  DeleteMirrors(record, false, visited);
}

bool CLockProxy::DeleteWSChangeAndItems(std::uint32_t wsChangeId) {
  VDB::TWSChangeRecord change;
  change.ID = wsChangeId;
  // Read for update, so that two sessions deleting the same change wait for one another and the
  // later one finds it gone and answers false.
  if (!m_changesById.GetEqual(change, true)) return false;
  m_changesById.Delete(change);
  VSM::CRepository& repository = m_view.GetRepository();
  for (VDB::TWSChangeItemRecord& item : ItemsOfChange(m_itemsByChange, wsChangeId, true)) {
    if ((item.LockFlags & VDB::kItemShelved) != 0) {
      // Opening the item's data for writing discards what is stored; the empty writer is
      // then dropped.
      std::unique_ptr<VFH::CWriteStream> data =
          repository.CreateChangeItemWriteStream(m_transaction, item);
      // Without a writer there is nothing to abort, and the item row is deleted all the same.
      if (data) data->Abort();
    }
    if (Locate(m_itemsById, item)) m_itemsById.Delete(item);
  }
  return true;
}

std::string CLockProxy::MakeUniqueWSChangeName(const VDB::TWSChangeRecord& record) {
  // The name stays free only while the turn is held, so the caller has to add the change in this
  // same transaction.
  TakeLockTakersTurn();
  std::string name = record.Change;
  for (std::int32_t counter = 1;; ++counter) {
    // A fresh probe for each try, since a hit overwrites it with the stored row. The suffix is put
    // on the original name: with "Fix" and "Fix-1" taken the result is "Fix-2", not "Fix-1-1".
    VDB::TWSChangeRecord probe = record;
    probe.Change = name;
    // The index does the comparing here, by the back end's collation, whereas FindWSChange
    // compares exactly. A name differing only in case may therefore count as taken.
    if (!m_changesByName.GetEqual(probe)) return name;
    VCM::Printf(name, "%s-%d", record.Change, static_cast<int>(counter));
  }
}

bool CLockProxy::FindWSChangeItem(std::uint32_t wsChangeId, std::uint32_t& streamId,
                                  VDB::TWSChangeItemRecord& item) {
  VDB::TWSChangeRecord change;
  change.ID = wsChangeId;
  if (!m_changesById.GetEqual(change)) return false;
  // The caller's WSChange is overwritten even if the item is then not found; streamId is set on
  // success alone.
  item.WSChange = wsChangeId;
  if (!m_itemsByChange.GetEqual(item)) return false;
  streamId = change.StreamID;
  return true;
}

std::uint32_t CLockProxy::CountWSChangeItems(std::uint32_t wsChangeId) {
  // Reads the item rows to count them. An unknown change gives 0, just like one without items.
  return static_cast<std::uint32_t>(ItemsOfChange(m_itemsByChange, wsChangeId, false).size());
}

// ---- holders of a file's items -------------------------------------------------------------

bool CLockProxy::DescribeClient(const VCM::TIdentity& client, std::string& text) {
  VDB::TClientIdentityRecord identity;
  identity.Identity = client;
  // On failure the text is left untouched, so the caller supplies its own wording for an unknown
  // client.
  if (!m_clientIdentities.GetEqual(identity)) return false;
  VCM::Printf(text, "%s@%s", identity.UserName, identity.HostName);
  return true;
}

void CLockProxy::GetFileHolders(std::uint32_t fileId, std::string& text, std::uint16_t& flags) {
  bool missingHolder = false;
  for (const VDB::TWSChangeItemRecord& item :
       ItemsOfFile(m_itemsByFile, m_streamId, fileId, false)) {
    // Set before the change is looked up, so a locked item counts even when its workspace change
    // is gone. Bits are only added to flags and pieces to text; the caller clears both beforehand.
    if ((item.LockFlags & VDB::kItemLocked) != 0) flags |= 0x2;
    VDB::TWSChangeRecord change;
    change.ID = item.WSChange;
    if (!m_changesById.GetEqual(change)) {
      missingHolder = true;
      continue;
    }
    const std::uint32_t changeFlags = change.GetFlags();
    if ((changeFlags & VDB::kWSChangeCurrent) != 0) {
      std::string client;
      if (DescribeClient(change.Client, client)) {
        AppendHolderText(text, client);
      } else if (text.empty()) {
        // An unknown client counts only while no holder has been named yet; a missing workspace
        // change, above, counts regardless.
        missingHolder = true;
      }
    }
    // Not an alternative to the test above: a change that is both current and a shelveset adds two
    // pieces, such as "ann@pc1,Shelveset/12". One that is neither adds none.
    if ((changeFlags & VDB::kWSChangeShelveset) != 0) {
      std::string shelveset;
      AppendHolderText(text, VCM::Printf(shelveset, "Shelveset/%d", static_cast<int>(change.ID)));
    }
  }
  if (missingHolder) AppendHolderText(text, kUnknownHolder);
}

bool CLockProxy::FindConflictingLock(std::uint32_t fileId, std::string& holder, std::string& detail,
                                     const VCM::TIdentity& client,
                                     const VCM::TIdentity& workspace) {
  TakeLockTakersTurn();
  const bool anonymous = client.IsNull();
  for (const VDB::TWSChangeItemRecord& item :
       ItemsOfFile(m_itemsByFile, m_streamId, fileId, false)) {
    if ((item.LockFlags & (VDB::kItemLocked | VDB::kItemKeepLock)) == 0) continue;
    VDB::TWSChangeRecord change;
    change.ID = item.WSChange;
    // An item whose workspace change is gone blocks nobody, although GetFileHolders still reports
    // it as an unknown holder.
    if (!m_changesById.GetEqual(change)) continue;
    if (anonymous) {
      // An item with both bits set is passed over here as well; for an anonymous caller just those
      // with kItemLocked alone conflict.
      if ((item.LockFlags & VDB::kItemKeepLock) != 0) continue;
    } else if (change.Client == client && change.Workspace == workspace) {
      // Client and workspace must both match, so a lock from another workspace of the same client
      // is a conflict.
      continue;
    }
    if (!DescribeClient(change.Client, holder)) holder = kUnknownHolder;
    detail = change.Change;
    return true;
  }
  return false;
}

bool CLockProxy::IsLockedByOther(std::uint32_t fileId, bool& alsoLocked,
                                 std::uint32_t ownWSChangeId) {
  TakeLockTakersTurn();
  bool held = false;
  for (const VDB::TWSChangeItemRecord& item :
       ItemsOfFile(m_itemsByFile, m_streamId, fileId, false)) {
    if (item.WSChange == ownWSChangeId || (item.LockFlags & VDB::kItemCurrent) == 0) continue;
    held = true;
    // The loop goes on after the first hit because a later item may be the locked one. alsoLocked
    // is not cleared here, so the caller starts it at false.
    if ((item.LockFlags & VDB::kItemLocked) != 0) alsoLocked = true;
  }
  return held;
}

void CLockProxy::TakeLockTakersTurn() {
  // The flag belongs to the proxy, not the transaction: another proxy in the same transaction
  // writes the record once more.
  if (m_transaction == nullptr || m_hasTurn) return;
  // Written back as read: a read for update alone is let go on some engines when the
  // iterator moves on, a write is held until the transaction ends. A repository without the
  // record has nothing to wait on.
  VDB::CIterator configs(m_view.GetRepository().GetConfigTable(),
                         VDB::CReposConfigTable::kIndexID, m_transaction);
  VDB::TReposConfigRecord config;
  if (configs.GetFirst(config, true)) configs.Update(config);
  // Also set when there is no configuration record. An exception above leaves it false, so the
  // turn does not count as taken.
  m_hasTurn = true;
}

// ---- the action log ------------------------------------------------------------------------

void CLockProxy::LogItemAction(const VDB::TWSChangeRecord& change,
                               const VDB::TWSChangeItemRecord& item, std::uint16_t action) {
  VDB::TWSChangeItemActionRecord entry;
  // Taken from the change rather than m_streamId, because KeepOnlyShelvesets also logs changes of
  // other streams.
  entry.Stream = change.StreamID;
  entry.Client = change.Client;
  entry.Workspace = change.Workspace;
  entry.File = item.File;
  // The log keeps the low eight bits of the lock flags; higher bits are dropped.
  entry.Flags = static_cast<std::uint8_t>(item.LockFlags & 0xFF);
  entry.Action = action;
  m_actions.Add(entry);
}

bool CLockProxy::ResetItemActions() {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator configs(repository.GetConfigTable(), VDB::CReposConfigTable::kIndexID,
                         m_transaction);
  VDB::TReposConfigRecord config;
  if (!configs.GetFirst(config, true)) return true;
  // The starting value stands in for an absent property, so the first reset stores 2; a stored 7
  // becomes 8.
  std::uint32_t generation = 1;
  config.Props.GetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation);
  config.Props.SetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation + 1);
  configs.Update(config);
  if (m_transaction != nullptr)
    repository.SetConfigRecord(config, *m_transaction);
  else
    repository.SetConfigRecord(config);

  VDB::CTable* actions = repository.GetWSChangeItemActionTable();
  VDB::CIterator deleteAll(actions, VDB::CWSChangeItemActionTable::kProcedureDeleteAllActions,
                           m_transaction);
  VDB::TWSChangeItemActionRecord row;
  deleteAll.Execute(row, 0);
  deleteAll.Close();
  // LogItemAction adds through this iterator, which was opened before the log was emptied, so it
  // is opened afresh on the emptied table.
  m_actions.Open(actions, VDB::CWSChangeItemActionTable::kIndexID, m_transaction);
  return false;
}

void CLockProxy::KeepOnlyShelvesets() {
  std::vector<VDB::TWSChangeRecord> changes;
  VDB::TWSChangeRecord change;
  // No key filter is set, so the walk covers the changes of all streams, not just m_streamId. They
  // are collected first because the loop below deletes and updates rows of the same table.
  for (bool more = m_changesByName.GetFirst(change, true); more;
       more = m_changesByName.GetNext(change, true))
    changes.push_back(change);
  for (VDB::TWSChangeRecord& kept : changes) {
    const std::uint32_t flags = kept.GetFlags();
    // Mirrors are made and updated without the shelveset bit, so they go in this branch too, when
    // the walk reaches them in their own streams.
    if ((flags & VDB::kWSChangeShelveset) == 0) {
      DeleteWSChangeAndItems(kept.ID);
      continue;
    }
    kept.SetFlags(flags & ~VDB::kWSChangeCurrent);
    // Written directly, not through UpdateWSChange, so nothing is passed on to linked streams.
    if (Locate(m_changesById, kept)) m_changesById.Update(kept);
    // Adds log entries alone; the item rows keep their contents and are not mirrored.
    for (const VDB::TWSChangeItemRecord& item : ItemsOfChange(m_itemsByChange, kept.ID, false))
      LogItemAction(kept, item, ItemAction::kAdd);
  }
}

}  // namespace KORVAN::VSO
