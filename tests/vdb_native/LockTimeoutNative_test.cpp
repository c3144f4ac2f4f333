// Engine lock waits that time out, as the database layer's callers see them: the same
// ETimoutError every back end raises, so that one retry path serves them all.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "support/CManualClock.h"
#include "tdb/CDatabase.h"
#include "tdb/CPageCache.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/NativeTestTables.h"

namespace KORVAN::VDB::NativeTest {
namespace {

class LockTimeoutNativeTest : public NativePeerTest {
 protected:
  void SetUp() override {
    TDB::TEnvironment environment;
    environment.clock = &m_clock;
    auto database = std::make_unique<CDatabaseNative>(environment);
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString("path=" + QuoteConnectionValue((m_dir / "db").string()) +
                                        ";create=1;logtableops=1",
                                    settings),
              ConnectionStringResult::Parsed);
    ASSERT_TRUE(database->Open(settings));
    m_database = std::move(database);
    m_items = std::make_unique<CItemTable>(Database());
    ASSERT_NO_FATAL_FAILURE(OpenTable(*m_items));
  }

  // Adds a record in a transaction of its own on another thread while this one holds the
  // table's root leaf; moves the clock past the page lock's time-out once that add waits.
  // Answers what the add raised ("ETimoutError", "nothing" or the message of another error)
  // and the time-out's message.
  std::pair<std::string, std::string> AddThatWaitsForTheRoot() {
    const std::uint32_t root = Engine().FindTable("t", nullptr);
    EXPECT_NE(root, 0u);
    std::string caught;
    std::string message;
    std::thread waiter([&] {
      CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
      CIterator writer(m_items.get(), 0, &transaction);
      TItem record = Item("waiting", "", 9, "waiting");
      try {
        writer.Add(record);
        caught = "nothing";
      } catch (const ETimoutError& error) {
        caught = "ETimoutError";
        message = error.GetMessageText();
      } catch (const EBaseException& error) {
        caught = error.GetMessageText();
      }
    });
    while (Engine().GetPageCache()->GetWaiterCount(root) == 0) std::this_thread::yield();
    m_clock.Advance(TDB::CPageCache::kWriteLockTimeoutMilliseconds);
    waiter.join();
    return {caught, message};
  }

  // The database (a member of the base, so destroyed after these) and the engine's log worker
  // use the clock until the database is gone: it goes first.
  void TearDown() override {
    m_items.reset();
    m_database.reset();
  }

  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CItemTable> m_items;
};

TEST_F(LockTimeoutNativeTest, APageLockWaitThatTimesOutIsTheDatabaseLayersTimeOut) {
  {
    CTransaction setup(Database(), CTransaction::kDefaultTimeoutMs);
    {
      CIterator writer(m_items.get(), 0, &setup);
      TItem first = Item("a", "", 1, "first");
      writer.Add(first);
    }
    setup.Commit();
  }
  // The holder keeps the table's only leaf (its root) write-locked.
  CTransaction holder(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator held(m_items.get(), 0, &holder);
  TItem first;
  first.Id = 1;
  ASSERT_TRUE(held.GetEqual(first, true));

  const auto [caught, message] = AddThatWaitsForTheRoot();
  EXPECT_EQ(caught, "ETimoutError");
  EXPECT_NE(message.find("[TDB1000] Page lock timeout"), std::string::npos) << message;
  EXPECT_EQ(message.rfind("Database error: Table:[t] Error: ", 0), 0u) << message;
  held.Close();
  holder.Commit();
}

TEST_F(LockTimeoutNativeTest, TwoIteratorsOfOneTransactionHoldALeafThatOthersWaitFor) {
  CTransaction holder(Database(), CTransaction::kDefaultTimeoutMs);
  CIterator first(m_items.get(), 0, &holder);
  CIterator second(m_items.get(), 0, &holder);
  TItem a = Item("a", "", 1, "first");
  TItem b = Item("b", "", 2, "second");
  first.Add(a, true);
  second.Add(b, true);  // the same leaf, held by the first iterator for writing
  a.Note = "changed";
  first.Update(a, true);
  ASSERT_TRUE(second.GetEqual(b, true));
  EXPECT_EQ(b.Note, "second");

  // Another transaction still waits for the leaf.
  EXPECT_EQ(AddThatWaitsForTheRoot().first, "ETimoutError");
  first.Close();
  second.Close();
  holder.Commit();
  CIterator reader(m_items.get(), 0);
  TItem read;
  ASSERT_TRUE(reader.GetFirst(read));
  EXPECT_EQ(read.Note, "changed");
  ASSERT_TRUE(reader.GetNext(read));
  EXPECT_EQ(read.Note, "second");
  EXPECT_FALSE(reader.GetNext(read));
}

}  // namespace
}  // namespace KORVAN::VDB::NativeTest
