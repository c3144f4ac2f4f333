#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {

namespace {

constexpr TIndexEntry kIndexListEnd{0, 0, {}, nullptr, nullptr, nullptr};

// ---- "workspace_change" ----

constexpr TTableDescriptor kWSChangeDescriptor{CWSChangeTable::kName, true, false};

constexpr TFieldEntry kWSChangeFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"Client", FieldType::Identity, 0},
    {"Workspace", FieldType::Identity, 0},
    {"Change", FieldType::String1, 0},
    {"Path", FieldType::FilePath, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"Description", FieldType::String2, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kWSChangeFields) == CWSChangeTable::kFieldCount);

constexpr TIndexEntry kWSChangeIndexes[] = {
    {0, 1, {CWSChangeTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 4,
     {CWSChangeTable::kFieldStreamID, CWSChangeTable::kFieldClient,
      CWSChangeTable::kFieldWorkspace, CWSChangeTable::kFieldChange},
     nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeIndexes) == CWSChangeTable::kIndexCount);
static_assert(CountIndexEntries(kWSChangeIndexes) == CWSChangeTable::kIndexCount);

// ---- "workspace_changeitem2" ----

constexpr TTableDescriptor kWSChangeItemDescriptor{CWSChangeItemTable::kName, true, false};

constexpr TFieldEntry kWSChangeItemFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"WSChange", FieldType::UInt32, 0},
    {"Item", FieldType::UInt32, 0},
    {"Type", FieldType::UInt16, 0},
    {"LockFlags", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"File", FieldType::UInt32, 0},
    {"Folder", FieldType::UInt32, 0},
    {"Path", FieldType::FilePath, 0},
    {"RenamePath", FieldType::FilePath, 0},
    {"MIME", FieldType::String1, 0},
    {"IsFwdDelta", FieldType::UInt8, 0},
    {"IntegratedRev", FieldType::UInt32, 0},
    {"LatestIntegratedRev", FieldType::UInt32, 0},
    {"IsReinstate", FieldType::UInt8, 0},
    {"Options", FieldType::UInt32, 0},
    {"Integrations", FieldType::Integrations, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"RevHash", FieldType::SHA1, 0},
    {"IsCompressed", FieldType::UInt8, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kWSChangeItemFields) == CWSChangeItemTable::kFieldCount);

constexpr TIndexEntry kWSChangeItemIndexes[] = {
    {0, 1, {CWSChangeItemTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 2, {CWSChangeItemTable::kFieldWSChange, CWSChangeItemTable::kFieldItem}, nullptr,
     nullptr, nullptr},
    {1, 2, {CWSChangeItemTable::kFieldStream, CWSChangeItemTable::kFieldFile}, nullptr, nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemIndexes) == CWSChangeItemTable::kIndexCount);
static_assert(CountIndexEntries(kWSChangeItemIndexes) == CWSChangeItemTable::kIndexCount);

// ---- "workspace_changeitem" (older layout) ----

constexpr TTableDescriptor kWSChangeItemOldDescriptor{CWSChangeItemTableOld::kName, true, false};

constexpr TFieldEntry kWSChangeItemOldFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"WSChange", FieldType::UInt32, 0},
    {"Item", FieldType::UInt32, 0},
    {"Type", FieldType::UInt16, 0},
    {"LockFlags", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"File", FieldType::UInt32, 0},
    {"Folder", FieldType::UInt32, 0},
    {"Path", FieldType::FilePath, 0},
    {"RenamePath", FieldType::FilePath, 0},
    {"MIME", FieldType::String1, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kWSChangeItemOldFields) == CWSChangeItemTableOld::kFieldCount);

constexpr TIndexEntry kWSChangeItemOldIndexes[] = {
    {0, 1, {CWSChangeItemTableOld::kFieldID}, nullptr, nullptr, nullptr},
    {0, 2, {CWSChangeItemTableOld::kFieldWSChange, CWSChangeItemTableOld::kFieldItem}, nullptr,
     nullptr, nullptr},
    {1, 2, {CWSChangeItemTableOld::kFieldStream, CWSChangeItemTableOld::kFieldFile}, nullptr,
     nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemOldIndexes) == CWSChangeItemTableOld::kIndexCount);
static_assert(CountIndexEntries(kWSChangeItemOldIndexes) == CWSChangeItemTableOld::kIndexCount);

// ---- "workspace_changeitemaction" ----

constexpr TTableDescriptor kWSChangeItemActionDescriptor{CWSChangeItemActionTable::kName, true,
                                                         false};

