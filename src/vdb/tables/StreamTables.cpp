/*
 * Supplies the constant schema of four repository tables, the rules for stream names and stream
 * properties, and C++ versions of two stored procedures. For each table a field list ties field
 * numbers to record members, and static assertions compare the lists and index arrays with the
 * counts in the header's enums. The table getters return pointers to these constants, and the
 * records' GetFieldAddress uses the same field lists, so tables and records share one numbering.
 * The view reuses the stream's field group and builds its rows by joining streams, project items
 * and merge path changes in memory.
 */
#include "vdb/tables/StreamTables.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {

// ---- stream --------------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamDescriptor{CStreamTable::kName, true, false};

// The stream's fields (the members of TStreamColumns): all of "stream", the start of "streamview".
template <typename Record>
constexpr auto kStreamColumnFields = FieldGroup<Record>(
    Field<&Record::ID>(CStreamTable::kFieldID, "ID", FieldType::UInt32),
    Field<&Record::ParentID>(CStreamTable::kFieldParentID, "ParentID", FieldType::UInt32),
    Field<&Record::RootFolderID>(CStreamTable::kFieldRootFolderID, "RootFolderID",
                                 FieldType::UInt32),
    Field<&Record::BaseChangeRefNo>(CStreamTable::kFieldBaseChangeRefNo, "BaseChangeRefNo",
                                    FieldType::UInt32),
    Field<&Record::LastChangeRefNo>(CStreamTable::kFieldLastChangeRefNo, "LastChangeRefNo",
                                    FieldType::UInt32),
    Field<&Record::LastParentRefNo>(CStreamTable::kFieldLastParentRefNo, "LastParentRefNo",
                                    FieldType::UInt32),
    Field<&Record::Name>(CStreamTable::kFieldName, "Name", FieldType::String1),
    Field<&Record::Description>(CStreamTable::kFieldDescription, "Description", FieldType::String2),
    Field<&Record::BaseStreams>(CStreamTable::kFieldBaseStreams, "BaseStreams",
                                FieldType::UInt32Array),
    Field<&Record::ChildStreams>(CStreamTable::kFieldChildStreams, "ChildStreams",
                                 FieldType::UInt32Array),
    Field<&Record::Props>(CStreamTable::kFieldProps, "Props", FieldType::Properties),
    Field<&Record::IsFolder>(CStreamTable::kFieldIsFolder, "IsFolder", FieldType::UInt8));

constexpr auto kStreamFields = MakeFieldList<TStreamRecord>(kStreamColumnFields<TStreamRecord>);
// kFieldCount is 12, one more than kFieldIsFolder. A new column needs its place in the enum, in
// TStreamColumns and in the field group, and it then also appears in the view's record.
static_assert(kStreamFields.kCount == CStreamTable::kFieldCount);

// The procedure in C++ (CStoredQuery.h): IsFolder = 0 AND Name LIKE the prefix; a plain scan.
void QueryPendingDeletion(CStoredQuery& query, const TRecordBase& /*parameters*/) {
  query.Walk<CStreamTable, TStreamRecord>(0, [&](const TStreamRecord& stream) {
    // The doubled backslash is one character and the closing % takes whatever follows, so a stream
    // named "\pendingdeletion$$17" is yielded and a folder of that name is not. Keep the pattern
    // equal to the one in the SQL text below. A stream marked by its ParentID alone does not match
    // here, although IsPendingDeletion reports it.
    if (stream.IsFolder == 0 && CStoredQuery::Like(stream.Name, "\\pendingdeletion$$%"))
      query.Yield(stream);
  });
}

// The procedure yields the streams (not stream folders) whose name carries the deletion prefix.
// SQLite runs the same text.
constexpr TIndexEntry kStreamIndexes[] = {
    {0, 1, {CStreamTable::kFieldID}, nullptr, nullptr, nullptr},
    {0, 2, {CStreamTable::kFieldParentID, CStreamTable::kFieldName}, nullptr, nullptr, nullptr},
    {0,
     0,
     {},
     "_findpendingdel",
     "SELECT * FROM @prefixstream WHERE IsFolder = 0 AND Name LIKE '\\pendingdeletion$$%';",
     nullptr,
     &QueryPendingDeletion},
    kIndexListEnd,
};
// Ordinary indexes come first, so their positions are the Index enum's values: 0 for ID, 1 for
// ParentID with Name. The leading 0 of an entry marks a unique index, and this is what stops two
// children of one parent from sharing a name.
static_assert(CountOrdinaryIndexes(kStreamIndexes) == CStreamTable::kIndexCount);
// The procedure's number equals kIndexCount, here 2, so its entry has to follow the last ordinary
// index directly. A new ordinary index goes before it, with an enum value before kIndexCount.
static_assert(IsStoredProcedureIndex(kStreamIndexes[CStreamTable::kProcedureFindPendingDeletion]));

