/*
 * Binds the change tables' records to their stored layout. For each table a descriptor, a field
 * list and an index list are built at compile time, and the table class hands them out through its
 * virtual getters. A record's GetFieldAddress uses the same field list, so code that knows only a
 * field number can reach the right member. Two index entries are stored procedures: beside their
 * SQL they name a C++ function that works out the rows by walking the tables through CStoredQuery.
 * Entries are found by position, so the lists have to follow the Field and Index enumerators of
 * the header.
 */
#include "vdb/tables/ChangeTables.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "vdb/CStoredQuery.h"
#include "vdb/SchemaEntries.h"

namespace KORVAN::VDB {

namespace {

// ---- change ----------------------------------------------------------------------------------

using ChangeField = TChangeRecord::Field;

// In this file the first flag is set for the two tables whose records have an ID of their own,
// this one and "prechange"; the second is set for the view alone.
constexpr TTableDescriptor kChangeDescriptor{"change", true, false};

// Each entry ties a member to its field number, column name and stored type. GetFieldAddress gives
// out untyped addresses from this list, so the stored type is what tells how the memory behind an
// address is to be read.
constexpr auto kChangeFields = MakeFieldList<TChangeRecord>(
    Field<&TChangeRecord::ID>(TChangeRecord::kID, "ID", FieldType::UInt32),
    Field<&TChangeRecord::ChangeID>(TChangeRecord::kChangeID, "ChangeID", FieldType::String1),
    Field<&TChangeRecord::RefNo>(TChangeRecord::kRefNo, "RefNo", FieldType::UInt32),
    Field<&TChangeRecord::ParentRefNo>(TChangeRecord::kParentRefNo, "ParentRefNo",
                                       FieldType::UInt32),
    Field<&TChangeRecord::StreamID>(TChangeRecord::kStreamID, "StreamID", FieldType::UInt32),
    Field<&TChangeRecord::ClientID>(TChangeRecord::kClientID, "ClientID", FieldType::UInt32),
    Field<&TChangeRecord::MappingID>(TChangeRecord::kMappingID, "MappingID", FieldType::UInt32),
    Field<&TChangeRecord::NextItem>(TChangeRecord::kNextItem, "NextItem", FieldType::UInt32),
    Field<&TChangeRecord::Timestamp>(TChangeRecord::kTimestamp, "Timestamp", FieldType::Timestamp),
    Field<&TChangeRecord::Description>(TChangeRecord::kDescription, "Description",
                                       FieldType::String2),
    Field<&TChangeRecord::Client>(TChangeRecord::kClient, "Client", FieldType::String1),
    Field<&TChangeRecord::Props>(TChangeRecord::kProps, "Props", FieldType::Properties));
// Stops the build when a field is added to the enum but not to the list, or the reverse. It
// compares only the number, 12 on both sides, and does not look at the order of the entries.
static_assert(kChangeFields.kCount == TChangeRecord::kFieldCount);

// The procedure in C++ (CStoredQuery.h): newest first (id order backwards), at most 1000, those
// whose Client, Description or ChangeID is LIKE @p1 (every change for an empty @p1).
void QueryAllChanges(CStoredQuery& query, const TRecordBase& parameters) {
  // The same limit stands as TOP(1000) and LIMIT 1000 in the SQL texts of kChangeIndexes; the
  // three have to change together.
  constexpr std::uint32_t kMaxChanges = 1000;
  // The pattern travels in Description because that is the one key field of the procedure's index
  // entry, the field @p1 stands for. The cast throws std::bad_cast when the parameters are not a
  // change record.
  const std::string& pattern = dynamic_cast<const TChangeRecord&>(parameters).Description;
  std::uint32_t count = 0;
  // Index 0 is kIndexID, so walking it backwards gives the ORDER BY ID DESC of the SQL texts
  // without a sort.
  query.WalkBackward<CChangeTable, TChangeRecord>(0, [&](const TChangeRecord& change) {
    // The empty pattern needs its own test, since LIKE with an empty pattern would match only
    // empty texts.
    if (pattern.empty() || CStoredQuery::Like(change.Client, pattern) ||
        CStoredQuery::Like(change.Description, pattern) ||
        CStoredQuery::Like(change.ChangeID, pattern)) {
      query.Yield(change);
      ++count;
    }
    // A change that does not match leaves count alone, so the limit applies to rows yielded, not
    // to rows read. After the 999th row the result is still true and the walk goes on; the 1000th
    // makes it false and ends the walk.
    return count < kMaxChanges;
  });
}

// An entry's place is its index number, so the order has to follow CChangeTable::Index, with the
// procedure behind the five ordinary entries. The second number is the count of key fields listed
// after it. The procedure exists as SQL Server text, SQLite text and C++ function, and a change to
// its filter, order or limit belongs in all three. Of the two texts, only the SQL Server one also
// takes a pattern whose first character has code 0 as no pattern.
constexpr TIndexEntry kChangeIndexes[] = {
    {0, 1, {ChangeField::kID}, nullptr, nullptr, nullptr},
    {0, 1, {ChangeField::kChangeID}, nullptr, nullptr, nullptr},
    {0, 1, {ChangeField::kRefNo}, nullptr, nullptr, nullptr},
    {0, 2, {ChangeField::kStreamID, ChangeField::kRefNo}, nullptr, nullptr, nullptr},
    {1, 1, {ChangeField::kParentRefNo}, nullptr, nullptr, nullptr},
    {1,
     1,
     {ChangeField::kDescription},
     "allchanges_v2",
     "SELECT TOP(1000) changes.* FROM @prefixchange AS changes WHERE ((LEN(@p1) = 0) OR "
     "(ASCII(@p1) = 0) OR (Client LIKE @p1) OR (Description LIKE @p1) OR (ChangeID LIKE @p1)) "
     "ORDER BY ID DESC;",
     "SELECT changes.* FROM @prefixchange AS changes WHERE ((length(@p1) = 0) OR (Client LIKE "
     "@p1) OR (Description LIKE @p1) OR (ChangeID LIKE @p1)) ORDER BY ID DESC LIMIT 1000;",
     &QueryAllChanges},
    kIndexListEnd,
};
// The procedure's entry does not count as ordinary, which leaves 5, the value of kIndexCount.
static_assert(CountOrdinaryIndexes(kChangeIndexes) == CChangeTable::kIndexCount);
// Five ordinary entries and the procedure make 6, so the procedure has number 5 as long as it
// stays last before kIndexListEnd.
static_assert(CountIndexEntries(kChangeIndexes) == CChangeTable::kProcedureAllChanges + 1);

// ---- citems ----------------------------------------------------------------------------------

using ChangeItemField = TChangeItemRecord::Field;

constexpr TTableDescriptor kChangeItemDescriptor{"citems", false, false};

// The fields of a change item: all of "citems", the start of "precitems".
template <typename Record>
constexpr auto kChangeItemFieldGroup = FieldGroup<Record>(
    Field<&Record::ChangeID>(Record::kChangeID, "ChangeID", FieldType::UInt32),
    Field<&Record::Item>(Record::kItem, "Item", FieldType::UInt32),
    Field<&Record::Options>(Record::kOptions, "Options", FieldType::UInt32),
    Field<&Record::Type>(Record::kType, "Type", FieldType::UInt16),
    Field<&Record::FolderID>(Record::kFolderID, "FolderID", FieldType::UInt32),
    Field<&Record::FileID>(Record::kFileID, "FileID", FieldType::UInt32),
    Field<&Record::Path>(Record::kPath, "Path", FieldType::FilePath),
    Field<&Record::RenamePath>(Record::kRenamePath, "RenamePath", FieldType::FilePath),
    Field<&Record::Props>(Record::kProps, "Props", FieldType::Properties),
    Field<&Record::MIMEType>(Record::kMIMEType, "MIMEType", FieldType::String1),
    Field<&Record::PartialIntegs>(Record::kPartialIntegs, "PartialIntegs",
                                  FieldType::Integrations));

// The group is instantiated for this record and takes the numbers from its own enum; "precitems"
// instantiates it again with its enum. A field added to the group therefore reaches both tables,
// and both records and both enums need it.
constexpr auto kChangeItemFields =
    MakeFieldList<TChangeItemRecord>(kChangeItemFieldGroup<TChangeItemRecord>);
static_assert(kChangeItemFields.kCount == TChangeItemRecord::kFieldCount);

// ChangeID leads the key, so the items of one change lie together in Item order. QueryStreamFiles
// relies on this when it walks with the first key field alone.
constexpr TIndexEntry kChangeItemIndexes[] = {
    {0, 2, {ChangeItemField::kChangeID, ChangeItemField::kItem}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kChangeItemIndexes) == CChangeItemTable::kIndexCount);

// ---- citems_fileidvw -------------------------------------------------------------------------

using ChangeItemFileIDField = TChangeItemFileIDRec::Field;

constexpr TTableDescriptor kChangeItemFileIDDescriptor{"citems_fileidvw", false, true};

// StreamID and ChangeRef serve twice: as key fields of the procedure they carry @p1 and @p2, and
// in a result row they hold the stream and RefNo of the change found. The procedure's SELECT gives
// its columns in the order of this list, though the second is called RefNo there.
constexpr auto kChangeItemFileIDFields = MakeFieldList<TChangeItemFileIDRec>(
    Field<&TChangeItemFileIDRec::StreamID>(TChangeItemFileIDRec::kStreamID, "StreamID",
                                           FieldType::UInt32),
    Field<&TChangeItemFileIDRec::ChangeRef>(TChangeItemFileIDRec::kChangeRef, "ChangeRef",
                                            FieldType::UInt32),
    Field<&TChangeItemFileIDRec::FileID>(TChangeItemFileIDRec::kFileID, "FileID",
                                         FieldType::UInt32));
static_assert(kChangeItemFileIDFields.kCount == TChangeItemFileIDRec::kFieldCount);

// The procedure in C++ (CStoredQuery.h): of the changes of stream @p1 from RefNo @p2 on (as
// SQLite compares the stored values), in id order, the items (in item order) that add or
// change a file (Type 1 or 3) in the file's latest change (the greatest ChangeID of any item of
// the file, as SQLite holds the values).
void QueryStreamFiles(CStoredQuery& query, const TRecordBase& parameters) {
  // ChangeRef is a lower bound here, the first RefNo wanted, not one change to look up.
  const auto& key = dynamic_cast<const TChangeItemFileIDRec&>(parameters);
  // Holds the greatest ChangeID met so far for each file. It is built from the items of all
  // streams, because a later change in another stream also takes a file out of the result. Say
  // file 7 has items in change 9 of stream 2 and in change 12 of stream 3: the map ends with 12,
  // and a query for stream 2 does not yield the file.
  std::unordered_map<std::uint32_t, std::int32_t> latestChange;
  query.Walk<CChangeItemTable, TChangeItemRecord>(0, [&](const TChangeItemRecord& item) {
    // try_emplace stores the id only for a file not met before; for a known file it leaves the
    // entry alone, and the next statement raises it if needed. The ids are compared as signed
    // 32-bit values, so 4294967295 counts as -1 and loses to 5.
    const auto [entry, added] =
        latestChange.try_emplace(item.FileID, CStoredQuery::Signed(item.ChangeID));
    if (!added) entry->second = std::max(entry->second, CStoredQuery::Signed(item.ChangeID));
  });
  // Copies of the matching changes, gathered before any row is yielded because the stream index
  // delivers them by RefNo while the result has to come in ID order.
  std::vector<TChangeRecord> changes;
  TChangeRecord changeKey;
  // StreamID is enough, as the walk below is told to compare one key field only.
  changeKey.StreamID = key.StreamID;
  query.WalkPrefix<CChangeTable, TChangeRecord>(
      CChangeTable::kIndexStreamRefNo, changeKey, 1, [&](const TChangeRecord& change) {
        // The walk visits every change of the stream and the bound is tested on each: with
        // ChangeRef 10, RefNo 9 is dropped and RefNo 10 is kept.
        if (CStoredQuery::Signed(change.RefNo) >= CStoredQuery::Signed(key.ChangeRef))
          changes.push_back(change);
      });
  // Gives the ORDER BY ct.ID of the SQL text. The comparison is signed like the others, so an ID
  // from 2147483648 up sorts ahead of the small ones.
  std::sort(changes.begin(), changes.end(), [](const TChangeRecord& a, const TChangeRecord& b) {
    return CStoredQuery::Signed(a.ID) < CStoredQuery::Signed(b.ID);
  });
  // One row object serves for all results. Its three fields are all set again before each Yield,
  // so nothing is carried over from an earlier row.
  TChangeItemFileIDRec row;
  for (const TChangeRecord& change : changes) {
    TChangeItemRecord itemKey;
    itemKey.ChangeID = change.ID;
    query.WalkPrefix<CChangeItemTable, TChangeItemRecord>(
        CChangeItemTable::kIndexChangeItem, itemKey, 1, [&](const TChangeItemRecord& item) {
          // Items of Type 0, 2 and 4 fall out first, then those whose file has an item in a later
          // change. The lookup finds an entry because the first walk recorded the FileID of every
          // item. A file with two matching items in its latest change is yielded twice, as the
          // join of the SQL text would do.
          if ((item.Type != 1 && item.Type != 3) ||
              latestChange[item.FileID] != CStoredQuery::Signed(item.ChangeID))
            return;
          row.StreamID = change.StreamID;
          row.ChangeRef = change.RefNo;
          row.FileID = item.FileID;
          query.Yield(row);
        });
  }
}

// No SQLite text: the SQLite back end runs the SQL Server one.
constexpr TIndexEntry kChangeItemFileIDIndexes[] = {
    {1,
     2,
     {ChangeItemFileIDField::kStreamID, ChangeItemFileIDField::kChangeRef},
     "citems_fileidvw_1",
     "SELECT ct.StreamID, ct.RefNo, ci.FileID FROM @prefixcitems AS ci\n"
     "JOIN @prefixchange AS ct ON ct.ID = ci.ChangeID\n"
     "WHERE ct.StreamID = @p1\n"
     "AND ct.RefNo >= @p2\n"
     "AND ( ci.Type = 1 OR ci.Type = 3 )\n"
     "AND ci.ChangeID IN\n"
     "    (SELECT MAX(ci2.ChangeID) FROM @prefixcitems AS ci2 WHERE ci2.FileID = ci.FileID)\n"
     "ORDER BY ct.ID;",
     nullptr,
     &QueryStreamFiles},
    kIndexListEnd,
};
// The single entry is a named procedure, so the view has no ordinary index and the procedure takes
// number 0.
static_assert(CountOrdinaryIndexes(kChangeItemFileIDIndexes) == 0);
static_assert(CountIndexEntries(kChangeItemFileIDIndexes) ==
              CChangeItemFileIDView::kProcedureStreamFiles + 1);

// ---- cxref -----------------------------------------------------------------------------------

using ChangeXRefField = TChangeXRefRecord::Field;

constexpr TTableDescriptor kChangeXRefDescriptor{"cxref", false, false};

constexpr auto kChangeXRefFields = MakeFieldList<TChangeXRefRecord>(
    Field<&TChangeXRefRecord::ChangeID>(TChangeXRefRecord::kChangeID, "ChangeID",
                                        FieldType::UInt32),
    Field<&TChangeXRefRecord::LinkChangeID>(TChangeXRefRecord::kLinkChangeID, "LinkChangeID",
                                            FieldType::UInt32),
    Field<&TChangeXRefRecord::IntegFileChanges>(TChangeXRefRecord::kIntegFileChanges,
                                                "IntegFileChanges", FieldType::UInt32),
    Field<&TChangeXRefRecord::Props>(TChangeXRefRecord::kProps, "Props", FieldType::Properties));
static_assert(kChangeXRefFields.kCount == TChangeXRefRecord::kFieldCount);

// Both entries hold the same pair of fields in opposite order, so a link can be looked up from
// either side: by the change that integrates or by the change it links to.
constexpr TIndexEntry kChangeXRefIndexes[] = {
    {0, 2, {ChangeXRefField::kChangeID, ChangeXRefField::kLinkChangeID}, nullptr, nullptr, nullptr},
    {0, 2, {ChangeXRefField::kLinkChangeID, ChangeXRefField::kChangeID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kChangeXRefIndexes) == CChangeXRefTable::kIndexCount);

// ---- prechange -------------------------------------------------------------------------------

using PreChangeField = TPreChangeRecord::Field;

constexpr TTableDescriptor kPreChangeDescriptor{"prechange", true, false};

// The field numbers differ from those of "change" after the ID: StreamID is number 1 here and
// number 4 there. Enumerators of one record must not be used on the other.
constexpr auto kPreChangeFields = MakeFieldList<TPreChangeRecord>(
    Field<&TPreChangeRecord::ID>(TPreChangeRecord::kID, "ID", FieldType::UInt32),
    Field<&TPreChangeRecord::StreamID>(TPreChangeRecord::kStreamID, "StreamID", FieldType::UInt32),
    Field<&TPreChangeRecord::ClientID>(TPreChangeRecord::kClientID, "ClientID", FieldType::UInt32),
    Field<&TPreChangeRecord::MappingID>(TPreChangeRecord::kMappingID, "MappingID",
                                        FieldType::UInt32),
    Field<&TPreChangeRecord::NextItem>(TPreChangeRecord::kNextItem, "NextItem", FieldType::UInt32),
    Field<&TPreChangeRecord::Timestamp>(TPreChangeRecord::kTimestamp, "Timestamp",
                                        FieldType::Timestamp),
    Field<&TPreChangeRecord::Description>(TPreChangeRecord::kDescription, "Description",
                                          FieldType::String2),
    Field<&TPreChangeRecord::Client>(TPreChangeRecord::kClient, "Client", FieldType::String1),
    Field<&TPreChangeRecord::Props>(TPreChangeRecord::kProps, "Props", FieldType::Properties),
    Field<&TPreChangeRecord::AssocIssues>(TPreChangeRecord::kAssocIssues, "AssocIssues",
                                          FieldType::UInt32Array),
    Field<&TPreChangeRecord::RootPath>(TPreChangeRecord::kRootPath, "RootPath",
                                       FieldType::FilePath),
    Field<&TPreChangeRecord::State>(TPreChangeRecord::kState, "State", FieldType::UInt32));
static_assert(kPreChangeFields.kCount == TPreChangeRecord::kFieldCount);

// ID closes the second and third keys, so the rows of one client and mapping, or of one stream,
// come in ID order.
constexpr TIndexEntry kPreChangeIndexes[] = {
    {0, 1, {PreChangeField::kID}, nullptr, nullptr, nullptr},
    {0,
     3,
     {PreChangeField::kClientID, PreChangeField::kMappingID, PreChangeField::kID},
     nullptr,
     nullptr,
     nullptr},
    {0, 2, {PreChangeField::kStreamID, PreChangeField::kID}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kPreChangeIndexes) == CPreChangeTable::kIndexCount);

// ---- precitems -------------------------------------------------------------------------------

using PreChangeItemField = TPreChangeItemRecord::Field;

constexpr TTableDescriptor kPreChangeItemDescriptor{"precitems", false, false};

// The shared group fills numbers 0 to 10 and has to come first; the two fields that only this
// table has follow as 11 and 12, which makes the 13 the assertion expects.
constexpr auto kPreChangeItemFields = MakeFieldList<TPreChangeItemRecord>(
    kChangeItemFieldGroup<TPreChangeItemRecord>,
    Field<&TPreChangeItemRecord::Timestamp>(TPreChangeItemRecord::kTimestamp, "Timestamp",
                                            FieldType::Timestamp),
    Field<&TPreChangeItemRecord::RevHash>(TPreChangeItemRecord::kRevHash, "RevHash",
                                          FieldType::SHA1));
static_assert(kPreChangeItemFields.kCount == TPreChangeItemRecord::kFieldCount);

constexpr TIndexEntry kPreChangeItemIndexes[] = {
    {0, 2, {PreChangeItemField::kChangeID, PreChangeItemField::kItem}, nullptr, nullptr, nullptr},
    kIndexListEnd,
};
static_assert(CountOrdinaryIndexes(kPreChangeItemIndexes) == CPreChangeItemTable::kIndexCount);

// A text property; empty when absent.
std::string GetPropertyText(const VCM::CPropertyList& props, std::uint16_t id) {
  std::string text;
  // The result is not looked at, so callers cannot tell an absent property from a stored empty
  // text.
  props.GetString(id, text);
  return text;
}

// ---- catalogue -------------------------------------------------------------------------------

constexpr TCatalogueEntry kChangeCatalogue[] = {
    Entry<CChangeTable, TChangeRecord>("change", "CChangeTable", "TChangeRecord",
                                       CatalogueDatabase::Repository),
    Entry<CChangeItemTable, TChangeItemRecord>("citems", "CChangeItemTable", "TChangeItemRecord",
                                               CatalogueDatabase::Repository),
    Entry<CChangeItemFileIDView, TChangeItemFileIDRec>("citems_fileidvw", "CChangeItemFileIDView",
                                                       "TChangeItemFileIDRec",
                                                       CatalogueDatabase::Repository),
    Entry<CChangeXRefTable, TChangeXRefRecord>("cxref", "CChangeXRefTable", "TChangeXRefRecord",
                                               CatalogueDatabase::Repository),
    Entry<CPreChangeTable, TPreChangeRecord>("prechange", "CPreChangeTable", "TPreChangeRecord",
                                             CatalogueDatabase::Repository),
    Entry<CPreChangeItemTable, TPreChangeItemRecord>(
        "precitems", "CPreChangeItemTable", "TPreChangeItemRecord", CatalogueDatabase::Repository),
};

}  // namespace

// ---- records ---------------------------------------------------------------------------------

void* TChangeRecord::GetFieldAddress(std::int32_t field) {
  // The list turns the field number into the address of the member inside this very record, so the
  // pointer is good only as long as the record lives. The other records of this file do the same
  // with their own lists.
  return kChangeFields.GetAddress(*this, field);
}

void* TChangeItemRecord::GetFieldAddress(std::int32_t field) {
  return kChangeItemFields.GetAddress(*this, field);
}

std::uint32_t TChangeItemRecord::GetUIntProp2() const {
  std::uint32_t revision = 0;
  // Testing the result keeps a failed read from passing on whatever the call left in the variable.
  // A caller sees 0 both for a missing property and for a stored 0.
  return Props.GetUInt32(ChangeItemProperty::kRevision, revision) ? revision : 0;
}

void TChangeItemRecord::SetBoolProp0(bool flag) {
  const std::uint8_t value = flag ? 1 : 0;
  // Replacing is tried first and adding is only the fallback, so calling this twice changes the
  // one entry instead of adding a second with the same id.
  if (!Props.ReplaceProperty(ChangeItemProperty::kEditFlag, &value, 1))
    Props.AddProperty(ChangeItemProperty::kEditFlag, &value, 1);
}

void* TChangeItemFileIDRec::GetFieldAddress(std::int32_t field) {
  return kChangeItemFileIDFields.GetAddress(*this, field);
}

void* TChangeXRefRecord::GetFieldAddress(std::int32_t field) {
  return kChangeXRefFields.GetAddress(*this, field);
}

void* TPreChangeRecord::GetFieldAddress(std::int32_t field) {
  return kPreChangeFields.GetAddress(*this, field);
}

std::string TPreChangeRecord::GetStringProp2() const {
  return GetPropertyText(Props, PreChangeProperty::kActionDescription);
}
std::string TPreChangeRecord::GetStringProp3() const {
  return GetPropertyText(Props, PreChangeProperty::kReviewIssueRef);
}

VCM::TIdentity TPreChangeRecord::GetIdentityProp5() const {
  // The buffer has exactly the length of an identity, and that length is what is asked for below;
  // a property of another size leads to the null identity rather than to a partly filled one.
  std::array<std::uint8_t, VCM::TIdentity::GetLength()> bytes{};
  // GetProperty copies only a value of exactly the asked length.
  if (!Props.GetProperty(PreChangeProperty::kWorkspace, bytes.data(),
                         static_cast<std::uint16_t>(bytes.size())))
    return VCM::TIdentity();
  return VCM::TIdentity(bytes.data());
}

void* TPreChangeItemRecord::GetFieldAddress(std::int32_t field) {
  return kPreChangeItemFields.GetAddress(*this, field);
}

// ---- tables ----------------------------------------------------------------------------------

const TTableDescriptor& CChangeTable::GetDescriptor() const { return kChangeDescriptor; }
// The getters of all the tables here return constexpr data with static lifetime: callers may keep
// the pointers but must not free them.
const TFieldEntry* CChangeTable::GetFields() const { return kChangeFields.GetEntries(); }
// The bare pointer carries no length. The kIndexListEnd entry marks the end, so new entries go in
// front of it.
const TIndexEntry* CChangeTable::GetIndexes() const { return kChangeIndexes; }

const TTableDescriptor& CChangeItemTable::GetDescriptor() const { return kChangeItemDescriptor; }
const TFieldEntry* CChangeItemTable::GetFields() const { return kChangeItemFields.GetEntries(); }
const TIndexEntry* CChangeItemTable::GetIndexes() const { return kChangeItemIndexes; }

const TTableDescriptor& CChangeItemFileIDView::GetDescriptor() const {
  return kChangeItemFileIDDescriptor;
}
const TFieldEntry* CChangeItemFileIDView::GetFields() const {
  return kChangeItemFileIDFields.GetEntries();
}
// Number 0 of this list is a procedure, where in the other tables of this file it is an ordinary
// index.
const TIndexEntry* CChangeItemFileIDView::GetIndexes() const { return kChangeItemFileIDIndexes; }

const TTableDescriptor& CChangeXRefTable::GetDescriptor() const { return kChangeXRefDescriptor; }
const TFieldEntry* CChangeXRefTable::GetFields() const { return kChangeXRefFields.GetEntries(); }
const TIndexEntry* CChangeXRefTable::GetIndexes() const { return kChangeXRefIndexes; }

const TTableDescriptor& CPreChangeTable::GetDescriptor() const { return kPreChangeDescriptor; }
const TFieldEntry* CPreChangeTable::GetFields() const { return kPreChangeFields.GetEntries(); }
const TIndexEntry* CPreChangeTable::GetIndexes() const { return kPreChangeIndexes; }

const TTableDescriptor& CPreChangeItemTable::GetDescriptor() const {
  return kPreChangeItemDescriptor;
}
const TFieldEntry* CPreChangeItemTable::GetFields() const {
  return kPreChangeItemFields.GetEntries();
}
const TIndexEntry* CPreChangeItemTable::GetIndexes() const { return kPreChangeItemIndexes; }

// The span refers to the static array itself, so nothing is copied or owned. A table added to this
// file shows up here only when it also gets an entry in kChangeCatalogue.
std::span<const TCatalogueEntry> GetChangeTableCatalogue() { return kChangeCatalogue; }

}  // namespace KORVAN::VDB
