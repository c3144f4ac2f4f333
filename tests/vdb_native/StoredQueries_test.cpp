// The stored-procedure indexes on the back ends that run them differently: SQLite runs each
// index's SQL text, and the native back end answers Execute with the index's C++ form
// (CStoredQuery); both are held to the stored-query contract. The C++ form's LIKE and case
// folding are checked against SQLite's own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "support/StoredQueryContract.h"
#include "vdb/CDatabase.h"
#include "vdb/CStoredQuery.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VDB::Test {
namespace {

std::unique_ptr<CDatabase> OpenSQLite(const std::filesystem::path& folder) {
  return CDatabase::CreateFromConnectionString(
      "type=sqlite;path=" + QuoteConnectionValue((folder / "x").string()) + ";create=1");
}

// The path and the log path name files, not folders: "x.tdf", "x.tlf" and the others, inside
// the folder.
std::unique_ptr<CDatabase> OpenNative(const std::filesystem::path& folder) {
  const std::string path = QuoteConnectionValue((folder / "x").string());
  return CDatabase::CreateFromConnectionString("type=native;path=" + path + ";logpath=" + path +
                                               ";create=1");
}

StoredQueryBackEnd SQLiteQueries() {
  StoredQueryBackEnd backEnd{"SQLite", &OpenSQLite};
  backEnd.runsSQLiteFirstStatement = true;
  return backEnd;
}

StoredQueryBackEnd NativeQueries() {
  StoredQueryBackEnd backEnd{"Native", &OpenNative};
  backEnd.viewsUnopened = true;
  return backEnd;
}

INSTANTIATE_TEST_SUITE_P(Local, StoredQueryContractTest,
                         ::testing::Values(SQLiteQueries(), NativeQueries()),
                         StoredQueryContractName);

// Like and the ASCII folding against SQLite's own LIKE and lower().
TEST(StoredQueries, LikeAndLowerFoldAsSQLiteDoes) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
  auto ask = [&](const char* sql, const std::string& a, const std::string& b) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const bool answer = sqlite3_column_int(statement, 0) != 0;
    sqlite3_finalize(statement);
    return answer;
  };
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},
      {"", "%"},
      {"a", ""},
      {"abc", "ABC"},
      {"abc", "a%"},
      {"abc", "%c"},
      {"abc", "%b%"},
      {"abc", "a_c"},
      {"abc", "a__c"},
      {"abc", "%%c%"},
      {"aXbXc", "%x%c"},
      {"ab", "a%b%"},
      {"mississippi", "%iss%ppi"},
      {"mississippi", "%iss%ipx"},
      {"\xC3\xBC", "_"},
      {"\xC3\xBC", "__"},
      {"\xC3\xBCx", "_X"},
      {"\xC3\x9C", "\xC3\xBC"},
      {"\\pendingdeletion$$3", "\\PENDINGDELETION$$%"},
      {"a%b", "a\\%b"},
      {"Z[a]", "z[A]"},
      {"abc", "abcd"},
      {"abcd", "abc"},
      {"a_b", "a_b"},
  };
  for (const auto& [text, pattern] : pairs) {
    SCOPED_TRACE(text + " / " + pattern);
    EXPECT_EQ(CStoredQuery::Like(text, pattern), ask("SELECT ?1 LIKE ?2", text, pattern));
    EXPECT_EQ(CStoredQuery::EqualsIgnoringAsciiCase(text, pattern),
              ask("SELECT lower(?1) = lower(?2)", text, pattern));
  }
  sqlite3_close(handle);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
