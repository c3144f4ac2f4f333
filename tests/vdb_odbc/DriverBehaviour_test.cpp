// What MariaDB Connector/ODBC answers to the statement attributes and calls the ODBC back end
// relies on, checked against the test server. The answers (driver 3.1, server 10.11):
//   - SQLPrepare: a text the driver takes for a statement (SELECT, INSERT, UPDATE, …) is
//     prepared on the server, so its syntax errors (42000) and missing tables (42S02) fail the
//     prepare; a text it does not recognise ("SELEC 1") is kept and fails at SQLExecute.
//   - SQL_ATTR_CONCURRENCY: SQL_CONCUR_READ_ONLY is kept; SQL_CONCUR_LOCK is accepted with
//     success with information (01S02, option value changed) and reads back as
//     SQL_CONCUR_READ_ONLY: the driver has no locking cursors, so the attribute alone takes no
//     row lock; a read for update says FOR UPDATE in its text (ReadForUpdateODBC_test.cpp).
//   - SQL_ATTR_QUERY_TIMEOUT: accepted and ignored: "SELECT SLEEP(3)" with a timeout of 1 s
//     runs its 3 s, prepared or executed directly. No statement ever fails with HYT00. What
//     does time out on the server is a lock wait (innodb_lock_wait_timeout: HY000, native
//     1205) and a statement over max_statement_time (HY018, native 1969); the back end takes
//     both for timeouts.
//   - "INSERT …; SELECT @@IDENTITY;" (connection option 67108864, multiple statements):
//     SQLExecute answers the insert's result, SQLMoreResults moves to the SELECT, whose one row
//     holds the id the insert generated. The driver prepares and executes the two statements
//     one by one on the server: two round trips per insert. It has no attribute or descriptor
//     field of its own that answers the id an insert generated; MariaDB (from 10.5) answers
//     "INSERT … RETURNING id" with that id as the insert's own result, one statement.
//   - A batch executed directly ("SET …;SET …") goes to the server as one text, one round trip;
//     its further results must be taken (SQLMoreResults, which reports a failure of a later
//     statement) before the connection runs anything else: closing the cursor is not enough,
//     the next statement fails with "Commands out of sync" (HY000, native 2014).
//   - SQL_ATTR_AUTOCOMMIT and SQL_ATTR_TXN_ISOLATION are read from what the server last said
//     (its status flags and tracked session variables), without a statement, and follow a
//     "SET autocommit=1" the driver did not send itself.
//   - Piecewise wide reads: SQLGetData of SQL_C_WCHAR into a 512-byte buffer answers success
//     with information (01004) and the whole remaining byte length as indicator while more is
//     left, then success with the last piece.
//   - Timestamps: a DATETIME column keeps whole seconds; the fraction of a bound timestamp is
//     cut off.

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

class DriverBehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_prefix = UniquePrefix();
    m_database = OpenMySQL(m_prefix);
    ASSERT_NE(m_database, nullptr);
  }
  OdbcHandle Connection() { return m_database->GetConnection(); }
  void Run(const std::string& sql, OdbcHandle connection = nullptr) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, connection != nullptr ? connection : Connection(), sql);
  }

  std::string m_prefix;
  std::unique_ptr<CDatabaseMySQL> m_database;
};

TEST_F(DriverBehaviourTest, LockConcurrencyIsAnsweredAsReadOnly) {
  CODBCStatement statement;
  statement.Prepare(nullptr, Connection(), false, "SELECT 1", 0);
  SQLULEN concurrency = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetStmtAttr(statement.GetHandle(), SQL_ATTR_CONCURRENCY,
                                           &concurrency, 0, nullptr)));
  EXPECT_EQ(concurrency, static_cast<SQLULEN>(SQL_CONCUR_READ_ONLY));
}

TEST_F(DriverBehaviourTest, IdentityComesAsTheSecondResultOfTheInsert) {
  const std::string table = m_prefix + "ids";
  Run("CREATE TABLE " + table + " (id INTEGER AUTO_INCREMENT PRIMARY KEY, v INTEGER)");
  for (const std::int32_t expected : {1, 2}) {
    CODBCStatement insert;
    insert.Prepare(nullptr, Connection(), true,
                   "INSERT INTO " + table + " (v) VALUES (?); SELECT @@IDENTITY;");
    insert.BindInt(1, 7);
    insert.Execute();
    insert.MoreResults();
    ASSERT_TRUE(insert.Fetch());
    EXPECT_EQ(insert.GetInt(1), expected);
  }
}

