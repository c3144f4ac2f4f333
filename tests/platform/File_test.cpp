/*
 * Exercises the file functions on real files in a temporary folder, passing one open descriptor
 * from call to call. Reads, writes and truncation share the descriptor's position, so the order of
 * calls decides which bytes are returned, replaced or cut. Results are judged by returned counts,
 * by the file's text read back through its path, and by the system error, which is fetched
 * straight after the failing call, before a later one can replace it.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/System.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

using KORVAN::Test::ReadFileText;
using KORVAN::Test::TempDir;

TEST(FileTest, WriteKeepsOldBytesUntilTruncated) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  int fd = OpenFileForWriting(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFile(fd, "0123456789", 10));
  ASSERT_TRUE(CloseFile(fd));

  // Reopened: the position is at the start and the file is not cut.
  fd = OpenFileForWriting(path);
  ASSERT_GE(fd, 0);
  // Replaces bytes 0 and 1 and moves the position to 2; the eight bytes behind it stay.
  ASSERT_TRUE(WriteFile(fd, "ab", 2));
  EXPECT_EQ(ReadFileText(dir / "f"), "ab23456789");
  // Cuts at the current position, 2. Without this step a shorter rewrite would keep the tail of
  // the older content.
  ASSERT_TRUE(TruncateFileAtPosition(fd));
  ASSERT_TRUE(CloseFile(fd));
  EXPECT_EQ(ReadFileText(dir / "f"), "ab");
}

TEST(FileTest, ReadFillsTheBufferUntilTheEnd) {
  TempDir dir;
  const std::string path = (dir / "r").string();
  int fd = OpenFileForWriting(path);
  ASSERT_TRUE(WriteFile(fd, "hello world", 11));
  ASSERT_TRUE(CloseFile(fd));

  fd = OpenFileForReading(path);
  ASSERT_GE(fd, 0);
  char buffer[8];
  // Eleven bytes through a buffer of eight arrive as 8, then 3, then 0. The end of the file is a
  // count of zero, distinct from an empty optional.
  EXPECT_EQ(ReadFile(fd, buffer, 8), std::optional<std::size_t>(8));
  EXPECT_EQ(ReadFile(fd, buffer, 8), std::optional<std::size_t>(3));
  EXPECT_EQ(std::string(buffer, 3), "rld");
  EXPECT_EQ(ReadFile(fd, buffer, 8), std::optional<std::size_t>(0));
  ASSERT_TRUE(SeekFileToStart(fd));
  EXPECT_EQ(ReadFile(fd, buffer, 5), std::optional<std::size_t>(5));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_TRUE(GetFileModificationTime(fd).has_value());
  ASSERT_TRUE(CloseFile(fd));
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileTest, FailuresReportTheSystemError) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  EXPECT_LT(OpenFileForReading(missing), 0);
  EXPECT_EQ(GetLastErrorCode(), ENOENT);
  // The folder "no" does not exist: opening for writing makes a missing file, but not the folder
  // above it.
  EXPECT_LT(OpenFileForWriting((dir / "no" / "f").string()), 0);
  EXPECT_EQ(GetLastErrorCode(), ENOENT);
  EXPECT_FALSE(RemoveFile(missing));
  // On Linux this device opens normally and refuses written bytes with ENOSPC, so a full disk is
  // tested without filling one.
  if (std::filesystem::exists("/dev/full")) {
    const int fd = OpenFileForWriting("/dev/full");
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(WriteFile(fd, "x", 1));
    EXPECT_EQ(GetLastErrorCode(), ENOSPC);
    CloseFile(fd);
  }
}

// A widened pipe takes that many bytes before its writer has to wait; a file is not a pipe.
TEST(FileTest, AWidenedPipeHoldsTheBytesAsked) {
  constexpr std::size_t kWide = std::size_t{1} << 20;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_TRUE(WidenPipeBuffer(ends[1], kWide));
  // Nobody reads from this pipe, so a blocking write would wait for ever once it is full.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  std::size_t held = 0;
  // Counts whole blocks only and ends at the first refused or partial write; reaching kWide takes
  // 256 blocks of 4096 bytes.
  while (::write(ends[1], block.data(), block.size()) == static_cast<ssize_t>(block.size()))
    held += block.size();
  EXPECT_GE(held, kWide);
  ::close(ends[0]);
  ::close(ends[1]);

  TempDir dir;
  const int fd = OpenFileForWriting((dir / "f").string());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WidenPipeBuffer(fd, kWide));
  CloseFile(fd);
}

TEST(FileTest, ModificationTimeIsSetAndRead) {
  TempDir dir;
  const int fd = OpenFileForWriting((dir / "m").string());
  ASSERT_GE(fd, 0);
  // The nonzero nanoseconds show that the part below a second survives the round trip too.
  const timespec when{1600000000, 123000000};
  ASSERT_TRUE(SetFileModificationTime(fd, when));
  const auto got = GetFileModificationTime(fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->tv_sec, when.tv_sec);
  EXPECT_EQ(got->tv_nsec, when.tv_nsec);
  CloseFile(fd);
}

// A file's version tells a file that is still the one it was from one whose content time moved
// or that another file took the place of; a missing path has none.
TEST(FileTest, AFileVersionChangesWithTheModificationTimeAndWithAReplacement) {
  TempDir dir;
  const std::string path = (dir / "v").string();
  EXPECT_FALSE(GetFileVersion(path).has_value());
  EXPECT_FALSE(PathExists(path));
  int fd = OpenFileForWriting(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetFileModificationTime(fd, {1600000000, 0}));
  const std::optional<TFileVersion> first = GetFileVersion(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(GetFileVersion(path) == first);

  // One microsecond later within the same second, so a version built from whole seconds would miss
  // the change.
  ASSERT_TRUE(SetFileModificationTime(fd, {1600000000, 1000}));
  EXPECT_FALSE(GetFileVersion(path) == first);
  // Putting the time back restores the first version, so the version must not depend on when the
  // time was set.
  ASSERT_TRUE(SetFileModificationTime(fd, {1600000000, 0}));
  EXPECT_TRUE(GetFileVersion(path) == first);
  CloseFile(fd);

  // Another file with the same time put in its place.
  const std::string other = (dir / "w").string();
  fd = OpenFileForWriting(other);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SetFileModificationTime(fd, {1600000000, 0}));
  CloseFile(fd);
  // Both files are empty and carry the same time, so only the file's identity can differ. They
  // exist side by side until the rename, which keeps the second from reusing the first one's inode
  // number.
  std::filesystem::rename(other, path);
  EXPECT_FALSE(GetFileVersion(path) == first);
}

}  // namespace
}  // namespace KORVAN::Platform
