/*
 * Answers a client's requests on issue types: OnMessage picks a handler by message number, and the
 * handler reads the body in wire order, tests the administration right and returns a status or
 * writes a longer reply. Deleting, modifying and storing a resource go through a TSchemaWrite,
 * which holds the tables and their transaction; its iterators live in an inner block so that they
 * are gone before Commit, and an early return leaves without Commit. Dialog resources are rebuilt
 * lazily: form changes set a flag on the type, and the next read converts the forms and clears it.
 */
#include "serverobjects/issue/CIssueTypeEnum.h"

#include <string>

#include "issues/CIssueConverter.h"
#include "issues/CIssueFormCtrlConverter.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/issue/SchemaTables.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSO {

namespace {

using VDB::CIterator;
using VDB::KeyFilterMode;

// Deletes every record of the iterator's index whose first key field equals the key record's.
template <typename Record>
void DeleteMatching(CIterator& iterator, const Record& key) {
  // The filter compares just the first key field, so the caller must pass an iterator on an index
  // that starts with the field it has filled in. The other fields of the key record do not matter.
  iterator.SetKeyFilter(key, 1, KeyFilterMode::Prefix);
  // The loop asks for the first match again after each deletion instead of stepping on from a
  // record that is gone. It ends when the filter finds nothing, so no match at all is simply no
  // work.
  Record record;
  while (iterator.GetFirst(record, true)) iterator.Delete(record);
}

// The dialog resource row (type, 0, 0).
bool ReadMainResource(CIterator& resources, std::uint32_t typeId, VDB::TXRCIssueRecord& row,
                      bool lock) {
  // The record is reset before the lookup because GetEqual uses the whole key. Values left in it
  // by the caller would otherwise select another dialog type or language than 0.
  row = VDB::TXRCIssueRecord();
  row.Type = typeId;
  return resources.GetEqual(row, lock);
}

}  // namespace

CIssueTypeEnum::CIssueTypeEnum(VSM::CConnection& connection)
    : CIssueSchemaEnum(connection, VSM::ObjectKind::kIssueTypeEnum) {
  // The client gets the list as soon as the target exists, without asking for it. The call runs
  // this class's SendList even though the method is virtual, because the object is still under
  // construction.
  SendList();
}

void CIssueTypeEnum::SendList() {
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  // The order of the writes is the item layout that clients parse, so a new field can't be put
  // between them without breaking clients that don't know it.
  SendTableList<VDB::TIssueTypeRecord>(tables.Types,
                                       [](VCM::CBuffer& item, const VDB::TIssueTypeRecord& type) {
                                         item.WriteUInt32(type.ID);
                                         item.WriteString(type.Name);
                                         item.WriteString(type.IssueRefFormat);
                                         item.WriteUInt32(type.CreationAction);
                                         item.WriteUInt32(type.DisplayField);
                                         item.WriteUInt32(type.GetDefaultSubmissionAction());
                                         item.WriteUInt32Array(type.ValidChildIssueUsers);
                                         item.WriteUInt32Array(type.ValidChildIssueTypes);
                                       });
}

void CIssueTypeEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Handlers that return a status are wrapped in ReplyStatus. OnCreate, OnCopy and OnReadXRC take
  // the reply buffer themselves because their success reply carries more than the status byte.
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueTypeRequest::kDelete:
      return ReplyStatus(request, reply, DeleteType(request.ReadUInt32()));
    case IssueTypeRequest::kCreate: return OnCreate(request, reply);
    case IssueTypeRequest::kModify: return ReplyStatus(request, reply, OnModify(request));
    case IssueTypeRequest::kCreateFromTemplate:
      return ReplyStatus(request, reply, OnCreateFromTemplate(request));
    case IssueTypeRequest::kCopy: return OnCopy(request, reply);
    case IssueTypeRequest::kReadXRC: return OnReadXRC(request, reply);
    case IssueTypeRequest::kStoreXRC: return ReplyStatus(request, reply, OnStoreXRC(request));
    default: return;  // left to the connection: no reply
  }
}

// ---- delete -----------------------------------------------------------------------------------

