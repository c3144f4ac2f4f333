#pragma once
// CStreamProxy: the facade through which server objects change the streams of a repository. It
// is built on the caller's stack for one operation and works inside the caller's transaction:
// it never commits or rolls back.

#include <cstdint>

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VSO {

class CReposView;

class CStreamProxy {
 public:
  explicit CStreamProxy(CReposView& view);
  virtual ~CStreamProxy() = default;

  // Removes every merge path that has the stream as source or destination, with all the merge
  // path changes of that source and destination. Database failures pass to the caller.
  void DeleteMergePaths(VDB::CTransaction& transaction, std::uint32_t streamId);

 private:
  CReposView& m_view;  // whose repository is changed
};

}  // namespace KORVAN::VSO
