#include "vdb_native/CDatabaseNative.h"

#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/File.h"
#include "platform/RandomAccessFile.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabaseFile.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/CTablePosition.h"
#include "tdb/EDatabaseError.h"
#include "vcm/Assert.h"
#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vcm/TextUtils.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/CTableExportPeerNative.h"
#include "vdb_native/CTableImportPeerNative.h"
#include "vdb_native/CTablePeerNative.h"
#include "vdb_native/CTransactionPeerNative.h"
#include "vdb_native/Messages.h"
#include "vdb_native/NativeCatalogue.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseNative, CDatabase);

namespace {
std::atomic<CDatabaseNative::DumpWriter> g_dumpWriter{nullptr};
}  // namespace

CDatabaseNative::CDatabaseNative() = default;

CDatabaseNative::CDatabaseNative(const TDB::TEnvironment& environment)
    : m_environment(environment) {}

// The engine database closes its files when it is deleted.
CDatabaseNative::~CDatabaseNative() = default;

std::uint32_t CDatabaseNative::GetEngineOptions(const CConnectionSettings& settings) {
  struct FlagKey {
    const char* key;
    std::uint32_t option;
  };
  static constexpr FlagKey kFlags[] = {
      {"create", TDB::kOpenCreate},
      {"truncatelog", TDB::kOpenResetLog},
      {"nobinaries", TDB::kOpenNoBinaryFile},
      {"logtableops", TDB::kOpenLogTableOperations},
      {"logbindata", TDB::kOpenLogBinaryData},
      {"readonly", TDB::kOpenReadOnly},
  };
  std::uint32_t options = 0;
  for (const FlagKey& flag : kFlags) {
    if (GetConnectionFlag(settings, flag.key)) options |= flag.option;
  }
  return options;
}

bool CDatabaseNative::Open(const CConnectionSettings& settings) {
  const std::string* path = settings.Find("path");
  if (path == nullptr) return false;
  std::optional<std::string> logPath;
  const std::string* logSetting = settings.Find("logpath");
  if (logSetting != nullptr && !logSetting->empty()) logPath = *logSetting;
  // The engine object stays even when its initialisation fails; IsOpen tells the two apart.
  m_engine = std::make_unique<TDB::CDatabase>(m_environment);
  const std::uint32_t options = GetEngineOptions(settings);
  if (m_engine->Init(*path, options, logPath)) return true;
  // A caller that opens an existing database learns which file is missing.
  const std::string dataFile = *path + ".tdf";
  if (!(options & TDB::kOpenCreate) && !m_environment.fileSystem->Exists(dataFile)) {
    TDB::ThrowFileError(1058, dataFile, ENOENT);
  }
  return false;
}

bool CDatabaseNative::IsOpen() const { return m_engine != nullptr && m_engine->IsInitialised(); }

bool CDatabaseNative::IsDetached() const {
  return m_engine != nullptr && m_engine->IsDetached();
}

bool CDatabaseNative::ReAttach() { return m_engine != nullptr && m_engine->Attach(); }

void CDatabaseNative::Detach() { m_engine->RequestDetach(); }

std::int32_t CDatabaseNative::AbortIdleTransactions(wxDateTime& startTime) {
  return m_engine->AbortIdleTransactions(startTime);
}

bool CDatabaseNative::BeginBackup() { return m_engine->TakeOffline(); }

bool CDatabaseNative::EndBackup() { return m_engine->BringOnline(); }

// Exclusive use held by anyone (a backup, a log rotation) keeps new transactions out alike.
bool CDatabaseNative::IsBackupActive() const { return m_engine->AreTransactionsBlocked(); }

bool CDatabaseNative::HasActiveTransactions() const { return m_engine->GetTransactionCount() > 0; }

bool CDatabaseNative::IsLogTruncationDue() const { return m_engine->IsLogTruncationDue(); }

bool CDatabaseNative::TruncateLog(std::int32_t archivedLogsToKeep) {
  return m_engine->RotateLog(static_cast<std::uint32_t>(archivedLogsToKeep < 0 ? 0
                                                                              : archivedLogsToKeep));
}

std::optional<bool> CDatabaseNative::TruncateLogWhenIdle(std::int32_t archivedLogsToKeep,
                                                         std::int64_t idleWaitMs) {
  return m_engine->RotateLogWhenIdle(
      static_cast<std::uint32_t>(archivedLogsToKeep < 0 ? 0 : archivedLogsToKeep), idleWaitMs);
}

std::string CDatabaseNative::GetPath() const { return m_engine->GetDataFileName(); }

