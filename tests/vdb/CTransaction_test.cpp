/*
 * Checks how a transaction handle drives its peer from begin to end by comparing the exact order
 * of events. The recording peer, the commit functor and the layers append to one shared log, so an
 * expected list proves the order across all of them. A successful Commit or an Abort deletes the
 * peer and leaves the handle empty. A Commit that throws keeps the peer, which then goes with the
 * handle. Several tests clear the log after construction to leave out the begin and owner events.
 */
#include "vdb/CTransaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vdb/CCommitFunctor.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/RecordingPeers.h"

namespace KORVAN::VDB {
namespace {

using Test::CommitFailure;
using Test::CRecordingDatabase;
using Test::EventLog;

// Marks the moment the functor runs in the same log as the peer's events, so that its place among
// them can be checked.
class CLoggingFunctor : public CCommitFunctor {
 public:
  explicit CLoggingFunctor(EventLog& log) : m_log(log) {}
  void Run() override { m_log.push_back("Run"); }

 private:
  EventLog& m_log;
};

// Logs publishing and destruction under its name, which tells a published layer from one that was
// only dropped. The log is held by reference and must outlive the transaction that owns the layer.
class CLoggingLayer : public CTransactionLayer {
 public:
  CLoggingLayer(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}
  ~CLoggingLayer() override { m_log.push_back(m_name + " gone"); }
  void Publish() noexcept override { m_log.push_back(m_name + " published"); }

 private:
  EventLog& m_log;
  std::string m_name;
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
  // "Run" is logged from within phase 2, after the peer has marked itself finished; that mark is
  // why its destructor logs a plain "destroyed".
  EXPECT_EQ(database.log, (EventLog{"PreCommit", "CommitPhase2 0", "Run", "destroyed"}));
  EXPECT_EQ(transaction.GetPeer(), nullptr);

  // With the peer gone, a second Commit and a late Abort do nothing: the log stays at four events
  // and the functor is not run again.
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
    // This has to be set before the transaction is constructed, because the peer is given the
    // failure when it is created.
    database.commitFailure = failure;
    CLoggingFunctor functor(database.log);
    {
      CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
      database.log.clear();
      EXPECT_THROW(transaction.Commit(&functor), EDatabaseError);
      EXPECT_NE(transaction.GetPeer(), nullptr);
    }
    // "Run" is in neither list, since both failures throw before the functor's turn, and a failed
    // PreCommit also keeps phase 2 from starting.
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
  // No "Abort" event appears: the handle just deletes the peer, and the peer, never finished, logs
  // its own end as an abort.
  EXPECT_EQ(database.log, (EventLog{"begin 60000", "SetOwner", "destroyed: abort"}));
}

// Layers are published in the order they were added, once, after the peer committed and went;
// a failed commit keeps them for the abort that follows, which drops them unpublished.
TEST(CTransactionTest, LayersArePublishedAfterACommitAndDroppedByEveryOtherEnd) {
  // Only the addresses count. Layers are found by owner pointer, so two variables of equal value
  // still stand for two owners.
  const int ownerA = 0;
  const int ownerB = 0;
  const auto addLayers = [&](CTransaction& transaction, EventLog& log) {
    transaction.AddLayer(&ownerA, std::make_unique<CLoggingLayer>(log, "A"));
    transaction.AddLayer(&ownerB, std::make_unique<CLoggingLayer>(log, "B"));
    EXPECT_NE(transaction.FindLayer(&ownerA), transaction.FindLayer(&ownerB));
  };
  {
    CRecordingDatabase database;
    CLoggingFunctor functor(database.log);
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    addLayers(transaction, database.log);
    database.log.clear();
    transaction.Commit(&functor);
    // Both layers are published before the first one is deleted, and neither is touched until the
    // peer is gone.
    EXPECT_EQ(database.log, (EventLog{"PreCommit", "CommitPhase2 0", "Run", "destroyed",
                                      "A published", "B published", "A gone", "B gone"}));
    EXPECT_EQ(transaction.FindLayer(&ownerA), nullptr);
  }
  // One way to end without publishing: Failure makes Commit throw, Abort calls Abort explicitly,
  // and with neither the end of the scope does the work.
  struct TEnd {
    const char* Label;
    CommitFailure Failure;
    bool Abort;
    EventLog Expected;
  };
  // Here the layers go before the peer is aborted or destroyed, the reverse of a successful
  // commit, where the peer goes first.
  const TEnd ends[] = {
      {"abort", CommitFailure::None, true, {"A gone", "B gone", "Abort", "destroyed"}},
      {"destruction", CommitFailure::None, false, {"A gone", "B gone", "destroyed: abort"}},
      {"failed commit", CommitFailure::CommitPhase2, false,
       {"PreCommit", "CommitPhase2 0", "A gone", "B gone", "destroyed: abort"}},
  };
  for (const TEnd& end : ends) {
    SCOPED_TRACE(end.Label);
    CRecordingDatabase database;
    database.commitFailure = end.Failure;
    {
      CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
      addLayers(transaction, database.log);
      database.log.clear();
      if (end.Failure != CommitFailure::None) {
        EXPECT_THROW(transaction.Commit(), EDatabaseError);
        // The throw alone must not drop the layers; they stay reachable until the handle is
        // aborted or destroyed.
        EXPECT_NE(transaction.FindLayer(&ownerB), nullptr);
      }
      if (end.Abort) transaction.Abort();
    }
    EXPECT_EQ(database.log, end.Expected);
  }
}

}  // namespace
}  // namespace KORVAN::VDB
