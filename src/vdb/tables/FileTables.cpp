/*
 * Binds the records of files, folders, their revisions, per-stream permissions and stored line
 * matches to their database tables. Each table rests on three constants, a descriptor, a field
 * list and an index list, which the getters near the end hand out and the compile-time asserts
 * check by count. Access to a column by number goes through a record's GetFieldAddress into the
 * same field list, so the enum, the list and the members must change together. The file revision
 * table also has stored queries, each with SQL text and a C++ function that stands in for it. The
 * remaining helpers resolve a stream's head revision through its base streams and convert line
 * matches and integrations.
 */
#include "vdb/tables/FileTables.h"

#include <vector>

#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VDB {

namespace {

// ---- file ------------------------------------------------------------------------------------

using FileField = TFileRecord::Field;

constexpr TTableDescriptor kFileDescriptor{"file", true, false};

// Each entry ties an enum number to a column name, a member and a storage type. ParentID carries
// an option here that the folder table's ParentID does not, so the two lists are not
// interchangeable although their columns have the same names.
constexpr auto kFileFields = MakeFieldList<TFileRecord>(
    Field<&TFileRecord::ID>(TFileRecord::kID, "ID", FieldType::UInt32),
    Field<&TFileRecord::ParentID>(TFileRecord::kParentID, "ParentID", FieldType::UInt32,
                                  kFieldOptionNoEmptyKeys),
    Field<&TFileRecord::Streams>(TFileRecord::kStreams, "Streams", FieldType::UInt32Array),
    Field<&TFileRecord::HeadRevisions>(TFileRecord::kHeadRevisions, "HeadRevisions",
                                       FieldType::UInt32Array),
    Field<&TFileRecord::Props>(TFileRecord::kProps, "Props", FieldType::Properties));
// Stops the build when a field is added to the record but not to the list, or the other way round.
// This check compares counts only, so it does not notice an entry with the wrong column name or
// type.
static_assert(kFileFields.kCount == TFileRecord::kFieldCount);

// The second value of an entry is the number of columns listed after it, and their order is the
// key order. The second index puts the parent first, so files of one parent lie together, sorted
// by ID: parent 3 with files 9 and 4 gives the keys (3,4) and (3,9). The list is handed out as a
// bare pointer, so kIndexListEnd must stay last to mark where it stops.
constexpr TIndexEntry kFileIndexes[] = {
    {0, 1, {FileField::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FileField::kParentID, FileField::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
// Keeps the Index enum of the table class in step with the array, because callers name an index by
// its position. Reordering entries leaves the count unchanged and passes this check, yet changes
// what each enum value selects.
static_assert(CountOrdinaryIndexes(kFileIndexes) == CFileTable::kIndexCount);

// ---- filerev ---------------------------------------------------------------------------------

using FileRevField = TFileRevRecord::Field;

// The SQL texts in the index list spell this name out as @prefixfilerev, so a new table name has
// to be changed there as well.
constexpr TTableDescriptor kFileRevDescriptor{"filerev", false, false};

// ID is the file's id, not the id of the row: a row is identified only by ID, StreamID and
// Revision together, as the first index shows.
constexpr auto kFileRevFields = MakeFieldList<TFileRevRecord>(
    Field<&TFileRevRecord::ID>(TFileRevRecord::kID, "ID", FieldType::UInt32),
    Field<&TFileRevRecord::StreamID>(TFileRevRecord::kStreamID, "StreamID", FieldType::UInt32),
    Field<&TFileRevRecord::Revision>(TFileRevRecord::kRevision, "Revision", FieldType::UInt32),
    Field<&TFileRevRecord::ChangeRef>(TFileRevRecord::kChangeRef, "ChangeRef", FieldType::UInt32),
    Field<&TFileRevRecord::ChangeItem>(TFileRevRecord::kChangeItem, "ChangeItem",
                                       FieldType::UInt32),
    Field<&TFileRevRecord::Options>(TFileRevRecord::kOptions, "Options", FieldType::UInt32),
    Field<&TFileRevRecord::Timestamp>(TFileRevRecord::kTimestamp, "Timestamp",
                                      FieldType::Timestamp),
    Field<&TFileRevRecord::RevHash>(TFileRevRecord::kRevHash, "RevHash", FieldType::SHA1),
    Field<&TFileRevRecord::Props>(TFileRevRecord::kProps, "Props", FieldType::Properties),
    Field<&TFileRevRecord::MIMEType>(TFileRevRecord::kMIMEType, "MIMEType", FieldType::String1),
    Field<&TFileRevRecord::Integrations>(TFileRevRecord::kIntegrations, "Integrations",
                                         FieldType::Integrations));
static_assert(kFileRevFields.kCount == TFileRevRecord::kFieldCount);

// The procedures in C++ (CStoredQuery.h), each beside its bodies below.

// Options & 0x10; a plain scan.
void QueryCopyRevisions(CStoredQuery& query, const TRecordBase& /*parameters*/) {
  // Walks index 0 from end to end, since no index covers Options; the cost grows with the whole
  // table, not with the number of matches.
  query.Walk<CFileRevTable, TFileRevRecord>(0, [&](const TFileRevRecord& revision) {
    // Tests the same bit as the SQL texts, which write it as 0x10 and as 16. Options of 0x11
    // matches, 0x0F does not.
    if ((revision.Options & 0x10) != 0) query.Yield(revision);
  });
}

// ID = @p1 AND StreamID != @p2 with at least one integration, in primary-key order.
void QueryStreamFileIntegrations(CStoredQuery& query, const TRecordBase& parameters) {
  // The parameters arrive as a record of this table with the key columns filled in. A record of
  // another type makes the reference cast throw std::bad_cast before any row is read.
  const auto& key = dynamic_cast<const TFileRevRecord&>(parameters);
  // The 1 limits the match to the first key column, ID. StreamID is the next key column, but the
  // query wants every stream except one, which a key prefix cannot express, so the callback
  // filters it.
  query.WalkPrefix<CFileRevTable, TFileRevRecord>(0, key, 1, [&](const TFileRevRecord& revision) {
    // For file 12 and stream 3, a revision of file 12 in stream 5 is yielded if its integration
    // list has an entry; revisions in stream 3 are skipped whatever they hold.
    if (revision.StreamID != key.StreamID && !revision.Integrations.IsEmpty())
      query.Yield(revision);
  });
}

// Deletes the stream's revisions and the data stored under each of their files for the stream
// (revision data of a file without a revision row in the stream has no row to be found by).
void QueryDeleteStreamRevisions(CStoredQuery& query, const TRecordBase& parameters) {
  // Only StreamID of the parameter record is used, matching the single @p1 of the SQL text. It is
  // copied out before any row is deleted.
  const std::uint32_t stream = dynamic_cast<const TFileRevRecord&>(parameters).StreamID;
  std::vector<std::uint32_t> files;  // in primary-key order: each file once
  // The callback does two jobs: its answer decides whether the row goes, and on the way it notes
  // the file. The file ids must be gathered here, because once the rows are gone nothing in this
  // table tells which files the stream had.
  query.DeleteWhere<CFileRevTable, TFileRevRecord>([&](const TFileRevRecord& revision) {
    if (revision.StreamID != stream) return false;
    // Comparing with the last id alone is enough because the primary key starts with ID, so rows
    // of one file are neighbours. Rows (7,3,1), (7,3,2) and (9,3,1) of stream 3 give the files 7
    // and 9. With another row order a file could be listed more than once.
    if (files.empty() || files.back() != revision.ID) files.push_back(revision.ID);
    return true;
  });
  // Has to follow the row deletion, which fills the file list. The names are the three data tables
  // that the SQL text clears with its own DELETE statements; a further data table would have to be
  // added in both places.
  for (const char* store : {"revision", "fwddelta", "revdelta"}) {
    // Removes data by file and stream together, so the same file's data in other streams is kept.
    // If the stream had no rows, the list is empty and no store is touched.
    for (const std::uint32_t file : files) query.DeleteRevisions(store, file, stream);
  }
}

// Index 3 has no SQLite text: the SQLite back end runs the SQL Server one. The C++ form of
// index 2 asks for at least one integration, as the SQL Server text does; the SQLite text's
// bound of 4 lets every revision through there (a blob-encoded value starts with an 8-byte
// header, so even an empty list is 12 bytes long).
constexpr TIndexEntry kFileRevIndexes[] = {
    {0,
     3,
     {FileRevField::kID, FileRevField::kStreamID, FileRevField::kRevision},
     nullptr,
     nullptr,
     nullptr},
    {0,
     0,
     {},
     "_findcopyofintegrevs",
     "SELECT * FROM @prefixfilerev WHERE ( Options & 0x10 ) != 0;",
     "SELECT * FROM @prefixfilerev WHERE ( Options & 16 ) != 0;",
     &QueryCopyRevisions},
    {0,
     2,
     {FileRevField::kID, FileRevField::kStreamID},
     "_streamfileintegrevs",
     "SELECT * FROM @prefixfilerev WHERE ID = @p1 AND StreamID != @p2 AND "
     "DATALENGTH(Integrations) > 4;",
     "SELECT * FROM @prefixfilerev WHERE ID = @p1 AND StreamID != @p2 AND "
     "length(Integrations) > 4;",
     &QueryStreamFileIntegrations},
    {0,
     1,
     {FileRevField::kStreamID},
     "_delstreamrevs",
     "DELETE FROM @prefixfilerev WHERE StreamID = @p1;"
     "DELETE FROM @prefixrevision WHERE streamid = @p1;"
     "DELETE FROM @prefixfwddelta WHERE streamid = @p1;"
     "DELETE FROM @prefixrevdelta WHERE streamid = @p1;"
     "SELECT * FROM @prefixfilerev WHERE StreamID = @p1;",
     nullptr,
     &QueryDeleteStreamRevisions},
    kIndexListEnd,
};
// The three named entries are procedures and are not counted as ordinary indexes; only the primary
// key at position 0 is.
static_assert(CountOrdinaryIndexes(kFileRevIndexes) == CFileRevTable::kIndexCount);
// The delete procedure is the last entry, at position 3, so four entries must equal its enum value
// plus one. Adding or removing a procedure without adjusting the enum fails here instead of
// running the wrong query.
static_assert(CountIndexEntries(kFileRevIndexes) ==
              CFileRevTable::kProcedureDeleteStreamRevisions + 1);

// ---- folder ----------------------------------------------------------------------------------

using FolderField = TFolderRecord::Field;

constexpr TTableDescriptor kFolderDescriptor{"folder", true, false};

// Streams and HeadRevisions are stored as two separate columns but are read as pairs: the head at
// a position belongs to the stream at the same position. Code that changes one has to change the
// other in the same way.
constexpr auto kFolderFields = MakeFieldList<TFolderRecord>(
    Field<&TFolderRecord::ID>(TFolderRecord::kID, "ID", FieldType::UInt32),
    Field<&TFolderRecord::ParentID>(TFolderRecord::kParentID, "ParentID", FieldType::UInt32),
    Field<&TFolderRecord::Streams>(TFolderRecord::kStreams, "Streams", FieldType::UInt32Array),
    Field<&TFolderRecord::HeadRevisions>(TFolderRecord::kHeadRevisions, "HeadRevisions",
                                         FieldType::UInt32Array),
    Field<&TFolderRecord::Props>(TFolderRecord::kProps, "Props", FieldType::Properties));
static_assert(kFolderFields.kCount == TFolderRecord::kFieldCount);

// As for files, the second index groups the entries by parent and then by ID, so the subfolders of
// one folder can be read as one run of keys.
constexpr TIndexEntry kFolderIndexes[] = {
    {0, 1, {FolderField::kID}, nullptr, nullptr, nullptr},
    {0, 2, {FolderField::kParentID, FolderField::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kFolderIndexes) == CFolderTable::kIndexCount);

// ---- folder_rev ------------------------------------------------------------------------------

using FolderRevField = TFolderRevRecord::Field;

constexpr TTableDescriptor kFolderRevDescriptor{"folder_rev", false, false};

// Subfolders and files, present and deleted, are four columns of the same Directory type. A mix-up
// between them would still compile, so each entry's member, number and name need to be checked
// against each other.
constexpr auto kFolderRevFields = MakeFieldList<TFolderRevRecord>(
    Field<&TFolderRevRecord::ID>(TFolderRevRecord::kID, "ID", FieldType::UInt32),
    Field<&TFolderRevRecord::Stream>(TFolderRevRecord::kStream, "Stream", FieldType::UInt32),
    Field<&TFolderRevRecord::Revision>(TFolderRevRecord::kRevision, "Revision", FieldType::UInt32),
    Field<&TFolderRevRecord::ChangeRef>(TFolderRevRecord::kChangeRef, "ChangeRef",
                                        FieldType::UInt32),
    Field<&TFolderRevRecord::ChangeItem>(TFolderRevRecord::kChangeItem, "ChangeItem",
                                         FieldType::UInt32),
    Field<&TFolderRevRecord::SubFolders>(TFolderRevRecord::kSubFolders, "SubFolders",
                                         FieldType::Directory),
    Field<&TFolderRevRecord::Files>(TFolderRevRecord::kFiles, "Files", FieldType::Directory),
    Field<&TFolderRevRecord::DeletedSubFolders>(TFolderRevRecord::kDeletedSubFolders,
                                                "DeletedSubFolders", FieldType::Directory),
    Field<&TFolderRevRecord::DeletedFiles>(TFolderRevRecord::kDeletedFiles, "DeletedFiles",
                                           FieldType::Directory),
    Field<&TFolderRevRecord::Props>(TFolderRevRecord::kProps, "Props", FieldType::Properties));
static_assert(kFolderRevFields.kCount == TFolderRevRecord::kFieldCount);

// With ID first, then Stream, then Revision, the revisions of one folder in one stream are
// adjacent and in ascending order.
constexpr TIndexEntry kFolderRevIndexes[] = {
    {0,
     3,
     {FolderRevField::kID, FolderRevField::kStream, FolderRevField::kRevision},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kFolderRevIndexes) == CFolderRevTable::kIndexCount);

// ---- file_permissions ------------------------------------------------------------------------

using FilePermissionsField = TFilePermissionsRecord::Field;

constexpr TTableDescriptor kFilePermissionsDescriptor{"file_permissions", false, false};

constexpr auto kFilePermissionsFields = MakeFieldList<TFilePermissionsRecord>(
    Field<&TFilePermissionsRecord::StreamID>(TFilePermissionsRecord::kStreamID, "StreamID",
                                             FieldType::UInt32),
    Field<&TFilePermissionsRecord::FileID>(TFilePermissionsRecord::kFileID, "FileID",
                                           FieldType::UInt32),
    Field<&TFilePermissionsRecord::AccessUsers>(TFilePermissionsRecord::kAccessUsers, "AccessUsers",
                                                FieldType::UInt32Array),
    Field<&TFilePermissionsRecord::AccessPermissions>(TFilePermissionsRecord::kAccessPermissions,
                                                      "AccessPermissions", FieldType::UInt32Array));
static_assert(kFilePermissionsFields.kCount == TFilePermissionsRecord::kFieldCount);

// The stream leads this key, the reverse of the file revision table, where the file does. The
// permissions of a whole stream therefore share a key prefix, while those of one file across
// streams do not.
constexpr TIndexEntry kFilePermissionsIndexes[] = {
    {0,
     2,
     {FilePermissionsField::kStreamID, FilePermissionsField::kFileID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kFilePermissionsIndexes) == CFilePermissionsTable::kIndexCount);

// ---- folder_permissions ----------------------------------------------------------------------

using FolderPermissionsField = TFolderPermissionsRecord::Field;

// In the catalogue below this is the one table entered for both kinds of database; the others here
// are entered for repositories only.
constexpr TTableDescriptor kFolderPermissionsDescriptor{"folder_permissions", false, false};

constexpr auto kFolderPermissionsFields = MakeFieldList<TFolderPermissionsRecord>(
    Field<&TFolderPermissionsRecord::StreamID>(TFolderPermissionsRecord::kStreamID, "StreamID",
                                               FieldType::UInt32),
    Field<&TFolderPermissionsRecord::FolderID>(TFolderPermissionsRecord::kFolderID, "FolderID",
                                               FieldType::UInt32),
    Field<&TFolderPermissionsRecord::AccessUsers>(TFolderPermissionsRecord::kAccessUsers,
                                                  "AccessUsers", FieldType::UInt32Array),
    Field<&TFolderPermissionsRecord::AccessPermissions>(
        TFolderPermissionsRecord::kAccessPermissions, "AccessPermissions", FieldType::UInt32Array));
static_assert(kFolderPermissionsFields.kCount == TFolderPermissionsRecord::kFieldCount);

// Same key shape as for files: the stream first, then the folder, which gives one row per folder
// in each stream.
constexpr TIndexEntry kFolderPermissionsIndexes[] = {
    {0,
     2,
     {FolderPermissionsField::kStreamID, FolderPermissionsField::kFolderID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kFolderPermissionsIndexes) ==
              CFolderPermissionsTable::kIndexCount);

// ---- RevisionLCS -----------------------------------------------------------------------------

using AnnotateLCSField = TAnnotateLCSRecord::Field;

// The stored name is RevisionLCS, although the record and table classes say AnnotateLCS. The
// catalogue also uses the stored name.
constexpr TTableDescriptor kAnnotateLCSDescriptor{"RevisionLCS", false, false};

// The line matches are split over three number arrays, StartLines1, StartLines2 and LinesCounts,
// with one element per match in each. GetBlocks and SetBlocks translate between these and a list
// of blocks.
constexpr auto kAnnotateLCSFields = MakeFieldList<TAnnotateLCSRecord>(
    Field<&TAnnotateLCSRecord::FileID>(TAnnotateLCSRecord::kFileID, "FileID", FieldType::UInt32),
    Field<&TAnnotateLCSRecord::StreamID>(TAnnotateLCSRecord::kStreamID, "StreamID",
                                         FieldType::UInt32),
    Field<&TAnnotateLCSRecord::Revision>(TAnnotateLCSRecord::kRevision, "Revision",
                                         FieldType::UInt32),
    Field<&TAnnotateLCSRecord::IgnoreWhitespace>(TAnnotateLCSRecord::kIgnoreWhitespace,
                                                 "IgnoreWhitespace", FieldType::UInt8),
    Field<&TAnnotateLCSRecord::IgnoreCase>(TAnnotateLCSRecord::kIgnoreCase, "IgnoreCase",
                                           FieldType::UInt8),
    Field<&TAnnotateLCSRecord::ChangeRef>(TAnnotateLCSRecord::kChangeRef, "ChangeRef",
                                          FieldType::UInt32),
    Field<&TAnnotateLCSRecord::StartLines1>(TAnnotateLCSRecord::kStartLines1, "StartLines1",
                                            FieldType::UInt32Array),
    Field<&TAnnotateLCSRecord::StartLines2>(TAnnotateLCSRecord::kStartLines2, "StartLines2",
                                            FieldType::UInt32Array),
    Field<&TAnnotateLCSRecord::LinesCounts>(TAnnotateLCSRecord::kLinesCounts, "LinesCounts",
                                            FieldType::UInt32Array),
    Field<&TAnnotateLCSRecord::Props>(TAnnotateLCSRecord::kProps, "Props", FieldType::Properties));
static_assert(kAnnotateLCSFields.kCount == TAnnotateLCSRecord::kFieldCount);

// Both comparison flags belong to the key, since ignoring white space or case can change which
// lines match. With flags of 0 or 1, one revision can have up to four rows. A lookup has to fill
// in all five columns to name one row.
constexpr TIndexEntry kAnnotateLCSIndexes[] = {
    {0,
     5,
     {AnnotateLCSField::kFileID, AnnotateLCSField::kStreamID, AnnotateLCSField::kRevision,
      AnnotateLCSField::kIgnoreWhitespace, AnnotateLCSField::kIgnoreCase},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kAnnotateLCSIndexes) == CAnnotateLCSTable::kIndexCount);

// ---- catalogue -------------------------------------------------------------------------------

constexpr TCatalogueEntry kFileCatalogue[] = {
    Entry<CFileTable, TFileRecord>("file", "CFileTable", "TFileRecord",
                                   CatalogueDatabase::Repository),
    Entry<CFileRevTable, TFileRevRecord>("filerev", "CFileRevTable", "TFileRevRecord",
                                         CatalogueDatabase::Repository),
    Entry<CFolderTable, TFolderRecord>("folder", "CFolderTable", "TFolderRecord",
                                       CatalogueDatabase::Repository),
    Entry<CFolderRevTable, TFolderRevRecord>("folder_rev", "CFolderRevTable", "TFolderRevRecord",
                                             CatalogueDatabase::Repository),
    Entry<CFilePermissionsTable, TFilePermissionsRecord>(
        "file_permissions", "CFilePermissionsTable", "TFilePermissionsRecord",
        CatalogueDatabase::Repository),
    Entry<CFolderPermissionsTable, TFolderPermissionsRecord>(
        "folder_permissions", "CFolderPermissionsTable", "TFolderPermissionsRecord",
        CatalogueDatabase::Both),
    Entry<CAnnotateLCSTable, TAnnotateLCSRecord>(
        "RevisionLCS", "CAnnotateLCSTable", "TAnnotateLCSRecord", CatalogueDatabase::Repository),
};

// The position of the first entry of `streams` equal to `id`, or -1.
std::int32_t FindPosition(const CArray<std::uint32_t>& streams, std::uint32_t id) {
  // A linear search that stops at the first match: for {5, 8, 5} and id 5 the answer is 0. An
  // empty array skips the loop.
  for (std::int32_t position = 0; position < streams.GetCount(); ++position)
    if (streams[position] == id) return position;
  // Positions start at 0, so a negative answer cannot be mistaken for one; callers test for less
  // than 0.
  return -1;
}

// The head lookup of files and folders: both keep the same pair of parallel arrays.
std::int32_t FindStreamHeadIn(const CArray<std::uint32_t>& streams,
                              const CArray<std::uint32_t>& heads, const TStreamRecord& stream,
                              std::uint32_t& streamID, std::uint32_t& revision) {
  // The stream's own entry wins over every base stream's, wherever it stands in Streams; then
  // the nearest base stream (BaseStreams is stored nearest first) that holds the item.
  std::uint32_t found = stream.ID;
  std::int32_t position = FindPosition(streams, found);
  // Runs only while nothing has been found, so a hit on the stream itself skips the base streams.
  // Take Streams {10, 4, 7}, HeadRevisions {3, 12, 9} and stream 20 with base streams {7, 4}: 20
  // is not listed, then 7 is found at position 2, giving revision 9 of stream 7. Stream 4 comes
  // earlier in Streams but is not tried.
  for (std::int32_t i = 0; position < 0 && i < stream.BaseStreams.GetCount(); ++i) {
    found = stream.BaseStreams[i];
    // The id being tried is kept in a variable of its own, so when the loop ends it names the
    // stream that matched.
    position = FindPosition(streams, found);
  }
  // Neither the stream nor a base stream holds the item. Both outputs keep the caller's values, so
  // the caller must test the result before using them.
  if (position < 0) return -1;
  // Read before writing either output, so a short HeadRevisions leaves both untouched.
  revision = heads[position];
  // Tells the caller whose head was found. It differs from the ID of the stream asked about when
  // the head is inherited from a base stream, and the revision number counts in that other stream.
  streamID = found;
  return position;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

void* TFileRecord::GetFieldAddress(std::int32_t field) {
  // The field list turns the enum number into the address of the member in this very object, so
  // writing through the pointer changes the record, and the pointer is good only as long as the
  // record is.
  return kFileFields.GetAddress(*this, field);
}

std::int32_t TFileRecord::FindStreamHead(const TStreamRecord& stream, std::uint32_t& streamID,
                                         std::uint32_t& revision) const {
  return FindStreamHeadIn(Streams, HeadRevisions, stream, streamID, revision);
}

// Looks at the stream's own entry only and ignores base streams. A file can thus be absent from
// stream 20 by this test while FindStreamHead still finds a head for stream 20 through a base
// stream.
bool TFileRecord::IsAbsentFromStream(std::uint32_t streamID) const {
  return FindPosition(Streams, streamID) < 0;
}

void* TFileRevRecord::GetFieldAddress(std::int32_t field) {
  return kFileRevFields.GetAddress(*this, field);
}

std::int32_t TFolderRecord::FindStreamHead(const TStreamRecord& stream, std::uint32_t& streamID,
                                           std::uint32_t& revision) const {
  // Folders follow the same rule as files, own stream first and then the nearest base stream,
  // because both call the one shared lookup. A change to that lookup affects both.
  return FindStreamHeadIn(Streams, HeadRevisions, stream, streamID, revision);
}

void* TFolderRecord::GetFieldAddress(std::int32_t field) {
  return kFolderFields.GetAddress(*this, field);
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
  return kFolderRevFields.GetAddress(*this, field);
}

void* TFilePermissionsRecord::GetFieldAddress(std::int32_t field) {
  return kFilePermissionsFields.GetAddress(*this, field);
}

void* TFolderPermissionsRecord::GetFieldAddress(std::int32_t field) {
  return kFolderPermissionsFields.GetAddress(*this, field);
}

void* TAnnotateLCSRecord::GetFieldAddress(std::int32_t field) {
  return kAnnotateLCSFields.GetAddress(*this, field);
}

// Rebuilds the block list from the three stored arrays, dropping whatever the caller's list held
// before.
void TAnnotateLCSRecord::GetBlocks(CArray<VCM::TLCSBlock>& blocks) const {
  blocks.RemoveAll();
  // The length of StartLines1 alone drives the loop, so the other two arrays must be at least as
  // long. SetBlocks keeps all three equal; code that fills the arrays directly has to do the same.
  for (std::int32_t i = 0; i < StartLines1.GetCount(); ++i)
    blocks.Add(VCM::TLCSBlock{static_cast<std::int32_t>(StartLines1[i]),
                              static_cast<std::int32_t>(StartLines2[i]),
                              static_cast<std::int32_t>(LinesCounts[i])});
}

// Replaces the three arrays and leaves the key columns, ChangeRef and Props alone, so the caller
// sets those separately. Blocks (0,2,5) and (8,7,3) become StartLines1 {0, 8}, StartLines2 {2, 7}
// and LinesCounts {5, 3}.
void TAnnotateLCSRecord::SetBlocks(const CArray<VCM::TLCSBlock>& blocks) {
  StartLines1.RemoveAll();
  StartLines2.RemoveAll();
  LinesCounts.RemoveAll();
  // Adds one element to each array per block, which keeps equal positions belonging together. An
  // empty list leaves all three arrays empty.
  for (const VCM::TLCSBlock& block : blocks) {
    // The columns are unsigned while the blocks are signed. The casts here and in GetBlocks undo
    // each other, so a value survives the round trip unchanged.
    StartLines1.Add(static_cast<std::uint32_t>(block.Start1));
    StartLines2.Add(static_cast<std::uint32_t>(block.Start2));
    LinesCounts.Add(static_cast<std::uint32_t>(block.Count));
  }
}

// ---- tables ----------------------------------------------------------------------------------

const TTableDescriptor& CFileTable::GetDescriptor() const { return kFileDescriptor; }
const TFieldEntry* CFileTable::GetFields() const { return kFileFields.GetEntries(); }
const TIndexEntry* CFileTable::GetIndexes() const { return kFileIndexes; }

const TTableDescriptor& CFileRevTable::GetDescriptor() const { return kFileRevDescriptor; }
const TFieldEntry* CFileRevTable::GetFields() const { return kFileRevFields.GetEntries(); }
// This list holds the primary key and the stored queries together, so a query is addressed by its
// position in the same numbering as an index.
const TIndexEntry* CFileRevTable::GetIndexes() const { return kFileRevIndexes; }

const TTableDescriptor& CFolderTable::GetDescriptor() const { return kFolderDescriptor; }
const TFieldEntry* CFolderTable::GetFields() const { return kFolderFields.GetEntries(); }
const TIndexEntry* CFolderTable::GetIndexes() const { return kFolderIndexes; }

const TTableDescriptor& CFolderRevTable::GetDescriptor() const { return kFolderRevDescriptor; }
const TFieldEntry* CFolderRevTable::GetFields() const { return kFolderRevFields.GetEntries(); }
const TIndexEntry* CFolderRevTable::GetIndexes() const { return kFolderRevIndexes; }

const TTableDescriptor& CFilePermissionsTable::GetDescriptor() const {
  return kFilePermissionsDescriptor;
}
const TFieldEntry* CFilePermissionsTable::GetFields() const {
  return kFilePermissionsFields.GetEntries();
}
const TIndexEntry* CFilePermissionsTable::GetIndexes() const { return kFilePermissionsIndexes; }

const TTableDescriptor& CFolderPermissionsTable::GetDescriptor() const {
  return kFolderPermissionsDescriptor;
}
const TFieldEntry* CFolderPermissionsTable::GetFields() const {
  return kFolderPermissionsFields.GetEntries();
}
const TIndexEntry* CFolderPermissionsTable::GetIndexes() const { return kFolderPermissionsIndexes; }

const TTableDescriptor& CAnnotateLCSTable::GetDescriptor() const { return kAnnotateLCSDescriptor; }
const TFieldEntry* CAnnotateLCSTable::GetFields() const { return kAnnotateLCSFields.GetEntries(); }
const TIndexEntry* CAnnotateLCSTable::GetIndexes() const { return kAnnotateLCSIndexes; }

// The span refers to the constant array itself, which lives as long as the program, so a caller
// may keep it without copying.
std::span<const TCatalogueEntry> GetFileTableCatalogue() { return kFileCatalogue; }

// Describes a revision as the source of an integration: file 12, stream 3, revision 7 gives Stream
// 3, File 12 and BaseRevision 7. Members not set here keep the values a new TIntegration starts
// with.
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
  // Only the stream and the file of the revision take part, not its revision number, so two
  // revisions of one file in one stream get the same answer. The stream comes before the file;
  // both are plain 32-bit numbers, so the compiler would not notice a swap.
  return VCM::FindIntegrationValue(list, revision.StreamID, revision.ID, other);
}

}  // namespace KORVAN::VDB
