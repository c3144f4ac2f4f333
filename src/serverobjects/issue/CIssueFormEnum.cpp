/*
 * Turns client requests about the pages of an issue dialog and the controls on them into record
 * changes, and records back into messages. A request is dispatched by its message id, its fields
 * are read in wire order, and inherited helpers do most of the table work and answering. Whatever
 * is changed, the issue type concerned is marked out of date, found directly, through the form, or
 * through the control's form. Pages have one fixed layout; that of controls depends on the
 * client's version, so reading and writing take the same flag.
 */
#include "serverobjects/issue/CIssueFormEnum.h"

#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/issue/CIssueTypeEnum.h"
#include "serverobjects/issue/SchemaTables.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

using VDB::TIssueFormCtrlRecord;
using VDB::TIssueFormRecord;

// ---- forms -----------------------------------------------------------------------------------

CIssueFormEnum::CIssueFormEnum(VSM::CConnection& connection)
    : CIssueSchemaRecordEnum(connection, VSM::ObjectKind::kIssueFormEnum) {
  // The forms go out during construction, without a request. A virtual call made here runs this
  // class's own SendList, not the override of a class derived from it.
  SendList();
}

void CIssueFormEnum::MarkType(std::uint32_t typeId) const {
  CIssueTypeEnum::SetXRCOutOfDate(GetServerDatabase(), typeId, true);
}

void CIssueFormEnum::MarkFormType(std::uint32_t formId) {
  // The request names only the form, so its Type has to be looked up in the stored record. For a
  // delete this must come first: afterwards the record that holds the Type is gone.
  MarkBeforeChange<TIssueFormRecord>(&TSchemaTables::Forms, formId,
                                     [this](const TIssueFormRecord& form) { MarkType(form.Type); });
}

void CIssueFormEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  std::uint8_t status = AdminStatus::kDone;
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueFormRequest::kDelete: {
      const std::uint32_t id = request.ReadUInt32();
      MarkFormType(id);
      status = DeleteRecord(&TSchemaTables::Forms, id, VSM::Event::W0065, VSM::Event::W0066,
                            &TIssueFormRecord::Title);
      break;
    }
    case IssueFormRequest::kAdd: return OnAdd(request, reply);
    case IssueFormRequest::kModify: {
      const std::uint32_t id = request.ReadUInt32();
      MarkFormType(id);
      // Only the title and the page number change, whatever else the client holds.
      status = ModifyRecord(id, &TSchemaTables::Forms, VSM::Event::W0185, VSM::Event::W0184,
                            &TIssueFormRecord::Title, [&request](TIssueFormRecord& form) {
                              // The rest of the request is read here, when ModifyRecord calls the
                              // function. Nothing else may read the buffer after the ID, and the
                              // title must come before the page number.
                              form.Title = request.ReadString();
                              form.PageNo = request.ReadUInt16();
                            });
      break;
    }
    default: return;  // left to the connection: no reply
  }
  // Only delete and modify get here; list and add return earlier because their replies are not a
  // bare status byte.
  ReplyStatus(request, reply, status);
}

void CIssueFormEnum::SendList() {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  SendTableList<TIssueFormRecord>(tables.Forms,
                                  [](VCM::CBuffer& item, const TIssueFormRecord& form) {
                                    // The order of these writes is the wire format. OnAdd reads
                                    // the same fields in the same order, without the ID, so a
                                    // field added here must be added there too.
                                    item.WriteUInt32(form.ID);
                                    item.WriteUInt32(form.Type);
                                    item.WriteString(form.Title);
                                    item.WriteUInt16(form.PageNo);
                                    item.WriteUInt8(form.Creation ? 1 : 0);
                                    item.WriteUInt16(form.Width);
                                    item.WriteUInt16(form.Height);
                                    item.WriteUInt8(form.SetBgCol ? 1 : 0);
                                    item.WriteUInt8(form.BgColR);
                                    item.WriteUInt8(form.BgColG);
                                    item.WriteUInt8(form.BgColB);
                                  });
}

void CIssueFormEnum::OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply) {
  TIssueFormRecord form;
  form.Type = request.ReadUInt32();
  form.Title = request.ReadString();
  form.PageNo = request.ReadUInt16();
  // Any byte other than 0 counts as true, so a 2 sent here is listed back as 1.
  form.Creation = request.ReadUInt8() != 0;
  form.Width = request.ReadUInt16();
  form.Height = request.ReadUInt16();
  form.SetBgCol = request.ReadUInt8() != 0;
  form.BgColR = request.ReadUInt8();
  form.BgColG = request.ReadUInt8();
  form.BgColB = request.ReadUInt8();
  AddRecordAndReply(request, reply, &TSchemaTables::Forms, form, VSM::Event::W0067,
                    &TIssueFormRecord::Title,
                    [this](const TIssueFormRecord& added) { MarkType(added.Type); });
}

// ---- form controls ---------------------------------------------------------------------------

