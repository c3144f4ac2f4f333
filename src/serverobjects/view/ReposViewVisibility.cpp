// CReposView: issue type permissions, stream paths and the change visibility test.
//
// Visibility. A change c is present in a stream s when
//   1. c was made in s, or in an ancestor of s no later than the point where the branch
//      towards s left that ancestor (BaseChangeRefNo of the ancestor's child on the way);
//   2. (followSources) c merged in changes that are present (IsMergeOfVisibleChange);
//   3. (followMerges) a present change merged c (IsChangeMergedInto).
// Merges are the rows of "cxref": (ChangeID x, LinkChangeID y, IntegFileChanges n) says that
// x took n of the file changes of y (property 6 of y counts them). Presence through merges
// is partial while the merges found account for fewer file changes than y has.
//
// Invariant: one top-level test tests each change once (CVisitedChanges), so the recursion
// ends on every graph of cross-references, cycles included.

#include <string>
#include <utility>
#include <vector>

#include "repository/CRepository.h"
#include "repository/CVisitedChanges.h"
#include "repository/CVisitedStreams.h"
#include "server/CApplication.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// Properties 0 and 1 of an issue permission record (true when absent).
constexpr std::uint16_t kIssuePermissionFlag0 = 0;
constexpr std::uint16_t kIssuePermissionFlag1 = 1;

std::uint32_t FileChangeCount(const VDB::TChangeRecord& change) {
  std::uint32_t count = 0;
  return change.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, count) ? count : 0;
}

// The file changes of one linked change not yet found merged, by the linked change's id.
class CRemainingCounts {
 public:
  std::uint32_t* Find(std::uint32_t linkChangeId) {
    for (auto& [id, count] : m_entries)
      if (id == linkChangeId) return &count;
    return nullptr;
  }
  std::uint32_t& Add(std::uint32_t linkChangeId, std::uint32_t count) {
    m_entries.emplace_back(linkChangeId, count);
    return m_entries.back().second;
  }
  // A merge of n file changes: fewer remain, none below zero (a merge that took at least all
  // of them leaves none).
  static void Subtract(std::uint32_t& count, std::uint32_t n) { count = count > n ? count - n : 0; }

  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& Entries() const { return m_entries; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_entries;
};

// Calls visit(row, other change) for each "cxref" row of a change, in the order of the other
// change's id: the rows of the changes it merged (the other change is the row's LinkChangeID),
// or with `mergedBy` the rows of the changes that merged it (the row's ChangeID). Rows whose
// other change is missing are skipped. `changes` is an iterator on the change table's primary
// index.
template <typename Visit>
void ForEachCrossReference(VSM::CRepository& repository, VDB::CTransaction* transaction,
                           std::uint32_t changeId, bool mergedBy, VDB::CIterator& changes,
                           Visit visit) {
  VDB::CIterator xrefs(
      repository.GetChangeXRefTable(),
      mergedBy ? VDB::CChangeXRefTable::kIndexLinkChange : VDB::CChangeXRefTable::kIndexChangeLink,
      transaction);
  VDB::TChangeXRefRecord xref;
  (mergedBy ? xref.LinkChangeID : xref.ChangeID) = changeId;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = xrefs.GetFirst(xref); more; more = xrefs.GetNext(xref)) {
    VDB::TChangeRecord other;
    other.ID = mergedBy ? xref.ChangeID : xref.LinkChangeID;
    if (changes.GetEqual(other)) visit(xref, other);
  }
}

bool HasIssuePermissions(VDB::CIterator& permissions, std::uint32_t streamId) {
  VDB::TIssuePermissionRecord record;
  record.StreamID = streamId;
  permissions.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
  permissions.SetMaxRecords(1);
  const bool found = permissions.GetFirst(record);
  permissions.ClearKeyFilter();
  permissions.SetMaxRecords(0);
  return found;
}

bool ReadIssuePermission(VDB::CIterator& permissions, std::uint32_t streamId, std::uint32_t userId,
                         VDB::TIssuePermissionRecord& record) {
  record.StreamID = streamId;
  record.UserID = userId;
  return permissions.GetEqual(record);
}

}  // namespace

// ---- issue type permissions ------------------------------------------------------------------

