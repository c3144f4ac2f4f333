#include "vdb/tables/IssueHistoryTables.h"

#include <span>
#include <string>
#include <utility>

#include "vcm/Utf8.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

constexpr TTableDescriptor kHistoryDescriptor{CIssueHistoryTable::kName, true, false};

constexpr TFieldEntry kHistoryFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"IssueID", FieldType::UInt32, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"ActionID", FieldType::UInt32, 0},
    {"OperatorID", FieldType::UInt32, 0},
    {"UserID", FieldType::UInt32, 0},
    {"RevDelta", FieldType::Binary, 0},
    {"Description", FieldType::String2, 0},
    {"TimeStamp", FieldType::Timestamp, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kHistoryFields) == TIssueHistoryRecord::kProperties + 1);

constexpr TIndexEntry kHistoryIndexes[] = {
    {0, 1, {TIssueHistoryRecord::kID}, nullptr, nullptr, nullptr},
    {1, 1, {TIssueHistoryRecord::kIssueID}, nullptr, nullptr, nullptr},
    {1, 1, {TIssueHistoryRecord::kChangeRef}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kHistoryIndexes) == CIssueHistoryTable::kIndexCount);

constexpr TTableDescriptor kViewDescriptor{CIssueViewTable::kName, true, false};

constexpr TFieldEntry kViewFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Parent", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"xxx", FieldType::UInt32, 0},
    {"ViewType", FieldType::UInt8, 0},
    {"FilterTypes", FieldType::UInt32Array, 0},
    {"Filters", FieldType::Properties, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kViewFields) == TIssueViewRecord::kProperties + 1);

constexpr TIndexEntry kViewIndexes[] = {
    {0, 1, {TIssueViewRecord::kID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kViewIndexes) == CIssueViewTable::kIndexCount);

constexpr TTableDescriptor kXRCDescriptor{CXRCIssueTable::kName, false, false};

constexpr TFieldEntry kXRCFields[] = {
    {"Type", FieldType::UInt32, 0},
    {"DialogType", FieldType::UInt32, 0},
    {"Language", FieldType::UInt32, 0},
    {"XRC", FieldType::String4, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kXRCFields) == TXRCIssueRecord::kProperties + 1);

constexpr TIndexEntry kXRCIndexes[] = {
    {0, 3, {TXRCIssueRecord::kType, TXRCIssueRecord::kDialogType, TXRCIssueRecord::kLanguage},
     nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kXRCIndexes) == CXRCIssueTable::kIndexCount);

constexpr TCatalogueEntry kCatalogue[] = {
    {"issue_history", "CIssueHistoryTable", "TIssueHistoryRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CIssueHistoryTable>, &MakeCatalogueRecord<TIssueHistoryRecord>},
    {"issue_view", "CIssueViewTable", "TIssueViewRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CIssueViewTable>, &MakeCatalogueRecord<TIssueViewRecord>},
    {"xrc_table", "CXRCIssueTable", "TXRCIssueRecord", CatalogueDatabase::Server,
     &MakeCatalogueTable<CXRCIssueTable>, &MakeCatalogueRecord<TXRCIssueRecord>},
};

}  // namespace

// ---- issue history ---------------------------------------------------------------------------

void* TIssueHistoryRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kIssueID: return &IssueID;
    case kChangeRef: return &ChangeRef;
    case kActionID: return &ActionID;
    case kOperatorID: return &OperatorID;
    case kUserID: return &UserID;
    case kRevDelta: return &RevDelta;
    case kDescription: return &Description;
    case kTimeStamp: return &TimeStamp;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueHistoryTable::GetDescriptor() const { return kHistoryDescriptor; }
const TFieldEntry* CIssueHistoryTable::GetFields() const { return kHistoryFields; }
const TIndexEntry* CIssueHistoryTable::GetIndexes() const { return kHistoryIndexes; }

// ---- saved issue views -----------------------------------------------------------------------

void* TIssueViewRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kParent: return &Parent;
    case kName: return &Name;
    case kxxx: return &xxx;
    case kViewType: return &ViewType;
    case kFilterTypes: return &FilterTypes;
    case kFilters: return &Filters;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CIssueViewTable::GetDescriptor() const { return kViewDescriptor; }
const TFieldEntry* CIssueViewTable::GetFields() const { return kViewFields; }
const TIndexEntry* CIssueViewTable::GetIndexes() const { return kViewIndexes; }

// ---- dialog resources ------------------------------------------------------------------------

TXRCIssueRecord::TXRCIssueRecord(const TXRCIssueRecord& other)
    : TRecord<TXRCIssueRecord>(other),
      Type(other.Type),
      DialogType(other.DialogType),
      Language(other.Language),
      XRC(other.XRC) {}

TXRCIssueRecord& TXRCIssueRecord::operator=(const TXRCIssueRecord& other) {
  Type = other.Type;
  DialogType = other.DialogType;
  Language = other.Language;
  XRC = other.XRC;
  return *this;
}

void TXRCIssueRecord::ReplaceInXRC(std::string_view oldName, std::string_view newName) {
  const std::string from = VCM::UpperCaseText(oldName);
  if (from.empty()) return;  // an empty pattern would match between every two characters
  const std::string to = VCM::UpperCaseText(newName);
  std::string result;
  std::size_t start = 0;
  for (std::size_t found = XRC.find(from); found != std::string::npos;
       found = XRC.find(from, start)) {
    result.append(XRC, start, found - start);
    result += to;
    start = found + from.size();
  }
  if (start == 0) return;  // nothing matched
  result.append(XRC, start, std::string::npos);
  XRC = std::move(result);
}

void* TXRCIssueRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kType: return &Type;
    case kDialogType: return &DialogType;
    case kLanguage: return &Language;
    case kXRC: return &XRC;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CXRCIssueTable::GetDescriptor() const { return kXRCDescriptor; }
const TFieldEntry* CXRCIssueTable::GetFields() const { return kXRCFields; }
const TIndexEntry* CXRCIssueTable::GetIndexes() const { return kXRCIndexes; }

std::span<const TCatalogueEntry> GetIssueHistoryTableCatalogue() { return kCatalogue; }

}  // namespace KORVAN::VDB
