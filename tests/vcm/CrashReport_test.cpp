/*
 * Crashes child processes on purpose and then reads the zip that the installed handler left
 * behind, to check its name, its permissions and that its text names the failing function. Other
 * tests call the report functions directly for refused paths, the frame limit and the text rules.
 * ReadReport unpacks the text entry and Lines splits it, so the checks can address the version
 * line, the OS line and the frame lines after them by index.
 */
#include "vcm/CrashReport.h"

#include <gtest/gtest.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"
#include "vcm/CStackWalker.h"

// These functions have external linkage and stay out of line so that the crash report can name
// them (the test binary exports its symbols).
__attribute__((noinline, no_sanitize("address", "undefined"))) void CrashReportTestSegfault() {
  *static_cast<volatile int*>(nullptr) = 1;
}

[[noreturn]] __attribute__((noinline)) void CrashReportTestThrowHelper() {
  throw std::runtime_error("unhandled");
}

// An exception that leaves a thread's function finds no handler at all, so std::terminate runs
// while the throwing frames are still on the stack, whichever compiler built this file. (Leaving
// a noexcept function is not enough: clang unwinds to that function before it terminates.)
__attribute__((noinline)) void CrashReportTestThrow() {
  std::thread(CrashReportTestThrowHelper).join();
}

// Puts depth + 1 frames of itself on the stack before the innermost one makes the report, so a
// depth of 120 gives far more frames than the report keeps.
__attribute__((noinline)) std::string CrashReportTestRecurse(int depth) {
  if (depth == 0) return KORVAN::VCM::MakeCrashReportText(0);
  std::string text = CrashReportTestRecurse(depth - 1);
  return text;
}

namespace KORVAN::VCM {
namespace {

namespace fs = std::filesystem;

// The text of the zip's "CrashReport.txt"; "" when the zip lacks it.
std::string ReadReport(const fs::path& zip) {
  wxFFileInputStream file(zip.string());
  wxZipInputStream input(file);
  std::string out;
  // GetNextEntry hands over ownership of each entry and returns null after the last one, which
  // ends the loop.
  while (std::unique_ptr<wxZipEntry> entry{input.GetNextEntry()}) {
    if (entry->GetName() != "CrashReport.txt") continue;
    char block[512];
    while (input.Read(block, sizeof block).LastRead() > 0) out.append(block, input.LastRead());
  }
  return out;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// A line break at the end of the text adds no empty line, which keeps the exact line count checked
// below right.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  // Starts with a blank so that a longer name with the same ending does not match.
  const char* function;
};

class CrashReportDeathTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportDeathTest, ACrashingChildLeavesAPrivateZipNamingTheCrashingFunction) {
  const CrashCase& c = GetParam();
  KORVAN::Test::TempDir dir;
  EXPECT_EXIT(
      {
        if (!InstallCrashHandler(dir.Path().string())) std::_Exit(3);
        c.crash();
      },
      ::testing::KilledBySignal(c.signal), "");

  const auto files = FilesIn(dir.Path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(korvan-svc-\d+\.zip)")))
      << files[0];
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string report = ReadReport(files[0]);
  const auto lines = Lines(report);
  ASSERT_GE(lines.size(), 3u) << report;
  EXPECT_EQ(lines[0], "Version = 1.0 (Build 1)");
  EXPECT_EQ(lines[1].rfind("OS = ", 0), 0u) << lines[1];
  // The prefix alone is not enough: some description must follow it.
  EXPECT_NE(lines[1], "OS = ");
  EXPECT_NE(report.find(c.function), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReportDeathTest,
                         ::testing::Values(CrashCase{"Segfault", &CrashReportTestSegfault, SIGSEGV,
                                                     " CrashReportTestSegfault()"},
                                           CrashCase{"UnhandledException", &CrashReportTestThrow,
                                                     SIGABRT, " CrashReportTestThrowHelper()"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CrashReportTest, AnExistingReportIsNeverOverwrittenNorALinkFollowed) {
  KORVAN::Test::TempDir dir;
  const fs::path first = dir / "korvan-svc-1.zip";
  { std::ofstream(first) << "first report"; }
  EXPECT_FALSE(GenerateCrashReport(first.string()));
  std::ifstream in(first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first report");

  const fs::path target = dir / "target";
  const fs::path link = dir / "korvan-svc-2.zip";
  // The link points to a file that does not exist. Opening it with a plain create would make that
  // file, so its absence afterwards shows that the link was not followed.
  fs::create_symlink(target, link);
  EXPECT_FALSE(GenerateCrashReport(link.string()));
  EXPECT_FALSE(fs::exists(target));

  // A free name in the same folder works, so the refusals above come from what already occupied
  // the paths.
  const fs::path fresh = dir / "korvan-svc-3.zip";
  ASSERT_TRUE(GenerateCrashReport(fresh.string()));
  EXPECT_EQ(Lines(ReadReport(fresh)).at(0), "Version = 1.0 (Build 1)");
}

TEST(CrashReportTest, ADeepStackGivesFiftyFrameLinesLevelsZeroToFortyNine) {
  const auto lines = Lines(CrashReportTestRecurse(120));
  // Two header lines come first and then the frames, so line i carries level i - 2.
  ASSERT_EQ(lines.size(), 2u + 50u);
  const std::regex frame(R"((\d+) \[0x[0-9a-f]+\] .*:0 .*)");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, frame)) << lines[i];
    EXPECT_EQ(m[1].str(), std::to_string(i - 2));
  }
  // The innermost frame kept is the caller of the report.
  EXPECT_NE(lines[2].find(" CrashReportTestRecurse"), std::string::npos) << lines[2];
}

// The text ends one character before the first parenthesis, whatever that character is: in Name(x)
// the parenthesis is at index 4, so three characters remain. A parenthesis at index 0 cuts
// nothing.
TEST(CrashReportTest, TheOsLineIsCutBeforeTheBlankAheadOfTheFirstParenthesis) {
  const struct {
    const char* description;
    const char* line;
  } cases[] = {
      {"Windows 10 (build 19045), 64-bit edition", "Windows 10"},
      {"Linux 6.1.0-18-amd64 x86_64", "Linux 6.1.0-18-amd64 x86_64"},
      {"(build 1) Windows", "(build 1) Windows"},
      {"Name(x)", "Nam"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutOsDescription(c.description), c.line) << c.description;
}

TEST(CrashReportTest, TheReportPathCarriesTheTickCount) {
  EXPECT_EQ(GetCrashReportPath("/var/log/korvan", 123456u),
            "/var/log/korvan/korvan-svc-123456.zip");
}

}  // namespace
}  // namespace KORVAN::VCM
