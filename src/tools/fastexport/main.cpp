// korvan-fast-export: writes one repository's history as a git fast-import stream.
//
//   korvan-fast-export [options] DATA-FOLDER REPOSITORY TRUNK-STREAM > stream
//
// Exit status: 0 when the export ran to its end without a failure (and for --help, whose usage
// goes to standard output), 1 when it failed (the diagnostics on standard error say why; what
// was written may be incomplete), 2 when the command line is wrong (the usage goes to standard
// error). The stream begins with "feature done" and ends with "done" only when the export
// succeeded, so git fast-import refuses the stream of a failed one.

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/init.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "backends/BackEnds.h"
#include "platform/File.h"
#include "platform/Heap.h"
#include "platform/Settings.h"
#include "server/MySQLServerAddress.h"
#include "tools/fastexport/CommandLineSecrets.h"
#include "tools/fastexport/FastExporter.h"
#include "tools/fastexport/Messages.h"

namespace {

using namespace KORVAN;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The group of the settings file that holds the exporter's own values.
constexpr char kSettingsGroup[] = "FastExport";
constexpr char kPlaceholderSetting[] = "PlaceholderCommitterAddress";
// Output buffer of the fast-import stream: the stream goes out in writes of this size. The block
// is given to stdio, which otherwise keeps to the file's block size (4 KiB) whatever size it is
// asked for. Larger blocks save few writes more, and each page of the block costs a page fault
// when first written.
constexpr std::size_t kOutputBuffer = std::size_t{128} << 10;
// The pipe to a reader (git fast-import) is widened to this: the reader takes the stream in
// small reads, and with the system's 64 KiB pipe every output block would wait for it, switch by
// switch; with room for several blocks both sides run without waiting for each other.
constexpr std::size_t kPipeBuffer = std::size_t{1} << 20;
// Freed memory up to this much stays in the process: an export allocates and frees texts of
// the same sizes file after file, and giving each back to the system costs more than the
// rebuild itself. The peak is what the largest file needs at once either way.
constexpr std::size_t kKeptHeap = std::size_t{64} << 20;

// The operands' descriptions are their names in the usage: the library names a missing one by
// its description.
const wxCmdLineEntryDesc kCommandLine[] = {
    {wxCMD_LINE_PARAM, "server-db", "server-db", "DATA-FOLDER", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, "repos-db", "repos-db", "REPOSITORY", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, "stream-name", "stream-name", "TRUNK-STREAM", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqlserver", "Specify the hostname of the SQL Server to use",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqlinstance", "Specify the instance of the SQL Server to use (none: its default instance)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqlschema", "Specify the schema of the SQL Server to use",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqldatabase", "Specify the database of the SQL Server to use",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqluser", "Specify the username of the SQL Server to use",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "sqlpassword", "Specify the password of the SQL Server to use",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "mysqlserver",
     "Specify the MySQL or MariaDB server of a server kept there, as its MySQLServer setting: "
     "host or host:port",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "mysqldatabase", "Specify the MySQL database (MySQLDB)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "mysqluser", "Specify the MySQL user (MySQLUsername)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "mysqlpasswordfile",
     "Specify a file whose first line is the MySQL user's password (MySQLPassword; else the "
     "environment variable KORVAN_MYSQL_PASSWORD)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "forced-mainlines",
     "Specify a semicolon delimited list of streams that are forced onto the mainline",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "ignored-streams",
     "Specify a semicolon delimited list of streams that are ignored", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "flatten", "Flatten the streams into just a master stream",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "preview", "Preview changes only, don't process file data",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "logpath",
     "Specify the folder of the native databases' logs (the server's LogPath)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "h", "help", "Show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    wxCMD_LINE_DESC_END,
};

// The environment variable that holds the MySQL password when no password file is given.
constexpr char kMySQLPasswordVariable[] = "KORVAN_MYSQL_PASSWORD";

// The usage's first line: the library's names the operands by their descriptions.
constexpr char kUsageLine[] =
    "Usage: korvan-fast-export [options] DATA-FOLDER REPOSITORY TRUNK-STREAM";
// What the usage says after the options.
constexpr char kUsageNotes[] =
    "\nDATA-FOLDER is the server's data folder (its DataPath), which holds server.db or\n"
    "server.tdf and the repositories' databases; REPOSITORY is the repository's database name;\n"
    "TRUNK-STREAM is the path of the stream that becomes the trunk, folder streams and stream\n"
    "joined by \"/\".\n"
    "\nA server kept on MySQL or MariaDB is read from its database with the server's settings:\n"
    "--mysqlserver (MySQLServer), --mysqldatabase (MySQLDB), --mysqluser (MySQLUsername) and\n"
    "the password (MySQLPassword) from --mysqlpasswordfile or KORVAN_MYSQL_PASSWORD; DATA-FOLDER\n"
    "is not read then.\n"
    "\nStop the server first, or export a copy of its data and log folders taken while it was\n"
    "stopped. The export opens every file for reading only and creates none there; what it\n"
    "keeps of revision texts beyond its memory, and the list of a SQLite table's revision rows,\n"
    "go to files without a name in the temporary folder ($TMPDIR, else /tmp), which are gone\n"
    "when the export ends, however it ends.\n"
    "\nThe fast-import stream goes to standard output, diagnostics (each beginning with \"** \")\n"
    "to standard error. Exit status: 0 when the export ran to its end, 1 when it failed, 2 for a\n"
    "wrong command line. The stream begins with \"feature done\" and ends with \"done\" only\n"
    "when the export succeeded: git fast-import refuses the stream of a failed export (status\n"
    "128) and updates no branch. Use \"set -o pipefail\" so that a pipeline into git fast-import\n"
    "fails when the export does:\n"
    "\n    set -o pipefail\n"
    "    korvan-fast-export DATA-FOLDER REPOSITORY TRUNK-STREAM | git fast-import\n"
    "\nNative logs are read from --logpath, else from the server's LogPath when the settings file\n"
    "describes this data folder, else from BASE/log for a data folder BASE/data, else from the\n"
    "data folder; a native database whose log is in none of them is not exported.";

// The usage text: the library's, with the first line in the form the documentation gives.
std::string UsageText(const wxCmdLineParser& parser) {
  const std::string usage(parser.GetUsageString().utf8_str());
  const std::size_t end = usage.find('\n');
  return kUsageLine + (end == std::string::npos ? std::string("\n") : usage.substr(end));
}

// The option's value as UTF-8; empty when absent.
std::string Option(const wxCmdLineParser& parser, const char* name) {
  wxString value;
  if (!parser.Found(name, &value)) return {};
  return std::string(value.utf8_str());
}

// The MySQL settings of the command line; nullopt, with the reason on standard error, when they
// are wrong. The server is checked by the server's own parser of its setting; the password is
// read from the file, or else from the environment, never from the command line (where every
// user can read it).
std::optional<FastExport::FastExporter::TMySQLSettings> MySQLSettings(
    const wxCmdLineParser& parser) {
  FastExport::FastExporter::TMySQLSettings settings;
  const std::string server = Option(parser, "mysqlserver");
  settings.Database = Option(parser, "mysqldatabase");
  settings.User = Option(parser, "mysqluser");
  const std::string passwordFile = Option(parser, "mysqlpasswordfile");
  if (server.empty()) {
    if (!settings.Database.empty() || !settings.User.empty() || !passwordFile.empty()) {
      std::fputs("** --mysqldatabase, --mysqluser and --mysqlpasswordfile need --mysqlserver\n",
                 stderr);
      return std::nullopt;
    }
    return settings;
  }
  if (!Option(parser, "sqlserver").empty()) {
    std::fputs("** --sqlserver and --mysqlserver name two servers: give one\n", stderr);
    return std::nullopt;
  }
  const std::optional<VSM::TMySQLServerAddress> address = VSM::ParseMySQLServerAddress(server);
  if (!address) {
    std::fprintf(stderr,
                 "** --mysqlserver '%s' is neither a host nor a host and a port (host:port, "
                 "[IPv6]:port)\n",
                 server.c_str());
    return std::nullopt;
  }
  settings.Server = VSM::FormatMySQLServerAddress(*address);
  if (settings.Database.empty()) {
    std::fputs("** --mysqlserver needs --mysqldatabase\n", stderr);
    return std::nullopt;
  }
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "** The password file '%s' cannot be read (%s)\n",
                   passwordFile.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    std::getline(in, settings.Password);
    if (!settings.Password.empty() && settings.Password.back() == '\r')
      settings.Password.pop_back();
  } else if (const char* password = std::getenv(kMySQLPasswordVariable)) {
    settings.Password = password;
  }
  return settings;
}

int Run(int argc, char** argv) {
  wxCmdLineParser parser(kCommandLine, argc, argv);
  parser.AddUsageText(kUsageNotes);
  // The library writes what was wrong with the command line, not the usage.
  const int parsed = parser.Parse(false);
  if (parsed == -1) {  // the usage was asked for: it is the program's output
    std::fputs(UsageText(parser).c_str(), stdout);
    return kExitDone;
  }
  // The parser holds its own copy of the password now: nobody else reads it from ours.
  FastExport::WipeOptionValue(argc, argv, "sqlpassword");
  if (parsed != 0) {
    std::fputs(UsageText(parser).c_str(), stderr);
    return kExitUsage;
  }
  const std::optional<FastExport::FastExporter::TMySQLSettings> mySql = MySQLSettings(parser);
  if (!mySql) return kExitUsage;

  // Static: stdio may still flush the stream at exit.
  static char buffer[kOutputBuffer];
  std::setvbuf(stdout, buffer, _IOFBF, kOutputBuffer);
  // Not a pipe, or a system that refuses the size: the stream goes out all the same.
  Platform::WidenPipeBuffer(fileno(stdout), kPipeBuffer);
  FastExport::FastExporter exporter(stdout, stderr);
  exporter.SetPreview(parser.Found("preview"));
  // Before anything is read (the settings file included) or waited for: a run killed at any
  // point after this leaves a stream that git fast-import refuses.
  exporter.BeginStream();
  exporter.SetFlatten(parser.Found("flatten"));
  exporter.SetForcedMainlines(Option(parser, "forced-mainlines"));
  exporter.SetIgnoredStreams(Option(parser, "ignored-streams"));
  exporter.SetLogPath(Option(parser, "logpath"));
  exporter.SetMySQLSettings(*mySql);
  const std::optional<std::string> placeholder = Platform::ReadSettingText(
      Platform::GetSettingsFilePath(), kSettingsGroup, kPlaceholderSetting);
  if (placeholder && !placeholder->empty()) exporter.SetPlaceholderAddress(*placeholder);

  const bool done = exporter.RunExport(
      std::string(parser.GetParam(0).utf8_str()), std::string(parser.GetParam(1).utf8_str()),
      std::string(parser.GetParam(2).utf8_str()), Option(parser, "sqlserver"),
      Option(parser, "sqlinstance"), Option(parser, "sqlschema"), Option(parser, "sqldatabase"),
      Option(parser, "sqluser"), Option(parser, "sqlpassword"));
  return done ? kExitDone : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Platform::KeepFreedHeapMemory(kKeptHeap);
  VDB::RegisterBackEnds();
  // The library sees the program name alone; the parser gets the arguments as given.
  int count = 1;
  wxInitializer initializer(count, argv);
  return Run(argc, argv);
}
