/*
 * Defines the stored layout of the client, file type and report tables and the small amount of
 * logic their records carry. Constexpr descriptors, field lists and index lists feed both the
 * getters of the table classes and the GetFieldAddress of the records, so the two views of a table
 * come from one source. The file type record adds the most behaviour: it derives a file type from
 * letters in its flags and steps through a comma-separated filter list. That stepping keeps its
 * state in a position owned by the caller, who has to begin with GetFirstFilter and then pass the
 * same position to GetNextFilter.
 */
#include "vdb/tables/ClientTables.h"

#include <span>
#include <string_view>

#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

// In this file the first flag is set for the three tables whose records have an ID field: this
// one, the client table and the reports.
constexpr TTableDescriptor kIdentityDescriptor{CClientIdentityTable::kName, true, false};

constexpr auto kIdentityFields = MakeFieldList<TClientIdentityRecord>(
    Field<&TClientIdentityRecord::ID>(TClientIdentityRecord::kID, "ID", FieldType::UInt32),
    Field<&TClientIdentityRecord::Identity>(TClientIdentityRecord::kIdentity, "Identity",
                                            FieldType::Identity),
    Field<&TClientIdentityRecord::HostName>(TClientIdentityRecord::kHostName, "HostName",
                                            FieldType::String1),
    Field<&TClientIdentityRecord::UserName>(TClientIdentityRecord::kUserName, "UserName",
                                            FieldType::String1),
    Field<&TClientIdentityRecord::UserID>(TClientIdentityRecord::kUserID, "UserID",
                                          FieldType::UInt32),
    Field<&TClientIdentityRecord::Properties>(TClientIdentityRecord::kProperties, "Properties",
                                              FieldType::Properties));
// The count is checked against the last enumerator: kProperties is number 5, so six entries are
// expected. A field appended after Properties has to take its place in this assertion, and the
// same goes for the other records below.
static_assert(kIdentityFields.kCount == TClientIdentityRecord::kProperties + 1);

// Serves three lookups: by ID, by Identity, and by host and user. HostName leads the last key, so
// the rows of one host lie together, while a search by UserName alone gets no help from it.
constexpr TIndexEntry kIdentityIndexes[] = {
    {0, 1, {TClientIdentityRecord::kID}, nullptr, nullptr, nullptr},
    {1, 1, {TClientIdentityRecord::kIdentity}, nullptr, nullptr, nullptr},
    {1,
     2,
     {TClientIdentityRecord::kHostName, TClientIdentityRecord::kUserName},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIdentityIndexes) == CClientIdentityTable::kIndexCount);

constexpr TTableDescriptor kClientDescriptor{CClientTable::kName, true, false};

constexpr auto kClientFields = MakeFieldList<TClientRecord>(
    Field<&TClientRecord::ID>(TClientRecord::kID, "ID", FieldType::UInt32),
    Field<&TClientRecord::ClientName>(TClientRecord::kClientName, "ClientName", FieldType::String1),
    Field<&TClientRecord::UserName>(TClientRecord::kUserName, "UserName", FieldType::String1),
    Field<&TClientRecord::Options>(TClientRecord::kOptions, "Options", FieldType::UInt32),
    Field<&TClientRecord::UserID>(TClientRecord::kUserID, "UserID", FieldType::UInt32));
static_assert(kClientFields.kCount == TClientRecord::kUserID + 1);

// The second key needs ClientName and UserName together for a full match; with ClientName in
// front, a prefix search by client name is possible as well.
constexpr TIndexEntry kClientIndexes[] = {
    {0, 1, {TClientRecord::kID}, nullptr, nullptr, nullptr},
    {0, 2, {TClientRecord::kClientName, TClientRecord::kUserName}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kClientIndexes) == CClientTable::kIndexCount);

constexpr TTableDescriptor kMIMEDescriptor{CMIMETable::kName, false, false};

