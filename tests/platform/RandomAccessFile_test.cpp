/*
 * Drives the POSIX file system and the fault-injecting one through the same interface: files are
 * opened by path, then read, written, resized and locked at explicit offsets. The fault tests arm
 * a failure or simulate a power loss and then read the files again to see what is left. There the
 * order of writes, file syncs and folder syncs decides the outcome, since file data and folder
 * entries become durable separately. The last test covers the memory load percentage taken from
 * meminfo text.
 */
#include "platform/RandomAccessFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/CFaultInjectingFileSystem.h"
#include "platform/MemoryLoad.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

using KORVAN::Test::TempDir;
using Fault = CFaultInjectingFileSystem::Fault;

// Opens existing files only, so looking at a path never creates it. The marker text keeps a
// missing file apart from an empty one, which gives an empty string.
std::string ReadAll(IFileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, true);
  if (!file) return "<missing>";
  std::string text(static_cast<std::size_t>(file->GetSize()), '\0');
  file->ReadAt(0, text.data(), text.size());
  return text;
}

TEST(RandomAccessFileTest, OpenExistingOnlyDoesNotCreate) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  IFileSystem& fs = GetPosixFileSystem();
  EXPECT_EQ(fs.Open(path, true), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs.Exists(path));
  // The returned handle is a temporary and closes at the end of the statement; the file it made
  // stays.
  ASSERT_NE(fs.Open(path, false), nullptr);
  EXPECT_TRUE(fs.Exists(path));
  // The engine's files are databases: the creating account's alone.
  EXPECT_EQ(KORVAN::Test::FileMode(path), 0600u);
}