// White space as trailing and leading trims take it.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The characters no stream name may hold.
constexpr std::string_view kForbiddenNameCharacters = "\"#*/:<>?\\^`|";
// The test of the first and last character looks for this character alone, while trimming takes
// the whole white space set. A name that starts with a tab therefore passes IsValidName.
constexpr char kBlank = ' ';

// The result points into the caller's characters, so it must not be used after that text changes
// or goes away. MakeValidName copies it into its own string first.
std::string_view WithoutTrailingWhiteSpace(std::string_view text) {
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  // npos means that the text is empty or all white space. Otherwise the length is one more than
  // the position found: for "ab" followed by two blanks, last is 1 and two characters stay.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool StartsOrEndsWithBlank(std::string_view text) {
  // The empty test must come first, because front and back are undefined on an empty view.
  return !text.empty() && (text.front() == kBlank || text.back() == kBlank);
}

}  // namespace

const TTableDescriptor& CStreamTable::GetDescriptor() const { return kStreamDescriptor; }
const TFieldEntry* CStreamTable::GetFields() const { return kStreamFields.GetEntries(); }
const TIndexEntry* CStreamTable::GetIndexes() const { return kStreamIndexes; }

// "a b" passes, "a/b" fails the character search, and "main" with a blank after it fails although
// trimming would leave a usable name. As the backslash is forbidden, a name that passes cannot
// start with kPendingDeletionPrefix and be taken for a deletion mark.
bool TStreamRecord::IsValidName(std::string_view name) {
  // The forbidden characters and the blank are ASCII, so UTF-8 bytes can be tested one by one:
  // no byte of a multi-byte character is below 0x80.
  if (WithoutTrailingWhiteSpace(name).empty()) return false;
  if (StartsOrEndsWithBlank(name)) return false;
  return name.find_first_of(kForbiddenNameCharacters) == std::string_view::npos;
}

// Works on a trimmed copy. For a blank, "a:b" and a tab, the copy becomes a blank and "a:b", then
// a blank and "a_b", and at last "a_b". A result returned with true passes IsValidName.
bool TStreamRecord::MakeValidName(std::string& name) {
  std::string valid(WithoutTrailingWhiteSpace(name));
  if (valid.empty()) {
    name.clear();
    return false;
  }
  // Replacement is one for one, so different texts can end up equal: "a:b" and "a?b" both give
  // "a_b". A caller that needs a unique name under a parent has to check that afterwards.
  for (char& c : valid) {
    if (kForbiddenNameCharacters.find(c) != std::string_view::npos) c = '_';
  }
  // Not empty and not all white space, since the trailing white space is gone.
  if (StartsOrEndsWithBlank(name)) valid.erase(0, valid.find_first_not_of(kWhiteSpace));
  // The name is overwritten last because the test for blanks above reads the text as it was given;
  // the copy has already lost its trailing blanks by then.
  name = std::move(valid);
  return true;
}

// Either mark is enough, and IsFolder plays no part. The prefix is compared with exact case and
// also matches when no number follows it.
bool TStreamRecord::IsPendingDeletion() const {
  return ParentID == kPendingDeletionParentID || Name.starts_with(kPendingDeletionPrefix);
}

std::uint32_t TStreamRecord::GetChangeCounter() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropChangeCounter, value) ? value : 1;
}

// Without the property the answer follows BaseChangeRefNo as it stands at the time of the call, so
// a later change to that member changes this result too.
std::uint32_t TStreamRecord::GetCreateChangeRefNo() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropCreateChangeRefNo, value) ? value : BaseChangeRefNo;
}

void TStreamRecord::SetCreateChangeRefNo(std::uint32_t refNo) {
  Props.SetUInt32(kPropCreateChangeRefNo, refNo);
}

std::uint32_t TStreamRecord::GetLockUserID() const {
  std::uint32_t value = 0;
  return Props.GetUInt32(kPropLockUserID, value) ? value : 0;
}

void* TStreamRecord::GetFieldAddress(std::int32_t field) {
  return kStreamFields.GetAddress(*this, field);
}

