#pragma once
// CDatabase: the one object through which the rest of the system holds an open database,
// whatever engine stores it (the native page-file engine, SQLite, SQL Server or MySQL through
// ODBC). Callers obtain one from a connection string with CreateFromConnectionString, own it,
// and reach tables, iterators and transactions only through the operations below and the
// back-end peers.
//
// Lifecycle: created unopened by a registered creator, opened once by the factory, used by
// every thread of its owner, deleted by its owner (deleting closes everything). Each back end
// guards its own state.
//
// The class carries no data of its own beyond wxObject; wxObject's class information serves
// the kind tests (IsKindOf: is this a native, an ODBC, a SQL Server database). The virtual
// operations keep a fixed order that every back end implements in turn.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/datetime.h>
#include <wx/object.h>

#include "vcm/CArray.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VDB {

// Receives the statistics report, one message buffer per line: the message id given to the
// report and, as its body, the line written as a text field. The server hands the messages to
// the client's message target.
using StatisticsMessageSink = std::function<void(const VCM::CBuffer& message)>;

class CTable;
class CTablePeer;
class CTransaction;
class CTransactionPeer;
class CTableExportPeer;
class CTableImportPeer;
struct TSchemaField;
struct TSchemaIndex;

class CDatabase : public wxObject {
  wxDECLARE_ABSTRACT_CLASS(CDatabase);

 public:
  CDatabase() = default;
  CDatabase(const CDatabase&) = delete;
  CDatabase& operator=(const CDatabase&) = delete;

  // Closes and frees everything the back end holds.
  ~CDatabase() override;

  // wxObject's CreateRefData and CloneRefData are not used by this system.

