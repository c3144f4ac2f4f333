// korvan-fast-export on SQLite data that a writer holds or left behind: beside a server that
// goes on committing, an export is one history as it stood when the export began, every commit
// exact; after a writer of the revision data was killed inside a transaction, an export is
// exact, or refused with the cause when the file holds a hot journal (the rollback-journal mode
// of earlier versions) that only a writable open can roll back. git fast-import judges the
// streams.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/Files.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::FastExport {
namespace {

namespace fs = std::filesystem;

using KORVAN::Test::ImportInto;
using KORVAN::Test::RunIn;
using KORVAN::Test::ShellQuote;
using KORVAN::Test::TFolderState;
using TRun = KORVAN::Test::TProgramRun;

std::string ExporterCommand() { return ShellQuote(KORVAN_FAST_EXPORT); }

// The exporter's standard output takes about 1.2 MB (its pipe widened to 1 MiB, and its buffer)
// before it blocks on a pipe that is not read: histories of changes of this size run past it
// within their first seven changes.
constexpr int kBytes = 200000;

// A trunk of `changes` changes, each editing a text and replacing a binary file of its own
// size, `bytes` and 1000 more per change (so that every change writes revision data of its own).
std::string History(int changes, int bytes = 20000) {
  std::string script =
      "user alice alice@example.com\n"
      "stream Dev/Main\n";
  for (int k = 1; k <= changes; ++k) {
    char time[32];
    std::snprintf(time, sizeof time, "2024-02-%02dT%02d:00:00Z", 1 + k / 24, k % 24);
    script += "change Dev/Main alice " + std::string(time) + " Change " + std::to_string(k) + "\n";
    script += std::string(k == 1 ? "  add" : "  edit") + " notes.txt \"note " + std::to_string(k) +
              "\\n\"\n";
    script += std::string(k == 1 ? "  add" : "  edit") +
              " data.bin random:" + std::to_string(bytes + 1000 * k) + ":" + std::to_string(k) +
              "\n";
    script += "end\n";
  }
  return script;
}

// Every commit of the imported repository's branches, oldest first: its subject and its tree.
std::vector<std::string> Commits(const fs::path& git) {
  return KORVAN::Test::TextLines(RunIn(git, "git log --reverse --format='%s %T' --branches").Out);
}

// An export that begins while the trunk's changes are still being submitted reads the
// repository as it stood when the export began, whatever is committed while it runs: its
// commits are the first ones of the export of the finished repository, each with the same tree.
// The exporter is started after the tenth change and read from until its first bytes came (it
// has opened the data); it is then left blocked on its full pipe while ten more changes are
// committed, and read to its end afterwards.
TEST(ExportBesideWriterTest, AnExportBesideAServerThatCommitsIsOneHistoryOfExactCommits) {
  KORVAN::Test::TempDir temp;
  constexpr int kChanges = 20;
  constexpr int kStartAfter = 10;
  std::string beside;
  FILE* pipe = nullptr;
  int submitted = 0;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.SetAfterSubmit([&] {
      if (++submitted != kStartAfter) return;
      const std::string command = "cd " + ShellQuote(temp.Path().string()) + " && " + ExporterCommand() +
                                  " data Repo Dev/Main 2>beside.err";
      pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char first[4096];
      beside.append(first, std::fread(first, 1, sizeof first, pipe));
      ASSERT_EQ(beside.size(), sizeof first);
    });
    builder.Build(KORVAN::Test::ParseBuildScript(History(kChanges, kBytes), "."));
  }
  ASSERT_NE(pipe, nullptr);
  char more[65536];
  for (std::size_t n; (n = std::fread(more, 1, sizeof more, pipe)) > 0;) beside.append(more, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(KORVAN::Test::ReadFileText(temp / "beside.err"), "");

  const TRun finished = RunIn(temp.Path(), ExporterCommand() + " data Repo Dev/Main");
  ASSERT_EQ(finished.Status, 0) << finished.Err;
  const std::vector<std::string> all = Commits(ImportInto(temp.Path(), finished.Out, "all"));
  const std::vector<std::string> part = Commits(ImportInto(temp.Path(), beside, "part"));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(part, std::vector<std::string>(all.begin(), all.begin() + kStartAfter));
}

// Neither what a writer commits while an export runs nor what it has written and not committed
// reaches the export. With the repository open in a server (its logs beside the files), the
// exporter is read from until its first bytes came (it has opened the data); while it is blocked
// on its full pipe inside the trunk's changes, the sqlite3 shell commits an edit of every
// change's description (also of the branch exported after the trunk), then rewrites every
// fragment's data (each row deleted and inserted again, as a write of a piece stored before
// replaces it, which moves the rows' pages) with more pages than its cache holds, and stays in
// that transaction (blocked opening a named pipe) while the rest of the export is read. The
// export is the one made before, byte for byte.
TEST(ExportBesideWriterTest, WhatAWriterWritesWhileTheExportRunsDoesNotReachTheExport) {
  KORVAN::Test::TempDir temp;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    // A stream branched off at the end, whose changes are exported after the trunk's.
    builder.Build(KORVAN::Test::ParseBuildScript(History(12, kBytes) +
                                                     "stream Dev/Side base Dev/Main\n"
                                                     "change Dev/Side alice 2024-03-01T10:00:00Z "
                                                     "Side work\n"
                                                     "  add side.txt \"side\\n\"\n"
                                                     "end\n",
                                                 "."));
  }
  const TRun before = RunIn(temp.Path(), ExporterCommand() + " data Repo Dev/Main");
  ASSERT_EQ(before.Status, 0) << before.Err;
  const auto server = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;path=" + VDB::QuoteConnectionValue((temp / "data" / "r_Repo").string()));
  ASSERT_NE(server, nullptr);
  VDB::CBinaryTable revisions(*server);
  ASSERT_TRUE(revisions.Open("revision"));
  ASSERT_EQ(mkfifo((temp / "go").c_str(), 0600), 0);
  KORVAN::Test::WriteFileBytes(temp / "writer.sql",
                               "PRAGMA cache_size=4;\n"
                               "BEGIN;\n"
                               "INSERT OR REPLACE INTO revision SELECT * FROM revision;\n"
                               ".system cat go >/dev/null\n"
                               "ROLLBACK;\n");

