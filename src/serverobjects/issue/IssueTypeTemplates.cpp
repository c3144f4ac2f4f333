// CIssueTypeEnum::CreateFromTemplate: a new issue type from a template archive
// (TemplateArchive.h). Everything the archive holds is added in one server transaction, the ids
// the new records hold are then renumbered through the maps of what was added, and the
// transaction commits only when that succeeded, so a broken template stores nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "issues/CIssueConverter.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "serverobjects/issue/CIssueTypeEnum.h"
#include "serverobjects/issue/SchemaTables.h"
#include "serverobjects/issue/TemplateArchive.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/TableCSV.h"

namespace KORVAN::VSO {

namespace {

using VDB::CIterator;

// Adds every row of the entry through `iterator` with a new id, after `prepare` (record,
// template id) adapted it, and enters template id -> new id into the map. Reading stops at the
// first malformed row.
template <typename Record, typename Prepare>
void AddRows(const std::string& rows, CIterator& iterator, IdMap& map, Prepare prepare) {
  std::string_view input = rows;
  for (Record record; VDB::ReadCSVRecord(iterator, record, input); record = Record()) {
    const std::uint32_t templateId = record.ID;
    record.ID = 0;
    prepare(record, templateId);
    iterator.Add(record);
    map.SetAt(templateId, record.ID);
  }
}

}  // namespace

std::uint8_t CIssueTypeEnum::CreateFromTemplate(const std::string& name,
                                                const std::string& issueRefFormat,
                                                const std::string& templateName,
                                                const UserIdMap& userMap,
                                                const FieldValuesMap& valuesMap) {
  const std::string archive =
      TemplateArchive::ArchivePath(GetApplication().GetTemplatesFolder(), templateName);
  std::error_code error;
  // A name with a folder in it names no template: nothing outside the folder is read.
  if (!TemplateArchive::IsPlainName(templateName) ||
      !std::filesystem::is_regular_file(archive, error)) {
    Report(VSM::Event::W0201, name, templateName);
    return AdminStatus::kFailed;
  }
  auto entry = [&archive](const char* entryName) {
    return TemplateArchive::ReadEntry(archive, entryName);
  };

  VDB::CDatabase& server = GetServerDatabase();
  VDB::CTransaction transaction(server, kTimeoutMs);
  TSchemaTables tables(server);
  tables.Open(&transaction);
  CIssueConverterData data;
  std::uint32_t typeId = 0;
  std::string templateTypeName;
  {
    CIterator types(&tables.Types, VDB::CIssueTypeTable::kIndexID, &transaction);
    const std::string typeRows = entry(TemplateArchive::kTypesEntry);
    std::string_view input = typeRows;
    VDB::TIssueTypeRecord type;
    if (VDB::ReadCSVRecord(types, type, input)) {
      templateTypeName = type.Name;
      type.ID = 0;
      type.Name = name;
      type.IssueRefFormat = issueRefFormat;
      types.Add(type);
      typeId = type.ID;
    } else if (!typeRows.empty()) {
      Report(VSM::Event::W0202, name, templateName);
    }
  }

  // Each entry's rows join the new type; the maps remember template id -> new id.
  {
    CIterator fields(&tables.Fields, VDB::CIssueFieldTable::kIndexID, &transaction);
    AddRows<VDB::TIssueFieldRecord>(entry(TemplateArchive::kFieldsEntry), fields, data.FieldMap,
                                    [&](VDB::TIssueFieldRecord& field, std::uint32_t templateId) {
                                      field.Type = typeId;
                                      // The client's values text for an enumeration replaces the
                                      // template's.
                                      valuesMap.Lookup(templateId, field.Values);
                                    });
    CIterator states(&tables.States, VDB::CIssueStateTable::kIndexID, &transaction);
    AddRows<VDB::TIssueStateRecord>(
        entry(TemplateArchive::kStatesEntry), states, data.StateMap,
        [&](VDB::TIssueStateRecord& state, std::uint32_t) { state.IssueTypeID = typeId; });
    CIterator actions(&tables.Actions, VDB::CIssueActionTable::kIndexID, &transaction);
    AddRows<VDB::TIssueActionRecord>(
        entry(TemplateArchive::kActionsEntry), actions, data.ActionMap,
        [&](VDB::TIssueActionRecord& action, std::uint32_t) { action.Type = typeId; });
  }
  {
    CIterator resources(&tables.XRC, VDB::CXRCIssueTable::kIndexDialog, &transaction);
    const std::string rows = entry(TemplateArchive::kXRCEntry);
    std::string_view input = rows;
    for (VDB::TXRCIssueRecord row; VDB::ReadCSVRecord(resources, row, input);
         row = VDB::TXRCIssueRecord()) {
      row.Type = typeId;
      row.ReplaceInXRC(templateTypeName, name);
      resources.Add(row);
    }
  }

  // True means failure (the new type was not found; W0200 reported).
  if (CIssueConverter::RemapIssueTypeReferences(typeId, data, &userMap, transaction,
                                                GetApplication())) {
    transaction.Abort();
    return AdminStatus::kFailed;
  }
  transaction.Commit();
  return AdminStatus::kDone;
}

}  // namespace KORVAN::VSO
