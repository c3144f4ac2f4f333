#pragma once
// The walk of an issue query: the issues of a table that satisfy a condition tree, read into
// the record that the tree's property bag reads.
//
// When the tree gives a key range, the walk opens the chosen index, seeks to the lower bounds
// (the first issue whose key is at or above them) and ends at the first issue past the upper
// bounds; otherwise it reads the whole table in ID order. Either way each issue read is
// evaluated, so the range only saves reads: every issue the condition accepts lies inside it.

#include <functional>

#include "issues/IExpression.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {
class CTransaction;
}

namespace KORVAN::VCE {

// Calls onMatch for each matching issue (in `record`); a false answer ends the walk.
void ForEachMatchingIssue(VDB::CIssueTable& table, VDB::CTransaction* transaction,
                          IExpression& condition, VDB::TIssueRecord& record,
                          const std::function<bool()>& onMatch);

}  // namespace KORVAN::VCE
