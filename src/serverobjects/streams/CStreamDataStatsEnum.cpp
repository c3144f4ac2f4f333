/*
 * Reads stored statistics rows of project items, folds the counters of each row into ten sums and
 * sends the row to the client. SendChildStats and SendItemStats both run SendRows, whose children
 * flag decides the stored query, its key fields, the meaning of the fifth sum and the event
 * reported on failure. Rows go out while they are being read, and those of items out of the user's
 * sight are passed over. Query itself reads nothing.
 */
#include "serverobjects/streams/CStreamDataStatsEnum.h"

#include <array>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {
namespace {

// The ten sums a client charts, from the 24 counters of a row. The fifth is the features and
// tasks moved out for the children list, finished plus outstanding for an item's rows.
std::array<std::uint32_t, VRO::TStreamDataStats::kCounterCount> Sums(
    const VDB::TStreamDataStatsChildView& r, bool children) {
  // Completed and closed work of both kinds: 3 and 2 features with 4 and 1 tasks give 10.
  const std::uint32_t finished =
      r.nCompletedFeatures + r.nClosedFeatures + r.nCompletedTasks + r.nClosedTasks;
  // Rejected work enters neither this figure nor the finished one. With 10 finished, 6 outstanding
  // and 2 rejected, the fifth sum of an item's row is 16, not 18.
  const std::uint32_t outstanding =
      r.nOpenFeatures + r.nAssignedFeatures + r.nOpenTasks + r.nAssignedTasks;
  // The position of a sum is its meaning on the wire, so the order must stay. The first four keep
  // the plain and the FromHere counters apart; from the sixth on, each state adds both: 5 open
  // features, 1 from here, 2 open tasks and none from here give 8.
  return {
      finished,
      r.nCompletedFeaturesFromHere + r.nClosedFeaturesFromHere + r.nCompletedTasksFromHere +
          r.nClosedTasksFromHere,
      r.nOpenFeaturesFromHere + r.nAssignedFeaturesFromHere + r.nOpenTasksFromHere +
          r.nAssignedTasksFromHere,
      outstanding,
      children ? r.nMovedOutFeatures + r.nMovedOutTasks : finished + outstanding,
      r.nOpenFeatures + r.nOpenFeaturesFromHere + r.nOpenTasks + r.nOpenTasksFromHere,
      r.nAssignedFeatures + r.nAssignedFeaturesFromHere + r.nAssignedTasks +
          r.nAssignedTasksFromHere,
      r.nRejectedFeatures + r.nRejectedFeaturesFromHere + r.nRejectedTasks +
          r.nRejectedTasksFromHere,
      r.nCompletedFeatures + r.nCompletedFeaturesFromHere + r.nCompletedTasks +
          r.nCompletedTasksFromHere,
      r.nClosedFeatures + r.nClosedFeaturesFromHere + r.nClosedTasks + r.nClosedTasksFromHere,
  };
}

}  // namespace

CStreamDataStatsEnum::CStreamDataStatsEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<VRO::TStreamDataStats>(connection, VSM::ObjectKind::kStreamDataStatsEnum),
      m_view(view) {}

std::uint8_t CStreamDataStatsEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  return EnumStatus::kDone;
}

void CStreamDataStatsEnum::WriteItem(VCM::CBuffer& message, const VRO::TStreamDataStats& item) {
  item.Write(message);
}

std::uint8_t CStreamDataStatsEnum::SendChildStats(std::uint32_t parentId,
                                                  const VCM::CPropertyList& /*criteria*/) {
  // The 0 has no effect, as SendRows reads the limit only when children is false.
  return SendRows(parentId, 0, true);
}

std::uint8_t CStreamDataStatsEnum::SendItemStats(std::uint32_t itemId, std::uint8_t limit,
                                                 const VCM::CPropertyList& /*criteria*/) {
  return SendRows(itemId, limit, false);
}

std::uint8_t CStreamDataStatsEnum::SendRows(std::uint32_t itemId, std::uint8_t limit,
                                            bool children) {
  try {
    VDB::TStreamDataStatsChildView row;
    // The number of key fields handed to Execute: ParentID alone for the children,
    // ProjectOrVersionID and Type for one item. It has to match the query chosen by index.
    std::int32_t parameters = 1;
    std::int32_t index = VDB::CStreamDataStatsChildView::kProcedureLatest;
    if (children) {
      row.ParentID = itemId;
    } else {
      // The row limit travels in the Type key field.
      row.ProjectOrVersionID = itemId;
      row.Type = limit;
      parameters = 2;
      index = VDB::CStreamDataStatsChildView::kProcedureRows;
    }
    VDB::CIterator rows(m_view.GetRepository().GetStreamDataStatsChildView(), index);
    VCM::CBuffer message;
    CSight sight(m_view);
    // The same record carries the arguments in and the results out: for one item, Type holds the
    // limit before Execute and the item's type once a row has been read.
    for (bool found = rows.Execute(row, parameters); found; found = rows.GetNext(row)) {
      // A row names its item: one out of the user's sight is left out.
      if (!sight.MaySeeItem(row.ProjectOrVersionID)) continue;
      VRO::TStreamDataStats item;
      item.ID = row.ProjectOrVersionID;
      item.Type = row.Type;
      item.Name = row.Name;
      item.Date = row.Date;
      item.ItemDate = row.GetTimeProp2();
      // The flag must match the query that gave the row, since it alone decides what the fifth sum
      // means.
      item.Counters = Sums(row, children);
      SendItem(message, item);
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(children ? VSM::Event::E0632 : VSM::Event::E0633,
                       exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
