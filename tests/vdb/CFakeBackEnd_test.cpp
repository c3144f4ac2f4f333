/*
 * Runs the shared back-end contract against the in-memory style fake, then tests its transaction
 * rules directly. Rows are written through an iterator bound to a transaction, stay private to it
 * until Commit, and are then counted or read through iterators without one. Unique keys are
 * checked against other transactions at commit, so a clash shows up there and not at the write.
 */
#include "support/CFakeBackEnd.h"

#include <gtest/gtest.h>

#include "support/BackEndContract.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB::Test {
namespace {

// Keeps dates to the millisecond; reads backwards under a filter, and ends the filter at
// GetEqual, as the native engine does.
INSTANTIATE_TEST_SUITE_P(Fake, BackEndContractTest,
                         ::testing::Values(BackEndUnderTest{"Fake", &CFakeBackEnd::OpenInFolder,
                                                            /*wholeSecondDates=*/false,
                                                            /*nativeFilterReads=*/true,
                                                            /*everyGetEqualEndsTheFilter=*/true}),
                         BackEndContractName);

class CFakeBackEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_table.Open()); }

  // The iterator ends with this call, while the row stays pending in the transaction until the
  // caller commits or aborts it.
  void AddNamed(CTransaction& transaction, const char* name) {
    CIterator iterator(&m_table, kIndexId, &transaction);
    TContractRecord record;
    record.Name = name;
    iterator.Add(record);
  }

  // Declared before the table, which is built on it and must be destroyed first.
  CFakeBackEnd m_database;
  CContractTable m_table{m_database};
};

TEST_F(CFakeBackEndTest, WritesOutsideATransactionAreRefused) {
  CIterator iterator(&m_table, kIndexId);
  TContractRecord record;
  struct Case {
    std::function<void()> write;
    const char* text;
  };
  const Case cases[] = {
      {[&] { iterator.Add(record); },
       "Database error: Table:[contract_items] Error: Need transaction for adding records"},
      {[&] { iterator.Delete(record); },
       "Database error: Table:[contract_items] Error: Need transaction for deleting records"},
      {[&] { iterator.Update(record); },
       "Database error: Table:[contract_items] Error: Need transaction for updating records"},
  };
  for (const Case& c : cases) {
    // A plain try block is used because the message text is compared too, and it differs by
    // operation.
    try {
      c.write();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessageText(), c.text);
    }
  }
  EXPECT_EQ(m_database.CountRows(CContractTable::kName), 0);
}

TEST_F(CFakeBackEndTest, UncommittedRowsAreSeenOnlyInsideTheirTransaction) {
  CTransaction transaction(m_database, CTransaction::kDefaultTimeoutMs);
  AddNamed(transaction, "pending");
  TContractRecord record;
  // Opened without a transaction, so it sees committed rows; the same iterator finds the row after
  // Commit without being reopened.
  CIterator outside(&m_table, kIndexId);
  EXPECT_FALSE(outside.GetFirst(record));
  EXPECT_TRUE(m_database.HasActiveTransactions());
  transaction.Commit();
  EXPECT_TRUE(outside.GetFirst(record));
  EXPECT_FALSE(m_database.HasActiveTransactions());
  EXPECT_EQ(m_database.CountRows(CContractTable::kName), 1);
}

// Both adds succeed because neither transaction sees the other's pending row. The first Commit
// takes the name, so the second must fail.
TEST_F(CFakeBackEndTest, CommitThatClashesWithALaterCommitThrowsAndKeepsNothing) {
  CTransaction first(m_database, CTransaction::kDefaultTimeoutMs);
  CTransaction second(m_database, CTransaction::kDefaultTimeoutMs);
  AddNamed(first, "same");
  AddNamed(second, "same");
  first.Commit();
  EXPECT_THROW(second.Commit(), EDuplicateKey);
  // A failed Commit leaves the transaction active with its peer, so it still has to be ended by
  // Abort.
  EXPECT_NE(second.GetPeer(), nullptr);
  second.Abort();
  EXPECT_EQ(m_database.CountRows(CContractTable::kName), 1);
  EXPECT_FALSE(m_database.HasActiveTransactions());
}

// Rows a and b trade names by way of "swap", so no two rows share a name at any step. Commit must
// judge the final state: checked row by row against the stored data, the new "b" would clash with
// the old one.
TEST_F(CFakeBackEndTest, RowsSwappingUniqueKeysCommit) {
  {
    CTransaction transaction(m_database, CTransaction::kDefaultTimeoutMs);
    AddNamed(transaction, "a");
    AddNamed(transaction, "b");
    transaction.Commit();
  }
  CTransaction transaction(m_database, CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&m_table, kIndexId, &transaction);
  TContractRecord a;
  TContractRecord b;
  ASSERT_TRUE(iterator.GetFirst(a, true));
  ASSERT_TRUE(iterator.GetNext(b, true));
  a.Name = "swap";
  iterator.Update(a, true);
  b.Name = "a";
  iterator.Update(b, true);
  a.Name = "b";
  iterator.Update(a, true);
  iterator.Close();
  transaction.Commit();

  CIterator byName(&m_table, kIndexName);
  TContractRecord record;
  record.Name = "a";
  ASSERT_TRUE(byName.GetEqual(record));
  EXPECT_EQ(record.Id, b.Id);
}

TEST_F(CFakeBackEndTest, IndexNumbersPastTheOrdinaryIndexesGiveNoPeer) {
  // Ordinary indexes run from 0 to kContractIndexCount - 1, so this is the first number past them.
  // The iterator still reports open, since that follows the table and not the peer.
  CIterator procedure(&m_table, kContractIndexCount);
  EXPECT_EQ(procedure.GetPeer(), nullptr);
  EXPECT_TRUE(procedure.IsOpen());
  CIterator negative(&m_table, -1);
  EXPECT_EQ(negative.GetPeer(), nullptr);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
