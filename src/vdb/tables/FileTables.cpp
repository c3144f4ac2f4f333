#include "vdb/tables/FileTables.h"

#include "vdb/tables/StreamTables.h"

namespace KORVAN::VDB {

namespace {

// ---- file ------------------------------------------------------------------------------------

using FileField = TFileRecord::Field;

constexpr TTableDescriptor kFileDescriptor{"file", true, false};

constexpr TFieldEntry kFileFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, kFieldOptionNoEmptyKeys},
    {"Streams", FieldType::UInt32Array, 0},
    {"HeadRevisions", FieldType::UInt32Array, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFileFields) == TFileRecord::kFieldCount);

constexpr TIndexEntry kFileIndexes[] = {
    {0, 1, {FileField::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FileField::kParentID, FileField::kID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFileIndexes) == CFileTable::kIndexCount);

// ---- filerev ---------------------------------------------------------------------------------

using FileRevField = TFileRevRecord::Field;

constexpr TTableDescriptor kFileRevDescriptor{"filerev", false, false};

constexpr TFieldEntry kFileRevFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"Revision", FieldType::UInt32, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"ChangeItem", FieldType::UInt32, 0},
    {"Options", FieldType::UInt32, 0},
    {"Timestamp", FieldType::Timestamp, 0},
    {"RevHash", FieldType::SHA1, 0},
    {"Props", FieldType::Properties, 0},
    {"MIMEType", FieldType::String1, 0},
    {"Integrations", FieldType::Integrations, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFileRevFields) == TFileRevRecord::kFieldCount);

// Index 3 has no SQLite text: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kFileRevIndexes[] = {
    {0, 3, {FileRevField::kID, FileRevField::kStreamID, FileRevField::kRevision}, nullptr, nullptr,
     nullptr},
    {0, 0, {}, "_findcopyofintegrevs",
     "SELECT * FROM @prefixfilerev WHERE ( Options & 0x10 ) != 0;",
     "SELECT * FROM @prefixfilerev WHERE ( Options & 16 ) != 0;"},
    {0, 2, {FileRevField::kID, FileRevField::kStreamID}, "_streamfileintegrevs",
     "SELECT * FROM @prefixfilerev WHERE ID = @p1 AND StreamID != @p2 AND "
     "DATALENGTH(Integrations) > 4;",
     "SELECT * FROM @prefixfilerev WHERE ID = @p1 AND StreamID != @p2 AND "
     "length(Integrations) > 4;"},
    {0, 1, {FileRevField::kStreamID}, "_delstreamrevs",
     "DELETE FROM @prefixfilerev WHERE StreamID = @p1;"
     "DELETE FROM @prefixrevision WHERE streamid = @p1;"
     "DELETE FROM @prefixfwddelta WHERE streamid = @p1;"
     "DELETE FROM @prefixrevdelta WHERE streamid = @p1;"
     "SELECT * FROM @prefixfilerev WHERE StreamID = @p1;",
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFileRevIndexes) == CFileRevTable::kIndexCount);
static_assert(CountIndexEntries(kFileRevIndexes) ==
              CFileRevTable::kProcedureDeleteStreamRevisions + 1);

// ---- folder ----------------------------------------------------------------------------------

using FolderField = TFolderRecord::Field;

constexpr TTableDescriptor kFolderDescriptor{"folder", true, false};

constexpr TFieldEntry kFolderFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"ParentID", FieldType::UInt32, 0},
    {"Streams", FieldType::UInt32Array, 0},
    {"HeadRevisions", FieldType::UInt32Array, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFolderFields) == TFolderRecord::kFieldCount);

constexpr TIndexEntry kFolderIndexes[] = {
    {0, 1, {FolderField::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FolderField::kParentID, FolderField::kID}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFolderIndexes) == CFolderTable::kIndexCount);

// ---- folder_rev ------------------------------------------------------------------------------

using FolderRevField = TFolderRevRecord::Field;

constexpr TTableDescriptor kFolderRevDescriptor{"folder_rev", false, false};

constexpr TFieldEntry kFolderRevFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Stream", FieldType::UInt32, 0},
    {"Revision", FieldType::UInt32, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"ChangeItem", FieldType::UInt32, 0},
    {"SubFolders", FieldType::Directory, 0},
    {"Files", FieldType::Directory, 0},
    {"DeletedSubFolders", FieldType::Directory, 0},
    {"DeletedFiles", FieldType::Directory, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFolderRevFields) == TFolderRevRecord::kFieldCount);