constexpr TFieldEntry kWSChangeItemActionFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"Client", FieldType::Identity, 0},
    {"Workspace", FieldType::Identity, 0},
    {"File", FieldType::UInt32, 0},
    {"Flags", FieldType::UInt8, 0},
    {"Properties", FieldType::Properties, 0},
    {"Action", FieldType::UInt16, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kWSChangeItemActionFields) == CWSChangeItemActionTable::kFieldCount);

// Neither procedure has a SQLite text of its own: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kWSChangeItemActionIndexes[] = {
    {0, 1, {CWSChangeItemActionTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 1, {CWSChangeItemActionTable::kFieldStream}, "_actionsforstream",
     "SELECT * FROM @prefixworkspace_changeitemaction WHERE Stream = @p1;", nullptr},
    {0, 0, {}, "_deleteallactions3",
     "DELETE FROM @prefixworkspace_changeitemaction;"
     "SELECT * FROM @prefixworkspace_changeitemaction WHERE ID = 1;",
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemActionIndexes) ==
              CWSChangeItemActionTable::kIndexCount);
static_assert(CountIndexEntries(kWSChangeItemActionIndexes) ==
              CWSChangeItemActionTable::kProcedureDeleteAllActions + 1);

// ---- "locks2" and "locks" ----

constexpr TTableDescriptor kLockDescriptor{CLockTable::kName, false, false};
constexpr TTableDescriptor kLockV1Descriptor{CLockTableV1::kName, false, false};

constexpr TFieldEntry kLockFields[] = {
    {"StreamID", FieldType::UInt32, 0},
    {"FileID", FieldType::UInt32, 0},
    {"ClientID", FieldType::UInt32, 0},
    {"MappingID", FieldType::UInt32, 0},
    {"LockType", FieldType::UInt32, 0},
    {"ChangeID", FieldType::String1, 0},
    {"ConflictStream", FieldType::UInt32, 0},
    {"ConflictFile", FieldType::UInt32, 0},
    {"ConflictRev", FieldType::UInt32, 0},
    {"Path", FieldType::FilePath, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kLockFields) == LockField::kCount);

constexpr TIndexEntry kLockIndexes[] = {
    {1, 2, {LockField::kStreamID, LockField::kFileID}, nullptr, nullptr, nullptr},
    {1, 3, {LockField::kClientID, LockField::kMappingID, LockField::kFileID}, nullptr, nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kLockIndexes) == CLockTable::kIndexCount);
static_assert(CountIndexEntries(kLockIndexes) == CLockTable::kIndexCount);

// The older table's index 1 is unique.
constexpr TIndexEntry kLockV1Indexes[] = {
    {1, 2, {LockField::kStreamID, LockField::kFileID}, nullptr, nullptr, nullptr},
    {0, 3, {LockField::kClientID, LockField::kMappingID, LockField::kFileID}, nullptr, nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kLockV1Indexes) == CLockTableV1::kIndexCount);
static_assert(CountIndexEntries(kLockV1Indexes) == CLockTableV1::kIndexCount);

// ---- "mergepaths" ----

constexpr TTableDescriptor kMergePathDescriptor{CMergePathTable::kName, true, false};

constexpr TFieldEntry kMergePathFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {"SrcStreamID", FieldType::UInt32, 0},
    {"DstStreamID", FieldType::UInt32, 0},
    {"Type", FieldType::UInt16, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kMergePathFields) == CMergePathTable::kFieldCount);

constexpr TIndexEntry kMergePathIndexes[] = {
    {0, 1, {CMergePathTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 2, {CMergePathTable::kFieldSrcStreamID, CMergePathTable::kFieldDstStreamID}, nullptr,
     nullptr, nullptr},
    {0, 2, {CMergePathTable::kFieldDstStreamID, CMergePathTable::kFieldSrcStreamID}, nullptr,
     nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kMergePathIndexes) == CMergePathTable::kIndexCount);
static_assert(CountIndexEntries(kMergePathIndexes) == CMergePathTable::kIndexCount);

// ---- "mergepathchanges" ----

constexpr TTableDescriptor kMergePathChangeDescriptor{CMergePathChangeTable::kName, true, false};

constexpr TFieldEntry kMergePathChangeFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"SrcStreamID", FieldType::UInt32, 0},
    {"DstStreamID", FieldType::UInt32, 0},
    {"State", FieldType::UInt16, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kMergePathChangeFields) == CMergePathChangeTable::kFieldCount);

