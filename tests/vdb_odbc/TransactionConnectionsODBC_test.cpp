// The connections of write transactions on the MariaDB test server: a transaction takes the
// connection an ended one gave back, with the session a new connection has; what MariaDB says of
// the session (CONNECTION_ID(), the session's variables and counters) is the evidence. A kept
// connection the server ended is replaced; a rolled-back transaction leaves nothing; a
// connection cut during its transaction is not kept; the server lock's connection is never a
// transaction's; and what a transaction's peers still hold at its end is taken back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ContractTable.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

using VDB::Test::CContractTable;
using VDB::Test::NamedRecord;
using VDB::Test::TContractRecord;

// The database is one of the test's own on the server: its connection string, and so its pool
// and the connections kept there, are the test's alone.
class TransactionConnectionsODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    std::random_device device;
    m_name = "korvan_tc" + std::to_string(device() % 1000000000u);
    RunOnServer("CREATE DATABASE " + m_name + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString("type=mysql;server=" + ServerSetting("server") + ";port=" +
                                        ServerSetting("port") + ";database=" + m_name +
                                        ";uid=" + ServerSetting("uid") + ";pwd=" +
                                        ServerSetting("pwd") + ";prefix=t_",
                                    settings),
              ConnectionStringResult::Parsed);
    m_database = std::make_unique<CDatabaseMySQL>();
    ASSERT_TRUE(m_database->Open(settings));
    m_table = std::make_unique<CContractTable>(*m_database);
    ASSERT_TRUE(m_table->Open());
    SetReachabilityListener([this](bool reachable, const std::string& text) {
      m_reports.push_back((reachable ? "reachable: " : "unreachable: ") + text);
    });
  }
  void TearDown() override {
    SetReachabilityListener(nullptr);
    m_table.reset();
    m_database.reset();
    if (!m_name.empty()) RunOnServer("DROP DATABASE " + m_name);
  }

  // Column 1 of the first row of the query, run on the transaction's connection.
  std::string Ask(CTransaction& transaction, const std::string& sql) {
    return QueryText(m_database->GetHandle(&transaction), sql);
  }
  std::string ConnectionId(CTransaction& transaction) {
    return Ask(transaction, "SELECT CONNECTION_ID()");
  }
  void Run(CTransaction& transaction, const std::string& sql) {
    CODBCStatement statement;
    statement.ExecuteDirect(nullptr, m_database->GetHandle(&transaction), sql);
  }
  // Ends the session from outside, as an administrator's KILL or the server's own time-out.
  static void Kill(const std::string& connectionId) { RunOnServer("KILL " + connectionId); }
  std::uint32_t Add(CTransaction& transaction, const char* name) {
    TContractRecord record = NamedRecord(name);
    CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).Add(record);
    return record.Id;
  }
  // Whether the record is there, read outside any transaction.
  bool Stored(std::uint32_t id) {
    TContractRecord record;
    record.Id = id;
    return CIterator(m_table.get(), VDB::Test::kIndexId).GetEqual(record);
  }
  std::size_t Kept() {
    VCM::CCriticalSectionGuard guard(m_database->GetPoolLock());
    return m_database->GetPool()->Kept.size();
  }

  std::string m_name;
  std::unique_ptr<CDatabaseMySQL> m_database;
  std::unique_ptr<CContractTable> m_table;
  std::vector<std::string> m_reports;
};

