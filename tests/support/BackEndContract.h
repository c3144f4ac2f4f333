#pragma once
// The back-end contract: what every database back end must do for tables, iterators and
// transactions, written once as a parameterised suite. A back end's test file instantiates it
// with a factory that opens an empty database of that back end:
//
//   INSTANTIATE_TEST_SUITE_P(SQLite, BackEndContractTest,
//                            ::testing::Values(BackEndUnderTest{"SQLite", &OpenSQLiteIn}),
//                            BackEndContractName);
//
// The suite runs on CContractTable and checks only behaviour the back ends share: key order of
// numbers and of plain ASCII names, positions and upward and downward key filters over one or two
// key fields (a key of several fields is compared as a whole, in key order), record limits under
// a filter, how long a key filter lasts, reads after GetEqual within the equal keys, and lookups
// inside a transaction that see its own changes on every index, with the table's record cache on
// (a cached back end may hold such a change back, unwritten), and a commit that fails leaving
// nothing of its transaction in a table's record cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/ContractTable.h"
#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VDB::Test {

// Opens a new, empty database of the back end with its files in `folder`, which outlives it.
using OpenBackEnd = std::unique_ptr<CDatabase> (*)(const std::filesystem::path& folder);

struct BackEndUnderTest {
  const char* name;
  OpenBackEnd open;
  // The back end keeps dates to the whole second (SQLite stores them as text without
  // milliseconds); the date check then expects the written date without its milliseconds.
  bool wholeSecondDates = false;
  // Filtered reads backwards as the native engine does them: GetLast answers false under an
  // Upward or Downward filter, and GetPrev steps to the next smaller key whatever the filter's
  // own order. The SQL back ends instead read the filter's order reversed.
  bool nativeFilterReads = false;
  // GetEqual ends the key filter whenever it is called, as the native engine's does. The SQL
  // back ends end it only when the lookup replaces a query with a row in hand (a filtered walk
  // in progress); a lookup made with no such query leaves the filter for the next GetFirst.
  bool everyGetEqualEndsTheFilter = false;
  // The back end's table names carry the database's table-name prefix (ODBC): a table's name
  // ends with its base name instead of being equal to it.
  bool prefixedNames = false;
  // Null when the back end can run here; otherwise answers why not, and every test of the suite
  // is skipped with that text (a back end that needs a server the run did not start).
  const char* (*unavailable)() = nullptr;
  // Arranges that the transaction's next commit fails and commits nothing (a dropped
  // connection, a refusing commit hook); null when the back end offers no way to.
  void (*breakCommit)(CDatabase& database, CTransaction& transaction) = nullptr;
};

inline void PrintTo(const BackEndUnderTest& backEnd, std::ostream* out) { *out << backEnd.name; }

std::string BackEndContractName(const ::testing::TestParamInfo<BackEndUnderTest>& info);

class BackEndContractTest : public ::testing::TestWithParam<BackEndUnderTest> {
 protected:
  // Defined in BackEndContract.cpp, with the tests: a binary that instantiates the suite links
  // that object, and with it every test of the suite.
  void SetUp() override;
  void TearDown() override;

  CDatabase& Database() { return *m_database; }
  CContractTable& Table() { return *m_table; }

  // Adds records with these groups and names in one committed transaction; answers their ids.
  std::vector<std::uint32_t> AddItems(
      std::initializer_list<std::pair<std::uint32_t, const char*>> items);
  // The names of the table's records in the order of an index, read without a transaction.
  std::vector<std::string> ReadNames(std::int32_t index);
  // Looks a record up by name, in the transaction or without one.
  bool FindName(const char* name, CTransaction* transaction = nullptr,
                TContractRecord* found = nullptr);

 private:
  std::unique_ptr<KORVAN::Test::TempDir> m_folder;
  std::unique_ptr<CDatabase> m_database;
  std::unique_ptr<CContractTable> m_table;
};

}  // namespace KORVAN::VDB::Test