bool CReposView::GetPermittedIssueTypes(std::uint32_t streamId, CArray<std::uint32_t>& typeIds,
                                        bool& flag0, bool& flag1, VDB::CTransaction* transaction) {
  typeIds.RemoveAll();
  VDB::CIterator permissions(m_repository.GetIssuePermissionTable(), 0, transaction);
  VDB::CIterator users(GetApplication().GetUserTable(), 0);

  // The level: the nearest stream up the tree with records of its own; the repository's
  // records (stream 0) when none has any.
  std::uint32_t level = streamId;
  CVisitedStreams passed;
  while (!HasIssuePermissions(permissions, level)) {
    VDB::TStreamRecord stream;
    if (!passed.Enter(level) || !m_repository.FindStream(level, stream)) return false;
    level = stream.ParentID;
    if (level == 0) break;
  }

  VDB::TIssuePermissionRecord record;
  if (ReadIssuePermission(permissions, level, GetUser().ID, record)) {
    typeIds = record.TypeIDs;
    flag0 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag0, true);
    flag1 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag1, true);
    return true;
  }

  VDB::TUserRecord user;
  user.ID = GetUser().ID;
  if (users.GetEqual(user)) {
    bool anyGroup = false;
    for (std::uint32_t group : user.UserGroupMap) {
      if (!ReadIssuePermission(permissions, level, group, record)) continue;
      if (record.TypeIDs.IsEmpty()) {
        typeIds.RemoveAll();
        flag0 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag0, true);
        flag1 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag1, true);
        return true;
      }
      anyGroup = true;
      for (std::uint32_t type : record.TypeIDs)
        if (!typeIds.Contains(type)) typeIds.Add(type);
      flag0 = flag0 || VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag0, true);
      flag1 = flag1 && VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag1, true);
    }
    if (anyGroup) return true;
  }

  if (ReadIssuePermission(permissions, level, 0, record)) {
    typeIds = record.TypeIDs;
    flag0 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag0, true);
    flag1 = VDB::GetFlagProperty(record.Properties, kIssuePermissionFlag1, true);
  }
  return true;
}

bool CReposView::IsChangeAcceptAction(std::uint32_t /*issueTypeId*/, std::uint32_t actionId) {
  // The type is not part of either key: ids are unique across types.
  VDB::CIterator actions(GetApplication().GetIssueActionTable(), 0);
  VDB::TIssueActionRecord action;
  action.ID = actionId;
  if (!actions.GetEqual(action)) return false;
  VDB::CIterator states(GetApplication().GetIssueStateTable(), 0);
  VDB::TIssueStateRecord state;
  state.ID = action.EndState;
  if (!states.GetEqual(state)) return false;
  return state.IsChangeAcceptState();
}

// ---- stream paths ----------------------------------------------------------------------------

std::string& CReposView::GetStreamPath(std::string& path, const VDB::TStreamRecord& stream) {
  path = stream.Name;
  VDB::TStreamRecord current = stream;
  CVisitedStreams passed;
  passed.Enter(stream.ID);
  while (current.ParentID != 0) {
    VDB::TStreamRecord parent;
    if (!passed.Enter(current.ParentID) || !m_repository.FindStream(current.ParentID, parent))
      break;
    std::string longer;
    path = VCM::Printf(longer, "%s/%s", parent.Name.c_str(), path.c_str());
    current = parent;
  }
  return path;
}

// ---- change visibility -----------------------------------------------------------------------

bool CReposView::IsChangeInStream(const VDB::TChangeRecord& change,
                                  const VDB::TStreamRecord& stream, bool& partial,
                                  VDB::CTransaction* transaction, bool followMerges) {
  partial = false;
  VDB::CIterator streams(m_repository.GetStreamTable(), 0, transaction);
  CVisitedChanges visited;
  return IsChangeInStreamEx(change, stream, partial, streams, visited, transaction, true,
                            followMerges);
}

