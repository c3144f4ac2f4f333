/*
 * Describes eight repository tables for workspace changes, their items and actions, locks and
 * merge paths, and gives their records typed access to values kept in property lists. Each table
 * has a descriptor, a field list and an index array as constants, which its getters return and
 * static assertions compare with the enums. Records bound to a field list find their members
 * through it by field number; the two lock tables have plain field entries and no record class.
 * Some index arrays end with stored procedures, each given as SQL text and as a C++ function that
 * walks the table and yields the matching records.
 */
#include "vdb/tables/WorkspaceTables.h"

#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"

namespace KORVAN::VDB {

namespace {

// A u32 property of a record's list; `absent` when it is missing or not four bytes long.
std::uint32_t UInt32Property(const VCM::CPropertyList& props, std::uint16_t id,
                             std::uint32_t absent) {
  // The fallback is put in place before the call, so it survives when GetUInt32 delivers nothing,
  // and the result of the call is not needed. A property stored as 0 comes back as 0, even where
  // the fallback is another value, as in GetReviewState.
  std::uint32_t value = absent;
  props.GetUInt32(id, value);
  return value;
}

// ---- "workspace_change" ----

constexpr TTableDescriptor kWSChangeDescriptor{CWSChangeTable::kName, true, false};

// Binds each field number to a record member, a column name and a storage type. GetFields and
// GetFieldAddress both use this list, so a column added here reaches the table's description and
// the record's access by number together.
constexpr auto kWSChangeFields = MakeFieldList<TWSChangeRecord>(
    Field<&TWSChangeRecord::ID>(CWSChangeTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TWSChangeRecord::StreamID>(CWSChangeTable::kFieldStreamID, "StreamID",
                                      FieldType::UInt32),
    Field<&TWSChangeRecord::Client>(CWSChangeTable::kFieldClient, "Client", FieldType::Identity),
    Field<&TWSChangeRecord::Workspace>(CWSChangeTable::kFieldWorkspace, "Workspace",
                                       FieldType::Identity),
    Field<&TWSChangeRecord::Change>(CWSChangeTable::kFieldChange, "Change", FieldType::String1),
    Field<&TWSChangeRecord::Path>(CWSChangeTable::kFieldPath, "Path", FieldType::FilePath),
    Field<&TWSChangeRecord::Timestamp>(CWSChangeTable::kFieldTimestamp, "Timestamp",
                                       FieldType::Timestamp),
    Field<&TWSChangeRecord::Description>(CWSChangeTable::kFieldDescription, "Description",
                                         FieldType::String2),
    Field<&TWSChangeRecord::Props>(CWSChangeTable::kFieldProps, "Props", FieldType::Properties));
static_assert(kWSChangeFields.kCount == CWSChangeTable::kFieldCount);

// A leading 0 marks a unique index and a 1 one that accepts repeats. The second index allows the
// same Change text in two workspaces or two streams, but not twice for one stream, client and
// workspace.
constexpr TIndexEntry kWSChangeIndexes[] = {
    {0, 1, {CWSChangeTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     4,
     {CWSChangeTable::kFieldStreamID, CWSChangeTable::kFieldClient, CWSChangeTable::kFieldWorkspace,
      CWSChangeTable::kFieldChange},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeIndexes) == CWSChangeTable::kIndexCount);
// The assertion before this one counts the ordinary indexes and this one counts all entries. Both
// giving kIndexCount means that the table has no stored procedure; adding one requires a change to
// this check.
static_assert(CountIndexEntries(kWSChangeIndexes) == CWSChangeTable::kIndexCount);

// ---- "workspace_changeitem2" ----

constexpr TTableDescriptor kWSChangeItemDescriptor{CWSChangeItemTable::kName, true, false};

// The fields a workspace change item has in both layouts, first in each.
template <typename Record, typename Table>
constexpr auto kWSChangeItemFieldGroup = FieldGroup<Record>(
    Field<&Record::ID>(Table::kFieldID, "ID", FieldType::UInt32),
    Field<&Record::WSChange>(Table::kFieldWSChange, "WSChange", FieldType::UInt32),
    Field<&Record::Item>(Table::kFieldItem, "Item", FieldType::UInt32),
    Field<&Record::Type>(Table::kFieldType, "Type", FieldType::UInt16),
    Field<&Record::LockFlags>(Table::kFieldLockFlags, "LockFlags", FieldType::UInt32),
    Field<&Record::Stream>(Table::kFieldStream, "Stream", FieldType::UInt32),
    Field<&Record::File>(Table::kFieldFile, "File", FieldType::UInt32),
    Field<&Record::Folder>(Table::kFieldFolder, "Folder", FieldType::UInt32),
    Field<&Record::Path>(Table::kFieldPath, "Path", FieldType::FilePath),
    Field<&Record::RenamePath>(Table::kFieldRenamePath, "RenamePath", FieldType::FilePath),
    Field<&Record::MIME>(Table::kFieldMIME, "MIME", FieldType::String1));

// The shared group takes the field numbers from the table class it is given, so both item layouts
// can use it. It must come first here, since its fields are the first ones in either layout;
// IsFwdDelta and the fields after it belong to this layout, and Props is placed last.
constexpr auto kWSChangeItemFields = MakeFieldList<TWSChangeItemRecord>(
    kWSChangeItemFieldGroup<TWSChangeItemRecord, CWSChangeItemTable>,
    Field<&TWSChangeItemRecord::IsFwdDelta>(CWSChangeItemTable::kFieldIsFwdDelta, "IsFwdDelta",
                                            FieldType::UInt8),
    Field<&TWSChangeItemRecord::IntegratedRev>(CWSChangeItemTable::kFieldIntegratedRev,
                                               "IntegratedRev", FieldType::UInt32),
    Field<&TWSChangeItemRecord::LatestIntegratedRev>(CWSChangeItemTable::kFieldLatestIntegratedRev,
                                                     "LatestIntegratedRev", FieldType::UInt32),
    Field<&TWSChangeItemRecord::IsReinstate>(CWSChangeItemTable::kFieldIsReinstate, "IsReinstate",
                                             FieldType::UInt8),
    Field<&TWSChangeItemRecord::Options>(CWSChangeItemTable::kFieldOptions, "Options",
                                         FieldType::UInt32),
    Field<&TWSChangeItemRecord::Integrations>(CWSChangeItemTable::kFieldIntegrations,
                                              "Integrations", FieldType::Integrations),
    Field<&TWSChangeItemRecord::Timestamp>(CWSChangeItemTable::kFieldTimestamp, "Timestamp",
                                           FieldType::Timestamp),
    Field<&TWSChangeItemRecord::RevHash>(CWSChangeItemTable::kFieldRevHash, "RevHash",
                                         FieldType::SHA1),
    Field<&TWSChangeItemRecord::IsCompressed>(CWSChangeItemTable::kFieldIsCompressed,
                                              "IsCompressed", FieldType::UInt8),
    Field<&TWSChangeItemRecord::Props>(CWSChangeItemTable::kFieldProps, "Props",
                                       FieldType::Properties));
static_assert(kWSChangeItemFields.kCount == CWSChangeItemTable::kFieldCount);

// An Item number can occur once within a workspace change and again in another one. The index on
// Stream and File accepts repeats, so the same file of a stream may be in several workspace
// changes at a time.
constexpr TIndexEntry kWSChangeItemIndexes[] = {
    {0, 1, {CWSChangeItemTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {CWSChangeItemTable::kFieldWSChange, CWSChangeItemTable::kFieldItem},
     nullptr,
     nullptr,
     nullptr},
    {1,
     2,
     {CWSChangeItemTable::kFieldStream, CWSChangeItemTable::kFieldFile},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemIndexes) == CWSChangeItemTable::kIndexCount);
static_assert(CountIndexEntries(kWSChangeItemIndexes) == CWSChangeItemTable::kIndexCount);

// ---- "workspace_changeitem" (older layout) ----

constexpr TTableDescriptor kWSChangeItemOldDescriptor{CWSChangeItemTableOld::kName, true, false};

// The older layout is the shared group followed directly by Props. A field added to the group
// therefore changes both tables, while one meant for the newer layout alone belongs in
// kWSChangeItemFields.
constexpr auto kWSChangeItemOldFields = MakeFieldList<TWSChangeItemRecordOld>(
    kWSChangeItemFieldGroup<TWSChangeItemRecordOld, CWSChangeItemTableOld>,
    Field<&TWSChangeItemRecordOld::Props>(CWSChangeItemTableOld::kFieldProps, "Props",
                                          FieldType::Properties));
static_assert(kWSChangeItemOldFields.kCount == CWSChangeItemTableOld::kFieldCount);

// These are the same three keys, with the same uniqueness, as in kWSChangeItemIndexes, but built
// from this table's own field numbers. The number of Props, for one, differs between the two
// layouts, so the enums are not interchangeable.
constexpr TIndexEntry kWSChangeItemOldIndexes[] = {
    {0, 1, {CWSChangeItemTableOld::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {CWSChangeItemTableOld::kFieldWSChange, CWSChangeItemTableOld::kFieldItem},
     nullptr,
     nullptr,
     nullptr},
    {1,
     2,
     {CWSChangeItemTableOld::kFieldStream, CWSChangeItemTableOld::kFieldFile},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemOldIndexes) == CWSChangeItemTableOld::kIndexCount);
static_assert(CountIndexEntries(kWSChangeItemOldIndexes) == CWSChangeItemTableOld::kIndexCount);

// ---- "workspace_changeitemaction" ----

constexpr TTableDescriptor kWSChangeItemActionDescriptor{CWSChangeItemActionTable::kName, true,
                                                         false};

// Properties is part of the field list although the record's copy operations leave it out. Access
// by field number reaches the property list; a copied record does not bring it along.
constexpr auto kWSChangeItemActionFields = MakeFieldList<TWSChangeItemActionRecord>(
    Field<&TWSChangeItemActionRecord::ID>(CWSChangeItemActionTable::kFieldID, "ID",
                                          FieldType::UInt32),
    Field<&TWSChangeItemActionRecord::Stream>(CWSChangeItemActionTable::kFieldStream, "Stream",
                                              FieldType::UInt32),
    Field<&TWSChangeItemActionRecord::Client>(CWSChangeItemActionTable::kFieldClient, "Client",
                                              FieldType::Identity),
    Field<&TWSChangeItemActionRecord::Workspace>(CWSChangeItemActionTable::kFieldWorkspace,
                                                 "Workspace", FieldType::Identity),
    Field<&TWSChangeItemActionRecord::File>(CWSChangeItemActionTable::kFieldFile, "File",
                                            FieldType::UInt32),
    Field<&TWSChangeItemActionRecord::Flags>(CWSChangeItemActionTable::kFieldFlags, "Flags",
                                             FieldType::UInt8),
    Field<&TWSChangeItemActionRecord::Properties>(CWSChangeItemActionTable::kFieldProperties,
                                                  "Properties", FieldType::Properties),
    Field<&TWSChangeItemActionRecord::Action>(CWSChangeItemActionTable::kFieldAction, "Action",
                                              FieldType::UInt16));
static_assert(kWSChangeItemActionFields.kCount == CWSChangeItemActionTable::kFieldCount);

// Neither procedure has a SQLite text of its own: the SQLite back end runs the SQL Server one.
// The procedures in C++ (CStoredQuery.h). Stream = @p1; a plain scan.
void QueryActionsForStream(CStoredQuery& query, const TRecordBase& parameters) {
  // The parameters arrive as a record of the table's own type with the wanted value in Stream. A
  // record of another type makes the reference cast throw std::bad_cast before the walk starts.
  const std::uint32_t stream = dynamic_cast<const TWSChangeItemActionRecord&>(parameters).Stream;
  query.Walk<CWSChangeItemActionTable, TWSChangeItemActionRecord>(
      0, [&](const TWSChangeItemActionRecord& action) {
        // The table has no ordinary index on Stream, so the walk visits the actions by index 0,
        // the one on ID, and filters them here. For stream 5, actions of streams 5, 6 and 5 yield
        // the first and the third.
        if (action.Stream == stream) query.Yield(action);
      });
}

// Deletes every action; the select after it finds nothing.
void QueryDeleteAllActions(CStoredQuery& query, const TRecordBase& /*parameters*/) {
  // The predicate accepts each record, which matches a DELETE without a WHERE clause. The function
  // yields nothing, so a caller gets an empty result and cannot learn from it how many actions
  // were removed.
  query.DeleteWhere<CWSChangeItemActionTable, TWSChangeItemActionRecord>(
      [](const TWSChangeItemActionRecord&) { return true; });
}

// For a procedure, the field list names its parameters in the order of their @p numbers, so Stream
// supplies @p1. The delete procedure has a count of 0 and an empty list because its text binds
// nothing. Each SQL text and the function in the same entry have to be changed together.
constexpr TIndexEntry kWSChangeItemActionIndexes[] = {
    {0, 1, {CWSChangeItemActionTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     1,
     {CWSChangeItemActionTable::kFieldStream},
     "_actionsforstream",
     "SELECT * FROM @prefixworkspace_changeitemaction WHERE Stream = @p1;",
     nullptr,
     &QueryActionsForStream},
    {0,
     0,
     {},
     "_deleteallactions3",
     "DELETE FROM @prefixworkspace_changeitemaction;"
     "SELECT * FROM @prefixworkspace_changeitemaction WHERE ID = 1;",
     nullptr,
     &QueryDeleteAllActions},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kWSChangeItemActionIndexes) ==
              CWSChangeItemActionTable::kIndexCount);
// With one ordinary index and two procedures there are three entries, so
// kProcedureDeleteAllActions has to be 2, the last position. A procedure added after it has to
// take its place in this check.
static_assert(CountIndexEntries(kWSChangeItemActionIndexes) ==
              CWSChangeItemActionTable::kProcedureDeleteAllActions + 1);

// ---- "locks2" and "locks" ----

constexpr TTableDescriptor kLockDescriptor{CLockTable::kName, false, false};
// The older lock table differs from the newer one in its name and in the uniqueness of one index;
// the fields are the same.
constexpr TTableDescriptor kLockV1Descriptor{CLockTableV1::kName, false, false};

// Written as plain entries because no record class is bound to the lock tables here. Both tables
// return this one array, so a column added for "locks2" would also be added to "locks". The order
// has to follow the LockField numbers, which the index arrays below use as keys.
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
    kFieldListEnd,
};
// Compares the number of entries, ten without the end marker, with LockField::kCount. It does not
// see two entries that have changed places, so the order needs care when the list is edited.
static_assert(CountFields(kLockFields) == LockField::kCount);

// Neither index is unique, so the table accepts several locks on one file of a stream, and also
// several rows with the same client, mapping and file. Code that expects a single row has to allow
// for more.
constexpr TIndexEntry kLockIndexes[] = {
    {1, 2, {LockField::kStreamID, LockField::kFileID}, nullptr, nullptr, nullptr},
    {1,
     3,
     {LockField::kClientID, LockField::kMappingID, LockField::kFileID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kLockIndexes) == CLockTable::kIndexCount);
static_assert(CountIndexEntries(kLockIndexes) == CLockTable::kIndexCount);

// The older table's index 1 is unique.
constexpr TIndexEntry kLockV1Indexes[] = {
    {1, 2, {LockField::kStreamID, LockField::kFileID}, nullptr, nullptr, nullptr},
    {0,
     3,
     {LockField::kClientID, LockField::kMappingID, LockField::kFileID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
// With the unique second index, a client's mapping can hold one row per file in this table. Rows
// for stream 5 and stream 6 with client 2, mapping 1 and file 9 can both be stored in "locks2",
// but the second one clashes here.
static_assert(CountOrdinaryIndexes(kLockV1Indexes) == CLockTableV1::kIndexCount);
static_assert(CountIndexEntries(kLockV1Indexes) == CLockTableV1::kIndexCount);

// ---- "mergepaths" ----

constexpr TTableDescriptor kMergePathDescriptor{CMergePathTable::kName, true, false};

constexpr auto kMergePathFields = MakeFieldList<TMergePathRecord>(
    Field<&TMergePathRecord::ID>(CMergePathTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TMergePathRecord::Name>(CMergePathTable::kFieldName, "Name", FieldType::String1),
    Field<&TMergePathRecord::SrcStreamID>(CMergePathTable::kFieldSrcStreamID, "SrcStreamID",
                                          FieldType::UInt32),
    Field<&TMergePathRecord::DstStreamID>(CMergePathTable::kFieldDstStreamID, "DstStreamID",
                                          FieldType::UInt32),
    Field<&TMergePathRecord::Type>(CMergePathTable::kFieldType, "Type", FieldType::UInt16),
    Field<&TMergePathRecord::Props>(CMergePathTable::kFieldProps, "Props", FieldType::Properties));
static_assert(kMergePathFields.kCount == CMergePathTable::kFieldCount);

// The last two indexes hold the same pair in both orders, one for lookups by source and one for
// lookups by destination. A pair can occur once, but the direction counts: a path from stream 3 to
// stream 7 and one from 7 to 3 can exist side by side.
constexpr TIndexEntry kMergePathIndexes[] = {
    {0, 1, {CMergePathTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {CMergePathTable::kFieldSrcStreamID, CMergePathTable::kFieldDstStreamID},
     nullptr,
     nullptr,
     nullptr},
    {0,
     2,
     {CMergePathTable::kFieldDstStreamID, CMergePathTable::kFieldSrcStreamID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kMergePathIndexes) == CMergePathTable::kIndexCount);
static_assert(CountIndexEntries(kMergePathIndexes) == CMergePathTable::kIndexCount);

// ---- "mergepathchanges" ----

constexpr TTableDescriptor kMergePathChangeDescriptor{CMergePathChangeTable::kName, true, false};

// State is an ordinary column and not a property, because the three procedures below and the
// stream view select by it.
constexpr auto kMergePathChangeFields = MakeFieldList<TMergePathChangeRecord>(
    Field<&TMergePathChangeRecord::ID>(CMergePathChangeTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TMergePathChangeRecord::ChangeRef>(CMergePathChangeTable::kFieldChangeRef, "ChangeRef",
                                              FieldType::UInt32),
    Field<&TMergePathChangeRecord::SrcStreamID>(CMergePathChangeTable::kFieldSrcStreamID,
                                                "SrcStreamID", FieldType::UInt32),
    Field<&TMergePathChangeRecord::DstStreamID>(CMergePathChangeTable::kFieldDstStreamID,
                                                "DstStreamID", FieldType::UInt32),
    Field<&TMergePathChangeRecord::State>(CMergePathChangeTable::kFieldState, "State",
                                          FieldType::UInt16),
    Field<&TMergePathChangeRecord::Props>(CMergePathChangeTable::kFieldProps, "Props",
                                          FieldType::Properties));
static_assert(kMergePathChangeFields.kCount == CMergePathChangeTable::kFieldCount);

// The procedures in C++ (CStoredQuery.h), walking the index SQLite's plan walks for each.
// The merge path changes of `index` whose first `fields` key fields equal those of `key`, in
// `state`.
void YieldMergeChanges(CStoredQuery& query, std::int32_t index, const TMergePathChangeRecord& key,
                       std::int32_t fields, std::uint16_t state) {
  // State is not part of the key of any ordinary index, so it is tested here for each record
  // visited. The records that pass keep the order of the index walked.
  auto visit = [&](const TMergePathChangeRecord& change) {
    if (change.State == state) query.Yield(change);
  };
  // A count of 0 means that no key field is compared, and the whole index is walked. The key then
  // serves only its caller, which has already taken the state from it.
  if (fields == 0) {
    query.Walk<CMergePathChangeTable, TMergePathChangeRecord>(index, visit);
  } else {
    // With the source and destination index, a count of 2 and a key of source 3 and destination 7,
    // the walk covers the entries (3, 7, any ChangeRef). ChangeRef in the key is not compared, so
    // the caller need not set it.
    query.WalkPrefix<CMergePathChangeTable, TMergePathChangeRecord>(index, key, fields, visit);
  }
}

// [state]=@p1; a plain scan.
void QueryMergeState(CStoredQuery& query, const TRecordBase& parameters) {
  // The caller passes the wanted state in a record of this table's type; another record type makes
  // the cast throw std::bad_cast. The reference stays valid during the walk because the query runs
  // within this call.
  const auto& key = dynamic_cast<const TMergePathChangeRecord&>(parameters);
  // The key count of 0 turns this into a walk over the whole ID index, so matching changes come
  // out in ID order.
  YieldMergeChanges(query, CMergePathChangeTable::kIndexID, key, 0, key.State);
}

// [SrcStreamID]=@p1 AND [DstStreamID]=@p2 AND [State]=@p3, by ChangeRef.
void QueryMergeSrcDstState(CStoredQuery& query, const TRecordBase& parameters) {
  const auto& key = dynamic_cast<const TMergePathChangeRecord&>(parameters);
  // Uses the first two key fields of the index on source, destination and ChangeRef. As both are
  // fixed, the third one decides the order: changes 12, 15 and 20 of one pair come out in that
  // order, less those in another state.
  YieldMergeChanges(query, CMergePathChangeTable::kIndexSrcDstChange, key, 2, key.State);
}

// [DstStreamID]=@p1 AND [State]=@p2, by SrcStreamID and ChangeRef.
void QueryMergeDstState(CStoredQuery& query, const TRecordBase& parameters) {
  const auto& key = dynamic_cast<const TMergePathChangeRecord&>(parameters);
  // Fixes the destination alone, so the changes into one stream are grouped by source first.
  // Change 20 from source 3 comes before change 12 from source 4.
  YieldMergeChanges(query, CMergePathChangeTable::kIndexDstSrcChange, key, 1, key.State);
}

// The procedures have no SQLite text of their own: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kMergePathChangeIndexes[] = {
    {0, 1, {CMergePathChangeTable::kFieldID}, nullptr, nullptr, nullptr},
    {0,
     3,
     {CMergePathChangeTable::kFieldChangeRef, CMergePathChangeTable::kFieldSrcStreamID,
      CMergePathChangeTable::kFieldDstStreamID},
     nullptr,
     nullptr,
     nullptr},
    {0,
     3,
     {CMergePathChangeTable::kFieldSrcStreamID, CMergePathChangeTable::kFieldDstStreamID,
      CMergePathChangeTable::kFieldChangeRef},
     nullptr,
     nullptr,
     nullptr},
    {0,
     3,
     {CMergePathChangeTable::kFieldDstStreamID, CMergePathChangeTable::kFieldSrcStreamID,
      CMergePathChangeTable::kFieldChangeRef},
     nullptr,
     nullptr,
     nullptr},
    {1,
     1,
     {CMergePathChangeTable::kFieldState},
     "_state",
     "SELECT * FROM @prefixmergepathchanges \nWHERE [state]=@p1\n",
     nullptr,
     &QueryMergeState},
    {1,
     3,
     {CMergePathChangeTable::kFieldSrcStreamID, CMergePathChangeTable::kFieldDstStreamID,
      CMergePathChangeTable::kFieldState},
     "_srcdststate",
     "SELECT * FROM @prefixmergepathchanges \n"
     "WHERE [SrcStreamID]=@p1 AND [DstStreamID]=@p2 AND [State]=@p3\n",
     nullptr,
     &QueryMergeSrcDstState},
    {1,
     2,
     {CMergePathChangeTable::kFieldDstStreamID, CMergePathChangeTable::kFieldState},
     "_dststate",
     "SELECT * FROM @prefixmergepathchanges \nWHERE [DstStreamID]=@p1 AND [State]=@p2\n",
     nullptr,
     &QueryMergeDstState},
    kIndexListEnd,
};
// The four ordinary indexes are the one on ID and three orders of ChangeRef, source and
// destination. They occupy positions 0 to 3, and the query functions above choose among them by
// enum value, so moving an entry would change which index a query walks.
static_assert(CountOrdinaryIndexes(kMergePathChangeIndexes) == CMergePathChangeTable::kIndexCount);
// The three procedures follow at positions 4 to 6, which makes seven entries, with
// kProcedureDstState as the last. In their entries the key lists give the parameters in @p order;
// the functions walk one of the ordinary indexes instead.
static_assert(CountIndexEntries(kMergePathChangeIndexes) ==
              CMergePathChangeTable::kProcedureDstState + 1);

// The entries for the two lock tables have null in place of a record name and a record maker,
// since these tables have no record class. Code that goes through the catalogue has to test for
// null before it uses either one.
const TCatalogueEntry kWorkspaceCatalogue[] = {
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

// The span refers to an array with static lifetime, so a caller may keep it and need not copy the
// entries.
std::span<const TCatalogueEntry> GetWorkspaceTableCatalogue() { return kWorkspaceCatalogue; }

// ---- tables ----

const TTableDescriptor& CWSChangeTable::GetDescriptor() const { return kWSChangeDescriptor; }
const TFieldEntry* CWSChangeTable::GetFields() const { return kWSChangeFields.GetEntries(); }
// Returns a bare pointer without a length, so a reader has to stop at the kIndexListEnd entry. The
// same holds for the other index getters here.
const TIndexEntry* CWSChangeTable::GetIndexes() const { return kWSChangeIndexes; }

const TTableDescriptor& CWSChangeItemTable::GetDescriptor() const {
  return kWSChangeItemDescriptor;
}
const TFieldEntry* CWSChangeItemTable::GetFields() const {
  return kWSChangeItemFields.GetEntries();
}
const TIndexEntry* CWSChangeItemTable::GetIndexes() const { return kWSChangeItemIndexes; }

const TTableDescriptor& CWSChangeItemTableOld::GetDescriptor() const {
  return kWSChangeItemOldDescriptor;
}
const TFieldEntry* CWSChangeItemTableOld::GetFields() const {
  return kWSChangeItemOldFields.GetEntries();
}
const TIndexEntry* CWSChangeItemTableOld::GetIndexes() const { return kWSChangeItemOldIndexes; }

const TTableDescriptor& CWSChangeItemActionTable::GetDescriptor() const {
  return kWSChangeItemActionDescriptor;
}
const TFieldEntry* CWSChangeItemActionTable::GetFields() const {
  return kWSChangeItemActionFields.GetEntries();
}
const TIndexEntry* CWSChangeItemActionTable::GetIndexes() const {
  return kWSChangeItemActionIndexes;
}

const TTableDescriptor& CLockTable::GetDescriptor() const { return kLockDescriptor; }
const TFieldEntry* CLockTable::GetFields() const { return kLockFields; }
const TIndexEntry* CLockTable::GetIndexes() const { return kLockIndexes; }

const TTableDescriptor& CLockTableV1::GetDescriptor() const { return kLockV1Descriptor; }
// Shares the array with CLockTable. The two GetIndexes functions return different arrays, and that
// is where the tables part.
const TFieldEntry* CLockTableV1::GetFields() const { return kLockFields; }
const TIndexEntry* CLockTableV1::GetIndexes() const { return kLockV1Indexes; }

const TTableDescriptor& CMergePathTable::GetDescriptor() const { return kMergePathDescriptor; }
const TFieldEntry* CMergePathTable::GetFields() const { return kMergePathFields.GetEntries(); }
const TIndexEntry* CMergePathTable::GetIndexes() const { return kMergePathIndexes; }

const TTableDescriptor& CMergePathChangeTable::GetDescriptor() const {
  return kMergePathChangeDescriptor;
}
const TFieldEntry* CMergePathChangeTable::GetFields() const {
  return kMergePathChangeFields.GetEntries();
}
const TIndexEntry* CMergePathChangeTable::GetIndexes() const { return kMergePathChangeIndexes; }

// ---- TWSChangeRecord ----

void* TWSChangeRecord::GetFieldAddress(std::int32_t field) {
  // The address comes back without a type. The caller has to read or write it as the FieldType
  // that GetFields lists for the same field number; another type would corrupt the member.
  return kWSChangeFields.GetAddress(*this, field);
}

// The flags live in Props and not in a column of their own, so a record without the property reads
// as having no flag set.
std::uint32_t TWSChangeRecord::GetFlags() const {
  return UInt32Property(Props, WSChangeProperty::kFlags, 0);
}

std::uint32_t TWSChangeRecord::GetComponentId() const {
  return UInt32Property(Props, WSChangeProperty::kComponentID, 0);
}

void TWSChangeRecord::SetComponentId(std::uint32_t id) {
  Props.SetUInt32(WSChangeProperty::kComponentID, id);
}

// Items have their own property numbers, so this uses the WSChangeItemProperty constant and not
// the one for workspace changes. The item's value is separate from that of its change; setting one
// leaves the other as it was.
std::uint32_t TWSChangeItemRecord::GetComponentId() const {
  return UInt32Property(Props, WSChangeItemProperty::kComponentID, 0);
}

void TWSChangeItemRecord::SetComponentId(std::uint32_t id) {
  Props.SetUInt32(WSChangeItemProperty::kComponentID, id);
}

// Stores the whole word. To change one flag, a caller has to read GetFlags first, combine the bits
// and pass the result back, or the other flags are lost.
void TWSChangeRecord::SetFlags(std::uint32_t word) {
  Props.SetUInt32(WSChangeProperty::kFlags, word);
}

void TWSChangeRecord::SetReviewState(std::uint32_t state) {
  Props.SetUInt32(WSChangeProperty::kReviewState, state);
}

// Returns kNoReview for a record on which no state was stored. Reading does not add the property,
// since the helper takes the list as const.
std::uint32_t TWSChangeRecord::GetReviewState() const {
  return UInt32Property(Props, WSChangeProperty::kReviewState, kNoReview);
}

// Stored as a property. The Client and Workspace members hold identities of their own and are not
// changed by this call or by SetClientID.
void TWSChangeRecord::SetMappingID(std::uint32_t number) {
  Props.SetUInt32(WSChangeProperty::kMappingID, number);
}

void TWSChangeRecord::SetClientID(std::uint32_t id) {
  Props.SetUInt32(WSChangeProperty::kClientID, id);
}

// ---- TWSChangeItemRecord ----

void* TWSChangeItemRecord::GetFieldAddress(std::int32_t field) {
  return kWSChangeItemFields.GetAddress(*this, field);
}

// ---- TWSChangeItemRecordOld ----

void* TWSChangeItemRecordOld::GetFieldAddress(std::int32_t field) {
  return kWSChangeItemOldFields.GetAddress(*this, field);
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
  // For an assignment to itself there is nothing to copy, and the record stays as it is, including
  // its Properties.
  if (this == &other) return *this;
  // The members are listed by hand here and in the copy constructor. A field added to the record
  // has to be added in both places, or copies will silently miss it.
  ID = other.ID;
  Stream = other.Stream;
  Client = other.Client;
  Workspace = other.Workspace;
  File = other.File;
  Flags = other.Flags;
  Action = other.Action;
  return *this;
}

// Field 6 of the list is Properties, so code that fills or reads a record by field number does
// handle the property list, unlike the two copy operations above.
void* TWSChangeItemActionRecord::GetFieldAddress(std::int32_t field) {
  return kWSChangeItemActionFields.GetAddress(*this, field);
}

// ---- TMergePathRecord ----

void* TMergePathRecord::GetFieldAddress(std::int32_t field) {
  return kMergePathFields.GetAddress(*this, field);
}

// The count is whatever SetPendingChangeCount stored last, and 0 before that. Nothing here derives
// it from the rows of "mergepathchanges", so code that adds or removes pending changes has to
// update it.
std::uint32_t TMergePathRecord::GetPendingChangeCount() const {
  return UInt32Property(Props, MergePathProperty::kPendingChangeCount, 0);
}

void TMergePathRecord::SetPendingChangeCount(std::uint32_t count) {
  Props.SetUInt32(MergePathProperty::kPendingChangeCount, count);
}

// Returns the text of the include patterns as a copy, so editing the result does not change the
// record. The string starts empty and stays so if GetString writes nothing into it.
std::string TMergePathRecord::GetPathList1() const {
  std::string list;
  Props.GetString(MergePathProperty::kIncludePatterns, list);
  return list;
}

// Works like GetPathList1 but reads the exclude patterns. The text is returned whole; splitting it
// into patterns is left to the caller.
std::string TMergePathRecord::GetPathList2() const {
  std::string list;
  Props.GetString(MergePathProperty::kExcludePatterns, list);
  return list;
}

// ---- TMergePathChangeRecord ----

void* TMergePathChangeRecord::GetFieldAddress(std::int32_t field) {
  return kMergePathChangeFields.GetAddress(*this, field);
}

}  // namespace KORVAN::VDB
