// The round trip over the whole record catalogue: every table that is not a view is created, a
// record with every field set is written and read back through every ordinary index. Each back
// end instantiates the suite with its own database factory; here it runs on the in-memory one.

#include <gtest/gtest.h>

#include "vdb/tables/CatalogueChecks.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB::Test {
namespace {

class CatalogueRoundTripTest : public ::testing::TestWithParam<DatabaseFactory> {};

TEST_P(CatalogueRoundTripTest, EveryTableKeepsARecordWithEveryFieldSet) {
  const std::vector<TCatalogueEntry> catalogue = GetRecordTableCatalogue();
  ASSERT_FALSE(catalogue.empty());
  ExpectCatalogueRoundTrips(catalogue, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fake, CatalogueRoundTripTest, ::testing::Values(&MakeFakeDatabase));

}  // namespace
}  // namespace KORVAN::VDB::Test
