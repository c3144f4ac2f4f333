// The program korvan-fast-export on repositories made by the repository builder, with git
// fast-import and git fsck as the peers that judge its output.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "tdb/FileHook.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseTypes.h"
#include "vdb/tables/FileTables.h"
#include "vdb_native/CDatabaseNative.h"

namespace KORVAN::FastExport {
namespace {

namespace fs = std::filesystem;

using KORVAN::Test::FolderContents;
using KORVAN::Test::ImportInto;
using KORVAN::Test::RunIn;
using KORVAN::Test::TFolderState;
using KORVAN::Test::WriteFileBytes;
using TRun = KORVAN::Test::TProgramRun;

std::string Quote(const std::string& text) { return KORVAN::Test::ShellQuote(text); }

// The exporter's own diagnostics: the lines of standard error that begin with "** ".
std::vector<std::string> Diagnostics(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("** ", 0) == 0) lines.push_back(line);
  return lines;
}

std::vector<std::string> Lines(const std::string& text) { return KORVAN::Test::TextLines(text); }

std::string Exporter() { return Quote(KORVAN_FAST_EXPORT); }

// Revision k of the file that is edited twenty times.
std::string SeriesRevision(int k) {
  std::string text;
  for (int line = 1; line <= k; ++line) text += "line " + std::to_string(line) + " of the series\n";
  return text;
}

std::string Time(int day) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-01-%02dT10:00:00Z", day);
  return text;
}

// Dev/Main with a file edited twenty times, an odd path and a large binary; Dev/One branches
// off after the twentieth edit, Dev/Two after Main's next change; a release stream is never
// exported.
std::string HistoryScript() {
  std::string script =
      "user alice alice@example.com\n"
      "user bob\n"
      "stream Dev/Main\n"
      "change Dev/Main alice " +
      Time(1) +
      " Start\n"
      "  add a.txt \"a1\\n\"\n"
      "  add \"odd \\\"name\\\" line.txt\" \"odd\\n\"\n"
      "  add bin/big.bin random:300000:5\n"
      "end\n";
  for (int k = 1; k <= 20; ++k) {
    script += "change Dev/Main bob " + Time(1 + k) + " Series " + std::to_string(k) + "\n";
    script += std::string(k == 1 ? "  add" : "  edit") + " series.txt \"";
    for (const char c : SeriesRevision(k))
      script += c == '\n' ? std::string("\\n") : std::string(1, c);
    script += "\"\nend\n";
  }
  script +=
      "stream Dev/One base Dev/Main\n"
      "change Dev/One alice " +
      Time(22) +
      " One work\n"
      "  add one.txt \"1\\n\"\n"
      "  rename a.txt a-one.txt \"a-one\\n\"\n"
      "end\n"
      "change Dev/Main alice " +
      Time(23) +
      " Main after One\n"
      "  edit a.txt \"a2\\n\"\n"
      "end\n"
      "stream Dev/Two base Dev/Main\n"
      "change Dev/Two bob " +
      Time(24) +
      " Two work\n"
      "  add two.txt \"2\\n\"\n"
      "  delete bin/big.bin\n"
      "end\n"
      "change Dev/Main alice " +
      Time(25) +
      " Main last\n"
      "  edit a.txt \"a3\\n\"\n"
      "end\n"
      "stream Dev/releases/R1 base Dev/Main\n";
  return script;
}

// The data folders of one history: SQLite in "data", the native engine in "native".
constexpr const char* kDataFolders[] = {"data", "native"};

void Build(const fs::path& folder, const std::string& script, const std::string& data = "data") {
  const fs::path file = folder / "history.kvs";
  WriteFileBytes(file, script);
  Test::CRepositoryBuilder builder(folder / data, "Repo",
                                   data == "native" ? Test::CRepositoryBuilder::EBackEnd::kNative
                                                    : Test::CRepositoryBuilder::EBackEnd::kSQLite);
  builder.Build(Test::ReadBuildScript(file));
}

// The names of the files whose bytes differ, or that only one of the two holds.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : before) {
    const auto found = after.find(name);
    if (found == after.end() || found->second != bytes) names.push_back(name);
  }
  for (const auto& entry : after)
    if (!before.count(entry.first)) names.push_back(entry.first);
  return names;
}

// git fast-import of the stream of a failed export into a new repository: the status it ends
// with and the refs it left (none, when it refused the stream).
struct TRefusedImport {
  int Status = -1;
  std::string Refs;
};
TRefusedImport ImportFailedStream(const fs::path& folder, const std::string& stream) {
  WriteFileBytes(folder / "failed.fi", stream);
  EXPECT_EQ(RunIn(folder, "git init -q failed").Status, 0);
  const TRun import = RunIn(folder / "failed", "git fast-import --quiet <../failed.fi");
  return {import.Status, RunIn(folder / "failed", "git for-each-ref").Out};
}

// The repository every read-only test shares, built once.
class ExportProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp = new KORVAN::Test::TempDir();
    for (const char* data : kDataFolders) Build(s_temp->Path(), HistoryScript(), data);
  }
  static void TearDownTestSuite() {
    delete s_temp;
    s_temp = nullptr;
  }

  static fs::path Folder() { return s_temp->Path(); }

  // Runs the exporter in the shared folder with the arguments (already quoted).
  TRun Export(const std::string& arguments) {
    return RunIn(Folder(), Exporter() + " " + arguments);
  }

  fs::path Import(const std::string& stream, const std::string& name) {
    return ImportInto(m_temp.Path(), stream, name);
  }

  std::string Git(const fs::path& git, const std::string& arguments) {
    const TRun run = RunIn(git, "git " + arguments);
    EXPECT_EQ(run.Status, 0) << arguments << ": " << run.Err;
    return run.Out;
  }

  static KORVAN::Test::TempDir* s_temp;
  KORVAN::Test::TempDir m_temp;
};

KORVAN::Test::TempDir* ExportProgramTest::s_temp = nullptr;