// A file opened for reading only is read, and held shared beside other readers, never written
// or resized, never made; the same holds through the fault-injecting file system.
TEST(RandomAccessFileTest, AFileOpenedForReadingIsNeverWrittenOrMade) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  CFaultInjectingFileSystem faulty;
  // Both rounds use the same path: the first creates the file, the second finds it and writes the
  // same four bytes again.
  for (IFileSystem* fs : std::vector<IFileSystem*>{&GetPosixFileSystem(), &faulty}) {
    EXPECT_EQ(fs->OpenForReading((dir / "missing").string()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs->Exists((dir / "missing").string()));
    ASSERT_NE(fs->Open(path, false)->WriteAt(0, "abcd", 4), -1);
    auto reader = fs->OpenForReading(path);
    ASSERT_NE(reader, nullptr);
    char buffer[4] = {};
    EXPECT_EQ(reader->ReadAt(0, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(reader->WriteAt(0, "xy", 2), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(reader->SetSize(1));
    EXPECT_TRUE(reader->TryShareRange(0, 1024));
    // The first reader still holds its share of the same range, so this succeeds only if shared
    // locks do not exclude each other.
    EXPECT_TRUE(fs->OpenForReading(path)->TryShareRange(0, 1024));
    EXPECT_EQ(ReadAll(*fs, path), "abcd");
  }
}

TEST(RandomAccessFileTest, PositionedTransfersAndSize) {
  TempDir dir;
  auto file = GetPosixFileSystem().Open((dir / "f").string(), false);
  ASSERT_NE(file, nullptr);
  // Writing at offset 4 of an empty file leaves a gap: bytes 0 to 3 read as zeros and the size
  // becomes 4 + 4 = 8.
  ASSERT_EQ(file->WriteAt(4, "abcd", 4), 4);
  EXPECT_EQ(file->GetSize(), 8);
  char buffer[16] = {};
  EXPECT_EQ(file->ReadAt(0, buffer, sizeof buffer), 8);  // short at the end of the file
  // The explicit length is needed because a string made from the literal alone would end at its
  // first zero byte.
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0\0\0abcd", 8));
  // Reading wholly past the end gives a count of 0, not the -1 of a failure.
  EXPECT_EQ(file->ReadAt(100, buffer, 4), 0);
  ASSERT_TRUE(file->SetSize(2));
  EXPECT_EQ(file->GetSize(), 2);
  EXPECT_TRUE(file->Sync());
}

// OFD locks belong to the open file description, so a second open in the same process is
// refused as another process would be; closing the first open frees the range.
TEST(RandomAccessFileTest, HeaderLockRefusesSecondOpenUntilReleased) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  IFileSystem& fs = GetPosixFileSystem();
  auto first = fs.Open(path, false);
  auto second = fs.Open(path, true);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->TryLockRange(0, 1024));
  EXPECT_FALSE(second->TryLockRange(0, 1024));
  // Byte 1023 is the last one of the locked range, so an overlap of a single byte is enough to be
  // refused.
  EXPECT_FALSE(second->TryLockRange(1023, 1));
  EXPECT_TRUE(second->TryLockRange(1024, 10));  // outside the header
  ASSERT_TRUE(first->UnlockRange(0, 1024));
  EXPECT_TRUE(second->TryLockRange(0, 1024));
  // The second open has to let go first, or the first could not take the range again for the
  // closing check below.
  ASSERT_TRUE(second->UnlockRange(0, 1024));
  ASSERT_TRUE(first->TryLockRange(0, 1024));
  first.reset();
  EXPECT_TRUE(second->TryLockRange(0, 1024));
}

TEST(FaultInjectingFileSystemTest, WriteFaults) {
  struct Case {
    Fault fault;
    std::int64_t first;   // result of the faulty write of 8 bytes
    std::int64_t second;  // result of the write after it
    int error;            // errno after a failed write
  } cases[] = {
      {Fault::kError, -1, 8, EIO},
      {Fault::kShortWrite, 4, 8, 0},
      {Fault::kDiskFull, 4, -1, ENOSPC},
  };
  for (const Case& c : cases) {
    TempDir dir;
    CFaultInjectingFileSystem fs;
    auto file = fs.Open((dir / "f").string(), false);
    ASSERT_NE(file, nullptr);
    // Writes are counted from 1, so the first passes and the second meets the fault. An error or a
    // short write strikes once, while a full disk takes 4 of the 8 bytes and then refuses the next
    // write.
    fs.FailWrite(2, c.fault);
    EXPECT_EQ(file->WriteAt(0, "abcdefgh", 8), 8);
    // A successful call need not reset errno, so it is cleared to keep an older value from passing
    // the check.
    errno = 0;
    EXPECT_EQ(file->WriteAt(8, "ABCDEFGH", 8), c.first);
    if (c.first < 0) {
      EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    EXPECT_EQ(file->WriteAt(16, "12345678", 8), c.second);
    if (c.second < 0) {
      EXPECT_EQ(errno, c.error);
    }
    // Ends the full-disk state as well, so the next write goes through in each case.
    fs.ClearFaults();
    EXPECT_EQ(file->WriteAt(24, "z", 1), 1);
    // Failed and shortened writes count too: one good, one faulty, one after it and one after
    // clearing.
    EXPECT_EQ(fs.GetWriteCount(), 4u);
  }
}

TEST(FaultInjectingFileSystemTest, PowerLossDropsUnsyncedWritesOnly) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  const std::string other = (dir / "g").string();
  CFaultInjectingFileSystem fs;
  {
    // Both handles close at the end of this block without a further sync, so closing alone must
    // not make the later writes durable.
    auto file = fs.Open(path, false);
    auto second = fs.Open(other, false);
    ASSERT_TRUE(file && second);
    ASSERT_EQ(file->WriteAt(0, "committed", 9), 9);
    ASSERT_TRUE(file->Sync());
    ASSERT_EQ(file->WriteAt(0, "COMM", 4), 4);    // overwrites synced bytes
    ASSERT_EQ(file->WriteAt(20, "tail", 4), 4);   // grows the file
    // The file now reads "COMMit"; the loss has to undo the overwrite, the growth and the cut
    // together to bring back "committed".
    ASSERT_TRUE(file->SetSize(6));                // cuts synced bytes
    ASSERT_EQ(second->WriteAt(0, "lost", 4), 4);  // never synced at all
  }
  fs.SimulatePowerLoss();
  EXPECT_EQ(ReadAll(fs, path), "committed");
  // Empty rather than missing: folder entries are not tracked in this test, so the file stays and
  // only its unsynced bytes go.
  EXPECT_EQ(ReadAll(fs, other), "");
}

TEST(FaultInjectingFileSystemTest, PowerLossLosesFolderEntriesNotSynced) {
  TempDir dir;
  const std::string folder = dir.Path().string();
  const auto path = [&](const char* name) { return (dir / name).string(); };
  CFaultInjectingFileSystem fs;
  // Syncs the data of each file it writes, so whatever the power loss takes later is due to the
  // folder entry alone.
  const auto write = [&](const char* name, const char* text) {
    auto file = fs.Open(path(name), false);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->SetSize(0));
    ASSERT_EQ(file->WriteAt(0, text, std::char_traits<char>::length(text)),
              static_cast<std::int64_t>(std::char_traits<char>::length(text)));
    ASSERT_TRUE(file->Sync());
  };
  write("kept", "old");        // made before tracking: its entry counts as durable
  write("replaced", "first");  // likewise
  fs.TrackFolderEntries();
  write("synced", "s");
  ASSERT_TRUE(fs.SyncFolder(folder));
  write("created", "c");  // synced data, folder not synced
  // Takes the place of an existing file, so the loss must restore two names: the old one and the
  // one it replaced.
  ASSERT_TRUE(fs.Rename(path("synced"), path("replaced")));
  ASSERT_TRUE(fs.Remove(path("kept")));
  // Before the loss the running program already sees the rename, though the folder has not been
  // synced since.
  EXPECT_EQ(ReadAll(fs, path("replaced")), "s");
  EXPECT_EQ(fs.GetFolderSyncCount(), 1u);

  fs.SimulatePowerLoss();
  // The file is gone although its data was synced, because its name never became durable.
  EXPECT_EQ(ReadAll(fs, path("created")), "<missing>");
  EXPECT_EQ(ReadAll(fs, path("synced")), "s");
  EXPECT_EQ(ReadAll(fs, path("replaced")), "first");
  EXPECT_EQ(ReadAll(fs, path("kept")), "old");

  // Once the folder is synced the same changes survive.
  write("created", "c");
  ASSERT_TRUE(fs.Rename(path("synced"), path("replaced")));
  ASSERT_TRUE(fs.Remove(path("kept")));
  ASSERT_TRUE(fs.SyncFolder(folder));
  fs.SimulatePowerLoss();
  EXPECT_EQ(ReadAll(fs, path("created")), "c");
  EXPECT_EQ(ReadAll(fs, path("synced")), "<missing>");
  EXPECT_EQ(ReadAll(fs, path("replaced")), "s");
  EXPECT_EQ(ReadAll(fs, path("kept")), "<missing>");
}