bool CDatabaseNative::IsLogDisabled() const {
  return (m_engine->GetOptions() & TDB::kOpenNoLog) != 0;
}

bool CDatabaseNative::IsClient() const { return false; }

void CDatabaseNative::InstallDumpWriter(DumpWriter writer) { g_dumpWriter.store(writer); }

std::string CDatabaseNative::BackupFileName(const std::string& basePath, std::uint32_t number) {
  std::string name;
  return VCM::Printf(name, "%s_%u.xml.gz", basePath.c_str(), static_cast<unsigned>(number));
}

bool CDatabaseNative::BeginBackupExclusive() {
  for (int attempt = 0; attempt < kBackupTries; ++attempt) {
    if (m_engine->BeginExclusive(nullptr, kBackupWaitMs)) return true;
    m_environment.clock->Sleep(kBackupRetrySleepMs);
  }
  return false;
}

bool CDatabaseNative::WriteBackupFile(const std::string& basePath, std::uint32_t number) {
  const DumpWriter writer = g_dumpWriter.load();
  std::string temporary;
  VCM::Printf(temporary, "%s_%u.tmp.xml.gz", basePath.c_str(), static_cast<unsigned>(number));
  Platform::IFileSystem& files = *m_environment.fileSystem;
  bool written = false;
  try {
    written = writer(*this, temporary);
  } catch (...) {
    files.Remove(temporary);
    throw;
  }
  if (written) {
    // The backup gets its name only once its bytes are durable, and the name is durable before
    // older backups are pruned.
    const std::string name = BackupFileName(basePath, number);
    const auto file = files.Open(temporary, true);
    written = file != nullptr && file->Sync() && files.Rename(temporary, name);
    if (written) TDB::SyncFolderOf(files, name);
  }
  if (!written) files.Remove(temporary);
  return written;
}

void CDatabaseNative::PruneBackups(const std::string& basePath, std::uint32_t newest) {
  Platform::IFileSystem& files = *m_environment.fileSystem;
  for (std::uint32_t n = newest; n >= 1; --n) {
    const std::string name = BackupFileName(basePath, n);
    if (!files.Exists(name)) break;
    files.Remove(name);
  }
}

bool CDatabaseNative::Backup(const std::string& basePath, std::int32_t backupsToKeep,
                             std::int32_t archivedLogsToKeep) {
  // The program installs the dump before it lets anything back up.
  VCM_ASSERT(g_dumpWriter.load() != nullptr);
  m_engine->RefuseAfterFailedCommit();
  if (!BeginBackupExclusive()) return false;
  TDB::CLogFile* log = m_engine->GetLog();
  // Without a log there is no backup number to name the file by.
  if (log == nullptr) {
    m_engine->EndExclusive();
    return false;
  }
  const std::uint32_t serial = log->GetLogSerial();
  const std::uint32_t number = log->GetBackupNumber();
  m_engine->CloseLog();
  if (!m_engine->RenameLogFile(static_cast<std::uint32_t>(std::max(archivedLogsToKeep, 0)))) {
    m_engine->ReopenLog(serial, number);
    m_engine->EndExclusive();
    return false;
  }
  bool written = false;
  try {
    written = WriteBackupFile(basePath, number);
    // Pruned only once the new backup is in place: a failed backup leaves the older ones. The
    // new one always stays, whatever `keep` says.
    const std::uint32_t keep = static_cast<std::uint32_t>(std::max(backupsToKeep, 1));
    if (written && number > keep) PruneBackups(basePath, number - keep);
  } catch (...) {
    // The log and the gate come back whatever failed; a backup already in place keeps its
    // number.
    m_engine->ReopenLog(serial + 1, written ? number + 1 : number);
    m_engine->EndExclusive();
    throw;
  }
  const bool reopened = m_engine->ReopenLog(serial + 1, written ? number + 1 : number);
  m_engine->EndExclusive();
  return written && reopened;
}

// The dump's walk over the table directory (the B-tree at page 2): one entry per table, key the
// table name (ASCII, at most 127 bytes), data {u32 table id (root page), u16 option word}.
struct CDatabaseNative::TExportWalk {
  explicit TExportWalk(TDB::CDatabase& engine) : directory(engine), position(directory, nullptr) {}
  TDB::CBTreeTable directory;
  TDB::CTablePosition position;
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  bool started = false;
};

