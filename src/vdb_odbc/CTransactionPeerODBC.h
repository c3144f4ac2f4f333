#pragma once
// CTransactionPeerODBC: one transaction on an ODBC database. It has an ODBC connection of its
// own (outside the owner map), taken from the database with autocommit off
// (TakeTransactionConnection: on MySQL one an earlier transaction gave back, set back to a new
// connection's session), and holds the shared side of the database's transaction lock for its
// whole life. Every statement of the transaction runs on that connection (GetHandle).
//
// States: open (connection, autocommit off, counted in the database)
//         --PreCommit / Commit--> committed   --Abort--> aborted
//         committed or aborted: finished, the connection given back, counted out
//         any failure of the commit or the rollback: the connection freed (never used again),
//         counted out
// Destroying an open transaction rolls it back (and gives the connection back when the
// rollback succeeded, else frees it); the destructor never throws.
//
// Commit takes the registry lock, the pool lock and the record-cache lock in that order (the
// order of the owner release, which holds the registry lock and takes each pool lock inside)
// and holds them while the transaction's deferred records are written on its connection, the
// connection commits and the record cache settles, all before another thread can take the pool
// lock. The connection is given back and the commit functor runs after they are let go: the
// functor takes the locks of the caches it clears, whose holders may be waiting for this
// database.

#include <cstdint>

#include "vdb/CTransactionPeer.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;

class CTransactionPeerODBC : public CTransactionPeer {
 public:
  // Takes a connection (autocommit off) and counts the transaction in the database (waiting for
  // an exclusive holder); a failure gives the connection back before it passes on.
  explicit CTransactionPeerODBC(CDatabaseODBC& database);
  ~CTransactionPeerODBC() override;

  CTransaction* GetOwner() const override { return m_transaction; }
  void SetOwner(CTransaction* owner) override { m_transaction = owner; }
  CEngineTransaction* GetEngineTransaction() const override { return nullptr; }
  // With `on`, the database's UpgradeToExclusive with the timeout; off answers true.
  bool SetExclusive(bool on, std::uint32_t timeoutMs) override;
  void Commit(bool deferWrites, CCommitFunctor* functor) override;
  // The whole commit.
  void PreCommit(CCommitFunctor* functor) override;
  // Nothing: the commit happened in PreCommit.
  void CommitPhase2(bool deferWrites, CCommitFunctor* functor) override;
  void Abort() override;

  // The transaction's connection; null once it ended.
  OdbcHandle GetHandle() const { return m_connection; }
  bool IsFinished() const { return m_finished; }
  CDatabaseODBC& GetDatabase() const { return m_database; }

 private:
  // SQLEndTran on the connection; a failure frees the connection and throws with `label`.
  void EndTransaction(bool commit, const char* label);
  // Frees the connection: it is never used again.
  void ReleaseConnection();
  // Gives the connection of the ended transaction back to the database.
  void GiveBackConnection();

  CDatabaseODBC& m_database;
  CTransaction* m_transaction = nullptr;
  OdbcHandle m_connection = nullptr;
  bool m_finished = false;
};

}  // namespace KORVAN::VDB