TEST(RandomAccessFileTest, RenameAndFolderSync) {
  TempDir dir;
  IFileSystem& fs = GetPosixFileSystem();
  const std::string from = (dir / "a").string();
  const std::string to = (dir / "b").string();
  ASSERT_NE(fs.Open(from, false), nullptr);
  EXPECT_TRUE(fs.Rename(from, to));
  EXPECT_FALSE(fs.Exists(from));
  EXPECT_TRUE(fs.Exists(to));
  // The first rename used up the source name, so repeating it finds nothing to move.
  EXPECT_FALSE(fs.Rename(from, to));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(fs.SyncFolder(FolderOf(to)));
  EXPECT_FALSE(fs.SyncFolder((dir / "missing").string()));
  EXPECT_EQ(FolderOf(to), dir.Path().string());
  // A bare name lies in the current folder, and a name directly under the root keeps the slash
  // instead of giving an empty folder.
  EXPECT_EQ(FolderOf("name"), ".");
  EXPECT_EQ(FolderOf("/name"), "/");
}

TEST(MemoryLoadTest, ParsesMeminfo) {
  // The load is the share not available: (1000 - 250) / 1000 gives 75. MemFree must be ignored, as
  // its 5 kB would give about 99.
  EXPECT_EQ(ParseMemoryLoad("MemTotal:  1000 kB\nMemFree: 5 kB\nMemAvailable:  250 kB\n"), 75);
  EXPECT_EQ(ParseMemoryLoad("MemTotal: 1000 kB\nMemAvailable: 1000 kB\n"), 0);
  EXPECT_EQ(ParseMemoryLoad("MemTotal: 1000 kB\n"), std::nullopt);
  // A total of zero has no percentage, so it gives no value, like a missing field, instead of a
  // division by zero.
  EXPECT_EQ(ParseMemoryLoad("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  // Reads the live machine, so only the range can be checked.
  const int load = GetMemoryLoadPercent();
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace
}  // namespace KORVAN::Platform