namespace {

bool HasClientFlag(const TIssueFormCtrlRecord& control) {
  std::uint8_t flag = 0;
  // A control without the property counts as unflagged, just like one whose stored value is 0.
  return control.Properties.GetProperty(TIssueFormCtrlRecord::kPropClientFlag, &flag, 1) &&
         flag != 0;
}

// One geometry pair in the units of clients older than the flag: divided by 10, the top bit
// kept on both values when either has it.
void WriteOldClientPair(VCM::CBuffer& item, std::uint16_t first, std::uint16_t second) {
  constexpr std::uint16_t kTopBit = 0x8000;
  // Example: 0x8064 (100 with the top bit) and 55 are sent as 0x800A and 0x8005, that is 10 and 5,
  // both marked. Unmarked 105 and 20 become 10 and 2; the remainder of the division is lost.
  const bool marked = ((first | second) & kTopBit) != 0;
  for (const std::uint16_t value : {first, second}) {
    if (marked)
      item.WriteUInt16(static_cast<std::uint16_t>(((value & 0x7FFF) / 10) | kTopBit));
    else
      item.WriteUInt16(static_cast<std::uint16_t>(value / 10));
  }
}

}  // namespace

CIssueFormCtrlEnum::CIssueFormCtrlEnum(VSM::CConnection& connection)
    : CIssueSchemaRecordEnum(connection, VSM::ObjectKind::kIssueFormCtrlEnum) {}

bool CIssueFormCtrlEnum::ClientSendsFlag() const {
  const VSM::CConnection::TClientVersion& version = GetOwner().GetClientVersion();
  // The minor number counts only within the same major: 2006.1 and 2007.0 pass, 2006.0 and 2005.9
  // do not.
  return version.Major > kFlagMajor || (version.Major == kFlagMajor && version.Minor >= kFlagMinor);
}

void CIssueFormCtrlEnum::MarkForm(std::uint32_t formId) const {
  CIssueTypeEnum::MarkFormXRCOutOfDate(GetServerDatabase(), formId);
}

void CIssueFormCtrlEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return OnList(request, reply);
    case IssueFormRequest::kDelete: {
      const std::uint32_t id = request.ReadUInt32();
      // The control must still be stored here, since its FormID is what leads to the issue type to
      // mark.
      MarkBeforeChange<TIssueFormCtrlRecord>(
          &TSchemaTables::Controls, id,
          [this](const TIssueFormCtrlRecord& control) { MarkForm(control.FormID); });
      return ReplyStatus(request, reply,
                         DeleteRecord(&TSchemaTables::Controls, id, VSM::Event::W0068,
                                      VSM::Event::W0069, &TIssueFormCtrlRecord::Name));
    }
    case IssueFormRequest::kAdd: return OnAdd(request, reply);
    case IssueFormRequest::kModify: return ReplyStatus(request, reply, OnModify(request));
    default: return;  // left to the connection: no reply
  }
}

void CIssueFormCtrlEnum::ReadBody(VCM::CBuffer& request, TIssueFormCtrlRecord& control, bool flag) {
  control.FormID = request.ReadUInt32();
  control.TabOrder = request.ReadUInt16();
  control.MappedField = request.ReadUInt32();
  control.Name = request.ReadString();
  control.Label = request.ReadString();
  control.X = request.ReadUInt16();
  control.Y = request.ReadUInt16();
  control.Width = request.ReadUInt16();
  control.Height = request.ReadUInt16();
  control.Type = request.ReadUInt8();
  control.SetFgCol = request.ReadUInt8() != 0;
  control.FgR = request.ReadUInt8();
  control.FgG = request.ReadUInt8();
  control.FgB = request.ReadUInt8();
  control.SetBgCol = request.ReadUInt8() != 0;
  control.BgR = request.ReadUInt8();
  control.BgG = request.ReadUInt8();
  control.BgB = request.ReadUInt8();
  control.SetFont = request.ReadUInt8() != 0;
  control.FontSize = request.ReadUInt8();
  control.FontFamily = request.ReadString();
  control.FontStyle = request.ReadUInt8();
  control.FontWeight = request.ReadUInt8();
  control.Styles = request.ReadUInt32();
  // Without the flag byte the control's Properties stay as the caller passed them. Geometry is
  // stored as sent, never multiplied for an older client; the client flag alone records which
  // units it is in.
  if (flag) control.SetClientFlag(request.ReadUInt8() != 0);
}