constexpr TIndexEntry kFolderRevIndexes[] = {
    {0, 3, {FolderRevField::kID, FolderRevField::kStream, FolderRevField::kRevision}, nullptr,
     nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFolderRevIndexes) == CFolderRevTable::kIndexCount);

// ---- file_permissions ------------------------------------------------------------------------

using FilePermissionsField = TFilePermissionsRecord::Field;

constexpr TTableDescriptor kFilePermissionsDescriptor{"file_permissions", false, false};

constexpr TFieldEntry kFilePermissionsFields[] = {
    {"StreamID", FieldType::UInt32, 0},
    {"FileID", FieldType::UInt32, 0},
    {"AccessUsers", FieldType::UInt32Array, 0},
    {"AccessPermissions", FieldType::UInt32Array, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFilePermissionsFields) == TFilePermissionsRecord::kFieldCount);

constexpr TIndexEntry kFilePermissionsIndexes[] = {
    {0, 2, {FilePermissionsField::kStreamID, FilePermissionsField::kFileID}, nullptr, nullptr,
     nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFilePermissionsIndexes) == CFilePermissionsTable::kIndexCount);

// ---- folder_permissions ----------------------------------------------------------------------

using FolderPermissionsField = TFolderPermissionsRecord::Field;

constexpr TTableDescriptor kFolderPermissionsDescriptor{"folder_permissions", false, false};

constexpr TFieldEntry kFolderPermissionsFields[] = {
    {"StreamID", FieldType::UInt32, 0},
    {"FolderID", FieldType::UInt32, 0},
    {"AccessUsers", FieldType::UInt32Array, 0},
    {"AccessPermissions", FieldType::UInt32Array, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kFolderPermissionsFields) == TFolderPermissionsRecord::kFieldCount);

constexpr TIndexEntry kFolderPermissionsIndexes[] = {
    {0, 2, {FolderPermissionsField::kStreamID, FolderPermissionsField::kFolderID}, nullptr,
     nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kFolderPermissionsIndexes) ==
              CFolderPermissionsTable::kIndexCount);

// ---- RevisionLCS -----------------------------------------------------------------------------

using AnnotateLCSField = TAnnotateLCSRecord::Field;

constexpr TTableDescriptor kAnnotateLCSDescriptor{"RevisionLCS", false, false};

constexpr TFieldEntry kAnnotateLCSFields[] = {
    {"FileID", FieldType::UInt32, 0},
    {"StreamID", FieldType::UInt32, 0},
    {"Revision", FieldType::UInt32, 0},
    {"IgnoreWhitespace", FieldType::UInt8, 0},
    {"IgnoreCase", FieldType::UInt8, 0},
    {"ChangeRef", FieldType::UInt32, 0},
    {"StartLines1", FieldType::UInt32Array, 0},
    {"StartLines2", FieldType::UInt32Array, 0},
    {"LinesCounts", FieldType::UInt32Array, 0},
    {"Props", FieldType::Properties, 0},
    {nullptr, FieldType::Bool, 0},
};
static_assert(CountFields(kAnnotateLCSFields) == TAnnotateLCSRecord::kFieldCount);