TEST_F(ExportProgramTest, BadInputIsRefusedWithTheDiagnosticAndStatus) {
  constexpr char kUsageLine[] =
      "Usage: korvan-fast-export [options] DATA-FOLDER REPOSITORY TRUNK-STREAM\n";
  const TRun none = RunIn(Folder(), Exporter());
  EXPECT_EQ(none.Status, 2);
  EXPECT_EQ(none.Out, "");
  EXPECT_NE(none.Err.find(kUsageLine), std::string::npos) << none.Err;
  // The missing operand by the name the usage gives it.
  EXPECT_EQ(none.Err.rfind("The required parameter 'DATA-FOLDER' was not specified.\n", 0), 0u)
      << none.Err;

  // The usage asked for is the program's output.
  const TRun help = RunIn(Folder(), Exporter() + " --help");
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Err, "");
  EXPECT_EQ(help.Out.rfind(kUsageLine, 0), 0u) << help.Out;
  const char* const said[] = {
      // How a failed export fails the import, and how a pipeline fails with it.
      "The stream begins with \"feature done\" and ends with \"done\" only\n"
      "when the export succeeded: git fast-import refuses the stream of a failed export (status\n"
      "128) and updates no branch.",
      "    set -o pipefail\n"
      "    korvan-fast-export DATA-FOLDER REPOSITORY TRUNK-STREAM | git fast-import\n",
      "Stop the server first, or export a copy of its data and log folders taken while it was\n"
      "stopped.",
      "Specify a semicolon delimited list of streams that are forced onto the mainline",
  };
  for (const char* text : said) EXPECT_NE(help.Out.find(text), std::string::npos) << text;
  EXPECT_EQ(help.Out.find("delimitted"), std::string::npos);

  // Every run that fails writes the first line of its stream, and never the last. A data folder
  // that holds no server is named, with the cause and what to do.
  fs::create_directories(m_temp / "empty");
  WriteFileBytes(m_temp / "file", "");
  const std::string missing = (Folder() / "no-such-data").string();
  const std::string empty = (m_temp / "empty").string();
  const std::string file = (m_temp / "file").string();
  const std::pair<std::string, std::string> folders[] = {
      {missing, "** Data folder '" + missing +
                    "' cannot be found (No such file or directory): give the server's data "
                    "folder (its DataPath), which holds server.db or server.tdf; a server kept "
                    "on MySQL or MariaDB is exported from its database with --mysqlserver, "
                    "--mysqldatabase and --mysqluser (see --help)"},
      {file, "** Data folder '" + file +
                 "' cannot be found (Not a directory): give the server's data folder (its "
                 "DataPath), which holds server.db or server.tdf; a server kept on MySQL or "
                 "MariaDB is exported from its database with --mysqlserver, --mysqldatabase and "
                 "--mysqluser (see --help)"},
      {empty, "** Data folder '" + empty +
                  "' holds no server database (server.db or server.tdf): give the server's data "
                  "folder (its DataPath); a server kept on MySQL or MariaDB is exported from its "
                  "database with --mysqlserver, --mysqldatabase and --mysqluser (see --help)"},
  };
  for (const auto& [folder, reason] : folders) {
    const TRun run = Export(Quote(folder) + " Repo Dev/Main");
    EXPECT_EQ(run.Status, 1) << folder;
    EXPECT_EQ(run.Out, "feature done\n") << folder;
    EXPECT_EQ(run.Err,
              "** Unable to initialise server with data path of " + folder + "\n" + reason + "\n");
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(m_temp / "empty"));

  // A trunk that names no stream to export: the path, then why.
  struct TCase {
    const char* Trunk;
    const char* Cause;
  };
  const TCase cases[] = {
      {"Dev", "** 'Dev' is a stream folder: give a stream in it (folder and stream joined by "
              "\"/\")"},
      {"Dev/Nope", "** There is no stream or stream folder 'Nope' in 'Dev'"},
      {"Nope/Main", "** There is no stream or stream folder 'Nope' in the repository's top level"},
      {"Dev/Main/Sub", "** 'Dev/Main' is a stream, not a stream folder"},
      {"Dev/releases/R1", "** Streams below a folder named 'release', 'releases', 'archive' or "
                          "'features' are not exported"},
  };
  for (const auto& c : cases) {
    const TRun run = Export("data Repo " + Quote(c.Trunk));
    EXPECT_EQ(run.Status, 1) << c.Trunk;
    EXPECT_EQ(run.Out, "feature done\n") << c.Trunk;
    EXPECT_EQ(Diagnostics(run.Err),
              (std::vector<std::string>{"** Unable to load stream '" + std::string(c.Trunk) + "'",
                                        c.Cause}));
  }
  const TRun repository = Export("data NoRepo Dev/Main");
  EXPECT_EQ(repository.Status, 1);
  EXPECT_EQ(repository.Out, "feature done\n");
  EXPECT_EQ(ImportFailedStream(m_temp.Path(), repository.Out).Status, 128);
  // The server's own error event, in its words, then the exporter's diagnostic.
  EXPECT_EQ(Diagnostics(repository.Err),
            (std::vector<std::string>{"** Failed to initialise repository database (NoRepo).",
                                      "** Unable to open repository 'NoRepo'",
                                      "** Data folder 'data' holds no database of repository "
                                      "'NoRepo' (r_NoRepo.db or r_NoRepo.tdf): give the "
                                      "repository's database name"}));
  // No server event line is written.
  EXPECT_EQ(repository.Err.find("ReportEvent"), std::string::npos) << repository.Err;
  EXPECT_FALSE(fs::exists(Folder() / "data" / "r_NoRepo.db"));
}

TEST_F(ExportProgramTest, GitImportsEveryLayoutOfBranches) {
  struct TCase {
    const char* Name;
    const char* Options;
    std::map<std::string, int> Counts;  // ref -> commits reachable from it
    std::vector<std::string> Tags;
    std::string TipRef;
    std::vector<std::string> TipFiles;
    std::string TipA;  // a.txt at the tip
    std::vector<std::string> Diagnostics;
  };
  const std::vector<std::string> mainFiles = {"a.txt", "bin/big.bin",
                                              "\"odd \\\"name\\\" line.txt\"", "series.txt"};
  const TCase cases[] = {
      {"default",
       "",
       {{"refs/heads/Main", 23}, {"refs/heads/One", 23}, {"refs/heads/master", 24}},
       {},
       "master",
       {"a.txt", "\"odd \\\"name\\\" line.txt\"", "series.txt", "two.txt"},
       "a2\n",
       {}},
      {"flatten",
       "--flatten",
       {{"refs/heads/One", 23}, {"refs/heads/master", 23}},
       {"Main"},
       "One",
       {"a-one.txt", "bin/big.bin", "\"odd \\\"name\\\" line.txt\"", "one.txt", "series.txt"},
       "",
       {"** 1 changes of stream 'Main' are not exported: the mainline passed to 'Two'"}},
      {"forced mainline",
       "--forced-mainlines=Dev/One",
       {{"refs/heads/Main", 23}, {"refs/heads/Two", 24}, {"refs/heads/master", 23}},
       {},
       "Main",
       mainFiles,
       "a3\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRun run = Export(std::string(c.Options) + " data Repo Dev/Main");
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Diagnostics(run.Err), c.Diagnostics);
    // The native engine's copy of the history exports byte for byte the same.
    const TRun native = Export(std::string(c.Options) + " native Repo Dev/Main");
    EXPECT_EQ(native.Status, 0) << native.Err;
    EXPECT_EQ(Diagnostics(native.Err), c.Diagnostics);
    EXPECT_TRUE(native.Out == run.Out) << "native and SQLite streams differ";
    const fs::path git = Import(run.Out, "git-" + std::to_string(&c - cases));
    std::map<std::string, int> counts;
    for (const auto& ref : Lines(Git(git, "for-each-ref --format='%(refname)' refs/heads")))
      counts[ref] = std::atoi(Git(git, "rev-list --count " + ref).c_str());
    EXPECT_EQ(counts, c.Counts);
    EXPECT_EQ(Lines(Git(git, "tag")), c.Tags);
    EXPECT_EQ(Lines(Git(git, "ls-tree -r --name-only " + c.TipRef)), c.TipFiles);
    if (!c.TipA.empty()) {
      EXPECT_EQ(Git(git, "show " + c.TipRef + ":a.txt"), c.TipA);
    }
  }
}

