/*
 * Exercises the system helpers against the real file system, environment and threads: temporary
 * and unique names, folder trees, error texts, thread names and stored passwords. The name tests
 * occupy the candidates that the clock-based counter would yield next, then expect the first free
 * one, so they depend on CounterNow and Hex producing the same names as the code under test. The
 * file tests work in temporary folders and look at links with symlink_status, so that a link is
 * never mistaken for its target.
 */
#include "vcm/SystemUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/System.h"
#include "platform/Thread.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VCM {
namespace {

namespace fs = std::filesystem;
using KORVAN::Test::FileMode;
using KORVAN::Test::ReadFileText;
using TempDir = KORVAN::Test::TempDir;

// Binary mode writes the bytes unchanged, and the unnamed stream closes at the end of the
// statement, so the content can be read back by the next one.
void WriteTestFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The counter the name shapes start from now; planting a few names from here covers a clock
// tick between planting and the call.
std::uint32_t CounterNow() { return static_cast<std::uint32_t>(std::time(nullptr) % 0x8000); }

// Lowercase, without prefix or padding, so 26 becomes "1a". The digits must match those in the
// generated names, or the planted files would block nothing.
std::string Hex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// How many consecutive names are taken in advance. With the counter at 1a2b the names 1a2b to 1a2e
// are planted and 1a2f is expected; if the clock moves on to 1a2c before the call, the search
// still ends at 1a2f.
constexpr std::uint32_t kPlanted = 4;

// Sets TMPDIR for one scope and puts the former state back at its end. The environment belongs to
// the whole process, so a value left behind would reach later tests.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& value) {
    // The text is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) m_old = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpDir() {
    // A variable that was not set before is removed again; setting it to an empty string would be
    // a different state.
    if (m_old) {
      ::setenv("TMPDIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> m_old;
};

TEST(SystemUtilsTest, HostNameIsTheResolvedNameWhenThereIsOne) {
  const std::string name = GetHostName();
  EXPECT_FALSE(name.empty());
  // Without a resolved name the test can only demand that the result is not empty.
  if (auto resolved = Platform::GetCanonicalHostName()) {
    EXPECT_EQ(name, *resolved);
  }
}

// ---- temporary and unique names ------------------------------------------------------------

TEST(SystemUtilsTest, CreateTempFileMakesAPrivateEmptyKorvanFileInTmpdir) {
  TempDir dir;
  // The value ends in a slash on purpose: the file must still land directly in the folder.
  ScopedTmpDir tmp(dir.Path().string() + "/");
  const std::string path = CreateTempFile();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), dir.Path());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(fs::path(path).filename().string().rfind("korvan", 0), 0u) << path;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(FileMode(path), 0600u);
  // The first file still exists, so a second call has to come up with another name.
  EXPECT_NE(CreateTempFile(), path);
}

TEST(SystemUtilsTest, MakeTempFileNameSkipsTakenNamesAndCreatesNothing) {
  TempDir dir;
  const std::string folder = dir.Path().string();
  const std::uint32_t t = CounterNow();
  for (std::uint32_t i = 0; i < kPlanted; ++i) {
    WriteTestFile(dir / ("kvn-" + Hex(t + i) + ".tmp"), "planted");
  }
  const std::string name = MakeTempFileName(folder, "");
  EXPECT_EQ(name, folder + "/kvn-" + Hex(t + kPlanted) + ".tmp");
  EXPECT_FALSE(fs::exists(fs::symlink_status(name)));

  // With an extension the suffix follows it; a dangling link takes a name as well.
  fs::create_symlink(dir / "nowhere", dir / ("kvn-" + Hex(t) + ".log"));
  // The target "nowhere" does not exist, so a check that follows links would report both names as
  // free. Expecting t + 2 shows that the link itself counts.
  fs::create_symlink(dir / "nowhere", dir / ("kvn-" + Hex(t + 1) + ".log"));
  const std::string withExtension = MakeTempFileName(folder, "log");
  EXPECT_EQ(withExtension, folder + "/kvn-" + Hex(t + 2) + ".log");
}

