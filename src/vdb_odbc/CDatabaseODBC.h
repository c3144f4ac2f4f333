#pragma once
// CDatabaseODBC: the ODBC back end's database. It opens a database from connection-string
// settings, shares one connection pool (CODBCConnectionPool) among every database of the process
// opened with the same ODBC connection string, gives every connection owner (a client connection
// or a thread, VDB::GetOwnerThreadId) its own ODBC connection, lends transactions connections of
// their own (on MySQL kept from one transaction to the next: CODBCConnectionPool), creates the
// schema catalogue tables, and keeps the transaction lock.
//
// Dialects: 1 generic ODBC (the class created by name), 2 SQL Server (CDatabaseSQLServer),
// 3 MySQL (CDatabaseMySQL). Tables are addressed as schema.name; the schema is the setting
// "schema" ("dbo" when absent), except on MySQL, whose connection names no schema: there the
// schema is the database the connection string names ("database").
//
// ODBC connection string: every setting except "type" and "prefix", as key=value; in key order
// (upper-case keys first). A value holding ";" is put in braces, so that it cannot end the pair
// and start a key of its own.
//
// Transaction lock (pool lock guards the count and the flags; every wait releases the pool lock,
// sleeps kLockStepMs on the database's clock and takes the lock again; elapsed time is measured
// from the start of the operation and tested before each sleep):
//   BeginShared           waits while exclusive; more than kSharedWaitMs: ETimoutError "Timeout
//                         waiting for transaction lock to finish", at once when the holder
//                         took it for the current request owner; then count + 1
//   LockExclusive         false at once when exclusive; sets exclusive and waits while
//                         count >= 1; more than kExclusiveWaitMs: clears it, false
//   UpgradeToExclusive    the same for an open transaction: waits while count >= 2, sets the
//                         upgrade flag too; the exclusive side ends with the last transaction
//   EndCommitted / EndAborted   flush / discard the transaction's cache, count - 1; the last
//                         transaction clears both flags when both are set
//
// Locks, in nesting order: the registry lock, the pool lock, the record-cache lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "vcm/CCriticalSection.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CODBCConnectionPool.h"
#include "vdb_odbc/CODBCStatement.h"

namespace KORVAN::VDB {

class CTransaction;
class CTransactionPeerODBC;

class CDatabaseODBC : public CDatabaseAbstractCached, public CSQLGenerator {
  wxDECLARE_DYNAMIC_CLASS(CDatabaseODBC);

 public:
  static constexpr std::int64_t kSharedWaitMs = 30000;
  static constexpr std::int64_t kExclusiveWaitMs = 60000;
  static constexpr std::uint32_t kLockStepMs = 1000;
  static constexpr std::int64_t kRotationSeconds = 60;
  static constexpr int kConnectAttempts = 4;
  // The longest name MySQL and MariaDB take for a named lock.
  static constexpr std::size_t kServerLockNameLimit = 64;

  // Generic ODBC with the system clock (creation by class name).
  CDatabaseODBC();
  // Every wait of the transaction lock, the statement-cache rotation and the record cache's
  // ageing use `clock`.
  CDatabaseODBC(SqlDialect dialect, Platform::IClock& clock = Platform::GetSystemClock());
  ~CDatabaseODBC() override;