// A native data folder that other readers hold (another export, say) is exported beside them;
// one that its writer holds is not started on.
TEST_F(ExportProgramTest, ANativeStoreIsExportedBesideItsReadersNotBesideItsWriter) {
  const std::string expected = Export("data Repo Dev/Main").Out;
  const fs::path native = Folder() / "native";
  const auto open = [&](const char* name, const std::string& flags) {
    const std::string base = VDB::QuoteConnectionValue((native / name).string());
    return VDB::CDatabase::CreateFromConnectionString("type=native;path=" + base +
                                                      ";logpath=" + base + flags);
  };
  {
    const auto server = open("server", ";nobinaries=1;readonly=1");
    const auto repository = open("r_Repo", ";readonly=1");
    ASSERT_NE(server, nullptr);
    ASSERT_NE(repository, nullptr);
    const TRun run = Export("native Repo Dev/Main");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_TRUE(run.Out == expected) << "the native stream beside a reader differs";
  }
  const auto writer = open("server", ";nobinaries=1");
  ASSERT_NE(writer, nullptr);
  const TRun run = Export("native Repo Dev/Main");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "feature done\n");
  // The cause in the server's own error events, then the exporter's diagnostic.
  EXPECT_EQ(Diagnostics(run.Err),
            (std::vector<std::string>{
                "** Handled exception during database initialisation ([TDB1077] Database is in "
                "use by a process that writes it (a running server) (native/server.tdf:)).",
                "** Unable to initialise server with data path of native"}));
}

TEST_F(ExportProgramTest, FileBytesAndEveryRevisionRoundTripThroughGit) {
  const TRun run = Export("data Repo Dev/Main");
  ASSERT_EQ(run.Status, 0) << run.Err;
  // Nothing but the exporter's diagnostics goes to standard error: no server event lines
  // (the default administrator password, Python being off).
  EXPECT_EQ(run.Err, "");
  const TRun native = Export("native Repo Dev/Main");
  EXPECT_EQ(native.Status, 0) << native.Err;
  EXPECT_EQ(native.Err, "");
  EXPECT_TRUE(native.Out == run.Out) << "native and SQLite streams differ";
  const fs::path git = Import(run.Out, "git");
  // The large binary, NUL and CR LF included, byte for byte.
  const TRun big = RunIn(git, "git cat-file blob Main:bin/big.bin");
  EXPECT_EQ(big.Out, KORVAN::Test::MakeRandomContent(300000, 5));
  EXPECT_NE(big.Out.find('\0'), std::string::npos);
  EXPECT_NE(big.Out.find("\r\n"), std::string::npos);
  // The path with double quotes.
  const TRun odd = RunIn(git, "git cat-file blob " + Quote("Main:odd \"name\" line.txt"));
  EXPECT_EQ(odd.Status, 0) << odd.Err;
  EXPECT_EQ(odd.Out, "odd\n");
  // Each of the twenty revisions (stored as reverse deltas) in its own commit.
  const std::vector<std::string> commits =
      Lines(Git(git, "log --reverse --format=%H --grep=^Series Main"));
  ASSERT_EQ(commits.size(), 20u);
  for (int k = 1; k <= 20; ++k)
    EXPECT_EQ(Git(git, "cat-file blob " + commits[k - 1] + ":series.txt"), SeriesRevision(k))
        << "revision " << k;
  // The committer: the user's address, or the placeholder for a user without one.
  EXPECT_EQ(Lines(Git(git, "log -2 --format='%cn|%ce' Main")),
            (std::vector<std::string>{"alice@example.com|alice@example.com",
                                      "alice@example.com|alice@example.com"}));
  EXPECT_EQ(Git(git, "log -1 --format='%cn|%ce' --grep=^Series Main"),
            "unknown@korvan.invalid|unknown@korvan.invalid\n");
}

// Damage done to a repository of its own: the run goes on where it can and fails, and so does
// the import of what it wrote: the stream lacks its last line, "done".
TEST(ExportProgramDamageTest, MissingDataAndRecordsFailTheRunAndTheImport) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(),
        "user alice alice@example.com\n"
        "stream Dev/Main\n"
        "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "  add b.txt \"b\\n\"\n"
        "end\n"
        "stream Dev/Side base Dev/Main\n"
        "change Dev/Side alice 2024-01-02T10:00:00Z Side\n"
        "  add c.txt \"c\\n\"\n"
        "end\n"
        "change Dev/Side alice 2024-01-03T10:00:00Z Side never\n"
        "  add d.txt \"d\\n\"\n"
        "end\n"
        "change Dev/Main alice 2024-01-04T10:00:00Z Main goes on\n"
        "  edit a.txt \"a2\\n\"\n"
        "end\n");
  // b.txt (file 2) loses its stored data; c.txt (file 3) its file record.
  const TRun damage = RunIn(temp.Path(),
                            "sqlite3 data/r_Repo.db 'DELETE FROM revision WHERE fileid=2; "
                            "DELETE FROM revdelta WHERE fileid=2; DELETE FROM file WHERE ID=3;'");
  ASSERT_EQ(damage.Status, 0) << damage.Err;
  const TRun run = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Diagnostics(run.Err),
            (std::vector<std::string>{"** Generating empty revision for (2,1)",
                                      "** Unable to load file record 3"}));
  EXPECT_NE(run.Out.find("M 644 inline \"b.txt\"\ndata 0\n"), std::string::npos);
  EXPECT_EQ(run.Out.find("Side never"), std::string::npos);
  EXPECT_NE(run.Out.find("Main goes on"), std::string::npos);
  EXPECT_EQ(run.Out.rfind("feature done\n", 0), 0u);
  EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
  // git fast-import refuses it and makes no branch of the history of empty files.
  const TRefusedImport import = ImportFailedStream(temp.Path(), run.Out);
  EXPECT_EQ(import.Status, 128);
  EXPECT_EQ(import.Refs, "");
}

// A fast-import stream taken apart by its counts: every "data <n>" block is read as the n bytes
// that follow it. Blobs are the blocks of the "M" lines, in order; the skeleton is the rest of
// the stream with each blob's block left out. Not whole when a count runs past the stream's end
// (a length that is no file's).
struct TStreamParts {
  std::string Skeleton;
  std::vector<std::string> Blobs;
  bool Whole = true;
};
TStreamParts TakeApart(const std::string& stream) {
  TStreamParts parts;
  bool blobNext = false;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = stream.find('\n', at);
    if (end == std::string::npos) {
      parts.Skeleton += stream.substr(at);
      break;
    }
    const std::string line = stream.substr(at, end - at);
    at = end + 1;
    if (line.rfind("data ", 0) != 0) {
      blobNext = line.rfind("M ", 0) == 0;
      parts.Skeleton += line + "\n";
      continue;
    }
    const unsigned long long n = std::strtoull(line.c_str() + 5, nullptr, 10);
    if (n > stream.size() - at) {
      parts.Whole = false;
      return parts;
    }
    const std::string block = stream.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    if (at < stream.size() && stream[at] == '\n') ++at;
    if (blobNext)
      parts.Blobs.push_back(block);
    else
      parts.Skeleton += line + "\n" + block + "\n";
    parts.Skeleton += blobNext ? "data\n" : "";
    blobNext = false;
  }
  return parts;
}

