#include "vdb/tables/StreamTables.h"

#include <array>
#include <utility>

#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

// ---- stream --------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamDescriptor{CStreamTable::kName, true, false};

constexpr TFieldEntry kStreamFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"RootFolderID", FieldType::UInt32, 0},
    {"BaseChangeRefNo", FieldType::UInt32, 0},
    {"LastChangeRefNo", FieldType::UInt32, 0},
    {"LastParentRefNo", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"Description", FieldType::String2, 0},
    {"BaseStreams", FieldType::UInt32Array, 0},
    {"ChildStreams", FieldType::UInt32Array, 0},
    {"Props", FieldType::Properties, 0},
    {"IsFolder", FieldType::UInt8, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStreamFields) == CStreamTable::kFieldCount);

// The procedure yields the streams (not stream folders) whose name carries the deletion prefix.
// SQLite runs the same text.
constexpr TIndexEntry kStreamIndexes[] = {
    {0, 1, {CStreamTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 2, {CStreamTable::kFieldParentID, CStreamTable::kFieldName}, nullptr, nullptr, nullptr},
    {0, 0, {}, "_findpendingdel",
     "SELECT * FROM @prefixstream WHERE IsFolder = 0 AND Name LIKE '\\pendingdeletion$$%';",
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStreamIndexes) == CStreamTable::kIndexCount);
static_assert(IsStoredProcedureIndex(kStreamIndexes[CStreamTable::kProcedureFindPendingDeletion]));

// White space as trailing and leading trims take it.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The characters no stream name may hold.
constexpr std::string_view kForbiddenNameCharacters = "\"#*/:<>?\\^`|";
constexpr char kBlank = ' ';

std::string_view WithoutTrailingWhiteSpace(std::string_view text) {
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool StartsOrEndsWithBlank(std::string_view text) {
  return !text.empty() && (text.front() == kBlank || text.back() == kBlank);
}

// The members of the stream's fields, in the stream record and in the stream view's record.
void* StreamFieldAddress(TStreamColumns& record, std::int32_t field) {
  switch (field) {
    case CStreamTable::kFieldID: return &record.ID;
    case CStreamTable::kFieldParentID: return &record.ParentID;
    case CStreamTable::kFieldRootFolderID: return &record.RootFolderID;
    case CStreamTable::kFieldBaseChangeRefNo: return &record.BaseChangeRefNo;
    case CStreamTable::kFieldLastChangeRefNo: return &record.LastChangeRefNo;
    case CStreamTable::kFieldLastParentRefNo: return &record.LastParentRefNo;
    case CStreamTable::kFieldName: return &record.Name;
    case CStreamTable::kFieldDescription: return &record.Description;
    case CStreamTable::kFieldBaseStreams: return &record.BaseStreams;
    case CStreamTable::kFieldChildStreams: return &record.ChildStreams;
    case CStreamTable::kFieldProps: return &record.Props;
    case CStreamTable::kFieldIsFolder: return &record.IsFolder;
    default: return nullptr;
  }
}

}  // namespace

const TTableDescriptor& CStreamTable::GetDescriptor() const { return kStreamDescriptor; }
const TFieldEntry* CStreamTable::GetFields() const { return kStreamFields; }
const TIndexEntry* CStreamTable::GetIndexes() const { return kStreamIndexes; }

bool TStreamRecord::IsValidName(std::string_view name) {
  // The forbidden characters and the blank are ASCII, so UTF-8 bytes can be tested one by one:
  // no byte of a multi-byte character is below 0x80.
  if (WithoutTrailingWhiteSpace(name).empty()) return false;
  if (StartsOrEndsWithBlank(name)) return false;
  return name.find_first_of(kForbiddenNameCharacters) == std::string_view::npos;
}

bool TStreamRecord::MakeValidName(std::string& name) {
  std::string valid(WithoutTrailingWhiteSpace(name));
  if (valid.empty()) {
    name.clear();
    return false;
  }
  for (char& c : valid) {
    if (kForbiddenNameCharacters.find(c) != std::string_view::npos) c = '_';
  }
  // Not empty and not all white space, since the trailing white space is gone.
  if (StartsOrEndsWithBlank(name)) valid.erase(0, valid.find_first_not_of(kWhiteSpace));
  name = std::move(valid);
  return true;
}

bool TStreamRecord::IsPendingDeletion() const {
  return ParentID == kPendingDeletionParentID || Name.starts_with(kPendingDeletionPrefix);
}

std::uint32_t TStreamRecord::GetChangeCounter() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropChangeCounter, value) ? value : 1;
}

std::uint32_t TStreamRecord::GetCreateChangeRefNo() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropCreateChangeRefNo, value) ? value : BaseChangeRefNo;
}

std::uint32_t TStreamRecord::GetLockUserID() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropLockUserID, value) ? value : 0;
}

void* TStreamRecord::GetFieldAddress(std::int32_t field) {
  return StreamFieldAddress(*this, field);
}

// ---- streamview ----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamViewDescriptor{CStreamViewTable::kName, true, true};

// The stream's fields, then the two joined ids.
constexpr auto kStreamViewFields = [] {
  std::array<TFieldEntry, CStreamViewTable::kFieldCount + 1> fields{};
  for (std::int32_t field = 0; field < CStreamTable::kFieldCount; ++field)
    fields[static_cast<std::size_t>(field)] = kStreamFields[field];
  fields[CStreamViewTable::kFieldStreamDataID] = {"StreamDataID", FieldType::UInt32, 0};
  fields[CStreamViewTable::kFieldMergePathChangeID] = {"MergePathChangeID", FieldType::UInt32, 0};
  fields[CStreamViewTable::kFieldCount] = {nullptr, FieldType::Bool, 0};
  return fields;
}();
static_assert(CountFields(kStreamViewFields.data()) == CStreamViewTable::kFieldCount);