// Names planted in a shared folder (links to a victim, a dangling link, a file, a folder) are
// skipped: none is opened, followed or changed.
TEST(SystemUtilsTest, CreateTempFileInNeverOpensAnExistingCandidate) {
  TempDir dir;
  TempDir elsewhere;
  const std::string folder = dir.Path().string();
  const fs::path victim = elsewhere / "victim";
  WriteTestFile(victim, "victim data");
  const std::uint32_t t = CounterNow();
  // Builds the i-th name the search would try, so planting and checking use the same spelling.
  auto candidate = [&](std::uint32_t i) { return dir / ("kvn-" + Hex(t + i) + ".tmp"); };
  fs::create_symlink(victim, candidate(0));
  // Creating a file through this dangling link would make its target appear in the other folder,
  // which is checked further down.
  fs::create_symlink(elsewhere / "created-through-link", candidate(1));
  WriteTestFile(candidate(2), "planted file");
  fs::create_directory(candidate(3));

  const std::string path = CreateTempFileIn(folder, "");
  EXPECT_EQ(path, candidate(kPlanted).string());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(FileMode(path), 0600u);

  // The victim's content and the link are checked separately: writing through the link would
  // change the first, replacing the link would change the second.
  EXPECT_EQ(ReadFileText(victim), "victim data");
  EXPECT_EQ(fs::read_symlink(candidate(0)), victim);
  EXPECT_FALSE(fs::exists(elsewhere / "created-through-link"));
  EXPECT_TRUE(fs::is_symlink(candidate(1)));
  EXPECT_EQ(ReadFileText(candidate(2)), "planted file");
  EXPECT_TRUE(fs::is_directory(candidate(3)));
}

TEST(SystemUtilsTest, CreateTempFileInGivesUpOnAFolderThatCannotTakeFiles) {
  TempDir dir;
  // A missing folder, and below it a plain file given as the folder, are reported by an empty
  // string and not by an exception.
  EXPECT_EQ(CreateTempFileIn((dir / "missing").string(), "tmp"), "");
  WriteTestFile(dir / "plain", "x");
  EXPECT_EQ(CreateTempFileIn((dir / "plain").string(), "tmp"), "");
}

TEST(SystemUtilsTest, MakeUniquePathTriesThePlainNameFirst) {
  TempDir dir;
  const std::string folder = dir.Path().string();
  EXPECT_EQ(MakeUniquePath(folder, "QMerge"), folder + "/QMerge");
  // Only a name is returned. Nothing reserves it, so another process could take it before the
  // caller does.
  EXPECT_FALSE(fs::exists(dir / "QMerge"));

  const std::uint32_t t = CounterNow();
  // A folder takes the plain name just as a file would, which forces the search on to the suffixed
  // names.
  fs::create_directory(dir / "QMerge");
  for (std::uint32_t i = 0; i < kPlanted; ++i) WriteTestFile(dir / ("QMerge-" + Hex(t + i)), "");
  EXPECT_EQ(MakeUniquePath(folder, "QMerge"), folder + "/QMerge-" + Hex(t + kPlanted));
}

TEST(SystemUtilsTest, CreateUniqueDirectoryMakesAPrivateFolderPastPlantedNames) {
  TempDir dir;
  TempDir elsewhere;
  const std::string folder = dir.Path().string();
  const std::uint32_t t = CounterNow();
  // The links lead to a folder that exists, so accepting one as the new folder would put the
  // caller's files into somebody else's place.
  fs::create_directory_symlink(elsewhere.Path(), dir / "QMerge");
  for (std::uint32_t i = 0; i < kPlanted; ++i) {
    fs::create_directory_symlink(elsewhere.Path(), dir / ("QMerge-" + Hex(t + i)));
  }
  const std::string path = CreateUniqueDirectory(folder, "QMerge");
  EXPECT_EQ(path, folder + "/QMerge-" + Hex(t + kPlanted));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
  // Only the group and other bits are tested; the owner's bits are left open.
  EXPECT_EQ(FileMode(path) & 0077, 0u);
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));

  TempDir fresh;
  EXPECT_EQ(CreateUniqueDirectory(fresh.Path().string(), "QMerge"),
            fresh.Path().string() + "/QMerge");
}

