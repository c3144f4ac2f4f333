// Reads for update on the MariaDB test server: a record read for update stays locked until the
// reading transaction ends, so two transactions that read a record to change it take turns and
// neither's change is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/ContractTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb_odbc/MariaDBTestServer.h"

namespace KORVAN::VDB::ODBCTest {
namespace {

using VDB::Test::CContractTable;
using VDB::Test::TContractRecord;

// How long a test waits for the server to show what it waits for.
constexpr auto kDeadline = std::chrono::seconds(20);

class ReadForUpdateODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE_MARIADB();
    m_database = OpenMySQL(UniquePrefix());
    ASSERT_NE(m_database, nullptr);
    m_table = std::make_unique<CContractTable>(*m_database);
    ASSERT_TRUE(m_table->Open());
    TContractRecord counter;
    counter.Name = "counter";
    counter.Group = 10;
    CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
    CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).Add(counter);
    transaction.Commit();
    m_id = counter.Id;
    m_watcher = m_database->Connect();
  }
  void TearDown() override {
    if (m_watcher != nullptr) m_database->FreeDBHandle(m_watcher);
  }

  // Reads the counter for update in the transaction; its value.
  std::uint32_t ReadForUpdate(CTransaction& transaction, TContractRecord& counter) {
    counter = TContractRecord();
    counter.Id = m_id;
    EXPECT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).GetEqual(counter, true));
    return counter.Group;
  }
  void Write(CTransaction& transaction, TContractRecord& counter, std::uint32_t value) {
    counter.Group = value;
    CIterator(m_table.get(), VDB::Test::kIndexId, &transaction).Update(counter);
  }
  // Reads for update that other sessions of the test user are running (the user sees its own
  // sessions): one that waits for a row lock stays there until the lock is free.
  int LockedReadsUnderWay() {
    return std::stoi(QueryText(m_watcher,
                               "SELECT COUNT(*) FROM information_schema.processlist WHERE "
                               "command = 'Execute' AND info LIKE '%FOR UPDATE' AND id <> "
                               "CONNECTION_ID()"));
  }

  std::unique_ptr<CDatabaseMySQL> m_database;
  std::unique_ptr<CContractTable> m_table;
  std::uint32_t m_id = 0;
  OdbcHandle m_watcher = nullptr;
};

TEST_F(ReadForUpdateODBCTest, SecondReaderWaitsForTheFirstsCommitAndLosesNoChange) {
  CTransaction first(*m_database, CTransaction::kDefaultTimeoutMs);
  TContractRecord held;
  ASSERT_EQ(ReadForUpdate(first, held), 10u);

  std::atomic<bool> secondRead{false};
  std::uint32_t secondSaw = 0;
  std::string secondFailure;
  std::jthread second([&] {
    try {
      CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
      TContractRecord counter;
      secondSaw = ReadForUpdate(transaction, counter);
      secondRead = true;
      Write(transaction, counter, secondSaw + 1);
      transaction.Commit();
    } catch (const EBaseException& failure) {
      secondRead = true;
      secondFailure = failure.GetMessageText();
    }
  });
  // The second reader waits on the server for the first's lock (a reader that does not wait
  // reads the old value at once, and one that does not lock never shows there).
  bool waiting = false;
  for (const auto end = std::chrono::steady_clock::now() + kDeadline;
       !waiting && !secondRead && std::chrono::steady_clock::now() < end;) {
    waiting = LockedReadsUnderWay() > 0;
  }
  EXPECT_TRUE(waiting) << "the second read did not wait for the first transaction";
  Write(first, held, 11);
  first.Commit();
  second.join();
  EXPECT_EQ(secondFailure, "");

  EXPECT_EQ(secondSaw, 11u);
  TContractRecord stored;
  stored.Id = m_id;
  ASSERT_TRUE(CIterator(m_table.get(), VDB::Test::kIndexId).GetEqual(stored));
  EXPECT_EQ(stored.Group, 12u);
}

}  // namespace
}  // namespace KORVAN::VDB::ODBCTest
