#include "platform/System.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

namespace fs = std::filesystem;
using KORVAN::Test::FileMode;
using KORVAN::Test::ReadFileText;
using TempDir = KORVAN::Test::TempDir;

// The machines this runs on resolve their own name (through /etc/hosts at least); the
// official name's first label is the host name's.
TEST(SystemTest, CanonicalHostNameResolvesTheHostName) {
  char shortName[256] = {};
  ASSERT_EQ(::gethostname(shortName, sizeof shortName - 1), 0);
  const auto name = GetCanonicalHostName();
  // A machine whose own name does not resolve (no entry in /etc/hosts, no DNS) has no
  // canonical name; callers then fall back to the plain host name.
  if (!name.has_value()) GTEST_SKIP() << "the host name does not resolve on this machine";
  const std::string host = shortName;
  EXPECT_EQ(name->substr(0, name->find('.')), host.substr(0, host.find('.')));
}

TEST(SystemTest, RandomBytesFillTheWholeBufferAndDiffer) {
  // 64 KiB spans more than one getrandom call on some kernels.
  std::vector<std::uint8_t> a(65536), b(65536);
  ASSERT_TRUE(GetRandomBytes(a.data(), a.size()));
  ASSERT_TRUE(GetRandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // A buffer left untouched would stay zero at its end.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 32, a.end()), std::vector<std::uint8_t>(32, 0));
}

TEST(SystemTest, KernelThreadNameIsVisibleInProc) {
  std::string comm;
  bool set = false, tooLong = true;
  std::thread worker([&] {
    set = SetKernelThreadName("kvn-test-worker");  // exactly 15 bytes
    tooLong = SetKernelThreadName("sixteen-bytes-xx");
    comm = ReadFileText("/proc/self/task/" + std::to_string(CurrentThreadId()) + "/comm");
  });
  worker.join();
  EXPECT_TRUE(set);
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(comm, "kvn-test-worker\n");
}

TEST(SystemTest, ErrorMessages) {
  EXPECT_EQ(GetErrorMessage(ENOENT), std::optional<std::string>("No such file or directory"));
  EXPECT_EQ(GetErrorMessage(100000), std::nullopt);
  errno = ENOSPC;
  EXPECT_EQ(GetLastErrorCode(), ENOSPC);
}

TEST(SystemTest, TempFolderFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/some/where//", 1);
  EXPECT_EQ(GetTempFolder(), "/some/where");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(GetTempFolder(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(GetTempFolder(), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(SystemTest, CreateNewFileNeverOpensAnExistingName) {
  TempDir dir;
  const std::string path = (dir / "new").string();
  EXPECT_EQ(CreateNewFile(path), CreateResult::kCreated);
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(CreateNewFile(path), CreateResult::kExists);

  // A dangling link is an existing name: the file it points to is not created.
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(CreateNewFile((dir / "link").string()), CreateResult::kExists);
  EXPECT_FALSE(fs::exists(dir / "target"));

  EXPECT_EQ(CreateNewFile((dir / "missing" / "f").string()), CreateResult::kFailed);
  EXPECT_EQ(GetLastErrorCode(), ENOENT);
}

TEST(SystemTest, CreateNewDirectoryReportsTakenNames) {
  TempDir dir;
  const std::string path = (dir / "d").string();
  EXPECT_EQ(CreateNewDirectory(path, 0700), CreateResult::kCreated);
  EXPECT_EQ(FileMode(path) & 0077, 0u);
  EXPECT_EQ(CreateNewDirectory(path, 0700), CreateResult::kExists);
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(CreateNewDirectory((dir / "link").string(), 0700), CreateResult::kExists);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(SystemTest, CreateFileFromTemplate) {
  TempDir dir;
  const auto path = CreateFileFromTemplate((dir / "korvanXXXXXX").string());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).filename().string().size(), 12u);
  EXPECT_EQ(fs::path(*path).filename().string().rfind("korvan", 0), 0u);
  EXPECT_EQ(FileMode(*path), 0600u);
  EXPECT_EQ(CreateFileFromTemplate((dir / "no-placeholder").string()), std::nullopt);
}

TEST(SystemTest, CreateDirectoryFromTemplateMakesDistinctPrivateFolders) {
  TempDir dir;
  const auto first = CreateDirectoryFromTemplate((dir / "QMergeXXXXXX").string());
  const auto second = CreateDirectoryFromTemplate((dir / "QMergeXXXXXX").string());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const std::string& path : {*first, *second}) {
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(fs::path(path).filename().string().rfind("QMerge", 0), 0u);
    EXPECT_EQ(FileMode(path), 0700u);
  }
  EXPECT_EQ(CreateDirectoryFromTemplate((dir / "no-placeholder").string()), std::nullopt);
  EXPECT_EQ(CreateDirectoryFromTemplate((dir / "missing" / "QMergeXXXXXX").string()), std::nullopt);
}

// The limit is the soft one as it stands now, and the count follows the descriptors opened.
TEST(SystemTest, DescriptorLimitAndCountFollowTheProcess) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const std::uint64_t open = CountOpenDescriptors();
  ASSERT_GT(open, 2u);
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(CountOpenDescriptors(), open + 1);
  ::close(extra);
  EXPECT_EQ(CountOpenDescriptors(), open);

  rlimit lowered = original;
  lowered.rlim_cur = open + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(GetDescriptorLimit(), open + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(GetDescriptorLimit(), original.rlim_cur);
  }
}

}  // namespace
}  // namespace KORVAN::Platform
