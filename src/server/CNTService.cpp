// CNTService: the run loop, the service state, the parameters and the unit file.

#include "server/CNTService.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/RunLoopEvents.h"
#include "platform/ServiceManager.h"
#include "platform/Settings.h"
#include "platform/SettingsWriter.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
#include "platform/Thread.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSM {

namespace {

// The event log's identifiers carry the customer bit.
constexpr std::uint32_t kCustomerEventBit = 0x20000000;
constexpr char kThreadPrioritySetting[] = "ThreadPriority";

// The unit of the service: the program in service mode as the account, with the settings file
// the install wrote. systemd runs it in the foreground and waits for READY=1.
//
// A booting machine starts it after the network is up and after a database server of this
// machine that is started at boot (After= orders and pulls nothing in: a unit that is not there
// or not enabled is left out). A start that cannot reach its database waits for it (up to some
// two and a half minutes) before READY=1, so the start is given five minutes; a server that
// ends with a failure (its start failed, or it found its database held by another server) is
// started again after RestartSec, at most StartLimitBurst times in StartLimitIntervalSec, after
// which systemd leaves it stopped (systemctl reset-failed clears the count).
std::string MakeUnitText(const std::string& program, const std::string& account,
                         const std::string& settingsFile) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(kServiceName) + "\n";
  text +=
      "After=network-online.target mariadb.service mysql.service mysqld.service "
      "mssql-server.service\n";
  text += "Wants=network-online.target\n";
  text += "StartLimitIntervalSec=600\n";
  text += "StartLimitBurst=5\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=\"" + program + "\"\n";
  text += "User=" + account + "\n";
  text +=
      "Environment=\"" + std::string(Platform::kSettingsFileVariable) + "=" + settingsFile + "\"\n";
  // Every client holds a descriptor: the usual soft limit of 1024 would let a few hundred
  // idle peers keep everybody else out.
  text += "LimitNOFILE=65536\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=10\n";
  text += "TimeoutStartSec=300\n";
  text += "KillSignal=SIGTERM\n";
  text += "TimeoutStopSec=120\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace

CNTService::CNTService() : m_settingsFile(Platform::GetSettingsFilePath()) {}

CNTService::~CNTService() = default;

std::string CNTService::GetUnitFilePath() {
  return (std::filesystem::path(Platform::GetLocalUnitFolder()) / kServiceUnitName).string();
}

void CNTService::PrintLine(const std::string& text) {
  std::fputs(text.c_str(), m_consoleOutput);
  std::fflush(m_consoleOutput);
}

// ---- running --------------------------------------------------------------------------------

int CNTService::OnRun() {
  if (m_installRequested || m_uninstallRequested) return 0;
  if (IsLocalMode()) m_console = true;
  m_wake = std::make_unique<Platform::CWakeEvent>();
  m_controlSignals =
      std::make_unique<Platform::CSignalDescriptor>(std::initializer_list<int>{SIGINT, SIGTERM});
  ServiceMain();
  m_controlSignals.reset();
  m_wake.reset();
  return m_exitCode;
}

void CNTService::ServiceMain() {
  // The snapshot names the loop's thread by this.
  Platform::SetKernelThreadName(kServiceName);
  if (m_console) {
    std::string line;
    PrintLine(
        VCM::Printf(line, "[Service '%s' starting - press Control-C to shutdown]\n", kServiceName));
  }
  SetStatus(kStartPending);
  OpenParametersKey();
  Run();
  SetStatus(kStopped);
}

void CNTService::SetStatus(State state) {
  m_state.store(state);
  switch (state) {
    case kStartPending: Platform::NotifyServiceManager("STATUS=Starting"); break;
    case kRunning: Platform::NotifyServiceManager("READY=1\nSTATUS=Running"); break;
    case kStopPending: Platform::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping"); break;
    case kStopped: Platform::NotifyServiceManager("STATUS=Stopped"); break;
  }
  if (m_wake) m_wake->Signal();
}

void CNTService::RequestStop() {
  if (m_console) PrintLine("[Control-C intercepted, closing service]\n");
  SetStatus(kStopPending);
}

void CNTService::Run() {
  std::uint32_t previous = 0;  // no state: the first pass acts on the current one
  bool running = true;
  bool poll = true;
  for (;;) {
    const State state = m_state.load();
    if (state != previous) {
      switch (state) {
        case kStopped: running = false; break;
        case kStartPending: {
          std::uint32_t priority = 0;
          // The nice value of the loop's thread; a refusal leaves it as it is.
          if (ReadRegistryDWord(kThreadPrioritySetting, priority) && priority != 0)
            static_cast<void>(::setpriority(PRIO_PROCESS,
                                            static_cast<id_t>(Platform::CurrentThreadId()),
                                            static_cast<int>(static_cast<std::int32_t>(priority))));
          // A start that failed is a failure to systemd too, not a clean stop.
          if (!StartService()) {
            if (m_exitCode == 0) m_exitCode = 1;
            return;
          }
          SetStatus(kRunning);
          poll = false;
          break;
        }
        case kStopPending:
          StopService();
          running = false;
          break;
        case kRunning: running = true; break;
      }
    }
    previous = state;
    if (running && poll && !OnWaitEvent()) SetStatus(kStopPending);
    if (!running) return;
    m_lastWaitResult = Wait();
    poll = !(m_lastWaitResult == 0 && !m_extraDescriptors.empty());
  }
}

std::uint32_t CNTService::Wait() {
  std::vector<int> descriptors{m_wake->GetDescriptor(), m_controlSignals->GetDescriptor()};
  descriptors.insert(descriptors.end(), m_extraDescriptors.begin(), m_extraDescriptors.end());
  const int ready = Platform::WaitForReadable(descriptors, -1);
  if (ready == 0) {
    m_wake->Reset();
    return 0;
  }
  if (ready == 1) {
    while (const std::optional<int> signal = m_controlSignals->Take())
      if (*signal == SIGINT || *signal == SIGTERM) RequestStop();
    m_wake->Reset();
    return 0;
  }
  return static_cast<std::uint32_t>(ready - 1);
}

// ---- parameters -----------------------------------------------------------------------------

bool CNTService::OpenParametersKey() {
  if (m_parametersOpen) return true;
  if (!Platform::OpenOrCreateSettings(m_settingsFile)) {
    LogEvent(Event::E0610, m_settingsFile, std::to_string(errno));
    return false;
  }
  m_parametersOpen = true;
  return true;
}

bool CNTService::ReadRegistryString(const std::string& name, std::string& text) const {
  if (!m_parametersOpen) return false;
  std::optional<std::string> value =
      Platform::ReadSettingText(m_settingsFile, GetSettingsGroup(), name);
  if (!value || value->size() > kMaxSettingText) {
    text.clear();
    return false;
  }
  text = std::move(*value);
  return true;
}

bool CNTService::ReadRegistryDWord(const std::string& name, std::uint32_t& value) const {
  if (!m_parametersOpen) return false;
  const std::optional<std::uint32_t> number =
      Platform::ReadSettingNumber(m_settingsFile, GetSettingsGroup(), name);
  if (!number) return false;
  value = *number;
  return true;
}

bool CNTService::WriteRegistryString(const std::string& name, const std::string& text) {
  return m_parametersOpen &&
         Platform::WriteSettingText(m_settingsFile, GetSettingsGroup(), name, text);
}

bool CNTService::WriteRegistryDWord(const std::string& name, std::uint32_t value) {
  return m_parametersOpen &&
         Platform::WriteSettingNumber(m_settingsFile, GetSettingsGroup(), name, value);
}

// ---- log ------------------------------------------------------------------------------------

void CNTService::LogEvent(TEventRow row, std::string_view p1, std::string_view p2) {
  const TEventCatalogueRow& entry = GetEventCatalogueRow(row);
  const std::string text = SubstituteEventText(row, p1, p2, {}, {});
  if (m_serviceLogSink) {
    m_serviceLogSink(row, text);
    return;
  }
  std::string message;
  VCM::Printf(message, "%s (event %u): %s", entry.Code, entry.Id.Value() | kCustomerEventBit, text);
  IsSystemLogReachable();  // the notice, when there is none, comes before the event's line
  std::fputs(MakeConsoleEventLine(row, p1, p2, {}, {}).c_str(), stderr);
  WriteSystemLogEntry(Platform::SystemLogSeverity::kError, message);
}

bool CNTService::IsSystemLogReachable() {
  std::call_once(m_systemLogChecked, [this] {
    const std::optional<std::string> fault = Platform::FindSystemLogFault(m_systemLogSocket);
    m_systemLogReachable = !fault.has_value();
    std::string line;
    if (fault) std::fputs(VCM::Printf(line, Text::kSystemLogUnreachable, *fault).c_str(), stderr);
  });
  return m_systemLogReachable;
}

void CNTService::WriteSystemLogEntry(Platform::SystemLogSeverity severity,
                                     const std::string& message) {
  if (!IsSystemLogReachable()) return;
  const std::string ident = IsLocalMode() ? "Local " + std::string(kServiceName) : kServiceName;
  Platform::WriteSystemLog(ident, severity, message);
}

// ---- install and uninstall ------------------------------------------------------------------

int CNTService::Install(const TInstallOptions& options) {
  std::string line;
  const std::string unitPath = GetUnitFilePath();
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(unitPath, error))) {
    LogEvent(Event::E0611);
    PrintLine(VCM::Printf(line, "Service '%s' is already installed\n", kServiceName));
    return kAlreadyInstalled;
  }

  // The account: the named user, else the one who installs. The built-in Windows service
  // accounts have no counterpart here; the service never runs as root.
  if (options.LocalService || options.NetworkService) {
    PrintLine("There is no local or network service account here: name the account with --user\n");
    return kCreateFailed;
  }
  std::optional<Platform::TAccount> account;
  if (options.LocalSystem) {
    account = Platform::FindAccount("root");
  } else if (options.User) {
    account = Platform::FindAccount(*options.User);
    if (!account) {
      LogEvent(Event::E0319, *options.User);
      return kCreateFailed;
    }
  } else {
    account = Platform::GetCurrentAccount();
  }
  if (!account || account->Uid == 0) {
    LogEvent(Event::E0317);
    return kCreateFailed;
  }

  const std::string program = Platform::GetProgramPath();
  {
    std::ofstream unit(unitPath, std::ios::out | std::ios::trunc);
    unit << MakeUnitText(program, account->Name, m_settingsFile);
    unit.close();
    if (!unit) {
      std::filesystem::remove(unitPath, error);
      LogEvent(Event::E0612);
      return kCreateFailed;
    }
  }

  // The parameters: the settings file must be there for the account to read.
  m_parametersOpen = false;
  if (m_settingsFile.empty() ||
      Platform::CreateNewFile(m_settingsFile) == Platform::CreateResult::kFailed) {
    LogEvent(Event::E0614, m_settingsFile);
    return kSettingsFailed;
  }
  m_parametersOpen = true;
  m_serviceAccount = account;
  PrintLine(VCM::Printf(line,
                        "Service '%s' installed as %s; enable and start it with:\n"
                        "  systemctl daemon-reload\n"
                        "  systemctl enable %s\n"
                        "  systemctl start %s\n",
                        kServiceName, unitPath, kServiceUnitName, kServiceUnitName));
  return kInstalled;
}

int CNTService::Uninstall() {
  std::string line;
  const std::string unitPath = GetUnitFilePath();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(unitPath, error))) {
    LogEvent(Event::E0615);
    PrintLine(VCM::Printf(line, "Service '%s' is not installed\n", kServiceName));
    return kNotInstalled;
  }
  m_parametersOpen = false;
  if (!std::filesystem::remove(unitPath, error)) {
    LogEvent(Event::E0617);
    return kDeleteFailed;
  }
  return kInstalled;
}

}  // namespace KORVAN::VSM
