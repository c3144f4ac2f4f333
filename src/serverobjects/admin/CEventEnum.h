#pragma once
// CEventEnum: the server's event log (ObjectKind 24), listed newest first, and cleared.
//
// It answers the list protocol of CEnumBase: request 0 lists (property 0, u32: the most events
// to send; absent or 0 means all), request 4 clears the log and replies {u8 status}; requests
// 1 to 3 change nothing and reply {u8 1}.
//
// Event as sent (message 0, one per event; integers big-endian):
//   SIZE  DESCRIPTION
//     4   event id
//     1   severity of its catalogue row: 0 information, 1 warning, 2 error
//   2+n   code of the row ("E0013")
//   2+n   user name: "" for user 0, "[UNKNOWN}" for a user without a record
//     4   user id
//     4   repository id
//   2+n   client id as decimal text
//    14   time (PackedDateTime)
//   2+n   the row's text with %1 to %4 filled from the event's four texts
//
// An event whose stored row lies outside the catalogue (a damaged record, or one written by a
// server with a longer catalogue) is passed over: it has no code, severity or text to send.
//
// Clearing needs policy 7 (Event Administration) at server level. It runs the event table's
// delete procedure and writes the I0013 record that opens the new log, in one transaction:
// the application's event reporting writes no event records itself (the system log receives
// every event), and the log is never left without the record of who cleared it.

#include <cstdint>

#include "serverobjects/CEnumBase.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VDB {
class CDatabase;
}

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CEventEnum : public CEnumBase<VDB::TEventRecord> {
 public:
  explicit CEventEnum(VSM::CConnection& connection);

  // Removes every event of the table through its delete procedure and adds the opening record
  // (its ID given by the table), in one transaction that commits; an EBaseException leaves the
  // log as it was.
  static void ResetEventLog(VDB::CDatabase& database, VDB::CEventTable& table,
                            VDB::TEventRecord& opening);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Clear() override;

 private:
  VSM::CConnection& m_owner;
};

}  // namespace KORVAN::VSO