bool CReposView::IsChangeInStreamEx(const VDB::TChangeRecord& change,
                                    const VDB::TStreamRecord& stream, bool& partial,
                                    VDB::CIterator& streams, CVisitedChanges& visited,
                                    VDB::CTransaction* transaction, bool followSources,
                                    bool followMerges) {
  if (!visited.Enter(change.ID)) return false;
  if (IsChangeInBaseStreams(change, stream)) return true;

  bool result = false;
  if (followSources) {
    result = IsMergeOfVisibleChange(change, stream, partial, streams, visited, transaction);
    if (result && !partial) return true;
  }
  if (!followMerges) return result;

  bool part = false;
  const bool merged = IsChangeMergedInto(change, stream, part, streams, visited, transaction);
  if (result || merged) {
    partial = partial || part;
    return true;
  }
  partial = false;
  return false;
}

bool CReposView::IsChangeInBaseStreams(const VDB::TChangeRecord& change,
                                       const VDB::TStreamRecord& stream) {
  if (change.StreamID == stream.ID) return true;
  const CArray<std::uint32_t>& bases = stream.BaseStreams;
  for (std::int32_t k = 0; k < bases.GetCount(); ++k) {
    if (bases[k] != change.StreamID) continue;
    // The branch point towards the stream: the stream's own for its parent, else that of the
    // ancestor one step nearer the stream.
    if (k == 0) return change.RefNo <= stream.BaseChangeRefNo;
    VDB::TStreamRecord nearer;
    m_repository.FindStream(bases[k - 1], nearer);
    return change.RefNo <= nearer.BaseChangeRefNo;
  }
  return false;
}

bool CReposView::IsMergeOfVisibleChange(const VDB::TChangeRecord& change,
                                        const VDB::TStreamRecord& stream, bool& partial,
                                        VDB::CIterator& streams, CVisitedChanges& visited,
                                        VDB::CTransaction* transaction) {
  partial = false;
  bool found = false;
  CRemainingCounts remaining;
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexID, transaction);
  ForEachCrossReference(m_repository, transaction, change.ID, false, changes,
                        [&](const VDB::TChangeXRefRecord& xref, const VDB::TChangeRecord& source) {
                          std::uint32_t* count = remaining.Find(source.ID);
                          if (count == nullptr)
                            count = &remaining.Add(source.ID, FileChangeCount(source));
                          if (IsChangeInStreamEx(source, stream, partial, streams, visited,
                                                 transaction, true, true)) {
                            if (*count > 0)
                              CRemainingCounts::Subtract(*count, xref.IntegFileChanges);
                            found = true;
                          }
                        });
  if (!found || partial) return found;

  // Sources not wholly merged here may have reached the change's stream by other merges.
  for (const auto& [sourceId, count] : remaining.Entries()) {
    if (partial) break;
    if (count == 0) continue;
    VDB::TChangeRecord source;
    source.ID = sourceId;
    VDB::TStreamRecord changeStream;
    bool own = false;
    if (!changes.GetEqual(source) || !m_repository.FindStream(change.StreamID, changeStream) ||
        !IsChangeMergedInto(source, changeStream, own, streams, visited, transaction))
      partial = true;
  }
  return found;
}

bool CReposView::IsChangeMergedInto(const VDB::TChangeRecord& change,
                                    const VDB::TStreamRecord& stream, bool& partial,
                                    VDB::CIterator& streams, CVisitedChanges& visited,
                                    VDB::CTransaction* transaction) {
  partial = false;
  bool found = false;
  // Every row links to this change: one count serves them all.
  bool counted = false;
  std::uint32_t remaining = 0;
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexID, transaction);
  ForEachCrossReference(m_repository, transaction, change.ID, true, changes,
                        [&](const VDB::TChangeXRefRecord& xref, const VDB::TChangeRecord& merging) {
                          if (!counted) {
                            VDB::TChangeRecord self;
                            self.ID = change.ID;
                            if (changes.GetEqual(self)) {
                              counted = true;
                              remaining = FileChangeCount(self);
                            }
                          }
                          if (IsChangeInStreamEx(merging, stream, partial, streams, visited,
                                                 transaction, false, true)) {
                            if (counted && remaining > 0)
                              CRemainingCounts::Subtract(remaining, xref.IntegFileChanges);
                            found = true;
                          }
                        });
  if (found && !partial && counted) partial = remaining != 0;
  return found;
}

}  // namespace KORVAN::VSO