  // CDatabase.
  bool IsOpen() const override;
  bool IsDetached() const override;
  bool ReAttach() override;
  void Detach() override;
  std::int32_t AbortIdleTransactions(wxDateTime& startTime) override;
  bool BeginBackup() override;  // LockExclusive
  bool EndBackup() override;    // UnlockExclusive
  bool IsBackupActive() const override;
  bool HasActiveTransactions() const override;
  bool IsLogTruncationDue() const override;
  bool TruncateLog(std::int32_t archivedLogsToKeep) override;
  std::string GetPath() const override;  // the prefix
  bool IsLogDisabled() const override;
  bool IsClient() const override;
  bool Backup(const std::string& basePath, std::int32_t backupsToKeep,
              std::int32_t archivedLogsToKeep) override;
  // The dump's walk of the schema catalogue: the tables whose catalogue name begins with the
  // prefix (compared without regard to case) and whose short name is one of the system's table
  // names (compared without regard to case; other rows are skipped), in byte order of their short names (the name
  // without the prefix, which `name` answers), each with its field and index rows (in number
  // order) and an export peer. The catalogue is read whole on the first call; `state` holds the
  // list between calls. A record table without fields gets no peer. For an auto-increment table
  // the peer is given the highest value of the first field (0 for an empty table).
  bool GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                          CTableExportPeer*& exportPeer, CArray<TSchemaField>& fields,
                          CArray<TSchemaIndex>& indexes) override;
  CTableImportPeer* CreateImportPeer(CTransaction* transaction, const std::string& tableName,
                                     bool revisionTable, const CArray<TSchemaField>& fields,
                                     const CArray<TSchemaIndex>& indexes, bool usesAutoIncrement,
                                     std::uint32_t nextAutoIncValue) override;
  // Before a restore: drops every table of the database's schema whose name begins with the
  // prefix (compared with regard to case; with no prefix every table but the catalogue tables)
  // and deletes its catalogue rows, inside the transaction. A table listed by the driver whose
  // name is outside the allowed set ends the operation with EDatabaseError before it is
  // touched. When the driver cannot list the tables nothing is dropped.
  void DropTable(CTransaction* transaction) override;
  // Whether the driver lists a table that DropTable would drop; a driver that cannot list the
  // tables throws EDatabaseError (EConnectionLost when the connection is gone).
  bool HoldsTables(CTransaction* transaction) override;
  RestoreScope GetRestoreScope() const override;
  void DropNamedTable(CTransaction* transaction, const std::string& name) override;
  void ReplaceWithStagedTables(CTransaction* transaction,
                               const std::vector<std::string>& names) override;
  std::uint32_t GetLogSerialNo() override;
  void SetLogSerialNo(std::uint32_t serial) override;
  bool GetFileTime(timespec& time) override;
  void ReleaseOwner(std::uint64_t ownerId) override;
  void Housekeeping() override;
  bool Open(const CConnectionSettings& settings) override;
  CTablePeer* CreateTablePeer(CTable& table) override;
  CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) override;
  std::uint32_t GetChangeCounter() override;
  // On MySQL: the named lock "korvan-server:<database>.<prefix>" (GET_LOCK, or a name made of
  // the SHA-1 of both when that is longer than the server takes), on a connection of its own
  // that keeps it until the database is deleted; a lock that session holds no more (asked of
  // the database server) is asked for again. Other dialects hold nothing.
  bool HoldForServer(std::string& reason) override;
  // On MySQL: asks on the lock's own connection whether that session still holds the lock
  // (IS_USED_LOCK against CONNECTION_ID). A session that is gone, or that holds it no more, is
  // let go and the lock asked for again on a new connection. Other dialects hold nothing.
  EServerHold WatchServerHold(std::string& reason) override;
  // How the lock's session lost the lock (its connection gone: the driver's text), nullopt
  // while it holds it. Throws EDatabaseError when the database server cannot say.
  std::optional<std::string> ServerLockLoss();
  std::string ServerLockName() const;

  // The ODBC connection string of the settings (every setting but "type" and "prefix").
  static std::string BuildConnectionString(const CConnectionSettings& settings);
  // Takes prefix, schema, database name, compatbinaries and the ODBC connection string from the
  // settings, without connecting (Open's first step).
  void ApplySettings(const CConnectionSettings& settings);
  // The CREATE TABLE texts of the three catalogue tables in the schema.
  std::vector<std::string> BuildCatalogueStatements() const;
  const std::string& GetConnectionString() const { return m_connectionString; }

  // Connections.
  // The calling owner's connection, made on first use; one that is gone is replaced first
  // (CODBCConnectionPool: lost connections).
  OdbcHandle GetConnection();
  // The transaction's connection, or the owner's without a transaction.
  OdbcHandle GetHandle(CTransaction* transaction);
  // A new connection that belongs to no owner (a transaction's). On MySQL its session settings
  // are sent at once, so a connection the driver manager kept after the server went away is
  // found gone here and another one asked for (at most kConnectAttempts in all).
  OdbcHandle Connect();
  // Forgets the connection's cached statements, removes it from the owner map (or the retired,
  // kept or lent connections), disconnects and frees it. Never throws.
  void FreeDBHandle(OdbcHandle connection);
  // A connection for a new transaction, outside the owner map, with autocommit off: on MySQL a
  // kept one when there is one, else a new one (CODBCConnectionPool: transaction connections).
  OdbcHandle TakeTransactionConnection();
  // The connection of a transaction that ended on it (committed or rolled back): what the
  // transaction's peers still hold on it is freed, and it is kept for the next transaction or
  // freed. Never throws.
  void GiveBackTransactionConnection(OdbcHandle connection);
  // Switches the connection's autocommit; a failure throws EDatabaseError without a table with
  // the error text for "SQLSetConnectAttr(SQL_ATTR_AUTOCOMMIT)".
  static void SetAutocommit(OdbcHandle connection, bool on);
  // Runs `read` on the transaction's connection, or without one on the calling owner's; a read
  // outside a transaction whose connection is lost (EConnectionLost) has written nothing and
  // runs once more, on a new connection.
  template <typename Read>
  auto ReadWithConnection(CTransaction* transaction, Read&& read) -> decltype(read(OdbcHandle{})) {
    if (transaction != nullptr) return read(GetHandle(transaction));
    try {
      return read(GetConnection());
    } catch (const EConnectionLost&) {
      return read(GetConnection());
    }
  }

  // Whether a table of exactly this name exists (the name is matched literally: "_" and "%"
  // are no wildcards); its schema into `schema` when asked. A failure of the lookup answers
  // false, except a lost connection, which throws EConnectionLost (outside a transaction after
  // one more try on a new connection).
  bool DoesTableExist(CTransaction* transaction, const std::string& name,
                      std::string* schema = nullptr);
  // One column as SQLColumns describes it.
  struct TColumnInfo {
    std::string Name;
    std::string TypeName;   // TYPE_NAME
    std::int16_t DataType;  // DATA_TYPE, the ODBC SQL type
    std::int32_t Size;      // COLUMN_SIZE
  };
  // The columns of the table of exactly this name, in position order (SQLColumns). A failing
  // call throws EDatabaseError for `table` with the text "SQLColumns error: ...".
  std::vector<TColumnInfo> ReadColumns(CTransaction* transaction, const CTable* table,
                                       const std::string& name);

  // Transaction lock.
  void BeginShared();
  bool UpgradeToExclusive(std::uint32_t timeoutMs);
  bool LockExclusive();
  bool UnlockExclusive();
  bool IsExclusive() const;
  void EndCommitted(CTransactionPeerODBC& transaction);
  void EndAborted(CTransactionPeerODBC& transaction);
  std::int32_t GetOpenTransactionCount() const;

  // Statement cache of the pool (CODBCConnectionPool).
  OdbcHandle FindCachedStatement(OdbcHandle connection, const TStatementKey& key);
  void ReleaseStatement(OdbcHandle connection, OdbcHandle statement, const TStatementKey& key);
  void DropOldStatements();
  void DropCachedStatements(const void* tablePeer);
  // Frees a statement the cache lets go; one of a connection lent to a transaction is left to
  // the transaction (CODBCConnectionPool: Deferred). The pool lock is held.
  void FreeCachedStatement(const TCachedStatement& entry);

  // The name statements address a table by: schema.name, except on MySQL, whose connection's
  // database is the schema (a dotted name would be read as one identifier there).
  std::string QualifiedName(const std::string& name) const;
  // Deletes the catalogue rows of the table of exactly this name.
  void DeleteCatalogueRows(OdbcHandle connection, const std::string& name);
  std::string GetSchema() const { return m_schema; }
  std::string GetPrefix() const { return m_prefix; }
  const std::string& GetDatabaseName() const { return m_databaseName; }
  bool IsCompatBinaries() const { return m_compatBinaries; }
  // Whether an insert that leaves the id to the server reads it from the insert's own result
  // (INSERT ... RETURNING); otherwise a second statement of the batch asks for it.
  bool InsertReturnsId() const { return m_pool != nullptr && m_pool->InsertReturnsId; }
  Platform::IClock& GetClock() const { return *m_clock; }
  CODBCConnectionPool* GetPool() const { return m_pool.get(); }
  VCM::CCriticalSection& GetPoolLock() { return m_pool->Lock; }
  VCM::CCriticalSection& GetRecordCacheLock() KORVAN_RETURN_CAPABILITY(GetCacheLock()) {
    return GetCacheLock();
  }

 protected:
  // Runs the common open on settings a subclass prepared.
  bool OpenWith(const CConnectionSettings& settings);

 private:
  void CreateCatalogue();
  // The catalogue table's name, in the schema.
  std::string CatalogueTable(const char* name) const;
  // The tables DropTable drops, as the driver lists them. A driver that cannot list them
  // answers none, or with `mustList` throws (HoldsTables).
  std::vector<std::string> ListTables(OdbcHandle connection, bool mustList = false);
  // Drops the table of exactly this name with its catalogue rows (when asked).
  void DropWholeTable(OdbcHandle connection, const std::string& name, bool withCatalogueRows);
  // DoesTableExist's and ReadColumns's work on one connection.
  bool LookUpTable(OdbcHandle connection, const std::string& name, std::string* schema);
  std::vector<TColumnInfo> ReadColumnsOn(OdbcHandle connection, const CTable* table,
                                         const std::string& name);
  // The connection's search-pattern escape (empty when the driver names none).
  static std::string SearchPatternEscape(OdbcHandle connection);
  // Per connection, right after it is made, and on a kept connection before a transaction takes
  // it: MySQL connections read committed data and run in strict mode. One statement, so that on
  // a kept connection it also tells whether the connection is still there.
  void SetUpConnection(OdbcHandle connection);
  // Whether the connections of ended transactions are kept (MySQL: the session can be set back).
  bool KeepsTransactionConnections() const;

  // A change of the server's reachability, reported once the pool lock is let go.
  struct TReachabilityChange {
    bool Reachable = false;
    std::string Text;
  };
  using ReachabilityChanges = std::vector<TReachabilityChange>;
  static void Report(const ReachabilityChanges& changes);
  // Connect's work; the changes it makes to the pool's reachability go into `changes`.
  OdbcHandle MakeConnection(ReachabilityChanges& changes);
  // The owner's connection (GetConnection's work under the pool lock).
  OdbcHandle OwnerConnection(std::uint64_t owner, ReachabilityChanges& changes);
  // Whether the driver finds the connection alive (it asks the server).
  static bool IsAlive(OdbcHandle connection);
  // Takes a gone connection out of the owner map: its cached statements are freed, the handle
  // kept with the owner's retired connections. The pool lock is held.
  void RetireConnection(std::map<std::uint64_t, TOwnerConnection>::iterator entry);
  bool IsRetired(OdbcHandle connection) const;
  // Outage bookkeeping, under the pool lock: the first failure to reach the server after it was
  // reached is an outage, the next connection made its end.
  void NoteUnreachable(const std::string& reason, ReachabilityChanges& changes);
  void NoteReached(ReachabilityChanges& changes);

  Platform::IClock* m_clock;
  std::string m_databaseName;
  std::string m_prefix;
  std::string m_schema;
  std::string m_connectionString;
  // The server (with its port) and database the settings name, as the reachability reports
  // name them.
  std::string m_serverName;
  std::string m_serverPlace;
  // The connection that holds the server lock (HoldForServer), or null.
  OdbcHandle m_serverLock = nullptr;
  // Set once HoldForServer took the lock: from then on the watch keeps it taken.
  bool m_holdsForServer = false;
  std::shared_ptr<CODBCConnectionPool> m_pool;
  std::int32_t m_openTransactions = 0;
  bool m_exclusive = false;
  bool m_upgraded = false;
  // The request owner that took exclusive use (VCM::CurrentRequestOwner; 0 outside a request).
  std::uint64_t m_exclusiveOwner = 0;
  bool m_compatBinaries = false;
};

}  // namespace KORVAN::VDB
