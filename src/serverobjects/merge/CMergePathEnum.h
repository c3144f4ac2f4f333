#pragma once
// CMergePathEnum (ObjectKind 47): the merge paths of the repository ("mergepaths"), listed,
// added, changed and deleted through the list protocol of CEnumBase. A merge path says that
// changes submitted to its source stream are to be merged into its destination stream; its
// property 0 counts the merge-path changes of the pair still pending (state 1), and only the
// server keeps that count.
//
// Item (integers big-endian, text = u16 byte count + UTF-8):
//   u32 ID | text name (clients before 2009.1 only; written empty, read and dropped) |
//   u32 SrcStreamID | u32 DstStreamID | u16 Type | property list Props |
//   u32 pending count (written only: property 0, 0 when absent)
//
// Query filter: property 5 source stream (u32), property 2 destination stream (u32). Every
// query lists only the merge paths whose source and destination streams the user holds right
// 0x1 on (a client's property 6 does not switch that off).
//
// Status: 0 done; 1 not found or failed; 4 refused (policy 45 "Enable Merge Rules" for all,
// and 42 "Merge Rule Administration" besides for add, modify and delete, which also need the
// sight of the source and the destination his to write into, for the pair stored and the pair
// given: CReposView::MayRouteMerges); 5 the pair has a merge path already.
//
// Add stores the number of pending changes of the pair as property 0. Modify takes the item's
// values but keeps the stored count (a pair that changes gets the count of the new pair), and
// refuses a pair another merge path has. Delete removes the pair's merge-path changes with it.
// Each change works in a transaction of its own. The target ignores request 200: the view
// replaces it on its next request 74.

#include <cstdint>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

class CReposView;

namespace MergePathStatus {
inline constexpr std::uint8_t kExists = 5;
}

namespace MergePathFilter {
inline constexpr std::uint16_t kDestination = 2;
inline constexpr std::uint16_t kSource = 5;
}  // namespace MergePathFilter

class CMergePathEnum : public CEnumBase<VDB::TMergePathRecord> {
 public:
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // The right on both streams that a listed merge path needs.
  static constexpr std::uint32_t kListRight = 0x1;

  CMergePathEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Writes the filter stream as property 2 (u32) of the list.
  void SetFilterProperty(VCM::CPropertyList& properties) const;

  // The merge-path changes from the source to the destination in state 1, counted in the
  // transaction.
  static std::uint32_t CountPendingChanges(VSM::CRepository& repository, std::uint32_t srcStreamId,
                                           std::uint32_t dstStreamId,
                                           VDB::CTransaction* transaction);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TMergePathRecord& record) override;
  std::uint8_t Modify(VDB::TMergePathRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TMergePathRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TMergePathRecord& record) override;

 private:
  // Clients before 2009.1 carry the name in the item.
  bool ItemHasName() const;
  // Policies 45 and 42; false after reporting the event row.
  bool MayAdminister(VSM::TEventRow refusedRow);
  // Whether the stream exists and the user holds kListRight on it.
  bool MayList(std::uint32_t streamId);

  CReposView& m_view;
  std::uint32_t m_filterStreamId = 0;
};

}  // namespace KORVAN::VSO
