#pragma once
// CStreamCacheInvalidator: the commit functor of a transaction that wrote stream or
// configuration records. Once the work is durable it empties the repository's stream cache
// and marks its cached configuration record as not loaded, so both are read again from the
// database on their next use.
//
// Ownership: made with new for one commit and handed to the transaction; Run deletes it, so it
// is never made on the stack (the destructor is private). A back end runs the functor only when
// its commit succeeds, and only in the phase in which that back end commits (an SQL server
// commits in phase 1, so a functor given to phase 2 there is never run). CommitWith covers
// both cases: it frees a functor that was not run when the commit throws, and runs it itself
// when the commit returned without running it.

#include "vdb/CCommitFunctor.h"

namespace KORVAN::VDB {
class CTransaction;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

// Empties the stream cache, then marks the cached configuration record as not loaded, each
// under the repository lock. Used once a transaction that wrote stream or configuration records
// without going through the caches has ended.
void ClearRepositoryCaches(VSM::CRepository& repository);

class CStreamCacheInvalidator final : public VDB::CCommitFunctor {
 public:
  // `ran`, when given, is set once Run has cleared the caches (the functor is gone by then).
  explicit CStreamCacheInvalidator(VSM::CRepository* repository, bool* ran = nullptr)
      : m_repository(repository), m_ran(ran) {}
  // Clears both caches, then deletes this functor.
  void Run() override;

  // Commits the transaction in one step with a fresh invalidator; the caches are clear when it
  // returns. When the commit throws, the exception passes on and the transaction keeps its work.
  static void CommitWith(VDB::CTransaction& transaction, VSM::CRepository& repository);

 private:
  ~CStreamCacheInvalidator() override = default;
  template <typename Commit>
  static void RunCommit(VSM::CRepository& repository, Commit commit);

  VSM::CRepository* m_repository;  // not owned
  bool* m_ran;                     // not owned, may be null
};

}  // namespace KORVAN::VSO
