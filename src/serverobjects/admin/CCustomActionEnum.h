#pragma once
// CCustomActionEnum: the custom actions of the server's "CustomAction" table (ObjectKind 40),
// each bound to every repository or one (Repos 0 or its id) and every stream or one.
//
// It answers the list protocol of CEnumBase; request 5 is ignored and clear answers 1.
// Custom action on the wire (ReadItem and WriteItem; integers big-endian):
//   SIZE  DESCRIPTION
//     1   IsAction: 0 false, any other value true (written 1 or 0)
//     4   id
//     4   repository id (0: every repository)
//     4   stream id (0: every stream)
//   2+n   name
//   2+n   text: property 0 (written empty when absent)
//     4   value: property 1 (written 0 when absent)
//
// Query parameters, each optional: 4 (u32) repository id, 5 (u32) stream id, 6 (byte) 1 for
// actions, 0 for the other kind (absent: 1). Listing needs policy 35 (Custom Action
// Administration) or 36 (Custom Action User); add, modify and delete need 35.

#include <cstdint>
#include <functional>
#include <string>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CCustomActionEnum : public CEnumBase<VDB::TCustomActionRecord> {
 public:
  explicit CCustomActionEnum(VSM::CConnection& connection);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TCustomActionRecord& record) override;
  std::uint8_t Modify(VDB::TCustomActionRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TCustomActionRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TCustomActionRecord& record) override;

 private:
  bool MayAdminister() const;
  // One change in a transaction on the table's primary index, committed when `change` answers
  // 0; an exception on the way reports the failure row with the text and the exception's
  // message, and answers 1.
  using TChange = std::function<std::uint8_t(VDB::CIterator& byId)>;
  std::uint8_t RunChange(VSM::TEventRow failureRow, const std::string& text, const TChange& change);

  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