// Every stored piece of revision data (each row of every table of the SQLite blob file) zeroed in
// turn, as damage on disk leaves it. An export that reads the piece fails with status 1: it names
// the revision it could not read, writes it as an empty file, writes every other file as it was
// committed, and git fast-import refuses the stream. One that does not read it (none here) exits
// 0 with the intact stream. Never a wrong file, a length that is no file's, or a crash.
TEST(ExportProgramDamageTest, EveryZeroedPieceOfRevisionDataFailsTheRunNamingTheRevision) {
  KORVAN::Test::TempDir temp;
  std::string script =
      "user alice alice@example.com\n"
      "stream Dev/Main\n"
      "change Dev/Main alice 2024-02-01T10:00:00Z Start\n"
      "  add a.txt \"alpha 1\\nalpha 2\\nalpha 3\\nalpha 4\\nalpha 5\\nalpha 6\\n\"\n"
      "  add b.txt \"beta 1\\nbeta 2\\n\"\n"
      "  add bin/z.bin random:5000:3\n"
      "end\n";
  for (int k = 2; k <= 5; ++k)
    script += "change Dev/Main alice 2024-02-0" + std::to_string(k) + "T10:00:00Z Edit " +
              std::to_string(k) + "\n  edit a.txt \"alpha 1\\nalpha " + std::to_string(k) +
              "\\nalpha 3\\nalpha 4\\nalpha 5\\nalpha 6\\n\"\n" +
              (k % 2 == 0 ? "  edit b.txt \"beta " + std::to_string(k) + "\\nbeta 2\\n\"\n"
                          : std::string()) +
              "end\n";
  script +=
      "stream Dev/Side base Dev/Main\n"
      "change Dev/Side alice 2024-02-07T10:00:00Z Side\n"
      "  edit a.txt \"alpha side\\n\"\n"
      "  edit bin/z.bin random:5000:4\n"
      "end\n";
  Build(temp.Path(), script);
  const TRun intact = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main");
  ASSERT_EQ(intact.Status, 0) << intact.Err;
  const TStreamParts whole = TakeApart(intact.Out);
  ASSERT_TRUE(whole.Whole);

  const TRun tables = RunIn(temp.Path(),
                            "sqlite3 data/r_Repo_blob.db \"SELECT name FROM sqlite_master WHERE "
                            "type='table' AND sql LIKE '%data BLOB%' ORDER BY name\"");
  ASSERT_EQ(tables.Status, 0) << tables.Err;
  int pieces = 0;
  int failed = 0;
  for (const std::string& table : Lines(tables.Out)) {
    const TRun rows = RunIn(temp.Path(), "sqlite3 data/r_Repo_blob.db " +
                                             Quote("SELECT rowid FROM \"" + table +
                                                   "\" WHERE length(data) > 0 ORDER BY rowid"));
    ASSERT_EQ(rows.Status, 0) << rows.Err;
    for (const std::string& row : Lines(rows.Out)) {
      SCOPED_TRACE(table + " row " + row);
      const std::string copy = "zeroed-" + std::to_string(++pieces);
      ASSERT_EQ(RunIn(temp.Path(), "cp -a data " + copy + " && sqlite3 " + copy +
                                       "/r_Repo_blob.db " +
                                       Quote("UPDATE \"" + table +
                                             "\" SET data=zeroblob(length(data)) WHERE rowid=" +
                                             row))
                    .Status,
                0);
      const TRun run = RunIn(temp.Path(), Exporter() + " " + copy + " Repo Dev/Main");
      ASSERT_TRUE(run.Status == 0 || run.Status == 1) << run.Status << "\n" << run.Err;
      const TStreamParts parts = TakeApart(run.Out);
      ASSERT_TRUE(parts.Whole) << "a data count beyond the stream";
      if (run.Status == 0) {
        EXPECT_TRUE(run.Out == intact.Out) << "an export of exit 0 differs from the intact one";
        continue;
      }
      ++failed;
      const std::vector<std::string> said = Diagnostics(run.Err);
      const auto named = std::count_if(said.begin(), said.end(), [](const std::string& line) {
        return line.rfind("** Generating empty revision for (", 0) == 0;
      });
      EXPECT_GE(named, 1) << run.Err;
      EXPECT_EQ(run.Err.find("Unable to write the fast-import stream"), std::string::npos)
          << run.Err;
      // The same commits and lines; each file as committed or, where unreadable, empty.
      EXPECT_EQ(whole.Skeleton.rfind(parts.Skeleton, 0), 0u) << "the commits differ";
      ASSERT_LE(parts.Blobs.size(), whole.Blobs.size());
      int emptied = 0;
      for (std::size_t i = 0; i < parts.Blobs.size(); ++i) {
        if (parts.Blobs[i] == whole.Blobs[i]) continue;
        EXPECT_EQ(parts.Blobs[i], "") << "file " << i << " holds bytes that are not its own";
        ++emptied;
      }
      EXPECT_LE(emptied, named) << run.Err;
      EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
      if (failed == 1) {
        EXPECT_EQ(ImportFailedStream(temp / copy, run.Out).Status, 128);
      }
    }
  }
  // Most pieces are read (a piece only an earlier state of the store named may not be).
  EXPECT_GT(pieces, 10);
  EXPECT_GT(failed, pieces / 2);
}

// A branch whose stream record is gone: its changes and file revisions are still there, but no
// stream of the tree leads to them. The run fails with status 1 and names the stream (by its id,
// all that is left of it) with what is not exported, rather than leave the branch out with exit
// 0; the rest is written and git fast-import refuses the stream.
TEST(ExportProgramDamageTest, ALostStreamRecordFailsTheRunNamingTheStream) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(),
        "user alice alice@example.com\n"
        "stream Dev/Main\n"
        "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "end\n"
        "stream Dev/Side base Dev/Main\n"
        "change Dev/Side alice 2024-01-02T10:00:00Z Side\n"
        "  add c.txt \"c\\n\"\n"
        "  edit a.txt \"a side\\n\"\n"
        "end\n"
        "change Dev/Side alice 2024-01-03T10:00:00Z Side again\n"
        "  edit a.txt \"a side 2\\n\"\n"
        "end\n"
        "change Dev/Main alice 2024-01-04T10:00:00Z Main goes on\n"
        "  edit a.txt \"a2\\n\"\n"
        "end\n");
  // The stream's id, and the changes and file revisions stored under it, as the sqlite3 shell
  // counts them.
  const TRun id = RunIn(temp.Path(),
                        "sqlite3 -separator ' ' data/r_Repo.db \"SELECT ID, (SELECT count(*) FROM "
                        "change WHERE StreamID=stream.ID), (SELECT count(*) FROM filerev WHERE "
                        "StreamID=stream.ID) FROM stream WHERE Name='Side'\"");
  ASSERT_EQ(id.Status, 0) << id.Err;
  ASSERT_EQ(Lines(id.Out).size(), 1u) << id.Out;
  std::istringstream counted(id.Out);
  std::string streamId, changes, revisions;
  counted >> streamId >> changes >> revisions;
  ASSERT_NE(changes, "0");
  ASSERT_NE(revisions, "0");
  const TRun damage =
      RunIn(temp.Path(), "sqlite3 data/r_Repo.db \"DELETE FROM stream WHERE Name='Side'\"");
  ASSERT_EQ(damage.Status, 0) << damage.Err;
  const TRun run = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Diagnostics(run.Err),
            std::vector<std::string>{"** Stream " + streamId + " has no stream record: its " +
                                     changes + " changes and " + revisions +
                                     " file revisions are not exported"});
  EXPECT_NE(run.Out.find("Main goes on"), std::string::npos);
  EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
  const TRefusedImport import = ImportFailedStream(temp.Path(), run.Out);
  EXPECT_EQ(import.Status, 128);
  EXPECT_EQ(import.Refs, "");
}