// The procedures have no SQLite text of their own: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kMergePathChangeIndexes[] = {
    {0, 1, {CMergePathChangeTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 3,
     {CMergePathChangeTable::kFieldChangeRef, CMergePathChangeTable::kFieldSrcStreamID,
      CMergePathChangeTable::kFieldDstStreamID},
     nullptr, nullptr, nullptr},
    {0, 3,
     {CMergePathChangeTable::kFieldSrcStreamID, CMergePathChangeTable::kFieldDstStreamID,
      CMergePathChangeTable::kFieldChangeRef},
     nullptr, nullptr, nullptr},
    {0, 3,
     {CMergePathChangeTable::kFieldDstStreamID, CMergePathChangeTable::kFieldSrcStreamID,
      CMergePathChangeTable::kFieldChangeRef},
     nullptr, nullptr, nullptr},
    {1, 1, {CMergePathChangeTable::kFieldState}, "_state",
     "SELECT * FROM @prefixmergepathchanges \nWHERE [state]=@p1\n", nullptr},
    {1, 3,
     {CMergePathChangeTable::kFieldSrcStreamID, CMergePathChangeTable::kFieldDstStreamID,
      CMergePathChangeTable::kFieldState},
     "_srcdststate",
     "SELECT * FROM @prefixmergepathchanges \n"
     "WHERE [SrcStreamID]=@p1 AND [DstStreamID]=@p2 AND [State]=@p3\n",
     nullptr},
    {1, 2, {CMergePathChangeTable::kFieldDstStreamID, CMergePathChangeTable::kFieldState},
     "_dststate",
     "SELECT * FROM @prefixmergepathchanges \nWHERE [DstStreamID]=@p1 AND [State]=@p2\n",
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kMergePathChangeIndexes) == CMergePathChangeTable::kIndexCount);
static_assert(CountIndexEntries(kMergePathChangeIndexes) ==
              CMergePathChangeTable::kProcedureDstState + 1);

