#include "vdb_native/CDatabaseNative.h"

#include <optional>

#include "platform/File.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/CTablePeerNative.h"
#include "vdb_native/CTransactionPeerNative.h"
#include "vdb_native/Messages.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseNative, CDatabase);

CDatabaseNative::CDatabaseNative() = default;

CDatabaseNative::CDatabaseNative(const TDB::TEnvironment& environment)
    : m_environment(environment) {}

// The engine database closes its files when it is deleted.
CDatabaseNative::~CDatabaseNative() = default;

void CDatabaseNative::ThrowNotBuilt() {
  throw EDatabaseError(std::string(), NativeMessages::kNativeNotBuilt);
}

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
  return m_engine->Init(*path, GetEngineOptions(settings), logPath);
}

bool CDatabaseNative::IsOpen() const { return m_engine != nullptr && m_engine->IsInitialised(); }

bool CDatabaseNative::IsDetached() const {
  return m_engine != nullptr && m_engine->IsDetached();
}

bool CDatabaseNative::ReAttach() { return m_engine != nullptr && m_engine->Attach(); }

void CDatabaseNative::Detach() { m_engine->RequestDetach(); }

std::int32_t CDatabaseNative::AbortIdleTransactions(wxDateTime& /*startTime*/) { ThrowNotBuilt(); }

bool CDatabaseNative::BeginBackup() {
  if (!m_engine->TakeOffline()) return false;
  m_backupActive = true;
  return true;
}

bool CDatabaseNative::EndBackup() {
  const bool online = m_engine->BringOnline();
  if (online) m_backupActive = false;
  return online;
}

bool CDatabaseNative::IsBackupActive() const { return m_backupActive; }

bool CDatabaseNative::HasActiveTransactions() const { return m_engine->GetTransactionCount() > 0; }

bool CDatabaseNative::IsLogTruncationDue() const {
  TDB::CLogFile* log = m_engine->GetLog();
  return log != nullptr && log->IsTruncationDue();
}

bool CDatabaseNative::TruncateLog(std::int32_t archivedLogsToKeep) {
  return m_engine->RotateLog(static_cast<std::uint32_t>(archivedLogsToKeep < 0 ? 0
                                                                              : archivedLogsToKeep));
}

std::string CDatabaseNative::GetPath() const { return m_engine->GetDataFileName(); }

bool CDatabaseNative::IsLogDisabled() const {
  return (m_engine->GetOptions() & TDB::kOpenNoLog) != 0;
}

bool CDatabaseNative::IsClient() const { return false; }

bool CDatabaseNative::Backup(const std::string& /*basePath*/, std::int32_t /*backupsToKeep*/,
                             std::int32_t /*archivedLogsToKeep*/) {
  ThrowNotBuilt();
}

bool CDatabaseNative::GetNextExportTable(void*& /*state*/, std::string& /*name*/,
                                         bool& /*revisionTable*/,
                                         CTableExportPeer*& /*exportPeer*/,
                                         CArray<TSchemaField>& /*fields*/,
                                         CArray<TSchemaIndex>& /*indexes*/) {
  ThrowNotBuilt();
}

CTableImportPeer* CDatabaseNative::CreateImportPeer(
    CTransaction* /*transaction*/, const std::string& /*tableName*/, bool /*revisionTable*/,
    const CArray<TSchemaField>& /*fields*/, const CArray<TSchemaIndex>& /*indexes*/,
    bool /*usesAutoIncrement*/, std::uint32_t /*nextAutoIncValue*/) {
  ThrowNotBuilt();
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

}  // namespace KORVAN::VDB
