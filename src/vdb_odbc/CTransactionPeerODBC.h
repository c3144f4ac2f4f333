#pragma once
// CTransactionPeerODBC: one transaction on an ODBC database. It has an ODBC connection of its
// own (outside the owner map), switched out of autocommit, and holds the shared side of the
// database's transaction lock for its whole life. Every statement of the transaction runs on
// that connection (GetHandle).
//
// States: open (connection, autocommit off, counted in the database)
//         --PreCommit / Commit--> committed   --Abort--> aborted
//         committed or aborted: finished, no connection, counted out
//         any failure of the commit or the rollback: no connection, counted out
// Destroying an open transaction rolls it back; the destructor never throws.
//
// Commit takes the registry lock, the pool lock and the record-cache lock in that order (the
// order of the owner release, which holds the registry lock and takes each pool lock inside)
// and holds them while the transaction's deferred records are written on its connection, the
// connection commits and the record cache settles, all before another thread can take the pool
// lock. The commit functor runs after they are let go: it takes the locks of the caches it
// clears, whose holders may be waiting for this database.

#include <cstdint>

#include "vdb/CTransactionPeer.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CDatabaseODBC;

class CTransactionPeerODBC : public CTransactionPeer {
 public:
  // Connects, switches autocommit off and counts the transaction in the database (waiting for
  // an exclusive holder); a failure frees the new connection before it passes on.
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
  void SetAutocommit(bool on);
  // SQLEndTran on the connection; a failure frees the connection and throws with `label`.
  void EndTransaction(bool commit, const char* label);
  void ReleaseConnection();

  CDatabaseODBC& m_database;
  CTransaction* m_transaction = nullptr;
  OdbcHandle m_connection = nullptr;
  bool m_finished = false;
};

}  // namespace KORVAN::VDB
