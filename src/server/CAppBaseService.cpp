// CAppBase: the base start, the install's parameters and base folder, the whole start and stop
// of the server, and the run loop's work (snapshots, fatal signals).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/CertificateSubject.h"
#include "platform/FatalSignals.h"
#include "platform/File.h"
#include "platform/ProcessSnapshot.h"
#include "platform/RunLoopEvents.h"
#include "platform/ServiceManager.h"
#include "platform/System.h"
#include "platform/TlsSession.h"
#include "server/CAppBase.h"
#include "server/CApplication.h"
#include "server/CListener.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "server/MySQLServerAddress.h"
#include "server/ServerTrace.h"
#include "vcm/CTrace.h"
#include "vcm/CrashReport.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSM {

namespace {

// Parameters of the service (settings group Server).
constexpr char kBasePathSetting[] = "BasePath";
constexpr char kSetupSetting[] = "Setup";
constexpr char kPortSetting[] = "PortNo";
constexpr char kDataPathSetting[] = "DataPath";
constexpr char kLogPathSetting[] = "LogPath";
constexpr char kSnapshotPathSetting[] = "SnapshotPath";
constexpr char kTraceMaskSetting[] = "TraceMask";
constexpr char kTraceDirSetting[] = "TraceDir";
constexpr char kDisableCompressionSetting[] = "DisableCompression";
constexpr char kSqlServerSetting[] = "MSSQLServer";
constexpr const char* kSqlServerValues[] = {"MSSQLUsername", "MSSQLPassword", "MSSQLDB",
                                            "MSSQLSchema", "MSSQLInstance"};
constexpr char kMySqlServerSetting[] = "MySQLServer";
constexpr const char* kMySqlValues[] = {"MySQLUsername", "MySQLPassword", "MySQLDB"};
constexpr char kMySqlPortSetting[] = "MySQLPort";

struct TPreferredSize {
  const char* Name;
  std::uint32_t Default;
};
constexpr TPreferredSize kPreferredSizes[] = {{"PreferredReadBuffer", 128},
                                              {"PreferredWriteBuffer", 128},
                                              {"PreferredReadChunk", 64},
                                              {"PreferredWriteChunk", 64}};

constexpr char kCertFileSetting[] = "CertFile";
constexpr char kKeyFileSetting[] = "KeyFile";
constexpr char kCaFileSetting[] = "CAFile";
constexpr char kCrlFileSetting[] = "CRLFile";
constexpr char kCertCommonNameSetting[] = "CertCommonName";

constexpr int kSnapshotGzipLevel = 9;
constexpr std::uint32_t kDefaultPort = 2010;
constexpr std::uint32_t kLocalModePort = 8010;
// Wait results of the run loop: its extra descriptors are the request signals, then discovery.
constexpr std::uint32_t kRequestWaitResult = 1;
constexpr std::uint32_t kDiscoveryWaitResult = 2;
constexpr int kFatalExitStatus = 255;

CAppBase* g_fatalTarget = nullptr;

void FatalSignalEntry(int signal) {
  if (g_fatalTarget != nullptr) g_fatalTarget->OnFatalException(signal);
}

// A whole file as text; false (errno set) when it cannot be read.
bool ReadTextFile(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  text.clear();
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// "<folder>" without its trailing "/", as the crash report's folder.
std::string WithoutTrailingSeparator(std::string folder) {
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

CAppBase::CAppBase() : m_discoveryPort(Discovery::kPort) {}

std::string CAppBase::GetLocalServerFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path folder;
  if (data != nullptr && data[0] != '\0')
    folder = data;
  else
    folder = std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share";
  return (folder / "Korvan" / "LocalServer").string();
}

CAppBase::~CAppBase() {
  if (g_fatalTarget == this) g_fatalTarget = nullptr;
  StopListening();
}

// ---- base start -----------------------------------------------------------------------------

bool CAppBase::BaseStart() {
  if (IsLocalMode()) {
    // Nothing is read: a local server lives in the user's data folder on the local port.
    const std::string base = GetLocalServerFolder();
    SetBasePath(base);
    SetDataPath(base);
    SetLogPath(base);
    SetSnapshotPath(base);
    // The folder is the data folder too: the server account's alone (the application's start
    // makes it so when it was found open).
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(base).parent_path(), error);
    Platform::CreateNewDirectory(base, 0700);
    return true;
  }

  std::uint32_t sizes[4];
  for (std::size_t i = 0; i < 4; ++i) {
    sizes[i] = kPreferredSizes[i].Default;
    ReadRegistryDWord(kPreferredSizes[i].Name, sizes[i]);
  }
  m_preferredReadBuffer = sizes[0];
  m_preferredWriteBuffer = sizes[1];
  m_preferredReadChunk = sizes[2];
  m_preferredWriteChunk = sizes[3];
  kServerTrace.Printf(
      "OnStart: preferred read-buffer=%u,read-chunk=%u,write-buffer=%u,write-chunk=%u\n",
      m_preferredReadBuffer, m_preferredReadChunk, m_preferredWriteBuffer, m_preferredWriteChunk);

  if (GetBasePath().empty()) {
    std::string base;
    if (!ReadRegistryString(kBasePathSetting, base) || base.empty()) {
      ReportEvent(0, 0, 0, Event::E0137);
      return false;
    }
    SetBasePath(base);
  }

  std::string text;
  if (ReadRegistryString(kSetupSetting, text)) SetSetupPassword(text);
  std::uint32_t mask = 0;
  if (ReadRegistryDWord(kTraceMaskSetting, mask)) VCM::CTrace::SetTraceMask(mask);
  if (ReadRegistryString(kTraceDirSetting, text)) VCM::CTrace::SetTraceDirectory(text);
  // The setup password is needed once, by the start that creates the server database.
  WriteRegistryString(kSetupSetting, "");

  std::string server;
  if (ReadRegistryString(kSqlServerSetting, server) && !server.empty()) {
    std::string values[5];
    for (std::size_t i = 0; i < 5; ++i) {
      if (!ReadRegistryString(kSqlServerValues[i], values[i])) {
        ReportEvent(0, 0, 0, Event::E0576);
        return false;
      }
    }
    // user, password, database, schema, instance -> server, instance, schema, database, ...
    SetSQLServerSettings(server, values[4], values[3], values[2], values[0], values[1]);
  } else if (ReadRegistryString(kMySqlServerSetting, server) && !server.empty()) {
    std::string values[3];
    for (std::size_t i = 0; i < 3; ++i) {
      if (!ReadRegistryString(kMySqlValues[i], values[i])) {
        ReportEvent(0, 0, 0, Event::E0577);
        return false;
      }
    }
    const std::optional<std::string> address = ReadMySQLServerAddress(server);
    if (!address) return false;
    SetMySQLSettings(*address, values[2], values[0], values[1]);
  } else {
    const std::pair<const char*, const char*> folders[] = {
        {kDataPathSetting, "data"}, {kLogPathSetting, "log"}, {kSnapshotPathSetting, "snapshots"}};
    std::string paths[3];
    for (std::size_t i = 0; i < 3; ++i) {
      if (!ReadRegistryString(folders[i].first, paths[i]) || paths[i].empty())
        paths[i] = GetBasePath() + folders[i].second;
    }
    SetDataPath(paths[0]);
    SetLogPath(paths[1]);
    SetSnapshotPath(paths[2]);
  }

  std::uint32_t port = 0;
  if (ReadRegistryDWord(kPortSetting, port) && port != 0) {
    SetTcpPort(port);
  } else if (GetTcpPort() == 0) {
    ReportEvent(0, 0, 0, Event::E0138);
    return false;
  }

  std::uint32_t disable = 0;
  if (ReadRegistryDWord(kDisableCompressionSetting, disable)) m_disableCompression = disable != 0;
  return true;
}

std::optional<std::string> CAppBase::ReadMySQLServerAddress(const std::string& server) {
  std::string reason;
  std::optional<TMySQLServerAddress> address = ParseMySQLServerAddress(server);
  if (!address) {
    ReportEvent(0, 0, 0, Event::E0620, VCM::Printf(reason, Text::kMySQLServerInvalid, server));
    return std::nullopt;
  }
  // The port may come apart; given both ways it must be the same port.
  std::string portText;
  if (ReadRegistryString(kMySqlPortSetting, portText) && !portText.empty()) {
    std::uint32_t number = 0;
    const std::optional<std::uint16_t> port =
        ReadRegistryDWord(kMySqlPortSetting, number) && number != 0 && number <= 65535
            ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(number))
            : std::nullopt;
    if (!port) {
      ReportEvent(0, 0, 0, Event::E0620, VCM::Printf(reason, Text::kMySQLPortInvalid, portText));
      return std::nullopt;
    }
    if (address->Port != 0 && address->Port != *port) {
      ReportEvent(0, 0, 0, Event::E0620,
                  VCM::Printf(reason, Text::kMySQLPortConflict, server, portText));
      return std::nullopt;
    }
    address->Port = *port;
  }
  return FormatMySQLServerAddress(*address);
}

