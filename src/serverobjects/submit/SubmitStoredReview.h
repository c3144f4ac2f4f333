#pragma once
// The review worker's submitter: an accepted review becomes a change through a submit state of
// its own on the worker's connection and in the worker's transaction (the stored workspace
// change replayed by CSubmitSequence::InitFromWSChange), with the rights of the connection's
// user, the review's author. The merge-path changes the submit gathers are recorded after the
// worker's commit; the failure text of a failed submit goes to the worker.

namespace KORVAN::VSM {
class IReviewSubmitter;
}

namespace KORVAN::VSO {

// The one submitter of the server's repositories; it holds no state, so every repository and
// worker may share it.
VSM::IReviewSubmitter& StoredReviewSubmitter();

}  // namespace KORVAN::VSO
