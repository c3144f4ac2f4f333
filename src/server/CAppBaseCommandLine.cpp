// CAppBase: the server program's command line.
//
// What it selects, first match wins: --snapdump (signal a running server, end), --unlock (ask
// the running server to clear an account's password locks, end), --install, --uninstall (do it,
// end with its result code), --debug (console mode). --no-python and --local apply to the run
// only, so --local never changes what an install writes.

#include <wx/cmdline.h>
#include <wx/log.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "platform/File.h"
#include "platform/RunLoopEvents.h"
#include "platform/Settings.h"
#include "server/CAppBase.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "vcm/PythonBridge.h"
#include "vcm/SystemUtils.h"
#include "vcm/TextUtils.h"

namespace KORVAN::VSM {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// What wxCmdLineParser::Parse answers for the help switch.
constexpr int kHelpRequested = -1;

// Read from standard input instead of the command line, where every user could see it.
constexpr char kPasswordFromInput[] = "-";

const wxCmdLineEntryDesc kServerCommandLine[] = {
    {wxCMD_LINE_SWITCH, "i", "install", "Install the server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "u", "uninstall", "Uninstall the server", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "d", "debug", "Run the server in debug mode", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "n", "no-python", "Don't allow Python scripting", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "b", "basepath",
     "Specify the base path for the server to use (default c:\\Korvan or /opt/korvan)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "p", "port", "Specify the TCP port number to listen on (default 2010)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, "user", "user", "Specify the user name", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "v", "verbose", "generate verbose log messages", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "local", "local", "Specify local machine only server", wxCMD_LINE_VAL_NONE,
     0},
    {wxCMD_LINE_OPTION, "password", "password", "Specify the user password", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_SWITCH, "localsystem", "localsystem", "Specify local system", wxCMD_LINE_VAL_NONE,
     0},
    {wxCMD_LINE_SWITCH, "localservice", "localservice", "Specify local service",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "networkservice", "networkservice", "Specify network service",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "adname", "adname", "Specify the active directory name",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "adminpassword", "adminpassword", "Specify the administrator password",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "dbpath", "dbpath", "Specify the database directory", wxCMD_LINE_VAL_STRING,
     0},
    {wxCMD_LINE_OPTION, "logpath", "logpath", "Specify the log path", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "snapshotpath", "snapshotpath", "Specify the snapshot path",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "snapdump", "snapdump", "Create a snapshot minidump of a running server",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "unlock", "unlock",
     "Clear the password locks of a user account in the running server (run on the server's "
     "machine, by its account)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "h", "help", "Show this text and the settings a server needs",
     wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    wxCMD_LINE_DESC_END,
};

std::optional<std::string> Option(const wxCmdLineParser& parser, const char* name) {
  wxString value;
  if (!parser.Found(name, &value)) return std::nullopt;
  return std::string(value.utf8_str());
}

// One line of the input without its line end; nullopt at the end of the input.
std::optional<std::string> ReadInputLine(std::FILE* input) {
  std::string line;
  for (int c = std::fgetc(input); c != EOF; c = std::fgetc(input)) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

int CAppBase::RequestUnlock(const std::string& user) {
  // Whoever may write the base folder and signal the server (its account, or root) is its
  // owner: the request is a line of a file there, and SIGUSR2 tells the server to read it.
  const std::optional<std::string> base =
      Platform::ReadSettingText(GetSettingsFile(), kServiceSettingsGroup, "BasePath");
  std::string text;
  int status = kExitFailed;
  if (!base || base->empty()) {
    VCM::Printf(text, Text::kUnlockNotRequested, GetEventCatalogueRow(Event::E0137).Message);
  } else if (user.empty() || user.find_first_of("\r\n") != std::string::npos) {
    VCM::Printf(text, Text::kUnlockNotRequested, Text::kUnlockNoUserName);
    status = kExitUsage;
  } else {
    const std::string folder = WithTrailingSeparator(*base);
    const std::string request = folder + kUnlockRequestFile;
    if (!Platform::AppendServerRequest(request, user)) {
      VCM::Printf(text, Text::kUnlockNotRequested, VCM::GetLastErrorText());
    } else if (Platform::SignalPidFileOwner(folder + kPidFileName, SIGUSR2)) {
      VCM::Printf(text, Text::kUnlockRequested, user);
      status = kExitDone;
    } else if (errno == ENOENT || errno == ESRCH) {
      // The locks live in the running server alone: a server that is not running holds none.
      Platform::RemoveFile(request);
      VCM::Printf(text, Text::kUnlockNoServer, user);
      status = kExitDone;
    } else {
      const std::string reason = VCM::GetLastErrorText();
      Platform::RemoveFile(request);
      VCM::Printf(text, Text::kUnlockNotRequested, reason);
    }
  }
  PrintLine(text);
  return status;
}

bool CAppBase::OnInit(int argc, char** argv, std::FILE* input) {
  wxCmdLineParser parser(kServerCommandLine, argc, argv);
  // A malformed line only ends the process; a request for help gets the usage and what the
  // settings file must hold.
  const int parsed = parser.Parse(false);
  if (parsed == kHelpRequested) {
    std::string settings;
    VCM::Printf(settings, Text::kServerSettingsHelp, GetSettingsFile(), kDefaultBasePath,
                GetLocalServerFolder());
    PrintLine(std::string(parser.GetUsageString().utf8_str()) + settings);
    m_exitCodeOfInit = kExitDone;
    return false;
  }
  if (parsed != 0) {
    m_exitCodeOfInit = kExitUsage;
    return false;
  }
  if (parser.Found("verbose")) wxLog::SetVerbose(true);

  std::string line;
  if (parser.Found("snapdump")) {
    // The running server of this settings file is the one whose pid file is in its base.
    const std::optional<std::string> base =
        Platform::ReadSettingText(GetSettingsFile(), kServiceSettingsGroup, "BasePath");
    std::string reason;
    if (!base || base->empty()) {
      reason = GetEventCatalogueRow(Event::E0137).Message;
    } else if (!Platform::SignalPidFileOwner(WithTrailingSeparator(*base) + kPidFileName,
                                             SIGUSR1)) {
      reason = VCM::GetLastErrorText();
    }
    if (reason.empty()) {
      PrintLine("Have signalled the Korvan Server snapdump event...\n");
      m_exitCodeOfInit = kExitDone;
    } else {
      PrintLine("Unable to signal the Korvan Server snapdump event (" + reason + ")...\n");
      m_exitCodeOfInit = kExitFailed;
    }
    return false;
  }

  if (const std::optional<std::string> user = Option(parser, "unlock")) {
    m_exitCodeOfInit = RequestUnlock(*user);
    return false;
  }

  if (parser.Found("install")) {
    SetInstallRequested();
    TInstallOptions options;
    options.User = Option(parser, "user");
    options.LocalSystem = parser.Found("localsystem");
    options.LocalService = parser.Found("localservice");
    options.NetworkService = parser.Found("networkservice");
    options.BasePath = Option(parser, "basepath").value_or("");
    options.AdminPassword = Option(parser, "adminpassword").value_or("");
    if (options.AdminPassword == kPasswordFromInput) {
      const std::optional<std::string> password = ReadInputLine(input);
      if (!password) {
        PrintLine("No administrator password on standard input\n");
        m_exitCodeOfInit = kExitUsage;
        return false;
      }
      options.AdminPassword = *password;
    }
    long port = 0;
    if (parser.Found("port", &port)) options.Port = static_cast<std::uint32_t>(port);
    options.DataPath = Option(parser, "dbpath");
    options.LogPath = Option(parser, "logpath");
    options.SnapshotPath = Option(parser, "snapshotpath");
    m_exitCodeOfInit = Install(options);
    return false;
  }
  if (parser.Found("uninstall")) {
    SetUninstallRequested();
    m_exitCodeOfInit = Uninstall();
    return false;
  }
  if (parser.Found("debug")) SetConsoleMode(true);
  if (parser.Found("no-python")) VCM::SetPythonEnabled(false);
  if (parser.Found("local")) {
    SetLocalMode(true);
    // A local server reads no settings: its port is the command line's, or the local default.
    long port = 0;
    if (parser.Found("port", &port)) {
      if (port < 1 || port > 65535) {
        m_exitCodeOfInit = kExitUsage;
        return false;
      }
      SetTcpPort(static_cast<std::uint32_t>(port));
    }
  }
  return true;
}

}  // namespace KORVAN::VSM
