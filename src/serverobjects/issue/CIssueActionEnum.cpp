/*
 * Serves the client requests that list, add, change and delete issue actions. Each request is
 * matched by its code, and the work on the stored record goes through helpers of the base class,
 * which get the table, the events to report and, for a modify, a function that fills the record.
 * ReadItem and WriteItem hold the two directions of one wire layout, so a column added to one has
 * to be added to the other at the same place.
 */
#include "serverobjects/issue/CIssueActionEnum.h"

#include "server/EventRows.h"
#include "serverobjects/issue/SchemaTables.h"

namespace KORVAN::VSO {

using VDB::TIssueActionRecord;

namespace {

// The member requests: the list each edits and its events (record missing, right missing).
struct TActionMemberRequest {
  std::uint16_t Code;
  CArray<std::uint32_t> TIssueActionRecord::*List;
  VSM::TEventRow MissingRow;
  VSM::TEventRow RefusedRow;
};
// One row per list that can be edited a member at a time. A further list needs only a row here,
// since OnMessage searches the table for codes that its switch does not name.
constexpr TActionMemberRequest kActionMemberRequests[] = {
    {IssueActionRequest::kEndUser, &TIssueActionRecord::InvalidEndUsers, VSM::Event::W0037,
     VSM::Event::W0036},
    {IssueActionRequest::kOperator, &TIssueActionRecord::InvalidOperators, VSM::Event::W0039,
     VSM::Event::W0038},
    {IssueActionRequest::kMandatoryField, &TIssueActionRecord::MandatoryFields, VSM::Event::W0041,
     VSM::Event::W0040},
    {IssueActionRequest::kNotifiedUser, &TIssueActionRecord::NotifiedUsers, VSM::Event::W0043,
     VSM::Event::W0042},
};

}  // namespace

CIssueActionEnum::CIssueActionEnum(VSM::CConnection& connection)
    : CIssueSchemaRecordEnum(connection, VSM::ObjectKind::kIssueActionEnum) {
  // The new target sends its list at once. Within a constructor the virtual call runs this class's
  // own SendList, not that of a class derived from it.
  SendList();
}

void CIssueActionEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  switch (code) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueActionRequest::kDelete:
      return ReplyStatus(
          request, reply,
          DeleteRecord(&TSchemaTables::Actions, request.ReadUInt32(), VSM::Event::W0033,
                       VSM::Event::W0034, &TIssueActionRecord::Name));
    case IssueActionRequest::kAdd: return OnAdd(request, reply);
    case IssueActionRequest::kModify:
      // The ID is read while the arguments are evaluated, thus before ModifyRecord can run the
      // lambda, which takes the item that follows the ID in the body.
      return ReplyStatus(
          request, reply,
          ModifyRecord(request.ReadUInt32(), &TSchemaTables::Actions, VSM::Event::W0182,
                       VSM::Event::W0183, &TIssueActionRecord::Name,
                       [&request](TIssueActionRecord& action) { ReadItem(request, action); }));
    default: break;
  }
  for (const TActionMemberRequest& member : kActionMemberRequests)
    if (member.Code == code)
      return ReplyStatus(request, reply,
                         EditMemberOf(request, &TSchemaTables::Actions, member.List,
                                      member.MissingRow, member.RefusedRow));
  // Any other code is left to the connection: no reply.
}

// Fills every column of the item; the lists hold exactly what was sent.
void CIssueActionEnum::ReadItem(VCM::CBuffer& request, TIssueActionRecord& action) {
  // The reads have to keep the order of the wire layout. A flag byte of 2 counts as set and is
  // listed back as 1.
  action.Type = request.ReadUInt32();
  action.Name = request.ReadString();
  action.Label = request.ReadString();
  action.NeedsDescription = request.ReadUInt8() != 0;
  action.EndState = request.ReadUInt32();
  action.EndUserType = request.ReadUInt8();
  action.SetChangeRejectAction(request.ReadUInt8() != 0);
  action.SetRequiresChangeset(request.ReadUInt8() != 0);
  action.SetRequiresTime(request.ReadUInt8() != 0);
  request.ReadUInt32Array(action.InvalidEndUsers);
  request.ReadUInt32Array(action.InvalidOperators);
  request.ReadUInt32Array(action.MandatoryFields);
  request.ReadUInt32Array(action.NotifiedUsers);
}

void CIssueActionEnum::WriteItem(VCM::CBuffer& item, const TIssueActionRecord& action) {
  item.WriteUInt32(action.Type);
  item.WriteString(action.Name);
  item.WriteString(action.Label);
  item.WriteUInt8(action.NeedsDescription ? 1 : 0);
  item.WriteUInt32(action.EndState);
  item.WriteUInt8(action.EndUserType);
  item.WriteUInt8(action.IsChangeRejectAction() ? 1 : 0);
  item.WriteUInt8(action.RequiresChangeset() ? 1 : 0);
  item.WriteUInt8(action.RequiresTime() ? 1 : 0);
  item.WriteUInt32Array(action.InvalidEndUsers);
  item.WriteUInt32Array(action.InvalidOperators);
  item.WriteUInt32Array(action.MandatoryFields);
  item.WriteUInt32Array(action.NotifiedUsers);
}

void CIssueActionEnum::SendList() {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  SendTableList<TIssueActionRecord>(tables.Actions,
                                    [](VCM::CBuffer& item, const TIssueActionRecord& action) {
                                      // The ID goes before the item because WriteItem leaves it
                                      // out; add has none to send either.
                                      item.WriteUInt32(action.ID);
                                      WriteItem(item, action);
                                    });
}

void CIssueActionEnum::OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // ReadItem does not touch action.ID: the client cannot choose the ID of a new action, and
  // AddAndReply gets the record with its default one.
  TIssueActionRecord action;
  ReadItem(request, action);
  AddAndReply(request, reply, &TSchemaTables::Actions, action, VSM::Event::W0035);
}

}  // namespace KORVAN::VSO
