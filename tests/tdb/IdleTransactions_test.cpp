// The database's idle scan: transactions without activity for an hour are rolled back while
// their owners keep the objects.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CDatabase.h"
#include "tdb/CTransaction.h"

namespace KORVAN::TDB {
namespace {

using Fakes::NumberKey;
using Fakes::TTableInTransaction;

constexpr std::int64_t kMinute = 60 * 1000;

class IdleTransactionsTest : public Fakes::CBTreeTest {
 protected:
  void SetUp() override {
    database = OpenDatabase(kOpenNoBinaryFile);
    ASSERT_TRUE(database);
    // The table exists before the transactions under test touch it.
    TTableInTransaction setup(*database, "orders");
    setup.Add(NumberKey(1), "committed");
    setup.Commit();
  }

  std::string DataOf(std::uint32_t key) {
    TTableInTransaction reader(*database, "orders");
    std::string data;
    if (!reader.Find(CBTreeTable::kSeekEqual, NumberKey(key), nullptr, &data)) data = "<none>";
    reader.Commit();
    return data;
  }

  // A change by `t`, with its position given up (the owner is between operations).
  static void Write(TTableInTransaction& t, std::uint32_t key, const std::string& data) {
    t.Add(NumberKey(key), data);
    t.position->page.Release();
  }
  std::int32_t AbortIdle() {
    wxDateTime start;
    return database->AbortIdleTransactions(start);
  }

  std::unique_ptr<CDatabase> database;
};

TEST_F(IdleTransactionsTest, AbortsAtAnHourIdleNotBefore) {
  struct Case {
    std::int64_t idleMinutes;
    bool aborted;
  };
  for (const Case& c : {Case{59, false}, Case{60, true}, Case{61, true}}) {
    SCOPED_TRACE(c.idleMinutes);
    // Beginning may wait on the clock (which moves it on), so the start lies between the two.
    const wxDateTime before = clock.Now();
    TTableInTransaction idle(*database, "orders");
    const wxDateTime after = clock.Now();
    idle.Add(NumberKey(2), "idle work");
    idle.position->page.Release();
    ASSERT_GT(idle.transaction->GetPageLockCount(), 0u);
    clock.Advance(c.idleMinutes * kMinute);

    wxDateTime start;
    EXPECT_EQ(database->AbortIdleTransactions(start), c.aborted ? 1 : 0);
    EXPECT_EQ(idle.transaction->HasEnded(), c.aborted);
    EXPECT_EQ(idle.transaction->WasAbortedIdle(), c.aborted);
    if (c.aborted) {
      EXPECT_TRUE(start >= before && start <= after) << start.FormatISOCombined();
      EXPECT_EQ(idle.transaction->GetPageLockCount(), 0u);
      EXPECT_EQ(database->GetTransactionCount(), 0u);
      // Destroying the rolled-back transaction afterwards is harmless.
    } else {
      idle.transaction->Abort();
    }
  }
  EXPECT_EQ(DataOf(2), "<none>");
  EXPECT_EQ(DataOf(1), "committed");
}

TEST_F(IdleTransactionsTest, AbortedWorkIsGoneAndItsLocksAreFree) {
  TTableInTransaction idle(*database, "orders");
  Write(idle, 5, "idle work");
  clock.Advance(60 * kMinute);

  EXPECT_EQ(AbortIdle(), 1);
  EXPECT_TRUE(idle.transaction->HasEnded());
  // The same record again: neither a duplicate nor a wait for the aborted one's page lock.
  TTableInTransaction next(*database, "orders");
  next.Add(NumberKey(5), "writer after the abort");
  next.Commit();
  EXPECT_EQ(DataOf(5), "writer after the abort");
}

TEST_F(IdleTransactionsTest, ATableOperationRestartsTheIdleClock) {
  TTableInTransaction busy(*database, "orders");
  clock.Advance(50 * kMinute);
  Write(busy, 7, "late work");
  clock.Advance(50 * kMinute);  // 100 minutes old, 50 idle

  EXPECT_EQ(AbortIdle(), 0);
  EXPECT_FALSE(busy.transaction->HasEnded());
  busy.Commit();
  EXPECT_EQ(DataOf(7), "late work");
}

TEST_F(IdleTransactionsTest, ATransactionInUseByItsOwnerIsLeftAlone) {
  TTableInTransaction owner(*database, "orders");
  Write(owner, 8, "owner's work");
  clock.Advance(60 * kMinute);
  {
    const auto use = owner.transaction->LockUse();
    wxDateTime start;
    // The scan runs on another thread while the owner is inside a call.
    std::int32_t aborted = -1;
    std::thread scan([&] { aborted = database->AbortIdleTransactions(start); });
    scan.join();
    EXPECT_EQ(aborted, 0);
  }
  EXPECT_FALSE(owner.transaction->HasEnded());
  EXPECT_EQ(AbortIdle(), 1);
}

}  // namespace
}  // namespace KORVAN::TDB