  const std::string command = "cd " + ShellQuote(temp.Path().string()) + " && " + ExporterCommand() +
                              " data Repo Dev/Main 2>beside.err";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string beside(4096, '\0');
  beside.resize(std::fread(beside.data(), 1, beside.size(), pipe));
  const TRun edit = RunIn(
      temp.Path(),
      "sqlite3 -bail data/r_Repo.db \"UPDATE change SET Description = 'Edited ' || Description\"");
  TRun writer;
  std::thread inside([&] {
    writer = RunIn(temp.Path(), "sqlite3 -bail data/r_Repo_blob.db <writer.sql");
    // A writer that failed before the pipe does not leave the open below waiting.
    close(open((temp / "go").c_str(), O_RDONLY | O_NONBLOCK));
  });
  // Opened once the writer is inside its transaction, at the command that reads the pipe.
  const int go = open((temp / "go").c_str(), O_WRONLY);
  char more[65536];
  for (std::size_t n; (n = std::fread(more, 1, sizeof more, pipe)) > 0;) beside.append(more, n);
  const int status = pclose(pipe);
  if (go >= 0) close(go);
  inside.join();
  ASSERT_GE(go, 0);
  ASSERT_EQ(edit.Status, 0) << edit.Err;
  ASSERT_EQ(writer.Status, 0) << writer.Err;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(KORVAN::Test::ReadFileText(temp / "beside.err"), "");
  EXPECT_TRUE(beside == before.Out) << "the export differs from the one made before";
  const TRun after = RunIn(temp.Path(), ExporterCommand() + " data Repo Dev/Main");
  EXPECT_NE(after.Out.find("Edited Side work"), std::string::npos) << "the edit was not made";
}

// What a writer of the revision data killed inside its transaction leaves behind: the data
// folder copied while the sqlite3 shell has replaced every fragment's data by the same bytes
// (each row deleted and inserted again, as a write of a piece stored before replaces it), more
// pages than its cache holds, and not committed.
void CopyWhileAWriterIsInsideATransaction(const fs::path& folder, const std::string& copy) {
  const std::string script =
      "PRAGMA cache_size=4;\n"
      "BEGIN;\n"
      "INSERT OR REPLACE INTO revision SELECT * FROM revision;\n";
  KORVAN::Test::WriteFileBytes(folder / "writer.sql",
                               script + ".system cp -r data " + copy + "\nROLLBACK;\n");
  const TRun run = RunIn(folder, "sqlite3 -bail data/r_Repo_blob.db <writer.sql");
  ASSERT_EQ(run.Status, 0) << run.Err;
  ASSERT_EQ(run.Err, "");
  ASSERT_TRUE(fs::exists(folder / copy / "r_Repo_blob.db"));
}

