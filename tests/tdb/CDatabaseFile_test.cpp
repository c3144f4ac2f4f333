/*
 * Checks the locking, reading, writing and syncing rules of a single database file, using real
 * files in a temporary folder. The lock tests put several objects on one path, and a manual clock
 * passed in through TEnvironment lets retry pauses pass without waiting. The data tests write
 * known bytes and read them back, with counters showing whether a map, a range lock or a system
 * sync was involved. Faults come from a replacement file system in the same TEnvironment and are
 * matched by error code, 0 meaning that nothing was raised. Open's second argument decides about a
 * missing file: false makes it, true makes Open fail.
 */
#include "tdb/CDatabaseFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/CFaultInjectingFileSystem.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/EDatabaseError.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/SyncCounter.h"

namespace KORVAN::TDB {
namespace {

using Fakes::ErrorCodeOf;

using KORVAN::Test::CManualClock;
using KORVAN::Test::TempDir;
using Fault = Platform::CFaultInjectingFileSystem::Fault;

// The parent holds the lock while a forked child tries for it, so the refusal is seen across a
// real process boundary. The parent must lock before the fork, or the child could win.
TEST(DatabaseFileTest, SecondProcessLockFailsAfterTenTries) {
  TempDir dir;
  const std::string path = (dir / "db.tdf").string();
  CDatabaseFile file;
  ASSERT_TRUE(file.Open(path, false));
  ASSERT_TRUE(file.Lock());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's lock tries pause on a clock of its own, so the 5 seconds pass at once.
    CManualClock clock;
    // The start is kept because the clock need not begin at zero; what counts is the time that
    // passes during Lock.
    const std::int64_t start = clock.MonotonicMilliseconds();
    CDatabaseFile other(TEnvironment{&Platform::GetPosixFileSystem(), &clock});
    // Test assertions made in the child would not count in the parent, so each failed check sets a
    // bit of its own in the exit status. A status of 12, for example, is 4 + 8: the wrong number
    // of pauses and the wrong total time.
    int status = 0;
    if (!other.Open(path, true)) status |= 1;
    if (other.Lock()) status |= 2;
    // Ten pauses adding up to 5000 ms come to 500 ms a try on average; both numbers are fixed, so
    // a change of either the count or the length shows.
    if (clock.GetSleepCount() != 10) status |= 4;
    if (clock.MonotonicMilliseconds() - start != 5000) status |= 8;
    if (other.IsReleased()) status |= 16;
    // _exit ends the child without running destructors or the rest of the test program, so its
    // copies of dir and file do nothing to what the parent still uses.
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning just for a child that ended normally; a crash is caught here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Classic POSIX record locks do not conflict within one process, so a lock built on them alone
// would let the second object in. Opening the file stays allowed; it is Lock that refuses until
// the first object unlocks.
TEST(DatabaseFileTest, SecondOpenInTheSameProcessIsRefusedToo) {
  TempDir dir;
  const std::string path = (dir / "db.tdf").string();
  CManualClock clock;
  const TEnvironment environment{&Platform::GetPosixFileSystem(), &clock};
  CDatabaseFile first(environment);
  CDatabaseFile second(environment);
  ASSERT_TRUE(first.Open(path, false));
  ASSERT_TRUE(first.Lock());
  ASSERT_TRUE(second.Open(path, true));
  EXPECT_FALSE(second.Lock());
  first.Unlock();
  EXPECT_TRUE(first.IsReleased());
  EXPECT_TRUE(second.Lock());
  EXPECT_FALSE(second.IsReleased());
}

// Readers hold a file shared beside each other, never beside its writer, which a reader learns at
// its first try; a reader's file is opened for reading only and never written.
TEST(DatabaseFileTest, ReadersStandTogetherAndKeepTheWriterOut) {
  TempDir dir;
  const std::string path = (dir / "db.tdf").string();
  CManualClock clock;
  const TEnvironment environment{&Platform::GetPosixFileSystem(), &clock};
  CDatabaseFile writer(environment), first(environment), second(environment);
  ASSERT_TRUE(writer.Open(path, false));
  ASSERT_TRUE(writer.TryLock());
  writer.Write(0, "abc", 3);
  EXPECT_EQ(ErrorCodeOf([&] { first.OpenShared(path); }), 1077);
  // The failed shared open leaves the object closed, and the same object opens the file once the
  // writer has closed it.
  EXPECT_FALSE(first.IsOpen());
  writer.Close();
  first.OpenShared(path);
  second.OpenShared(path);
  EXPECT_TRUE(first.HasSharedLock());
  EXPECT_EQ(ErrorCodeOf([&] { first.Write(0, "xyz", 3); }), 1054);
  EXPECT_EQ(ErrorCodeOf([&] { second.Truncate(); }), 1061);
  first.Sync();  // nothing to make durable
  char bytes[3] = {};
  // Reading back "abc" also shows that the refused write of "xyz" through the other reader changed
  // nothing.
  ASSERT_EQ(second.Read(0, bytes, 3), 3u);
  EXPECT_EQ(std::string(bytes, 3), "abc");

  CDatabaseFile next(environment);
  ASSERT_TRUE(next.Open(path, true));
  EXPECT_FALSE(next.TryLock());
  first.Close();
  EXPECT_FALSE(next.TryLock());  // the last reader still holds it
  second.Close();
  EXPECT_TRUE(next.TryLock());
  next.Write(3, "d", 1);
  // A file that is not there is named with the system's reason.
  CDatabaseFile missing(environment);
  // ErrorCodeOf would give just the number; the whole text is compared here, so the exception is
  // caught by hand.
  try {
    missing.OpenShared((dir / "none.tdf").string());
    ADD_FAILURE() << "opened";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1063] Failed to open file for reading: No such file or "
              "directory (" +
                  (dir / "none.tdf").string() + ":)");
  }
}

// A reader's mapped file reads as pread reads it: whole ranges, a range that runs past the end
// cut short there, nothing past the end. Bytes the file gains after the map was made are read
// through a new map of it.
TEST(DatabaseFileTest, AReadersMapReadsAsTheFileAndFollowsItsGrowth) {
  TempDir dir;
  const std::string path = (dir / "db.tbf").string();
  std::string bytes(3 * 4096, '\0');
  // The pattern repeats after 251 bytes, which does not divide 4096, so a read from the wrong page
  // shows: offset 0 holds 0, while offset 4096 holds 4096 * 7 % 251 = 58.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  // The temporary stream is closed at the end of the statement, so all 12288 bytes are in the file
  // before it is mapped.
  std::ofstream(path, std::ios::binary) << bytes;
  CManualClock clock;
  CDatabaseFile file(TEnvironment{&Platform::GetPosixFileSystem(), &clock});
  file.OpenShared(path);
  file.MapForReading();
  ASSERT_TRUE(file.IsMapped());
  struct TCase {
    std::uint64_t offset;
    std::size_t count;
    std::size_t got;
    bool fromMap;
  };
  const auto check = [&](const TCase& c) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
    // The counter runs on over all cases, so the check takes the difference made by this one read.
    const std::uint64_t mappedBefore = file.GetMappedReadCountForTesting();
    std::string out(c.count, '?');
    ASSERT_EQ(file.Read(c.offset, out.data(), c.count), c.got);
    EXPECT_EQ(out.substr(0, c.got), bytes.substr(c.offset, c.got));
    EXPECT_EQ(file.GetMappedReadCountForTesting() - mappedBefore, c.fromMap ? 1u : 0u);
  };
  // The file ends at 12288. The read of 8192 bytes at 8192 would end at 16384, so it yields 4096
  // bytes and does not count as a mapped read; the read starting right at the end yields 0.
  const TCase before[] = {
      {0, 4096, 4096, true},         {4096, 512, 512, true},     {3 * 4096 - 512, 512, 512, true},
      {2 * 4096, 8192, 4096, false}, {3 * 4096, 4096, 0, false},
  };
  for (const TCase& c : before) check(c);

