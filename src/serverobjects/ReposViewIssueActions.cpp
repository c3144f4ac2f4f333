// CReposView: issue actions performed by a submit.
//
// The issue workflow (action checks, issue history, change links) does not run on this server
// yet. A submit that carries an issue entry must then fail rather than commit as if its
// action had been performed, so every call answers failure without writing anything.

#include "serverobjects/CReposView.h"

#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO {

bool CReposView::PerformIssueAction(VDB::CTransaction* /*transaction*/,
                                    VDB::TIssueRecord& /*issue*/, std::uint32_t /*actionId*/,
                                    std::uint32_t /*actionValue*/, const std::string& /*text2*/,
                                    const std::string& /*text1*/, bool& wake,
                                    std::uint32_t /*changeRefNo*/, std::uint32_t /*reviewId*/,
                                    std::uint32_t& result) {
  wake = false;
  result = 0;
  return true;
}

}  // namespace KORVAN::VSO
