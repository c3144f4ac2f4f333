// The native import peer: its key builder against the iterator's (every index of every record
// table of the system), the keys' edge cases, and what a peer does to the table it fills.

#include "vdb_native/CTableImportPeerNative.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/NativeCatalogue.h"
#include "vdb_native/NativeRecordLayout.h"

namespace KORVAN::VDB {
namespace {

std::string RecordText(const VCM::CRecordBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
}

// Every ordinary index of every record table: the import key of a packed record, built from
// the field offsets, is the iterator's key of the record, byte for byte, and both agree on
// whether the record has an entry (a full record and an empty one).
TEST(ImportKeyTest, AgreesWithTheIteratorKeyForEveryIndexOfTheSystem) {
  KORVAN::Test::TempDir dir;
  const std::unique_ptr<CDatabase> database = CDatabase::CreateFromConnectionString(
      "type=native;create=1;path=" + QuoteConnectionValue((dir / "db").string()));
  ASSERT_NE(database, nullptr);
  int indexesChecked = 0;
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    if (entry.CreateRecord == nullptr) continue;
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    const TFieldEntry* fields = table->GetFields();
    const TIndexEntry* indexes = table->GetIndexes();
    const CArray<TSchemaField> schemaFields = SchemaFieldsOf(fields);
    const CArray<TSchemaIndex> schemaIndexes = SchemaIndexesOf(indexes);
    for (const bool full : {true, false}) {
      const std::unique_ptr<TRecordBase> record = entry.CreateRecord();
      if (full) VDB::Test::FillEveryField(fields, *record, 3);
      VCM::CRecordBuffer data;
      PackRecord(fields, *record, data);
      // Field f starts where the packed fields before it end: the length of the record
      // packed with the field list cut before f.
      CArray<std::uint32_t> offsets;
      std::vector<TFieldEntry> list;
      for (std::int32_t f = 0; fields[f].Name != nullptr; ++f) {
        list.push_back(TFieldEntry{nullptr, FieldType::Bool, 0});
        VCM::CRecordBuffer packed;
        PackRecord(list.data(), *record, packed);
        offsets.Add(packed.GetLength());
        list.back() = fields[f];
      }
      for (std::int32_t i = 0; i < CountOrdinaryIndexes(indexes); ++i) {
        SCOPED_TRACE(std::string(entry.StoredName) + " index " + std::to_string(i) +
                     (full ? " full" : " empty"));
        VCM::CRecordBuffer expected;
        const bool expectedBuilt =
            BuildKey(fields, indexes[i], i == 0, *record, kAllKeyFields, expected);
        VCM::CRecordBuffer key;
        const bool built = CTableImportPeerNative::BuildImportKey(
            schemaFields, schemaIndexes[i], i == 0, data, offsets, key);
        EXPECT_EQ(built, expectedBuilt);
        if (built) {
          EXPECT_EQ(RecordText(key), RecordText(expected));
        }
        ++indexesChecked;
      }
    }
  }
  EXPECT_GT(indexesChecked, 50);
}

// A row of fields {0 u32 id, 1 short text with `textOptions`, 2 time with option 0x1, 3 byte
// buffer}, and the index over `keyFields`.
struct TKeyCase {
  const char* name;
  std::vector<std::uint16_t> keyFields;
  bool primary;
  std::uint32_t textOptions;
  std::string text;
  bool withTime;
  bool built;
  std::string key;
};

TEST(ImportKeyTest, KeyFieldsFollowTheKeyRules) {
  const std::string idBytes("\0\0\0\x2a", 4);
  const TKeyCase cases[] = {
      {"integer", {0}, true, 0, "Ab", false, true, idBytes},
      {"text as stored", {1}, false, 0, "Ab", false, true, "Ab"},
      {"text lower-cased", {0, 1}, false, 0x2, "AbC", false, true, idBytes + "abc"},
      {"empty text in the primary key", {1}, true, 0x1, "", false, true, std::string(1, '\0')},
      {"empty text stops a secondary key", {0, 1}, false, 0x1, "", false, false, ""},
      {"empty text without option 0x1", {1}, false, 0, "", false, true, std::string(1, '\0')},
      {"null time stops a secondary key", {2}, false, 0, "x", false, false, ""},
      {"byte buffer with its length", {3}, false, 0, "x", false, true, std::string("\0\0\0\x02zz", 6)},
  };
  for (const TKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CArray<TSchemaField> fields;
    fields.Add(TSchemaField{"id", FieldType::UInt32, 0});
    fields.Add(TSchemaField{"name", FieldType::String1, c.textOptions});
    fields.Add(TSchemaField{"when", FieldType::Timestamp, kFieldOptionNoEmptyKeys});
    fields.Add(TSchemaField{"blob", FieldType::Binary, 0});
    TSchemaIndex index;
    for (const std::uint16_t field : c.keyFields) index.Fields.Add(field);
    VCM::CRecordBuffer data;
    CArray<std::uint32_t> offsets;
    offsets.Add(data.GetLength());
    data.WriteUInt32(42);
    offsets.Add(data.GetLength());
    data.WriteString1(c.text);
    offsets.Add(data.GetLength());
    wxDateTime time;
    VCM::SetInvalidDateTime(time);
    VCM::WriteDateTimeToRecord(time, data);
    offsets.Add(data.GetLength());
    VCM::CByteBuffer blob;
    blob.SetData("zz", 2);
    data.WriteByteBuffer(blob);
    VCM::CRecordBuffer key;
    EXPECT_EQ(CTableImportPeerNative::BuildImportKey(fields, index, c.primary, data, offsets, key),
              c.built);
    if (c.built) {
      EXPECT_EQ(RecordText(key), c.key);
    }
  }
}

TEST(ImportKeyTest, MalformedRowsAndDefinitionsAreRefused) {
  CArray<TSchemaField> fields;
  fields.Add(TSchemaField{"id", FieldType::UInt32, 0});
  fields.Add(TSchemaField{"name", FieldType::String1, 0});
  VCM::CRecordBuffer data;
  data.WriteUInt32(7);
  data.WriteUInt8(9);  // a text length running past the end
  CArray<std::uint32_t> offsets;
  offsets.Add(0);
  offsets.Add(4);
  VCM::CRecordBuffer key;
  TSchemaIndex text;
  text.Fields.Add(1);
  EXPECT_THROW(CTableImportPeerNative::BuildImportKey(fields, text, true, data, offsets, key),
               VCM::EDataCorruption);
  TSchemaIndex unknownField;
  unknownField.Fields.Add(5);
  EXPECT_THROW(
      CTableImportPeerNative::BuildImportKey(fields, unknownField, true, data, offsets, key),
      EArrayIndexOutOfRange);
  offsets.RemoveAt(1);  // no value put for field 1
  EXPECT_THROW(CTableImportPeerNative::BuildImportKey(fields, text, true, data, offsets, key),
               EArrayIndexOutOfRange);
}

TEST(ImportKeyTest, ALongKeyIsCutToTheEngineLimit) {
  CArray<TSchemaField> fields;
  CArray<std::uint32_t> offsets;
  VCM::CRecordBuffer data;
  TSchemaIndex index;
  for (std::uint16_t f = 0; f < 3; ++f) {
    fields.Add(TSchemaField{"t" + std::to_string(f), FieldType::String1, 0});
    offsets.Add(data.GetLength());
    data.WriteString1(std::string(60, static_cast<char>('a' + f)));
    index.Fields.Add(f);
  }
  VCM::CRecordBuffer key;
  ASSERT_TRUE(CTableImportPeerNative::BuildImportKey(fields, index, true, data, offsets, key));
  EXPECT_EQ(RecordText(key), std::string(60, 'a') + std::string(60, 'b') + std::string(7, 'c'));
}

// Stored-procedure indexes get no B-tree: for a table of the system's schemas its compiled list
// tells them apart, for any other table the first definition without key fields ends the
// ordinary ones.
TEST(ImportKeyTest, OnlyOrdinaryIndexesGetBTrees) {
  KORVAN::Test::TempDir dir;
  const std::unique_ptr<CDatabase> database = CDatabase::CreateFromConnectionString(
      "type=native;create=1;path=" + QuoteConnectionValue((dir / "db").string()));
  ASSERT_NE(database, nullptr);
  const auto withFields = [](std::vector<std::vector<std::uint16_t>> lists) {
    CArray<TSchemaIndex> indexes;
    for (const auto& list : lists) {
      TSchemaIndex index;
      for (const std::uint16_t field : list) index.Fields.Add(field);
      indexes.Add(index);
    }
    return indexes;
  };
  // Tables of the system, with the definitions a dump of them carries: every entry of the
  // compiled list. "filerev" has one ordinary index, then procedure indexes with and without
  // fields; "streamdata" has procedure indexes with key fields (and duplicates) after them.
  for (const auto& [name, ordinary] : {std::pair<const char*, std::int32_t>{"filerev", 1},
                                       {"streamdata", -1}}) {
    SCOPED_TRACE(name);
    std::unique_ptr<CTable> table;
    for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
      if (std::string(entry.StoredName) == name) table = entry.CreateTable(*database);
    }
    ASSERT_NE(table, nullptr);
    const CArray<TSchemaIndex> indexes = SchemaIndexesOf(table->GetIndexes());
    const std::int32_t expected =
        ordinary >= 0 ? ordinary : CountOrdinaryIndexes(table->GetIndexes());
    ASSERT_LT(expected, indexes.GetCount());
    EXPECT_EQ(CTableImportPeerNative::CountIndexBTrees(*database, name, indexes), expected);
  }
  EXPECT_EQ(CTableImportPeerNative::CountIndexBTrees(*database, "other",
                                                     withFields({{0}, {1}, {}, {2}})),
            2);
  EXPECT_EQ(CTableImportPeerNative::CountIndexBTrees(*database, "other", withFields({{0}, {1}})),
            2);
}

