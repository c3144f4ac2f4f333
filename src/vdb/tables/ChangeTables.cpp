#include "vdb/tables/ChangeTables.h"

#include <array>

namespace KORVAN::VDB {

namespace {

// ---- change ----------------------------------------------------------------------------------

using ChangeField = TChangeRecord::Field;

constexpr TTableDescriptor kChangeDescriptor{"change", true, false};

constexpr TFieldEntry kChangeFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ChangeID", FieldType::String1, 0},
    {"RefNo", FieldType::UInt32, 0},
    {"ParentRefNo", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"ClientID", FieldType::UInt32, 0},
    {"MappingID", FieldType::UInt32, 0},
    {"NextItem", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"Description", FieldType::String2, 0},
    {"Client", FieldType::String1, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kChangeFields) == TChangeRecord::kFieldCount);

constexpr TIndexEntry kChangeIndexes[] = {
    {0, 1, {ChangeField::kID}, nullptr, nullptr, nullptr},
    {0, 1, {ChangeField::kChangeID}, nullptr, nullptr, nullptr},
    {0, 1, {ChangeField::kRefNo}, nullptr, nullptr, nullptr},
    {0, 2, {ChangeField::kStreamID, ChangeField::kRefNo}, nullptr, nullptr, nullptr},
    {1, 1, {ChangeField::kParentRefNo}, nullptr, nullptr, nullptr},
    {1, 1, {ChangeField::kDescription}, "allchanges_v2",
     "SELECT TOP(1000) changes.* FROM @prefixchange AS changes WHERE ((LEN(@p1) = 0) OR "
     "(ASCII(@p1) = 0) OR (Client LIKE @p1) OR (Description LIKE @p1) OR (ChangeID LIKE @p1)) "
     "ORDER BY ID DESC;",
     "SELECT changes.* FROM @prefixchange AS changes WHERE ((length(@p1) = 0) OR (Client LIKE "
     "@p1) OR (Description LIKE @p1) OR (ChangeID LIKE @p1)) ORDER BY ID DESC LIMIT 1000;"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kChangeIndexes) == CChangeTable::kIndexCount);
static_assert(CountIndexEntries(kChangeIndexes) == CChangeTable::kProcedureAllChanges + 1);

// ---- citems ----------------------------------------------------------------------------------

using ChangeItemField = TChangeItemRecord::Field;

constexpr TTableDescriptor kChangeItemDescriptor{"citems", false, false};

constexpr TFieldEntry kChangeItemFields[] = {
    {"ChangeID", FieldType::UInt32, 0},
    {"Item", FieldType::UInt32, 0},
    {"Options", FieldType::UInt32, 0},
    {"Type", FieldType::UInt16, 0},
    {"FolderID", FieldType::UInt32, 0},
    {"FileID", FieldType::UInt32, 0},
    {"Path", FieldType::FilePath, 0},
    {"RenamePath", FieldType::FilePath, 0},
    {"Props", FieldType::Properties, 0},
    {"MIMEType", FieldType::String1, 0},
    {"PartialIntegs", FieldType::Integrations, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kChangeItemFields) == TChangeItemRecord::kFieldCount);

constexpr TIndexEntry kChangeItemIndexes[] = {
    {0, 2, {ChangeItemField::kChangeID, ChangeItemField::kItem}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kChangeItemIndexes) == CChangeItemTable::kIndexCount);

// ---- citems_fileidvw -------------------------------------------------------------------------

using ChangeItemFileIDField = TChangeItemFileIDRec::Field;

constexpr TTableDescriptor kChangeItemFileIDDescriptor{"citems_fileidvw", false, true};

constexpr TFieldEntry kChangeItemFileIDFields[] = {
    {"StreamID", FieldType::UInt32, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"FileID", FieldType::UInt32, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kChangeItemFileIDFields) == TChangeItemFileIDRec::kFieldCount);

// No SQLite text: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kChangeItemFileIDIndexes[] = {
    {1, 2, {ChangeItemFileIDField::kStreamID, ChangeItemFileIDField::kChangeRef},
     "citems_fileidvw_1",
     "SELECT ct.StreamID, ct.RefNo, ci.FileID FROM @prefixcitems AS ci\n"
     "JOIN @prefixchange AS ct ON ct.ID = ci.ChangeID\n"
     "WHERE ct.StreamID = @p1\n"
     "AND ct.RefNo >= @p2\n"
     "AND ( ci.Type = 1 OR ci.Type = 3 )\n"
     "AND ci.ChangeID IN\n"
     "    (SELECT MAX(ci2.ChangeID) FROM @prefixcitems AS ci2 WHERE ci2.FileID = ci.FileID)\n"
     "ORDER BY ct.ID;",
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kChangeItemFileIDIndexes) == 0);
static_assert(CountIndexEntries(kChangeItemFileIDIndexes) ==
              CChangeItemFileIDView::kProcedureStreamFiles + 1);

// ---- cxref -----------------------------------------------------------------------------------

using ChangeXRefField = TChangeXRefRecord::Field;

constexpr TTableDescriptor kChangeXRefDescriptor{"cxref", false, false};

