#pragma once
// The stored-query contract: every stored-procedure index of the record catalogue, run with
// CIterator::Execute on one back end over the same fixture rows (with rows each procedure must
// leave out), gives the rows, in the order, and leaves the tables that the index's C++ form
// (CStoredQuery) gives and leaves on SQLite's ordinary tables. A back end's test file
// instantiates it with a factory that opens an empty database of that back end:
//
//   INSTANTIATE_TEST_SUITE_P(SQLite, StoredQueryContractTest,
//                            ::testing::Values(StoredQueryBackEnd{"SQLite", &OpenSQLiteIn}),
//                            StoredQueryContractName);

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/BackEndContract.h"

namespace KORVAN::VDB::Test {

struct StoredQueryBackEnd {
  const char* name;
  OpenBackEnd open;  // a new, empty database in the folder; called once per fixture
  // Null when the back end can run here; otherwise answers why not (every test is skipped).
  const char* (*unavailable)() = nullptr;
  // The back end runs the SQLite texts and only their first statement (SQLite itself): the
  // rows a case lists for SQLite's text are expected, and revision data are not deleted.
  bool runsSQLiteFirstStatement = false;
  // Views are not opened; their procedures run the C++ form (the native back end).
  bool viewsUnopened = false;
  // Rows come in the order a query asks for, and in any order where it asks for none (a
  // server's query plans): those are compared as sets.
  bool ordersOnlyAsAsked = false;
  // LIKE and lower() fold the case of letters outside ASCII too (MySQL and MariaDB).
  bool foldsCaseOutsideAscii = false;
};

inline void PrintTo(const StoredQueryBackEnd& backEnd, std::ostream* out) { *out << backEnd.name; }

std::string StoredQueryContractName(const ::testing::TestParamInfo<StoredQueryBackEnd>& info);

class StoredQueryContractTest : public ::testing::TestWithParam<StoredQueryBackEnd> {
 protected:
  // Defined with the tests, so that a binary that instantiates the suite links them.
  void SetUp() override;
};

}  // namespace KORVAN::VDB::Test
