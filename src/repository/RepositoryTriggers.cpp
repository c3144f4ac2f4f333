// CRepository: the entry points through which the server runs the repository's trigger script.
//
// This server does not load a trigger script yet, so every entry point behaves as it does when
// the script defines none of the trigger functions: a submit is let through with no reason
// given, and the notifications after a submit, a review assignment or rejection and an issue
// action have no script to run.

#include "repository/CRepository.h"

namespace KORVAN::VSM {

bool CRepository::RunPreSubmitTrigger(const std::string& /*stream*/,
                                      const std::string& /*changeId*/,
                                      const std::string& /*userName*/,
                                      const std::string& /*hostName*/,
                                      const std::string& /*description*/, std::string& reason) {
  reason.clear();
  return true;
}

void CRepository::RunPostSubmitTrigger(const std::string& /*stream*/,
                                       const std::string& /*changeId*/,
                                       const std::string& /*userName*/,
                                       const std::string& /*hostName*/,
                                       const std::string& /*description*/) {}

void CRepository::RunReviewAssignedTrigger(std::uint32_t /*wsChangeId*/,
                                           const VDB::TIssueRecord& /*reviewIssue*/) {}

void CRepository::RunReviewRejectedTrigger(VDB::CTransaction& /*transaction*/,
                                           const VDB::TWSChangeRecord& /*wsChange*/) {}

void CRepository::RunIssueActionTrigger(const VDB::TIssueRecord& /*issue*/,
                                        const VDB::TIssueTypeRecord& /*issueType*/,
                                        const VDB::TIssueActionRecord& /*action*/,
                                        const std::string& /*description*/,
                                        std::uint32_t /*userId*/) {}

}  // namespace KORVAN::VSM
