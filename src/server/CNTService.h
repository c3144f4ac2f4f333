#pragma once
// CNTService: the service shell of the server program. It installs and removes the service
// (a systemd unit), holds the service's parameters (the settings file, group "Server", or
// "LocalMode" in local mode), runs the service in the foreground under systemd (Type=notify)
// or in a console, reports the service state to systemd, and owns the run loop that starts
// the server, lets the listener serve its descriptors and stops the server again. CAppBase
// derives from it and supplies the start, the stop and the work of the loop.
//
// States and transitions (the values the original service reported):
//   1 stopped --ServiceMain--> 2 start pending --StartService true--> 4 running
//   2 --StartService false--> 1 (the loop ends at once, no stop; exit status 1)
//   4 --SIGINT/SIGTERM (RequestStop), or OnWaitEvent false--> 3 stop pending
//   3 --StopService, loop ends--> 1
// SetStatus performs each transition: it stores the state, tells systemd (STATUS=..., READY=1
// on running, STOPPING=1 on stop pending) and signals the wake event.
//
// The loop waits in one poll for the wake event, the control signals (SIGINT, SIGTERM) and
// the extra descriptors of the listener; the wait result is 0 for the wake event and the
// control signals and i + 1 for extra descriptor i. OnWaitEvent runs after every wait that
// ended for an extra descriptor, and after every wake when there are none.
//
// Invariants:
//   1. The state is one of 1 to 4; only the loop's thread calls StartService and StopService,
//      each at most once per run.
//   2. The wake event exists while the loop runs.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/SystemLog.h"
#include "server/EventRow.h"

namespace KORVAN::Platform {
class CWakeEvent;
class CSignalDescriptor;
}  // namespace KORVAN::Platform

namespace KORVAN::VSM {

// The service name: the source of the server's system-log entries.
inline constexpr char kServiceName[] = "Korvan Service";
// The unit file of the installed service, in the local unit folder.
inline constexpr char kServiceUnitName[] = "korvan-server.service";

// Settings groups of the service's parameters.
inline constexpr char kServiceSettingsGroup[] = "Server";
inline constexpr char kLocalModeSettingsGroup[] = "LocalMode";

// What the command line gives the install.
struct TInstallOptions {
  std::optional<std::string> User;
  bool LocalSystem = false;
  bool LocalService = false;
  bool NetworkService = false;
  std::string BasePath;
  std::string AdminPassword;
  std::optional<std::uint32_t> Port;
  std::optional<std::string> DataPath;
  std::optional<std::string> LogPath;
  std::optional<std::string> SnapshotPath;
};

class CNTService {
 public:
  enum State : std::uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
  };
  // Results of Install and Uninstall (the program's exit status after them).
  static constexpr int kInstalled = 0;
  static constexpr int kAlreadyInstalled = 1;
  static constexpr int kNotInstalled = 2;
  static constexpr int kCreateFailed = 5;
  static constexpr int kBaseFolderFailed = 6;
  static constexpr int kSettingsFailed = 7;
  static constexpr int kDeleteFailed = 10;
  // The longest text value taken from the parameters.
  static constexpr std::size_t kMaxSettingText = 4096;

  using ServiceLogSink = std::function<void(TEventRow row, const std::string& text)>;

  CNTService();
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // ---- what the server supplies ----
  virtual bool IsLocalMode() const = 0;
  // After a wait (see GetLastWaitResult); false asks for the stop.
  virtual bool OnWaitEvent() = 0;
  // The whole start and the whole stop of the server.
  virtual bool StartService() = 0;
  virtual void StopService() = 0;
  virtual int Install(const TInstallOptions& options);
  virtual int Uninstall();

  // ---- running ----
  // Runs the service on the calling thread: nothing after an install or uninstall, else the
  // console (debug switch or local mode) or the service mode. The process's exit status.
  int OnRun();
  void SetConsoleMode(bool console) { m_console = console; }
  bool IsConsoleMode() const { return m_console; }
  void SetInstallRequested() { m_installRequested = true; }
  void SetUninstallRequested() { m_uninstallRequested = true; }
  // Stores the state, reports it to systemd and wakes the loop. Any thread.
  void SetStatus(State state);
  State GetState() const { return m_state.load(); }
  // The control request of SIGINT and SIGTERM: in a console the notice line, then the stop.
  void RequestStop();
  // The exit status OnRun returns: 0 after a stop, 1 when the start failed.
  void SetExitCode(int code) { m_exitCode = code; }