// A repository whose revision data file is missing, and a repository or server database that is
// an empty file: the run stops at the open with one line that names the file and says what is
// wrong, rather than an empty revision for every file or a request for an upgrade.
TEST(ExportProgramDamageTest, AMissingDataFileOrAnEmptyDatabaseIsNamed) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(),
        "user alice alice@example.com\n"
        "stream Dev/Main\n"
        "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "end\n");
  struct TCase {
    const char* Damage;  // shell commands on a copy of the data folder, "d"
    std::string Said;    // the diagnostic that names the file
  };
  const TCase cases[] = {
      {"rm d/r_Repo_blob.db",
       "** Handled exception during server initialisation (Database error: Table:[<none>] Error: "
       "Unable to read database 'd/r_Repo.db': its revision data file 'd/r_Repo_blob.db' is "
       "missing: copy it with the database, or give the folder that holds both)."},
      {"rm d/r_Repo.db && : >d/r_Repo.db",
       "** Handled exception during server initialisation (Database error: Table:[<none>] Error: "
       "Unable to read database 'd/r_Repo.db': it holds no tables: it is an empty file, not a "
       "database a server made)."},
      {"rm d/server.db && : >d/server.db",
       "** Handled exception during database open (Database error: Table:[<none>] Error: Unable "
       "to read database 'd/server.db': it holds no tables: it is an empty file, not a database "
       "a server made)."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Damage);
    ASSERT_EQ(RunIn(temp.Path(), "rm -rf d && cp -a data d && " + std::string(c.Damage)).Status, 0);
    const TRun run = RunIn(temp.Path(), Exporter() + " d Repo Dev/Main");
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "feature done\n");
    const std::vector<std::string> said = Diagnostics(run.Err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], c.Said) << run.Err;
    EXPECT_EQ(run.Err.find("Generating empty revision"), std::string::npos) << run.Err;
  }
}

// A repository of two changes, damaged by the SQL given to the sqlite3 shell, then exported.
TRun ExportDamaged(const std::filesystem::path& folder, const std::string& damage) {
  Build(folder,
        "user carol carol@example.com\n"
        "stream Dev/Main\n"
        "change Dev/Main carol 2024-03-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "end\n"
        "change Dev/Main carol 2024-03-02T10:00:00Z Up\n"
        "  add b.txt \"b\\n\"\n"
        "end\n");
  const TRun damaged = RunIn(folder, "sqlite3 data/r_Repo.db " + Quote(damage));
  EXPECT_EQ(damaged.Status, 0) << damaged.Err;
  return RunIn(folder, Exporter() + " data Repo Dev/Main");
}

// A path stored before the server refused such names ("..": git fast-import and fsck refuse
// it) ends the export before it is written: status 1 and the diagnostic, and git fast-import
// refuses what was written, which lacks its last line.
TEST(ExportProgramDamageTest, APathGitCannotTakeEndsTheRunBeforeIt) {
  KORVAN::Test::TempDir temp;
  const TRun run = ExportDamaged(
      temp.Path(), "UPDATE citems SET Path='\\..\\b.txt' WHERE Path LIKE '%b.txt'");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Diagnostics(run.Err),
            std::vector<std::string>{"** Path '../b.txt' holds a name git cannot take (empty, "
                                     "\".\", \"..\" or with '/'); the export ends here"});
  EXPECT_NE(run.Out.find("\ndata 5\nStart\n"), std::string::npos);
  const TRefusedImport import = ImportFailedStream(temp.Path(), run.Out);
  EXPECT_EQ(import.Status, 128);
  EXPECT_EQ(import.Refs, "");
}

// A stream record that cannot be read, met while the streams are loaded before any change is
// written, ends the run with status 1 and the reason, as a record met later does.
TEST(ExportProgramDamageTest, AStreamRecordThatCannotBeReadFailsTheRun) {
  KORVAN::Test::TempDir temp;
  const TRun run = ExportDamaged(temp.Path(), "UPDATE stream SET BaseStreams=x'ffffffff'");
  EXPECT_EQ(run.Status, 1) << run.Err;
  const std::vector<std::string> diagnostics = Diagnostics(run.Err);
  ASSERT_EQ(diagnostics.size(), 1u) << run.Err;
  EXPECT_EQ(diagnostics[0].rfind("** ", 0), 0u) << run.Err;
  EXPECT_EQ(run.Out.find("commit "), std::string::npos);
  EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
}

// A run killed while it waits (here in the open of a repository file that is a FIFO nobody
// writes, as a database another process holds keeps a reader waiting) leaves the stream's first
// line on its output: git fast-import refuses what it got instead of taking an empty stream as a
// history without commits. The test opens the FIFO's other end, which returns only once the
// exporter is inside its open, then looks at what the exporter has written, and kills it.
TEST(ExportProgramSourceTest, ARunKilledWhileItWaitsLeavesAStreamGitRefuses) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(),
        "user alice alice@example.com\n"
        "stream Dev/Main\n"
        "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "end\n");
  ASSERT_EQ(RunIn(temp.Path(), "rm data/r_Repo.db* data/r_Repo_blob.db* && mkfifo data/r_Repo.db")
                .Status,
            0);
  const TRun run = RunIn(temp.Path(), Exporter() +
                                          " data Repo Dev/Main >waiting.fi 2>waiting.err & "
                                          "exec 3>data/r_Repo.db; cat waiting.fi; kill -9 $!; "
                                          "wait $!; echo \"status $?\" >&2");
  EXPECT_EQ(run.Out, "feature done\n");
  EXPECT_NE(run.Err.find("status 137"), std::string::npos) << run.Err;
  EXPECT_EQ(ImportFailedStream(temp.Path(), run.Out).Status, 128);
}

// An export reads its source without changing a byte of it: every file of an SQLite and of a
// native data folder stays as it was, also when the repository lacks a table (the export then
// fails as needing an upgrade, where it used to add the table).
TEST(ExportProgramSourceTest, AnExportLeavesEveryFileOfTheDataFolderAsItWas) {
  KORVAN::Test::TempDir temp;
  const std::string script =
      "user alice alice@example.com\n"
      "stream Dev/Main\n"
      "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
      "  add a.txt \"a\\n\"\n"
      "end\n";
  const fs::path outside = temp.Path() / "elsewhere";
  fs::create_directories(outside);
  for (const char* data : kDataFolders) {
    SCOPED_TRACE(data);
    Build(temp.Path(), script, data);
    const fs::path folder = temp.Path() / data;
    const auto before = FolderContents(folder);
    // Run from another folder: nothing may appear there either.
    const TRun run = RunIn(outside, Exporter() + " " + Quote(folder.string()) + " Repo Dev/Main");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Diagnostics(run.Err), std::vector<std::string>{});
    EXPECT_NE(run.Out.find("M 644 inline \"a.txt\"\ndata 2\na\n"), std::string::npos);
    EXPECT_EQ(Changed(before, FolderContents(folder)), std::vector<std::string>{});
    EXPECT_EQ(FolderContents(outside),
              (std::map<std::string, std::string>{
                  {"run.err", run.Err}, {"run.out", run.Out}, {"run.status", "0\n"}}));
  }
  // The SQLite repository without one of its tables.
  const fs::path folder = temp.Path() / "data";
  const TRun drop = RunIn(folder, "sqlite3 r_Repo.db 'DROP TABLE revisionlcs;'");
  ASSERT_EQ(drop.Status, 0) << drop.Err;
  const auto before = FolderContents(folder);
  const TRun run = RunIn(outside, Exporter() + " " + Quote(folder.string()) + " Repo Dev/Main");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Out, "feature done\n");
  EXPECT_NE(run.Err.find("needs upgrade"), std::string::npos) << run.Err;
  EXPECT_EQ(Changed(before, FolderContents(folder)), std::vector<std::string>{});

  // The native repository without the same table.
  const fs::path native = temp.Path() / "native";
  {
    const std::string base = VDB::QuoteConnectionValue((native / "r_Repo").string());
    auto database = VDB::CDatabase::CreateFromConnectionString(
        "type=native;path=" + base + ";logpath=" + base + ";logtableops=1;logbindata=1");
    ASSERT_NE(database, nullptr);
    VDB::CAnnotateLCSTable table(*database);
    VDB::CTransaction transaction(*database, VDB::CTransaction::kDefaultTimeoutMs);
    ASSERT_TRUE(table.Open({}, &transaction));
    table.GetPeer()->Drop(&transaction);
    transaction.Commit();
  }
  const auto nativeBefore = FolderContents(native);
  const TRun nativeRun =
      RunIn(outside, Exporter() + " " + Quote(native.string()) + " Repo Dev/Main");
  EXPECT_EQ(nativeRun.Status, 1);
  EXPECT_EQ(nativeRun.Out, "feature done\n");
  EXPECT_NE(nativeRun.Err.find("Table RevisionLCS is missing: the database needs upgrade"),
            std::string::npos)
      << nativeRun.Err;
  EXPECT_EQ(Changed(nativeBefore, FolderContents(native)), std::vector<std::string>{});
}

