#pragma once
// CDatabaseSQLite: the SQLite back end. A database named by the connection string's "path" P
// lives in two files:
//   P.db        the main file, always in write-ahead-log mode: record tables, the schema
//               catalogue (korvan_schema_tables, korvan_schema_fields, korvan_schema_indexes),
//               and per binary table its fragment rows and its "<name>_frags" reference counts;
//   P_blob.db   the blob file, in write-ahead-log mode too (a file of the rollback-journal mode
//               of earlier versions is switched by the first writable handle): per binary table
//               one table of fragment data keyed by SHA-256.
//
// Handles (SQLite connections, each used by one thread at a time; opened in SQLite's serialised
// mode all the same, because the shared statement cache finalises a statement it pushes out on
// whatever handle it belongs to, from whichever thread pushes it):
//   - one main-file handle per connection context (owner id, or 0 for every context of a
//     "client" database without "proxy"), from the read pool (at most 4 idle kept); handles
//     share SQLite's cache unless the database is a client;
//   - one main-file handle per transaction, from the transaction pool (at most 2 idle kept),
//     always with a private cache;
//   - blob-file handles per connection context and per transaction (a transaction's blob
//     handle runs its own immediate transaction, committed or rolled back just before the
//     main handle's), each with a private cache; a context that reads a revision has a third
//     one, whose read transaction the reads of the revision's fragments share
//     (BeginBlobReadHold).
// A blob-file read never waits for a writer, nor a writer for it. A read outside a transaction
// begins after the main-file read of the rows that name its fragments, and the blob file
// commits before the main file: every fragment such rows name is there.
//
// Read-only (the exporter): the handles of a file share one cache, never another database's of
// the same process; one read transaction on the main file, held from the open to the close (the
// snapshot handle), gives every handle the same state of the records for the whole run.
//
// Handles live in generations: Housekeeping makes a new current generation every five
// minutes; a handle asked for again moves back into the current one, the others are closed
// at the next rotation (5 to 10 minutes after their last use). A transaction's blob handle
// holds uncommitted data and moves on with every rotation until its transaction ends. So does
// a context's handle that a peer still works on at the rotation that would close it (a
// statement of it not yet finalised, a transaction open on it): a walk of a table, or a check
// that reads for minutes on the handle it took once, keeps it open until it ends.
//
// Transaction lock (CTransactionLockSQLite): transactions share the database, a backup
// (BeginBackup / EndBackup) or an upgraded transaction uses it alone; EndCommitted and
// EndAborted count a transaction out.
//
// Record cache: after each commit a passive checkpoint of the log runs; when it is busy or
// leaves frames behind, the shared record cache is switched off (another connection may have
// data the cache does not show); Housekeeping switches it on again once a checkpoint is
// complete.
//
// Locks, in nesting order: the registry lock, this database's lock, the record-cache lock
// (written on the locks as KORVAN_ACQUIRED_AFTER / KORVAN_ACQUIRED_BEFORE). The database lock
// guards the generations, the pools, the statement cache, the transaction-lock fields, the
// flags and the existence statement.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/MappedReads.h"
#include "vcm/CArray.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CMap.h"
#include "vdb/CDatabaseAbstractCached.h"
#include "vdb/CSQLGenerator.h"
#include "vdb_sqlite/CSQLiteStatement.h"
#include "vdb_sqlite/CSQLiteStatementCache.h"
#include "vdb_sqlite/CTransactionLockSQLite.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace KORVAN::VDB {

class CReadOnlyVfs;
class CTransaction;
class CTransactionPeerSQLite;

// The handles of one generation.
struct THandleGeneration {
  CMap<std::uint64_t, sqlite3*> OwnerHandles;      // main-file handle per connection context
  CMap<std::uint64_t, sqlite3*> OwnerBlobHandles;  // blob-file handle per connection context
  // blob-file handle per open transaction, keyed by its transaction peer's address
  CMap<std::uint64_t, sqlite3*> TransactionBlobHandles;
  CArray<sqlite3*> ReadPool;         // idle main-file handles for contexts (at most 4)
  CArray<sqlite3*> TransactionPool;  // idle main-file handles for transactions (at most 2)
  // idle blob-file handles for transactions (at most 2), each in autocommit
  CArray<sqlite3*> TransactionBlobPool;
  // blob-file handle per connection context whose read transaction the context's reads of one
  // revision share (BeginBlobReadHold)
  CMap<std::uint64_t, sqlite3*> BlobHoldHandles;
};

