#pragma once
// IReviewSubmitter: how the review worker applies an accepted review. The repository owns the
// worker and the connection the worker submits through; the submit itself (the submit
// sequence started from a stored workspace change) belongs to the layer of the server objects,
// which installs an implementation on the repository.

#include <cstdint>
#include <functional>
#include <string>

namespace KORVAN::VDB {
class CTransaction;
struct TWSChangeRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSM {

class CConnection;
class CRepository;

class IReviewSubmitter {
 public:
  struct TOutcome {
    bool Submitted = false;
    // The RefNo of the changeset made for the review, when submitted.
    std::uint32_t RefNo = 0;
    // Why the submit failed (the submit's message text; may be empty).
    std::string Failure;
    // What is left to do once the worker's transaction is committed (the merge-path changes the
    // submit gathered); may be empty. Runs on the worker's thread with the same connection.
    std::function<void()> AfterCommit;
  };

  virtual ~IReviewSubmitter() = default;
  // Applies the review's changes to its stream in the repository as a new changeset inside the
  // transaction, on the connection, whose user is the review's author and whose client version
  // is 2016.1.0; `clientId` is the review's client identity. An EBaseException counts as a
  // failed submit.
  virtual TOutcome SubmitReview(CRepository& repository, CConnection& connection,
                                VDB::CTransaction& transaction, const VDB::TWSChangeRecord& review,
                                std::uint32_t clientId) = 0;
};

}  // namespace KORVAN::VSM