// The native engine of the next builds writes through this hook.
TDB::Fakes::CFileHook* g_hook = nullptr;

std::unique_ptr<VDB::CDatabase> MakeHookedNative() {
  return std::make_unique<VDB::CDatabaseNative>(TDB::TEnvironment{g_hook});
}

// A history whose last commit a stopped native build leaves only in its log.
constexpr char kStoppedScript[] =
    "user alice alice@example.com\n"
    "stream Dev/Main\n"
    "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
    "  add a.txt \"a\\n\"\n"
    "  add b/c.txt \"c\\n\"\n"
    "end\n"
    "stream Dev/Side base Dev/Main\n"
    "change Dev/Side alice 2024-01-02T10:00:00Z Side\n"
    "  add side.txt \"s\\n\"\n"
    "end\n"
    "change Dev/Main alice 2024-01-03T10:00:00Z Main again\n"
    "  edit a.txt \"a2\\n\"\n"
    "  delete b/c.txt\n"
    "end\n";

// kStoppedScript built natively in `folder`/native and stopped in its last commit, after the
// committing mark and at the second data-file write, with one page written and the rest only in
// the log's images: a copy of the files as the stopped process left them, in `stopped` (the logs
// beside the data, where the builder keeps them). Answers the stream of the clean SQLite build of
// the same history.
std::string BuildStoppedNative(const fs::path& folder, const fs::path& stopped) {
  Build(folder, kStoppedScript, "data");
  const TRun clean = RunIn(folder, Exporter() + " data Repo Dev/Main");
  EXPECT_EQ(clean.Status, 0) << clean.Err;
  const fs::path native = folder / "native";
  const fs::path scriptFile = folder / "history.kvs";
  const KORVAN::Test::TBuildScript parsed = KORVAN::Test::ReadBuildScript(scriptFile);
  // A first repository brings the server's users, so that the stop cuts the repository's last
  // commit alone.
  KORVAN::Test::CRepositoryBuilder(native, "Users",
                                   KORVAN::Test::CRepositoryBuilder::EBackEnd::kNative)
      .Build(parsed);
  TDB::Fakes::CFileHook hook(Platform::GetPosixFileSystem());
  g_hook = &hook;
  const VDB::DatabaseCreator saved = VDB::GetDatabaseCreator("native");
  VDB::RegisterDatabaseType("native", &MakeHookedNative);
  KORVAN::Test::CRepositoryBuilder builder(native, "Repo",
                                           KORVAN::Test::CRepositoryBuilder::EBackEnd::kNative);
  builder.SetBeforeCommit([&] {
    hook.Arm("r_Repo.tdf", TDB::Fakes::CFileHook::Call::kWrite, 2,
             [&] { fs::copy(native, stopped, fs::copy_options::recursive); });
  });
  builder.Build(parsed);
  VDB::RegisterDatabaseType("native", saved);
  g_hook = nullptr;
  EXPECT_TRUE(hook.Fired());
  return clean.Out;
}

// Moves the native logs and pre-image files of `data` into `logs` (made when missing).
void MoveLogs(const fs::path& data, const fs::path& logs) {
  fs::create_directories(logs);
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".tlf" || extension == ".tpf")
      fs::rename(entry.path(), logs / entry.path().filename());
  }
}

// A native build stopped in its last commit is completed from its log, in memory: exported from
// another folder it gives the stream of the clean SQLite build, that folder stays empty, and the
// stopped files keep every byte and their times (nothing is recovered in place).
TEST(ExportProgramSourceTest, ANativeBuildStoppedInItsLastCommitIsRecoveredFromItsLog) {
  KORVAN::Test::TempDir temp;
  const fs::path stopped = temp.Path() / "stopped";
  const std::string clean = BuildStoppedNative(temp.Path(), stopped);
  const TFolderState before(stopped);
  const fs::path outside = temp.Path() / "elsewhere";
  fs::create_directories(outside);
  const TRun run = RunIn(outside, Exporter() + " " + Quote(stopped.string()) + " Repo Dev/Main");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Diagnostics(run.Err), std::vector<std::string>{});
  EXPECT_TRUE(run.Out == clean) << "the stopped native build and the SQLite build differ";
  EXPECT_EQ(FolderContents(outside),
            (std::map<std::string, std::string>{
                {"run.err", run.Err}, {"run.out", run.Out}, {"run.status", "0\n"}}));
  EXPECT_TRUE(TFolderState(stopped) == before) << "the stopped build's files were changed";
}

// The logs of a stopped native build are found where the server keeps them: the folder
// --logpath names, the settings file's LogPath for its data folder, BASE/log beside a data
// folder BASE/data, or the data folder itself; the export is then the clean build's. Where no
// folder holds them, the export stops with status 1, says where it looked, and creates nothing.
TEST(ExportProgramSourceTest, NativeLogsAreFoundWhereTheServerKeepsThemOrTheExportStops) {
  KORVAN::Test::TempDir temp;
  const fs::path stopped = temp.Path() / "stopped";
  const std::string clean = BuildStoppedNative(temp.Path(), stopped);
  struct TCase {
    const char* Name;
    const char* Data;      // the data folder below the case's folder
    const char* Logs;      // where the logs are moved to; empty: left beside the data
    const char* Settings;  // the settings file's [Server] group; %s is the case's folder
    const char* Option;    // --logpath below the case's folder; empty: none
    bool Found;
  };
  const TCase cases[] = {
      {"the server's default layout", "data", "log", "", "", true},
      {"the settings file's LogPath", "db", "journal", "DataPath=%s/db\nLogPath=%s/journal\n", "",
       true},
      {"--logpath", "db", "elsewhere", "", "elsewhere", true},
      {"beside the data", "db", "", "", "", true},
      {"nowhere the server keeps them", "data", "hidden", "", "", false},
      {"a settings file of another server", "data", "journal",
       "DataPath=%s/other\nLogPath=%s/journal\n", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path folder = temp.Path() / ("case-" + std::to_string(&c - cases));
    const fs::path data = folder / c.Data;
    fs::create_directories(folder);
    fs::copy(stopped, data, fs::copy_options::recursive);
    if (c.Logs[0] != '\0') MoveLogs(data, folder / c.Logs);
    std::string settings = std::string("[Server]\n") + c.Settings;
    for (std::size_t at; (at = settings.find("%s")) != std::string::npos;)
      settings.replace(at, 2, folder.string());
    WriteFileBytes(folder / "korvan.ini", settings);
    const TFolderState before(folder);
    std::string arguments = Quote(data.string()) + " Repo Dev/Main";
    if (c.Option[0] != '\0')
      arguments = "--logpath=" + Quote((folder / c.Option).string()) + " " + arguments;
    const fs::path runs = temp.Path() / ("runs-" + std::to_string(&c - cases));
    fs::create_directories(runs);
    const TRun run = RunIn(runs, "KORVAN_SETTINGS=" + Quote((folder / "korvan.ini").string()) +
                                     " " + Exporter() + " " + arguments);
    if (c.Found) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(Diagnostics(run.Err), std::vector<std::string>{});
      EXPECT_TRUE(run.Out == clean) << "the export differs from the clean build's";
    } else {
      EXPECT_EQ(run.Status, 1);
      EXPECT_EQ(run.Out, "feature done\n");
      const std::string canonical = fs::weakly_canonical(data).string();
      const std::string looked =
          fs::path(canonical).parent_path().string() + "/log, " + data.string();
      std::vector<std::string> expected;
      for (const char* name : {"server", "r_Repo"}) {
        expected.push_back("** No log of native database '" + (data / name).string() +
                           ".tdf' was found in " + looked +
                           ": the export could miss changes that only its log holds (name the "
                           "server's log folder with --logpath)");
      }
      EXPECT_EQ(Diagnostics(run.Err), expected);
    }
    EXPECT_TRUE(TFolderState(folder) == before) << "the data or log folder was changed";
  }
}

