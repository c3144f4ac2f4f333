// The ODBC database when the MariaDB test server goes away and comes back (stopped and started
// through the test script's control program): connections that went with the server are
// replaced, reads outside a transaction that met a lost connection run again, transactions
// start on live connections, and the outage and its end are each reported once. And the
// server lock that keeps a second server off a database.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ContractTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseRegistry.h"
#include "vdb_odbc/CODBCStatement.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

using VDB::Test::CContractTable;
using VDB::Test::TContractRecord;

class ConnectionLossODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    if (std::getenv("KORVAN_TEST_MARIADB_CONTROL") == nullptr)
      GTEST_SKIP() << "the test server cannot be restarted (KORVAN_TEST_MARIADB_CONTROL)";
    m_database = OpenMySQL(UniquePrefix());
    ASSERT_NE(m_database, nullptr);
    m_table = std::make_unique<CContractTable>(*m_database);
    ASSERT_TRUE(m_table->Open());
    SetReachabilityListener([this](bool reachable, const std::string& text) {
      const std::lock_guard<std::mutex> guard(m_lock);
      m_reports.push_back((reachable ? "reachable: " : "unreachable: ") + text);
    });
  }
  void TearDown() override {
    SetReachabilityListener(nullptr);
    // A test that failed half-way leaves the server running for the next.
    if (m_stopped) ControlServer("start");
  }

  std::uint32_t Add(const std::string& name) {
    TContractRecord record;
    record.Name = name;
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).Add(record);
    transaction.Commit();
    return record.Id;
  }
  // The name of the record, read outside a transaction by its id.
  std::string NameOf(std::uint32_t id) {
    TContractRecord record;
    record.Id = id;
    if (!CIterator(m_table.get(), VDB::Test::kIndexId).GetEqual(record)) return "(none)";
    return record.Name;
  }
  std::vector<std::string> Reports() {
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_reports;
  }
  // The database of the prefix opened twice, as two servers on it would.
  static bool OpenTwice(const std::string& prefix, std::unique_ptr<CDatabaseMySQL>& first,
                        std::unique_ptr<CDatabaseMySQL>& second) {
    first = OpenMySQL(prefix);
    second = OpenMySQL(prefix);
    return first != nullptr && second != nullptr;
  }
  // The server's place as the reports name it.
  std::string Place() {
    const std::string settings = ServerSettings();
    const auto value = [&](const std::string& key) {
      const std::size_t at = settings.find(key + "=");
      const std::size_t end = settings.find(';', at);
      return settings.substr(at + key.size() + 1, end - at - key.size() - 1);
    };
    return "'" + value("server") + ":" + value("port") + "', database '" + value("database") + "'";
  }

  std::unique_ptr<CDatabaseMySQL> m_database;
  std::unique_ptr<CContractTable> m_table;
  std::mutex m_lock;
  std::vector<std::string> m_reports;
  bool m_stopped = false;
};

// The server restarts between two requests: the connection the first used is gone, and the
// next read and the next transaction neither fail nor need anything of the caller.
TEST_F(ConnectionLossODBCTest, AfterARestartReadsAndTransactionsGoOn) {
  const std::uint32_t first = Add("before");
  EXPECT_EQ(NameOf(first), "before");
  ASSERT_TRUE(ControlServer("restart"));

  EXPECT_EQ(NameOf(first), "before");
  const std::uint32_t second = Add("after");
  EXPECT_EQ(NameOf(second), "after");
  EXPECT_TRUE(m_database->DoesTableExist(nullptr, m_table->GetName()));
  EXPECT_EQ(Reports(), (std::vector<std::string>{
                           "unreachable: the database server " + Place() +
                               " cannot be reached (a connection to it was lost); requests that "
                               "need it fail until it answers again",
                           "reachable: the database server " + Place() + " answers again"}));
}

// While the server is down every request fails, at once and with the driver's words, and the
// outage is reported once; the first request after the server is back is served and reports
// its end once.
TEST_F(ConnectionLossODBCTest, DuringAnOutageRequestsFailAndItIsReportedOnce) {
  const std::uint32_t id = Add("kept");
  EXPECT_EQ(NameOf(id), "kept");
  ASSERT_TRUE(ControlServer("stop"));
  m_stopped = true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(NameOf(id), EDatabaseError) << attempt;
    EXPECT_THROW(Add("lost"), EDatabaseError) << attempt;
    // A failed lookup says nothing of the table: it is no "table missing".
    EXPECT_THROW(m_database->DoesTableExist(nullptr, m_table->GetName()), EDatabaseError);
  }
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports[0].rfind("unreachable: the database server " + Place() +
                                 " cannot be reached (",
                             0),
            0u)
      << reports[0];

  ASSERT_TRUE(ControlServer("start"));
  m_stopped = false;
  EXPECT_EQ(NameOf(id), "kept");
  EXPECT_EQ(NameOf(Add("back")), "back");
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports[1], "reachable: the database server " + Place() + " answers again");
}

