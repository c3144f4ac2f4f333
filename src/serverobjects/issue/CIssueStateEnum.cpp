/*
 * Lists and edits issue state records in the server database. OnMessage sends each request code to
 * a shared helper of the base classes or to a small method here, and the helpers do the record
 * lookup, the right test and the commit. ReadItem and WriteItem are the two halves of one item
 * layout, used by add and modify on one side and by the list on the other.
 */
#include "serverobjects/issue/CIssueStateEnum.h"

#include "server/EventRows.h"
#include "serverobjects/issue/SchemaTables.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

using VDB::TIssueStateRecord;

CIssueStateEnum::CIssueStateEnum(VSM::CConnection& connection)
    : CIssueSchemaRecordEnum(connection, VSM::ObjectKind::kIssueStateEnum) {
  // Called here and not in the base constructor, where the virtual call could not yet reach this
  // class's SendList.
  SendList();
}

void CIssueStateEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Cases that break share the single status reply at the end. List and add return instead,
  // because they send replies of their own: an empty one, and one that carries the new ID.
  std::uint8_t status = AdminStatus::kDone;
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueStateRequest::kDelete:
      status = DeleteRecord(&TSchemaTables::States, request.ReadUInt32(), VSM::Event::W0056,
                            VSM::Event::W0057, &TIssueStateRecord::Name);
      break;
    case IssueStateRequest::kAdd: return OnAdd(request, reply);
    case IssueStateRequest::kModify:
      // The ID is read first; the lambda reads the rest of the request only once the record is
      // found and the right is confirmed.
      status = ModifyRecord(request.ReadUInt32(), &TSchemaTables::States, VSM::Event::W0179,
                            VSM::Event::W0180, &TIssueStateRecord::Name,
                            [&request](TIssueStateRecord& state) { ReadItem(request, state); });
      break;
    case IssueStateRequest::kFieldAccess:
      status = EditMemberOf(request, &TSchemaTables::States, &TIssueStateRecord::ModifiableFields,
                            VSM::Event::W0059, VSM::Event::W0060);
      break;
    case IssueStateRequest::kActionAccess:
      status = EditMemberOf(request, &TSchemaTables::States, &TIssueStateRecord::ValidActions,
                            VSM::Event::W0061, VSM::Event::W0062);
      break;
    case IssueStateRequest::kValidActions: status = OnValidActions(request); break;
    default: return;  // left to the connection: no reply
  }
  ReplyStatus(request, reply, status);
}

// Fills every column of the item; the lists hold exactly what was sent.
void CIssueStateEnum::ReadItem(VCM::CBuffer& request, TIssueStateRecord& state) {
  // The order of the reads is the wire order and must match WriteItem field by field.
  state.IssueTypeID = request.ReadUInt32();
  state.Name = request.ReadString();
  state.Label = request.ReadString();
  state.Image = request.ReadUInt8();
  state.SetActiveState(request.ReadUInt8() != 0);
  state.SetChangeAcceptState(request.ReadUInt8() != 0);
  state.SetActivationAction(request.ReadUInt32());
  request.ReadUInt32Array(state.ModifiableFields);
  request.ReadUInt32Array(state.ValidActions);
}

void CIssueStateEnum::WriteItem(VCM::CBuffer& item, const TIssueStateRecord& state) {
  // A state without this property is listed with activation 0.
  std::uint32_t activation = 0;
  if (!state.Properties.GetUInt32(TIssueStateRecord::kPropActivationActionRef, activation))
    activation = 0;
  item.WriteUInt32(state.IssueTypeID);
  item.WriteString(state.Name);
  item.WriteString(state.Label);
  item.WriteUInt8(state.Image);
  item.WriteUInt8(state.IsActiveState() ? 1 : 0);
  item.WriteUInt8(state.IsChangeAcceptState() ? 1 : 0);
  item.WriteUInt32(activation);
  item.WriteUInt32Array(state.ModifiableFields);
  item.WriteUInt32Array(state.ValidActions);
}

void CIssueStateEnum::SendList() {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  SendTableList<TIssueStateRecord>(tables.States,
                                   [](VCM::CBuffer& item, const TIssueStateRecord& state) {
                                     // The ID is written apart from the item, because the body of
                                     // an add has the same item but no ID yet.
                                     item.WriteUInt32(state.ID);
                                     WriteItem(item, state);
                                   });
}

void CIssueStateEnum::OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply) {
  TIssueStateRecord state;
  ReadItem(request, state);
  AddAndReply(request, reply, &TSchemaTables::States, state, VSM::Event::W0058);
}

// The list, read whole before the transaction, replaces ValidActions.
std::uint8_t CIssueStateEnum::OnValidActions(VCM::CBuffer& request) {
  const std::uint32_t id = request.ReadUInt32();
  CArray<std::uint32_t> actions;
  request.ReadUInt32Array(actions);
  // The list replaces the stored one whole: {3, 4} with {4, 9} sent becomes {4, 9}, and an empty
  // list clears it. Capturing by reference is fine because ModifyRecord runs the lambda before it
  // returns.
  return ModifyRecord(id, &TSchemaTables::States, VSM::Event::W0063, VSM::Event::W0064,
                      &TIssueStateRecord::Name,
                      [&actions](TIssueStateRecord& state) { state.ValidActions = actions; });
}

}  // namespace KORVAN::VSO
