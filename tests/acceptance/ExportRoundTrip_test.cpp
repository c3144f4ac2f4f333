// Acceptance: a history that mixes branches, renames and moves, a deleted folder, a binary of
// 70,000 bytes and a file of twenty revisions is built through the server's own stream creation
// and submit, on SQLite and on the native engine; the exporter program writes it as a
// fast-import stream, git fast-import reads it and git fsck --strict finds nothing. The tips
// of both branches and every revision of the twenty-revision file come out byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"

namespace KORVAN::Test {
namespace {

namespace fs = std::filesystem;

constexpr int kSeriesRevisions = 20;
constexpr std::uint64_t kBinarySize = 70000;

// Revision k of the twenty-revision file: a growing text with a changing line in the middle.
std::string SeriesText(int k) {
  std::string text;
  for (int line = 1; line <= 10 + k; ++line)
    text += line == 5 ? "the middle line, version " + std::to_string(k) + "\n"
                      : "line " + std::to_string(line) + " of the series\n";
  return text;
}

std::string Day(int day) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-02-%02dT09:30:00Z", day);
  return text;
}

// A script quoted string of the text.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

std::string AcceptanceScript() {
  std::string script =
      "user ann ann@example.com\n"
      "user ben\n"
      "stream Dev/Main\n"
      "change Dev/Main ann " +
      Day(1) +
      " Start\n"
      "  add README.txt \"readme\\n\"\n"
      "  add media/logo.bin random:70000:11\n"
      "  add old/one.txt \"one\\n\"\n"
      "  add old/deeper/two.txt \"two\\n\"\n"
      "  add src/main.c \"int main;\\n\"\n"
      "end\n";
  for (int k = 1; k <= kSeriesRevisions; ++k)
    script += "change Dev/Main ben " + Day(1 + k) + " Series " + std::to_string(k) + "\n  " +
              (k == 1 ? "add" : "edit") + " notes/series.txt " + Quoted(SeriesText(k)) + "\nend\n";
  script +=
      "stream Dev/Feature base Dev/Main\n"
      "change Dev/Feature ann " +
      Day(23) +
      " Feature work\n"
      "  rename src/main.c src/app/main.c\n"
      "  add feature.txt \"feature\\n\"\n"
      "  edit media/logo.bin random:70000:12\n"
      "end\n"
      "change Dev/Main ann " +
      Day(24) +
      " Drop old\n"
      "  delete old/deeper/two.txt\n"
      "  rmfolder old/deeper\n"
      "  delete old/one.txt\n"
      "  rmfolder old\n"
      "  rename README.txt docs/README.md \"readme 2\\n\"\n"
      "end\n";
  return script;
}

class AcceptanceTest : public ::testing::TestWithParam<CRepositoryBuilder::EBackEnd> {
 protected:
  std::string Git(const fs::path& git, const std::string& arguments) {
    const TProgramRun run = RunIn(git, "git " + arguments);
    EXPECT_EQ(run.Status, 0) << arguments << ": " << run.Err;
    return run.Out;
  }
  // The tree of a ref, path by path, with the bytes of each file.
  std::map<std::string, std::string> Tree(const fs::path& git, const std::string& ref) {
    std::map<std::string, std::string> files;
    for (const std::string& path : TextLines(Git(git, "ls-tree -r --name-only " + ref)))
      files[path] = Git(git, "cat-file blob " + ShellQuote(ref + ":" + path));
    return files;
  }