// The session's own statement counters, read on the connection (the reading counts itself).
std::int32_t SessionCounter(OdbcHandle connection, const char* name) {
  return std::stoi(QueryText(connection,
                             std::string("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                         "WHERE VARIABLE_NAME = '") +
                                 name + "'"));
}

TEST_F(DriverBehaviourTest, InsertReturningAnswersTheIdInOneStatement) {
  const std::string table = m_prefix + "returning";
  Run("CREATE TABLE " + table + " (id INTEGER AUTO_INCREMENT PRIMARY KEY, v INTEGER)");
  struct TCase {
    const char* Tail;
    bool SecondResult;
    std::int32_t Executions;  // per insert, on the server
  };
  const TCase cases[] = {{"; SELECT @@IDENTITY;", true, 2}, {" RETURNING id", false, 1}};
  std::int32_t expected = 0;
  for (const TCase& item : cases) {
    CODBCStatement insert;
    insert.Prepare(nullptr, Connection(), true,
                   "INSERT INTO " + table + " (v) VALUES (?)" + item.Tail);
    for (int k = 0; k < 2; ++k) {
      const std::int32_t before = SessionCounter(Connection(), "COM_STMT_EXECUTE");
      insert.Close();
      insert.BindInt(1, 7);
      insert.Execute();
      if (item.SecondResult) insert.MoreResults();
      ASSERT_TRUE(insert.Fetch()) << item.Tail;
      EXPECT_EQ(insert.GetInt(1), ++expected) << item.Tail;
      // The reading executes once itself.
      EXPECT_EQ(SessionCounter(Connection(), "COM_STMT_EXECUTE") - before, item.Executions + 1)
          << item.Tail;
    }
  }
}

// A batch run directly leaves the connection free for the next statement, and the failure of a
// later statement of it is reported.
TEST_F(DriverBehaviourTest, ABatchIsTakenWholeByDirectExecution) {
  Run("SET @korvan_a = 1;SET @korvan_b = 2");
  EXPECT_EQ(QueryText(Connection(), "SELECT @korvan_a + @korvan_b"), "3");
  try {
    Run("SET @korvan_a = 3;SET @korvan_b = (SELECT x FROM " + m_prefix + "missing)");
    FAIL() << "the batch's failing statement passed";
  } catch (const EDatabaseError& error) {
    // The driver reports a later statement's failure as HY000, with the server's words.
    EXPECT_EQ(error.GetMessage().rfind("Error in SQL Statement: [HY000] ", 0), 0u)
        << error.GetMessage();
    EXPECT_NE(error.GetMessage().find("missing' doesn't exist"), std::string::npos)
        << error.GetMessage();
  }
  EXPECT_EQ(QueryText(Connection(), "SELECT @korvan_a + @korvan_b"), "5");
}

TEST_F(DriverBehaviourTest, WideTextComesInPiecesWithTheRemainingLength) {
  CODBCStatement statement;
  statement.Prepare(nullptr, Connection(), true, "SELECT REPEAT('x', 300)", 0);
  ASSERT_TRUE(statement.Fetch());
  std::vector<SQLLEN> indicators;
  std::vector<SQLRETURN> results;
  for (;;) {
    SQLWCHAR piece[256];
    SQLLEN indicator = 0;
    const SQLRETURN result =
        SQLGetData(statement.GetHandle(), 1, SQL_C_WCHAR, piece, sizeof piece, &indicator);
    if (result == SQL_NO_DATA) break;
    results.push_back(result);
    indicators.push_back(indicator);
    if (result == SQL_SUCCESS) break;
  }
  EXPECT_EQ(results, (std::vector<SQLRETURN>{SQL_SUCCESS_WITH_INFO, SQL_SUCCESS}));
  EXPECT_EQ(indicators, (std::vector<SQLLEN>{600, 90}));
}

TEST_F(DriverBehaviourTest, DatetimeKeepsWholeSeconds) {
  const std::string table = m_prefix + "stamps";
  Run("CREATE TABLE " + table + " (t DATETIME)");
  CODBCStatement insert;
  insert.Prepare(nullptr, Connection(), true, "INSERT INTO " + table + " VALUES (?)");
  SQL_TIMESTAMP_STRUCT value{2024, 3, 5, 6, 7, 8, 987000000};
  SQLLEN length = sizeof value;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(insert.GetHandle(), 1, SQL_PARAM_INPUT,
                                             SQL_C_TIMESTAMP, SQL_TIMESTAMP, 23, 3, &value,
                                             sizeof value, &length)));
  insert.Execute();
  EXPECT_EQ(QueryText(Connection(), "SELECT CAST(t AS CHAR) FROM " + table),
            "2024-03-05 06:07:08");
}