bool CDatabaseNative::GetNextExportTable(void*& state, std::string& name, bool& revisionTable,
                                         CTableExportPeer*& exportPeer,
                                         CArray<TSchemaField>& fields,
                                         CArray<TSchemaIndex>& indexes) {
  exportPeer = nullptr;
  if (state == nullptr) {
    if (m_engine->FindTable(kSchemaTableName, nullptr) == 0) {
      wxLogError("%s", NativeMessages::kNoSchemaTable);
      return false;
    }
    if (m_engine->FindTable(kIndexesTableName, nullptr) == 0) {
      wxLogError("%s", NativeMessages::kNoIndexTable);
      return false;
    }
    state = new TExportWalk(*m_engine);
  }
  auto* walk = static_cast<TExportWalk*>(state);
  // An error ends the walk: the context goes, so a caller that stops here leaks nothing.
  const auto end = [&] {
    delete walk;
    state = nullptr;
  };
  try {
    for (;;) {
      const int mode = walk->started ? TDB::CBTreeTable::kSeekNext : TDB::CBTreeTable::kSeekFirst;
      walk->started = true;
      if (!walk->directory.Find(mode, &walk->position, walk->position.page, walk->key,
                                walk->data, false)) {
        end();
        return false;
      }
      const auto* bytes = reinterpret_cast<const char*>(walk->key.GetData());
      name.assign(bytes, walk->key.GetLength());
      if (!name.empty() && name[0] == '$') continue;  // the catalogue's own tables
      if (walk->data.GetLength() < kDirectoryDataSize) throw VCM::EDataCorruption();
      const std::uint32_t tableId = VCM::Load32BE(walk->data.GetData());
      const std::uint16_t options = VCM::Load16BE(walk->data.GetData() + 4);
      revisionTable = (options & kRevisionTableOption) != 0;
      ReadCatalogueRows(*m_engine, nullptr, tableId, fields, indexes);
      auto table = std::make_unique<TDB::CBTreeTable>(*m_engine, name, options);
      table->Open(nullptr);
      exportPeer = new CTableExportPeerNative(std::move(table));
      return true;
    }
  } catch (...) {
    end();
    throw;
  }
}

CTableImportPeer* CDatabaseNative::CreateImportPeer(
    CTransaction* transaction, const std::string& tableName, bool revisionTable,
    const CArray<TSchemaField>& fields, const CArray<TSchemaIndex>& indexes,
    bool usesAutoIncrement, std::uint32_t nextAutoIncValue) {
  return new CTableImportPeerNative(*this, transaction, tableName, revisionTable, fields, indexes,
                                    usesAutoIncrement, nextAutoIncValue);
}

std::uint32_t CDatabaseNative::GetLogSerialNo() { return m_engine->GetLogSerial(); }

void CDatabaseNative::SetLogSerialNo(std::uint32_t serial) { m_engine->SetLogSerial(serial); }

bool CDatabaseNative::GetFileTime(timespec& time) {
  if (!IsOpen() || m_engine->IsDetached()) return false;
  const int fd = Platform::OpenFileForReading(m_engine->GetDataFileName());
  if (fd < 0) return false;
  const std::optional<timespec> modified = Platform::GetFileModificationTime(fd);
  Platform::CloseFile(fd);
  if (!modified) return false;
  time = *modified;
  return true;
}

// Nothing to drop before a restore, no connection handles per owner, no periodic work and no
// statistics: the engine keeps none of these.
void CDatabaseNative::DropTable(CTransaction* /*transaction*/) {}
void CDatabaseNative::ReleaseOwner(std::uint64_t /*ownerId*/) {}
void CDatabaseNative::Housekeeping() {}
void CDatabaseNative::ReportStatistics(const StatisticsMessageSink& /*send*/,
                                       std::int32_t /*messageId*/) {}
void CDatabaseNative::ResetStatistics() {}

CTablePeer* CDatabaseNative::CreateTablePeer(CTable& table) {
  return new CTablePeerNative(*this, table);
}

// The engine waits for exclusive use held elsewhere by its own rule (at most 60000 ms); the
// time-out argument is not used.
CTransactionPeer* CDatabaseNative::CreateTransactionPeer(std::uint32_t /*timeoutMs*/) {
  return new CTransactionPeerNative(*m_engine);
}

std::int32_t CDatabaseNative::CheckIntegrity(std::string& report) {
  TDB::CIntegrityCheck check;
  check.SetOutputMode(0);  // the lines go to the report, each ending in "\r\n"
  check.SetRepair(false);
  const std::int32_t errors = check.Run(*m_engine);
  report = check.GetReport();
  return errors;
}

}  // namespace KORVAN::VDB
