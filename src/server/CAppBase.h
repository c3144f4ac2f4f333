#pragma once
// CAppBase: the server's settings that the service start reads (folders, setup password, local
// mode, the address deny and allow lists), the event-reporting operation every server object
// calls, and the server program's side of the service: the command line, the install, the base
// start that reads the parameters, the whole start and stop around the application's own, and
// the run loop's work (snapshots). CApplication derives from it; the service shell CNTService
// is its base.
//
// Start (StartService): base start (BaseStart), the pid file, the application's start
// (OnStart), the listener. Stop (StopService): the application is told (BeginStop), then the
// listener ends, then the application's stop (OnStop).
//
// Folder paths are held with a trailing "/" (a path given without one gets it), so that file
// names are appended directly ("<data path>server"). An empty path stays empty.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/CNTService.h"
#include "server/EventRow.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CIPRangeList.h"
#include "vcm/ThreadAnnotations.h"

namespace KORVAN::Platform {
class CPidFile;
class CSignalDescriptor;
class CTlsContext;
}  // namespace KORVAN::Platform

namespace KORVAN::VSM {

class CListener;

// What bounds client connections in time and memory (settings of the server's group; a value
// that is missing or 0 keeps the default):
//   HandshakeTimeout (s)  a connection that has not completed its first frame or its TLS
//                         handshake within it is closed
//   IdleTimeout (s)       a connection not logged on within it is closed; so is a logged-on one
//                         that holds something across requests (a submit's transaction) and has
//                         no whole request of it served (answers written to it do not count),
//                         or whose requests fall behind kHeldWorkLeastRate once it has passed
//                         since the hold began, and one whose unsent output stays above its
//                         bound for it without any of it being read
//   HoldTimeout (s)       a connection that has held something across requests for it is
//                         closed, however fast its requests come, and its hold given back
//   MaxUnsentOutput (KB)  while a logged-on connection's unsent output is above it, its input is
//                         not read (before the logon, and while MaxConnectionMemory is exceeded,
//                         the bound is the few KB a logon needs)
//   MaxPendingConnectionsPerAddress  connections not yet logged on from one address (an IPv6
//                         peer: its /64 network); a further one is closed at once
//   MaxConnectionsPerAddress  connections from one address, logged on or not; likewise
//   MaxConnectionsPerUser  logged-on connections of one account; a further logon is refused
//   MaxConnectionMemory (MB)  memory held for all connections together (their unsent output,
//                         unread input and read buffers); above it every connection gets the
//                         small bound of unsent output
//   MaxConnections        connections in all; it only lowers the bound the descriptor limit
//                         sets (CListener::DescriptorBound), which 0 keeps
//   ReservedConnections   the last places of that bound, which only administrators' logons
//                         take (at most kMaxReservedConnections, and at most half the bound)
struct TConnectionLimits {
  std::uint32_t HandshakeTimeoutSeconds = 30;
  std::uint32_t IdleTimeoutSeconds = 120;
  std::uint32_t HoldTimeoutSeconds = 1800;
  std::uint32_t MaxUnsentOutputKB = 8192;
  std::uint32_t MaxPendingPerAddress = 64;
  std::uint32_t MaxConnectionsPerAddress = 256;
  std::uint32_t MaxConnectionsPerUser = 64;
  std::uint32_t MaxConnectionMemoryMB = 512;
  std::uint32_t MaxConnections = 0;
  std::uint32_t ReservedConnections = 4;
};
inline constexpr std::uint32_t kMaxReservedConnections = 64;

// Files of the base folder.
inline constexpr char kPidFileName[] = "korvan-server.pid";
// The lock file of the data folder: a server holds it locked for its whole life, so that a
// second server on another base folder cannot open the same databases (the exporter, which
// only reads, takes no lock).
inline constexpr char kDataFolderLockFile[] = "korvan-server.lock";
// The request file of "korvan-server --unlock": one user name a line, whose password locks the
// running server clears when SIGUSR2 arrives.
inline constexpr char kUnlockRequestFile[] = "korvan-server.unlock";
inline constexpr char kSnapshotDumpFile[] = "korvan-svc-snap.mdmp";
inline constexpr char kSnapshotDumpGzipFile[] = "korvan-svc-snap.mdmp.gz";
// The base folder when the install is given none.
inline constexpr char kDefaultBasePath[] = "/opt/korvan";

class CAppBase : public CNTService {
 public:
  CAppBase();
  CAppBase(const CAppBase&) = delete;
  CAppBase& operator=(const CAppBase&) = delete;
  ~CAppBase() override;

