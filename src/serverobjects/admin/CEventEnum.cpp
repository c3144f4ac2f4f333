/*
 * Sends the events newest first, with texts built from the event catalogue, and clears the log on
 * request. Query walks one iterator over the events and uses a second to look up user names. Clear
 * checks the policy, prepares the opening record and passes it to ResetEventLog, which empties the
 * table and adds that record in a single transaction, so both take effect or neither does.
 */
#include "serverobjects/admin/CEventEnum.h"

#include <string>

#include "platform/Clock.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {
// The highest event id the list starts below.
constexpr std::uint32_t kHighestEventId = 0x7FFFFFFF;
// The delete procedure's query time-out in seconds.
constexpr std::int32_t kDeleteTimeoutSeconds = 300;
constexpr char kUnknownUser[] = "[UNKNOWN}";
}  // namespace

CEventEnum::CEventEnum(VSM::CConnection& connection)
    : CEnumBase(&connection, VSM::ObjectKind::kEventEnum), m_owner(connection) {}

std::uint8_t CEventEnum::Query(const VCM::CPropertyList& criteria) {
  const std::uint32_t limit = criteria.GetUInt32Prop0();
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::CIterator events(application.GetEventTable(), VDB::CEventTable::kIndexID);
    VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexID);
    VDB::TEventRecord event;
    event.ID = kHighestEventId;
    // Walking down from the highest id puts the newest events first, so a limit cuts off the old
    // end of the log.
    events.SetKeyFilter(event, 1, VDB::KeyFilterMode::Downward);
    VCM::CBuffer message;
    std::uint32_t sent = 0;
    for (bool found = events.GetFirst(event); found && (limit == 0 || sent < limit);
         found = events.GetNext(event)) {
      // This test must stay ahead of the array access below, which uses MsgID directly as index. A
      // skipped row does not count towards the limit: with a limit of 2 and one such row among the
      // newest, three rows are needed to fill the list.
      if (event.MsgID >= VSM::kEventCatalogueRowCount) continue;
      const VSM::TEventCatalogueRow& row = VSM::EventCatalogue[event.MsgID];
      std::string userName;
      if (event.User != 0) {
        VDB::TUserRecord user;
        user.ID = event.User;
        userName = users.GetEqual(user) ? user.UserName : kUnknownUser;
      }
      // Each event starts with an empty buffer; the writes append, so the previous event's fields
      // would otherwise precede this one's.
      message = VCM::CBuffer();
      message.WriteUInt32(event.ID);
      message.WriteUInt8(static_cast<std::uint8_t>(row.Severity));
      message.WriteString(row.Code);
      message.WriteString(userName);
      message.WriteUInt32(event.User);
      message.WriteUInt32(event.Repos);
      message.WriteString(std::to_string(event.ClientID));
      VCM::WriteDateTimeToBuffer(event.Timestamp, message);
      message.WriteString(VSM::FormatEventText(VSM::TEventRow(event.MsgID), event.Param1,
                                               event.Param2, event.Param3, event.Param4));
      Send(EnumMessage::kItem, message);
      ++sent;
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    ServerAdmin::Report(m_owner, VSM::Event::E0013, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CEventEnum::Clear() {
  if (!ServerAdmin::HasPolicy(m_owner, VSM::Policy::kEventAdministration)) {
    ServerAdmin::Report(m_owner, VSM::Event::E0225);
    return EnumStatus::kFailed;
  }
  try {
    VSM::CApplication& application = m_owner.GetApplication();
    VDB::TEventRecord opening;
    // MsgID holds the catalogue index, the same number Query uses to find code, severity and text,
    // so the opening record is listed as an ordinary I0013 event.
    opening.MsgID = VSM::Event::I0013.Index();
    opening.User = m_owner.GetUserContext().GetRecord().ID;
    opening.Timestamp = application.GetClock().Now();
    opening.Timestamp.SetMillisecond(0);
    ResetEventLog(*application.GetDatabase(), *application.GetEventTable(), opening);
  } catch (const EBaseException& error) {
    ServerAdmin::Report(m_owner, VSM::Event::E0224, error.GetMessageText());
    return EnumStatus::kFailed;
  }
  // Reported only after ResetEventLog has returned, and so after its commit; a clear that failed
  // has already left with E0224.
  ServerAdmin::Report(m_owner, VSM::Event::I0013);
  return EnumStatus::kDone;
}

void CEventEnum::ResetEventLog(VDB::CDatabase& database, VDB::CEventTable& table,
                               VDB::TEventRecord& opening) {
  // Each iterator below lives in a block of its own, so the procedure's is closed before the
  // opening record is added and both are closed before the commit.
  VDB::CTransaction transaction(database, ServerAdmin::kTimeoutMs);
  {
    // The procedure deletes, then selects what is left: the rows are read to the end so the
    // statement completes on every back end.
    VDB::CIterator procedure(&table, VDB::CEventTable::kProcedureDeleteEvents, &transaction);
    VDB::TEventRecord row;
    for (bool found = procedure.Execute(row, kDeleteTimeoutSeconds); found;
         found = procedure.GetNext(row)) {
    }
  }
  {
    // The add has to follow the delete procedure; in the other order the opening record would be
    // removed with the old events.
    VDB::CIterator events(&table, VDB::CEventTable::kIndexID, &transaction);
    opening.ID = 0;
    events.Add(opening);
  }
  transaction.Commit();
}

}  // namespace KORVAN::VSO
