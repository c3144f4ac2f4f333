#include "vdb/tables/ClientTables.h"

#include <span>
#include <string_view>

#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

constexpr TTableDescriptor kIdentityDescriptor{CClientIdentityTable::kName, true, false};

constexpr TFieldEntry kIdentityFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Identity", FieldType::Identity, 0},
    {"HostName", FieldType::String1, 0},
    {"UserName", FieldType::String1, 0},
    {"UserID", FieldType::UInt32, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kIdentityFields) == TClientIdentityRecord::kProperties + 1);

constexpr TIndexEntry kIdentityIndexes[] = {
    {0, 1, {TClientIdentityRecord::kID}, nullptr, nullptr, nullptr},
    {1, 1, {TClientIdentityRecord::kIdentity}, nullptr, nullptr, nullptr},
    {1, 2, {TClientIdentityRecord::kHostName, TClientIdentityRecord::kUserName}, nullptr, nullptr,
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kIdentityIndexes) == CClientIdentityTable::kIndexCount);

constexpr TTableDescriptor kClientDescriptor{CClientTable::kName, true, false};

constexpr TFieldEntry kClientFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ClientName", FieldType::String1, 0},
    {"UserName", FieldType::String1, 0},
    {"Options", FieldType::UInt32, 0},
    {"UserID", FieldType::UInt32, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kClientFields) == TClientRecord::kUserID + 1);

constexpr TIndexEntry kClientIndexes[] = {
    {0, 1, {TClientRecord::kID}, nullptr, nullptr, nullptr},
    {0, 2, {TClientRecord::kClientName, TClientRecord::kUserName}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kClientIndexes) == CClientTable::kIndexCount);

constexpr TTableDescriptor kMIMEDescriptor{CMIMETable::kName, false, false};

constexpr TFieldEntry kMIMEFields[] = {
    {"Type", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"Filters", FieldType::String2, 0},
    {"Flags", FieldType::String1, 0},
    {"Properties", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kMIMEFields) == TMIMERecord::kProperties + 1);

constexpr TIndexEntry kMIMEIndexes[] = {
    {0, 1, {TMIMERecord::kType}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kMIMEIndexes) == CMIMETable::kIndexCount);

constexpr TTableDescriptor kReportDescriptor{CReportTable::kName, true, false};

constexpr TFieldEntry kReportFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"IsFolder", FieldType::UInt8, 0},
    {"Name", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"IssueViewID", FieldType::UInt32, 0},
    {"Flags", FieldType::UInt32, 0},
    {"ParamType", FieldType::UInt16, 0},
    {"ParamFlags", FieldType::UInt32, 0},
    {"XSLT", FieldType::String4, 0},
    {"IntermediaryXSLT", FieldType::String4, 0},
    {"Params", FieldType::String4, 0},
    {"FileExtension", FieldType::String2, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kReportFields) == TReportRecord::kProps + 1);