// Twenty write transactions one after the other run on one connection, and the insert each
// repeats is prepared on it once: after the first transaction the server prepares nothing more
// for them than the counter reading itself.
TEST_F(TransactionConnectionsODBCTest, WriteTransactionsReuseOneConnectionAndItsStatements) {
  constexpr int kTransactions = 20;
  const auto prepares = [&](CTransaction& transaction) {
    return std::stoi(QueryText(m_database->GetHandle(&transaction),
                               "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                               "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'"));
  };
  std::set<std::string> sessions;
  std::vector<std::uint32_t> ids;
  std::vector<int> preparesAfter;
  for (int k = 0; k < kTransactions; ++k) {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    sessions.insert(ConnectionId(transaction));
    ids.push_back(Add(transaction, ("item " + std::to_string(k)).c_str()));
    preparesAfter.push_back(prepares(transaction));
    transaction.Commit();
  }
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Kept(), 1u);
  for (const std::uint32_t id : ids) EXPECT_TRUE(Stored(id)) << id;
  // Between two readings the server prepared CONNECTION_ID() and the reading itself, and the
  // insert not again.
  for (int k = 1; k < kTransactions; ++k)
    EXPECT_EQ(preparesAfter[k] - preparesAfter[k - 1], 2) << k;
}

// Two transactions open at once have a connection each; both are kept when they end, and the
// next two take them again. At most CODBCConnectionPool::kKeptLimit are kept.
TEST_F(TransactionConnectionsODBCTest, OpenTransactionsHaveAConnectionEachAndFewAreKept) {
  std::set<std::string> first;
  {
    CTransaction one(*m_database, CTransaction::kDefaultTimeoutMs);
    CTransaction two(*m_database, CTransaction::kDefaultTimeoutMs);
    first = {ConnectionId(one), ConnectionId(two)};
    one.Commit();
    two.Commit();
  }
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(Kept(), 2u);
  {
    CTransaction one(*m_database, CTransaction::kDefaultTimeoutMs);
    CTransaction two(*m_database, CTransaction::kDefaultTimeoutMs);
    EXPECT_EQ((std::set<std::string>{ConnectionId(one), ConnectionId(two)}), first);
    one.Commit();
    two.Commit();
  }
  {
    std::vector<std::unique_ptr<CTransaction>> many;
    for (std::size_t k = 0; k < CODBCConnectionPool::kKeptLimit + 3; ++k)
      many.push_back(std::make_unique<CTransaction>(*m_database, CTransaction::kDefaultTimeoutMs));
    for (const std::unique_ptr<CTransaction>& transaction : many) transaction->Commit();
  }
  EXPECT_EQ(Kept(), CODBCConnectionPool::kKeptLimit);
}

// Whatever a transaction changed of its session, the next transaction on the same connection
// has the session a new connection has: autocommit off, read committed, the back end's
// sql_mode. The last check shows autocommit off at work: what the aborted transaction wrote is
// gone.
TEST_F(TransactionConnectionsODBCTest, TheNextTransactionHasTheSessionOfANewConnection) {
  struct TCase {
    const char* Change;
    const char* Query;
    const char* Expected;
  };
  const TCase cases[] = {
      {"SET SESSION sql_mode=''", "SELECT @@SESSION.sql_mode",
       "NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION"},
      {"SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE", "SELECT @@SESSION.tx_isolation",
       "READ-COMMITTED"},
      {"SET autocommit=1", "SELECT @@SESSION.autocommit", "0"},
  };
  std::string session;
  {
    CTransaction changer(*m_database, CTransaction::kDefaultTimeoutMs);
    session = ConnectionId(changer);
    for (const TCase& item : cases) {
      EXPECT_EQ(Ask(changer, item.Query), item.Expected) << "a new connection: " << item.Query;
      Run(changer, item.Change);
      EXPECT_NE(Ask(changer, item.Query), item.Expected) << "changed: " << item.Change;
    }
    changer.Commit();
  }
  std::uint32_t id = 0;
  {
    CTransaction next(*m_database, CTransaction::kDefaultTimeoutMs);
    ASSERT_EQ(ConnectionId(next), session);
    for (const TCase& item : cases) EXPECT_EQ(Ask(next, item.Query), item.Expected) << item.Change;
    id = Add(next, "never committed");
    next.Abort();
  }
  EXPECT_FALSE(Stored(id));
}

// A transaction that is rolled back, by Abort or by its destruction, leaves none of its rows,
// and its connection serves the next transaction.
TEST_F(TransactionConnectionsODBCTest, ARolledBackTransactionLeavesNoRowsAndItsConnectionIsKept) {
  for (const bool explicitAbort : {true, false}) {
    std::string session;
    std::vector<std::uint32_t> ids;
    {
      CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
      session = ConnectionId(transaction);
      ids = {Add(transaction, "rolled back 1"), Add(transaction, "rolled back 2")};
      if (explicitAbort) transaction.Abort();
    }
    for (const std::uint32_t id : ids) EXPECT_FALSE(Stored(id)) << explicitAbort;
    CTransaction next(*m_database, CTransaction::kDefaultTimeoutMs);
    EXPECT_EQ(ConnectionId(next), session) << explicitAbort;
    for (const std::uint32_t id : ids) {
      TContractRecord record;
      record.Id = id;
      EXPECT_FALSE(CIterator(m_table.get(), VDB::Test::kIndexId, &next).GetEqual(record));
    }
    const std::uint32_t kept = Add(next, explicitAbort ? "committed 1" : "committed 2");
    next.Commit();
    EXPECT_TRUE(Stored(kept)) << explicitAbort;
  }
}

// The server ends a kept connection's session: the next transaction gets another connection and
// commits. One session gone is no outage: nothing is reported.
TEST_F(TransactionConnectionsODBCTest, AKeptConnectionTheServerEndedIsReplaced) {
  std::string session;
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    session = ConnectionId(transaction);
    transaction.Commit();
  }
  ASSERT_EQ(Kept(), 1u);
  Kill(session);
  std::uint32_t id = 0;
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    EXPECT_NE(ConnectionId(transaction), session);
    id = Add(transaction, "after the kill");
    transaction.Commit();
  }
  EXPECT_TRUE(Stored(id));
  EXPECT_EQ(Kept(), 1u);
  EXPECT_TRUE(m_reports.empty()) << ::testing::PrintToString(m_reports);
}

