// The ODBC database on the MariaDB test server: opening, the connection pool, the catalogue
// tables, the connect trace, table lookups, the transaction lock and the statement cache.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/CManualClock.h"
#include "vcm/CTrace.h"
#include "vdb/CCommitFunctor.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/StreamTables.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CTransactionPeerODBC.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

class CDatabaseODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_prefix = UniquePrefix();
    m_database = OpenMySQL(m_prefix, m_clock);
    ASSERT_NE(m_database, nullptr);
  }
  void TearDown() override { VCM::CTrace::ResetForTesting(); }

  std::string Count(const std::string& sql) { return QueryText(m_database->GetConnection(), sql); }
  void Run(const std::string& sql) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database->GetConnection(), sql);
  }

  KORVAN::Test::CManualClock m_clock;
  std::string m_prefix;
  std::unique_ptr<CDatabaseMySQL> m_database;
};

TEST_F(CDatabaseODBCTest, OpenCreatesTheCatalogueTablesInTheConfiguredDatabase) {
  EXPECT_TRUE(m_database->IsOpen());
  EXPECT_EQ(m_database->GetSchema(), "korvan_test");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                  "'korvan_test' AND table_name IN ('korvan_schema_tables', "
                  "'korvan_schema_fields', 'korvan_schema_indexes')"),
            "3");
  // No database "dbo" was made for them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'dbo'"),
            "0");
  EXPECT_EQ(m_database->GetPrefix(), m_prefix);
  EXPECT_EQ(m_database->GetPath(), m_prefix);
}

TEST_F(CDatabaseODBCTest, PrefixIsLowerCased) {
  const std::unique_ptr<CDatabaseMySQL> upper = OpenMySQL("Repo1_");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->GetPrefix(), "repo1_");
}

TEST_F(CDatabaseODBCTest, SecondOpenWithTheSameStringJoinsThePool) {
  const std::size_t connections = m_database->GetPool()->Connections.size();
  const std::size_t users = m_database->GetPool()->Users.size();
  const std::unique_ptr<CDatabaseMySQL> second = OpenMySQL(m_prefix, m_clock);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetPool(), m_database->GetPool());
  EXPECT_EQ(m_database->GetPool()->Users.size(), users + 1);
  EXPECT_EQ(m_database->GetPool()->Connections.size(), connections);
  // The back-end factory makes the MySQL database for the type "mysql", and it joins too.
  const std::unique_ptr<CDatabase> viaFactory =
      CDatabase::CreateFromConnectionString(ConnectionText(m_prefix));
  ASSERT_NE(viaFactory, nullptr);
  ASSERT_TRUE(viaFactory->IsKindOf(wxCLASSINFO(CDatabaseMySQL)));
  EXPECT_EQ(static_cast<CDatabaseMySQL&>(*viaFactory).GetPool(), m_database->GetPool());
  // Each database keeps its own transaction lock.
  ASSERT_TRUE(second->LockExclusive());
  EXPECT_TRUE(second->IsExclusive());
  EXPECT_FALSE(m_database->IsExclusive());
}