// One server on one database: the second holder is refused while the first holds it, and
// takes it once the first is gone.
TEST_F(ConnectionLossODBCTest, ServerLockKeepsASecondHolderOff) {
  const std::string prefix = UniquePrefix();
  std::unique_ptr<CDatabaseMySQL> first;
  std::unique_ptr<CDatabaseMySQL> second;
  ASSERT_TRUE(OpenTwice(prefix, first, second));
  std::string reason;
  ASSERT_TRUE(first->HoldForServer(reason));
  EXPECT_TRUE(first->HoldForServer(reason));  // held already
  EXPECT_FALSE(second->HoldForServer(reason));
  EXPECT_EQ(reason, "the database 'korvan_test' on '" +
                        Place().substr(1, Place().find('\'', 1) - 1) +
                        "' is in use by another server (it holds the lock 'korvan-server:"
                        "korvan_test." + prefix + "')");
  first.reset();
  EXPECT_TRUE(second->HoldForServer(reason));
}

// The session that holds a database's server lock, by the database server's word; 0 for none.
std::int32_t LockHolder(CDatabaseODBC& asking, const std::string& name) {
  CODBCStatement statement;
  statement.Prepare(nullptr, asking.GetConnection(), true, "SELECT IS_USED_LOCK(?)", 1);
  statement.BindText(1, name);
  return statement.Fetch() ? statement.GetInt(1) : 0;
}

// Drops the session that holds the lock, as a KILL by an administrator (or a network device
// that drops idle connections) would.
void KillLockHolder(CDatabaseODBC& asking, const std::string& name) {
  const std::int32_t holder = LockHolder(asking, name);
  ASSERT_NE(holder, 0);
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, asking.GetConnection(), "KILL " + std::to_string(holder));
}

// A lock whose session was killed is not held, whatever the driver still believes of that
// connection: the holder asks the database server, takes it again while it is free, and learns
// that another holder has it once one took it meanwhile.
TEST_F(ConnectionLossODBCTest, AServerLockLostWithItsSessionIsTakenAgainOrFoundTaken) {
  const std::string prefix = UniquePrefix();
  std::unique_ptr<CDatabaseMySQL> first;
  std::unique_ptr<CDatabaseMySQL> second;
  ASSERT_TRUE(OpenTwice(prefix, first, second));
  const std::string name = first->ServerLockName();
  std::string reason;
  ASSERT_TRUE(first->HoldForServer(reason));
  EXPECT_EQ(first->WatchServerHold(reason), CDatabase::EServerHold::kHeld);

  // Killed: the next look takes it again.
  KillLockHolder(*m_database, name);
  EXPECT_EQ(first->WatchServerHold(reason), CDatabase::EServerHold::kTakenAgain);
  EXPECT_EQ(reason.rfind("the lock '" + name + "' was lost (", 0), 0u) << reason;
  EXPECT_EQ(first->WatchServerHold(reason), CDatabase::EServerHold::kHeld);
  EXPECT_FALSE(second->HoldForServer(reason));

  // Killed again: asking for the hold is asking the database server, not the driver.
  KillLockHolder(*m_database, name);
  EXPECT_TRUE(first->HoldForServer(reason));
  EXPECT_FALSE(second->HoldForServer(reason));

  // Killed, and another holder is first: the look finds it taken and says by whom.
  KillLockHolder(*m_database, name);
  ASSERT_TRUE(second->HoldForServer(reason));
  EXPECT_EQ(first->WatchServerHold(reason), CDatabase::EServerHold::kTakenByOther);
  EXPECT_NE(reason.find("was lost ("), std::string::npos) << reason;
  EXPECT_NE(reason.find("is in use by another server (it holds the lock '" + name + "')"),
            std::string::npos)
      << reason;
  EXPECT_EQ(second->WatchServerHold(reason), CDatabase::EServerHold::kHeld);
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
