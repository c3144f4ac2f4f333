// The native database's idle abort as the owner of a transaction sees it: the engine
// transaction is rolled back under the owner, which keeps its peer; a later commit fails
// loudly and a later abort or destruction does nothing more.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "NativeTestTables.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/CTransactionPeerNative.h"

namespace KORVAN::VDB {
namespace {

constexpr std::int64_t kMinute = 60 * 1000;

class IdleAbortNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDB::TEnvironment environment;
    environment.clock = &m_clock;
    m_database = std::make_unique<CDatabaseNative>(environment);
    CConnectionSettings settings;
    ASSERT_EQ(ParseConnectionString("path=" + QuoteConnectionValue((m_dir / "db").string()) +
                                        ";create=1;logtableops=1",
                                    settings),
              ConnectionStringResult::Parsed);
    ASSERT_TRUE(m_database->Open(settings));
  }

  std::unique_ptr<CTransactionPeerNative> Begin() {
    return std::unique_ptr<CTransactionPeerNative>(
        static_cast<CTransactionPeerNative*>(m_database->CreateTransactionPeer(0)));
  }

  // Adds one record to table "orders" inside the peer's engine transaction.
  void Write(CTransactionPeerNative& peer, const std::string& key, const std::string& data) {
    TDB::CTransaction* engine = EngineTransactionOf(peer.GetEngineTransaction());
    TDB::CBTreeTable table(*m_database->GetEngine(), "orders", 0);
    table.Open(engine);
    TDB::CTablePosition position(table, engine);
    VCM::CRecordBuffer keyBuffer;
    VCM::CRecordBuffer dataBuffer;
    keyBuffer.SetData(key.data(), static_cast<std::uint32_t>(key.size()));
    dataBuffer.SetData(data.data(), static_cast<std::uint32_t>(data.size()));
    table.AddRecord(&position, position.page, keyBuffer, dataBuffer, false);
    position.page.Release();
  }

  KORVAN::Test::TempDir m_dir;
  KORVAN::Test::CManualClock m_clock;
  std::unique_ptr<CDatabaseNative> m_database;
};

TEST_F(IdleAbortNativeTest, OwnerCommitAfterTheIdleAbortRaisesAndAbortIsHarmless) {
  std::unique_ptr<CTransactionPeerNative> setup = Begin();
  Write(*setup, "k0", "table exists");
  setup->Commit(false, nullptr);

  // Beginning may wait on the clock (which moves it on), so the start lies between the two.
  const wxDateTime before = m_clock.Now();
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  const wxDateTime after = m_clock.Now();
  Write(*peer, "k1", "idle work");
  m_clock.Advance(59 * kMinute);
  wxDateTime start;
  EXPECT_EQ(m_database->AbortIdleTransactions(start), 0);
  m_clock.Advance(1 * kMinute);
  EXPECT_EQ(m_database->AbortIdleTransactions(start), 1);
  EXPECT_TRUE(start >= before && start <= after);
  EXPECT_FALSE(m_database->HasActiveTransactions());

  for (const bool twoPhase : {false, true}) {
    SCOPED_TRACE(twoPhase);
    try {
      if (twoPhase) {
        peer->PreCommit(nullptr);
      } else {
        peer->Commit(false, nullptr);
      }
      FAIL() << "no exception";
    } catch (const EDatabaseError& error) {
      EXPECT_NE(error.GetMessageText().find("Transaction was aborted after being idle"),
                std::string::npos)
          << error.GetMessageText();
    }
  }
  peer->Abort();
  EXPECT_EQ(peer->GetEngineTransaction(), nullptr);
  peer.reset();

  // Its record is gone and its locks are free: another transaction writes the same key.
  std::unique_ptr<CTransactionPeerNative> next = Begin();
  Write(*next, "k1", "after the abort");
  next->Commit(false, nullptr);
  EXPECT_FALSE(m_database->HasActiveTransactions());
}

TEST_F(IdleAbortNativeTest, DestroyingTheOwnerAfterTheIdleAbortIsHarmless) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  Write(*peer, "k1", "idle work");
  m_clock.Advance(60 * kMinute);
  wxDateTime start;
  EXPECT_EQ(m_database->AbortIdleTransactions(start), 1);
  peer.reset();
  EXPECT_FALSE(m_database->HasActiveTransactions());
  EXPECT_EQ(m_database->AbortIdleTransactions(start), 0);
}

// Work through a table after the idle abort is refused with the abort's text instead of running
// in a transaction that no longer holds locks; the record the idle work added is gone.
TEST_F(IdleAbortNativeTest, TableWorkAfterTheIdleAbortIsRefused) {
  NativeTest::CItemTable items(*m_database);
  {
    CTransaction setup(*m_database, CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(items.Open({}, &setup));
    setup.Commit();
  }
  CTransaction transaction(*m_database, CTransaction::kDefaultTimeoutMs);
  {
    CIterator iterator(&items, 0, &transaction);
    NativeTest::TItem item = NativeTest::Item("idle", "", 1);
    iterator.Add(item);
  }
  m_clock.Advance(60 * kMinute);
  wxDateTime start;
  ASSERT_EQ(m_database->AbortIdleTransactions(start), 1);

  CIterator iterator(&items, 0, &transaction);
  NativeTest::TItem item = NativeTest::Item("later", "", 2);
  try {
    iterator.Add(item);
    FAIL() << "added after the idle abort";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessage(), "Transaction was aborted after being idle");
  }
  CIterator reader(&items, 0);
  EXPECT_FALSE(reader.GetFirst(item));
}

}  // namespace
}  // namespace KORVAN::VDB