// A connection context's hold of the blob file: how many readers asked for it, and whether its
// handle still has its read transaction open (a blob table the same context creates gives it
// up early).
struct TBlobReadHold {
  std::uint32_t Depth = 0;
  bool Held = false;
};

// The state of one catalogue walk (GetNextExportTable's `state`): the walk's statement and what
// the last call found beyond its out-arguments.
struct TExportCursor {
  explicit TExportCursor(Platform::IClock& clock) : Statement(clock) {}
  CSQLiteStatement Statement;  // over korvan_schema_tables
  bool AutoIncrement = false;
  std::uint32_t HighestKey = 0;     // MAX of the first field; 0 for an empty table
  CArray<std::uint16_t> KeyFields;  // of the first index; none without an index
};

class CDatabaseSQLite : public CDatabaseAbstractCached, public CSQLGenerator {
  wxDECLARE_DYNAMIC_CLASS(CDatabaseSQLite);

 public:
  static constexpr std::uint32_t kReadPoolSize = 4;
  static constexpr std::uint32_t kTransactionPoolSize = 2;
  static constexpr std::int64_t kGenerationMs = 300000;  // rotate after more than 299999 ms
  static constexpr std::uint32_t kAnalyzeTimeoutMs = 60000;

  // Sets up the SQLite library for this process: called once at program start, before any
  // database is opened and before a second thread exists (SQLite takes its settings only before
  // its first use, and not while another thread calls it).
  static void ConfigureLibrary();

  // With the system clock (the factory's creator).
  CDatabaseSQLite();
  // Every wait, stopwatch and the daily ANALYZE use `clock` (tests pass their own).
  explicit CDatabaseSQLite(Platform::IClock& clock);
  ~CDatabaseSQLite() override;

