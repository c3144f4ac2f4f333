#include "serverobjects/streams/CStreamCacheInvalidator.h"

#include "repository/CRepository.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

void ClearRepositoryCaches(VSM::CRepository& repository) {
  // Each step takes the repository lock itself. A reader between the two steps reloads the
  // stream cache from the committed table and may still get the old configuration, as it
  // would have an instant earlier.
  repository.ClearStreamCache();
  repository.ClearConfigCache();
}

void CStreamCacheInvalidator::Run() {
  ClearRepositoryCaches(*m_repository);
  if (m_ran != nullptr) *m_ran = true;
  delete this;
}

template <typename Commit>
void CStreamCacheInvalidator::RunCommit(VSM::CRepository& repository, Commit commit) {
  bool ran = false;
  auto* functor = new CStreamCacheInvalidator(&repository, &ran);
  try {
    commit(functor);
  } catch (...) {
    // Not run: the commit failed before its work was durable. Rethrown, never swallowed.
    if (!ran) delete functor;
    throw;
  }
  // The commit returned without running it (its back end committed in the other phase, or had
  // nothing left to commit): the work is durable, so the caches are cleared now.
  if (!ran) functor->Run();
}

void CStreamCacheInvalidator::CommitWith(VDB::CTransaction& transaction,
                                         VSM::CRepository& repository) {
  RunCommit(repository, [&](VDB::CCommitFunctor* functor) { transaction.Commit(functor); });
}

}  // namespace KORVAN::VSO