// ---- streamview ----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamViewDescriptor{CStreamViewTable::kName, true, true};

// The stream's fields, then the two joined ids.
constexpr auto kStreamViewFields = MakeFieldList<TStreamViewRecord>(
    kStreamColumnFields<TStreamViewRecord>,
    Field<&TStreamViewRecord::StreamDataID>(CStreamViewTable::kFieldStreamDataID, "StreamDataID",
                                            FieldType::UInt32),
    Field<&TStreamViewRecord::MergePathChangeID>(CStreamViewTable::kFieldMergePathChangeID,
                                                 "MergePathChangeID", FieldType::UInt32));
// The view's enum goes on from CStreamTable::kFieldCount, so StreamDataID is 12, MergePathChangeID
// is 13 and the count is 14. This matches the SQL text, where st.* comes before the two joined
// ids.
static_assert(kStreamViewFields.kCount == CStreamViewTable::kFieldCount);

// The procedure in C++ (CStoredQuery.h): each stream in id order, once per project item of the
// stream (id order) and per pending merge path change into it (in the order of the index on
// DstStreamID, SrcStreamID, ChangeRef, which SQLite's plan walks); 0 for either when none.
void QueryStreamView(CStoredQuery& query, const TRecordBase& /*parameters*/) {
  // Both joined tables are read once into maps keyed by stream id, so the stream walk below needs
  // two lookups per stream instead of two more scans. The vectors keep the order in which the
  // walks visit the rows.
  std::map<std::uint32_t, std::vector<std::uint32_t>> itemsOfStream;
  query.Walk<CStreamDataTable, TStreamDataRecord>(0, [&](const TStreamDataRecord& item) {
    itemsOfStream[item.StreamID].push_back(item.ID);
  });
  std::map<std::uint32_t, std::vector<std::uint32_t>> mergesInto;
  query.Walk<CMergePathChangeTable, TMergePathChangeRecord>(
      CMergePathChangeTable::kIndexDstSrcChange, [&](const TMergePathChangeRecord& change) {
        // The state is tested while collecting, as the SQL text tests it in the ON clause. A
        // stream whose merges are all in other states thus keeps its row, with 0 as the merge id.
        if (change.State == 1) mergesInto[change.DstStreamID].push_back(change.ID);
      });
  // Holds one element, the value 0, so that the loops below still run once for a stream without a
  // match, as a LEFT JOIN would. An empty vector would drop such streams from the view.
  const std::vector<std::uint32_t> none{0};
  auto joined = [&](const auto& map, std::uint32_t stream) -> const std::vector<std::uint32_t>& {
    const auto found = map.find(stream);
    return found == map.end() ? none : found->second;
  };
  TStreamViewRecord row;
  query.Walk<CStreamTable, TStreamRecord>(0, [&](const TStreamRecord& stream) {
    static_cast<TStreamColumns&>(row) = stream;
    // The two lists are combined in full: 2 items and 3 pending merges give 6 rows, no item and 3
    // merges give 3 rows with StreamDataID 0, and a stream with neither gives one row with both
    // ids 0.
    for (const std::uint32_t item : joined(itemsOfStream, stream.ID)) {
      for (const std::uint32_t merge : joined(mergesInto, stream.ID)) {
        row.StreamDataID = item;
        row.MergePathChangeID = merge;
        query.Yield(row);
      }
    }
  });
}

// The view has no plain index; the procedure yields every stream row with the two joined ids
// (columns by position).
constexpr TIndexEntry kStreamViewIndexes[] = {
    {0,
     0,
     {},
     "streamview_show",
     "SELECT st.*,sd.ID AS StreamDataID,mc.ID as MCID FROM [@prefixstream] st LEFT JOIN "
     "[@prefixstreamdata] sd ON StreamID = st.ID LEFT JOIN [@prefixmergepathchanges] mc ON "
     "mc.DstStreamID = st.ID AND mc.State = 1;",
     nullptr,
     &QueryStreamView},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kStreamViewIndexes) == CStreamViewTable::kIndexCount);
static_assert(IsStoredProcedureIndex(kStreamViewIndexes[CStreamViewTable::kProcedureShow]));

}  // namespace

const TTableDescriptor& CStreamViewTable::GetDescriptor() const { return kStreamViewDescriptor; }
const TFieldEntry* CStreamViewTable::GetFields() const { return kStreamViewFields.GetEntries(); }
const TIndexEntry* CStreamViewTable::GetIndexes() const { return kStreamViewIndexes; }