// The view has no plain index; the procedure yields every stream row with the two joined ids
// (columns by position).
constexpr TIndexEntry kStreamViewIndexes[] = {
    {0, 0, {}, "streamview_show",
     "SELECT st.*,sd.ID AS StreamDataID,mc.ID as MCID FROM [@prefixstream] st LEFT JOIN "
     "[@prefixstreamdata] sd ON StreamID = st.ID LEFT JOIN [@prefixmergepathchanges] mc ON "
     "mc.DstStreamID = st.ID AND mc.State = 1;",
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStreamViewIndexes) == CStreamViewTable::kIndexCount);
static_assert(IsStoredProcedureIndex(kStreamViewIndexes[CStreamViewTable::kProcedureShow]));

}  // namespace

const TTableDescriptor& CStreamViewTable::GetDescriptor() const { return kStreamViewDescriptor; }
const TFieldEntry* CStreamViewTable::GetFields() const { return kStreamViewFields.data(); }
const TIndexEntry* CStreamViewTable::GetIndexes() const { return kStreamViewIndexes; }

void* TStreamViewRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CStreamViewTable::kFieldStreamDataID: return &StreamDataID;
    case CStreamViewTable::kFieldMergePathChangeID: return &MergePathChangeID;
    default: return StreamFieldAddress(*this, field);
  }
}

// ---- streamxref ----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamXRefDescriptor{CStreamXRefTable::kName, false, false};

constexpr TFieldEntry kStreamXRefFields[] = {
    {"StreamDataID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStreamXRefFields) == CStreamXRefTable::kFieldCount);

constexpr TIndexEntry kStreamXRefIndexes[] = {
    {0, 1, {CStreamXRefTable::kFieldStreamDataID}, nullptr, nullptr, nullptr},
    {0, 2, {CStreamXRefTable::kFieldStreamID, CStreamXRefTable::kFieldStreamDataID}, nullptr,
     nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStreamXRefIndexes) == CStreamXRefTable::kIndexCount);

}  // namespace

const TTableDescriptor& CStreamXRefTable::GetDescriptor() const { return kStreamXRefDescriptor; }
const TFieldEntry* CStreamXRefTable::GetFields() const { return kStreamXRefFields; }
const TIndexEntry* CStreamXRefTable::GetIndexes() const { return kStreamXRefIndexes; }

void* TStreamXRefRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CStreamXRefTable::kFieldStreamDataID: return &StreamDataID;
    case CStreamXRefTable::kFieldStreamID: return &StreamID;
    case CStreamXRefTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- streamcomponents ----------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamComponentDescriptor{CStreamComponentTable::kName, true, false};

constexpr TFieldEntry kStreamComponentFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"SrcStreamID", FieldType::UInt32, 0},
    {"SrcStreamPath", FieldType::FilePath, 0},
    {"DstStreamID", FieldType::UInt32, 0},
    {"DstStreamPath", FieldType::FilePath, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kStreamComponentFields) == CStreamComponentTable::kFieldCount);

constexpr TIndexEntry kStreamComponentIndexes[] = {
    {0, 1, {CStreamComponentTable::kFieldID}, nullptr, nullptr, nullptr},
    {1, 1, {CStreamComponentTable::kFieldDstStreamID}, nullptr, nullptr, nullptr},
    {1, 1, {CStreamComponentTable::kFieldSrcStreamID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kStreamComponentIndexes) == CStreamComponentTable::kIndexCount);

}  // namespace

const TTableDescriptor& CStreamComponentTable::GetDescriptor() const {
  return kStreamComponentDescriptor;
}
const TFieldEntry* CStreamComponentTable::GetFields() const { return kStreamComponentFields; }
const TIndexEntry* CStreamComponentTable::GetIndexes() const { return kStreamComponentIndexes; }

void* TStreamComponentRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CStreamComponentTable::kFieldID: return &ID;
    case CStreamComponentTable::kFieldSrcStreamID: return &SrcStreamID;
    case CStreamComponentTable::kFieldSrcStreamPath: return &SrcStreamPath;
    case CStreamComponentTable::kFieldDstStreamID: return &DstStreamID;
    case CStreamComponentTable::kFieldDstStreamPath: return &DstStreamPath;
    case CStreamComponentTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- catalogue -----------------------------------------------------------------------------

namespace {

constexpr TCatalogueEntry kStreamCatalogue[] = {
    {CStreamTable::kName, "CStreamTable", "TStreamRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CStreamTable>, &MakeCatalogueRecord<TStreamRecord>},
    {CStreamViewTable::kName, "CStreamViewTable", "TStreamViewRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamViewTable>,
     &MakeCatalogueRecord<TStreamViewRecord>},
    {CStreamXRefTable::kName, "CStreamXRefTable", "TStreamXRefRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamXRefTable>,
     &MakeCatalogueRecord<TStreamXRefRecord>},
    {CStreamComponentTable::kName, "CStreamComponentTable", "TStreamComponentRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CStreamComponentTable>,
     &MakeCatalogueRecord<TStreamComponentRecord>},
};

}  // namespace

std::span<const TCatalogueEntry> GetStreamTableCatalogue() { return kStreamCatalogue; }

}  // namespace KORVAN::VDB