const TCatalogueEntry kCatalogue[] = {
    {CWSChangeTable::kName, "CWSChangeTable", "TWSChangeRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CWSChangeTable>, &MakeCatalogueRecord<TWSChangeRecord>},
    {CWSChangeItemTable::kName, "CWSChangeItemTable", "TWSChangeItemRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CWSChangeItemTable>,
     &MakeCatalogueRecord<TWSChangeItemRecord>},
    {CWSChangeItemActionTable::kName, "CWSChangeItemActionTable", "TWSChangeItemActionRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CWSChangeItemActionTable>,
     &MakeCatalogueRecord<TWSChangeItemActionRecord>},
    {CWSChangeItemTableOld::kName, "CWSChangeItemTableOld", "TWSChangeItemRecordOld",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CWSChangeItemTableOld>,
     &MakeCatalogueRecord<TWSChangeItemRecordOld>},
    {CLockTable::kName, "CLockTable", nullptr, CatalogueDatabase::Repository,
     &MakeCatalogueTable<CLockTable>, nullptr},
    {CLockTableV1::kName, "CLockTableV1", nullptr, CatalogueDatabase::Repository,
     &MakeCatalogueTable<CLockTableV1>, nullptr},
    {CMergePathTable::kName, "CMergePathTable", "TMergePathRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CMergePathTable>, &MakeCatalogueRecord<TMergePathRecord>},
    {CMergePathChangeTable::kName, "CMergePathChangeTable", "TMergePathChangeRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CMergePathChangeTable>,
     &MakeCatalogueRecord<TMergePathChangeRecord>},
};

}  // namespace

std::span<const TCatalogueEntry> GetWorkspaceTableCatalogue() { return kCatalogue; }

// ---- tables ----

const TTableDescriptor& CWSChangeTable::GetDescriptor() const { return kWSChangeDescriptor; }
const TFieldEntry* CWSChangeTable::GetFields() const { return kWSChangeFields; }
const TIndexEntry* CWSChangeTable::GetIndexes() const { return kWSChangeIndexes; }

const TTableDescriptor& CWSChangeItemTable::GetDescriptor() const {
  return kWSChangeItemDescriptor;
}
const TFieldEntry* CWSChangeItemTable::GetFields() const { return kWSChangeItemFields; }
const TIndexEntry* CWSChangeItemTable::GetIndexes() const { return kWSChangeItemIndexes; }

const TTableDescriptor& CWSChangeItemTableOld::GetDescriptor() const {
  return kWSChangeItemOldDescriptor;
}
const TFieldEntry* CWSChangeItemTableOld::GetFields() const { return kWSChangeItemOldFields; }
const TIndexEntry* CWSChangeItemTableOld::GetIndexes() const { return kWSChangeItemOldIndexes; }

const TTableDescriptor& CWSChangeItemActionTable::GetDescriptor() const {
  return kWSChangeItemActionDescriptor;
}
const TFieldEntry* CWSChangeItemActionTable::GetFields() const {
  return kWSChangeItemActionFields;
}
const TIndexEntry* CWSChangeItemActionTable::GetIndexes() const {
  return kWSChangeItemActionIndexes;
}

const TTableDescriptor& CLockTable::GetDescriptor() const { return kLockDescriptor; }
const TFieldEntry* CLockTable::GetFields() const { return kLockFields; }
const TIndexEntry* CLockTable::GetIndexes() const { return kLockIndexes; }

const TTableDescriptor& CLockTableV1::GetDescriptor() const { return kLockV1Descriptor; }
const TFieldEntry* CLockTableV1::GetFields() const { return kLockFields; }
const TIndexEntry* CLockTableV1::GetIndexes() const { return kLockV1Indexes; }

const TTableDescriptor& CMergePathTable::GetDescriptor() const { return kMergePathDescriptor; }
const TFieldEntry* CMergePathTable::GetFields() const { return kMergePathFields; }
const TIndexEntry* CMergePathTable::GetIndexes() const { return kMergePathIndexes; }

const TTableDescriptor& CMergePathChangeTable::GetDescriptor() const {
  return kMergePathChangeDescriptor;
}
const TFieldEntry* CMergePathChangeTable::GetFields() const { return kMergePathChangeFields; }
const TIndexEntry* CMergePathChangeTable::GetIndexes() const { return kMergePathChangeIndexes; }

// ---- TWSChangeRecord ----

void* TWSChangeRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CWSChangeTable::kFieldID: return &ID;
    case CWSChangeTable::kFieldStreamID: return &StreamID;
    case CWSChangeTable::kFieldClient: return &Client;
    case CWSChangeTable::kFieldWorkspace: return &Workspace;
    case CWSChangeTable::kFieldChange: return &Change;
    case CWSChangeTable::kFieldPath: return &Path;
    case CWSChangeTable::kFieldTimestamp: return &Timestamp;
    case CWSChangeTable::kFieldDescription: return &Description;
    case CWSChangeTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

void TWSChangeRecord::SetFlags(std::uint32_t word) {
  Props.SetUInt32(WSChangeProperty::kFlags, word);
}

void TWSChangeRecord::SetReviewState(std::uint32_t state) {
  Props.SetUInt32(WSChangeProperty::kReviewState, state);
}

std::uint32_t TWSChangeRecord::GetReviewState() const {
  std::uint32_t state = kNoReview;
  Props.GetUInt32(WSChangeProperty::kReviewState, state);
  return state;
}

void TWSChangeRecord::SetMappingID(std::uint32_t number) {
  Props.SetUInt32(WSChangeProperty::kMappingID, number);
}

void TWSChangeRecord::SetClientID(std::uint32_t id) {
  Props.SetUInt32(WSChangeProperty::kClientID, id);
}

// ---- TWSChangeItemRecord ----

void* TWSChangeItemRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CWSChangeItemTable::kFieldID: return &ID;
    case CWSChangeItemTable::kFieldWSChange: return &WSChange;
    case CWSChangeItemTable::kFieldItem: return &Item;
    case CWSChangeItemTable::kFieldType: return &Type;
    case CWSChangeItemTable::kFieldLockFlags: return &LockFlags;
    case CWSChangeItemTable::kFieldStream: return &Stream;
    case CWSChangeItemTable::kFieldFile: return &File;
    case CWSChangeItemTable::kFieldFolder: return &Folder;
    case CWSChangeItemTable::kFieldPath: return &Path;
    case CWSChangeItemTable::kFieldRenamePath: return &RenamePath;
    case CWSChangeItemTable::kFieldMIME: return &MIME;
    case CWSChangeItemTable::kFieldIsFwdDelta: return &IsFwdDelta;
    case CWSChangeItemTable::kFieldIntegratedRev: return &IntegratedRev;
    case CWSChangeItemTable::kFieldLatestIntegratedRev: return &LatestIntegratedRev;
    case CWSChangeItemTable::kFieldIsReinstate: return &IsReinstate;
    case CWSChangeItemTable::kFieldOptions: return &Options;
    case CWSChangeItemTable::kFieldIntegrations: return &Integrations;
    case CWSChangeItemTable::kFieldTimestamp: return &Timestamp;
    case CWSChangeItemTable::kFieldRevHash: return &RevHash;
    case CWSChangeItemTable::kFieldIsCompressed: return &IsCompressed;
    case CWSChangeItemTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- TWSChangeItemRecordOld ----

void* TWSChangeItemRecordOld::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CWSChangeItemTableOld::kFieldID: return &ID;
    case CWSChangeItemTableOld::kFieldWSChange: return &WSChange;
    case CWSChangeItemTableOld::kFieldItem: return &Item;
    case CWSChangeItemTableOld::kFieldType: return &Type;
    case CWSChangeItemTableOld::kFieldLockFlags: return &LockFlags;
    case CWSChangeItemTableOld::kFieldStream: return &Stream;
    case CWSChangeItemTableOld::kFieldFile: return &File;
    case CWSChangeItemTableOld::kFieldFolder: return &Folder;
    case CWSChangeItemTableOld::kFieldPath: return &Path;
    case CWSChangeItemTableOld::kFieldRenamePath: return &RenamePath;
    case CWSChangeItemTableOld::kFieldMIME: return &MIME;
    case CWSChangeItemTableOld::kFieldProps: return &Props;
    default: return nullptr;
  }
}

