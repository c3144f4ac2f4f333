/*
 * Lists the issue templates in the server's templates folder and exports an issue type as a new
 * one. A template is an archive whose entries hold table rows as CSV text. SendTemplate reads the
 * groups and fields entries back to describe an archive to the client, while ExportTemplate
 * collects the rows of one type from the schema tables, adds the groups its actions name, and
 * writes the archive as its last step.
 */
#include "serverobjects/issue/CIssueTemplateEnum.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/System.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/issue/SchemaTables.h"
#include "serverobjects/issue/TemplateArchive.h"
#include "vdb/CIterator.h"
#include "vdb/TableCSV.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSO {

namespace {

using VDB::CIterator;

// Bit of nAccess that marks a user record as a group; the export skips named ids whose record
// lacks it.
constexpr std::uint32_t kGroupFlag = 0x1;

// The rows of the iterator's index whose first key field equals the key record's, each
// appended to `out` as one line.
template <typename Record>
void AppendRows(CIterator& iterator, const Record& key, std::string& out) {
  // Only the first key field takes part in the filter, so the caller has to set just that one in
  // the key record.
  iterator.SetKeyFilter(key, 1, VDB::KeyFilterMode::Prefix);
  Record record;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
    VDB::WriteCSVRecord(iterator, record, out);
}

// Appends the ids the list names that `seen` lacks, in order.
void Collect(const CArray<std::uint32_t>& ids, std::vector<std::uint32_t>& seen) {
  // The vector carries over between calls, so ids stay unique across lists: {5, 2, 5} added to {2}
  // gives {2, 5}.
  for (const std::uint32_t id : ids)
    if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
}

bool UsableFolder(const std::string& folder) {
  // With an error code, a path that cannot be examined counts as unusable instead of throwing.
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error);
}

// The templates folder, made (one level) when missing.
bool EnsureFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  // Makes the last level only, so a missing parent folder ends in false.
  return std::filesystem::create_directory(folder, error) && !error;
}

}  // namespace

CIssueTemplateEnum::CIssueTemplateEnum(VSM::CConnection& connection)
    : CIssueSchemaEnum(connection, VSM::ObjectKind::kIssueTemplateEnum) {
  SendList();
}

void CIssueTemplateEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case SchemaRequest::kList: return AnswerList(request, reply);
    case IssueTemplateRequest::kExport:
      return ReplyStatus(request, reply, ExportTemplate(request.ReadUInt32()));
    default: return;  // left to the connection: no reply
  }
}

void CIssueTemplateEnum::SendList() {
  SendListBegin();
  for (const std::string& archive :
       TemplateArchive::ListArchives(GetApplication().GetTemplatesFolder()))
    SendTemplate(archive);
  SendListEnd();
}

void CIssueTemplateEnum::SendTemplate(const std::string& archivePath) {
  VCM::CBuffer item;
  item.WriteString(TemplateArchive::TemplateName(archivePath));

  const std::string groups = TemplateArchive::ReadEntry(archivePath, TemplateArchive::kGroupsEntry);
  std::vector<VDB::TUserRecord> users;
  const VDB::TFieldEntry* userFields = GetApplication().GetUserTable()->GetFields();
  // The view points into the entry's text, which must stay alive while rows are read. The record
  // is reset after each row because it has just been moved from.
  std::string_view input = groups;
  for (VDB::TUserRecord user; VDB::ReadCSVRecord(userFields, user, input); user = {})
    users.push_back(std::move(user));
  // The count goes ahead of the rows, which is why they are gathered in a vector first.
  item.WriteUInt32(static_cast<std::uint32_t>(users.size()));
  for (const VDB::TUserRecord& user : users) {
    item.WriteUInt32(user.ID);
    item.WriteString(user.UserName);
    item.WriteString(user.Description);
  }

  const std::string fieldRows =
      TemplateArchive::ReadEntry(archivePath, TemplateArchive::kFieldsEntry);
  // The tables are not opened here; they serve only for the column layout that the CSV reader
  // needs.
  TSchemaTables tables(GetServerDatabase());
  std::vector<VDB::TIssueFieldRecord> fields;
  input = fieldRows;
  for (VDB::TIssueFieldRecord field; VDB::ReadCSVRecord(tables.Fields.GetFields(), field, input);
       field = {}) {
    // Fields of other value types are dropped before counting: four rows with two enum fields give
    // a count of 2.
    if (field.ValueType == VDB::TIssueFieldRecord::kValueEnum) fields.push_back(std::move(field));
  }
  item.WriteUInt32(static_cast<std::uint32_t>(fields.size()));
  for (const VDB::TIssueFieldRecord& field : fields) {
    item.WriteUInt32(field.ID);
    item.WriteString(field.Name);
    item.WriteString(field.Label);
    item.WriteString(field.Values);
  }
  SendListItem(item);
}

