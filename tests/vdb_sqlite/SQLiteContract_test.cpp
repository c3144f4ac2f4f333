// The shared suites on the SQLite back end: the back-end contract, and the round trip of the
// whole record catalogue, here carried on through Update and Delete of every table's record.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/BackEndContract.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_sqlite/SQLiteDatabaseFixture.h"

namespace KORVAN::VDB::Test {
namespace {

std::unique_ptr<CDatabase> OpenSQLiteIn(const std::filesystem::path& folder) {
  return SQLiteTest::OpenDatabase(Platform::GetSystemClock(), SQLiteTest::ConnectionText(folder));
}

INSTANTIATE_TEST_SUITE_P(SQLite, BackEndContractTest,
                         ::testing::Values(BackEndUnderTest{"SQLite", &OpenSQLiteIn, true}),
                         BackEndContractName);

// The catalogue checks ask for each new database without arguments: every one gets files of
// its own in a folder that outlives them all.
std::unique_ptr<CDatabase> MakeSQLiteDatabase() {
  static const KORVAN::Test::TempDir folder;
  static std::atomic<int> next{0};
  const std::filesystem::path own = folder / std::to_string(next++);
  std::filesystem::create_directory(own);
  return OpenSQLiteIn(own);
}

TEST(SQLiteCatalogueTest, EveryTableKeepsARecordWithEveryFieldSet) {
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  ASSERT_FALSE(catalogue.empty());
  ExpectCatalogueRoundTrips(catalogue, &MakeSQLiteDatabase, true);
}

// Gives `to` the values of `from` in the primary key's fields.
void CopyPrimaryKey(const CTable& table, const TRecordBase& from, TRecordBase& to) {
  const TIndexEntry& key = table.GetIndexes()[0];
  for (std::int32_t i = 0; i < key.FieldCount; ++i)
    CopyField(table.GetFields(), key.Fields[i], from, to);
}

// A new record of the entry holding `from`'s values of the primary key's fields.
std::unique_ptr<TRecordBase> WithPrimaryKeyOf(const TCatalogueEntry& entry, const CTable& table,
                                              const TRecordBase& from) {
  std::unique_ptr<TRecordBase> record = entry.CreateRecord();
  CopyPrimaryKey(table, from, *record);
  return record;
}

TEST(SQLiteCatalogueTest, EveryTableUpdatesAndDeletesItsRecord) {
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    SCOPED_TRACE(entry.StoredName);
    const std::unique_ptr<CDatabase> database = MakeSQLiteDatabase();
    ASSERT_NE(database, nullptr);
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    if (table->GetDescriptor().IsView || entry.CreateRecord == nullptr) continue;
    ASSERT_TRUE(table->Open());
    const TFieldEntry* fields = table->GetFields();

    const std::unique_ptr<TRecordBase> written = entry.CreateRecord();
    FillEveryField(fields, *written, 1);
    TruncateDatesToSeconds(fields, *written);
    {
      CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
      CIterator(table.get(), 0, &transaction).Add(*written);
      transaction.Commit();
    }

    // Every field but the primary key's takes another value.
    const std::unique_ptr<TRecordBase> changed = entry.CreateRecord();
    FillEveryField(fields, *changed, 2);
    TruncateDatesToSeconds(fields, *changed);
    CopyPrimaryKey(*table, *written, *changed);
    {
      CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
      CIterator(table.get(), 0, &transaction).Update(*changed);
      transaction.Commit();
    }
    const std::unique_ptr<TRecordBase> read = WithPrimaryKeyOf(entry, *table, *written);
    ASSERT_TRUE(CIterator(table.get(), 0).GetEqual(*read));
    ExpectSameFields(fields, *changed, *read, std::string(entry.StoredName) + " update");

    {
      CTransaction transaction(*database, CTransaction::kDefaultTimeoutMs);
      CIterator(table.get(), 0, &transaction).Delete(*changed);
      transaction.Commit();
    }
    const std::unique_ptr<TRecordBase> gone = WithPrimaryKeyOf(entry, *table, *written);
    EXPECT_FALSE(CIterator(table.get(), 0).GetEqual(*gone));
    EXPECT_FALSE(CIterator(table.get(), 0).GetFirst(*gone));
  }
}

}  // namespace
}  // namespace KORVAN::VDB::Test