  // The listener's descriptors, waited for behind the wake event.
  void SetExtraWaitDescriptors(std::vector<int> descriptors) {
    m_extraDescriptors = std::move(descriptors);
  }
  std::uint32_t GetLastWaitResult() const { return m_lastWaitResult; }

  // ---- parameters ----
  // The settings file of the parameters: $KORVAN_SETTINGS, else the default path.
  void SetSettingsFile(std::string file) { m_settingsFile = std::move(file); }
  const std::string& GetSettingsFile() const { return m_settingsFile; }
  const char* GetSettingsGroup() const {
    return IsLocalMode() ? kLocalModeSettingsGroup : kServiceSettingsGroup;
  }
  // Checks that the settings file can be read or created; event 1220 with its path when not.
  bool OpenParametersKey();
  // False while the parameters are not open, or when the value is missing; a text longer than
  // kMaxSettingText is missing (the text becomes empty), a number must parse as one.
  bool ReadRegistryString(const std::string& name, std::string& text) const;
  bool ReadRegistryDWord(const std::string& name, std::uint32_t& value) const;
  bool WriteRegistryString(const std::string& name, const std::string& text);
  bool WriteRegistryDWord(const std::string& name, std::uint32_t value);

  // ---- the service's own log entries ----
  // One system-log entry of a catalogue row (ident kServiceName, "Local " before it in local
  // mode; the id with bit 29 set) and its console line (MakeConsoleEventLine) on standard
  // error, or the sink's when one is set.
  void LogEvent(TEventRow row, std::string_view p1 = {}, std::string_view p2 = {});
  void SetServiceLogSink(ServiceLogSink sink) { m_serviceLogSink = std::move(sink); }

  // ---- the system log, shared with the application's event reporting ----
  // Whether the system log takes entries. The first call (of any thread) finds out; when it
  // does not, that call says so on standard error (Text::kSystemLogUnreachable), once for the
  // life of the process object.
  bool IsSystemLogReachable();
  // One system-log entry with the service's ident; nothing when the system log cannot be
  // reached.
  void WriteSystemLogEntry(Platform::SystemLogSeverity severity, const std::string& message);
  // The socket the reachability check connects to (tests another).
  void SetSystemLogSocket(std::string path) { m_systemLogSocket = std::move(path); }
  // Where the service's console lines go (standard output by default).
  void SetConsole(std::FILE* console) { m_consoleOutput = console; }
  std::FILE* GetConsole() const { return m_consoleOutput; }

  // The unit file's path in the local unit folder.
  static std::string GetUnitFilePath();

 protected:
  void ServiceMain();
  void Run();
  // Writes one console line (flushed).
  void PrintLine(const std::string& text);
  // The account the install gave the service; none before a successful install.
  const std::optional<Platform::TAccount>& GetServiceAccount() const { return m_serviceAccount; }

 private:
  // The wait of one pass; the result (0 wake or control, i + 1 extra descriptor i).
  std::uint32_t Wait();

  std::atomic<State> m_state{kStopped};
  bool m_console = false;
  bool m_installRequested = false;
  bool m_uninstallRequested = false;
  bool m_parametersOpen = false;
  int m_exitCode = 0;
  std::uint32_t m_lastWaitResult = 0;
  std::vector<int> m_extraDescriptors;
  std::unique_ptr<Platform::CWakeEvent> m_wake;
  std::unique_ptr<Platform::CSignalDescriptor> m_controlSignals;
  std::string m_settingsFile;
  ServiceLogSink m_serviceLogSink;
  std::optional<Platform::TAccount> m_serviceAccount;
  std::FILE* m_consoleOutput = stdout;
  std::string m_systemLogSocket = Platform::kSystemLogSocket;
  std::once_flag m_systemLogChecked;
  bool m_systemLogReachable = false;  // set once, under m_systemLogChecked
};

}  // namespace KORVAN::VSM
