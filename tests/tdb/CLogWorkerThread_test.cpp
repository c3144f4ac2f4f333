#include "tdb/CLogWorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tdb/CDatabase.h"
#include "tdb/EngineTestSupport.h"

namespace KORVAN::TDB {
namespace {

using Fakes::ErrorCodeOf;
using Fault = Platform::CFaultInjectingFileSystem::Fault;
using Worker = CLogFile::CWorkerThread;

class LogWorkerTest : public Fakes::CEngineFileTest {
 protected:
  struct TOpenDatabase {
    std::unique_ptr<CDatabase> database;
    std::unique_ptr<CLogFile> log;
  };
  TOpenDatabase Open(const std::string& name) {
    TOpenDatabase open;
    const std::string base = (dir / name).string();
    open.database = std::make_unique<CDatabase>(Environment());
    EXPECT_TRUE(open.database->Init(base, kOpenCreate | kOpenNoLog));
    open.log = std::make_unique<CLogFile>(Environment());
    EXPECT_TRUE(open.log->Open(*open.database, base, 1, 1));
    return open;
  }
  template <typename F>
  static void SpinUntil(F done) {
    while (!done()) std::this_thread::yield();
  }
};

TEST_F(LogWorkerTest, OneWorkerServesEveryLogAndGoesWithTheLast) {
  ASSERT_FALSE(Worker::Exists());
  const std::uint64_t created = Worker::GetCreatedCount();
  std::vector<TOpenDatabase> open;
  for (const char* name : {"a", "b", "c"}) open.push_back(Open(name));
  EXPECT_TRUE(Worker::Exists());
  EXPECT_EQ(Worker::GetCreatedCount(), created + 1);
  open[0].log->Close();
  open[1].log->Close();
  EXPECT_TRUE(Worker::Exists());
  open[2].log->Close();
  EXPECT_FALSE(Worker::Exists());
  auto again = Open("d");
  EXPECT_TRUE(Worker::Exists());
  EXPECT_EQ(Worker::GetCreatedCount(), created + 2);
  again.log->Close();
  EXPECT_FALSE(Worker::Exists());
}

TEST_F(LogWorkerTest, SmallPageIsWrittenAfterElevenRetryRounds) {
  auto open = Open("a");
  const std::int64_t before = clock.MonotonicMilliseconds();
  open.log->LogPageAllocated(1, 3);  // 15 bytes used: below the threshold
  SpinUntil([&] { return open.log->GetPagePosition() == 512 + 4096; });
  EXPECT_GE(clock.MonotonicMilliseconds() - before, 1100);
  open.log->Close();
}

// The last log's close stops the worker while it pauses between retry rounds: the pause ends
// within a slice instead of running its whole length, which every program would otherwise wait
// out at its end.
TEST_F(LogWorkerTest, TheLastCloseEndsARetryPauseWithinASlice) {
  auto open = Open("a");
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> paused{false};
  std::atomic<bool> closing{false};
  std::atomic<std::int64_t> workerSlept{0};
  clock.SetSleepHook([&](std::uint32_t milliseconds) {
    if (std::this_thread::get_id() == testThread) return;
    workerSlept += milliseconds;
    // The first slice of the first pause lasts until the close has stopped the worker.
    paused = true;
    SpinUntil([&] { return closing.load(); });
    SpinUntil([] { return !Worker::Exists(); });
  });
  open.log->LogPageAllocated(1, 3);  // a page below the threshold: the worker retries
  SpinUntil([&] { return paused.load(); });
  closing = true;
  open.log->Close();
  EXPECT_FALSE(Worker::Exists());
  EXPECT_EQ(workerSlept.load(), Worker::kRetrySliceMilliseconds);
  EXPECT_LT(Worker::kRetrySliceMilliseconds, Worker::kRetryMilliseconds);
  clock.SetSleepHook(nullptr);
}

TEST_F(LogWorkerTest, WriteErrorInTheWorkerFailsTheNextCommit) {
  auto open = Open("a");
  const TLogPosition start = open.log->LogTransactionStart(7);
  fs.FailWrite(1, Fault::kError);
  const std::uint8_t bytes[3100] = {};
  open.log->LogBinaryData(7, 1, bytes, sizeof(bytes));  // a full page: the worker writes it
  SpinUntil([&] { return open.log->HasRecordedFailure(); });
  try {
    open.log->MarkPreCommitted(start);
    FAIL() << "the commit went on";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetCode(), 1054);
  }
  // The page was kept: the next commit writes it and goes on.
  open.log->MarkPreCommitted(start);
  std::uint64_t position = 512;
  CLogPage page;
  ASSERT_TRUE(open.log->NextLogPage(position, page));
  EXPECT_EQ(page.Data()[6], 2);
  open.log->Close();
}

}  // namespace
}  // namespace KORVAN::TDB
