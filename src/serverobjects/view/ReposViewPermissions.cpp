// CReposView: the access lists a stream inherits through the stream tree.

#include <string>

#include "repository/CRepository.h"
#include "repository/CVisitedStreams.h"
#include "server/EventRows.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

// The walk starts at the stream itself and stops at the first level where ReadFolderPermissions
// succeeds, so a nearer list hides those above it and is never merged with them.
void CReposView::GetFolderPermissions(std::uint32_t streamId, TAccessList& list,
                                      VDB::CIterator& folderPermissions, VDB::CIterator& streams) {
  CVisitedStreams visited;
  for (std::uint32_t id = streamId;;) {
    if (ReadFolderPermissions(folderPermissions, id, kStreamLevelFolderID, list)) return;
    // Zero is tested only after the read, so entries stored under id 0 take precedence over the
    // server's stream permissions.
    if (id == 0) {
      GetServerStreamPermissions(GetApplication(), list);
      return;
    }
    VDB::TStreamRecord stream;
    stream.ID = id;
    // A parent chain that loops fails at Enter instead of running forever. The table iterator is
    // asked only when the repository lookup misses, and a failed walk hands back an empty list.
    if (!visited.Enter(id) || !(m_repository.FindStream(id, stream) || streams.GetEqual(stream))) {
      ReportEvent(VSM::Event::E0239, std::to_string(id));
      list.Clear();
      return;
    }
    id = stream.ParentID;
  }
}

// Unlike GetFolderPermissions, the folder id comes from each stream's own record, so the stream
// must be found before its entries can be read. Id 0 has no record to look up and uses folder 0.
void CReposView::GetRootFolderPermissions(std::uint32_t streamId, TAccessList& list,
                                          VDB::CIterator& folderPermissions) {
  CVisitedStreams visited;
  for (std::uint32_t id = streamId;;) {
    if (id == 0) {
      if (!ReadFolderPermissions(folderPermissions, 0, 0, list))
        GetServerRootFolderPermissions(GetApplication(), list);
      return;
    }
    VDB::TStreamRecord stream;
    if (!visited.Enter(id) || !m_repository.FindStream(id, stream)) {
      ReportEvent(VSM::Event::E0238, std::to_string(id));
      list.Clear();
      return;
    }
    if (ReadFolderPermissions(folderPermissions, id, stream.RootFolderID, list)) return;
    id = stream.ParentID;
  }
}

bool CReposView::HoldsStreamRights(const VDB::TStreamRecord& stream, std::uint32_t rights,
                                   VDB::CIterator& folderPermissions, VDB::CIterator& streams) {
  TAccessList list;
  GetFolderPermissions(stream.ID, list, folderPermissions, streams);
  // kSeeStream is added to each request, so passing 0 for the rights asks only whether the user
  // may see the stream. The comparison with needed demands all the bits, not just one.
  const std::uint32_t needed = rights | Access::kSeeStream;
  return (GetAccessRights(GetUser(), list, stream) & needed) == needed;
}

bool CReposView::HoldsStreamRights(std::uint32_t streamId, std::uint32_t rights) {
  VDB::TStreamRecord stream;
  if (streamId == 0 || !m_repository.FindStream(streamId, stream)) return false;
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  VDB::CIterator streams(m_repository.GetStreamTable(), 0);
  return HoldsStreamRights(stream, rights, folderPermissions, streams);
}

// Two lists decide: the stream-level one must let the user see the stream, then the root folder's
// list must grant editing.
bool CReposView::MayWriteStream(std::uint32_t streamId) {
  if (!HoldsStreamRights(streamId, 0)) return false;
  VDB::TStreamRecord stream;
  // The result is not tested because HoldsStreamRights returned true only after finding this same
  // id.
  m_repository.FindStream(streamId, stream);
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0);
  TAccessList list;
  GetRootFolderPermissions(streamId, list, folderPermissions);
  return (GetAccessRights(GetUser(), list, stream) & kEditRight) != 0;
}

bool CReposView::MayRouteMerges(std::uint32_t srcStreamId, std::uint32_t dstStreamId) {
  // The source need only be visible, while the destination must be writable, so the argument order
  // matters.
  return HoldsStreamRights(srcStreamId, 0) && MayWriteStream(dstStreamId);
}

bool CReposView::MaySeeChange(std::uint32_t refNo) {
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  VDB::TChangeRecord change;
  change.RefNo = refNo;
  // An unknown number and a change in a stream the user cannot see both give false, so a caller
  // cannot tell them apart.
  return changes.GetEqual(change) && change.RefNo == refNo && HoldsStreamRights(change.StreamID, 0);
}

// The refusal is written only when the answer is false. If both tests would fail, the moved
// stream's W0238 is reported, because the parent is tested second.
bool CReposView::MayMoveStream(const VDB::TStreamRecord& stream, const VDB::TStreamRecord& parent,
                               VDB::CIterator& folderPermissions, VDB::CIterator& streams,
                               VSM::TEventRow& refusal) {
  if (!HoldsStreamRights(stream, Access::kMoveStream, folderPermissions, streams)) {
    refusal = VSM::Event::W0238;
    return false;
  }
  if (!HoldsStreamRights(parent, Access::kCreateStream, folderPermissions, streams)) {
    refusal = VSM::Event::W0239;
    return false;
  }
  return true;
}

bool CReposView::MayDropMergePaths(std::uint32_t streamId, VDB::CTransaction* transaction) {
  VDB::CIterator paths(m_repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                       transaction);
  // A stream that is gone names no place: a path to or from it is anyone's to drop.
  const auto mayName = [this](std::uint32_t id, bool destination) {
    VDB::TStreamRecord stream;
    if (!m_repository.FindStream(id, stream)) return true;
    return destination ? MayWriteStream(id) : HoldsStreamRights(id, 0);
  };
  VDB::TMergePathRecord path;
  bool any = false;
  for (bool found = paths.GetFirst(path); found; found = paths.GetNext(path)) {
    if (path.SrcStreamID != streamId && path.DstStreamID != streamId) continue;
    // The move right is tested once, at the first path that touches the stream; with no such path
    // the answer is true without testing a right.
    if (!any && !HoldsStreamRights(streamId, Access::kMoveStream)) return false;
    any = true;
    if (!mayName(path.SrcStreamID, false) || !mayName(path.DstStreamID, true)) return false;
  }
  return true;
}

}  // namespace KORVAN::VSO