void CIssueFormCtrlEnum::WriteBody(VCM::CBuffer& item, const TIssueFormCtrlRecord& control,
                                   bool flag) {
  item.WriteUInt32(control.FormID);
  item.WriteUInt16(control.TabOrder);
  item.WriteUInt32(control.MappedField);
  item.WriteString(control.Name);
  item.WriteString(control.Label);
  // Only a flagged control sent to an older client is converted. A flagged X of 200 goes to a
  // newer client as 200 and to an older one as 20; an unflagged 200 goes to both as 200.
  if (flag || !HasClientFlag(control)) {
    item.WriteUInt16(control.X);
    item.WriteUInt16(control.Y);
    item.WriteUInt16(control.Width);
    item.WriteUInt16(control.Height);
  } else {
    WriteOldClientPair(item, control.X, control.Y);
    WriteOldClientPair(item, control.Width, control.Height);
  }
  item.WriteUInt8(control.Type);
  item.WriteUInt8(control.SetFgCol ? 1 : 0);
  item.WriteUInt8(control.FgR);
  item.WriteUInt8(control.FgG);
  item.WriteUInt8(control.FgB);
  item.WriteUInt8(control.SetBgCol ? 1 : 0);
  item.WriteUInt8(control.BgR);
  item.WriteUInt8(control.BgG);
  item.WriteUInt8(control.BgB);
  item.WriteUInt8(control.SetFont ? 1 : 0);
  item.WriteUInt8(control.FontSize);
  item.WriteString(control.FontFamily);
  item.WriteUInt8(control.FontStyle);
  item.WriteUInt8(control.FontWeight);
  item.WriteUInt32(control.Styles);
  // The flag tells a newer client which units the geometry above is in. It must stay the last
  // field and depend on the same condition as in ReadBody.
  if (flag) item.WriteUInt8(HasClientFlag(control) ? 1 : 0);
}

void CIssueFormCtrlEnum::OnList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint32_t formId = request.ReadUInt32();
  const bool flag = ClientSendsFlag();
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  {
    VDB::CIterator controls(&tables.Controls, VDB::CIssueFormCtrlTable::kIndexFormIDTabOrder);
    TIssueFormCtrlRecord control;
    control.FormID = formId;
    // The filter covers only the first column of the index, FormID. The second, TabOrder, stays
    // free and gives the order in which the controls are sent.
    controls.SetKeyFilter(control, 1, VDB::KeyFilterMode::Prefix);
    VCM::CBuffer item;
    for (bool found = controls.GetFirst(control); found; found = controls.GetNext(control)) {
      // Writes append to a buffer, so each control starts with a new one; otherwise its message
      // would begin with the fields of the controls before it.
      item = VCM::CBuffer();
      item.WriteUInt32(control.ID);
      WriteBody(item, control, flag);
      Send(0, item);
    }
  }
  VCM::CBuffer end;
  // The end message goes out even when the form has no controls or does not exist, and its ID
  // tells the client which form's list is complete.
  end.WriteUInt32(formId);
  Send(1, end);
  SendReply(request, reply);
}

void CIssueFormCtrlEnum::OnAdd(VCM::CBuffer& request, VCM::CBuffer& reply) {
  TIssueFormCtrlRecord control;
  // For an older client ReadBody sets no client flag, so the new control counts as placed in old
  // units and its geometry is later sent back undivided.
  ReadBody(request, control, ClientSendsFlag());
  AddRecordAndReply(request, reply, &TSchemaTables::Controls, control, VSM::Event::W0070,
                    &TIssueFormCtrlRecord::Name,
                    [this](const TIssueFormCtrlRecord& added) { MarkForm(added.FormID); });
}

// The body is read over the control before the right is looked at, so a refusal names the
// requested Name. A control moved to a form of another type leaves the old type's dialog as
// stale as the new one's: both are marked.
std::uint8_t CIssueFormCtrlEnum::OnModify(VCM::CBuffer& request) {
  const std::uint32_t id = request.ReadUInt32();
  TIssueFormCtrlRecord control;
  // This first read supplies the old FormID and the Properties that the body does not carry. An
  // unknown ID therefore answers failed, even to a user who lacks the right to modify.
  if (!PeekRecord(&TSchemaTables::Controls, id, control)) {
    Report(VSM::Event::W0071, std::to_string(id));
    return AdminStatus::kFailed;
  }
  const std::uint32_t oldFormId = control.FormID;
  const bool flag = ClientSendsFlag();
  ReadBody(request, control, flag);
  // An older client sends geometry in its own units. Were the flag kept, an X of 20 it had just
  // stored would come back to it as 2.
  if (!flag) control.SetClientFlag(false);
  if (!MayAdminister()) {
    Report(VSM::Event::W0072, control.Name);
    return AdminStatus::kRefused;
  }
  MarkForm(control.FormID);
  if (oldFormId != control.FormID) MarkForm(oldFormId);
  TSchemaWrite write(GetServerDatabase());
  {
    VDB::CIterator controls(&write.Tables.Controls, VDB::CIssueFormCtrlTable::kIndexID,
                            &write.Transaction);
    TIssueFormCtrlRecord stored;
    // The control is read again within the write transaction because it may have been deleted
    // since the first look. The block around the iterator ends its life before the commit.
    if (!ReadForUpdate(controls, id, stored, VSM::Event::W0071)) return AdminStatus::kFailed;
    // The assignment takes every column and leaves the stored Properties, where only the
    // client flag changes.
    stored = control;
    stored.SetClientFlag(HasClientFlag(control));
    controls.Update(stored);
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

}  // namespace KORVAN::VSO