std::uint8_t CIssueTypeEnum::DeleteType(std::uint32_t id) {
  // All schema rows of the type go in one server transaction, so a failure halfway does not commit
  // a type that has lost part of its schema.
  TSchemaWrite write(GetServerDatabase());
  {
    CIterator types(&write.Tables.Types, VDB::CIssueTypeTable::kIndexID, &write.Transaction);
    VDB::TIssueTypeRecord type;
    // The row is read before the right is tested, since the refusal event needs the type's name.
    // An unknown ID therefore answers kFailed, even to a user without the right.
    if (!ReadForUpdate(types, id, type, VSM::Event::W0044)) return AdminStatus::kFailed;
    if (!MayAdminister()) {
      Report(VSM::Event::W0045, type.Name);
      return AdminStatus::kRefused;
    }
    types.Delete(type);

    // Each index used from here on has the type ID as its first field, which is what the one-field
    // prefix filter of DeleteMatching relies on.
    CIterator states(&write.Tables.States, VDB::CIssueStateTable::kIndexIssueTypeID,
                     &write.Transaction);
    VDB::TIssueStateRecord state;
    state.IssueTypeID = id;
    DeleteMatching(states, state);
    CIterator actions(&write.Tables.Actions, VDB::CIssueActionTable::kIndexType,
                      &write.Transaction);
    VDB::TIssueActionRecord action;
    action.Type = id;
    DeleteMatching(actions, action);
    CIterator fields(&write.Tables.Fields, VDB::CIssueFieldTable::kIndexType, &write.Transaction);
    VDB::TIssueFieldRecord field;
    field.Type = id;
    DeleteMatching(fields, field);

    CIterator forms(&write.Tables.Forms, VDB::CIssueFormTable::kIndexTypeCreation,
                    &write.Transaction);
    // Controls are keyed by form ID and not by type, so they can be found only through the forms.
    // That is why they are deleted inside the loop over the forms, before the form row with the ID
    // is gone.
    CIterator controls(&write.Tables.Controls, VDB::CIssueFormCtrlTable::kIndexFormIDTabOrder,
                       &write.Transaction);
    VDB::TIssueFormRecord form;
    form.Type = id;
    forms.SetKeyFilter(form, 1, KeyFilterMode::Prefix);
    while (forms.GetFirst(form, true)) {
      VDB::TIssueFormCtrlRecord control;
      control.FormID = form.ID;
      DeleteMatching(controls, control);
      forms.Delete(form);
    }
  }
  // This runs before the server commit. An exception here skips that commit, while repositories
  // already handled keep their deletions, because each has committed on its own.
  DeleteIssuesOfType(id);
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

void CIssueTypeEnum::DeleteIssuesOfType(std::uint32_t id) {
  VSM::CApplication& application = GetApplication();
  // The names are collected first and the table iterator is closed at the end of the block, so no
  // cursor stays open on the repository table while the repositories are looked up and changed.
  std::vector<std::string> names;
  {
    CIterator repositories(application.GetRepositoryTable(), 0);
    VDB::TRepositoryRecord record;
    for (bool found = repositories.GetFirst(record); found; found = repositories.GetNext(record))
      names.push_back(record.GetReposName());
  }
  for (const std::string& name : names) {
    // A name the application does not know, or a repository that does not open, is skipped.
    auto* repository = dynamic_cast<VSM::CRepository*>(application.FindRepositoryByName(name));
    if (repository == nullptr || repository->GetDatabase() == nullptr) continue;
    // A transaction belongs to one database, so each repository needs its own and the deletions
    // can't be joined with the server's.
    VDB::CTransaction transaction(*repository->GetDatabase(), kTimeoutMs);
    {
      CIterator issues(repository->GetIssueTable(), VDB::CIssueTable::kIndexType, &transaction);
      CIterator history(repository->GetIssueHistoryTable(), VDB::CIssueHistoryTable::kIndexIssueID,
                        &transaction);
      VDB::TIssueRecord issue;
      issue.Type = id;
      issues.SetKeyFilter(issue, 1, KeyFilterMode::Prefix);
      // History entries are keyed by issue ID, so each issue's history goes before the issue
      // itself. The inner filter is set anew for each issue.
      while (issues.GetFirst(issue, true)) {
        VDB::TIssueHistoryRecord entry;
        entry.IssueID = issue.ID;
        DeleteMatching(history, entry);
        issues.Delete(issue);
      }
    }
    transaction.Commit();
  }
}

// ---- create and modify ------------------------------------------------------------------------

void CIssueTypeEnum::OnCreate(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // The default submission action and the child lists are not part of this request and keep the
  // record's initial values; a later modify request can set them.
  VDB::TIssueTypeRecord type;
  type.Name = request.ReadString();
  type.IssueRefFormat = request.ReadString();
  type.CreationAction = request.ReadUInt32();
  type.DisplayField = request.ReadUInt32();
  // The member pointer tells AddAndReply which of the schema tables takes the record.
  AddAndReply(request, reply, &TSchemaTables::Types, type, VSM::Event::W0046);
}

std::uint8_t CIssueTypeEnum::OnModify(VCM::CBuffer& request) {
  const std::uint32_t id = request.ReadUInt32();
  // The stored row is read first and then overlaid with the request, so whatever the request does
  // not carry survives the update.
  TSchemaWrite write(GetServerDatabase());
  {
    CIterator types(&write.Tables.Types, VDB::CIssueTypeTable::kIndexID, &write.Transaction);
    VDB::TIssueTypeRecord type;
    if (!ReadForUpdate(types, id, type, VSM::Event::W0047)) return AdminStatus::kFailed;
    // The name is saved before the request overwrites it, because the rename step below needs both
    // the old and the new one.
    const std::string storedName = type.Name;
    type.Name = request.ReadString();
    type.IssueRefFormat = request.ReadString();
    type.CreationAction = request.ReadUInt32();
    type.DisplayField = request.ReadUInt32();
    type.SetDefaultSubmissionAction(request.ReadUInt32());
    // Older clients do not send the two lists. Reading them anyway would run past their request,
    // and skipping the read leaves the stored lists as they are.
    if (GetOwner().ClientVersionAtLeast(2007, 1, 0)) {
      request.ReadUInt32Array(type.ValidChildIssueUsers);
      request.ReadUInt32Array(type.ValidChildIssueTypes);
    }
    if (!MayAdminister()) {
      // The record has been overwritten by now, so the event shows the requested name and not the
      // stored one.
      Report(VSM::Event::W0048, type.Name);
      return AdminStatus::kRefused;
    }
    types.Update(type);
    // The resource changes in the same transaction as the type, so the two names are committed
    // together. A type without a main resource row is renamed all the same.
    if (type.Name != storedName) {
      CIterator resources(&write.Tables.XRC, VDB::CXRCIssueTable::kIndexDialog, &write.Transaction);
      VDB::TXRCIssueRecord row;
      if (ReadMainResource(resources, id, row, true)) {
        row.ReplaceInXRC(storedName, type.Name);
        resources.Update(row);
      }
    }
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

// ---- template and copy ------------------------------------------------------------------------

std::uint8_t CIssueTypeEnum::OnCreateFromTemplate(VCM::CBuffer& request) {
  const std::string name = request.ReadString();
  const std::string issueRefFormat = request.ReadString();
  const std::string templateName = request.ReadString();
  UserIdMap userMap;
  // An entry is two u32 values, 4 + 4 = 8 bytes, which is the size given with the count.
  for (std::uint16_t n = request.ReadUInt16Count(8); n > 0; --n) {
    const std::uint32_t templateUser = request.ReadUInt32();
    // The first ID is read in a statement of its own because C++ does not fix the order in which
    // arguments are evaluated; two reads in one call could swap the pair.
    userMap.SetAt(templateUser, request.ReadUInt32());
  }
  FieldValuesMap valuesMap;
  // An entry takes at least 6 bytes: 4 for the field ID and 2 for the length of a text that may be
  // empty.
  for (std::uint16_t m = request.ReadUInt16Count(6); m > 0; --m) {
    const std::uint32_t field = request.ReadUInt32();
    valuesMap.SetAt(field, request.ReadString());
  }
  // The right is tested after the body has been read, as the refusal event needs the name.
  if (!MayAdminister()) {
    Report(VSM::Event::W0049, name);
    return AdminStatus::kRefused;
  }
  return CreateFromTemplate(name, issueRefFormat, templateName, userMap, valuesMap);
}

void CIssueTypeEnum::OnCopy(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::string name = request.ReadString();
  const std::string issueRefFormat = request.ReadString();
  // Clients before 2005.4 send one more word here.
  if (!GetOwner().ClientVersionAtLeast(2005, 4, 0)) request.ReadUInt32();
  const std::uint32_t sourceId = request.ReadUInt32();
  if (!MayAdminister()) {
    Report(VSM::Event::W0050, name);
    return ReplyStatus(request, reply, AdminStatus::kRefused);
  }
  // CopyIssueType reports failure as ID 0, so 0 can't be a valid new ID. On success the ID follows
  // the status byte; on failure the status stands alone.
  const std::uint32_t newId = CopyIssueType(name, issueRefFormat, sourceId);
  if (newId == 0) return ReplyStatus(request, reply, AdminStatus::kFailed);
  reply.WriteUInt8(AdminStatus::kDone);
  reply.WriteUInt32(newId);
  SendReply(request, reply);
}

std::uint32_t CIssueTypeEnum::CopyIssueType(const std::string& name,
                                            const std::string& issueRefFormat,
                                            std::uint32_t sourceTypeId) {
  VDB::CDatabase& server = GetServerDatabase();
  // The method tests no right itself; OnCopy does so before the call, and another caller has to do
  // the same. Source and copy are in the server database, so one transaction serves both
  // transaction arguments.
  VDB::CTransaction transaction(server, kTimeoutMs);
  CIssueConverterData data;
  const std::uint32_t newId = CIssueConverter::CopyIssueType(
      name, issueRefFormat, sourceTypeId, server, transaction, transaction, data, GetApplication());
  if (newId == 0) {
    transaction.Abort();
    return 0;
  }
  transaction.Commit();
  return newId;
}

// ---- dialog resources -------------------------------------------------------------------------

bool CIssueTypeEnum::GetIssueTypeXRC(std::uint32_t typeId, std::uint32_t dialogType,
                                     std::uint32_t language, std::string& xrc) {
  VDB::CDatabase& server = GetServerDatabase();
  {
    // The first pass only brings the resource up to date. A type that is not found is no error
    // here; the lookup of the resource row below decides the result.
    TSchemaTables tables(server);
    tables.Open(nullptr);
    CIterator types(&tables.Types, VDB::CIssueTypeTable::kIndexID);
    VDB::TIssueTypeRecord type;
    type.ID = typeId;
    if (ReadById(types, type, false) && type.IsXRCOutOfDate())
      VSR::CIssueFormCtrlConverter::ConvertIssueType(type, server);
  }
  // The tables are opened afresh after a possible conversion, so the lookup starts from the
  // rebuilt rows. All three key fields must match; there is no fallback to another language or
  // dialog type.
  TSchemaTables tables(server);
  tables.Open(nullptr);
  CIterator resources(&tables.XRC, VDB::CXRCIssueTable::kIndexDialog);
  VDB::TXRCIssueRecord row;
  row.Type = typeId;
  row.DialogType = dialogType;
  row.Language = language;
  if (!resources.GetEqual(row)) return false;
  xrc = row.XRC;
  return true;
}

void CIssueTypeEnum::OnReadXRC(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint32_t typeId = request.ReadUInt32();
  const std::uint32_t dialogType = request.ReadUInt32();
  const std::uint32_t language = request.ReadUInt32();
  std::string xrc;
  if (!GetIssueTypeXRC(typeId, dialogType, language, xrc))
    return ReplyStatus(request, reply, AdminStatus::kFailed);
  // The flag is cleared only when a row was found, so after a failed read the next one converts
  // again. The result is ignored: the text is sent even if the type row is missing.
  SetXRCOutOfDate(GetServerDatabase(), typeId, false);
  reply.WriteUInt8(AdminStatus::kDone);
  reply.WriteString(xrc);
  SendReply(request, reply);
}

std::uint8_t CIssueTypeEnum::OnStoreXRC(VCM::CBuffer& request) {
  const std::uint32_t typeId = request.ReadUInt32();
  const std::string xrc = request.ReadString();
  TSchemaWrite write(GetServerDatabase());
  {
    CIterator resources(&write.Tables.XRC, VDB::CXRCIssueTable::kIndexDialog, &write.Transaction);
    VDB::TXRCIssueRecord row;
    // A missing row is a failure and is not created here, so this request can only replace a
    // resource that exists.
    if (!ReadMainResource(resources, typeId, row, true)) return AdminStatus::kFailed;
    // Replacing a resource is a schema write like any other.
    if (!MayAdminister()) {
      // The type is read just to name it in the event. Without a type row the event shows the ID
      // as text, for example "12" for type 12.
      CIterator types(&write.Tables.Types, VDB::CIssueTypeTable::kIndexID, &write.Transaction);
      VDB::TIssueTypeRecord type;
      type.ID = typeId;
      Report(VSM::Event::W0048, ReadById(types, type, false) ? type.Name : std::to_string(typeId));
      return AdminStatus::kRefused;
    }
    row.XRC = xrc;
    resources.Update(row);
  }
  write.Transaction.Commit();
  return AdminStatus::kDone;
}

bool CIssueTypeEnum::SetXRCOutOfDate(VDB::CDatabase& server, std::uint32_t typeId, bool outOfDate) {
  TSchemaWrite write(server);
  {
    CIterator types(&write.Tables.Types, VDB::CIssueTypeTable::kIndexID, &write.Transaction);
    VDB::TIssueTypeRecord type;
    type.ID = typeId;
    if (!ReadById(types, type, true)) {
      // The abort happens while the iterator is still in scope, so it is closed by hand. On the
      // success path the closing brace does this before Commit.
      types.Close();
      write.Transaction.Abort();
      return false;
    }
    type.SetXRCOutOfDate(outOfDate);
    types.Update(type);
  }
  write.Transaction.Commit();
  return true;
}

bool CIssueTypeEnum::MarkFormXRCOutOfDate(VDB::CDatabase& server, std::uint32_t formId) {
  // The form record is declared outside the block because its type is needed after the read tables
  // are closed. They are closed first so that SetXRCOutOfDate opens its write transaction with no
  // read cursor left here.
  VDB::TIssueFormRecord form;
  {
    TSchemaTables tables(server);
    tables.Open(nullptr);
    CIterator forms(&tables.Forms, VDB::CIssueFormTable::kIndexID);
    form.ID = formId;
    if (!ReadById(forms, form, false)) return false;
  }
  return SetXRCOutOfDate(server, form.Type, true);
}

}  // namespace KORVAN::VSO