// A user who may only read the data and its logs can export it: SQLite, and native, clean or
// needing recovery, every file keeping its bytes and its time, no file made. A file that user
// may not read stops the export with the file's name and the cause.
TEST(ExportProgramSourceTest, AUserWhoMayOnlyReadTheDataCanExportIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  KORVAN::Test::TempDir temp;
  const fs::path stopped = temp.Path() / "stopped";
  const std::string clean = BuildStoppedNative(temp.Path(), stopped);
  // Readable by all, writable by none; the exports run as "nobody" in a folder of their own.
  const TRun chmod = RunIn(temp.Path(), "chmod a+rx . && chmod -R a+rX,a-w data native stopped");
  ASSERT_EQ(chmod.Status, 0) << chmod.Err;
  const fs::path runs = temp.Path() / "runs";
  fs::create_directories(runs);
  const auto asNobody = [&](const fs::path& data) {
    return RunIn(runs, "setpriv --reuid=65534 --regid=65534 --clear-groups " + Exporter() + " " +
                           Quote(data.string()) + " Repo Dev/Main");
  };
  const std::pair<const char*, fs::path> cases[] = {
      {"SQLite", temp.Path() / "data"},
      {"native", temp.Path() / "native"},
      {"native needing recovery", stopped},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const TFolderState before(data);
    const TRun run = asNobody(data);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Diagnostics(run.Err), std::vector<std::string>{});
    EXPECT_TRUE(run.Out == clean) << "the export differs from the clean build's";
    EXPECT_TRUE(TFolderState(data) == before) << "a file was changed or made";
  }

  const fs::path blobs = stopped / "r_Repo.tbf";
  fs::permissions(blobs, fs::perms::owner_read);
  const TRun refused = asNobody(stopped);
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Out, "feature done\n");
  EXPECT_EQ(Diagnostics(refused.Err),
            (std::vector<std::string>{
                "** Handled exception during server initialisation ([TDB1063] Failed to open "
                "file for reading: Permission denied (" +
                    blobs.string() + ":)).",
                "** Unable to open repository 'Repo'"}));
  RunIn(temp.Path(), "chmod -R u+w .");
}

// A data folder or an SQLite file the user may not read stops the export with the folder's or
// the file's name, the cause and what to do.
TEST(ExportProgramSourceTest, AFolderOrFileTheUserMayNotReadIsNamedWithTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the exporter as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  KORVAN::Test::TempDir temp;
  Build(temp.Path(), kStoppedScript, "data");
  const TRun chmod = RunIn(temp.Path(), "chmod a+rx . && chmod -R a+rX,a-w data");
  ASSERT_EQ(chmod.Status, 0) << chmod.Err;
  const fs::path runs = temp.Path() / "runs";
  fs::create_directories(runs);
  const fs::path data = temp.Path() / "data";
  const std::string folder = data.string();
  const auto unreadable = [&](const std::string& file) {
    return "Database error: Table:[<none>] Error: Unable to read database '" + folder + "/" + file +
           "': file '" + folder + "/" + file +
           "' cannot be opened for reading (Permission denied): read it as a user who may read "
           "the database's files and their folder";
  };
  struct TCase {
    fs::path Denied;
    std::vector<std::string> Diagnostics;
  };
  const TCase cases[] = {
      {data,
       {"** Unable to initialise server with data path of " + folder,
        "** Data folder '" + folder +
            "' cannot be read (Permission denied): run the export as a user who may read the "
            "data folder and its files"}},
      {data / "server.db",
       {"** Handled exception during database open (" + unreadable("server.db") + ").",
        "** Unable to initialise main database.",
        "** Unable to initialise server with data path of " + folder}},
      {data / "r_Repo.db",
       {"** Handled exception during server initialisation (" + unreadable("r_Repo.db") + ").",
        "** Unable to open repository 'Repo'"}},
      {data / "r_Repo_blob.db",
       {"** Handled exception during server initialisation (" + unreadable("r_Repo_blob.db") + ").",
        "** Unable to open repository 'Repo'"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Denied.string());
    const fs::perms perms = fs::status(c.Denied).permissions();
    fs::permissions(c.Denied, fs::perms::owner_read | fs::perms::owner_exec);
    const TRun run = RunIn(runs, "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                     Exporter() + " " + Quote(folder) + " Repo Dev/Main");
    fs::permissions(c.Denied, perms);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "feature done\n");
    EXPECT_EQ(Diagnostics(run.Err), c.Diagnostics);
  }
  RunIn(temp.Path(), "chmod -R u+w .");
}

// A stream standard output cannot take (a full disk) fails the run with the system's reason.
TEST(ExportProgramSourceTest, AFullDiskFailsTheRunWithTheSystemsReason) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(),
        "user alice\n"
        "stream Dev/Main\n"
        "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
        "  add a.txt \"a\\n\"\n"
        "end\n");
  const TRun run = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main >/dev/full");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(Diagnostics(run.Err),
            std::vector<std::string>{"** Unable to write the fast-import stream (No space left "
                                     "on device)"});
}

// Revision r of file f of the wide history below: 600 lines, one of which changes with r.
std::string WideText(int f, int r) {
  std::string text;
  for (int line = 0; line < 600; ++line) {
    const int edit = line == (f * 7 + r * 37) % 600 ? r : 0;
    text += "file " + std::to_string(f) + " line " + std::to_string(line) + " edit " +
            std::to_string(edit) + " ..........\n";
  }
  return text;
}

// 100 files of 24 KB, each edited four times: the first walks (of the first change) keep about
// 9.6 MB of texts, more than the exporter's room for them holds.
std::string WideScript() {
  constexpr int kFiles = 100;
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  std::string script = "user alice alice@example.com\nstream Dev/Main\n";
  for (int r = 1; r <= 5; ++r) {
    script += "change Dev/Main alice " + Time(r) + " Edit " + std::to_string(r) + "\n";
    for (int f = 0; f < kFiles; ++f)
      script += std::string(r == 1 ? "  add" : "  edit") + " f" + std::to_string(f) + ".txt " +
                quoted(WideText(f, r)) + "\n";
    script += "end\n";
  }
  return script;
}

