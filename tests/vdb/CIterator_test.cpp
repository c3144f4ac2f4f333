/*
 * Tests how an iterator obtains, replaces and gives up its peer, using a recording database that
 * logs peer events as text. Opening an iterator on an open table asks the table's peer for a new
 * iterator peer, and the log numbers these peers in order of creation. The tests read those serial
 * numbers to tell a fresh peer from a reused one, and compare whole logs to show that an operation
 * did nothing.
 */
#include "vdb/CIterator.h"

#include <gtest/gtest.h>

#include "support/ContractTable.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RecordingPeers.h"

namespace KORVAN::VDB {
namespace {

using Test::CContractTable;
using Test::CRecordingDatabase;
using Test::CRecordingIteratorPeer;
using Test::EventLog;
using Test::TContractRecord;

class CIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_table.Open());
    // Opening the table may log events of its own; clearing them lets tests compare the full log
    // with iterator events alone.
    m_database.log.clear();
  }

  // Gives null both for an iterator without a peer and for a peer of another class, so callers
  // assert on it before use.
  static const CRecordingIteratorPeer* Peer(const CIterator& iterator) {
    return dynamic_cast<const CRecordingIteratorPeer*>(iterator.GetPeer());
  }

  CRecordingDatabase m_database;
  CContractTable m_table{m_database};
};

TEST_F(CIteratorTest, OpeningAsksTheTablePeerForTheIndexAndTransaction) {
  CTransaction transaction(m_database, 1000);
  CIterator iterator(&m_table, 2, &transaction);
  ASSERT_NE(Peer(iterator), nullptr);
  EXPECT_TRUE(iterator.IsOpen());
  EXPECT_EQ(Peer(iterator)->GetIndex(), 2);
  EXPECT_EQ(Peer(iterator)->GetTransaction(), &transaction);
  EXPECT_EQ(iterator.GetTable(), &m_table);
  EXPECT_EQ(iterator.GetTransaction(), &transaction);
  EXPECT_EQ(iterator.GetIndex(), 2);
}

TEST_F(CIteratorTest, IteratorOnAClosedTableOrNoneHasNoPeer) {
  CContractTable closed(m_database);
  CIterator onClosed(&closed, 0);
  EXPECT_EQ(onClosed.GetPeer(), nullptr);
  EXPECT_FALSE(onClosed.IsOpen());
  CIterator onNone(nullptr, 0);
  EXPECT_EQ(onNone.GetPeer(), nullptr);
  EXPECT_FALSE(onNone.IsOpen());
  EXPECT_FALSE(CIterator().IsOpen());
  EXPECT_EQ(m_database.log, EventLog{});
}

// Without a peer, reads return false and the filter and option setters do nothing, but writes
// throw, so that a lost record cannot go unnoticed.
TEST_F(CIteratorTest, WithoutAPeerReadsFindNothingAndWritesThrow) {
  CContractTable closed(m_database);
  CIterator iterator(&closed, 0);
  TContractRecord record;
  record.Name = "kept";
  EXPECT_FALSE(iterator.GetFirst(record));
  EXPECT_FALSE(iterator.GetLast(record));
  EXPECT_FALSE(iterator.GetNext(record));
  EXPECT_FALSE(iterator.GetPrev(record));
  EXPECT_FALSE(iterator.GetEqual(record, false, true));
  EXPECT_FALSE(iterator.GetLessEqual(record));
  EXPECT_FALSE(iterator.Execute(record, 1));
  iterator.SetKeyFilter(record, 1, KeyFilterMode::Prefix);
  iterator.SetMaxRecords(3);
  iterator.SetAddOnUpdate();
  EXPECT_THROW(iterator.Add(record), EIteratorError);
  EXPECT_THROW(iterator.Update(record), EIteratorError);
  EXPECT_THROW(iterator.Delete(record), EIteratorError);
  // The table's field list still says what an empty record is.
  iterator.ClearRecord(record);
  EXPECT_EQ(record.Name, "");
}

TEST_F(CIteratorTest, RecordOperationsReachThePeer) {
  CIterator iterator(&m_table, 0);
  TContractRecord record;
  iterator.Add(record);
  EXPECT_EQ(m_database.log.back(), "iterator 1 Add");
}

// Assignment that closed the target first would lose the table it is about to copy from; the same
// peer and an unchanged log rule that out.
TEST_F(CIteratorTest, SelfAssignmentChangesNothing) {
  CIterator iterator(&m_table, 1);
  const CIteratorPeer* peer = iterator.GetPeer();
  const EventLog before = m_database.log;
  CIterator& self = iterator;
  // Going through a reference keeps compilers from warning about a plain self-assignment.
  iterator = self;
  EXPECT_EQ(iterator.GetPeer(), peer);
  EXPECT_EQ(m_database.log, before);
}

TEST_F(CIteratorTest, AssignmentTakesTheOthersTableAndIndexWithAFreshPeer) {
  CContractTable other(m_database);
  ASSERT_TRUE(other.Open("other"));
  CTransaction transaction(m_database, 1000);
  CIterator source(&other, 3, &transaction);
  CIterator target(&m_table, 1);
  m_database.log.clear();

  target = source;
  // Serial 1 belongs to source and 2 to target. Clearing the log does not restart the numbering,
  // so assignment destroys 2 and then creates 3, on index 3 taken from source. The copy made below
  // gets 4.
  EXPECT_EQ(m_database.log, (EventLog{"iterator 2 destroyed", "iterator 3 created on 3"}));
  ASSERT_NE(Peer(target), nullptr);
  EXPECT_NE(target.GetPeer(), source.GetPeer());
  EXPECT_EQ(Peer(source)->GetSerial(), 1);
  EXPECT_EQ(&Peer(target)->GetTable(), &other);
  EXPECT_EQ(Peer(target)->GetTransaction(), &transaction);
  EXPECT_EQ(target.GetTable(), &other);
  EXPECT_EQ(target.GetIndex(), 3);

  const CIterator copy(source);
  EXPECT_EQ(Peer(copy)->GetSerial(), 4);
  EXPECT_EQ(Peer(copy)->GetIndex(), 3);
}

// The first Close also drops the table pointer, so the second finds nothing to release and logs no
// event.
TEST_F(CIteratorTest, CloseTwiceIsHarmless) {
  CIterator iterator(&m_table, 0);
  iterator.Close();
  EXPECT_EQ(m_database.log.back(), "iterator 1 destroyed");
  EXPECT_EQ(iterator.GetPeer(), nullptr);
  EXPECT_EQ(iterator.GetTable(), nullptr);
  EXPECT_FALSE(iterator.IsOpen());
  const EventLog before = m_database.log;
  iterator.Close();
  EXPECT_EQ(m_database.log, before);
}

TEST_F(CIteratorTest, IsOpenFollowsTheTable) {
  CIterator iterator(&m_table, 0);
  EXPECT_TRUE(iterator.IsOpen());
  iterator.Close();
  iterator.Open(&m_table, 1);
  EXPECT_TRUE(iterator.IsOpen());
  // Closing the table is enough to make the iterator report closed, though the iterator itself was
  // not touched.
  m_table.Close();
  EXPECT_FALSE(iterator.IsOpen());
}

TEST_F(CIteratorTest, DestructionDeletesThePeer) {
  { CIterator iterator(&m_table, 0); }
  EXPECT_EQ(m_database.log, (EventLog{"iterator 1 created on 0", "iterator 1 destroyed"}));
}

}  // namespace
}  // namespace KORVAN::VDB
