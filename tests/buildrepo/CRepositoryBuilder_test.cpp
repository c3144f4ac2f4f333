#include "support/CRepositoryBuilder.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace KORVAN::Test {
namespace {

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const char* const kHistory =
    "user alice alice@example.com\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z a\n  add f \"one\\n\"\n  add bin random:700:3\nend\n"
    "change Main alice 2024-01-02T00:00:00Z b\n  edit f \"one\\ntwo\\n\"\nend\n"
    "stream Fix base Main\n"
    "change Main alice 2024-01-03T00:00:00Z c\n  edit f \"one\\ntwo\\nthree\\n\"\n"
    "  delete bin\nend\n";

TEST(RepositoryBuilderTest, BuildsTheRepositoryAndRefusesASecondOneOfTheName) {
  TempDir folder;
  CRepositoryBuilder builder(folder.Path(), "Demo");
  const CHistoryModel model = builder.Build(ParseBuildScript(kHistory, "."));
  EXPECT_EQ(model.GetChanges().size(), 5u);
  const std::vector<std::string> files = FilesIn(folder.Path());
  EXPECT_NE(std::find(files.begin(), files.end(), "r_Demo.db"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "server.db"), files.end());
  // A text this short is not worth a delta: revision 2 keeps its full text.
  EXPECT_FALSE(model.GetStoredRevisions().at({1, 1, 2}).Delta);
  const std::vector<std::string> before = FilesIn(folder.Path());
  try {
    CRepositoryBuilder(folder.Path(), "demo").Build(ParseBuildScript(kHistory, "."));
    ADD_FAILURE() << "no error";
  } catch (const ERepositoryBuildError& error) {
    EXPECT_EQ(error.GetMessageText(), "repository 'demo' exists or is not a name");
  }
  EXPECT_EQ(FilesIn(folder.Path()), before);
}

TEST(RepositoryBuilderTest, AScriptThatFailsLeavesNoRepositoryBehind) {
  TempDir folder;
  const std::string bad = std::string(kHistory) +
                          "change Main alice 2024-01-04T00:00:00Z d\n  edit missing \"x\"\nend\n";
  try {
    CRepositoryBuilder(folder.Path(), "Demo").Build(ParseBuildScript(bad, "."));
    ADD_FAILURE() << "no error";
  } catch (const EBuildScriptError& error) {
    EXPECT_EQ(error.GetLine(), 16);
  }
  EXPECT_TRUE(FilesIn(folder.Path()).empty());
}

}  // namespace
}  // namespace KORVAN::Test
