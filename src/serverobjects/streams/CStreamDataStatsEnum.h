#pragma once
// CStreamDataStatsEnum (ObjectKind 53): the work statistics of project items that the
// repository keeps per item and day, summed into the figures a client charts. The repository
// view makes the target for one request and has it send its rows at once (SendChildStats,
// SendItemStats); a target whose rows failed is deleted again by the view, any other lives
// until the client closes it. Query answers 0 at once; codes 1 to 4 answer status 1.
//
// Row (message 0; integers big-endian, text = u16 byte count + UTF-8):
//
//   FIELD          SIZE            DESCRIPTION
//   item id          4             the project or version the row counts
//   type             1             the item's Type
//   name           2+n             the item's Name
//   date           PackedDateTime  the day of the row
//   item time      PackedDateTime  property 2 of the item (no date when absent)
//   sums          10×4             finished, finished from here, outstanding from here,
//                                  outstanding, the fifth sum, open, assigned, rejected,
//                                  completed, closed (Sums in the .cpp)
//   properties     2+n             always empty
//
// The rows come from the stored queries of "streamdata_statsschildview", read with Execute
// and then GetNext on every back end.

#include <cstdint>

#include "repository/ProjectItemValues.h"
#include "serverobjects/CEnumBase.h"

namespace KORVAN::VSO {

class CReposView;

class CStreamDataStatsEnum : public CEnumBase<VRO::TStreamDataStats> {
 public:
  CStreamDataStatsEnum(VSM::CConnectBase* connection, CReposView& view);

  // The latest row of the project item and of each of its open versions with a stream (their
  // fifth sum: the features and tasks moved out). 0, or 1 after a reported failure (the rows
  // sent before it stay sent). The property list is not read.
  std::uint8_t SendChildStats(std::uint32_t parentId, const VCM::CPropertyList& criteria);
  // The newest `limit` rows of one project or version, newest first (their fifth sum: finished
  // plus outstanding). 0, or 1 as above.
  std::uint8_t SendItemStats(std::uint32_t itemId, std::uint8_t limit,
                             const VCM::CPropertyList& criteria);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  void WriteItem(VCM::CBuffer& message, const VRO::TStreamDataStats& item) override;

 private:
  std::uint8_t SendRows(std::uint32_t itemId, std::uint8_t limit, bool children);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