// ---- a peer on a database -----------------------------------------------------------------

class CTableImportPeerNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_database = CDatabase::CreateFromConnectionString(
        "type=native;create=1;logtableops=1;path=" + QuoteConnectionValue((m_dir / "db").string()));
    ASSERT_NE(m_database, nullptr);
    // "item": {0 id, 1 owner with option 0x1}; primary key id, a second index on owner.
    m_fields.Add(TSchemaField{"id", FieldType::UInt32, 0});
    m_fields.Add(TSchemaField{"owner", FieldType::UInt32, kFieldOptionNoEmptyKeys});
    TSchemaIndex primary;
    primary.Fields.Add(0);
    m_indexes.Add(primary);
    TSchemaIndex byOwner;
    byOwner.Fields.Add(1);
    byOwner.Duplicates = 1;
    m_indexes.Add(byOwner);
  }

  TDB::CDatabase& Engine() { return *static_cast<CDatabaseNative&>(*m_database).GetEngine(); }

  std::unique_ptr<CTableImportPeer> MakePeer(CTransaction& transaction, bool revisionTable = false,
                                             std::uint32_t nextAutoInc = 0) {
    return std::unique_ptr<CTableImportPeer>(m_database->CreateImportPeer(
        &transaction, "item", revisionTable, m_fields, m_indexes, nextAutoInc != 0, nextAutoInc));
  }

  void Import(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows,
              std::uint32_t nextAutoInc = 0) {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    const std::unique_ptr<CTableImportPeer> peer = MakePeer(transaction, false, nextAutoInc);
    for (const auto& [id, owner] : rows) {
      peer->BeginRecord();
      peer->PutUInt32(id);
      peer->PutUInt32(owner);
      peer->EndRecord();
    }
    peer->WriteSchema();
    transaction.Commit();
  }

  // The first u32 of every entry's data (primary) or key (index), in key order.
  std::vector<std::uint32_t> Entries(const std::string& btree, bool fromKey) {
    TDB::CBTreeTable table(Engine(), btree, 0);
    table.Open(nullptr);
    TDB::CTablePosition position(table, nullptr);
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    std::vector<std::uint32_t> values;
    for (int mode = TDB::CBTreeTable::kSeekFirst;
         table.Find(mode, &position, position.page, key, data, false);
         mode = TDB::CBTreeTable::kSeekNext) {
      VCM::CRecordBuffer& from = fromKey ? key : data;
      from.SetReadPosition(0);
      values.push_back(from.ReadUInt32());
    }
    return values;
  }

  KORVAN::Test::TempDir m_dir;
  std::unique_ptr<CDatabase> m_database;
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
};