// A history whose chain texts do not fit the exporter's room: the texts it lets go of go to a
// spill file in the temporary folder and come back from there. The stream is the same as where
// no spill can be made (a temporary folder that is a file: every text is rebuilt from its
// chain), git takes it, and every revision is in it. The spill has no name in the temporary
// folder at any time: nothing is left there after a run, a failed run or a run killed while
// the spill held texts.
TEST(ExportProgramSourceTest, TextsBeyondTheRoomGoToASpillThatLeavesNothingBehind) {
  KORVAN::Test::TempDir temp;
  Build(temp.Path(), WideScript());
  const fs::path spill = temp.Path() / "spill";
  fs::create_directories(spill);
  WriteFileBytes(temp.Path() / "not-a-folder", "x");
  const std::string tmp = "TMPDIR=" + Quote(spill.string()) + " ";
  const TRun run = RunIn(temp.Path(), tmp + Exporter() + " data Repo Dev/Main");
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(fs::is_empty(spill));
  const TRun without = RunIn(temp.Path(), "TMPDIR=not-a-folder " + Exporter() + " data Repo Dev/Main");
  ASSERT_EQ(without.Status, 0) << without.Err;
  EXPECT_EQ(without.Err, "");
  EXPECT_TRUE(without.Out == run.Out) << "the streams with and without a spill differ";
  KORVAN::Test::TempDir gitTemp;
  const fs::path git = ImportInto(gitTemp.Path(), run.Out, "git");
  const std::vector<std::string> commits =
      Lines(RunIn(git, "git log --reverse --format=%H Main").Out);
  ASSERT_EQ(commits.size(), 5u);
  for (int r = 1; r <= 5; ++r)
    for (const int f : {0, 42, 99})
      EXPECT_EQ(RunIn(git, "git cat-file blob " + commits[r - 1] + ":f" + std::to_string(f) +
                               ".txt")
                    .Out,
                WideText(f, r))
          << "file " << f << " revision " << r;

  // A run that fails (its output cannot take the stream).
  const TRun failed = RunIn(temp.Path(), tmp + Exporter() + " data Repo Dev/Main >/dev/full");
  EXPECT_EQ(failed.Status, 1);
  EXPECT_TRUE(fs::is_empty(spill));
  // A run killed while its output waits for a reader, after 4 MB of the stream: the spill is
  // open then (a file without a name under the temporary folder, holding texts), and nothing is
  // in the folder before or after the kill.
  const TRun killed = RunIn(
      temp.Path(),
      "mkfifo out.fifo || exit; " + tmp + Exporter() +
          " data Repo Dev/Main >out.fifo 2>/dev/null & exec 3<out.fifo; "
          "head -c 4000000 <&3 >/dev/null; ls -l /proc/$!/fd >&2; "
          "for f in /proc/$!/fd/*; do case \"$(readlink $f)\" in " +
          Quote(spill.string()) +
          "/korvan-spill-*'/texts (deleted)') [ \"$(stat -L -c %s $f)\" -gt 0 ] && "
          "echo spill;; esac; done; ls -A " +
          Quote(spill.string()) + "; kill -9 $!; wait $!; echo \"status $?\"; ls -A " +
          Quote(spill.string()));
  EXPECT_EQ(killed.Out, "spill\nstatus 137\n") << killed.Err;
}

// scripts/run.sh with arguments: its standard output is the exporter's alone, whatever the
// installation and the build print (they are stood in for here: the script runs in a copy of
// the tree whose build step and exporter are stubs).
TEST(RunScriptTest, OnlyTheExportersStreamGoesToStandardOutput) {
  KORVAN::Test::TempDir temp;
  const fs::path tree = temp.Path() / "tree";
  const fs::path exporter = tree / "build/release/src/tools/fastexport/korvan-fast-export";
  fs::create_directories(tree / "scripts");
  fs::create_directories(exporter.parent_path());
  fs::create_directories(temp.Path() / "bin");
  fs::copy_file(KORVAN_RUN_SCRIPT, tree / "scripts/run.sh");
  WriteFileBytes(tree / "scripts/install-deps.sh", "#!/bin/sh\necho 'all packages installed'\n");
  WriteFileBytes(temp.Path() / "bin/cmake", "#!/bin/sh\necho 'ninja: no work to do.'\n");
  WriteFileBytes(exporter, "#!/bin/sh\necho \"stream of $*\"\necho '** a diagnostic' >&2\n");
  const TRun chmod =
      RunIn(temp.Path(), "chmod +x tree/scripts/*.sh bin/cmake " + Quote(exporter.string()));
  ASSERT_EQ(chmod.Status, 0) << chmod.Err;
  const TRun run = RunIn(temp.Path(), "PATH=" + Quote((temp.Path() / "bin").string()) +
                                          ":\"$PATH\" tree/scripts/run.sh DATA Repo Dev/Main");
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "stream of DATA Repo Dev/Main\n");
  EXPECT_EQ(run.Err, "all packages installed\nninja: no work to do.\n** a diagnostic\n");
}

// What git fsck --strict refuses (a ".git" folder in any form, NUL bytes in a message, a branch
// named HEAD or beginning with "-") is written in a form it takes: every export that succeeds
// imports and passes the check.
TEST(ExportProgramGitNamesTest, NamesGitRefusesImportAndPassFsck) {
  KORVAN::Test::TempDir temp;
  // The native engine keeps a text only up to its first NUL byte: its copy of the history
  // holds the message as the SQLite export writes it, without the NUL.
  const auto script = [](const std::string& data) {
    return std::string(
               "user alice \"  \"\n"
               "stream Dev/Main\n"
               "change Dev/Main alice 2024-01-01T10:00:00Z ") +
           (data == "native" ? "twoparts" : "\"two\\0parts\"") +
           "\n"
           "  add .git/config \"c\\n\"\n"
           "  add sub/.GIT \"g\\n\"\n"
           "  add git~1 \"s\\n\"\n"
           "  add keep.txt \"k\\n\"\n"
           "end\n"
           "stream Dev/HEAD base Dev/Main\n"
           "change Dev/HEAD alice 2024-01-02T10:00:00Z H\n"
           "  add h.txt \"h\\n\"\n"
           "end\n"
           "stream Dev/-x base Dev/Main\n"
           "change Dev/-x alice 2024-01-03T10:00:00Z X\n"
           "  add x.txt \"x\\n\"\n"
           "end\n";
  };
  std::string first;
  for (const std::string data : kDataFolders) {
    SCOPED_TRACE(data);
    Build(temp.Path(), script(data), data);
    const TRun run = RunIn(temp.Path(), Exporter() + " " + data + " Repo Dev/Main");
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Diagnostics(run.Err).size(), data == "native" ? 5u : 6u) << run.Err;
    if (first.empty())
      first = run.Out;
    else
      EXPECT_TRUE(run.Out == first) << "native and SQLite streams differ";
    const fs::path git = ImportInto(temp.Path(), run.Out, std::string("git-") + data);
    EXPECT_EQ(Lines(RunIn(git, "git ls-tree -r --name-only Main").Out),
              (std::vector<std::string>{"_git/config", "_git~1", "keep.txt", "sub/_GIT"}));
    EXPECT_EQ(RunIn(git, "git log -1 --format='%s|%ce' Main").Out,
              "twoparts|unknown@korvan.invalid\n");
    EXPECT_EQ(Lines(RunIn(git, "git for-each-ref --format='%(refname)' refs/heads").Out),
              (std::vector<std::string>{"refs/heads/Main", "refs/heads/_-x", "refs/heads/master"}));
  }
}

}  // namespace
}  // namespace KORVAN::FastExport
