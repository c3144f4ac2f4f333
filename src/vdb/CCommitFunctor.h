#pragma once
// CCommitFunctor: work to do once a transaction's changes are durable (the submit sequence
// invalidates its stream cache this way). Whatever the back end, Run is called exactly once,
// right after the work has become durable, in the commit phase in which that back end commits,
// with none of the back end's locks held (a functor may wait for a lock whose holder waits for
// the database); it is not called when the commit fails.

namespace KORVAN::VDB {

class CCommitFunctor {
 public:
  virtual ~CCommitFunctor() = default;
  virtual void Run() = 0;

 protected:
  CCommitFunctor() = default;
  CCommitFunctor(const CCommitFunctor&) = default;
  CCommitFunctor& operator=(const CCommitFunctor&) = default;
};

}  // namespace KORVAN::VDB
