/*
 * Walks the issues with one iterator and calls back for the matches; the iterator fills the same
 * record that the condition is evaluated on.
 */
#include "issues/IssueQuery.h"

#include "vdb/CIterator.h"

namespace KORVAN::VCE {

void ForEachMatchingIssue(VDB::CIssueTable& table, VDB::CTransaction* transaction,
                          IExpression& condition, VDB::TIssueRecord& record,
                          const std::function<bool()>& onMatch) {
  const bool ranged = condition.PrepareKeyRange();
  VDB::CIterator issues(
      &table, ranged ? static_cast<std::int32_t>(condition.GetIndex()) : VDB::CIssueTable::kIndexID,
      transaction);
  if (ranged) {
    // The reset keeps values of an earlier use out of the key, and the bounds must be set before
    // SetKeyFilter receives the record.
    record = VDB::TIssueRecord();
    condition.SetLowerBound();
    issues.SetKeyFilter(record, static_cast<std::int32_t>(condition.GetKeyCount()),
                        VDB::KeyFilterMode::Upward);
  }
  for (bool found = issues.GetFirst(record); found; found = issues.GetNext(record)) {
    if (ranged && condition.IsPastUpperBound()) return;
    if (condition.GetBool() && !onMatch()) return;
  }
}

}  // namespace KORVAN::VCE
