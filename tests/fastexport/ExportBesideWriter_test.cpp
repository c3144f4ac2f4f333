// korvan-fast-export on SQLite data that a writer holds or left behind: beside a server that
// goes on committing, an export is one history as it stood when the export began, every commit
// exact; after a writer of the revision data was killed inside a transaction, an export is
// exact, or refused with the cause when the file holds a hot journal (the rollback-journal mode
// of earlier versions) that only a writable open can roll back. git fast-import judges the
// streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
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
using TRun = KORVAN::Test::TProgramRun;

std::string Exporter() { return ShellQuote(KORVAN_FAST_EXPORT); }

// A trunk of `changes` changes, each editing a text and replacing a binary file of its own
// size (so that every change writes revision data of its own).
std::string History(int changes) {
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
              " data.bin random:" + std::to_string(20000 + 1000 * k) + ":" + std::to_string(k) +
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
// repository as it stood when the export began: its commits are the first ones of the export
// of the finished repository, each with the same tree.
TEST(ExportBesideWriterTest, AnExportBesideAServerThatCommitsIsOneHistoryOfExactCommits) {
  KORVAN::Test::TempDir temp;
  constexpr int kChanges = 40;
  constexpr int kStartAfter = 10;
  TRun beside;
  std::thread exporter;
  int submitted = 0;
  {
    KORVAN::Test::CRepositoryBuilder builder(temp / "data", "Repo");
    builder.SetAfterSubmit([&] {
      if (++submitted != kStartAfter) return;
      exporter =
          std::thread([&] { beside = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main"); });
    });
    builder.Build(KORVAN::Test::ParseBuildScript(History(kChanges), "."));
  }
  ASSERT_TRUE(exporter.joinable());
  exporter.join();
  ASSERT_EQ(beside.Status, 0) << beside.Err;
  EXPECT_EQ(beside.Err, "");

  const TRun finished = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main");
  ASSERT_EQ(finished.Status, 0) << finished.Err;
  const std::vector<std::string> all = Commits(ImportInto(temp.Path(), finished.Out, "all"));
  const std::vector<std::string> part = Commits(ImportInto(temp.Path(), beside.Out, "part"));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kChanges));
  ASSERT_GE(part.size(), static_cast<std::size_t>(kStartAfter));
  ASSERT_LE(part.size(), all.size());
  EXPECT_EQ(part, std::vector<std::string>(all.begin(), all.begin() + part.size()));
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
  const TRun clean = RunIn(temp.Path(), Exporter() + " data Repo Dev/Main");
  ASSERT_EQ(clean.Status, 0) << clean.Err;

  // The blob file as this version keeps it: the transaction's pages are in its log, which a
  // reader passes over.
  CopyWhileAWriterIsInsideATransaction(temp.Path(), "killed");
  const TRun fromLog = RunIn(temp.Path(), Exporter() + " killed Repo Dev/Main");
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
  const TRun refused = RunIn(temp.Path(), Exporter() + " killed-old Repo Dev/Main");
  EXPECT_EQ(refused.Status, 1);
  EXPECT_TRUE(refused.Out.empty()) << refused.Out.size() << " bytes streamed";
  // The blob file named as the exporter was given the data folder.
  EXPECT_NE(refused.Err.find("Database 'killed-old/r_Repo_blob.db'"
                             " holds a transaction that its writer did not finish (a hot "
                             "journal), which cannot be rolled back when reading only: start "
                             "the server on the data folder once, then read it again"),
            std::string::npos)
      << refused.Err;
  // Once the server has opened it, the journal is rolled back and the export is exact.
  OpenAsTheServerDoes(temp / "killed-old");
  const TRun after = RunIn(temp.Path(), Exporter() + " killed-old Repo Dev/Main");
  EXPECT_EQ(after.Status, 0) << after.Err;
  EXPECT_TRUE(after.Out == clean.Out) << "the export differs from the clean one";
  ImportInto(temp.Path(), after.Out, "git");
}

}  // namespace
}  // namespace KORVAN::FastExport
