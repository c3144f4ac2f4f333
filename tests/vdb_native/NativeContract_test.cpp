// The shared suites on the native back end: the back-end contract, and the round trip of the
// whole record catalogue carried on through Update and Delete of every table's record.
//
// The native engine reads backwards under an upward or downward key filter as it always has
// (GetLast answers false, GetPrev steps to the next smaller key), and every GetEqual ends the
// key filter.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/BackEndContract.h"
#include "support/TempDir.h"
#include "tdb/CDatabase.h"
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/NativeCatalogue.h"

namespace KORVAN::VDB::Test {
namespace {

std::unique_ptr<CDatabase> OpenNativeIn(const std::filesystem::path& folder) {
  return CDatabase::CreateFromConnectionString(
      "type=native;path=" + QuoteConnectionValue((folder / "db").string()) +
      ";create=1;logtableops=1");
}

BackEndUnderTest Native() {
  BackEndUnderTest backEnd{"Native", &OpenNativeIn};
  backEnd.nativeFilterReads = true;
  backEnd.everyGetEqualEndsTheFilter = true;
  return backEnd;
}

INSTANTIATE_TEST_SUITE_P(Native, BackEndContractTest, ::testing::Values(Native()),
                         BackEndContractName);

// The catalogue checks ask for each new database without arguments: every one gets files of
// its own in a folder that outlives them all.
std::unique_ptr<CDatabase> MakeNativeDatabase() {
  static const KORVAN::Test::TempDir folder;
  static std::atomic<int> next{0};
  const std::filesystem::path own = folder / std::to_string(next++);
  std::filesystem::create_directory(own);
  return OpenNativeIn(own);
}

TEST(NativeCatalogueTest, EveryTableKeepsARecordWithEveryFieldSet) {
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  ASSERT_FALSE(catalogue.empty());
  ExpectCatalogueRoundTrips(catalogue, &MakeNativeDatabase);
}

TEST(NativeCatalogueTest, EveryTableUpdatesAndDeletesItsRecord) {
  ExpectCatalogueUpdatesAndDeletes(GetRecordTableCatalogue(), &MakeNativeDatabase);
}

// Every record table, opened on one native database, keeps its field and index lists in the
// catalogue rows, and gets one B-tree per ordinary index.
TEST(NativeCatalogueTest, EveryTableKeepsItsListsInTheCatalogueRows) {
  const std::unique_ptr<CDatabase> database = MakeNativeDatabase();
  TDB::CDatabase& engine = *static_cast<CDatabaseNative&>(*database).GetEngine();
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    SCOPED_TRACE(entry.StoredName);
    const std::unique_ptr<CTable> table = entry.CreateTable(*database);
    if (table->GetDescriptor().IsView) continue;
    ASSERT_TRUE(OpenInTransaction(*database, *table));
    const std::uint32_t id = engine.FindTable(entry.StoredName, nullptr);
    ASSERT_NE(id, 0u);
    for (std::int32_t i = 1; i < table->GetIndexCount(); ++i) {
      EXPECT_NE(engine.FindTable(std::string(entry.StoredName) + "_" + std::to_string(i), nullptr),
                0u);
    }
    CArray<TSchemaField> fields;
    CArray<TSchemaIndex> indexes;
    ReadCatalogueRows(engine, nullptr, id, fields, indexes);
    const TFieldEntry* expectedFields = table->GetFields();
    ASSERT_EQ(fields.GetCount(), CountFields(expectedFields));
    for (std::int32_t f = 0; f < fields.GetCount(); ++f) {
      EXPECT_EQ(fields[f].Name, expectedFields[f].Name);
      EXPECT_EQ(fields[f].Type, expectedFields[f].Type);
      EXPECT_EQ(fields[f].Options, expectedFields[f].Options & 0xFFFF);
    }
    const TIndexEntry* expectedIndexes = table->GetIndexes();
    ASSERT_EQ(indexes.GetCount(), CountIndexEntries(expectedIndexes));
    for (std::int32_t i = 0; i < indexes.GetCount(); ++i) {
      EXPECT_EQ(indexes[i].Duplicates != 0, expectedIndexes[i].Duplicates != 0);
      ASSERT_EQ(indexes[i].Fields.GetCount(), expectedIndexes[i].FieldCount);
      for (std::int32_t k = 0; k < indexes[i].Fields.GetCount(); ++k) {
        EXPECT_EQ(indexes[i].Fields[k], expectedIndexes[i].Fields[k]);
      }
    }
  }
}

}  // namespace
}  // namespace KORVAN::VDB::Test