// The server ends the session of an open transaction: its next statement fails, its rollback
// cannot reach the server, and the connection is not kept; the next transaction commits on a
// new one, and nothing of the cut one is stored.
TEST_F(TransactionConnectionsODBCTest, AConnectionCutDuringItsTransactionIsNotKept) {
  std::string session;
  std::uint32_t before = 0;
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    session = ConnectionId(transaction);
    before = Add(transaction, "before the cut");
    Kill(session);
    EXPECT_THROW(Add(transaction, "after the cut"), EConnectionLost);
    EXPECT_THROW(transaction.Abort(), EDatabaseError);
  }
  EXPECT_EQ(Kept(), 0u);
  CTransaction next(*m_database, CTransaction::kDefaultTimeoutMs);
  EXPECT_NE(ConnectionId(next), session);
  const std::uint32_t after = Add(next, "on a new connection");
  next.Commit();
  EXPECT_TRUE(Stored(after));
  EXPECT_FALSE(Stored(before));
}

// The server lock's session is its own: no transaction runs on it, before or after the lock is
// taken, and the transactions' connections going back and forth leave the lock held.
TEST_F(TransactionConnectionsODBCTest, TheServerLockConnectionIsNoTransactions) {
  const std::string lockName = m_database->ServerLockName();
  const auto holder = [&] {
    return QueryText(m_database->GetConnection(), "SELECT IS_USED_LOCK('" + lockName + "')");
  };
  std::string reason;
  ASSERT_TRUE(m_database->HoldForServer(reason)) << reason;
  const std::string lockSession = holder();
  ASSERT_FALSE(lockSession.empty());
  for (int k = 0; k < 3; ++k) {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    EXPECT_NE(ConnectionId(transaction), lockSession) << k;
    Add(transaction, ("beside the lock " + std::to_string(k)).c_str());
    if (k == 1) {
      transaction.Abort();
    } else {
      transaction.Commit();
    }
  }
  EXPECT_EQ(holder(), lockSession);
}

