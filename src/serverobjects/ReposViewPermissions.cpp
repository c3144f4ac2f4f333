// CReposView: the access lists a stream inherits through the stream tree.

#include <algorithm>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/AccessList.h"
#include "serverobjects/CReposView.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// The streams a walk up the tree has passed: a ParentID chain that comes back to a stream
// (a damaged table) ends the walk as a missing stream would.
class CVisitedStreams {
 public:
  bool Enter(std::uint32_t streamId) {
    if (std::find(m_ids.begin(), m_ids.end(), streamId) != m_ids.end()) return false;
    m_ids.push_back(streamId);
    return true;
  }

 private:
  std::vector<std::uint32_t> m_ids;
};

}  // namespace

void CReposView::GetFolderPermissions(std::uint32_t streamId, TAccessList& list,
                                      VDB::CIterator& folderPermissions, VDB::CIterator& streams) {
  CVisitedStreams visited;
  for (std::uint32_t id = streamId;;) {
    if (ReadFolderPermissions(folderPermissions, id, kStreamLevelFolderID, list)) return;
    if (id == 0) {
      GetServerStreamPermissions(GetApplication(), list);
      return;
    }
    VDB::TStreamRecord stream;
    stream.ID = id;
    if (!visited.Enter(id) || !(m_repository.FindStream(id, stream) || streams.GetEqual(stream))) {
      ReportEvent(VSM::Event::E0239, std::to_string(id));
      list.Clear();
      return;
    }
    id = stream.ParentID;
  }
}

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

}  // namespace KORVAN::VSO