// Opens the repository's revision data as the server does, once.
void OpenAsTheServerDoes(const fs::path& data) {
  auto database = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;path=" + VDB::QuoteConnectionValue((data / "r_Repo").string()));
  ASSERT_NE(database, nullptr);
  VDB::CBinaryTable table(*database);
  ASSERT_TRUE(table.Open("revision"));
}

TEST(ExportBesideWriterTest, AfterAWriterWasKilledInsideATransactionTheExportIsExactOrRefused) {
  KORVAN::Test::TempDir temp;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.Build(KORVAN::Test::ParseBuildScript(History(6), "."));
  }
  const TRun clean = RunIn(temp.Path(), ExporterCommand() + " data Repo Dev/Main");
  ASSERT_EQ(clean.Status, 0) << clean.Err;

  // The blob file as this version keeps it: the transaction's pages are in its log, which a
  // reader passes over.
  CopyWhileAWriterIsInsideATransaction(temp.Path(), "killed");
  const TRun fromLog = RunIn(temp.Path(), ExporterCommand() + " killed Repo Dev/Main");
  EXPECT_EQ(fromLog.Status, 0) << fromLog.Err;
  EXPECT_EQ(fromLog.Err, "");
  EXPECT_TRUE(fromLog.Out == clean.Out) << "the export differs from the clean one";

  // The blob file in the rollback-journal mode of earlier versions: the transaction's pages are
  // in the file, behind a hot journal.
  const TRun mode = RunIn(temp.Path(), "sqlite3 data/r_Repo_blob.db 'PRAGMA journal_mode=DELETE'");
  ASSERT_EQ(mode.Status, 0) << mode.Err;
  ASSERT_EQ(mode.Out, "delete\n");
  CopyWhileAWriterIsInsideATransaction(temp.Path(), "killed-old");
  ASSERT_TRUE(fs::exists(temp / "killed-old" / "r_Repo_blob.db-journal"));
  const TRun refused = RunIn(temp.Path(), ExporterCommand() + " killed-old Repo Dev/Main");
  EXPECT_EQ(refused.Status, 1);
  // Nothing of the history is streamed, and the stream lacks the "done" git fast-import needs.
  EXPECT_EQ(refused.Out.find("commit "), std::string::npos) << refused.Out;
  EXPECT_EQ(refused.Out.find("\ndone\n"), std::string::npos) << refused.Out;
  // The blob file named as the exporter was given the data folder.
  EXPECT_NE(refused.Err.find("Database 'killed-old/r_Repo_blob.db'"
                             " holds a transaction that its writer did not finish (a hot "
                             "journal), which cannot be rolled back when reading only: start "
                             "the server on the data folder once, then read it again"),
            std::string::npos)
      << refused.Err;
  // Once the server has opened it, the journal is rolled back and the export is exact.
  OpenAsTheServerDoes(temp / "killed-old");
  const TRun after = RunIn(temp.Path(), ExporterCommand() + " killed-old Repo Dev/Main");
  EXPECT_EQ(after.Status, 0) << after.Err;
  EXPECT_TRUE(after.Out == clean.Out) << "the export differs from the clean one";
  ImportInto(temp.Path(), after.Out, "git");
}

// ---- what a server leaves beside its files ----

// The data folder as a server leaves it while it commits, copied with cp -a: the sqlite3 shell,
// as a server would, commits into the logs of all three files (checkpoints off: an edit of every
// change's description, every fragment's data written again, a table made and dropped in the
// server's database) and copies the folder to `copy` while it has the files open. Its close then
// checkpoints and removes the logs in `data`.
void CommitAndCopyWhileOpen(const fs::path& folder, const std::string& copy) {
  KORVAN::Test::WriteFileBytes(folder / "writer.sql",
                               "PRAGMA wal_autocheckpoint=0;\n"
                               "ATTACH 'data/r_Repo_blob.db' AS blob;\n"
                               "ATTACH 'data/server.db' AS server;\n"
                               "UPDATE change SET Description = 'Edited ' || Description;\n"
                               "INSERT OR REPLACE INTO blob.revision SELECT * FROM blob.revision;\n"
                               "CREATE TABLE server.scratch(a);\n"
                               "DROP TABLE server.scratch;\n"
                               ".system cp -a data " +
                                   copy + "\n");
  const TRun run = RunIn(folder, "sqlite3 -bail data/r_Repo.db <writer.sql");
  ASSERT_EQ(run.Status, 0) << run.Err;
  for (const char* file : {"server.db", "r_Repo.db", "r_Repo_blob.db"}) {
    ASSERT_TRUE(fs::exists(folder / copy / (std::string(file) + "-wal"))) << file;
    ASSERT_TRUE(fs::exists(folder / copy / (std::string(file) + "-shm"))) << file;
    ASSERT_FALSE(fs::exists(folder / "data" / (std::string(file) + "-wal"))) << file;
  }
}