void* TStreamViewRecord::GetFieldAddress(std::int32_t field) {
  return kStreamViewFields.GetAddress(*this, field);
}

// ---- streamxref ----------------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamXRefDescriptor{CStreamXRefTable::kName, false, false};

constexpr auto kStreamXRefFields = MakeFieldList<TStreamXRefRecord>(
    Field<&TStreamXRefRecord::StreamDataID>(CStreamXRefTable::kFieldStreamDataID, "StreamDataID",
                                            FieldType::UInt32),
    Field<&TStreamXRefRecord::StreamID>(CStreamXRefTable::kFieldStreamID, "StreamID",
                                        FieldType::UInt32),
    Field<&TStreamXRefRecord::Props>(CStreamXRefTable::kFieldProps, "Props",
                                     FieldType::Properties));
static_assert(kStreamXRefFields.kCount == CStreamXRefTable::kFieldCount);

constexpr TIndexEntry kStreamXRefIndexes[] = {
    {0, 1, {CStreamXRefTable::kFieldStreamDataID}, nullptr, nullptr, nullptr},
    {0,
     2,
     {CStreamXRefTable::kFieldStreamID, CStreamXRefTable::kFieldStreamDataID},
     nullptr,
     nullptr,
     nullptr},
    kIndexListEnd,
};
// The unique index on StreamDataID limits an item to one row. The second index starts with
// StreamID, so the items of one stream lie together in it.
static_assert(CountOrdinaryIndexes(kStreamXRefIndexes) == CStreamXRefTable::kIndexCount);

}  // namespace

const TTableDescriptor& CStreamXRefTable::GetDescriptor() const { return kStreamXRefDescriptor; }
const TFieldEntry* CStreamXRefTable::GetFields() const { return kStreamXRefFields.GetEntries(); }
const TIndexEntry* CStreamXRefTable::GetIndexes() const { return kStreamXRefIndexes; }

void* TStreamXRefRecord::GetFieldAddress(std::int32_t field) {
  return kStreamXRefFields.GetAddress(*this, field);
}

// ---- streamcomponents ----------------------------------------------------------------------

namespace {

constexpr TTableDescriptor kStreamComponentDescriptor{CStreamComponentTable::kName, true, false};

constexpr auto kStreamComponentFields = MakeFieldList<TStreamComponentRecord>(
    Field<&TStreamComponentRecord::ID>(CStreamComponentTable::kFieldID, "ID", FieldType::UInt32),
    Field<&TStreamComponentRecord::SrcStreamID>(CStreamComponentTable::kFieldSrcStreamID,
                                                "SrcStreamID", FieldType::UInt32),
    Field<&TStreamComponentRecord::SrcStreamPath>(CStreamComponentTable::kFieldSrcStreamPath,
                                                  "SrcStreamPath", FieldType::FilePath),
    Field<&TStreamComponentRecord::DstStreamID>(CStreamComponentTable::kFieldDstStreamID,
                                                "DstStreamID", FieldType::UInt32),
    Field<&TStreamComponentRecord::DstStreamPath>(CStreamComponentTable::kFieldDstStreamPath,
                                                  "DstStreamPath", FieldType::FilePath),
    Field<&TStreamComponentRecord::Props>(CStreamComponentTable::kFieldProps, "Props",
                                          FieldType::Properties));
static_assert(kStreamComponentFields.kCount == CStreamComponentTable::kFieldCount);

constexpr TIndexEntry kStreamComponentIndexes[] = {
    {0, 1, {CStreamComponentTable::kFieldID}, nullptr, nullptr, nullptr},
    {1, 1, {CStreamComponentTable::kFieldDstStreamID}, nullptr, nullptr, nullptr},
    {1, 1, {CStreamComponentTable::kFieldSrcStreamID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kStreamComponentIndexes) == CStreamComponentTable::kIndexCount);

}  // namespace

const TTableDescriptor& CStreamComponentTable::GetDescriptor() const {
  return kStreamComponentDescriptor;
}
const TFieldEntry* CStreamComponentTable::GetFields() const {
  return kStreamComponentFields.GetEntries();
}
const TIndexEntry* CStreamComponentTable::GetIndexes() const { return kStreamComponentIndexes; }

void* TStreamComponentRecord::GetFieldAddress(std::int32_t field) {
  return kStreamComponentFields.GetAddress(*this, field);
}

// ---- catalogue -----------------------------------------------------------------------------

namespace {

// The class names given as text and the template arguments beside them are written separately, so
// a renamed class has to be changed in both places.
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