// ---- TWSChangeItemActionRecord ----

// Properties is left out on purpose (see the header): the copy starts with an empty list.
TWSChangeItemActionRecord::TWSChangeItemActionRecord(const TWSChangeItemActionRecord& other)
    : TRecord<TWSChangeItemActionRecord>(other),
      ID(other.ID),
      Stream(other.Stream),
      Client(other.Client),
      Workspace(other.Workspace),
      File(other.File),
      Flags(other.Flags),
      Action(other.Action) {}

// Properties is left out on purpose (see the header): the target keeps its own list.
TWSChangeItemActionRecord& TWSChangeItemActionRecord::operator=(
    const TWSChangeItemActionRecord& other) {
  if (this == &other) return *this;
  ID = other.ID;
  Stream = other.Stream;
  Client = other.Client;
  Workspace = other.Workspace;
  File = other.File;
  Flags = other.Flags;
  Action = other.Action;
  return *this;
}

void* TWSChangeItemActionRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CWSChangeItemActionTable::kFieldID: return &ID;
    case CWSChangeItemActionTable::kFieldStream: return &Stream;
    case CWSChangeItemActionTable::kFieldClient: return &Client;
    case CWSChangeItemActionTable::kFieldWorkspace: return &Workspace;
    case CWSChangeItemActionTable::kFieldFile: return &File;
    case CWSChangeItemActionTable::kFieldFlags: return &Flags;
    case CWSChangeItemActionTable::kFieldProperties: return &Properties;
    case CWSChangeItemActionTable::kFieldAction: return &Action;
    default: return nullptr;
  }
}

// ---- TMergePathRecord ----

void* TMergePathRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CMergePathTable::kFieldID: return &ID;
    case CMergePathTable::kFieldName: return &Name;
    case CMergePathTable::kFieldSrcStreamID: return &SrcStreamID;
    case CMergePathTable::kFieldDstStreamID: return &DstStreamID;
    case CMergePathTable::kFieldType: return &Type;
    case CMergePathTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

std::uint32_t TMergePathRecord::GetPendingChangeCount() const {
  std::uint32_t count = 0;
  Props.GetUInt32(MergePathProperty::kPendingChangeCount, count);
  return count;
}

void TMergePathRecord::SetPendingChangeCount(std::uint32_t count) {
  Props.SetUInt32(MergePathProperty::kPendingChangeCount, count);
}

std::string TMergePathRecord::GetPathList1() const {
  std::string list;
  Props.GetString(MergePathProperty::kIncludePatterns, list);
  return list;
}

std::string TMergePathRecord::GetPathList2() const {
  std::string list;
  Props.GetString(MergePathProperty::kExcludePatterns, list);
  return list;
}

// ---- TMergePathChangeRecord ----

void* TMergePathChangeRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case CMergePathChangeTable::kFieldID: return &ID;
    case CMergePathChangeTable::kFieldChangeRef: return &ChangeRef;
    case CMergePathChangeTable::kFieldSrcStreamID: return &SrcStreamID;
    case CMergePathChangeTable::kFieldDstStreamID: return &DstStreamID;
    case CMergePathChangeTable::kFieldState: return &State;
    case CMergePathChangeTable::kFieldProps: return &Props;
    default: return nullptr;
  }
}

}  // namespace KORVAN::VDB