TEST_F(CTableImportPeerNativeTest, AnImportReplacesTheRowsAndLeavesEmptyOwnersOutOfTheIndex) {
  Import({{1, 10}, {2, 20}, {3, 30}});
  Import({{9, 0}, {4, 7}, {5, 7}});
  EXPECT_EQ(Entries("item", false), (std::vector<std::uint32_t>{4, 5, 9}));
  // Owner 0 (option 0x1) has no index entry; duplicates keep one entry each.
  EXPECT_EQ(Entries("item_1", true), (std::vector<std::uint32_t>{7, 7}));
  // The index entries carry the primary key.
  EXPECT_EQ(Entries("item_1", false), (std::vector<std::uint32_t>{4, 5}));
}

// Also when the primary key allows duplicates: its unique suffix draws from the same counter.
TEST_F(CTableImportPeerNativeTest, AnAutoIncrementTableKeepsItsIdsAndTheGivenNextValue) {
  for (const std::uint16_t duplicates : {0, 1}) {
    SCOPED_TRACE(duplicates);
    m_indexes[0].Duplicates = duplicates;
    Import({{50, 1}, {8, 2}}, 77);
    std::vector<std::uint32_t> ids = Entries("item", false);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{8, 50}));
    TDB::CBTreeTable table(Engine(), "item", TDB::CBTreeTable::kAutoNumber);
    table.Open(nullptr);
    TDB::CTablePosition position(table, nullptr);
    TDB::CPageRef root;
    table.GetPageRef(&position, root, table.GetRootPage(), false, false);
    EXPECT_EQ(root.GetParent(), 77u);
  }
}

TEST_F(CTableImportPeerNativeTest, WriteSchemaRecordsTheDefinitionsForTheTableId) {
  Import({{1, 1}});
  const std::uint32_t id = Engine().FindTable("item", nullptr);
  ASSERT_NE(id, 0u);
  CArray<TSchemaField> fields;
  CArray<TSchemaIndex> indexes;
  ReadCatalogueRows(Engine(), nullptr, id, fields, indexes);
  ASSERT_EQ(fields.GetCount(), 2);
  EXPECT_EQ(fields[1].Name, "owner");
  EXPECT_EQ(fields[1].Options, kFieldOptionNoEmptyKeys);
  ASSERT_EQ(indexes.GetCount(), 2);
  EXPECT_EQ(indexes[1].Duplicates, 1);
}

TEST_F(CTableImportPeerNativeTest, AnOrdinaryTableHasNoRevisionStreams) {
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  const std::unique_ptr<CTableImportPeer> peer = MakePeer(transaction);
  EXPECT_EQ(peer->CreateRevisionStream(1, 1, 1), nullptr);
  transaction.Abort();
}

}  // namespace
}  // namespace KORVAN::VDB
