/*
 * Opens item and pair tables through the native peer and checks what creating, reopening and
 * dropping them leaves in the database. The tests drive a table object, then look past it, reading
 * the table directory and the "$schema" and "$indexes" rows as raw bytes. A table's id, found
 * through the directory, is the prefix of its catalogue keys, so key checks start from that
 * lookup. Some tests first remove catalogue rows through the engine and commit that before opening
 * the table again.
 */
#include "vdb_native/CTablePeerNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"
#include "vdb/CIterator.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Exceptions.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/NativeCatalogue.h"
#include "vdb_native/NativeTestTables.h"

namespace KORVAN::VDB::NativeTest {
namespace {

class CTablePeerNativeTest : public NativePeerTest {
 protected:
  CTablePeerNative& Peer(CTable& table) { return static_cast<CTablePeerNative&>(*table.GetPeer()); }
  // The table directory's option word of a B-tree (u32 root, then u16 options).
  std::uint16_t DirectoryOptions(const std::string& name) {
    // The directory is the table with the empty name, keyed by table name as plain bytes. Row
    // bytes 0 0 0 9 0 2 mean root 9 and options 0x2.
    for (const Entry& entry : Entries("")) {
      if (std::string(entry.first.begin(), entry.first.end()) == name) {
        return static_cast<std::uint16_t>(entry.second[4] << 8 | entry.second[5]);
      }
    }
    // Zero is also a valid option word, the one expected of "t_1", so a missing table has to be
    // recorded as a failure here to be noticed.
    ADD_FAILURE() << name << " is not in the directory";
    return 0;
  }
};

// Big-endian table id, then a big-endian u32 row number with just its low byte filled: id 258 and
// number 3 give 0 0 1 2 0 0 0 3. In this form byte order is numeric order, so a table's rows list
// together and by number.
Bytes CatalogueKey(std::uint32_t tableId, std::uint8_t number) {
  return Bytes{static_cast<std::uint8_t>(tableId >> 24), static_cast<std::uint8_t>(tableId >> 16),
               static_cast<std::uint8_t>(tableId >> 8),  static_cast<std::uint8_t>(tableId),
               0,
               0,
               0,
               number};
}

// Index 0 takes the bare table name and index n adds "_n". Option bit 0x2 falls on "t_2", the
// index whose catalogue row has Duplicates set to 1.
TEST_F(CTablePeerNativeTest, EachOrdinaryIndexGetsABTreeAndTheProcedureIndexNone) {
  CItemTable table(Database());
  OpenTable(table);
  EXPECT_EQ(table.GetName(), "t");
  for (const char* name : {"t", "t_1", "t_2"}) EXPECT_TRUE(TableExists(name)) << name;
  EXPECT_FALSE(TableExists("t_3"));
  EXPECT_EQ(DirectoryOptions("t"), 0x1);
  EXPECT_EQ(DirectoryOptions("t_1"), 0x0);
  EXPECT_EQ(DirectoryOptions("t_2"), 0x2);
}

TEST_F(CTablePeerNativeTest, NewTableWritesCatalogueRowsThatMatchTheirBytes) {
  CItemTable table(Database());
  OpenTable(table);
  const std::uint32_t id = Peer(table).GetTableId();
  ASSERT_EQ(id, Engine().FindTable("t", nullptr));

  // A schema row is name length, name, u32 type and u16 options. "Tag" is 3, its letters, type 0 0
  // 0 3 and options 0 1, ten bytes in all.
  const std::vector<Entry> schema{
      {CatalogueKey(id, 0), {2, 'I', 'd', 0, 0, 0, 3, 0, 0}},
      {CatalogueKey(id, 1), {1, 'A', 0, 0, 0, 4, 0, 0}},
      {CatalogueKey(id, 2), {1, 'B', 0, 0, 0, 4, 0, 0}},
      {CatalogueKey(id, 3), {3, 'T', 'a', 'g', 0, 0, 0, 3, 0, 1}},
      {CatalogueKey(id, 4), {4, 'N', 'o', 't', 'e', 0, 0, 0, 4, 0, 0}},
  };
  EXPECT_EQ(Entries("$schema"), schema);
  // The stored-procedure index has its row like any other.
  const std::vector<Entry> indexes{
      {CatalogueKey(id, 0), {0, 1, 0, 0, 0}},
      {CatalogueKey(id, 1), {0, 2, 0, 0, 1, 0, 2}},
      {CatalogueKey(id, 2), {0, 1, 1, 0, 3}},
      {CatalogueKey(id, 3), {0, 1, 0, 0, 3}},
  };
  // An index row is a u16 field count, a duplicates byte and a u16 number per field: 0 2 0 0 1 0 2
  // means two fields, no duplicates, fields 1 and 2.
  EXPECT_EQ(Entries("$indexes"), indexes);

  CArray<TSchemaField> fields;
  CArray<TSchemaIndex> readIndexes;
  ReadCatalogueRows(Engine(), nullptr, id, fields, readIndexes);
  ASSERT_EQ(fields.GetCount(), 5);
  EXPECT_EQ(fields[3].Name, "Tag");
  EXPECT_EQ(fields[3].Type, FieldType::UInt32);
  EXPECT_EQ(fields[3].Options, 1u);
  ASSERT_EQ(readIndexes.GetCount(), 4);
  ASSERT_EQ(readIndexes[1].Fields.GetCount(), 2);
  EXPECT_EQ(readIndexes[1].Fields[1], 2);
  EXPECT_EQ(readIndexes[2].Duplicates, 1);
}

TEST_F(CTablePeerNativeTest, CatalogueRowsShorterThanTheirLayoutAreCorruption) {
  // The first row lacks even the length byte, the second promises three letters and holds two, and
  // the third stops after one of the two option bytes.
  const Bytes rows[] = {{}, {3, 'T', 'a'}, {1, 'A', 0, 0, 0, 4, 0}};
  for (const Bytes& row : rows) {
    VCM::CRecordBuffer data;
    data.SetData(row.data(), static_cast<std::uint32_t>(row.size()));
    EXPECT_THROW(ReadSchemaRow(data), VCM::EDataCorruption);
  }
  // Two fields need 2 + 1 + 2 * 2 = 7 bytes; with 6, the last field number is cut in half.
  const Bytes indexRow{0, 2, 0, 0, 1, 0};
  VCM::CRecordBuffer data;
  data.SetData(indexRow.data(), static_cast<std::uint32_t>(indexRow.size()));
  EXPECT_THROW(ReadIndexRow(data), VCM::EDataCorruption);
}

TEST_F(CTablePeerNativeTest, ReopeningAnExistingTableWritesNoCatalogueRows) {
  {
    CItemTable table(Database());
    OpenTable(table);
  }
  // Read before the delete: the count of 5 checked at the end proves that the first open wrote
  // rows, without which an empty catalogue would show nothing.
  const std::vector<Entry> schema = Entries("$schema");
  // Rows that differ from the table's lists stay as they are: Open does not compare them.
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  DeleteCatalogueRows(Engine(), *CTablePeerNative::EngineTransaction(&transaction),
                      Engine().FindTable("t", nullptr));
  transaction.Commit();
  CItemTable again(Database());
  OpenTable(again);
  EXPECT_TRUE(Entries("$schema").empty());
  EXPECT_EQ(schema.size(), 5u);
}

TEST_F(CTablePeerNativeTest, MissingIndexCatalogueIsCreatedAndTheTableRowsRewritten) {
  CPairTable other(Database());
  OpenTable(other);
  {
    CItemTable table(Database());
    OpenTable(table);
  }
  const std::vector<Entry> schema = Entries("$schema");
  ASSERT_EQ(schema.size(), 8u);
  {
    // Take the item table's "$schema" rows and the whole "$indexes" away behind the peer's back.
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    TDB::CTransaction* engine = CTablePeerNative::EngineTransaction(&transaction);
    DeleteCatalogueRows(Engine(), *engine, Engine().FindTable("t", nullptr));
    {
      // A B-tree object made without a name is the directory itself; removing a record there makes
      // that table unknown by name. The block ends the position before the commit.
      TDB::CBTreeTable directory(Engine());
      TDB::CTablePosition position(directory, engine);
      VCM::CRecordBuffer key;
      key.WriteKeyString(kIndexesTableName);
      VCM::CRecordBuffer data;
      ASSERT_TRUE(directory.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key,
                                 data, true));
      directory.DeleteRecord(&position, position.page, true);
    }
    transaction.Commit();
  }
  ASSERT_FALSE(TableExists("$indexes"));
  ASSERT_EQ(Entries("$schema").size(), 3u);
  CItemTable table(Database());
  OpenTable(table);
  // The item table's rows are back beside the pair table's, which were left alone.
  EXPECT_EQ(Entries("$schema"), schema);
  const std::vector<Entry> indexes = Entries("$indexes");
  // Four, not five: the pair table's single index row went with the old "$indexes", and opening
  // the item table restores just its own.
  ASSERT_EQ(indexes.size(), 4u);
  EXPECT_EQ(indexes[0].first, CatalogueKey(Engine().FindTable("t", nullptr), 0));
}

TEST_F(CTablePeerNativeTest, OpeningAMissingTableWithoutATransactionFailsWith1027) {
  CItemTable table(Database());
  try {
    table.Open();
    FAIL() << "opened";
  } catch (const TDB::EDatabaseError& error) {
    EXPECT_EQ(error.GetCode(), 1027);
    EXPECT_EQ(error.GetMessage(), "Unable to create table without transaction");
  }
  EXPECT_FALSE(table.IsOpen());
  EXPECT_FALSE(TableExists("t"));
}

TEST_F(CTablePeerNativeTest, OpenOnAnOpenPeerAnswersFalse) {
  CItemTable table(Database());
  OpenTable(table);
  EXPECT_FALSE(table.GetPeer()->Open({}, nullptr, false, false));
  // An empty name asks about the peer's own table, while a given name can be that of an index
  // tree.
  EXPECT_TRUE(table.GetPeer()->Exists(nullptr, {}));
  EXPECT_TRUE(table.GetPeer()->Exists(nullptr, "t_2"));
  EXPECT_FALSE(table.GetPeer()->Exists(nullptr, "t_3"));
}

TEST_F(CTablePeerNativeTest, DropRemovesEveryBTreeAndTheCatalogueRows) {
  CPairTable other(Database());
  OpenTable(other);
  CItemTable table(Database());
  OpenTable(table);
  {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&table, 0, &transaction);
    TItem item = Item("a", "b", 3);
    iterator.Add(item);
    iterator.Close();
    transaction.Commit();
  }
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  table.GetPeer()->Drop(&transaction);
  transaction.Commit();
  for (const char* name : {"t", "t_1", "t_2"}) EXPECT_FALSE(TableExists(name)) << name;
  EXPECT_EQ(table.GetName(), "");
  // Only the other table's rows are left.
  EXPECT_EQ(Entries("$schema").size(), 3u);
  EXPECT_EQ(Entries("$indexes").size(), 1u);
}