// An export of `folder` (its standard error in beside.err) read from until its first bytes came
// (it has opened the data), left blocked on its full pipe while `meanwhile` runs in `temp`, and
// read to its end afterwards.
struct TBlockedExport {
  int Status = -1;  // the exporter's wait status
  std::string Out;
  TRun Meanwhile;
};
TBlockedExport ExportAround(const fs::path& temp, const std::string& folder,
                            const std::string& meanwhile) {
  TBlockedExport run;
  const std::string command = "cd " + ShellQuote(temp.string()) + " && " + ExporterCommand() +
                              " " + folder + " Repo Dev/Main 2>beside.err";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return run;
  run.Out.resize(4096);
  run.Out.resize(std::fread(run.Out.data(), 1, run.Out.size(), pipe));
  run.Meanwhile = RunIn(temp, meanwhile);
  char more[65536];
  for (std::size_t n; (n = std::fread(more, 1, sizeof more, pipe)) > 0;) run.Out.append(more, n);
  run.Status = pclose(pipe);
  return run;
}

// A stopped server's leftover logs without their wal-indexes are read without locks; a writer
// that opens the folder while the export waits on its full pipe and writes every fragment's data
// again changes what the rest of the export reads. The run fails with one line that says so
// (status 1, git refuses the stream), not with a line for every revision the mixed states spoil.
TEST(ExportBesideWriterTest, AWriterThatChangesALeftoverLogMidExportFailsTheRunWithOneLine) {
  KORVAN::Test::TempDir temp;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.Build(KORVAN::Test::ParseBuildScript(History(12, kBytes), "."));
  }
  CommitAndCopyWhileOpen(temp.Path(), "left");
  ASSERT_EQ(RunIn(temp.Path(), "rm left/*-shm").Status, 0);
  const TBlockedExport run = ExportAround(temp.Path(), "left",
                                          "sqlite3 -bail left/r_Repo_blob.db 'PRAGMA "
                                          "cache_size=4; INSERT OR REPLACE INTO revision SELECT * "
                                          "FROM revision'");
  ASSERT_EQ(run.Meanwhile.Status, 0) << run.Meanwhile.Err;
  ASSERT_TRUE(WIFEXITED(run.Status));
  EXPECT_EQ(WEXITSTATUS(run.Status), 1);
  const std::string err = KORVAN::Test::ReadFileText(temp / "beside.err");
  EXPECT_EQ(err, "** Database error: Table:[<none>] Error: Database '" +
                     (temp / "left" / "r_Repo_blob.db").string() +
                     "' was opened by a writer while it was read as a file that no writer held, so "
                     "what was read may mix its states: read it again\n");
  EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
}

// The exporter reads the SQLite files through memory maps: a file that another program cuts
// short while the export waits on its full pipe ends the run with one line (status 1, git
// refuses the stream), not with SIGBUS, and nothing read after the cut goes out. The line names
// the files so read, as the command line named them, when the run touches a page past the cut
// first; when its check of a file read without a writer sees the change first (an optimised
// build can get there sooner), the line says that a writer changed the file.
TEST(ExportBesideWriterTest, AFileCutShortMidExportFailsTheRunWithOneLine) {
  KORVAN::Test::TempDir temp;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.Build(KORVAN::Test::ParseBuildScript(History(12, kBytes), "."));
  }
  const TBlockedExport run =
      ExportAround(temp.Path(), "data", "truncate -s 65536 data/r_Repo_blob.db");
  ASSERT_EQ(run.Meanwhile.Status, 0) << run.Meanwhile.Err;
  ASSERT_TRUE(WIFEXITED(run.Status)) << "signal " << WTERMSIG(run.Status);
  EXPECT_EQ(WEXITSTATUS(run.Status), 1);
  const std::string err = KORVAN::Test::ReadFileText(temp / "beside.err");
  const std::string lines[] = {
      "** A file read through a memory map was cut short by another program meanwhile, so the "
      "rest of it cannot be read; files read so: 'data/server.db' 'data/r_Repo.db' "
      "'data/r_Repo_blob.db'\n",
      "** Database error: Table:[<none>] Error: Database 'data/r_Repo_blob.db' was opened by a "
      "writer while it was read as a file that no writer held, so what was read may mix its "
      "states: read it again\n"};
  EXPECT_TRUE(err == lines[0] || err == lines[1]) << err;
  EXPECT_EQ(run.Out.find("\ndone\n"), std::string::npos);
}