// A statement that waits for a row lock longer than the server allows fails as a timeout, and
// its handle is gone.
TEST_F(DriverBehaviourTest, LockWaitTimeoutRaisesTheTimeoutAndDropsTheHandle) {
  const std::string table = m_prefix + "locked";
  Run("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v INTEGER)");
  Run("INSERT INTO " + table + " VALUES (1, 1)");
  OdbcHandle holder = m_database->Connect();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(holder, SQL_ATTR_AUTOCOMMIT,
                                              reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                              SQL_IS_UINTEGER)));
  Run("UPDATE " + table + " SET v = 2 WHERE id = 1", holder);
  Run("SET SESSION innodb_lock_wait_timeout=1");

  CODBCStatement waiting;
  waiting.Prepare(nullptr, Connection(), true, "UPDATE " + table + " SET v = 3 WHERE id = 1");
  try {
    waiting.Execute();
    ADD_FAILURE() << "the lock wait did not time out";
  } catch (const ETimoutError& error) {
    EXPECT_EQ(error.GetMessage().rfind("SQLExecute: [HY000] ", 0), 0u) << error.GetMessage();
  }
  EXPECT_FALSE(waiting.HasHandle());
  SQLEndTran(SQL_HANDLE_DBC, holder, SQL_ROLLBACK);
  m_database->FreeDBHandle(holder);
}

// Every connection reads committed data, and an explicit 0 in an auto-increment column stays 0
// (a dump's key 0 is restored as it was) on the database's own connection and on a
// transaction's.
TEST_F(DriverBehaviourTest, SessionsReadCommittedDataAndKeepAnExplicitZeroKey) {
  const std::string table = "`" + m_prefix + "zero`";
  Run("CREATE TABLE " + table + " (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, v INT)");
  Run("INSERT INTO " + table + " VALUES (0, 1)");
  EXPECT_EQ(QueryText(Connection(), "SELECT COUNT(*) FROM " + table + " WHERE id=0"), "1");
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  const OdbcHandle own = m_database->GetHandle(&transaction);
  EXPECT_EQ(QueryText(own, "SELECT @@SESSION.tx_isolation"), "READ-COMMITTED");
  EXPECT_NE(QueryText(own, "SELECT @@SESSION.sql_mode").find("NO_AUTO_VALUE_ON_ZERO"),
            std::string::npos);
  transaction.Abort();
  Run("DROP TABLE " + table);
}

TEST(ODBCErrorCodeTest, SqlStatesMySQLTimeoutsAndDeadlocksMapToTheirCodes) {
  const struct {
    const char* State;
    std::int32_t Native;
    OdbcErrorCode Code;
  } cases[] = {
      {"01004", 0, OdbcErrorCode::Truncated},  {"01S02", 0, OdbcErrorCode::OptionChanged},
      {"HY008", 0, OdbcErrorCode::Canceled},   {"HYC00", 0, OdbcErrorCode::NotImplemented},
      {"HYT00", 0, OdbcErrorCode::Timeout},    {"HY000", 1205, OdbcErrorCode::Timeout},
      {"HY018", 1969, OdbcErrorCode::Timeout}, {"HY000", 1062, OdbcErrorCode::Other},
      {"42000", 1064, OdbcErrorCode::Other},   {"40001", 1213, OdbcErrorCode::Timeout},
      {"40001", 0, OdbcErrorCode::Timeout},    {"HY000", 1213, OdbcErrorCode::Timeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapSqlState(c.State, c.Native), c.Code) << c.State << " " << c.Native;
  }
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
