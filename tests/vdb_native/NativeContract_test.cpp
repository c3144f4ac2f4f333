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
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"
#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"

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

}  // namespace
}  // namespace KORVAN::VDB::Test