  // Another program appends two pages.
  std::string more(2 * 4096, '\0');
  for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<char>(i * 13 % 241);
  std::ofstream(path, std::ios::binary | std::ios::app) << more;
  bytes += more;
  // The file now ends at 20480. The first case repeats the offset that gave 0 bytes before, so it
  // is the read that meets the outgrown map; the last again runs past the end and gets 4096 bytes
  // unmapped.
  const TCase after[] = {
      {3 * 4096, 4096, 4096, true},
      {2 * 4096, 8192, 8192, true},
      {0, 4096, 4096, true},
      {4 * 4096, 8192, 4096, false},
  };
  for (const TCase& c : after) check(c);
  EXPECT_TRUE(file.IsMapped());

  file.Close();
}

// A failed Open still keeps the name, and the existing-only choice holds for the Lock that
// follows: it fails too and leaves no new file behind.
TEST(DatabaseFileTest, LockOpensTheKeptNameExistingOnly) {
  TempDir dir;
  CDatabaseFile file;
  EXPECT_FALSE(file.Open((dir / "missing").string(), true));
  EXPECT_EQ(file.GetFileName(), (dir / "missing").string());
  EXPECT_FALSE(file.Lock());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(DatabaseFileTest, UnlockTwiceRaises1051) {
  TempDir dir;
  const std::string path = (dir / "db.tdf").string();
  CDatabaseFile file;
  ASSERT_TRUE(file.Open(path, false));
  ASSERT_TRUE(file.Lock());
  file.Unlock();
  try {
    file.Unlock();
    ADD_FAILURE() << "second unlock accepted";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetCode(), 1051);
    // rfind with position 0 tests for a prefix, which leaves the system's own reason after it
    // open.
    EXPECT_EQ(error.GetMessageText().rfind("[TDB1051] Failed to unlock file: ", 0), 0u);
    EXPECT_EQ(error.GetFirstContext(), path);
    EXPECT_EQ(error.GetSecondContext(), "");
  }
}