constexpr TIndexEntry kReportIndexes[] = {
    {0, 1, {TReportRecord::kID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kReportIndexes) == CReportTable::kIndexCount);

constexpr TTableDescriptor kPermissionsDescriptor{CReportPermissionsTable::kName, false, false};

constexpr TFieldEntry kPermissionsFields[] = {
    {"ReportID", FieldType::UInt32, 0},
    {"AccessUsers", FieldType::UInt32Array, 0},
    {"AccessPermissions", FieldType::UInt32Array, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kPermissionsFields) == TReportPermissionsRecord::kAccessPermissions + 1);

constexpr TIndexEntry kPermissionsIndexes[] = {
    {0, 1, {TReportPermissionsRecord::kReportID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kPermissionsIndexes) == CReportPermissionsTable::kIndexCount);

constexpr TCatalogueEntry kCatalogue[] = {
    {"MIME", "CMIMETable", "TMIMERecord", CatalogueDatabase::Both, &MakeCatalogueTable<CMIMETable>,
     &MakeCatalogueRecord<TMIMERecord>},
    {"reports", "CReportTable", "TReportRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CReportTable>, &MakeCatalogueRecord<TReportRecord>},
    {"report_permissions", "CReportPermissionsTable", "TReportPermissionsRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CReportPermissionsTable>,
     &MakeCatalogueRecord<TReportPermissionsRecord>},
    {"client", "CClientTable", "TClientRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CClientTable>, &MakeCatalogueRecord<TClientRecord>},
    {"clientidentity", "CClientIdentityTable", "TClientIdentityRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CClientIdentityTable>,
     &MakeCatalogueRecord<TClientIdentityRecord>},
};

bool HasLetter(const std::string& flags, char letter) {
  return flags.find(letter) != std::string::npos;
}

// The pattern of `filters` that starts at `start`: up to the first comma or to the end. False
// for an empty rest and for an empty pattern (a comma right at `start`).
bool TakeFilter(const std::string& filters, std::size_t start, std::size_t& position,
                std::string& pattern) {
  if (start >= filters.size()) return false;
  const std::string_view rest = std::string_view(filters).substr(start);
  const std::size_t comma = rest.find(',');
  if (comma == 0) return false;
  if (comma == std::string_view::npos) {
    pattern = rest;
    position = filters.size();
  } else {
    pattern = rest.substr(0, comma);
    position = start + comma + 1;
  }
  return true;
}

}  // namespace

// ---- client identities -----------------------------------------------------------------------

void* TClientIdentityRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kIdentity: return &Identity;
    case kHostName: return &HostName;
    case kUserName: return &UserName;
    case kUserID: return &UserID;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CClientIdentityTable::GetDescriptor() const { return kIdentityDescriptor; }
const TFieldEntry* CClientIdentityTable::GetFields() const { return kIdentityFields; }
const TIndexEntry* CClientIdentityTable::GetIndexes() const { return kIdentityIndexes; }

// ---- older client table ----------------------------------------------------------------------

void* TClientRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kClientName: return &ClientName;
    case kUserName: return &UserName;
    case kOptions: return &Options;
    case kUserID: return &UserID;
    default: return nullptr;
  }
}

const TTableDescriptor& CClientTable::GetDescriptor() const { return kClientDescriptor; }
const TFieldEntry* CClientTable::GetFields() const { return kClientFields; }
const TIndexEntry* CClientTable::GetIndexes() const { return kClientIndexes; }

// ---- file types ------------------------------------------------------------------------------

TMIMERecord::FileTypeCode TMIMERecord::GetFileType() const {
  if (HasLetter(Flags, 'u')) return kFileTypeUtf8;
  if (HasLetter(Flags, 'A')) return kFileTypeAutoDetect;
  if (HasLetter(Flags, 'i')) return kFileTypeLetterI;
  if (HasLetter(Flags, 'U')) return kFileTypeUtf16;
  if (HasLetter(Flags, 'b')) return kFileTypeBinary;
  return kFileTypeSystemText;
}

TMIMERecord::FileTypeCode TMIMERecord::GetBasicFileType() const {
  if (HasLetter(Flags, 'b')) return kFileTypeBinary;
  if (HasLetter(Flags, 'A')) return kFileTypeAutoDetect;
  return kFileTypeUtf8;
}

bool TMIMERecord::PreservesFileTime() const { return HasLetter(Flags, 't'); }

bool TMIMERecord::HasFlagH() const { return HasLetter(Flags, 'H'); }

bool TMIMERecord::IsEqual(const TMIMERecord& other) const {
  return Type == other.Type && Description == other.Description && Filters == other.Filters &&
         Flags == other.Flags && !Properties.Differs(other.Properties);
}

bool TMIMERecord::GetFirstFilter(std::size_t& position, std::string& pattern) const {
  return TakeFilter(Filters, 0, position, pattern);
}

bool TMIMERecord::GetNextFilter(std::size_t& position, std::string& pattern) const {
  return TakeFilter(Filters, position, position, pattern);
}

void* TMIMERecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kType: return &Type;
    case kDescription: return &Description;
    case kFilters: return &Filters;
    case kFlags: return &Flags;
    case kProperties: return &Properties;
    default: return nullptr;
  }
}

const TTableDescriptor& CMIMETable::GetDescriptor() const { return kMIMEDescriptor; }
const TFieldEntry* CMIMETable::GetFields() const { return kMIMEFields; }
const TIndexEntry* CMIMETable::GetIndexes() const { return kMIMEIndexes; }

// ---- reports ---------------------------------------------------------------------------------

std::uint32_t TReportRecord::GetProjectID() const {
  std::uint32_t id = 0;
  if (!Props.GetUInt32(kPropProjectID, id)) id = 0;
  return id;
}

void* TReportRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kParentID: return &ParentID;
    case kIsFolder: return &IsFolder;
    case kName: return &Name;
    case kDescription: return &Description;
    case kStreamID: return &StreamID;
    case kIssueViewID: return &IssueViewID;
    case kFlags: return &Flags;
    case kParamType: return &ParamType;
    case kParamFlags: return &ParamFlags;
    case kXSLT: return &XSLT;
    case kIntermediaryXSLT: return &IntermediaryXSLT;
    case kParams: return &Params;
    case kFileExtension: return &FileExtension;
    case kProps: return &Props;
    default: return nullptr;
  }
}

const TTableDescriptor& CReportTable::GetDescriptor() const { return kReportDescriptor; }
const TFieldEntry* CReportTable::GetFields() const { return kReportFields; }
const TIndexEntry* CReportTable::GetIndexes() const { return kReportIndexes; }

// ---- report permissions ----------------------------------------------------------------------

void* TReportPermissionsRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kReportID: return &ReportID;
    case kAccessUsers: return &AccessUsers;
    case kAccessPermissions: return &AccessPermissions;
    default: return nullptr;
  }
}

const TTableDescriptor& CReportPermissionsTable::GetDescriptor() const {
  return kPermissionsDescriptor;
}
const TFieldEntry* CReportPermissionsTable::GetFields() const { return kPermissionsFields; }
const TIndexEntry* CReportPermissionsTable::GetIndexes() const { return kPermissionsIndexes; }

std::span<const TCatalogueEntry> GetClientTableCatalogue() { return kCatalogue; }

}  // namespace KORVAN::VDB