TEST(SystemUtilsTest, GetLastPathElement) {
  struct Case {
    std::string path;
    std::string last;
  };
  // Both kinds of slash separate elements and a trailing one is dropped, so "C:\x\y\" gives "y".
  // The two long rows mark the limit: 127 characters are returned, 128 give an empty result.
  const Case cases[] = {
      {"/a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"C:\\x\\y\\", "y"},
      {"\\\\srv\\share", "share"},
      {"name", "name"},
      {"/", ""},
      {"", ""},
      // a component too long for a repository path: the last element is unknown
      {"a/" + std::string(128, 'x'), ""},
      {"a/" + std::string(127, 'x'), std::string(127, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLastPathElement(c.path), c.last) << c.path;
  }
  // The byte FF cannot occur in UTF-8, and such a path throws where an overlong element merely
  // gives an empty string.
  EXPECT_THROW(GetLastPathElement("a/\xFF"), EFilePathEncodingError);
}

// ---- folders -------------------------------------------------------------------------------

TEST(SystemUtilsTest, CreateDirectoryTree) {
  TempDir dir;
  const std::string base = dir.Path().string();
  WriteTestFile(dir / "file", "x");

  struct Case {
    const char* name;
    std::string path;
    bool recursive;
    bool result;
  };
  // The rows share one folder and run in order: "existing" needs the folder made by "one level",
  // and "missing parent" must fail before "every level" creates that same path.
  const Case cases[] = {
      {"one level", base + "/one", false, true},
      {"existing", base + "/one", false, true},
      {"missing parent", base + "/a/b/c", false, false},
      {"every level", base + "/a/b/c", true, true},
      {"doubled separators", base + "//x//y/", true, true},
      {"file in the way", base + "/file", false, false},
      {"file as a level", base + "/file/sub", true, false},
      {"root", "/", true, true},
      {"empty", "", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDirectoryTree(c.path, c.recursive), c.result) << c.name;
    // The expected result serves here too, because no failing row names a folder that already
    // exists. A path below a plain file counts as not found, so this call does not throw for it.
    EXPECT_EQ(fs::is_directory(c.path), c.result) << c.name;
  }
}

TEST(SystemUtilsTest, RemoveDirectoryTreeOfAMissingFolderSucceeds) {
  TempDir dir;
  EXPECT_TRUE(RemoveDirectoryTree((dir / "missing").string(), true, true));
}

// The last argument decides whether files may be deleted. When it is true the read-only file goes
// with its folder; when it is false the call fails and both stay. On POSIX, deleting a file needs
// write permission on its folder, not on the file.
TEST(SystemUtilsTest, RemoveDirectoryTreeWithAReadOnlyFile) {
  for (bool filesAllowed : {true, false}) {
    TempDir dir;
    const fs::path folder = dir / "tree";
    fs::create_directory(folder);
    WriteTestFile(folder / "readonly", "x");
    fs::permissions(folder / "readonly", fs::perms::owner_read);
    EXPECT_EQ(RemoveDirectoryTree(folder.string(), false, filesAllowed), filesAllowed);
    EXPECT_EQ(fs::exists(folder / "readonly"), !filesAllowed);
    EXPECT_EQ(fs::exists(folder), !filesAllowed);
  }
}

TEST(SystemUtilsTest, RemoveDirectoryTreeNeedsTheRecursiveFlagForSubFolders) {
  TempDir dir;
  const fs::path folder = dir / "tree";
  fs::create_directories(folder / "sub" / "deeper");
  // Dot files are planted on two levels, since a walk that passed over them would leave a folder
  // that is not empty and cannot be removed.
  WriteTestFile(folder / ".hidden", "h");
  WriteTestFile(folder / "sub" / ".hidden", "h");
  WriteTestFile(folder / "sub" / "deeper" / "f", "f");

  EXPECT_FALSE(RemoveDirectoryTree(folder.string(), false, true));
  // After the refusal only the sub folder's file and the folder itself are required to survive;
  // the top-level dot file is not checked.
  EXPECT_TRUE(fs::exists(folder / "sub" / "deeper" / "f"));
  EXPECT_TRUE(fs::exists(folder));

  EXPECT_TRUE(RemoveDirectoryTree(folder.string(), true, true));
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SystemUtilsTest, RemoveDirectoryTreeRemovesLinksWithoutFollowingThem) {
  TempDir dir;
  TempDir elsewhere;
  WriteTestFile(elsewhere / "keep", "keep");
  const fs::path folder = dir / "tree";
  fs::create_directory(folder);
  fs::create_directory_symlink(elsewhere.Path(), folder / "link-to-folder");
  fs::create_symlink(elsewhere / "keep", folder / "link-to-file");

  EXPECT_TRUE(RemoveDirectoryTree(folder.string(), true, true));
  // The status of the path itself is asked for, so even a dangling link left in its place would
  // fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(ReadFileText(elsewhere / "keep"), "keep");

  // The folder itself given as a link, or a file, is not a folder to empty.
  fs::create_directory_symlink(elsewhere.Path(), dir / "link");
  // Refused although the link leads to a real folder; emptying it would delete the "keep" file
  // outside.
  EXPECT_FALSE(RemoveDirectoryTree((dir / "link").string(), true, true));
  EXPECT_FALSE(RemoveDirectoryTree((elsewhere / "keep").string(), true, true));
  EXPECT_EQ(ReadFileText(elsewhere / "keep"), "keep");
}

// ---- error texts ---------------------------------------------------------------------------

TEST(SystemUtilsTest, ErrorTexts) {
  EXPECT_EQ(GetSystemErrorText(ENOENT), "No such file or directory");
  // A code without a system text comes back as lowercase hex, and a negative one as its 32-bit
  // unsigned pattern, so -1 gives eight f digits.
  EXPECT_EQ(GetSystemErrorText(0x1869F), "0x1869f");
  EXPECT_EQ(GetSystemErrorText(-1), "0xffffffff");
  // Set directly before the call, because a library call in between could overwrite errno.
  errno = EACCES;
  EXPECT_EQ(GetLastErrorText(), "Permission denied");
}

// ---- thread names --------------------------------------------------------------------------

std::string KernelNameOfThisThread() {
  std::string name =
      ReadFileText("/proc/self/task/" + std::to_string(Platform::CurrentThreadId()) + "/comm");
  // The kernel ends the comm file with a newline that is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST(SystemUtilsTest, SetThreadNameShowsTheHeadInProcAndKeepsTheFullName) {
  struct Case {
    std::string name;
    std::string kernel;
  };
  // Linux keeps at most 15 bytes of a thread name. In the last row 14 letters are followed by a
  // two-byte character on bytes 15 and 16, so only the 14 letters remain.
  const Case cases[] = {
      {"Korvan Connection Worker", "Korvan Connecti"},
      {"short", "short"},
      // "e-acute" would straddle byte 15: the cut falls before it
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    std::string kernel, full, otherThread = "unset";
    // The naming happens on a thread of its own, so the thread running the tests keeps its name.
    std::thread worker([&] {
      SetThreadName(c.name);
      kernel = KernelNameOfThisThread();
      full = GetThreadName();
      // A thread started by the named one has no full name itself. The initial "unset" proves that
      // this inner thread really wrote its answer.
      std::thread([&] { otherThread = GetThreadName(); }).join();
    });
    // The strings are written by the worker, so they may be read only after the join.
    worker.join();
    EXPECT_EQ(kernel, c.kernel);
    EXPECT_EQ(full, c.name);
    EXPECT_EQ(otherThread, "");
  }
}

// ---- stored passwords ----------------------------------------------------------------------

TEST(SystemUtilsTest, UnscramblePassword) {
  struct Case {
    std::string stored;
    std::string password;
  };
  // The prefix is accepted in either case but needs its colon: "PW" and "PX:C4C6C4" come back as
  // stored. In "PW:C4C6C4" the pair C4 gives "a" in first place and "c" in third, so the mask
  // depends on the position. A single digit makes no pair, hence "PW:C" is empty.
  const Case cases[] = {
      {"secret", "secret"},
      {"", ""},
      {"PW", "PW"},
      {"PX:C4C6C4", "PX:C4C6C4"},
      {"PW:C4C6C4", "abc"},
      {"pw:c4c6c4", "abc"},
      {"Pw:C4C6C4D", "abc"},  // an odd last digit is ignored
      {"PW:", ""},
      {"PW:C", ""},
      {"PW:F6C1C4D4C4D4829B", "Secret!9"},
      {"PW:660D", "\xC3\xA9"},  // the UTF-8 bytes of e-acute
      {"PW:4C", "\xC3\xA9"},    // a lone Latin-1 byte E9 is e-acute too
      {"PW:zz", "\xC2\xA5"},    // non-digits count as 0: 00 ^ mask = A5, read as Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnscramblePassword(c.stored), c.password) << c.stored;
  }
}

}  // namespace
}  // namespace KORVAN::VCM