// The counter adds up over the object's life. While the file is locked, a write at 1024 takes no
// range lock and one at 1025 takes the first; after Unlock the write and the read at 0 take one
// each, giving 3.
TEST(DatabaseFileTest, RangeLocksPastTheHeaderOrWhenReleased) {
  TempDir dir;
  CDatabaseFile file;
  ASSERT_TRUE(file.Open((dir / "db.tdf").string(), false));
  ASSERT_TRUE(file.Lock());
  const char byte = 'x';
  file.Write(1024, &byte, 1);
  EXPECT_EQ(file.GetRangeLockCountForTesting(), 0u);
  file.Write(1025, &byte, 1);
  EXPECT_EQ(file.GetRangeLockCountForTesting(), 1u);
  file.Unlock();
  file.Write(0, &byte, 1);
  char in = 0;
  EXPECT_EQ(file.Read(0, &in, 1), 1u);
  EXPECT_EQ(file.GetRangeLockCountForTesting(), 3u);
}

// Truncate sets a fixed size of 64 KiB in both directions: 1 MiB shrinks to it and 4096 bytes grow
// to it. A read at 65532 therefore finds 4 of the 8 bytes asked for.
TEST(DatabaseFileTest, TruncateSizesAndOffsets) {
  TempDir dir;
  CDatabaseFile file;
  ASSERT_TRUE(file.Open((dir / "db.tlf").string(), false));
  ASSERT_TRUE(file.Lock());
  const std::vector<char> mebibyte(1 << 20, 'a');
  file.Write(0, mebibyte.data(), mebibyte.size());
  EXPECT_EQ(file.GetSize(), 1u << 20);
  file.Truncate();
  EXPECT_EQ(file.GetSize(), 65536u);
  EXPECT_TRUE(file.HasOffset(65535));
  EXPECT_FALSE(file.HasOffset(65536));
  char buffer[8];
  EXPECT_EQ(file.Read(65536, buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.Read(65532, buffer, sizeof buffer), 4u);

  // The same object moves on to another file without a Close in between.
  ASSERT_TRUE(file.Open((dir / "small.tlf").string(), false));
  file.Write(0, mebibyte.data(), 4096);
  file.Truncate();
  EXPECT_EQ(file.GetSize(), 65536u);
}

TEST(DatabaseFileTest, ShortWriteIsContinuedFullDiskRaises1054) {
  TempDir dir;
  Platform::CFaultInjectingFileSystem fs;
  const std::string path = (dir / "db.tdf").string();
  CDatabaseFile file(TEnvironment{&fs, &Platform::GetSystemClock()});
  ASSERT_TRUE(file.Open(path, false));
  const std::string committed(4096, 'c');
  file.Write(0, committed.data(), committed.size());
  // This sync fixes the state that the power loss at the end returns to: one page of 'c'.
  file.Sync();

  // The fault hits the next write, which stores a part of the page; Write has to go on with the
  // remainder, so the caller sees neither an error nor a gap.
  fs.FailWrite(1, Fault::kShortWrite);
  const std::string page(4096, 'p');
  file.Write(4096, page.data(), page.size());
  std::string back(4096, '\0');
  ASSERT_EQ(file.Read(4096, back.data(), back.size()), 4096u);
  EXPECT_EQ(back, page);

  struct Case {
    Fault fault;
    int code;
  } cases[] = {{Fault::kDiskFull, 1054}, {Fault::kError, 1054}};
  // These failing writes aim at the synced page itself, so the last comparison also covers bytes a
  // failed write may have left there.
  for (const Case& c : cases) {
    fs.FailWrite(1, c.fault);
    EXPECT_EQ(ErrorCodeOf([&] { file.Write(0, page.data(), page.size()); }), c.code);
    fs.ClearFaults();
  }
  // A power loss now drops the unsynced writes; the synced page is intact.
  fs.SimulatePowerLoss();
  ASSERT_TRUE(file.Open(path, true));
  EXPECT_EQ(file.GetSize(), 4096u);
  ASSERT_EQ(file.Read(0, back.data(), back.size()), 4096u);
  EXPECT_EQ(back, committed);
}

TEST(DatabaseFileTest, SyncReachesTheSystemOnlyWhenSomethingIsUnsynced) {
  TempDir dir;
  Fakes::CSyncCounter fs(Platform::GetPosixFileSystem());
  CDatabaseFile file(TEnvironment{&fs, &Platform::GetSystemClock()});
  const std::string page(4096, 'p');
  // The steps share one file and one running count, so their order matters. A sync that fails has
  // still reached the system and counts (4), and it leaves the file unsynced, so the next Sync
  // goes through again (5) and the one after has nothing to do.
  struct Step {
    const char* what;
    std::function<void()> before;
    bool fails;
    int syncs;  // syncs reaching the file system after the step
  } steps[] = {
      {"a file just opened may hold what an earlier owner left unsynced",
       [&] { ASSERT_TRUE(file.Open((dir / "db.tdf").string(), false)); }, false, 1},
      {"nothing changed since", [] {}, false, 1},
      {"a write", [&] { file.Write(0, page.data(), page.size()); }, false, 2},
      {"a new size", [&] { file.Truncate(); }, false, 3},
      {"a write whose sync fails", [&] { file.Write(4096, page.data(), page.size()); }, true, 4},
      {"the write is still unsynced", [] {}, false, 5},
      {"and now synced", [] {}, false, 5},
      {"the same file opened again",
       [&] { ASSERT_TRUE(file.Open((dir / "db.tdf").string(), true)); }, false, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    // Armed after the step's own action, so that the failure falls on the Sync below.
    if (step.fails) fs.FailNextSync("db.tdf");
    EXPECT_EQ(ErrorCodeOf([&] { file.Sync(); }), step.fails ? 1054 : 0);
    EXPECT_EQ(fs.Syncs("db.tdf"), step.syncs);
  }
}

}  // namespace
}  // namespace KORVAN::TDB