TEST_F(CDatabaseODBCTest, ConnectTraceMasksThePassword) {
  std::vector<std::string> lines;
  VCM::CTrace::SetTraceMask(VCM::traceDB);
  VCM::CTrace::SetDebugOutput([&](std::string_view line) { lines.emplace_back(line); });
  m_database->Connect();
  const std::string settings = ServerSettings();
  const std::string password = settings.substr(settings.find("pwd=") + 4);
  ASSERT_FALSE(password.empty());
  bool traced = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (line.find("SQLDriverConnect(") != std::string::npos) {
      traced = true;
      EXPECT_NE(line.find("pwd=*"), std::string::npos) << line;
      EXPECT_NE(line.find("uid=korvan;"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(traced);
}

// Every prefixed name holds "_", which a search pattern takes for any character: the lookup
// must not take "<prefix>aXb" for "<prefix>a_b".
TEST_F(CDatabaseODBCTest, DoesTableExistTakesNoOtherTableForTheOneAsked) {
  Run("CREATE TABLE " + m_prefix + "aXb (id INTEGER)");
  std::string schema;
  EXPECT_TRUE(m_database->DoesTableExist(nullptr, m_prefix + "aXb", &schema));
  EXPECT_EQ(schema, "korvan_test");
  EXPECT_FALSE(m_database->DoesTableExist(nullptr, m_prefix + "a_b"));
  EXPECT_FALSE(m_database->DoesTableExist(nullptr, m_prefix + "a%"));
  EXPECT_FALSE(m_database->DoesTableExist(nullptr, m_prefix + "axb"));
}

TEST_F(CDatabaseODBCTest, BadSqlFailsWithThePrepareErrorText) {
  CODBCStatement statement;
  try {
    // The driver prepares a SELECT on the server; text it does not take for a statement it
    // keeps for the execution (see DriverBehaviour_test.cpp).
    statement.Prepare(nullptr, m_database->GetConnection(), true, "SELECT * FROM WHERE id = ?");
    FAIL() << "prepared";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessage().rfind("Error in SQL Statement Prepare: [42000] ", 0), 0u)
        << error.GetMessage();
    EXPECT_EQ(error.GetTableName(), "<none>");
  }
  EXPECT_FALSE(statement.HasHandle());
}

TEST_F(CDatabaseODBCTest, DestroyingAnUncommittedTransactionRollsBack) {
  Run("CREATE TABLE " + m_prefix + "rows (id INTEGER PRIMARY KEY)");
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    EXPECT_EQ(m_database->GetOpenTransactionCount(), 1);
    CODBCStatement insert;
    insert.ExecuteDirect(nullptr, m_database->GetHandle(&transaction),
                         "INSERT INTO " + m_prefix + "rows VALUES (1)");
    // Read committed: the other connection does not see it yet.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + m_prefix + "rows"), "0");
  }
  EXPECT_EQ(m_database->GetOpenTransactionCount(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + m_prefix + "rows"), "0");
}

TEST_F(CDatabaseODBCTest, CommitMakesTheWorkVisibleAndLeavesNoConnection) {
  Run("CREATE TABLE " + m_prefix + "rows (id INTEGER PRIMARY KEY)");
  CTransactionPeerODBC peer(*m_database);
  CODBCStatement insert;
  insert.ExecuteDirect(nullptr, peer.GetHandle(), "INSERT INTO " + m_prefix + "rows VALUES (1)");
  insert.Forget();  // freed with the transaction's connection
  struct TCounter : CCommitFunctor {
    void Run() override { ++Runs; }
    int Runs = 0;
  } functor;
  peer.Commit(false, &functor);
  EXPECT_EQ(functor.Runs, 1);
  EXPECT_EQ(peer.GetHandle(), nullptr);
  EXPECT_EQ(m_database->GetOpenTransactionCount(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + m_prefix + "rows"), "1");
}

TEST_F(CDatabaseODBCTest, UpgradeWithASecondOpenTransactionFailsAfterItsTimeout) {
  CTransaction first(*m_database, CTransaction::kDefaultTimeoutMs);
  CTransaction second(*m_database, CTransaction::kDefaultTimeoutMs);
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(first.GetPeer()->SetExclusive(true, 5000));
  EXPECT_GT(m_clock.MonotonicMilliseconds() - start, 5000);
  EXPECT_LE(m_clock.MonotonicMilliseconds() - start, 6000);
  EXPECT_FALSE(m_database->IsExclusive());
  second.Abort();
  // The only open transaction upgrades at once; the exclusive side ends with it.
  EXPECT_TRUE(first.GetPeer()->SetExclusive(true, 5000));
  EXPECT_TRUE(m_database->IsExclusive());
  first.Commit();
  EXPECT_FALSE(m_database->IsExclusive());
}

TEST_F(CDatabaseODBCTest, ExclusiveLockWithAnOpenTransactionFailsAfterSixtySeconds) {
  CTransaction open(*m_database, CTransaction::kDefaultTimeoutMs);
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(m_database->LockExclusive());
  EXPECT_GT(m_clock.MonotonicMilliseconds() - start, 60000);
  EXPECT_LE(m_clock.MonotonicMilliseconds() - start, 61000);
  EXPECT_FALSE(m_database->IsExclusive());
}

TEST_F(CDatabaseODBCTest, NewTransactionWaitsForTheExclusiveHolderThenFails) {
  ASSERT_TRUE(m_database->LockExclusive());
  EXPECT_FALSE(m_database->LockExclusive());  // at once
  const std::int64_t start = m_clock.MonotonicMilliseconds();
  try {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    FAIL() << "began";
  } catch (const ETimoutError& error) {
    // A time-out, which callers report as one and may retry.
    EXPECT_EQ(error.GetMessage(), "Timeout waiting for transaction lock to finish");
  }
  EXPECT_GT(m_clock.MonotonicMilliseconds() - start, 30000);
  EXPECT_EQ(m_database->GetOpenTransactionCount(), 0);
  EXPECT_TRUE(m_database->UnlockExclusive());
}

// The statement cache keeps two generations of at most 33 handles each.
TEST_F(CDatabaseODBCTest, StatementCacheRotatesAtThirtyThreeEntries) {
  OdbcHandle connection = m_database->GetConnection();
  CODBCConnectionPool& pool = *m_database->GetPool();
  auto release = [&](std::uint32_t kind) {
    CODBCStatement statement;
    statement.Prepare(nullptr, connection, true, "SELECT 1", 0);
    m_database->ReleaseStatement(connection, statement.ReleaseStatement(),
                                 TStatementKey{kind, 0, 0, 0, nullptr, 0});
  };
  for (std::uint32_t kind = 1; kind <= 33; ++kind) release(kind);
  EXPECT_EQ(pool.Newer.size(), 33u);
  EXPECT_TRUE(pool.Older.empty());
  release(34);
  EXPECT_EQ(pool.Newer.size(), 1u);
  EXPECT_EQ(pool.Older.size(), 33u);
  // Found in either generation, and taken out; a different flag or limit is another statement.
  EXPECT_EQ(m_database->FindCachedStatement(connection, TStatementKey{1, 0, 0, 0, nullptr, 1}),
            nullptr);
  EXPECT_EQ(m_database->FindCachedStatement(connection, TStatementKey{1, 0, 0, 5, nullptr, 0}),
            nullptr);
  OdbcHandle found = m_database->FindCachedStatement(connection, TStatementKey{1, 0, 0, 0, nullptr, 0});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(pool.Older.size(), 32u);
  CODBCStatement adopted;
  adopted.TakeCachedStatement(nullptr, connection, found, 0, true);
  ASSERT_TRUE(adopted.Fetch());
  EXPECT_EQ(adopted.GetInt(1), 1);
}

TEST_F(CDatabaseODBCTest, HousekeepingRotatesTheCacheAfterAMinuteOnly) {
  // A pool of its own, made on the manual clock (one more setting, the driver's default
  // character set, makes the connection string differ).
  CConnectionSettings settings;
  ASSERT_EQ(ParseConnectionString(ConnectionText(m_prefix) + ";charset=utf8mb4", settings),
            ConnectionStringResult::Parsed);
  CDatabaseMySQL own(m_clock);
  ASSERT_TRUE(own.Open(settings));
  ASSERT_NE(own.GetPool(), m_database->GetPool());
  OdbcHandle connection = own.GetConnection();
  CODBCConnectionPool& pool = *own.GetPool();
  CODBCStatement statement;
  statement.Prepare(nullptr, connection, true, "SELECT 1", 0);
  own.ReleaseStatement(connection, statement.ReleaseStatement(), TStatementKey{});
  m_clock.Advance(30000);
  own.Housekeeping();
  EXPECT_EQ(pool.Newer.size(), 1u);
  m_clock.Advance(31000);
  own.Housekeeping();
  EXPECT_TRUE(pool.Newer.empty());
  EXPECT_EQ(pool.Older.size(), 1u);
  m_clock.Advance(30000);
  own.Housekeeping();
  EXPECT_EQ(pool.Older.size(), 1u);
  m_clock.Advance(31000);
  own.Housekeeping();
  EXPECT_TRUE(pool.Older.empty());
}

// Whether a lookup of the stream outside a transaction was answered by the record cache (its
// hit count moved) rather than by the server.
bool StreamLookupHitsTheCache(CDatabaseODBC& database, CStreamTable& streams, std::uint32_t id) {
  CTableStatistics::Counters before{};
  database.GetTableStatistics(*streams.GetPeer(), before);
  CIterator iterator(&streams, 0);
  TStreamRecord stream;
  stream.ID = id;
  EXPECT_TRUE(iterator.GetEqual(stream));
  iterator.Close();
  CTableStatistics::Counters after{};
  EXPECT_TRUE(database.GetTableStatistics(*streams.GetPeer(), after));
  return after[kStatGetEqualCacheHits] > before[kStatGetEqualCacheHits];
}

// The record cache ages on the database's clock: two housekeeping passes more than an hour
// apart each drop a record read before them, and passes within the hour keep it.
TEST_F(CDatabaseODBCTest, HousekeepingAgesTheRecordCacheOnTheDatabasesClock) {
  constexpr std::int64_t kAnHourMs = CDatabaseAbstractCached::kAgeingIntervalSeconds * 1000;
  CStreamTable streams(*m_database);
  ASSERT_TRUE(streams.Open());
  TStreamRecord stream;
  stream.Name = "main";
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    CIterator iterator(&streams, 0, &transaction);
    iterator.Add(stream);
    iterator.Close();
    transaction.Commit();
  }
  streams.GetPeer()->SetCacheMode(1);
  StreamLookupHitsTheCache(*m_database, streams, stream.ID);  // read into the cache
  ASSERT_TRUE(StreamLookupHitsTheCache(*m_database, streams, stream.ID));

  // Within the hour nothing ages.
  m_clock.Advance(kAnHourMs);
  m_database->Housekeeping();
  m_database->Housekeeping();
  EXPECT_TRUE(StreamLookupHitsTheCache(*m_database, streams, stream.ID));

  // The first pass past the hour moves the record to the older generation, the second drops it.
  for (int pass = 0; pass < 2; ++pass) {
    m_clock.Advance(kAnHourMs + 1000);
    m_database->Housekeeping();
  }
  EXPECT_FALSE(StreamLookupHitsTheCache(*m_database, streams, stream.ID));
  EXPECT_TRUE(StreamLookupHitsTheCache(*m_database, streams, stream.ID));
}