// Every state a server leaves beside its SQLite files (logs and wal-indexes that nobody holds,
// logs without their wal-indexes, empty logs) exports exactly what was committed, and the
// export makes, changes or removes no file there, nor changes an owner, a permission or a time:
// run by the owner of the files, by a user who may only read them, by root where the logs and
// wal-indexes belong to another user, and (where this process may make a mount namespace) from
// a read-only mount of the folder.
TEST(ExportBesideWriterTest, EveryStateAServerLeavesExportsExactlyAndChangesNothingThere) {
  KORVAN::Test::TempDir temp;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.Build(KORVAN::Test::ParseBuildScript(History(4), "."));
  }
  CommitAndCopyWhileOpen(temp.Path(), "held");
  const TRun clean = RunIn(temp.Path(), ExporterCommand() + " data Repo Dev/Main");
  ASSERT_EQ(clean.Status, 0) << clean.Err;
  ASSERT_NE(clean.Out.find("Edited Change 4"), std::string::npos) << "the edit was not made";

  const TRun copies = RunIn(temp.Path(),
                            "cp -a held no-index && rm no-index/*-shm && cp -a data empty-log && "
                            "for f in empty-log/*.db; do : >\"$f-wal\"; done");
  ASSERT_EQ(copies.Status, 0) << copies.Err;
  const bool root = ::geteuid() == 0;
  const bool mounts =
      root && RunIn(temp.Path(), "unshare --mount --propagation private true").Status == 0;
  // Each run on a copy of its own: made by cp -a, readable by all, writable by none (root
  // writes all the same). A mount namespace of the run's own, which goes with it, mounts the
  // copy read-only over itself.
  struct TWay {
    const char* Name;
    std::string Prefix;  // before the exporter's command, in the temporary folder
    bool Mounted;
    bool Possible;
    std::string Setup = {};  // run on the copy (named by "$1") before the export
  };
  const TWay ways[] = {
      {"as the files' owner", "", false, true},
      {"as a user who may only read them", "setpriv --reuid=65534 --regid=65534 --clear-groups ",
       false, root},
      {"from a read-only mount", "", true, mounts},
      // SQLite hands a root process's logs and wal-indexes their database's owner.
      {"as root, the logs and wal-indexes another user's", "", false, root,
       "find \"$1\" \\( -name '*-wal' -o -name '*-shm' \\) -exec chown 65534:65534 {} +"},
  };
  ASSERT_EQ(RunIn(temp.Path(), "chmod a+rx .").Status, 0);
  int runs = 0;
  for (const char* state : {"held", "no-index", "empty-log"}) {
    for (const TWay& way : ways) {
      if (!way.Possible) continue;
      SCOPED_TRACE(std::string(state) + ", " + way.Name);
      const std::string copy = "run" + std::to_string(++runs);
      ASSERT_EQ(RunIn(temp.Path(),
                      "cp -a " + std::string(state) + " " + copy + " && chmod -R a+rX,a-w " + copy)
                    .Status,
                0);
      if (!way.Setup.empty()) {
        ASSERT_EQ(RunIn(temp.Path(), "sh -c " + ShellQuote(way.Setup) + " setup " + copy).Status,
                  0);
      }
      const TFolderState before(temp / copy);
      std::string command = way.Prefix + ExporterCommand() + " " + copy + " Repo Dev/Main";
      if (way.Mounted)
        command = "unshare --mount --propagation private sh -c " +
                  ShellQuote("mount --bind " + copy + " " + copy + " && mount -o remount,ro,bind " +
                             copy + " " + copy + " && " + command);
      const TRun run = RunIn(temp.Path(), command);
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(run.Err, "");
      EXPECT_TRUE(run.Out == clean.Out) << "the export differs from the one of the closed folder";
      EXPECT_TRUE(TFolderState(temp / copy) == before) << "a file was made, changed or removed";
    }
  }
  RunIn(temp.Path(), "chmod -R u+w .");
}

}  // namespace
}  // namespace KORVAN::FastExport