  // ---- what the application supplies ----
  virtual bool OnStart() = 0;
  virtual bool OnStop() = 0;
  // A stop begins: called before the listener ends its workers, so that no request of theirs
  // goes on waiting for work the stop will not wait for.
  virtual void BeginStop() {}
  virtual void SetSQLServerSettings(std::string_view server, std::string_view instance,
                                    std::string_view schema, std::string_view database,
                                    std::string_view user, std::string_view password) = 0;
  virtual void SetMySQLSettings(std::string_view server, std::string_view database,
                                std::string_view user, std::string_view password) = 0;

  // ---- command line (CAppBaseCommandLine.cpp) ----
  // Parses the command line and acts on it: install, uninstall, the snapshot request and the
  // unlock request do their work here. False ends the process with GetExitCode (a bad command
  // line, or one of those done); true goes on to OnRun. `input` gives "--adminpassword -" its
  // line.
  bool OnInit(int argc, char** argv, std::FILE* input = stdin);
  int GetExitCode() const { return m_exitCodeOfInit; }
  // "--unlock USER": appends the user to the unlock requests of the base folder the settings
  // name and signals the server running there (SIGUSR2); prints the outcome. The exit status.
  int RequestUnlock(const std::string& user);

  // ---- service (CAppBaseService.cpp) ----
  // The base start: the parameters into the settings. False after event 783, 784, 1193 or
  // 1194, or E0620 for a MySQL server setting that names no host (ReadMySQLServerAddress).
  bool BaseStart();
  // The MySQL server of the settings: "MySQLServer" (a host, or host:port) with the port of
  // "MySQLPort" when that is set, in the form FormatMySQLServerAddress gives. Nullopt after
  // event E0620 naming the setting that is no host, no port, or a second, different port.
  std::optional<std::string> ReadMySQLServerAddress(const std::string& server);
  int Install(const TInstallOptions& options) override;
  bool StartService() override;
  void StopService() override;
  bool OnWaitEvent() override;
  // The listener on the TCP port (8010 in local mode, 2010 when none is set) and discovery on
  // UDP 2010; in local mode on the loopback addresses only, without discovery. False after the
  // listener's events. StopListening closes every connection.
  bool StartListening();
  void StopListening();
  CListener* GetListener() const { return m_listener.get(); }
  // The server certificate of TLS connections from the PEM files of "CertFile", "KeyFile",
  // "CAFile" and "CRLFile" (optional). Null, after event 245 (a file cannot be read or does
  // not parse) or 133 (the subject does not hold "CertCommonName", by default the host's full
  // name in lower case), when there is none; event 106 when it is loaded.
  std::shared_ptr<const Platform::CTlsContext> LoadServerCertificate();
  // Writes the snapshot of the process into the base folder (kSnapshotDumpGzipFile).
  void WriteSnapshotDump();
  // Answers the unlock requests of the base folder (kUnlockRequestFile): each user they name
  // has every password lock cleared, as an administrator's change of the account would.
  void TakeUnlockRequests();
  // The crash report of a fatal signal, event 869, and the end of the process (status 255).
  void OnFatalException(int signal);

