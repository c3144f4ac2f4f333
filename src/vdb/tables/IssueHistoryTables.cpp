/*
 * Describes three tables as compile-time data: the issue history, the saved issue views and the
 * dialog resources. Each has a descriptor, a field list and an index list, which the table class
 * hands out through its overrides, while the record's GetFieldAddress uses the same field list to
 * turn a field number into a member. Static assertions tie the lists to the enumerators in the
 * header, so both places change together. The dialog record adds its own copying and a renaming of
 * objects inside its XRC text.
 */
#include "vdb/tables/IssueHistoryTables.h"

#include <span>
#include <string>
#include <utility>

#include "vcm/Utf8.h"
#include "vcm/XmlText.h"
#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

namespace {

constexpr TTableDescriptor kIssueHistoryDescriptor{CIssueHistoryTable::kName, true, false};

// Each entry binds a record member to its Field enumerator, its stored name and its storage type.
// The entries follow the enumerator order, so a new field needs a member, an enumerator and an
// entry here.
constexpr auto kIssueHistoryFields = MakeFieldList<TIssueHistoryRecord>(
    Field<&TIssueHistoryRecord::ID>(TIssueHistoryRecord::kID, "ID", FieldType::UInt32),
    Field<&TIssueHistoryRecord::IssueID>(TIssueHistoryRecord::kIssueID, "IssueID",
                                         FieldType::UInt32),
    Field<&TIssueHistoryRecord::ChangeRef>(TIssueHistoryRecord::kChangeRef, "ChangeRef",
                                           FieldType::UInt32),
    Field<&TIssueHistoryRecord::ActionID>(TIssueHistoryRecord::kActionID, "ActionID",
                                          FieldType::UInt32),
    Field<&TIssueHistoryRecord::OperatorID>(TIssueHistoryRecord::kOperatorID, "OperatorID",
                                            FieldType::UInt32),
    Field<&TIssueHistoryRecord::UserID>(TIssueHistoryRecord::kUserID, "UserID", FieldType::UInt32),
    Field<&TIssueHistoryRecord::RevDelta>(TIssueHistoryRecord::kRevDelta, "RevDelta",
                                          FieldType::Binary),
    Field<&TIssueHistoryRecord::Description>(TIssueHistoryRecord::kDescription, "Description",
                                             FieldType::String2),
    Field<&TIssueHistoryRecord::TimeStamp>(TIssueHistoryRecord::kTimeStamp, "TimeStamp",
                                           FieldType::Timestamp),
    Field<&TIssueHistoryRecord::Properties>(TIssueHistoryRecord::kProperties, "Properties",
                                            FieldType::Properties));
// The enumerators start at 0 and kProperties is the last, so 9 + 1 must equal the ten entries
// above. A field numbered after kProperties would need this expression changed too.
static_assert(kIssueHistoryFields.kCount == TIssueHistoryRecord::kProperties + 1);

// Entries stand in the order of the Index enumerators, because an index is known by its position.
// The second number in an entry is the count of key fields listed after it.
constexpr TIndexEntry kIssueHistoryIndexes[] = {
    {0, 1, {TIssueHistoryRecord::kID}, nullptr, nullptr, nullptr},
    {1, 1, {TIssueHistoryRecord::kIssueID}, nullptr, nullptr, nullptr},
    {1, 1, {TIssueHistoryRecord::kChangeRef}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kIssueHistoryIndexes) == CIssueHistoryTable::kIndexCount);

constexpr TTableDescriptor kViewDescriptor{CIssueViewTable::kName, true, false};

constexpr auto kViewFields = MakeFieldList<TIssueViewRecord>(
    Field<&TIssueViewRecord::ID>(TIssueViewRecord::kID, "ID", FieldType::UInt32),
    Field<&TIssueViewRecord::Parent>(TIssueViewRecord::kParent, "Parent", FieldType::UInt32),
    Field<&TIssueViewRecord::Name>(TIssueViewRecord::kName, "Name", FieldType::String1),
    Field<&TIssueViewRecord::xxx>(TIssueViewRecord::kxxx, "xxx", FieldType::UInt32),
    Field<&TIssueViewRecord::ViewType>(TIssueViewRecord::kViewType, "ViewType", FieldType::UInt8),
    Field<&TIssueViewRecord::FilterTypes>(TIssueViewRecord::kFilterTypes, "FilterTypes",
                                          FieldType::UInt32Array),
    Field<&TIssueViewRecord::Filters>(TIssueViewRecord::kFilters, "Filters", FieldType::Properties),
    Field<&TIssueViewRecord::Properties>(TIssueViewRecord::kProperties, "Properties",
                                         FieldType::Properties));
// Here kProperties is 7, so the list must hold eight fields; the spare xxx counts as one of them.
static_assert(kViewFields.kCount == TIssueViewRecord::kProperties + 1);

constexpr TIndexEntry kViewIndexes[] = {
    {0, 1, {TIssueViewRecord::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kViewIndexes) == CIssueViewTable::kIndexCount);

constexpr TTableDescriptor kXRCDescriptor{CXRCIssueTable::kName, false, false};

constexpr auto kXRCFields = MakeFieldList<TXRCIssueRecord>(
    Field<&TXRCIssueRecord::Type>(TXRCIssueRecord::kType, "Type", FieldType::UInt32),
    Field<&TXRCIssueRecord::DialogType>(TXRCIssueRecord::kDialogType, "DialogType",
                                        FieldType::UInt32),
    Field<&TXRCIssueRecord::Language>(TXRCIssueRecord::kLanguage, "Language", FieldType::UInt32),
    Field<&TXRCIssueRecord::XRC>(TXRCIssueRecord::kXRC, "XRC", FieldType::String4),
    Field<&TXRCIssueRecord::Properties>(TXRCIssueRecord::kProperties, "Properties",
                                        FieldType::Properties));
static_assert(kXRCFields.kCount == TXRCIssueRecord::kProperties + 1);

// One index over three fields: the combination of issue type, dialog kind and language finds a
// dialog resource.
constexpr TIndexEntry kXRCIndexes[] = {
    {0,
     3,
     {TXRCIssueRecord::kType, TXRCIssueRecord::kDialogType, TXRCIssueRecord::kLanguage},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kXRCIndexes) == CXRCIssueTable::kIndexCount);

// Pairs each table class with its record type and the database it lives in: the history and the
// views are per repository, the dialog resources belong to the server. The table names repeat the
// kName constants and have to stay equal to them.
constexpr TCatalogueEntry kIssueHistoryCatalogue[] = {
    Entry<CIssueHistoryTable, TIssueHistoryRecord>("issue_history", "CIssueHistoryTable",
                                                   "TIssueHistoryRecord",
                                                   CatalogueDatabase::Repository),
    Entry<CIssueViewTable, TIssueViewRecord>("issue_view", "CIssueViewTable", "TIssueViewRecord",
                                             CatalogueDatabase::Repository),
    Entry<CXRCIssueTable, TXRCIssueRecord>("xrc_table", "CXRCIssueTable", "TXRCIssueRecord",
                                           CatalogueDatabase::Server),
};

}  // namespace

// ---- issue history ---------------------------------------------------------------------------

void* TIssueHistoryRecord::GetFieldAddress(std::int32_t field) {
  return kIssueHistoryFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueHistoryTable::GetDescriptor() const {
  return kIssueHistoryDescriptor;
}
const TFieldEntry* CIssueHistoryTable::GetFields() const {
  return kIssueHistoryFields.GetEntries();
}
// The array is returned as a bare pointer without its length, so kIndexListEnd must stay its last
// entry.
const TIndexEntry* CIssueHistoryTable::GetIndexes() const { return kIssueHistoryIndexes; }

// ---- saved issue views -----------------------------------------------------------------------

void* TIssueViewRecord::GetFieldAddress(std::int32_t field) {
  return kViewFields.GetAddress(*this, field);
}

const TTableDescriptor& CIssueViewTable::GetDescriptor() const { return kViewDescriptor; }
const TFieldEntry* CIssueViewTable::GetFields() const { return kViewFields.GetEntries(); }
const TIndexEntry* CIssueViewTable::GetIndexes() const { return kViewIndexes; }

// ---- dialog resources ------------------------------------------------------------------------

TXRCIssueRecord::TXRCIssueRecord(const TXRCIssueRecord& other)
    : TRecord<TXRCIssueRecord>(other),
      Type(other.Type),
      DialogType(other.DialogType),
      Language(other.Language),
      XRC(other.XRC) {}

// Copies member by member, so a new field has to be added by hand both here and in the copy
// constructor if copies are to carry it.
TXRCIssueRecord& TXRCIssueRecord::operator=(const TXRCIssueRecord& other) {
  Type = other.Type;
  DialogType = other.DialogType;
  Language = other.Language;
  XRC = other.XRC;
  return *this;
}

// Makes one pass per prefix, rebuilding the text around each match. With names "bug" and "task",
// name="ID_DIALOG_BUG" has its match at 6 and its closing quote at 19, and becomes
// name="ID_DIALOG_TASK".
void TXRCIssueRecord::ReplaceInXRC(std::string_view oldName, std::string_view newName) {
  static constexpr std::string_view kRenamedPrefixes[] = {"ID_DIALOG_", "ID_NOTEBOOK_"};
  // Upper-casing comes before escaping: the other way round, an entity such as &amp; would turn
  // into &AMP;, which XML does not predefine.
  const std::string from = VCM::EscapeXmlAttribute(VCM::UpperCaseText(oldName));
  const std::string to = VCM::EscapeXmlAttribute(VCM::UpperCaseText(newName));
  for (const std::string_view prefix : kRenamedPrefixes) {
    const std::string value = std::string(prefix) + from;
    const std::string renamed = std::string(prefix) + to;
    std::string result;
    std::size_t start = 0;
    // Text before start is already in result; text from start on is still to be copied.
    for (std::size_t found = XRC.find(value); found != std::string::npos;) {
      // Only a whole attribute value: the same quote right before and right after.
      const std::size_t after = found + value.size();
      // A match at the very beginning has no character before it; the zero character then fails
      // the quote test.
      const char quote = found > 0 ? XRC[found - 1] : '\0';
      if ((quote == '"' || quote == '\'') && after < XRC.size() && XRC[after] == quote) {
        result.append(XRC, start, found - start);
        result += renamed;
        start = after;
        found = XRC.find(value, after);
      } else {
        // A rejected match, such as ID_DIALOG_BUGS when BUG is sought, leaves start alone, so its
        // text is copied later with the stretch around it.
        found = XRC.find(value, found + 1);
      }
    }
    // After a replacement start is at least the length of value, which is never empty thanks to
    // the prefix, so 0 is a reliable sign that XRC can stay untouched.
    if (start == 0) continue;  // nothing matched
    // The rest begins with the closing quote of the last replaced value.
    result.append(XRC, start, std::string::npos);
    // Stored before the next prefix is tried, so the second pass keeps the first one's changes.
    XRC = std::move(result);
  }
}

void* TXRCIssueRecord::GetFieldAddress(std::int32_t field) {
  return kXRCFields.GetAddress(*this, field);
}

const TTableDescriptor& CXRCIssueTable::GetDescriptor() const { return kXRCDescriptor; }
const TFieldEntry* CXRCIssueTable::GetFields() const { return kXRCFields.GetEntries(); }
const TIndexEntry* CXRCIssueTable::GetIndexes() const { return kXRCIndexes; }

// The span views a constant array with static lifetime, so callers may keep it and own nothing.
std::span<const TCatalogueEntry> GetIssueHistoryTableCatalogue() { return kIssueHistoryCatalogue; }

}  // namespace KORVAN::VDB