  TempDir m_temp;
};

TEST_P(AcceptanceTest, TheBuiltHistoryRoundTripsThroughTheExporterAndGit) {
  const fs::path data = m_temp.Path() / "data";
  const fs::path script = m_temp.Path() / "history.kvs";
  WriteFileBytes(script, AcceptanceScript());
  CRepositoryBuilder(data, "Repo", GetParam()).Build(ReadBuildScript(script));

  const TProgramRun run = RunIn(m_temp.Path(), ShellQuote(KORVAN_FAST_EXPORT) + " " +
                                                   ShellQuote(data.string()) + " Repo Dev/Main");
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  // A whole export: git fast-import would refuse the stream without its last line.
  EXPECT_EQ(run.Out.rfind("feature done\n", 0), 0u);
  EXPECT_TRUE(run.Out.ends_with("\ndone\n"));
  const fs::path git = ImportInto(m_temp.Path(), run.Out, "git");

  const std::string series = SeriesText(kSeriesRevisions);
  EXPECT_EQ(Tree(git, "Main"), (std::map<std::string, std::string>{
                                   {"docs/README.md", "readme 2\n"},
                                   {"media/logo.bin", MakeRandomContent(kBinarySize, 11)},
                                   {"notes/series.txt", series},
                                   {"src/main.c", "int main;\n"}}));
  EXPECT_EQ(Tree(git, "Feature"), (std::map<std::string, std::string>{
                                      {"README.txt", "readme\n"},
                                      {"feature.txt", "feature\n"},
                                      {"media/logo.bin", MakeRandomContent(kBinarySize, 12)},
                                      {"notes/series.txt", series},
                                      {"old/deeper/two.txt", "two\n"},
                                      {"old/one.txt", "one\n"},
                                      {"src/app/main.c", "int main;\n"}}));
  // Every revision of the twenty-revision file, each in the commit of its change.
  const std::vector<std::string> commits =
      TextLines(Git(git, "log --reverse --format=%H --grep=^Series Main"));
  ASSERT_EQ(commits.size(), static_cast<std::size_t>(kSeriesRevisions));
  for (int k = 1; k <= kSeriesRevisions; ++k)
    EXPECT_EQ(Git(git, "cat-file blob " + commits[k - 1] + ":notes/series.txt"), SeriesText(k))
        << "revision " << k;
}

// The same history submitted as a client submits it, through the submit target's requests,
// exports to the very bytes of the history submitted straight through the submit sequence.
TEST_P(AcceptanceTest, TheProtocolSubmitExportsLikeTheDirectSubmit) {
  const fs::path script = m_temp.Path() / "history.kvs";
  WriteFileBytes(script, AcceptanceScript());
  const auto exported = [&](CRepositoryBuilder::ESubmitPath path, const std::string& folder) {
    const fs::path data = m_temp.Path() / folder;
    CRepositoryBuilder builder(data, "Repo", GetParam());
    builder.SetSubmitPath(path);
    builder.Build(ReadBuildScript(script));
    const TProgramRun run = RunIn(m_temp.Path(), ShellQuote(KORVAN_FAST_EXPORT) + " " +
                                                     ShellQuote(data.string()) + " Repo Dev/Main");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    return run.Out;
  };
  const std::string direct = exported(CRepositoryBuilder::ESubmitPath::kDirect, "direct");
  const std::string protocol = exported(CRepositoryBuilder::ESubmitPath::kProtocol, "protocol");
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(protocol.size(), direct.size());
  EXPECT_TRUE(protocol == direct)
      << "the streams first differ at byte "
      << (std::mismatch(protocol.begin(), protocol.end(), direct.begin(), direct.end()).first -
          protocol.begin());
}

// A line the server refuses over the protocol stops the build as on the direct path: the
// same line and event in the error, and nothing of the repository left behind.
TEST(AcceptanceRefusalTest, AProtocolRefusalReadsLikeTheDirectOne) {
  const std::string history =
      "user ann\n"
      "stream Main\n"
      "change Main ann 2024-01-01T00:00:00Z one\n"
      "  add a.txt \"a\"\n"
      "end\n"
      "change Main ann 2024-01-02T00:00:00Z two\n";
  const char* const refusedItems[] = {
      "  edit missing \"x\"\n",
      "  folder d\n  add d/f \"x\"\n  rmfolder d\n",
      "  add a.txt \"again\"\n",
  };
  for (const char* items : refusedItems) {
    SCOPED_TRACE(items);
    std::map<CRepositoryBuilder::ESubmitPath, std::string> errors;
    for (const auto path :
         {CRepositoryBuilder::ESubmitPath::kDirect, CRepositoryBuilder::ESubmitPath::kProtocol}) {
      TempDir folder;
      CRepositoryBuilder builder(folder.Path(), "Repo");
      builder.SetSubmitPath(path);
      try {
        builder.Build(ParseBuildScript(history + items + "end\n", "."));
        ADD_FAILURE() << "no error";
      } catch (const EBuildScriptError& error) {
        errors[path] = error.GetMessageText();
      }
      EXPECT_TRUE(fs::is_empty(folder.Path()));
    }
    EXPECT_NE(errors[CRepositoryBuilder::ESubmitPath::kDirect].find("the server refused it: E0"),
              std::string::npos);
    EXPECT_EQ(errors[CRepositoryBuilder::ESubmitPath::kProtocol],
              errors[CRepositoryBuilder::ESubmitPath::kDirect]);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, AcceptanceTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         [](const auto& param) {
                           return param.param == CRepositoryBuilder::EBackEnd::kSQLite ? "SQLite"
                                                                                      : "Native";
                         });

}  // namespace
}  // namespace KORVAN::Test
