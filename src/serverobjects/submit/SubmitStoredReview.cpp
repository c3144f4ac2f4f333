#include "serverobjects/submit/SubmitStoredReview.h"

#include <memory>

#include "repository/CRepository.h"
#include "repository/IReviewSubmitter.h"
#include "server/CConnection.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CSubmitState.h"
#include "serverobjects/view/CReposView.h"

namespace KORVAN::VSO {

namespace {

// A view on the worker's connection for the length of one use. The stream list target its
// construction makes is deleted with it, so that no target of a finished review stays
// registered on the connection.
class CWorkerView {
 public:
  CWorkerView(VSM::CConnection& connection, VSM::CRepository& repository)
      : m_view(&connection, repository) {}
  ~CWorkerView() { delete m_view.GetStreamList(); }
  CReposView& Get() { return m_view; }

 private:
  CReposView m_view;
};

class CStoredReviewSubmitter final : public VSM::IReviewSubmitter {
 public:
  TOutcome SubmitReview(VSM::CRepository& repository, VSM::CConnection& connection,
                        VDB::CTransaction& transaction, const VDB::TWSChangeRecord& review,
                        std::uint32_t clientId) override {
    TOutcome outcome;
    CWorkerView view(connection, repository);
    // Events of the submit name the review's client.
    view.Get().SetClientID(clientId);
    CSubmitState state(&connection, view.Get(), &transaction);
    VDB::TChangeRecord change;
    outcome.Submitted = state.GetSequence().InitFromWSChange(review, &change);
    if (!outcome.Submitted) {
      outcome.Failure = state.GetFailureText();
      // The worker now aborts the transaction, which wrote stream and configuration records:
      // the caches are emptied as after every end of such a transaction.
      ClearRepositoryCaches(repository);
      return outcome;
    }
    outcome.RefNo = change.RefNo;
    auto entries = std::make_shared<CArray<TMergePathChangeEntry>>();
    state.CollectMergePathChanges(*entries);
    if (entries->GetCount() > 0) {
      outcome.AfterCommit = [&repository, &connection, entries] {
        CWorkerView after(connection, repository);
        RecordMergePathChanges(after.Get(), *entries, nullptr);
      };
    }
    return outcome;
  }
};

}  // namespace

VSM::IReviewSubmitter& StoredReviewSubmitter() {
  static CStoredReviewSubmitter submitter;
  return submitter;
}

}  // namespace KORVAN::VSO