constexpr TFieldEntry kChangeXRefFields[] = {
    {"ChangeID", FieldType::UInt32, 0},
    {"LinkChangeID", FieldType::UInt32, 0},
    {"IntegFileChanges", FieldType::UInt32, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kChangeXRefFields) == TChangeXRefRecord::kFieldCount);

constexpr TIndexEntry kChangeXRefIndexes[] = {
    {0, 2, {ChangeXRefField::kChangeID, ChangeXRefField::kLinkChangeID}, nullptr, nullptr, nullptr},
    {0, 2, {ChangeXRefField::kLinkChangeID, ChangeXRefField::kChangeID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kChangeXRefIndexes) == CChangeXRefTable::kIndexCount);

// ---- prechange -------------------------------------------------------------------------------

using PreChangeField = TPreChangeRecord::Field;

constexpr TTableDescriptor kPreChangeDescriptor{"prechange", true, false};

constexpr TFieldEntry kPreChangeFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"ClientID", FieldType::UInt32, 0},
    {"MappingID", FieldType::UInt32, 0},
    {"NextItem", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"Description", FieldType::String2, 0},
    {"Client", FieldType::String1, 0},
    {"Props", FieldType::Properties, 0},
    {"AssocIssues", FieldType::UInt32Array, 0},
    {"RootPath", FieldType::FilePath, 0},
    {"State", FieldType::UInt32, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kPreChangeFields) == TPreChangeRecord::kFieldCount);

constexpr TIndexEntry kPreChangeIndexes[] = {
    {0, 1, {PreChangeField::kID}, nullptr, nullptr, nullptr},
    {0, 3, {PreChangeField::kClientID, PreChangeField::kMappingID, PreChangeField::kID}, nullptr,
     nullptr, nullptr},
    {0, 2, {PreChangeField::kStreamID, PreChangeField::kID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kPreChangeIndexes) == CPreChangeTable::kIndexCount);

// ---- precitems -------------------------------------------------------------------------------

using PreChangeItemField = TPreChangeItemRecord::Field;

constexpr TTableDescriptor kPreChangeItemDescriptor{"precitems", false, false};

constexpr TFieldEntry kPreChangeItemFields[] = {
    {"ChangeID", FieldType::UInt32, 0},
    {"Item", FieldType::UInt32, 0},
    {"Options", FieldType::UInt32, 0},
    {"Type", FieldType::UInt16, 0},
    {"FolderID", FieldType::UInt32, 0},
    {"FileID", FieldType::UInt32, 0},
    {"Path", FieldType::FilePath, 0},
    {"RenamePath", FieldType::FilePath, 0},
    {"Props", FieldType::Properties, 0},
    {"MIMEType", FieldType::String1, 0},
    {"PartialIntegs", FieldType::Integrations, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"RevHash", FieldType::SHA1, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kPreChangeItemFields) == TPreChangeItemRecord::kFieldCount);

constexpr TIndexEntry kPreChangeItemIndexes[] = {
    {0, 2, {PreChangeItemField::kChangeID, PreChangeItemField::kItem}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kPreChangeItemIndexes) == CPreChangeItemTable::kIndexCount);

// A text property; empty when absent.
std::string GetPropertyText(const VCM::CPropertyList& props, std::uint16_t id) {
  std::string text;
  props.GetString(id, text);
  return text;
}

// ---- catalogue -------------------------------------------------------------------------------

constexpr TCatalogueEntry kChangeCatalogue[] = {
    {"change", "CChangeTable", "TChangeRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CChangeTable>, &MakeCatalogueRecord<TChangeRecord>},
    {"citems", "CChangeItemTable", "TChangeItemRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CChangeItemTable>, &MakeCatalogueRecord<TChangeItemRecord>},
    {"citems_fileidvw", "CChangeItemFileIDView", "TChangeItemFileIDRec",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CChangeItemFileIDView>,
     &MakeCatalogueRecord<TChangeItemFileIDRec>},
    {"cxref", "CChangeXRefTable", "TChangeXRefRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CChangeXRefTable>, &MakeCatalogueRecord<TChangeXRefRecord>},
    {"prechange", "CPreChangeTable", "TPreChangeRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CPreChangeTable>, &MakeCatalogueRecord<TPreChangeRecord>},
    {"precitems", "CPreChangeItemTable", "TPreChangeItemRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CPreChangeItemTable>, &MakeCatalogueRecord<TPreChangeItemRecord>},
};

}  // namespace

// ---- records ---------------------------------------------------------------------------------

void* TChangeRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kChangeID: return &ChangeID;
    case kRefNo: return &RefNo;
    case kParentRefNo: return &ParentRefNo;
    case kStreamID: return &StreamID;
    case kClientID: return &ClientID;
    case kMappingID: return &MappingID;
    case kNextItem: return &NextItem;
    case kTimestamp: return &Timestamp;
    case kDescription: return &Description;
    case kClient: return &Client;
    case kProps: return &Props;
    default: return nullptr;
  }
}

void* TChangeItemRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kChangeID: return &ChangeID;
    case kItem: return &Item;
    case kOptions: return &Options;
    case kType: return &Type;
    case kFolderID: return &FolderID;
    case kFileID: return &FileID;
    case kPath: return &Path;
    case kRenamePath: return &RenamePath;
    case kProps: return &Props;
    case kMIMEType: return &MIMEType;
    case kPartialIntegs: return &PartialIntegs;
    default: return nullptr;
  }
}

std::uint32_t TChangeItemRecord::GetUIntProp2() const {
  std::uint32_t revision = 0;
  return Props.GetUInt32(ChangeItemProperty::kRevision, revision) ? revision : 0;
}

void TChangeItemRecord::SetBoolProp0(bool flag) {
  const std::uint8_t value = flag ? 1 : 0;
  if (!Props.ReplaceProperty(ChangeItemProperty::kEditFlag, &value, 1))
    Props.AddProperty(ChangeItemProperty::kEditFlag, &value, 1);
}

void* TChangeItemFileIDRec::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kStreamID: return &StreamID;
    case kChangeRef: return &ChangeRef;
    case kFileID: return &FileID;
    default: return nullptr;
  }
}

void* TChangeXRefRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kChangeID: return &ChangeID;
    case kLinkChangeID: return &LinkChangeID;
    case kIntegFileChanges: return &IntegFileChanges;
    case kProps: return &Props;
    default: return nullptr;
  }
}

void* TPreChangeRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kStreamID: return &StreamID;
    case kClientID: return &ClientID;
    case kMappingID: return &MappingID;
    case kNextItem: return &NextItem;
    case kTimestamp: return &Timestamp;
    case kDescription: return &Description;
    case kClient: return &Client;
    case kProps: return &Props;
    case kAssocIssues: return &AssocIssues;
    case kRootPath: return &RootPath;
    case kState: return &State;
    default: return nullptr;
  }
}

std::string TPreChangeRecord::GetStringProp2() const { return GetPropertyText(Props, 2); }
std::string TPreChangeRecord::GetStringProp3() const { return GetPropertyText(Props, 3); }

VCM::TIdentity TPreChangeRecord::GetIdentityProp5() const {
  std::array<std::uint8_t, VCM::TIdentity::GetLength()> bytes{};
  // GetProperty copies only a value of exactly the asked length.
  if (!Props.GetProperty(5, bytes.data(), static_cast<std::uint16_t>(bytes.size())))
    return VCM::TIdentity();
  return VCM::TIdentity(bytes.data());
}

void* TPreChangeItemRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kChangeID: return &ChangeID;
    case kItem: return &Item;
    case kOptions: return &Options;
    case kType: return &Type;
    case kFolderID: return &FolderID;
    case kFileID: return &FileID;
    case kPath: return &Path;
    case kRenamePath: return &RenamePath;
    case kProps: return &Props;
    case kMIMEType: return &MIMEType;
    case kPartialIntegs: return &PartialIntegs;
    case kTimestamp: return &Timestamp;
    case kRevHash: return &RevHash;
    default: return nullptr;
  }
}

// ---- tables ----------------------------------------------------------------------------------

const TTableDescriptor& CChangeTable::GetDescriptor() const { return kChangeDescriptor; }
const TFieldEntry* CChangeTable::GetFields() const { return kChangeFields; }
const TIndexEntry* CChangeTable::GetIndexes() const { return kChangeIndexes; }

const TTableDescriptor& CChangeItemTable::GetDescriptor() const { return kChangeItemDescriptor; }
const TFieldEntry* CChangeItemTable::GetFields() const { return kChangeItemFields; }
const TIndexEntry* CChangeItemTable::GetIndexes() const { return kChangeItemIndexes; }

const TTableDescriptor& CChangeItemFileIDView::GetDescriptor() const {
  return kChangeItemFileIDDescriptor;
}
const TFieldEntry* CChangeItemFileIDView::GetFields() const { return kChangeItemFileIDFields; }
const TIndexEntry* CChangeItemFileIDView::GetIndexes() const { return kChangeItemFileIDIndexes; }

const TTableDescriptor& CChangeXRefTable::GetDescriptor() const { return kChangeXRefDescriptor; }
const TFieldEntry* CChangeXRefTable::GetFields() const { return kChangeXRefFields; }
const TIndexEntry* CChangeXRefTable::GetIndexes() const { return kChangeXRefIndexes; }

const TTableDescriptor& CPreChangeTable::GetDescriptor() const { return kPreChangeDescriptor; }
const TFieldEntry* CPreChangeTable::GetFields() const { return kPreChangeFields; }
const TIndexEntry* CPreChangeTable::GetIndexes() const { return kPreChangeIndexes; }

const TTableDescriptor& CPreChangeItemTable::GetDescriptor() const {
  return kPreChangeItemDescriptor;
}
const TFieldEntry* CPreChangeItemTable::GetFields() const { return kPreChangeItemFields; }
const TIndexEntry* CPreChangeItemTable::GetIndexes() const { return kPreChangeItemIndexes; }

std::span<const TCatalogueEntry> GetChangeTableCatalogue() { return kChangeCatalogue; }

}  // namespace KORVAN::VDB