// Tests run from the record to the right, the name, the folders and the target path, and each
// failure returns before an archive is written. W0195 is reported both for a missing right and for
// several failures, so only the status tells them apart: 4 against 1.
std::uint8_t CIssueTemplateEnum::ExportTemplate(std::uint32_t typeId) {
  VSM::CApplication& application = GetApplication();
  TSchemaTables tables(GetServerDatabase());
  tables.Open(nullptr);
  VDB::TIssueTypeRecord type;
  type.ID = typeId;
  CIterator types(&tables.Types, VDB::CIssueTypeTable::kIndexID);
  if (!ReadById(types, type, false)) {
    Report(VSM::Event::W0192, std::to_string(typeId));
    return AdminStatus::kFailed;
  }
  // The export writes a file on the server: an administrator's act, and only one directly in
  // the templates folder.
  if (!MayAdminister()) {
    Report(VSM::Event::W0195, type.Name);
    return AdminStatus::kRefused;
  }
  // The type's name becomes part of the archive path, so it is tested before any path is built
  // from it.
  if (!TemplateArchive::IsPlainName(type.Name)) {
    Report(VSM::Event::W0195, type.Name);
    return AdminStatus::kFailed;
  }
  if (!UsableFolder(Platform::GetTempFolder())) {
    Report(VSM::Event::W0196, std::to_string(typeId));
    return AdminStatus::kFailed;
  }
  const std::string& folder = application.GetTemplatesFolder();
  if (!EnsureFolder(folder)) {
    Report(VSM::Event::W0195, type.Name);
    return AdminStatus::kFailed;
  }
  const std::string archivePath = TemplateArchive::ArchivePath(folder, type.Name);
  std::error_code error;
  // An existing archive is not overwritten, and a path whose state cannot be determined is treated
  // as if it were taken.
  if (std::filesystem::exists(archivePath, error) || error) {
    Report(VSM::Event::W0194, type.Name);
    return AdminStatus::kFailed;
  }

  std::vector<TemplateArchive::TEntry> entries(6);
  entries[0].Name = TemplateArchive::kTypesEntry;
  // The type row comes from the record and iterator already used for the existence test.
  VDB::WriteCSVRecord(types, type, entries[0].Bytes);

  entries[1].Name = TemplateArchive::kFieldsEntry;
  CIterator fields(&tables.Fields, VDB::CIssueFieldTable::kIndexType);
  VDB::TIssueFieldRecord fieldKey;
  fieldKey.Type = typeId;
  AppendRows(fields, fieldKey, entries[1].Bytes);

  entries[2].Name = TemplateArchive::kStatesEntry;
  CIterator states(&tables.States, VDB::CIssueStateTable::kIndexIssueTypeID);
  VDB::TIssueStateRecord stateKey;
  stateKey.IssueTypeID = typeId;
  AppendRows(states, stateKey, entries[2].Bytes);

  entries[3].Name = TemplateArchive::kActionsEntry;
  // Gathers the ids that the actions list as invalid end users or operators, each once, to choose
  // the groups for the next entry.
  std::vector<std::uint32_t> named;
  CIterator actions(&tables.Actions, VDB::CIssueActionTable::kIndexType);
  VDB::TIssueActionRecord action;
  action.Type = typeId;
  actions.SetKeyFilter(action, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = actions.GetFirst(action); found; found = actions.GetNext(action)) {
    VDB::WriteCSVRecord(actions, action, entries[3].Bytes);
    Collect(action.InvalidEndUsers, named);
    Collect(action.InvalidOperators, named);
  }

  // Only groups travel: the rest of a user record (password, mail, memberships) stays here.
  entries[4].Name = TemplateArchive::kGroupsEntry;
  CIterator users(application.GetUserTable(), 0);
  for (const std::uint32_t id : named) {
    VDB::TUserRecord user;
    user.ID = id;
    // Ids without a user record, and ids of users who are not groups, are left out of the archive.
    if (!users.GetEqual(user) || user.ID != id || (user.nAccess & kGroupFlag) == 0) continue;
    // A fresh record keeps all other columns at their defaults; the three copied here are the ones
    // SendTemplate reads back.
    VDB::TUserRecord group;
    group.ID = user.ID;
    group.UserName = user.UserName;
    group.Description = user.Description;
    VDB::WriteCSVRecord(users, group, entries[4].Bytes);
  }

  entries[5].Name = TemplateArchive::kXRCEntry;
  CIterator resources(&tables.XRC, VDB::CXRCIssueTable::kIndexDialog);
  VDB::TXRCIssueRecord resourceKey;
  resourceKey.Type = typeId;
  AppendRows(resources, resourceKey, entries[5].Bytes);

  // All entries are complete in memory by now, so a failure while collecting rows leaves no
  // archive behind.
  if (!TemplateArchive::WriteArchive(archivePath, entries, application.GetClock().Now())) {
    Report(VSM::Event::W0195, type.Name);
    return AdminStatus::kFailed;
  }
  return AdminStatus::kDone;
}

}  // namespace KORVAN::VSO