  std::uint32_t GetPreferredReadBuffer() const { return m_preferredReadBuffer; }
  std::uint32_t GetPreferredWriteBuffer() const { return m_preferredWriteBuffer; }
  std::uint32_t GetPreferredReadChunk() const { return m_preferredReadChunk; }
  std::uint32_t GetPreferredWriteChunk() const { return m_preferredWriteChunk; }
  bool IsCompressionDisabled() const { return m_disableCompression; }

  // Reports a catalogue row (Event::...) with the user, repository and client concerned (0 when
  // none) and up to four texts.
  virtual void ReportEvent(std::uint32_t userId, std::uint32_t repositoryId, std::uint32_t clientId,
                           TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                           std::string_view p3 = {}, std::string_view p4 = {}) = 0;

  void SetBasePath(std::string_view path) { m_basePath = WithTrailingSeparator(path); }
  void SetDataPath(std::string_view path) { m_dataPath = WithTrailingSeparator(path); }
  void SetLogPath(std::string_view path) { m_logPath = WithTrailingSeparator(path); }
  void SetSnapshotPath(std::string_view path) { m_snapshotPath = WithTrailingSeparator(path); }
  std::string GetBasePath() const { return m_basePath; }
  std::string GetDataPath() const { return m_dataPath; }
  std::string GetLogPath() const { return m_logPath; }
  std::string GetSnapshotPath() const { return m_snapshotPath; }

  // The administrator's password for a new server database. Until one is set it is the
  // default password (the "DefaultPassword" setting). An empty one is none: every start writes
  // the "Setup" value back empty, and a new database made from such a settings file must not
  // give the administrator an empty password.
  void SetSetupPassword(std::string_view password) {
    if (password.empty())
      m_setupPassword.reset();
    else
      m_setupPassword = std::string(password);
  }
  std::string GetSetupPassword() const { return m_setupPassword.value_or(m_defaultPassword); }

  // The built-in password of the sample users and of the administrator of a new server:
  // "sample" unless the settings file's "DefaultPassword" says otherwise.
  void SetDefaultPassword(std::string_view password) { m_defaultPassword = password; }
  const std::string& GetDefaultPassword() const { return m_defaultPassword; }

  // Whether a password digest made by an older server (over Windows-1252 bytes) is still
  // accepted: the "LegacyPasswordDigest" setting, off by default.
  void SetLegacyDigestAccepted(bool accepted) { m_legacyDigestAccepted = accepted; }
  bool IsLegacyDigestAccepted() const { return m_legacyDigestAccepted; }

  // The PAM service that checks the passwords of Unix logons ("PAMService", default "korvan")
  // and the folder of its configuration ("PAMConfDir"; empty: the system's).
  void SetPamService(std::string service, std::string configDir) {
    m_pamService = std::move(service);
    m_pamConfigDir = std::move(configDir);
  }
  const std::string& GetPamService() const { return m_pamService; }
  const std::string& GetPamConfigDir() const { return m_pamConfigDir; }

  // Reads "DefaultPassword", "LegacyPasswordDigest", "PAMService" and "PAMConfDir" from the
  // server's group of the settings file; a missing value keeps the current one, and so does an
  // empty "DefaultPassword" (a built-in password is never empty).
  void LoadPasswordSettings(const std::string& settingsFile);

  // Reads the connection limits (TConnectionLimits) from the server's group of the settings
  // file; a missing or 0 value keeps the current one.
  void LoadConnectionSettings(const std::string& settingsFile);
  const TConnectionLimits& GetConnectionLimits() const { return m_connectionLimits; }

  void SetLocalMode(bool local) { m_localMode = local; }
  bool IsLocalMode() const override { return m_localMode; }

  // Read-only start (the exporter's): no folder is created, the server database must exist
  // and is opened read-only, and no record of it is written.
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
  bool IsReadOnly() const { return m_readOnly; }

  // The TCP port the server listens on; 0 until the settings or the listener set it.
  void SetTcpPort(std::uint32_t port) { m_tcpPort = port; }
  std::uint32_t GetTcpPort() const { return m_tcpPort; }
  // The UDP port of discovery (Discovery::kPort; tests another).
  void SetDiscoveryPort(std::uint16_t port) { m_discoveryPort = port; }