// A table opened unlogged is a revision-data table: Drop leaves it alone.
class CUnloggedItemTable : public CItemTable {
 public:
  using CItemTable::CItemTable;
  bool OpenUnlogged(CTransaction* transaction) { return OpenPeer({}, transaction, false, true); }
};

TEST_F(CTablePeerNativeTest, DropOfAnUnloggedTableDoesNothing) {
  CUnloggedItemTable table(Database());
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  ASSERT_TRUE(table.OpenUnlogged(&transaction));
  table.GetPeer()->Drop(&transaction);
  transaction.Commit();
  EXPECT_TRUE(TableExists("t"));
  EXPECT_EQ(table.GetName(), "t");
  // Bit 0x8 shows that the table really was created unlogged, so its survival is not that of an
  // ordinary table. The mask ignores the other option bits.
  EXPECT_EQ(DirectoryOptions("t") & 0x8, 0x8);
}

TEST_F(CTablePeerNativeTest, NextAutoIncValueNumbersTheNextRecord) {
  CItemTable table(Database());
  OpenTable(table);
  CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
  // The value set counts as the last number taken: after 41 the next record gets 42, which Add
  // writes back into the item.
  table.GetPeer()->SetNextAutoIncValue(&transaction, 41);
  CIterator iterator(&table, 0, &transaction);
  TItem item = Item("a", "b", 1);
  iterator.Add(item);
  EXPECT_EQ(item.Id, 42u);
  iterator.Close();
  transaction.Commit();
}

}  // namespace
}  // namespace KORVAN::VDB::NativeTest
