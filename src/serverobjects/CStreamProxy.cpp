/*
 * Removes a stream's merge paths and their change records within the caller's transaction, first
 * gathering the matching paths and then deleting each one after its changes.
 */
#include "serverobjects/CStreamProxy.h"

#include <vector>

#include "repository/CRepository.h"
#include "serverobjects/CReposView.h"
#include "vdb/CIterator.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

CStreamProxy::CStreamProxy(CReposView& view) : m_view(view) {}

void CStreamProxy::DeleteMergePaths(VDB::CTransaction& transaction, std::uint32_t streamId) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                       &transaction);
  VDB::CIterator changes(repository.GetMergePathChangeTable(),
                         VDB::CMergePathChangeTable::kIndexSrcDstChange, &transaction);
  // The paths are collected first, so that no deletion moves the walk's position.
  std::vector<VDB::TMergePathRecord> doomed;
  VDB::TMergePathRecord path;
  for (bool found = paths.GetFirst(path, true); found; found = paths.GetNext(path, true))
    if (path.SrcStreamID == streamId || path.DstStreamID == streamId) doomed.push_back(path);
  for (const VDB::TMergePathRecord& gone : doomed) {
    VDB::TMergePathChangeRecord change;
    change.SrcStreamID = gone.SrcStreamID;
    change.DstStreamID = gone.DstStreamID;
    // Only the first two key fields, source and destination, have to match, so every change of
    // this pair is found whatever its third field. The loop below fetches the first match again
    // after each deletion until none is left, so it never steps on from a deleted record.
    changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Prefix);
    while (changes.GetFirst(change, true)) changes.Delete(change);
    changes.ClearKeyFilter();
    paths.Delete(gone);
  }
}

}  // namespace KORVAN::VSO
