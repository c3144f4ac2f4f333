/*
 * Serves the issue field definitions to a client: it sends the list once on construction, then
 * answers requests that delete, add or modify a field or read and store its two texts. Handlers
 * that change an existing field follow one path: open a TSchemaWrite, read the record for update,
 * check the right, change it, commit, and return a status that OnMessage passes to ReplyStatus. A
 * return before the commit leaves the stored field as it was. Reads open the tables with no
 * transaction.
 */
#include "serverobjects/issue/CIssueFieldEnum.h"

#include <string>

#include "server/EventRows.h"
#include "serverobjects/issue/SchemaTables.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

using VDB::CIterator;

CIssueFieldEnum::CIssueFieldEnum(VSM::CConnection& connection)
    : CIssueSchemaEnum(connection, VSM::ObjectKind::kIssueFieldEnum) {
  SendList();
}

// The handler call is an argument of ReplyStatus, so it has read the body and finished its
// transaction before the reply is written.
void CIssueFieldEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueFieldRequest::kDelete:
      return ReplyStatus(request, reply, DeleteField(request.ReadUInt32()));
    case IssueFieldRequest::kAdd: return OnAdd(request, reply);
    case IssueFieldRequest::kModify: return ReplyStatus(request, reply, OnModify(request));
    case IssueFieldRequest::kReadText0:
      return OnReadText(request, reply, VDB::TIssueFieldRecord::kPropText0);
    case IssueFieldRequest::kStoreText0:
      return ReplyStatus(request, reply, OnStoreText(request, VDB::TIssueFieldRecord::kPropText0));
    case IssueFieldRequest::kReadText1:
      return OnReadText(request, reply, VDB::TIssueFieldRecord::kPropText1);
    case IssueFieldRequest::kStoreText1:
      return ReplyStatus(request, reply, OnStoreText(request, VDB::TIssueFieldRecord::kPropText1));
    default: return;  // left to the connection: no reply
  }
}

// Reads must stay in the same order as the writes in WriteItem. The ID is not part of the item, so
// OnModify takes it from the request first. Any nonzero MultiLine byte counts as true and goes
// back out as 1.
void CIssueFieldEnum::ReadItem(VCM::CBuffer& request, VDB::TIssueFieldRecord& field) {
  field.Type = request.ReadUInt32();
  field.Name = request.ReadString();
  field.Label = request.ReadString();
  field.Default = request.ReadString();
  field.ValueType = request.ReadUInt8();
  field.MultiLine = request.ReadUInt8() != 0;
  field.MaxChars = request.ReadUInt32();
  field.MinValue = request.ReadUInt32();
  field.MaxValue = request.ReadUInt32();
  field.Values = request.ReadString();
}

void CIssueFieldEnum::WriteItem(VCM::CBuffer& item, const VDB::TIssueFieldRecord& field) {
  item.WriteUInt32(field.Type);
  item.WriteString(field.Name);
  item.WriteString(field.Label);
  item.WriteString(field.Default);
  item.WriteUInt8(field.ValueType);
  item.WriteUInt8(field.MultiLine ? 1 : 0);
  item.WriteUInt32(field.MaxChars);
  item.WriteUInt32(field.MinValue);
  item.WriteUInt32(field.MaxValue);
  item.WriteString(field.Values);
}

void CIssueFieldEnum::SendList() {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  SendTableList<VDB::TIssueFieldRecord>(
      tables.Fields, [](VCM::CBuffer& item, const VDB::TIssueFieldRecord& field) {
        // WriteItem leaves out the ID, so it has to be written ahead of the item here.
        item.WriteUInt32(field.ID);
        WriteItem(item, field);
      });
}

bool CIssueFieldEnum::MayChangeFields() const {
  return MayAdminister() || HasPolicy(kPolicyFieldValueAdministration);
}

std::uint8_t CIssueFieldEnum::DeleteField(std::uint32_t id) {
  TSchemaWrite write(GetServerDatabase());
  {
    // The inner block destroys the iterator before the commit. The record is read before the right
    // is checked because the refusal event needs its name, so a missing ID answers kFailed
    // whatever the user's rights.
    CIterator fields(&write.Tables.Fields, VDB::CIssueFieldTable::kIndexID, &write.Transaction);
    VDB::TIssueFieldRecord field;
    if (!ReadForUpdate(fields, id, field, VSM::Event::W0051)) return AdminStatus::kFailed;
    if (!MayAdminister()) {
      Report(VSM::Event::W0052, field.Name);
      return AdminStatus::kRefused;
    }
    fields.Delete(field);
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

void CIssueFieldEnum::OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply) {
  VDB::TIssueFieldRecord field;
  ReadItem(request, field);
  AddAndReply(request, reply, &TSchemaTables::Fields, field, VSM::Event::W0053);
}

std::uint8_t CIssueFieldEnum::OnModify(VCM::CBuffer& request) {
  const std::uint32_t id = request.ReadUInt32();
  TSchemaWrite write(GetServerDatabase());
  {
    CIterator fields(&write.Tables.Fields, VDB::CIssueFieldTable::kIndexID, &write.Transaction);
    VDB::TIssueFieldRecord field;
    if (!ReadForUpdate(fields, id, field, VSM::Event::W0054)) return AdminStatus::kFailed;
    // Reading the item over the stored record replaces just the columns ReadItem assigns, which is
    // how ID and Properties survive the update. It also means W0055 reports the name sent in the
    // request.
    ReadItem(request, field);
    if (!MayChangeFields()) {
      Report(VSM::Event::W0055, field.Name);
      return AdminStatus::kRefused;
    }
    fields.Update(field);
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

bool CIssueFieldEnum::GetFieldText(std::uint32_t fieldId, std::uint16_t property,
                                   std::string& text) {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  CIterator fields(&tables.Fields, VDB::CIssueFieldTable::kIndexID);
  VDB::TIssueFieldRecord field;
  field.ID = fieldId;
  if (!ReadById(fields, field, false)) return false;
  field.Properties.GetString(property, text);
  return true;
}

void CIssueFieldEnum::OnReadText(VCM::CBuffer& request, VCM::CBuffer& reply,
                                 std::uint16_t property) {
  std::string text;
  // A missing field gets the status byte alone; the text follows only after kDone.
  if (!GetFieldText(request.ReadUInt32(), property, text))
    return ReplyStatus(request, reply, AdminStatus::kFailed);
  reply.WriteUInt8(AdminStatus::kDone);
  reply.WriteString(text);
  SendReply(request, reply);
}

std::uint8_t CIssueFieldEnum::OnStoreText(VCM::CBuffer& request, std::uint16_t property) {
  const std::uint32_t id = request.ReadUInt32();
  const std::string text = request.ReadString();
  TSchemaWrite write(GetServerDatabase());
  {
    CIterator fields(&write.Tables.Fields, VDB::CIssueFieldTable::kIndexID, &write.Transaction);
    VDB::TIssueFieldRecord field;
    if (!ReadForUpdate(fields, id, field)) return AdminStatus::kFailed;
    // A field's texts are part of its definition: the same right as a modify.
    if (!MayChangeFields()) {
      Report(VSM::Event::W0055, field.Name);
      return AdminStatus::kRefused;
    }
    // Sets one item in the property list just read, so the update carries the other text and the
    // columns back unchanged.
    field.Properties.SetString(property, text);
    fields.Update(field);
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

}  // namespace KORVAN::VSO