// ---- install --------------------------------------------------------------------------------

int CAppBase::Install(const TInstallOptions& options) {
  const int code = CNTService::Install(options);
  if (code != kInstalled) return code;
  const Platform::TAccount& account = *GetServiceAccount();

  const std::string base = options.BasePath.empty() ? kDefaultBasePath : options.BasePath;
  const std::string setup =
      options.AdminPassword.empty() ? GetDefaultPassword() : options.AdminPassword;
  bool written =
      WriteRegistryString(kBasePathSetting, base) && WriteRegistryString(kSetupSetting, setup);
  SetBasePath(base);
  SetSetupPassword(setup);
  if (options.Port) written = written && WriteRegistryDWord(kPortSetting, *options.Port);
  if (options.LogPath) written = written && WriteRegistryString(kLogPathSetting, *options.LogPath);
  if (options.DataPath)
    written = written && WriteRegistryString(kDataPathSetting, *options.DataPath);
  if (options.SnapshotPath)
    written = written && WriteRegistryString(kSnapshotPathSetting, *options.SnapshotPath);
  if (!written) {
    LogEvent(Event::E0614, GetSettingsFile());
    return kSettingsFailed;
  }

  // The base folder is the account's alone: it holds the databases, logs and dumps.
  if (Platform::CreateNewDirectory(base, 0700) == Platform::CreateResult::kFailed) {
    ReportEvent(0, 0, 0, Event::E0140, base, VCM::GetLastErrorText());
    return kBaseFolderFailed;
  }
  if (!Platform::SetOwnerAndMode(base, account, 0700))
    ReportEvent(0, 0, 0, Event::E0141, base, VCM::GetLastErrorText());
  // The settings hold the setup and database passwords: readable by the account alone.
  if (!Platform::SetOwnerAndMode(GetSettingsFile(), account, 0600))
    ReportEvent(0, 0, 0, Event::E0142, VCM::GetLastErrorText());
  return kInstalled;
}