TEST_F(CDatabaseODBCTest, ReleasingAnOwnerFreesItsConnectionOnly) {
  CODBCConnectionPool& pool = *m_database->GetPool();
  ASSERT_EQ(pool.Connections.size(), 1u);
  m_database->ReleaseOwner(0xFFFF'FFFF'0000ull);  // never used the database
  EXPECT_EQ(pool.Connections.size(), 1u);
  CDatabase::ReleaseConnectionOwner(pool.Connections.begin()->first);
  EXPECT_TRUE(pool.Connections.empty());
  // The owner connects again on its next use.
  EXPECT_EQ(Count("SELECT 1"), "1");
}

// Connections made on many threads at once, as the server's workers and its housekeeping make
// them: every one is made and answers.
TEST_F(CDatabaseODBCTest, ConnectionsMadeOnManyThreadsAtOnceAllAnswer) {
  constexpr int kThreads = 8;
  constexpr int kConnections = 6;
  std::vector<std::thread> threads;
  std::vector<int> answered(kThreads, 0);
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A connection that fails is this test's failure, not the end of the test program.
      try {
        for (int i = 0; i < kConnections; ++i) {
          OdbcHandle connection = m_database->Connect();
          if (QueryText(connection, "SELECT 1") == "1") ++answered[t];
          m_database->FreeDBHandle(connection);
        }
      } catch (const std::exception& error) {
        failures[t] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
  EXPECT_EQ(answered, std::vector<int>(kThreads, kConnections));
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