  // The address deny and allow lists. The listener takes them at each accept on its own threads
  // while the start (or a test) may replace them, so they are published whole: a reader keeps
  // the pair it took, never one half-copied or half the old pair and half the new.
  struct TAddressLists {
    VCM::CIPRangeList Deny;
    VCM::CIPRangeList Allow;
  };
  std::shared_ptr<const TAddressLists> GetAddressLists() const;
  // Replaces both lists at once; accepts after the call check the new ones.
  void SetAddressLists(const VCM::CIPRangeList& deny, const VCM::CIPRangeList& allow);

  // The path with "/" appended unless it is empty or already ends in one.
  static std::string WithTrailingSeparator(std::string_view path);
  // The folder of a local-mode server (base, data, log and snapshots alike): the user's data
  // folder of the program, "$XDG_DATA_HOME/Korvan/LocalServer" or
  // "~/.local/share/Korvan/LocalServer".
  static std::string GetLocalServerFolder();

 private:
  // A leaf: held only to copy or swap the pointer.
  mutable VCM::CCriticalSection m_addressListsLock;
  std::shared_ptr<const TAddressLists> m_addressLists KORVAN_GUARDED_BY(m_addressListsLock) =
      std::make_shared<const TAddressLists>();
  std::uint32_t m_preferredReadBuffer = 128;
  std::uint32_t m_preferredWriteBuffer = 128;
  std::uint32_t m_preferredReadChunk = 16;
  std::uint32_t m_preferredWriteChunk = 16;
  bool m_disableCompression = true;
  int m_exitCodeOfInit = 0;
  std::unique_ptr<Platform::CPidFile> m_pidFile;
  // The requests of other processes: a snapshot (SIGUSR1), an unlock (SIGUSR2).
  std::unique_ptr<Platform::CSignalDescriptor> m_requestSignals;
  std::unique_ptr<CListener> m_listener;
  int m_discoveryDescriptor = -1;
  std::string m_basePath;
  std::string m_dataPath;
  std::string m_logPath;
  std::string m_snapshotPath;
  std::optional<std::string> m_setupPassword;
  std::string m_defaultPassword = "sample";
  bool m_legacyDigestAccepted = false;
  std::string m_pamService = "korvan";
  std::string m_pamConfigDir;
  bool m_localMode = false;
  bool m_readOnly = false;
  std::uint32_t m_tcpPort = 0;
  std::uint16_t m_discoveryPort;
  TConnectionLimits m_connectionLimits;
};

// Settings values (group Platform::kServerSettingsGroup).
inline constexpr char kDefaultPasswordSetting[] = "DefaultPassword";
inline constexpr char kLegacyPasswordDigestSetting[] = "LegacyPasswordDigest";
inline constexpr char kPamServiceSetting[] = "PAMService";
inline constexpr char kPamConfigDirSetting[] = "PAMConfDir";
inline constexpr char kHandshakeTimeoutSetting[] = "HandshakeTimeout";
inline constexpr char kIdleTimeoutSetting[] = "IdleTimeout";
inline constexpr char kHoldTimeoutSetting[] = "HoldTimeout";
inline constexpr char kMaxUnsentOutputSetting[] = "MaxUnsentOutput";
inline constexpr char kMaxPendingConnectionsSetting[] = "MaxPendingConnectionsPerAddress";
inline constexpr char kMaxConnectionsPerAddressSetting[] = "MaxConnectionsPerAddress";
inline constexpr char kMaxConnectionsPerUserSetting[] = "MaxConnectionsPerUser";
inline constexpr char kMaxConnectionMemorySetting[] = "MaxConnectionMemory";
inline constexpr char kMaxConnectionsSetting[] = "MaxConnections";
inline constexpr char kReservedConnectionsSetting[] = "ReservedConnections";

}  // namespace KORVAN::VSM