  // CDatabase.
  bool IsOpen() const override;  // from a successful Open on, whatever the rotations closed
  bool IsDetached() const override;
  bool ReAttach() override;
  void Detach() override;
  std::int32_t AbortIdleTransactions(wxDateTime& startTime) override;
  bool BeginBackup() override;  // take exclusive use (the transaction lock's)
  bool EndBackup() override;    // give it up; false when not held
  bool IsBackupActive() const override;
  bool HasActiveTransactions() const override;
  bool IsLogTruncationDue() const override;
  bool TruncateLog(std::int32_t archivedLogsToKeep) override;
  std::string GetPath() const override;  // the main file's path (with ".db")
  bool IsLogDisabled() const override;
  bool IsClient() const override;
  bool Backup(const std::string& basePath, std::int32_t backupsToKeep,
              std::int32_t archivedLogsToKeep) override;
  // The catalogue walk: one table of korvan_schema_tables a call, in name order, with its
  // fields, indexes (both empty for a binary table) and, in `state` (a TExportCursor),
  // its auto-increment flag, highest key and the key fields of its first index, and a new export
  // peer over its rows (CTableExportPeerSQLite); none for a record table without fields.
  bool GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                          CTableExportPeer*& exportPeer, CArray<TSchemaField>& fields,
                          CArray<TSchemaIndex>& indexes) override;
  // A CTableImportPeerSQLite: replaces the table inside the transaction.
  CTableImportPeer* CreateImportPeer(CTransaction* transaction, const std::string& tableName,
                                     bool revisionTable, const CArray<TSchemaField>& fields,
                                     const CArray<TSchemaIndex>& indexes, bool usesAutoIncrement,
                                     std::uint32_t nextAutoIncValue) override;
  std::uint32_t GetLogSerialNo() override;
  void SetLogSerialNo(std::uint32_t serial) override;
  bool GetFileTime(timespec& time) override;
  void DropTable(CTransaction* transaction) override;
  RestoreScope GetRestoreScope() const override;
  void ReleaseOwner(std::uint64_t ownerId) override;
  void Housekeeping() override;
  bool Open(const CConnectionSettings& settings) override;
  CTablePeer* CreateTablePeer(CTable& table) override;
  CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) override;
  std::uint32_t GetChangeCounter() override;
  // The blob file's read hold of the calling context (BeginBlobReadHold without a transaction).
  // Only read-only: a writable blob file is a write-ahead log whose readers hold no lock a
  // writer waits for, so a hold across revisions would save nothing; and begun before the rows
  // of a revision are read, it could read their fragments from a state older than the rows. A
  // read-only database's main file is held from its open on (snapshot handle): any hold is
  // younger.
  std::optional<std::uint64_t> BeginRevisionReadHold() override {
    if (!IsReadOnly()) return std::nullopt;
    return BeginBlobReadHold(nullptr);
  }
  void EndRevisionReadHold(std::uint64_t token) override { EndBlobReadHold(token); }
  // Read-only: the calling context's deferral of the checks of the files read without locks
  // (CheckImmutableFiles), and the check itself.
  void DeferReadChecks() override;
  void ResumeReadChecks() override;
  void CheckRevisionReads() override {
    if (IsReadOnly()) CheckImmutableFiles();
  }
  // Whether the calling context defers those checks: its readers and walks then leave them to
  // CheckRevisionReads.
  bool AreReadChecksDeferred();

  // Handles.
  // The main-file handle of the calling connection context.
  sqlite3* GetConnection();
  // The transaction's main-file handle, or GetConnection() without a transaction.
  sqlite3* GetHandle(CTransaction* transaction);
  // The blob-file handle of the transaction (its blob transaction begun on first use), or of
  // the calling connection context without one: the handle for writes.
  sqlite3* GetBlobConnection(CTransaction* transaction);
  // The handle for reads of fragment data: the transaction's; without one, the context's hold
  // handle while the context holds the blob file (BeginBlobReadHold) and the read is
  // `throughHold` (a reader's whose own hold that is), else its blob handle.
  sqlite3* GetBlobReadConnection(CTransaction* transaction, bool throughHold = true);
  // A read transaction on the blob file held for the calling context, outside a transaction,
  // while it reads one revision's fragments: the lookups then read one state of the file, and
  // neither begin nor end a read each (in a rollback-journal file: take and give up its lock).
  // Holds nest. None when nothing is held (with a transaction, whose blob handle reads its
  // own; when the file cannot be read now: each lookup then begins its own read; when the file
  // is read as immutable, without any lock; or when a writable file is held by the context
  // already, since a state older than the caller's rows: the caller reads the file as it is);
  // otherwise the context whose hold it is, to be
  // handed to one EndBlobReadHold (also from another thread). The hold is given up early when
  // the context creates a blob table, which the hold's state of the file would not show.
  std::optional<std::uint64_t> BeginBlobReadHold(CTransaction* transaction);
  void EndBlobReadHold(std::uint64_t context);
  // Ends the calling context's hold now (the readers' EndBlobReadHold then only count down).
  void GiveUpBlobReadHold();
  // Read-only: throws EDatabaseError when a file that is read without locks has been opened by
  // a writer since, or changed: a file read as immutable (no writer had it open when it was
  // opened) now has its log beside it, or its modification time moved; a file whose log is read
  // with a wal-index in heap memory, where no wal-index file lay beside it (CReadOnlyVfs), now
  // has one, or it or its log changed. What was read from it may mix states.
  void CheckImmutableFiles();
  // Whether the handle reads its file as immutable: no writer had the file open when it was
  // opened, and none can change what the handle reads (a writer that comes later is caught by
  // CheckImmutableFiles).
  static bool ReadsImmutable(sqlite3* handle);
  sqlite3* AcquireHandle(bool forTransaction);
  void ReleaseHandle(sqlite3* handle, bool forTransaction);
  // Finalises the cached statements of the handle, then closes it.
  void FreeDBHandle(sqlite3* handle);

  bool DoesTableExist(CTransaction* transaction, const std::string& name);
  bool DoesBlobTableExist(CTransaction* transaction, const std::string& name);

  // Transaction lock, for the transaction peers; EndCommitted and EndAborted count the
  // transaction out of it.
  CTransactionLockSQLite& GetTransactionLock() { return m_transactionLock; }
  void EndCommitted(CTransactionPeerSQLite& transaction);
  void EndAborted(CTransactionPeerSQLite& transaction, bool counted);
  void CheckpointAfterCommit();
  // False while a checkpoint that left frames behind keeps the record cache switched off.
  bool IsRecordCacheOn();

  // Statement cache (under the database lock).
  sqlite3_stmt* FindCachedStatement(sqlite3* handle, StatementKind kind, std::int32_t index,
                                    std::int32_t keyCount, std::int32_t limit, const void* owner);
  void CacheStatement(sqlite3_stmt* statement, StatementKind kind, std::int32_t index,
                      std::int32_t keyCount, std::int32_t limit, const void* owner);
  void DropCachedStatements(const void* owner);
  std::size_t GetCachedStatementCount();

  // Iterator and revision-data peers alive on this database (Detach refuses while any are).
  void AddActiveReader() { ++m_activeReaders; }
  void ReleaseActiveReader() { --m_activeReaders; }
  std::int32_t GetActiveReaders() const { return m_activeReaders.load(); }

  VCM::CCriticalSection& GetLock() KORVAN_RETURN_CAPABILITY(m_lock) { return m_lock; }
  // The record cache's lock, which a commit holds (after the database lock) to its end.
  VCM::CCriticalSection& GetRecordCacheLock() KORVAN_RETURN_CAPABILITY(GetCacheLock()) {
    return GetCacheLock();
  }
  Platform::IClock& GetClock() const { return *m_clock; }
  bool IsProxy() const { return m_proxy; }
  bool IsCompatBinaries() const { return m_compatBinaries; }
  const std::string& GetBlobPath() const { return m_blobPath; }

  // Counts of idle pooled handles of the current generation (tests and diagnostics).
  std::uint32_t GetReadPoolCount();
  std::uint32_t GetTransactionPoolCount();
  std::uint32_t GetTransactionBlobPoolCount();

 private:
  // Opens a new handle of the main file with the open flags (a private cache unless read-only).
  sqlite3* OpenMainHandle();
  // Keeps the file of a handle that reads it as immutable in m_immutableFiles, once.
  void NoteImmutable(sqlite3* handle, const std::string& path);
  // The main file's name for sqlite3_open_v2 (read-only: see ReadOnlyFileName).
  std::string MainFileName() const;
  // The VFS for sqlite3_open_v2: the default, or a read-only database's own (CReadOnlyVfs).
  const char* VfsName() const;
  // The read-only open: the first handle of the main file, the snapshot handle, and the first
  // handle of the blob file (where there is one). Throws EDatabaseError for a file that cannot
  // be read (FailReadOnlyOpen).
  void OpenReadOnly() KORVAN_REQUIRES(m_lock);
  // The first handle of a file of a read-only database, with its first read done (a file that
  // is no database, or one behind a hot journal, fails here). While the read is busy, or after
  // it failed because the file's log went or came between the look at the folder and the open,
  // it is tried again (for the statements' retry timeout); otherwise FailReadOnlyOpen.
  sqlite3* OpenFirstReadOnlyHandle(const std::string& path, const char* pragmas);
  // sqlite3_exec of a read on a read-only handle, tried again while it is busy (for the
  // statements' retry timeout); the last result.
  int ReadWithRetries(sqlite3* handle, const char* sql);
  // Closes the handle of a read-only open that failed with `result` and throws EDatabaseError
  // naming the file (`path`, the main or the blob file), the cause and what to do: the file of
  // the database, its log or its wal-index that cannot be opened for reading, and the system's
  // reason; a hot journal; a file that is no database; a writer that kept the file locked;
  // else SQLite's text with the system's reason.
  [[noreturn]] void FailReadOnlyOpen(const std::string& path, sqlite3* handle, int result);
  [[noreturn]] static void ThrowReadFailure(const std::string& path, const std::string& cause);
  // A handle of the blob file, for a transaction (a writer) or for a connection context.
  sqlite3* OpenBlobHandle(bool forTransaction);
  // Closes a blob handle whose open or first read failed with `result`, and throws
  // EDatabaseError (read-only: FailReadOnlyOpen's).
  [[noreturn]] void FailBlobOpen(sqlite3* handle, int result);
  // The key of the calling context's main-file handle: 0 for every context of a client
  // database without proxy, else the owner id.
  std::uint64_t OwnerKey() const;
  // Looks the key up in the current generation's map, then in the previous one's (moving it
  // into the current one); null when neither has it.
  sqlite3* FindInGenerations(CMap<std::uint64_t, sqlite3*> THandleGeneration::*map,
                             std::uint64_t key);
  // The transaction's blob handle is committed (or rolled back) and goes back to the pool of
  // blob handles for transactions (closed when the pool is full or its transaction is still
  // open).
  void EndBlobTransaction(CTransactionPeerSQLite& transaction, bool commit);
  // A blob handle for a new transaction: an idle pooled one, else a new one.
  sqlite3* AcquireTransactionBlobHandle();
  void ReleaseTransactionBlobHandle(sqlite3* handle);
  // Commits the hold handle's read transaction of the context `key`, if it has one open.
  void EndBlobReadTransaction(std::uint64_t key) KORVAN_REQUIRES(m_lock);
  // Checkpoint in passive mode; true when it answered 0 and left no frames behind.
  bool PassiveCheckpoint();
  void FreeHandleGeneration(std::unique_ptr<THandleGeneration>& generation);
  // At a rotation: the handles of connection contexts in the previous generation that are still
  // in use (IsHandleInUse) move into `next`, the new current generation, instead of closing
  // with the previous one.
  void KeepHandlesInUse(THandleGeneration& next) KORVAN_REQUIRES(m_lock);
  // Whether a peer still works on the handle: holds one of its statements (a walk of rows, a
  // read of a value in pieces), or has a transaction open on it (a read hold). Its idle cached
  // statements are finalised first.
  bool IsHandleInUse(sqlite3* handle) KORVAN_REQUIRES(m_lock);
  void RunDailyAnalyze();

  Platform::IClock* m_clock;
  std::unique_ptr<THandleGeneration> m_current KORVAN_PT_GUARDED_BY(m_lock);
  std::unique_ptr<THandleGeneration> m_previous KORVAN_GUARDED_BY(m_lock);
  std::string m_path;      // P.db
  std::string m_blobPath;  // P_blob.db
  std::int32_t m_openFlags = 0;
  mutable VCM::CCriticalSection m_lock KORVAN_ACQUIRED_AFTER(GetRegistryLock())
      KORVAN_ACQUIRED_BEFORE(GetCacheLock());
  CSQLiteStatementCache m_statements KORVAN_GUARDED_BY(m_lock);
  CSQLiteStatement m_existenceStatement KORVAN_GUARDED_BY(m_lock);
  CTransactionLockSQLite m_transactionLock;
  CMap<std::uint64_t, TBlobReadHold> m_blobReadHolds KORVAN_GUARDED_BY(m_lock);  // by owner id
  // Read-only: how many deferrals of the read checks each context (by owner id) has begun and
  // not ended.
  CMap<std::uint64_t, std::uint32_t> m_readCheckDeferrals KORVAN_GUARDED_BY(m_lock);
  // Read-only: the main-file handle whose read transaction holds the snapshot, and the VFS of
  // the database's handles (CReadOnlyVfs); null otherwise.
  sqlite3* m_snapshotHandle = nullptr;
  CReadOnlyVfs* m_readOnlyVfs = nullptr;
  // Read-only: the files read through memory maps (see MapPragma), from before their first handle
  // to the end of the database (its handles are closed before these go).
  std::unique_ptr<Platform::CMappedFileScope> m_mainMapScope, m_blobMapScope;
  // Read-only: the files opened as immutable, with their device, inode and modification time
  // then (none when the file could not be looked at: every check then fails).
  struct TImmutableFile {
    std::string Path;
    std::optional<Platform::TFileVersion> Version;
  };
  std::vector<TImmutableFile> m_immutableFiles KORVAN_GUARDED_BY(m_lock);
  // A blob handle of this database has put the blob file in write-ahead-log mode.
  std::atomic<bool> m_blobLogMode{false};
  std::atomic<std::int32_t> m_activeReaders{0};
  std::uint32_t m_reattachCounter = 0;
  Platform::CStopwatch m_detachStopwatch;
  wxDateTime m_lastAnalyze;  // invalid until the first daily ANALYZE
  Platform::CStopwatch m_generationStopwatch;
  bool m_detachRequested = false;
  bool m_detached = false;
  bool m_client = false;
  bool m_proxy = false;
  bool m_compatBinaries = false;
  bool m_opened = false;                              // Open succeeded
  bool m_cacheOff KORVAN_GUARDED_BY(m_lock) = false;  // a checkpoint switched the cache off
};

}  // namespace KORVAN::VDB
