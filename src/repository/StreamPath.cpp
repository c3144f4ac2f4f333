/*
 * Builds a stream's full path by climbing from parent to parent and putting each name in front.
 */
#include "repository/StreamPath.h"

#include <string>

#include "repository/CVisitedStreams.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

std::string& BuildStreamPath(std::string& path, const VDB::TStreamRecord& stream,
                             VDB::CIterator* streams) {
  path = stream.Name;
  std::uint32_t parentId = stream.ParentID;
  CVisitedStreams passed;
  passed.Enter(stream.ID);
  while (parentId != 0 && streams != nullptr) {
    VDB::TStreamRecord parent;
    parent.ID = parentId;
    // Enter comes first, so a repeated ID ends the climb without another read.
    if (!passed.Enter(parentId) || !streams->GetEqual(parent)) break;
    std::string longer;
    // Formatted into a second string because path is itself an argument.
    path = VCM::Printf(longer, "%s/%s", parent.Name.c_str(), path.c_str());
    parentId = parent.ParentID;
  }
  return path;
}

}  // namespace KORVAN::VSO
