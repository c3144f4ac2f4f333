/*
 * Checks the ways a native transaction peer can end: commit, two-phase commit, abort and plain
 * deletion. Each test begins a peer on a database of its own and watches signs of the end, such as
 * the engine transaction turning null, the database having no active transactions, or a functor's
 * run count. Exclusive use is followed the same way, since it must not outlast the transaction
 * that took it.
 */
#include "vdb_native/CTransactionPeerNative.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/TempDir.h"
#include "tdb/CDatabase.h"
#include "vdb/CCommitFunctor.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::VDB {
namespace {

class CCountingFunctor : public CCommitFunctor {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

class CTransactionPeerNativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The native type is what makes the downcast in Begin valid.
    m_database = CDatabase::CreateFromConnectionString(
        "type=native;path=" + QuoteConnectionValue((m_dir / "db").string()) +
        ";create=1;logtableops=1");
    ASSERT_NE(m_database, nullptr);
  }
  std::unique_ptr<CTransactionPeerNative> Begin() {
    return std::unique_ptr<CTransactionPeerNative>(
        static_cast<CTransactionPeerNative*>(m_database->CreateTransactionPeer(0)));
  }

  // Declared before the database and so destroyed after it: the engine is gone before its folder
  // is removed.
  KORVAN::Test::TempDir m_dir;
  std::unique_ptr<CDatabase> m_database;
};

TEST_F(CTransactionPeerNativeTest, CommitRunsTheFunctorOnceAfterTheEngineCommit) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  ASSERT_NE(peer->GetEngineTransaction(), nullptr);
  EXPECT_TRUE(m_database->HasActiveTransactions());
  CCountingFunctor functor;
  peer->Commit(false, &functor);
  EXPECT_EQ(functor.runs, 1);
  EXPECT_EQ(peer->GetEngineTransaction(), nullptr);
  EXPECT_FALSE(m_database->HasActiveTransactions());
  // Everything after the end does nothing.
  peer->Commit(false, &functor);
  peer->Abort();
  EXPECT_EQ(functor.runs, 1);
  // An ended peer answers false, as there is no transaction left to hold exclusive use.
  EXPECT_FALSE(peer->SetExclusive(true, 0));
}

TEST_F(CTransactionPeerNativeTest, TwoPhaseCommitRunsTheFunctorInPhaseTwoOnly) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  CCountingFunctor functor;
  // PreCommit takes the functor without running it and leaves the engine transaction open for
  // CommitPhase2 to end.
  peer->PreCommit(&functor);
  EXPECT_EQ(functor.runs, 0);
  EXPECT_NE(peer->GetEngineTransaction(), nullptr);
  peer->CommitPhase2(false, &functor);
  EXPECT_EQ(functor.runs, 1);
  EXPECT_EQ(peer->GetEngineTransaction(), nullptr);
}

TEST_F(CTransactionPeerNativeTest, AbortEndsWithoutRunningAnything) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  peer->Abort();
  EXPECT_EQ(peer->GetEngineTransaction(), nullptr);
  EXPECT_FALSE(m_database->HasActiveTransactions());
}

TEST_F(CTransactionPeerNativeTest, DeletingAnOpenPeerDestroysItsEngineTransaction) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  ASSERT_TRUE(peer->SetExclusive(true, 1000));
  // Neither Commit nor Abort was called, so the destructor has to end the transaction itself.
  peer.reset();
  EXPECT_FALSE(m_database->HasActiveTransactions());
  // Exclusive use went with it: a new transaction is admitted at once.
  std::unique_ptr<CTransactionPeerNative> next = Begin();
  EXPECT_NE(next->GetEngineTransaction(), nullptr);
}

TEST_F(CTransactionPeerNativeTest, SetExclusiveIsIdempotentAndEndsWithTheTransaction) {
  std::unique_ptr<CTransactionPeerNative> peer = Begin();
  EXPECT_TRUE(peer->SetExclusive(false, 0));  // never asked: nothing changes
  EXPECT_FALSE(peer->IsExclusive());
  ASSERT_TRUE(peer->SetExclusive(true, 1000));
  // Asking again while already exclusive succeeds instead of waiting for itself.
  EXPECT_TRUE(peer->SetExclusive(true, 1000));
  EXPECT_TRUE(peer->IsExclusive());
  // A null functor is accepted when there is nothing to run after the commit.
  peer->Commit(false, nullptr);
  EXPECT_FALSE(peer->IsExclusive());
  std::unique_ptr<CTransactionPeerNative> next = Begin();
  EXPECT_NE(next->GetEngineTransaction(), nullptr);
}

}  // namespace
}  // namespace KORVAN::VDB