  // True once Open succeeded and the engine or connection pool exists.
  virtual bool IsOpen() const = 0;
  // True while the database files are released for copying (native, SQLite); ODBC: false.
  virtual bool IsDetached() const = 0;
  // Re-opens after Detach; answers success (ODBC: true).
  virtual bool ReAttach() = 0;
  // Releases the database files so that they can be copied; fails when already detached or
  // while queries are active. ODBC: nothing.
  virtual void Detach() = 0;
  // Every back end answers true.
  virtual bool IsAvailable() const;
  // Aborts transactions idle for an hour or more; gives the start time of the last one
  // aborted and answers how many (SQL back ends: 0).
  virtual std::int32_t AbortIdleTransactions(wxDateTime& startTime) = 0;
  // Takes exclusive use of the database for an external copy: waits until no transaction is
  // active and keeps new ones out; true when achieved.
  virtual bool BeginBackup() = 0;
  // Ends BeginBackup and lets transactions in again; true when the state was set.
  virtual bool EndBackup() = 0;
  // True between BeginBackup and EndBackup.
  virtual bool IsBackupActive() const = 0;
  virtual bool HasActiveTransactions() const = 0;
  // Native: whether the log should be archived and restarted now. SQL: false.
  virtual bool IsLogTruncationDue() const = 0;
  // Native: archives the log and starts a new one. SQL: false.
  virtual bool TruncateLog(std::int32_t archivedLogsToKeep) = 0;
  // Native: the same at the first moment within `idleWaitMs` when no transaction runs, new
  // transactions going on meanwhile; nullopt, nothing changed, when no such moment came. Back
  // ends without a log: false.
  virtual std::optional<bool> TruncateLogWhenIdle(std::int32_t archivedLogsToKeep,
                                                  std::int64_t idleWaitMs);
  // The identifying text: the main file's path (native, SQLite) or the table-name prefix
  // (ODBC).
  virtual std::string GetPath() const = 0;
  // Native: true when opened without a log. SQL: false.
  virtual bool IsLogDisabled() const = 0;
  // SQLite: true when opened with the key "client"; others false.
  virtual bool IsClient() const = 0;
  // Native: archives the log and writes a compressed XML dump of the database. SQL: false.
  virtual bool Backup(const std::string& basePath, std::int32_t backupsToKeep,
                      std::int32_t archivedLogsToKeep) = 0;
  // Yields the next table with its schema from the back end's catalogue and a new export peer
  // for its rows (owned by the caller); false after the last. `state` is the back end's
  // opaque iteration context: null before the first call, null again after the false answer.
  virtual bool GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                                  CTableExportPeer*& exportPeer, CArray<TSchemaField>& fields,
                                  CArray<TSchemaIndex>& indexes) = 0;
  // Makes the import peer of one table of a restore (owned by the caller).
  virtual CTableImportPeer* CreateImportPeer(CTransaction* transaction,
                                             const std::string& tableName, bool revisionTable,
                                             const CArray<TSchemaField>& fields,
                                             const CArray<TSchemaIndex>& indexes,
                                             bool usesAutoIncrement,
                                             std::uint32_t nextAutoIncValue) = 0;
  // Native: the stored log serial number (never 0). SQL: 1.
  virtual std::uint32_t GetLogSerialNo() = 0;
  // Native: stores it. SQL: nothing.
  virtual void SetLogSerialNo(std::uint32_t serial) = 0;
  // The last-write time of the main file (native, SQLite); true when `time` was set. ODBC
  // leaves it unset and answers false.
  virtual bool GetFileTime(timespec& time) = 0;
  // Removes every table of the database inside the transaction before a restore (ODBC);
  // native and SQLite: nothing.
  virtual void DropTable(CTransaction* transaction) = 0;
  // Whether the database holds any table that DropTable would drop (ODBC: a table of the
  // system's under its prefix), in the transaction or outside one; EDatabaseError when the
  // back end cannot tell. Native and SQLite: false (their files tell whether they exist).
  virtual bool HoldsTables(CTransaction* transaction);

  // How a restore keeps the target as it was until the whole dump is in:
  //   TableByTable     each table commits when it ends (native: its import peer empties each
  //                    table it writes); a failed restore keeps the tables it completed.
  //   OneTransaction   the whole restore is one transaction, table creation included, which
  //                    a failed restore rolls back (SQLite, SQL Server).
  //   StagedTables     creating or dropping a table commits at once (MySQL): each table is
  //                    written under RestoreStagingName and committed; once the whole dump is
  //                    in, ReplaceWithStagedTables puts them in place of the database's tables,
  //                    and a failed restore drops them with DropNamedTable.
  enum class RestoreScope { TableByTable, OneTransaction, StagedTables };
  virtual RestoreScope GetRestoreScope() const;
  // The name a staged restore writes the dump's table `name` under: "$" and the name, which
  // no table of the system's carries (its names begin with a letter).
  static std::string RestoreStagingName(const std::string& name);
  // Drops the table `name` (the name a restore gave), with its catalogue rows and its fragment
  // store, when it is there. Only a back end that stages its restore has it.
  virtual void DropNamedTable(CTransaction* transaction, const std::string& name);
  // Puts the staged tables of the dump's table names `names` in place: every table the
  // database held goes, and each staged table takes its dump's name. Only a back end that
  // stages its restore has it.
  virtual void ReplaceWithStagedTables(CTransaction* transaction,
                                       const std::vector<std::string>& names);
  // Releases the connection handle held for that owner id, if any.
  virtual void ReleaseOwner(std::uint64_t ownerId) = 0;
  // Periodic work (the cached back ends age their record cache).
  virtual void Housekeeping() = 0;
  // Sends the per-table statistics report, one message with this id per line.
  virtual void ReportStatistics(const StatisticsMessageSink& send, std::int32_t messageId) = 0;
  virtual void ResetStatistics() = 0;
  // Opens or creates the database from the connection settings; true on success. Called only
  // by CreateFromConnectionString.
  virtual bool Open(const CConnectionSettings& settings) = 0;
  // Makes the back end's table peer for a table (owned by the caller).
  virtual CTablePeer* CreateTablePeer(CTable& table) = 0;
  // Begins a transaction and returns its peer (owned by the caller).
  virtual CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) = 0;
  // SQL Server: whether the server has read-committed snapshot isolation on for the database
  // (asked of the server on each call; its failures throw the database layer's errors). Without
  // it readers of committed rows wait for writers. Back ends without the setting: nullopt.
  virtual std::optional<bool> IsReadCommittedSnapshotOn();
  // Keeps the calling context's read lock on the revision data between reads outside a
  // transaction, so that a series of reads (an export of many revisions) neither takes nor gives
  // it up revision by revision; writers of that data wait meanwhile. Holds nest. Answers the
  // token to hand to one EndRevisionReadHold, or nullopt when nothing is held (a back end
  // without such a lock, or the lock is not to be had now: each read then takes it itself).
  virtual std::optional<std::uint64_t> BeginRevisionReadHold() { return std::nullopt; }
  virtual void EndRevisionReadHold(std::uint64_t /*token*/) {}
  // A database read without locks (a read-only SQLite file that no writer had open) confirms
  // after each revision's data and each walk that no writer has changed its files since it was
  // opened. While the calling context defers that (DeferReadChecks, until the matching
  // ResumeReadChecks; deferrals nest), it leaves it to CheckRevisionReads, which the context
  // calls once its reads are done and before it counts them whole. CheckRevisionReads throws
  // the database layer's error when what was read may mix states; nothing on other back ends.
  virtual void DeferReadChecks() {}
  virtual void ResumeReadChecks() {}
  virtual void CheckRevisionReads() {}
  // Runs the engine's own integrity check over the whole database, repairing nothing, beside
  // the transactions of other users: answers the number of errors found and puts the check's
  // report in `report`, every line followed by "\r\n". An engine without such a check (the SQL
  // back ends) answers 0 with an empty report.
  virtual std::int32_t CheckIntegrity(std::string& report);
  // Whether the engine has such a check (the native engine).
  virtual bool HasIntegrityCheck() const { return false; }
  // Holds the database for this process until the object is deleted, so that no second server
  // works on the same tables. True when held, or when the back end holds nothing (databases in
  // files, which the server's lock of its data folder covers); false when another process holds
  // it, `reason` saying which database and how it is held. A hold lost with its connection (the
  // database server restarted) is taken again by the next call. The driver's failures throw
  // the database layer's errors.
  virtual bool HoldForServer(std::string& reason);
  // What a look at that hold finds (WatchServerHold).
  enum class EServerHold {
    kHeld,          // still held, or nothing to hold
    kTakenAgain,    // it had been lost (`reason` says how) and is held again
    kTakenByOther,  // it had been lost and another holder has it (`reason` says which)
    kUnknown,       // the database server cannot be asked now (`reason` says why)
  };
  // Looks whether the hold HoldForServer took still stands, and takes it again when it was
  // lost (its session killed, or gone with a restart of the database server). Never throws.
  // Calls of HoldForServer and WatchServerHold are the caller's to serialise.
  virtual EServerHold WatchServerHold(std::string& reason);

  // Parses the text, creates the back end named by "type" through its registered creator and
  // opens it with the settings. Null, with nothing left behind, when the text is malformed,
  // "type" is missing or names no registered back end, or Open answers false. An exception
  // from Open passes on after the object is deleted.
  // The flag "readonly" of the settings opens the database for reading only: nothing is
  // created, altered or written (a table or column that is missing fails the open as needing an
  // upgrade), and the files are opened so that a user without write permission can read them.
  static std::unique_ptr<CDatabase> CreateFromConnectionString(const std::string& text);

  // True when the database was opened with the "readonly" flag.
  bool IsReadOnly() const { return m_readOnly; }

  // Calls ReleaseOwner(ownerId) on every registered cached database in registration order,
  // under the registry lock (registry lock first, then each database's own lock).
  static void ReleaseConnectionOwner(std::uint64_t ownerId);

 private:
  bool m_readOnly = false;
};

}  // namespace KORVAN::VDB