// ---- start and stop -------------------------------------------------------------------------

bool CAppBase::StartService() {
  if (!BaseStart()) return false;

  // One server per base folder: the pid file's lock says whether another one runs.
  Platform::CreateNewDirectory(GetBasePath(), 0700);
  m_pidFile = std::make_unique<Platform::CPidFile>();
  const Platform::CPidFile::Result held = m_pidFile->Acquire(GetBasePath() + kPidFileName);
  if (held == Platform::CPidFile::Result::kHeldByOther) {
    LogEvent(Event::E0619);
    SetExitCode(1);
    return false;
  }
  // Without a pid file (a base folder that cannot be written) the application's start
  // reports the folder; only the snapshot request cannot find this server then. Unlock
  // requests left by a server that ended are not this one's: it starts with no lock.
  Platform::RemoveFile(GetBasePath() + kUnlockRequestFile);

  g_fatalTarget = this;
  Platform::InstallFatalSignalHandler(&FatalSignalEntry);

  if (!OnStart()) return false;
  if (!StartListening()) {
    StopListening();
    OnStop();
    return false;
  }
  dynamic_cast<CApplication&>(*this).StartHousekeeping();
  return true;
}

bool CAppBase::StartListening() {
  if (GetTcpPort() == 0) SetTcpPort(IsLocalMode() ? kLocalModePort : kDefaultPort);
  m_listener = std::make_unique<CListener>(dynamic_cast<CApplication&>(*this));
  m_listener->SetTlsContext(LoadServerCertificate());
  // A local server is for this machine alone: loopback only, and nobody to discover it.
  m_listener->SetLoopbackOnly(IsLocalMode());
  if (!m_listener->Start(static_cast<std::uint16_t>(GetTcpPort()))) return false;
  if (!IsLocalMode()) m_discoveryDescriptor = m_listener->StartDiscovery(m_discoveryPort);
  m_requestSignals =
      std::make_unique<Platform::CSignalDescriptor>(std::initializer_list<int>{SIGUSR1, SIGUSR2});
  std::vector<int> extra{m_requestSignals->GetDescriptor()};
  if (m_discoveryDescriptor >= 0) extra.push_back(m_discoveryDescriptor);
  SetExtraWaitDescriptors(extra);
  return true;
}

