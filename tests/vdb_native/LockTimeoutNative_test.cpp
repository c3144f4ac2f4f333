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

  const std::uint32_t root = Engine().FindTable("t", nullptr);
  ASSERT_NE(root, 0u);
  std::string caught;
  std::string message;
  std::thread waiter([&] {
    CTransaction transaction(Database(), CTransaction::kDefaultTimeoutMs);
    CIterator writer(m_items.get(), 0, &transaction);
    TItem second = Item("b", "", 2, "second");
    try {
      writer.Add(second);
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
  EXPECT_EQ(caught, "ETimoutError");
  EXPECT_NE(message.find("[TDB1000] Page lock timeout"), std::string::npos) << message;
  EXPECT_EQ(message.rfind("Database error: Table:[t] Error: ", 0), 0u) << message;
  held.Close();
  holder.Commit();
}

}  // namespace
}  // namespace KORVAN::VDB::NativeTest
