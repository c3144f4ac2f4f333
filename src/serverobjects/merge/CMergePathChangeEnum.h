#pragma once
// CMergePathChangeEnum (ObjectKind 48): the merge-path changes ("mergepathchanges"), one per
// change and merge path, with the state of that merge (1: pending, waiting to be merged; other
// states are the clients' own). Every change into or out of state 1 adjusts the pending count
// (property 0) of the pair's merge paths in the same transaction, so record and count commit
// or fail together.
//
// Requests (integers big-endian, text = u16 byte count + UTF-8):
//   CODE  BODY                          REPLY / MESSAGES
//   0     property list: 5 source (u32), one message 0 per record (its change entry), then an
//         2 destination (u32), 11 state empty message 1 (done) or 2 (failed or refused)
//         (u16); absent ones are 0
//   1     item                          u8 status, then the change entry (empty item text,
//                                       kind 6) of the change whose RefNo is the ChangeRef,
//                                       when that change exists
//   2     item                          u8 status; deletes the record of (ChangeRef, source,
//                                       destination)
//   3     item                          u8 status; sets State and Props of that record
//   4     -                             u8 1
//   200   -                             ignored: the view replaces the target on request 75
// Item: u32 ID | u32 ChangeRef | u32 SrcStreamID | u32 DstStreamID | u16 State | property list.
// Change entry: u32 change ID | text ChangeID | u32 ClientID | u32 RefNo | u32 StreamID |
//   u32 MappingID | PackedDateTime Timestamp | text Description | text Client | from 2011.1:
//   text item references | u8 item kind. The references are those of the project items whose
//   history names the change, joined by ", "; the kind is the first item's Type (6: none).
//
// Status: 0 done; 1 not found or failed; 4 refused: every request needs policy 45 "Enable
// Merge Rules" (the failure event of the request names the policy), and the sight of the streams
// and change it names, with the destination his to write into for the requests 1 to 3 (the
// failure event then says so). A list between streams out of sight is empty.

#include <cstdint>
#include <string>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {
class CTransaction;
struct TChangeRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

class CReposView;

namespace MergePathChangeRequest {
inline constexpr std::uint16_t kDeleteRecord = 2;
}

namespace MergePathChangeFilter {
inline constexpr std::uint16_t kDestination = 2;
inline constexpr std::uint16_t kSource = 5;
inline constexpr std::uint16_t kState = 11;
}  // namespace MergePathChangeFilter

class CMergePathChangeEnum : public CEnumBase<VDB::TMergePathChangeRecord> {
 public:
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // The item kind of a change no project item names.
  static constexpr std::uint8_t kNoItemKind = 6;

  CMergePathChangeEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Raises, or lowers where it is above 0, the pending count of every merge path from the
  // source to the destination, in the transaction.
  static void AdjustPendingCount(VSM::CRepository& repository, std::uint32_t srcStreamId,
                                 std::uint32_t dstStreamId, bool increase,
                                 VDB::CTransaction* transaction);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TMergePathChangeRecord& record) override;
  std::uint8_t Modify(VDB::TMergePathChangeRecord& record) override;
  void ReadItem(VCM::CBuffer& request, VDB::TMergePathChangeRecord& record) override;

 private:
  std::uint8_t DeleteRecord(const VDB::TMergePathChangeRecord& record);
  // Runs the work on an iterator of index 1 in a transaction of its own, committed when the
  // work answers 0. The refusal and a failure are reported under `row`, with the ChangeRef.
  template <typename Work>
  std::uint8_t Edit(const VDB::TMergePathChangeRecord& record, VSM::TEventRow row, Work work);
  void WriteChangeEntry(VCM::CBuffer& message, const VDB::TChangeRecord& change,
                        const std::string& itemText, std::uint8_t itemKind) const;
  // The references of the project items whose history names the change, and the first one's
  // type; kNoItemKind when there is none.
  void FindItemReferences(std::uint32_t changeRef, std::string& text, std::uint8_t& kind);
  // Policy 45; without it reports the row with the policy's name and answers false.
  bool MayUse(VSM::TEventRow refusedRow, const std::string& changeRef);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