// Two of the texts have an inner form: Filters is a comma-separated list taken apart by
// GetFirstFilter and GetNextFilter, and Flags is a set of single letters tested by the file type
// methods.
constexpr auto kMIMEFields = MakeFieldList<TMIMERecord>(
    Field<&TMIMERecord::Type>(TMIMERecord::kType, "Type", FieldType::String1),
    Field<&TMIMERecord::Description>(TMIMERecord::kDescription, "Description", FieldType::String2),
    Field<&TMIMERecord::Filters>(TMIMERecord::kFilters, "Filters", FieldType::String2),
    Field<&TMIMERecord::Flags>(TMIMERecord::kFlags, "Flags", FieldType::String1),
    Field<&TMIMERecord::Properties>(TMIMERecord::kProperties, "Properties", FieldType::Properties));
static_assert(kMIMEFields.kCount == TMIMERecord::kProperties + 1);

// The Type text itself is the key, as this record has no numeric ID.
constexpr TIndexEntry kMIMEIndexes[] = {
    {0, 1, {TMIMERecord::kType}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kMIMEIndexes) == CMIMETable::kIndexCount);

constexpr TTableDescriptor kReportDescriptor{CReportTable::kName, true, false};

// The number fields are not all of one width: IsFolder is stored in 8 bits and ParamType in 16,
// the others in 32.
constexpr auto kReportFields = MakeFieldList<TReportRecord>(
    Field<&TReportRecord::ID>(TReportRecord::kID, "ID", FieldType::UInt32),
    Field<&TReportRecord::ParentID>(TReportRecord::kParentID, "ParentID", FieldType::UInt32),
    Field<&TReportRecord::IsFolder>(TReportRecord::kIsFolder, "IsFolder", FieldType::UInt8),
    Field<&TReportRecord::Name>(TReportRecord::kName, "Name", FieldType::String1),
    Field<&TReportRecord::Description>(TReportRecord::kDescription, "Description",
                                       FieldType::String2),
    Field<&TReportRecord::StreamID>(TReportRecord::kStreamID, "StreamID", FieldType::UInt32),
    Field<&TReportRecord::IssueViewID>(TReportRecord::kIssueViewID, "IssueViewID",
                                       FieldType::UInt32),
    Field<&TReportRecord::Flags>(TReportRecord::kFlags, "Flags", FieldType::UInt32),
    Field<&TReportRecord::ParamType>(TReportRecord::kParamType, "ParamType", FieldType::UInt16),
    Field<&TReportRecord::ParamFlags>(TReportRecord::kParamFlags, "ParamFlags", FieldType::UInt32),
    Field<&TReportRecord::XSLT>(TReportRecord::kXSLT, "XSLT", FieldType::String4),
    Field<&TReportRecord::IntermediaryXSLT>(TReportRecord::kIntermediaryXSLT, "IntermediaryXSLT",
                                            FieldType::String4),
    Field<&TReportRecord::Params>(TReportRecord::kParams, "Params", FieldType::String4),
    Field<&TReportRecord::FileExtension>(TReportRecord::kFileExtension, "FileExtension",
                                         FieldType::String2),
    Field<&TReportRecord::Props>(TReportRecord::kProps, "Props", FieldType::Properties));
static_assert(kReportFields.kCount == TReportRecord::kProps + 1);