std::shared_ptr<const Platform::CTlsContext> CAppBase::LoadServerCertificate() {
  std::string name;
  if (!ReadRegistryString(kCertCommonNameSetting, name) || name.empty())
    name = VCM::FoldCaseText(Platform::GetCanonicalHostName().value_or(VCM::GetHostName()));
  std::string certificateFile;
  if (!ReadRegistryString(kCertFileSetting, certificateFile) || certificateFile.empty()) {
    ReportEvent(0, 0, 0, Event::I0035, name);
    return nullptr;
  }
  Platform::TTlsCredentials credentials;
  std::string keyFile, caFile, crlFile;
  ReadRegistryString(kKeyFileSetting, keyFile);
  ReadRegistryString(kCaFileSetting, caFile);
  const bool withCrl = ReadRegistryString(kCrlFileSetting, crlFile) && !crlFile.empty();
  for (const auto& [path, text] :
       {std::pair{&certificateFile, &credentials.CertificatePem},
        std::pair{&keyFile, &credentials.PrivateKeyPem}, std::pair{&caFile, &credentials.CaPem},
        std::pair{withCrl ? &crlFile : nullptr, &credentials.CrlPem}}) {
    if (path != nullptr && !ReadTextFile(*path, *text)) {
      ReportEvent(0, 0, 0, Event::W0109, *path + ": " + VCM::GetLastErrorText());
      return nullptr;
    }
  }
  std::shared_ptr<const Platform::CTlsContext> context;
  try {
    context =
        std::make_shared<Platform::CTlsContext>(Platform::CTlsContext::Role::kServer, credentials);
  } catch (const Platform::ETlsError& error) {
    ReportEvent(0, 0, 0, Event::W0109, error.what());
    return nullptr;
  }
  // The subject is searched for the name as a text, ignoring case.
  const std::optional<std::string> subject =
      Platform::GetCertificateSubject(credentials.CertificatePem);
  if (!subject || VCM::FoldCaseText(*subject).find(VCM::FoldCaseText(name)) == std::string::npos) {
    ReportEvent(0, 0, 0, Event::I0035, name);
    return nullptr;
  }
  ReportEvent(0, 0, 0, Event::I0007, name);
  return context;
}

void CAppBase::StopListening() {
  SetExtraWaitDescriptors({});
  if (m_listener) m_listener->Stop();
  m_listener.reset();
  m_discoveryDescriptor = -1;
  m_requestSignals.reset();
}

void CAppBase::StopService() {
  BeginStop();
  StopListening();
  OnStop();
}

bool CAppBase::OnWaitEvent() {
  const std::uint32_t result = GetLastWaitResult();
  if (result == kDiscoveryWaitResult && m_listener) m_listener->AnswerDiscovery();
  if (result == kRequestWaitResult && m_requestSignals) {
    // Requests that arrived while a dump was written merge into one; so do unlock requests,
    // whose file holds them all.
    bool snapshot = false;
    bool unlock = false;
    while (const std::optional<int> signal = m_requestSignals->Take()) {
      snapshot = snapshot || *signal == SIGUSR1;
      unlock = unlock || *signal == SIGUSR2;
    }
    if (unlock) TakeUnlockRequests();
    if (snapshot) WriteSnapshotDump();
  }
  return true;
}

void CAppBase::TakeUnlockRequests() {
  auto& application = dynamic_cast<CApplication&>(*this);
  // Each request is reported: the locks it cleared, a name of nobody, or why the user could not
  // be read. No event of the catalogue is made for this request of the server's own account;
  // the plug-in host's information event carries what happened in its text.
  for (const std::string& name : Platform::TakeServerRequests(GetBasePath() + kUnlockRequestFile)) {
    const std::string printable = VCM::EscapeControlCharacters(name);
    VDB::TUserRecord user;
    user.UserName = name;
    bool found = false;
    try {
      VDB::CUserTable* table = application.GetUserTable();
      found =
          table != nullptr && VDB::CIterator(table, VDB::CUserTable::kIndexUserName).GetEqual(user);
    } catch (const EBaseException& error) {
      std::string text;
      ReportEvent(0, 0, 0, Event::E0363,
                  VCM::Printf(text, Text::kUnlockFailed, printable, error.GetMessageText()));
      continue;
    }
    std::string text;
    if (!found) {
      ReportEvent(0, 0, 0, Event::I0040, VCM::Printf(text, Text::kUnlockNoSuchUser, printable));
      continue;
    }
    application.GetPasswordLockout().Clear(user.ID);
    ReportEvent(user.ID, 0, 0, Event::I0040, VCM::Printf(text, Text::kUnlockDone, printable));
  }
}

void CAppBase::WriteSnapshotDump() {
  const std::string dump = GetBasePath() + kSnapshotDumpFile;
  const std::string compressed = GetBasePath() + kSnapshotDumpGzipFile;
  ::unlink(dump.c_str());
  ::unlink(compressed.c_str());
  Platform::WriteGzipFile(compressed, Platform::MakeProcessSnapshot(), kSnapshotGzipLevel);
}

void CAppBase::OnFatalException(int /*signal*/) {
  const auto tick =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  const std::string report = VCM::GetCrashReportPath(WithoutTrailingSeparator(GetBasePath()), tick);
  ::unlink(report.c_str());
  VCM::GenerateCrashReport(report, 1);
  ReportEvent(0, 0, 0, Event::E0249, report);
  std::fflush(nullptr);
  ::_exit(kFatalExitStatus);
}

}  // namespace KORVAN::VSM