// A transaction whose read waits for a row lock holds its connection in the driver all the
// while. Rotating the statement cache meanwhile, on another thread, frees none of that
// connection's cached statements (which would wait for the connection, holding the pool lock
// that the lock's holder needs for its commit, until the read gave up): the transaction frees
// them when it gives the connection back, and its read gets the row once the holder commits.
TEST_F(TransactionConnectionsODBCTest, RotatingTheCacheWaitsForNoConnectionOfAnOpenTransaction) {
  std::uint32_t id = 0;
  {
    // The connection the reader will take gets statements in the cache: an insert, a read.
    CTransaction warm(*m_database, CTransaction::kDefaultTimeoutMs);
    id = Add(warm, "locked");
    TContractRecord record;
    record.Id = id;
    ASSERT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId, &warm).GetEqual(record));
    warm.Commit();
  }
  CTransaction reader(*m_database, CTransaction::kDefaultTimeoutMs);
  const OdbcHandle readerConnection = m_database->GetHandle(&reader);
  const std::string readerSession = ConnectionId(reader);
  // Long enough for the steps below, short enough that a read stuck behind them fails the test
  // soon.
  Run(reader, "SET SESSION innodb_lock_wait_timeout = 20");
  CTransaction holder(*m_database, CTransaction::kDefaultTimeoutMs);
  TContractRecord held;
  held.Id = id;
  ASSERT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId, &holder).GetEqual(held, true));

  std::string readerFailure;
  bool readerFound = false;
  std::jthread waiting([&] {
    try {
      TContractRecord record;
      record.Id = id;
      readerFound = CIterator(m_table.get(), VDB::Test::kIndexId, &reader).GetEqual(record, true);
    } catch (const EBaseException& failure) {
      readerFailure = failure.GetMessageText();
    }
  });
  // The reader waits on the server for the holder's lock (the test user sees its own sessions).
  const auto lockWaits = [&] {
    return QueryText(m_database->GetConnection(),
                     "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                         readerSession + " AND command = 'Execute' AND info LIKE '%FOR UPDATE'");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lockWaits() != "1" && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(lockWaits(), "1");
  // Twice: what the cache held of the reader's connection reaches the older generation, then
  // is let go.
  m_database->DropOldStatements();
  m_database->DropOldStatements();
  {
    VCM::CCriticalSectionGuard guard(m_database->GetPoolLock());
    EXPECT_GT(m_database->GetPool()->Deferred.count(readerConnection), 0u);
  }
  holder.Commit();
  waiting.join();
  EXPECT_EQ(readerFailure, "");
  EXPECT_TRUE(readerFound);
  reader.Commit();
  VCM::CCriticalSectionGuard guard(m_database->GetPoolLock());
  EXPECT_EQ(m_database->GetPool()->Deferred.count(readerConnection), 0u);
}

// An iterator that outlives its transaction's commit holds no statement on the connection the
// next transaction takes: the commit freed what it held, and its destruction afterwards frees
// nothing twice.
TEST_F(TransactionConnectionsODBCTest, PeersThatOutliveTheirTransactionHoldNothingOnItsConnection) {
  OdbcHandle connection = nullptr;
  std::uint32_t id = 0;
  {
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    connection = m_database->GetHandle(&transaction);
    CIterator items(m_table.get(), VDB::Test::kIndexName, &transaction);
    TContractRecord record = NamedRecord("held");
    items.Add(record);
    id = record.Id;
    TContractRecord found = NamedRecord("held");
    ASSERT_TRUE(items.GetEqual(found));
    EXPECT_GT(CODBCStatement::CountHeldStatements(connection), 0u);
    transaction.Commit();
    EXPECT_EQ(CODBCStatement::CountHeldStatements(connection), 0u);
  }
  CTransaction next(*m_database, CTransaction::kDefaultTimeoutMs);
  EXPECT_EQ(m_database->GetHandle(&next), connection);
  TContractRecord record;
  record.Id = id;
  EXPECT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId, &next).GetEqual(record));
  EXPECT_EQ(record.Name, "held");
  next.Commit();
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