// Only ID is indexed. Finding the reports under a given ParentID has no index to use.
constexpr TIndexEntry kReportIndexes[] = {
    {0, 1, {TReportRecord::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kReportIndexes) == CReportTable::kIndexCount);

constexpr TTableDescriptor kPermissionsDescriptor{CReportPermissionsTable::kName, false, false};

// Both arrays are stored inside the report's row as one field each, so a row is found by ReportID
// and not by a user within AccessUsers.
constexpr auto kPermissionsFields = MakeFieldList<TReportPermissionsRecord>(
    Field<&TReportPermissionsRecord::ReportID>(TReportPermissionsRecord::kReportID, "ReportID",
                                               FieldType::UInt32),
    Field<&TReportPermissionsRecord::AccessUsers>(TReportPermissionsRecord::kAccessUsers,
                                                  "AccessUsers", FieldType::UInt32Array),
    Field<&TReportPermissionsRecord::AccessPermissions>(
        TReportPermissionsRecord::kAccessPermissions, "AccessPermissions", FieldType::UInt32Array));
static_assert(kPermissionsFields.kCount == TReportPermissionsRecord::kAccessPermissions + 1);

constexpr TIndexEntry kPermissionsIndexes[] = {
    {0, 1, {TReportPermissionsRecord::kReportID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kPermissionsIndexes) == CReportPermissionsTable::kIndexCount);

// The file type table is the one entry marked for both kinds of database; the other four belong to
// the repository alone.
constexpr TCatalogueEntry kClientCatalogue[] = {
    Entry<CMIMETable, TMIMERecord>("MIME", "CMIMETable", "TMIMERecord", CatalogueDatabase::Both),
    Entry<CReportTable, TReportRecord>("reports", "CReportTable", "TReportRecord",
                                       CatalogueDatabase::Repository),
    Entry<CReportPermissionsTable, TReportPermissionsRecord>(
        "report_permissions", "CReportPermissionsTable", "TReportPermissionsRecord",
        CatalogueDatabase::Repository),
    Entry<CClientTable, TClientRecord>("client", "CClientTable", "TClientRecord",
                                       CatalogueDatabase::Repository),
    Entry<CClientIdentityTable, TClientIdentityRecord>("clientidentity", "CClientIdentityTable",
                                                       "TClientIdentityRecord",
                                                       CatalogueDatabase::Repository),
};

// The search is case-sensitive, which matters because 'u' and 'U' choose different file types. The
// place of a letter within the flags does not matter.
bool HasLetter(const std::string& flags, char letter) {
  return flags.find(letter) != std::string::npos;
}

// The pattern of `filters` that starts at `start`: up to the first comma or to the end. False
// for an empty rest and for an empty pattern (a comma right at `start`).
bool TakeFilter(const std::string& filters, std::size_t start, std::size_t& position,
                std::string& pattern) {
  // Also catches the position left behind by the last pattern or by a trailing comma: after "a,"
  // it is 2, the size of the text. Whenever the result is false, position and pattern keep their
  // old values.
  if (start >= filters.size()) return false;
  // A view into filters, not a copy. Offsets found in it count from start, which is why start is
  // added back when the new position is set.
  const std::string_view rest = std::string_view(filters).substr(start);
  const std::size_t comma = rest.find(',');
  // An empty pattern ends the stepping instead of being skipped: in "a,,b" the first call gives
  // "a" and position 2, the next meets the second comma at once and returns false, and "b" is not
  // reached.
  if (comma == 0) return false;
  if (comma == std::string_view::npos) {
    pattern = rest;
    // With the position at the end of the text, the next call fails its first test and so ends the
    // caller's loop.
    position = filters.size();
  } else {
    pattern = rest.substr(0, comma);
    // Skips the comma itself. For "*.txt,*.log" the first call finds the comma at 5, gives "*.txt"
    // and sets position 6; the second gives "*.log" and sets 11, the size; the third returns
    // false. Blanks around a comma are not trimmed and stay part of the pattern.
    position = start + comma + 1;
  }
  return true;
}

}  // namespace

// ---- client identities -----------------------------------------------------------------------

void* TClientIdentityRecord::GetFieldAddress(std::int32_t field) {
  // Uses the same list that GetFields returns, so a field number means the same member to the
  // table and to the record.
  return kIdentityFields.GetAddress(*this, field);
}

const TTableDescriptor& CClientIdentityTable::GetDescriptor() const { return kIdentityDescriptor; }
const TFieldEntry* CClientIdentityTable::GetFields() const { return kIdentityFields.GetEntries(); }
const TIndexEntry* CClientIdentityTable::GetIndexes() const { return kIdentityIndexes; }

// ---- older client table ----------------------------------------------------------------------

void* TClientRecord::GetFieldAddress(std::int32_t field) {
  return kClientFields.GetAddress(*this, field);
}

const TTableDescriptor& CClientTable::GetDescriptor() const { return kClientDescriptor; }
const TFieldEntry* CClientTable::GetFields() const { return kClientFields.GetEntries(); }
const TIndexEntry* CClientTable::GetIndexes() const { return kClientIndexes; }

// ---- file types ------------------------------------------------------------------------------

TMIMERecord::FileTypeCode TMIMERecord::GetFileType() const {
  // The order of the tests decides when several letters are present: 'u' wins over all others, and
  // 'b' counts only when none of the other four is there. Flags of "bu" give kFileTypeUtf8.
  if (HasLetter(Flags, 'u')) return kFileTypeUtf8;
  if (HasLetter(Flags, 'A')) return kFileTypeAutoDetect;
  if (HasLetter(Flags, 'i')) return kFileTypeLetterI;
  if (HasLetter(Flags, 'U')) return kFileTypeUtf16;
  if (HasLetter(Flags, 'b')) return kFileTypeBinary;
  // Reached for empty flags too, and for flags that hold only letters with other meanings, such as
  // 't'.
  return kFileTypeSystemText;
}

TMIMERecord::FileTypeCode TMIMERecord::GetBasicFileType() const {
  // Here 'b' is tested first, the reverse of GetFileType, so the two can disagree: "Ab" is binary
  // here and auto-detect there.
  if (HasLetter(Flags, 'b')) return kFileTypeBinary;
  if (HasLetter(Flags, 'A')) return kFileTypeAutoDetect;
  // Everything else folds into UTF-8, including flags without any type letter and those with 'i'
  // or 'U'; "U" alone is kFileTypeUtf16 in GetFileType.
  return kFileTypeUtf8;
}

// Independent of the file type, as neither type method looks at 't'; it can stand beside any of
// their letters.
bool TMIMERecord::PreservesFileTime() const { return HasLetter(Flags, 't'); }

bool TMIMERecord::HasFlagH() const { return HasLetter(Flags, 'H'); }

// Flags are compared as text, so "bt" and "tb" count as different although the letter tests treat
// them alike. A field added to the record has to be added here too, or changes to it go unnoticed.
bool TMIMERecord::IsEqual(const TMIMERecord& other) const {
  return Type == other.Type && Description == other.Description && Filters == other.Filters &&
         Flags == other.Flags && !Properties.Differs(other.Properties);
}

// Starts at 0 whatever position holds, so the caller need not set it beforehand. When there is no
// first pattern, position stays as it was.
bool TMIMERecord::GetFirstFilter(std::size_t& position, std::string& pattern) const {
  return TakeFilter(Filters, 0, position, pattern);
}

// The position goes in twice, by value as the start and by reference as the result. The copy keeps
// the start fixed while the new position is written.
bool TMIMERecord::GetNextFilter(std::size_t& position, std::string& pattern) const {
  return TakeFilter(Filters, position, position, pattern);
}

void* TMIMERecord::GetFieldAddress(std::int32_t field) {
  return kMIMEFields.GetAddress(*this, field);
}

const TTableDescriptor& CMIMETable::GetDescriptor() const { return kMIMEDescriptor; }
const TFieldEntry* CMIMETable::GetFields() const { return kMIMEFields.GetEntries(); }
const TIndexEntry* CMIMETable::GetIndexes() const { return kMIMEIndexes; }

// ---- reports ---------------------------------------------------------------------------------

std::uint32_t TReportRecord::GetProjectID() const {
  std::uint32_t id = 0;
  // Puts the value back to 0 after a failed read, so a report without the property gives 0 and not
  // something left by the call.
  if (!Props.GetUInt32(kPropProjectID, id)) id = 0;
  return id;
}

void* TReportRecord::GetFieldAddress(std::int32_t field) {
  return kReportFields.GetAddress(*this, field);
}

const TTableDescriptor& CReportTable::GetDescriptor() const { return kReportDescriptor; }
const TFieldEntry* CReportTable::GetFields() const { return kReportFields.GetEntries(); }
const TIndexEntry* CReportTable::GetIndexes() const { return kReportIndexes; }

// ---- report permissions ----------------------------------------------------------------------

void* TReportPermissionsRecord::GetFieldAddress(std::int32_t field) {
  return kPermissionsFields.GetAddress(*this, field);
}

const TTableDescriptor& CReportPermissionsTable::GetDescriptor() const {
  return kPermissionsDescriptor;
}
const TFieldEntry* CReportPermissionsTable::GetFields() const {
  return kPermissionsFields.GetEntries();
}
const TIndexEntry* CReportPermissionsTable::GetIndexes() const { return kPermissionsIndexes; }

// Refers to the static array, which lives for the whole run; the caller gets no copy and owns
// nothing.
std::span<const TCatalogueEntry> GetClientTableCatalogue() { return kClientCatalogue; }

}  // namespace KORVAN::VDB
