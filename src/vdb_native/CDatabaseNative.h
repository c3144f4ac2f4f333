#pragma once
// CDatabaseNative: the database abstraction over one native engine database (TDB::CDatabase),
// created by the factory for "type=native". Open reads the connection settings:
//
//   KEY            MEANING                                             ENGINE OPTION
//   "path"         base path of the database files (required)          (path)
//   "logpath"      base path of the log files; empty/absent: "path"    (log path)
//   "create"       create the database when its data file is missing   kOpenCreate (0x1)
//   "truncatelog"  truncate the log                                    kOpenResetLog (0x2)
//   "nobinaries"   no binary (revision-data) file                      kOpenNoBinaryFile (0x8)
//   "logbindata"   write binary data to the log                        kOpenLogBinaryData (0x20)
//   "logtableops"  write table operations to the log                   kOpenLogTableOperations
//   "readonly"     read only, beside other readers and never beside    kOpenReadOnly (0x80)
//                  the writer: no file opened for writing or made, the
//                  log recovered in memory; what keeps it from the
//                  files is raised, naming the file
//
// A flag key is set when present and its value, read as a decimal integer, is not 0. No key
// sets the no-log option.
//
// States: constructed (no engine database) --Open--> open; the engine database then moves
// between attached, detach pending, detached and offline-for-backup (TDB::CDatabase owns those
// states). Operations past Open that reach the engine expect a successful Open.
//
// Backup (the whole database as a compressed XML dump, "<base>_<B>.xml.gz", B being the backup
// number kept in the log's header): under exclusive use (five tries of up to 60000 ms, a sleep
// of 30000 ms on the engine's clock after each failed one) the log is archived, the dump is
// written to "<base>_<B>.tmp.xml.gz" and renamed to its name only when complete, and only then
// are the older backups pruned ("<base>_<n>.xml.gz" for n from B - keep down to 1, stopping at
// the first missing). The log reopens with the next serial and, after a written backup, B + 1;
// after a failed one B stays the next number, so the numbers hold no gaps that would stop a
// later pruning walk early. A failed or throwing dump leaves no file and every older backup.
//
// The dump itself (vdb_xml) sits above the back ends: the program installs it as the dump
// writer (InstallDumpWriter) when it registers the back ends.

#include <cstdint>
#include <memory>
#include <string>

#include "tdb/CDatabase.h"
#include "tdb/TEnvironment.h"
#include "vdb/CDatabase.h"

namespace KORVAN::VDB {

class CDatabaseNative : public CDatabase {
  wxDECLARE_DYNAMIC_CLASS(CDatabaseNative);

 public:
  // With the system's file system and clock (the factory's creator).
  CDatabaseNative();
  // With the engine's surroundings of `environment` (tests pass their own).
  explicit CDatabaseNative(const TDB::TEnvironment& environment);
  ~CDatabaseNative() override;

  // Writes the whole database as a compressed XML dump to the file (".gz" is not appended to
  // a name that has it); true only when the dump is complete.
  using DumpWriter = bool (*)(CDatabase& database, const std::string& fileName);
  static void InstallDumpWriter(DumpWriter writer);

  // Backup pacing.
  static constexpr int kBackupTries = 5;
  static constexpr std::int64_t kBackupWaitMs = 60000;
  static constexpr std::uint32_t kBackupRetrySleepMs = 30000;

  // "<base>_<number>.xml.gz", the name of a database backup.
  static std::string BackupFileName(const std::string& basePath, std::uint32_t number);

  // The engine options the settings ask for (the table above).
  static std::uint32_t GetEngineOptions(const CConnectionSettings& settings);

  // CDatabase.
  bool IsOpen() const override;
  bool IsDetached() const override;
  bool ReAttach() override;
  void Detach() override;
  std::int32_t AbortIdleTransactions(wxDateTime& startTime) override;
  bool BeginBackup() override;
  bool EndBackup() override;
  bool IsBackupActive() const override;
  bool HasActiveTransactions() const override;
  bool IsLogTruncationDue() const override;
  bool TruncateLog(std::int32_t archivedLogsToKeep) override;
  std::optional<bool> TruncateLogWhenIdle(std::int32_t archivedLogsToKeep,
                                          std::int64_t idleWaitMs) override;
  std::string GetPath() const override;  // "<path>.tdf"
  bool IsLogDisabled() const override;
  bool IsClient() const override;
  bool Backup(const std::string& basePath, std::int32_t backupsToKeep,
              std::int32_t archivedLogsToKeep) override;
  bool GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                          CTableExportPeer*& exportPeer, CArray<TSchemaField>& fields,
                          CArray<TSchemaIndex>& indexes) override;
  CTableImportPeer* CreateImportPeer(CTransaction* transaction, const std::string& tableName,
                                     bool revisionTable, const CArray<TSchemaField>& fields,
                                     const CArray<TSchemaIndex>& indexes, bool usesAutoIncrement,
                                     std::uint32_t nextAutoIncValue) override;
  std::uint32_t GetLogSerialNo() override;
  void SetLogSerialNo(std::uint32_t serial) override;
  bool GetFileTime(timespec& time) override;
  void DropTable(CTransaction* transaction) override;
  void ReleaseOwner(std::uint64_t ownerId) override;
  void Housekeeping() override;
  void ReportStatistics(const StatisticsMessageSink& send, std::int32_t messageId) override;
  void ResetStatistics() override;
  bool Open(const CConnectionSettings& settings) override;
  CTablePeer* CreateTablePeer(CTable& table) override;
  CTransactionPeer* CreateTransactionPeer(std::uint32_t timeoutMs) override;
  // The engine's check (TDB::CIntegrityCheck) without repair, its lines collected.
  std::int32_t CheckIntegrity(std::string& report) override;
  bool HasIntegrityCheck() const override { return true; }

  // The engine database; null before Open.
  TDB::CDatabase* GetEngine() const { return m_engine.get(); }

 private:
  struct TExportWalk;
  // Table-directory entry data: u32 table id, u16 option word.
  static constexpr std::uint32_t kDirectoryDataSize = 6;
  // Option bit of a revision-data table.
  static constexpr std::uint16_t kRevisionTableOption = 0x8;
  // Exclusive use for a backup: the tries and sleeps above; false when every try failed.
  bool BeginBackupExclusive();
  // Writes backup `number` under its temporary name and renames it; false (nothing left
  // behind) when the dump is incomplete. Deletes the temporary file when the dump throws.
  bool WriteBackupFile(const std::string& basePath, std::uint32_t number);
  // Deletes backups from `newest` down to 1, stopping at the first that does not exist.
  void PruneBackups(const std::string& basePath, std::uint32_t newest);

  TDB::TEnvironment m_environment;
  std::unique_ptr<TDB::CDatabase> m_engine;
};

}  // namespace KORVAN::VDB
