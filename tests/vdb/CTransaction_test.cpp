#include "vdb/CTransaction.h"

#include <gtest/gtest.h>

#include "vdb/CCommitFunctor.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RecordingPeers.h"

namespace KORVAN::VDB {
namespace {

using Test::CommitFailure;
using Test::CRecordingDatabase;
using Test::EventLog;

class CLoggingFunctor : public CCommitFunctor {
 public:
  explicit CLoggingFunctor(EventLog& log) : m_log(log) {}
  void Run() override { m_log.push_back("Run"); }

 private:
  EventLog& m_log;
};

TEST(CTransactionTest, ConstructionBeginsWithTheTimeoutAndRegistersTheHandle) {
  CRecordingDatabase database;
  CTransaction transaction(database, 15000);
  ASSERT_NE(transaction.GetPeer(), nullptr);
  EXPECT_EQ(transaction.GetPeer()->GetOwner(), &transaction);
  EXPECT_EQ(&transaction.GetDatabase(), &database);
  EXPECT_EQ(database.log, (EventLog{"begin 15000", "SetOwner"}));
}

TEST(CTransactionTest, CommitRunsBothPhasesThenTheFunctorOnceThenDropsThePeer) {
  CRecordingDatabase database;
  CLoggingFunctor functor(database.log);
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  database.log.clear();
  transaction.Commit(&functor);
  EXPECT_EQ(database.log, (EventLog{"PreCommit", "CommitPhase2 0", "Run", "destroyed"}));
  EXPECT_EQ(transaction.GetPeer(), nullptr);

  transaction.Commit(&functor);
  transaction.Abort();
  EXPECT_EQ(database.log.size(), 4u);
}

TEST(CTransactionTest, CommitWithoutAFunctorCommits) {
  CRecordingDatabase database;
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  database.log.clear();
  transaction.Commit();
  EXPECT_EQ(database.log, (EventLog{"PreCommit", "CommitPhase2 0", "destroyed"}));
}

TEST(CTransactionTest, FailedCommitKeepsThePeerAndDestructionAbortsIt) {
  for (const CommitFailure failure : {CommitFailure::PreCommit, CommitFailure::CommitPhase2}) {
    SCOPED_TRACE(static_cast<int>(failure));
    CRecordingDatabase database;
    database.commitFailure = failure;
    CLoggingFunctor functor(database.log);
    {
      CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
      database.log.clear();
      EXPECT_THROW(transaction.Commit(&functor), EDatabaseError);
      EXPECT_NE(transaction.GetPeer(), nullptr);
    }
    const EventLog expected = failure == CommitFailure::PreCommit
                                  ? EventLog{"PreCommit", "destroyed: abort"}
                                  : EventLog{"PreCommit", "CommitPhase2 0", "destroyed: abort"};
    EXPECT_EQ(database.log, expected);
  }
}

TEST(CTransactionTest, AbortCallsThePeerThenDeletesIt) {
  CRecordingDatabase database;
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  database.log.clear();
  transaction.Abort();
  EXPECT_EQ(database.log, (EventLog{"Abort", "destroyed"}));
  EXPECT_EQ(transaction.GetPeer(), nullptr);
}

TEST(CTransactionTest, DestroyingAnUncommittedHandleDeletesItsPeer) {
  CRecordingDatabase database;
  { CTransaction transaction(database, CTransaction::kDefaultTimeoutMs); }
  EXPECT_EQ(database.log, (EventLog{"begin 60000", "SetOwner", "destroyed: abort"}));
}

}  // namespace
}  // namespace KORVAN::VDB
