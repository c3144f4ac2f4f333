/*
 * Exercises the life cycle of a table handle and the metadata it reports, using recording peers so
 * that no real database is involved. A table starts closed, Open has its database create a peer,
 * and the peer writes its events as text to the database's log, which the tests compare word for
 * word. Index counts are steered by the hand-written lists below, which place a procedure or the
 * end entry where the count has to stop. Each test declares the database before its tables,
 * because a peer still writes to that log while it is being destroyed.
 */
#include "vdb/CTable.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ContractTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/RecordingPeers.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {
namespace {

using Test::CContractTable;
using Test::CRecordingDatabase;
using Test::EventLog;

// The entry with the null name ends the list and is not counted, so a table over it reports two
// fields.
constexpr TFieldEntry kTwoFields[] = {
    {"ID", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},
    {nullptr, FieldType::Bool, 0},
};

// Four ordinary indexes, a procedure at position 4, then an entry that looks ordinary again.
constexpr TIndexEntry kProcedureAtFour[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},     {1, 1, {1}, nullptr, nullptr, nullptr},
    {0, 2, {1, 0}, nullptr, nullptr, nullptr},  {1, 1, {0}, nullptr, nullptr, nullptr},
    {0, 1, {1}, "ByName", "SELECT 1", nullptr}, {0, 1, {0}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// No ordinary index; two procedures, the first without parameters, then the end.
constexpr TIndexEntry kProceduresOnly[] = {
    {0, 0, {}, "All", "SELECT 1", nullptr},
    {0, 1, {1}, "ByName", "SELECT 1", "SELECT 2"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// Table whose index list is chosen by the test, while descriptor and fields stay fixed. It keeps
// only the pointer, so the list has to outlive the table, as the namespace-scope arrays above do.
class CListTable : public CTable {
 public:
  CListTable(CDatabase& database, const TIndexEntry* indexes)
      : CTable(database), m_indexes(indexes) {}
  const TTableDescriptor& GetDescriptor() const override { return kDescriptor; }
  const TFieldEntry* GetFields() const override { return kTwoFields; }
  const TIndexEntry* GetIndexes() const override { return m_indexes; }

 private:
  static constexpr TTableDescriptor kDescriptor{"lists", false, false};
  const TIndexEntry* m_indexes;
};

TEST(CTableTest, OrdinaryIndexesEndAtTheFirstProcedureOrEmptyEntry) {
  CRecordingDatabase database;
  CListTable procedureAtFour(database, kProcedureAtFour);
  ASSERT_TRUE(procedureAtFour.Open());
  // The procedure at position 4 stops this count at 4, so the ordinary-looking entry behind it is
  // no index. CountIndexEntries passes both and stops at the end entry, which gives 6.
  EXPECT_EQ(procedureAtFour.GetIndexCount(), 4);
  EXPECT_EQ(procedureAtFour.GetFieldCount(), 2);
  EXPECT_EQ(CountIndexEntries(kProcedureAtFour), 6);

  // The first procedure starts with the same two zeros as the end entry and differs only in its
  // strings, so a walk that looked at the numbers alone would stop at once.
  CListTable proceduresOnly(database, kProceduresOnly);
  ASSERT_TRUE(proceduresOnly.Open());
  EXPECT_EQ(proceduresOnly.GetIndexCount(), 0);
  // The walk of the list still goes through both procedures to the end entry.
  EXPECT_EQ(CountIndexEntries(kProceduresOnly), 2);
}

TEST(CTableTest, OpenPassesNameTransactionAndIdsFlagWithUnloggedClear) {
  CRecordingDatabase database;
  CContractTable table(database);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(table.GetName(), "");
  EXPECT_EQ(table.GetTableName(), "");
  EXPECT_EQ(table.GetSchemaPrefix(), "");

  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  // The third argument arrives at the peer as keep=1; the unlogged flag is not passed and arrives
  // as 0.
  ASSERT_TRUE(table.Open("task_files", &transaction, true));
  EXPECT_EQ(database.log.back(), "table open task_files keep=1 unlogged=0");
  EXPECT_EQ(table.GetName(), "task_files");
  EXPECT_EQ(table.GetTableName(), "catalogue:task_files");
  EXPECT_EQ(table.GetSchemaPrefix(), "dbo.");
  EXPECT_EQ(table.GetIndexCount(), VDB::Test::kContractIndexCount);
  EXPECT_EQ(table.GetFieldCount(), VDB::Test::kContractFieldCount);
}

TEST(CTableTest, OpenWithoutANameUsesTheDescriptorName) {
  CRecordingDatabase database;
  CContractTable table(database);
  ASSERT_TRUE(table.Open());
  // The omitted name reaches the peer empty, which the log shows as "-". The peer then falls back
  // to the descriptor's name.
  EXPECT_EQ(database.log.back(), "table open - keep=0 unlogged=0");
  EXPECT_EQ(table.GetName(), CContractTable::kName);
}

TEST(CTableTest, OpenOnAnOpenTableKeepsThePeer) {
  CRecordingDatabase database;
  CContractTable table(database);
  ASSERT_TRUE(table.Open("first"));
  CTablePeer* peer = table.GetPeer();
  // With a copy of the log, the comparison at the end proves that the second Open neither created
  // nor opened a peer; it returns true and ignores the new name.
  const EventLog before = database.log;
  EXPECT_TRUE(table.Open("second"));
  EXPECT_EQ(table.GetPeer(), peer);
  EXPECT_EQ(table.GetName(), "first");
  EXPECT_EQ(database.log, before);
}

TEST(CTableTest, FailedPeerOpenDeletesThePeerAndLeavesTheTableClosed) {
  CRecordingDatabase database;
  database.tablePeersOpen = false;
  CContractTable table(database);
  EXPECT_FALSE(table.Open());
  EXPECT_FALSE(table.IsOpen());
  // The recording peer stores its name before it reports failure, so an empty name here means the
  // table no longer asks that peer.
  EXPECT_EQ(table.GetName(), "");
  EXPECT_EQ(database.log, (EventLog{"table open - keep=0 unlogged=0", "table destroyed"}));

  // The flag is read when a peer is created, so the retry gets a new peer that opens.
  database.tablePeersOpen = true;
  EXPECT_TRUE(table.Open());
}

TEST(CTableTest, CloseDeletesThePeerAndTheTableOpensAgain) {
  CRecordingDatabase database;
  CContractTable table(database);
  ASSERT_TRUE(table.Open());
  table.Close();
  // Closing twice is allowed: the second call has no peer left to delete.
  table.Close();
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(table.GetName(), "");
  EXPECT_EQ(database.log.back(), "table destroyed");
  EXPECT_TRUE(table.Open("again"));
  EXPECT_EQ(table.GetName(), "again");
}

TEST(CTableTest, FieldSizesFollowTheTypeCodes) {
  CRecordingDatabase database;
  CContractTable table(database);
  struct Case {
    std::int32_t field;
    std::uint32_t size;
  };
  // Types of variable length give the size of the C++ object that holds the value, not the length
  // of its data. The last two cases lie just outside the valid range, at -1 and at the field
  // count, and give 0.
  const Case cases[] = {
      {VDB::Test::kFieldFlag, 1},
      {VDB::Test::kFieldSmall, 1},
      {VDB::Test::kFieldMedium, 2},
      {VDB::Test::kFieldId, 4},
      {VDB::Test::kFieldStamp, 8},
      {VDB::Test::kFieldHash, 20},
      {VDB::Test::kFieldOwner, 20},
      {VDB::Test::kFieldName, sizeof(std::string)},
      {VDB::Test::kFieldText4, sizeof(std::string)},
      {VDB::Test::kFieldNumbers, sizeof(CArray<std::uint32_t>)},
      {VDB::Test::kFieldData, sizeof(VCM::CByteBuffer)},
      {VDB::Test::kFieldListing, sizeof(VCM::CDirectoryData)},
      {VDB::Test::kFieldPath, sizeof(VCM::CFilePath)},
      {VDB::Test::kFieldProperties, sizeof(VCM::CPropertyList)},
      {VDB::Test::kFieldIntegrations, sizeof(CArray<VCM::TIntegration>)},
      {VDB::Test::kFieldListing2, sizeof(VCM::CDirectoryData2)},
      {-1, 0},
      {VDB::Test::kContractFieldCount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(table.GetFieldSize(c.field), c.size);
  }
  EXPECT_EQ(GetFieldTypeSize(FieldType::Reserved17), 0u);
  EXPECT_EQ(GetFieldTypeSize(FieldType::Reserved18), 0u);
  EXPECT_EQ(GetFieldTypeSize(static_cast<FieldType>(40)), 0u);
}

TEST(CTableTest, DestroyingAnOpenTableDeletesItsPeer) {
  CRecordingDatabase database;
  {
    // The inner scope ends the table's life while the database and its log still exist, so the
    // event from the destructor can be read afterwards.
    CContractTable table(database);
    ASSERT_TRUE(table.Open());
  }
  EXPECT_EQ(database.log.back(), "table destroyed");
}

}  // namespace
}  // namespace KORVAN::VDB