constexpr TIndexEntry kAnnotateLCSIndexes[] = {
    {0, 5,
     {AnnotateLCSField::kFileID, AnnotateLCSField::kStreamID, AnnotateLCSField::kRevision,
      AnnotateLCSField::kIgnoreWhitespace, AnnotateLCSField::kIgnoreCase},
     nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};
static_assert(CountOrdinaryIndexes(kAnnotateLCSIndexes) == CAnnotateLCSTable::kIndexCount);

// ---- catalogue -------------------------------------------------------------------------------

constexpr TCatalogueEntry kFileCatalogue[] = {
    {"file", "CFileTable", "TFileRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CFileTable>, &MakeCatalogueRecord<TFileRecord>},
    {"filerev", "CFileRevTable", "TFileRevRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CFileRevTable>, &MakeCatalogueRecord<TFileRevRecord>},
    {"folder", "CFolderTable", "TFolderRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CFolderTable>, &MakeCatalogueRecord<TFolderRecord>},
    {"folder_rev", "CFolderRevTable", "TFolderRevRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CFolderRevTable>, &MakeCatalogueRecord<TFolderRevRecord>},
    {"file_permissions", "CFilePermissionsTable", "TFilePermissionsRecord",
     CatalogueDatabase::Repository, &MakeCatalogueTable<CFilePermissionsTable>,
     &MakeCatalogueRecord<TFilePermissionsRecord>},
    {"folder_permissions", "CFolderPermissionsTable", "TFolderPermissionsRecord",
     CatalogueDatabase::Both, &MakeCatalogueTable<CFolderPermissionsTable>,
     &MakeCatalogueRecord<TFolderPermissionsRecord>},
    {"RevisionLCS", "CAnnotateLCSTable", "TAnnotateLCSRecord", CatalogueDatabase::Repository,
     &MakeCatalogueTable<CAnnotateLCSTable>, &MakeCatalogueRecord<TAnnotateLCSRecord>},
};

// The position of the first entry of `streams` equal to `id`, or -1.
std::int32_t FindPosition(const CArray<std::uint32_t>& streams, std::uint32_t id) {
  for (std::int32_t position = 0; position < streams.GetCount(); ++position)
    if (streams[position] == id) return position;
  return -1;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

void* TFileRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kParentID: return &ParentID;
    case kStreams: return &Streams;
    case kHeadRevisions: return &HeadRevisions;
    case kProps: return &Props;
    default: return nullptr;
  }
}

std::int32_t TFileRecord::FindStreamHead(const TStreamRecord& stream, std::uint32_t& streamID,
                                         std::uint32_t& revision) const {
  // The stream's own entry wins over every base stream's, wherever it stands in Streams; then
  // the nearest base stream (BaseStreams is stored nearest first) that holds the file.
  std::uint32_t found = stream.ID;
  std::int32_t position = FindPosition(Streams, found);
  for (std::int32_t i = 0; position < 0 && i < stream.BaseStreams.GetCount(); ++i) {
    found = stream.BaseStreams[i];
    position = FindPosition(Streams, found);
  }
  if (position < 0) return -1;
  // Read before writing either output, so a short HeadRevisions leaves both untouched.
  revision = HeadRevisions[position];
  streamID = found;
  return position;
}

bool TFileRecord::IsAbsentFromStream(std::uint32_t streamID) const {
  return FindPosition(Streams, streamID) < 0;
}

void* TFileRevRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kStreamID: return &StreamID;
    case kRevision: return &Revision;
    case kChangeRef: return &ChangeRef;
    case kChangeItem: return &ChangeItem;
    case kOptions: return &Options;
    case kTimestamp: return &Timestamp;
    case kRevHash: return &RevHash;
    case kProps: return &Props;
    case kMIMEType: return &MIMEType;
    case kIntegrations: return &Integrations;
    default: return nullptr;
  }
}

void* TFolderRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kParentID: return &ParentID;
    case kStreams: return &Streams;
    case kHeadRevisions: return &HeadRevisions;
    case kProps: return &Props;
    default: return nullptr;
  }
}

TFolderRevRecord::TFolderRevRecord(const TFolderRevRecord& other)
    : TRecord<TFolderRevRecord>(other),
      ID(other.ID),
      Stream(other.Stream),
      Revision(other.Revision),
      ChangeRef(other.ChangeRef),
      ChangeItem(other.ChangeItem),
      SubFolders(other.SubFolders),
      Files(other.Files),
      DeletedSubFolders(other.DeletedSubFolders),
      DeletedFiles(other.DeletedFiles) {}

TFolderRevRecord& TFolderRevRecord::operator=(const TFolderRevRecord& other) {
  if (this == &other) return *this;
  ID = other.ID;
  Stream = other.Stream;
  Revision = other.Revision;
  ChangeRef = other.ChangeRef;
  ChangeItem = other.ChangeItem;
  SubFolders = other.SubFolders;
  Files = other.Files;
  DeletedSubFolders = other.DeletedSubFolders;
  DeletedFiles = other.DeletedFiles;
  return *this;
}

void* TFolderRevRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kID: return &ID;
    case kStream: return &Stream;
    case kRevision: return &Revision;
    case kChangeRef: return &ChangeRef;
    case kChangeItem: return &ChangeItem;
    case kSubFolders: return &SubFolders;
    case kFiles: return &Files;
    case kDeletedSubFolders: return &DeletedSubFolders;
    case kDeletedFiles: return &DeletedFiles;
    case kProps: return &Props;
    default: return nullptr;
  }
}

void* TFilePermissionsRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kStreamID: return &StreamID;
    case kFileID: return &FileID;
    case kAccessUsers: return &AccessUsers;
    case kAccessPermissions: return &AccessPermissions;
    default: return nullptr;
  }
}

void* TFolderPermissionsRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kStreamID: return &StreamID;
    case kFolderID: return &FolderID;
    case kAccessUsers: return &AccessUsers;
    case kAccessPermissions: return &AccessPermissions;
    default: return nullptr;
  }
}

void* TAnnotateLCSRecord::GetFieldAddress(std::int32_t field) {
  switch (field) {
    case kFileID: return &FileID;
    case kStreamID: return &StreamID;
    case kRevision: return &Revision;
    case kIgnoreWhitespace: return &IgnoreWhitespace;
    case kIgnoreCase: return &IgnoreCase;
    case kChangeRef: return &ChangeRef;
    case kStartLines1: return &StartLines1;
    case kStartLines2: return &StartLines2;
    case kLinesCounts: return &LinesCounts;
    case kProps: return &Props;
    default: return nullptr;
  }
}

void TAnnotateLCSRecord::GetBlocks(CArray<VCM::TLCSBlock>& blocks) const {
  blocks.RemoveAll();
  for (std::int32_t i = 0; i < StartLines1.GetCount(); ++i)
    blocks.Add(VCM::TLCSBlock{StartLines1[i], StartLines2[i], LinesCounts[i]});
}

void TAnnotateLCSRecord::SetBlocks(const CArray<VCM::TLCSBlock>& blocks) {
  StartLines1.RemoveAll();
  StartLines2.RemoveAll();
  LinesCounts.RemoveAll();
  for (const VCM::TLCSBlock& block : blocks) {
    StartLines1.Add(block.start1);
    StartLines2.Add(block.start2);
    LinesCounts.Add(block.count);
  }
}

// ---- tables ----------------------------------------------------------------------------------

const TTableDescriptor& CFileTable::GetDescriptor() const { return kFileDescriptor; }
const TFieldEntry* CFileTable::GetFields() const { return kFileFields; }
const TIndexEntry* CFileTable::GetIndexes() const { return kFileIndexes; }

const TTableDescriptor& CFileRevTable::GetDescriptor() const { return kFileRevDescriptor; }
const TFieldEntry* CFileRevTable::GetFields() const { return kFileRevFields; }
const TIndexEntry* CFileRevTable::GetIndexes() const { return kFileRevIndexes; }

const TTableDescriptor& CFolderTable::GetDescriptor() const { return kFolderDescriptor; }
const TFieldEntry* CFolderTable::GetFields() const { return kFolderFields; }
const TIndexEntry* CFolderTable::GetIndexes() const { return kFolderIndexes; }

const TTableDescriptor& CFolderRevTable::GetDescriptor() const { return kFolderRevDescriptor; }
const TFieldEntry* CFolderRevTable::GetFields() const { return kFolderRevFields; }
const TIndexEntry* CFolderRevTable::GetIndexes() const { return kFolderRevIndexes; }

const TTableDescriptor& CFilePermissionsTable::GetDescriptor() const {
  return kFilePermissionsDescriptor;
}
const TFieldEntry* CFilePermissionsTable::GetFields() const { return kFilePermissionsFields; }
const TIndexEntry* CFilePermissionsTable::GetIndexes() const { return kFilePermissionsIndexes; }

const TTableDescriptor& CFolderPermissionsTable::GetDescriptor() const {
  return kFolderPermissionsDescriptor;
}
const TFieldEntry* CFolderPermissionsTable::GetFields() const { return kFolderPermissionsFields; }
const TIndexEntry* CFolderPermissionsTable::GetIndexes() const {
  return kFolderPermissionsIndexes;
}

const TTableDescriptor& CAnnotateLCSTable::GetDescriptor() const { return kAnnotateLCSDescriptor; }
const TFieldEntry* CAnnotateLCSTable::GetFields() const { return kAnnotateLCSFields; }
const TIndexEntry* CAnnotateLCSTable::GetIndexes() const { return kAnnotateLCSIndexes; }

std::span<const TCatalogueEntry> GetFileTableCatalogue() { return kFileCatalogue; }

VCM::TIntegration MakeIntegration(const TFileRevRecord& revision) {
  VCM::TIntegration entry;
  entry.Stream = revision.StreamID;
  entry.File = revision.ID;
  entry.BaseRevision = revision.Revision;
  return entry;
}

std::uint32_t FindIntegrationValue(const CArray<VCM::TIntegration>& list,
                                   const TFileRevRecord& revision,
                                   const CArray<VCM::TIntegration>* other) {
  return VCM::FindIntegrationValue(list, revision.StreamID, revision.ID, other);
}

}  // namespace KORVAN::VDB
