#include "tdb/CDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/CFaultInjectingFileSystem.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/CLogWorkerThread.h"
#include "tdb/EDatabaseError.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/PageCacheFakes.h"
#include "tdb/RawFile.h"
#include "vcm/RequestOwner.h"

namespace KORVAN::TDB {
namespace {

using Fakes::ErrorCodeOf;

using Fakes::Be16;
using Fakes::Be32;
using Fakes::Crc;
using Fakes::ReadRaw;
using Fault = Platform::CFaultInjectingFileSystem::Fault;

constexpr std::uint32_t kCreateNoLog = kOpenCreate | kOpenNoLog;

class DatabaseTest : public Fakes::CEngineFileTest {
 protected:
  std::string Base() const { return (dir / "db").string(); }
  std::filesystem::path DataFile() const { return dir / "db.tdf"; }
  std::unique_ptr<CDatabase> Open(std::uint32_t options = kCreateNoLog) {
    auto database = std::make_unique<CDatabase>(Environment());
    if (!database->Init(Base(), options)) return nullptr;
    return database;
  }
  std::vector<std::uint8_t> RawPage(std::uint32_t page) {
    return ReadRaw(DataFile(), std::uint64_t{page - 1} * 4096, 4096);
  }
  // The worker may be detaching the database at this moment: DoDetach does not wait for the
  // database's lock and answers false while the worker holds it, then true once the files are
  // released. Whether it came to true.
  static bool DetachOnceFree(CDatabase& database) {
    bool detached = false;
    for (int attempt = 0; attempt < 100000 && !detached; ++attempt) {
      detached = database.DoDetach();
      if (!detached) std::this_thread::yield();
    }
    return detached;
  }
};

TEST_F(DatabaseTest, FreshDatabaseLayout) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  // The first write (page 1) grew the file to 512 pages.
  EXPECT_EQ(std::filesystem::file_size(DataFile()), 512u * 4096);
  EXPECT_EQ(database->GetPageCount(), 512u);

  const auto bitset = RawPage(1);
  EXPECT_EQ(Be16(bitset, 16), 0x8);
  EXPECT_EQ(Be16(bitset, 18), 4096);
  EXPECT_EQ(bitset[20], 0x03);
  EXPECT_EQ(bitset[21], 0x00);
  EXPECT_EQ(Be32(bitset, 0), Crc(bitset, 4, 4096));

  const auto root = RawPage(2);
  EXPECT_EQ(Be16(root, 16), 0x3);
  EXPECT_EQ(Be16(root, 18), 20);
  EXPECT_EQ(Be32(root, 4), 0u);
  EXPECT_EQ(Be32(root, 8), 0u);
  EXPECT_EQ(Be32(root, 12), 0u);
  EXPECT_EQ(Be32(root, 0), Crc(root, 4, 20));

  const auto last = RawPage(512);  // the extension page: zeros under a full-page CRC
  EXPECT_EQ(Be32(last, 0), Crc(last, 4, 4096));

  EXPECT_EQ(database->GetLogSerial(), 1u);  // 0 on disk reads as 1
  EXPECT_EQ(database->AllocatePage(nullptr), 3u);
  EXPECT_TRUE(database->IsPageUsed(1));
  EXPECT_TRUE(database->IsPageUsed(3));
  EXPECT_FALSE(database->IsPageUsed(4));
  // The binary file beside it.
  EXPECT_EQ(std::filesystem::file_size(dir / "db.tbf"), 256u * 1024);
  database->CheckInvariants();
}

TEST_F(DatabaseTest, InitRefusals) {
  // Without create a missing database is not opened, and nothing is left behind.
  EXPECT_EQ(Open(kOpenNoLog), nullptr);
  EXPECT_FALSE(std::filesystem::exists(DataFile()));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.tbf"));

  auto database = Open();
  ASSERT_NE(database, nullptr);
  try {
    database->Init(Base(), kCreateNoLog);
    ADD_FAILURE() << "second Init accepted";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1074] Database is already initialised (" + Base() + ":unknown)");
  }
  // A second opener is refused by the header lock (after its ten tries).
  EXPECT_EQ(Open(), nullptr);
  database.reset();
  // A database that asks for a log is opened with its log and pre-image file.
  auto logged = Open(kOpenCreate);
  ASSERT_NE(logged, nullptr);
  EXPECT_NE(logged->GetLog(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "db.tlf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db.tpf"));
  logged.reset();
  EXPECT_NE(Open(), nullptr);
}

TEST_F(DatabaseTest, EmptyFilesLeftByAnInterruptedCreateAreFormatted) {
  // A crash after the files were created but before anything was synced leaves them empty.
  std::ofstream(DataFile()).close();
  std::ofstream(dir / "db.tbf").close();
  auto database = Open(kOpenNoLog);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(std::filesystem::file_size(DataFile()), 512u * 4096);
  EXPECT_EQ(RawPage(1)[20], 0x03);
  EXPECT_EQ(database->AllocatePage(nullptr), 3u);
  EXPECT_EQ(std::filesystem::file_size(dir / "db.tbf"), 256u * 1024);
  EXPECT_EQ(database->GetBinaryFile()->AllocatePage(nullptr), 2u);
}

// A data file that lost its pages beside files that hold data is refused, naming the file,
// instead of opening as an empty database.
TEST_F(DatabaseTest, ADataFileWithoutItsFirstPagesIsRefusedBesideItsOtherFiles) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{4096}}) {
    Open(kOpenCreate).reset();
    std::filesystem::resize_file(DataFile(), size);
    try {
      Open(kOpenCreate);
      ADD_FAILURE() << size;
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessageText(), "[TDB1009] Invalid database page header detected (" +
                                            DataFile().string() + ":page " +
                                            std::to_string(size / 4096 + 1) + ")");
    }
    EXPECT_EQ(std::filesystem::file_size(DataFile()), size);  // left as it was
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
      std::filesystem::remove(dir / name);
    }
  }
}

// A new data file gets its name only once its first pages are durable: a power loss during
// the creation leaves no data file, or a whole one, never one that cannot be opened.
TEST_F(DatabaseTest, CreationIsAtomicUnderPowerLoss) {
  fs.TrackFolderEntries();
  auto database = Open(kOpenCreate);
  ASSERT_NE(database, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "db.tdf.new"));
  database.reset();
  fs.SimulatePowerLoss();
  for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  database = Open(0);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->AllocatePage(nullptr), 3u);
}

TEST_F(DatabaseTest, LockedBinaryFileFailsInitUnlessThereIsNone) {
  Open().reset();
  CDatabaseFile holder(Environment());
  ASSERT_TRUE(holder.Open((dir / "db.tbf").string(), true));
  ASSERT_TRUE(holder.Lock());
  EXPECT_EQ(Open(kOpenNoLog), nullptr);
  auto database = Open(kOpenNoLog | kOpenNoBinaryFile);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetBinaryFile(), nullptr);
}

TEST_F(DatabaseTest, AllocationPastTheFirstGroupMakesTheSecondBitsetPage) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  std::uint32_t last = 0;
  for (std::uint32_t i = 3; i <= 32608; ++i) last = database->AllocatePage(nullptr);
  EXPECT_EQ(last, 32608u);
  EXPECT_EQ(database->AllocatePage(nullptr), 32610u);
  EXPECT_TRUE(database->IsPageUsed(32609));
  // The new bitset page was written at once, whole.
  const auto second = RawPage(32609);
  EXPECT_EQ(Be16(second, 16), 0x8);
  EXPECT_EQ(second[20], 0x01);
  EXPECT_EQ(Be32(second, 0), Crc(second, 4, 4096));

  // A freed page is handed out first; the bits survive a reopen once flushed.
  database->FreePage(1000);
  EXPECT_EQ(database->AllocatePage(nullptr), 1000u);
  database->FlushBitsetPages();
  database.reset();
  database = Open();
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->IsPageUsed(32608));
  EXPECT_TRUE(database->IsPageUsed(32610));
  EXPECT_FALSE(database->IsPageUsed(32611));
  EXPECT_EQ(database->AllocatePage(nullptr), 32611u);
  database->CheckInvariants();
}

TEST_F(DatabaseTest, AllocationLogsInTheTransaction) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  Fakes::CFakeTransaction transaction(*database->GetPageCache());
  const std::uint32_t page = database->AllocatePage(&transaction);
  EXPECT_EQ(transaction.allocations, std::set<std::uint32_t>{page});
}

TEST_F(DatabaseTest, CorruptBitsetPageIsReported) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  database.reset();
  Fakes::PatchRaw(DataFile(), 17, 0x08);  // clears the bitset flag of page 1
  database = Open();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { database->AllocatePage(nullptr); }), 1014);
  EXPECT_EQ(ErrorCodeOf([&] { database->IsPageUsed(5); }), 1015);
  EXPECT_EQ(ErrorCodeOf([&] { database->FreePage(5); }), 1015);
}

TEST_F(DatabaseTest, GrowthStepsDoubleWithinThirtySeconds) {
  auto database = Open();  // first extension: 512 pages
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetGrowthStep(), 512u);
  struct Step {
    std::int64_t pause;
    std::uint32_t page;
    std::uint32_t step;
    std::uint32_t size;
  } steps[] = {
      {1000, 513, 1024, 1024},    {1000, 1025, 2048, 2048}, {30000, 2049, 512, 2560},
      {1000, 2561, 1024, 3072},   {1000, 3073, 2048, 4096}, {1000, 4097, 4096, 8192},
      {1000, 32000, 4096, 32608},  // never past the end of the bitset group
  };
  for (const Step& s : steps) {
    clock.Advance(s.pause);
    database->ExtendFile(s.page);
    EXPECT_EQ(database->GetGrowthStep(), s.step) << s.page;
    EXPECT_EQ(database->GetPageCount(), s.size) << s.page;
    EXPECT_EQ(std::filesystem::file_size(DataFile()), std::uint64_t{s.size} * 4096) << s.page;
  }
}

TEST_F(DatabaseTest, CachedPagesAreCheckedWhenRead) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  CCachePage* root = database->GetPage(nullptr, 2, false);
  EXPECT_EQ(root->data[17], 0x3);
  database->GetPageCache()->Unpin(root);
  database->GetPageCache()->ReleaseInterest(2);
  // A page beyond the last written one reads as zeros and fails the header check.
  EXPECT_EQ(ErrorCodeOf([&] { database->GetPage(nullptr, 100, false); }), 1009);
  database.reset();

  Fakes::PatchRaw(DataFile(), 4096 + 10, 0x01);  // page 2, inside its CRC range
  database = Open();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { database->GetPage(nullptr, 2, false); }), 1010);
}

TEST_F(DatabaseTest, NewPageWrittenAndCommittedIsReadBackChecked) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  CPageCache& cache = *database->GetPageCache();
  Fakes::CFakeTransaction transaction(cache);
  Fakes::CFakePosition position(&transaction, "t");
  const std::uint32_t number = database->AllocatePage(&transaction);
  CCachePage* page = database->GetNewPage(&position, number);
  EXPECT_TRUE(page->dirty);
  EXPECT_FALSE(page->needsRead);
  // A new page's buffer holds what its last use left (the pool recycles buffers across
  // databases); whoever takes it formats the header.
  std::memset(page->data, 0, kPageHeaderSize);
  page->data[17] = 0x4;  // continuation: raw bytes
  page->data[19] = 30;
  page->data[25] = 0x77;
  database->WritePage(page, 30);
  database->FlushBitsetPages();
  cache.Unpin(page);
  cache.ReleaseLock(number);
  transaction.Commit();

  // Freeing a page drops its write version and the lock on it.
  CCachePage* other = database->GetNewPage(&position, database->AllocatePage(&transaction));
  const std::uint32_t freed = other->pageNumber;
  other->dirty = true;
  cache.Unpin(other);
  database->FreePage(freed);
  EXPECT_EQ(cache.GetLockCount(freed), 0u);
  EXPECT_FALSE(transaction.pageLocks.count(freed));
  EXPECT_FALSE(database->IsPageUsed(freed));
  database.reset();

  database = Open();
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->IsPageUsed(number));
  CCachePage* back = database->GetPage(nullptr, number, false);
  EXPECT_EQ(back->data[25], 0x77);
  database->GetPageCache()->Unpin(back);
  database->GetPageCache()->ReleaseInterest(number);
}

TEST_F(DatabaseTest, LogSerialLivesInPageTwo) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  database->SetLogSerial(7);
  EXPECT_EQ(database->GetLogSerial(), 7u);
  const auto root = RawPage(2);
  EXPECT_EQ(Be32(root, 12), 7u);
  EXPECT_EQ(Be32(root, 0), Crc(root, 4, 20));
}

TEST_F(DatabaseTest, ReadsBlockedTimeOutAfterSixtySeconds) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->BlockReads());
  EXPECT_FALSE(database->BlockReads());
  std::int32_t code = 0;
  std::vector<std::uint8_t> page(4096);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    code = ErrorCodeOf([&] { database->ReadPage(2, page.data()); });
    done = true;
  });
  const auto start = clock.MonotonicMilliseconds();
  AdvanceUntil(done);
  reader.join();
  EXPECT_EQ(code, 1007);
  EXPECT_GE(clock.MonotonicMilliseconds() - start, 60000);
  database->UnblockReads();
  database->ReadPage(2, page.data());
  EXPECT_EQ(page[17], 0x3);
  database->CheckInvariants();
}

TEST_F(DatabaseTest, FailedWritesLeaveCommittedPagesReadable) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  CCachePage page;
  page.pageNumber = database->AllocatePage(nullptr);
  const auto fill = [&](std::uint8_t value) {
    std::memset(page.data + 20, value, 80);
    page.data[17] = 0x4;  // continuation: raw bytes
    page.data[18] = 0;
    page.data[19] = 100;
  };
  // A short write is continued to the end.
  fill(0x11);
  fs.FailWrite(1, Fault::kShortWrite);
  database->WritePage(&page, 100);
  EXPECT_EQ(RawPage(page.pageNumber)[50], 0x11);
  database->Sync();

  // A full disk fails the write with 1054.
  fill(0x22);
  fs.FailWrite(1, Fault::kDiskFull);
  EXPECT_EQ(ErrorCodeOf([&] { database->WritePage(&page, 100); }), 1054);
  fs.ClearFaults();
  database.reset();

  // After a power loss every synced page is still there and sound.
  fs.SimulatePowerLoss();
  database = Open();
  ASSERT_NE(database, nullptr);
  for (std::uint32_t number : {1u, 2u, page.pageNumber}) {
    CCachePage* cached = database->GetPage(nullptr, number, false);
    if (number == page.pageNumber) {
      EXPECT_EQ(cached->data[50], 0x11);
    }
    database->GetPageCache()->Unpin(cached);
    database->GetPageCache()->ReleaseInterest(number);
  }
}

// The same for the data file: a new group's bitset page is durable as soon as it is made.
TEST_F(DatabaseTest, ANewGroupsBitsetPageIsDurableBeforeItsPagesCanBe) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  database->Sync();
  std::uint32_t page = 0;
  while (page <= kPagesPerBitset + 1) page = database->AllocatePage(nullptr);
  ASSERT_EQ(page, kPagesPerBitset + 2);  // the first page of the second group
  fs.SimulatePowerLoss();
  const auto bitset = RawPage(kPagesPerBitset + 1);
  ASSERT_EQ(bitset.size(), 4096u);
  EXPECT_EQ(Be32(bitset, 0), Crc(bitset, 4, 4096));
  EXPECT_EQ(bitset[20] & 0x01, 0x01);  // its own bit
}

class DatabaseGateTest : public DatabaseTest {
 protected:
  void SetUp() override {
    database = Open();
    ASSERT_NE(database, nullptr);
  }
  std::unique_ptr<CDatabase> database;
};

TEST_F(DatabaseGateTest, ExclusiveUseAndBlockedTransactions) {
  Fakes::CFakeTransaction self(*database->GetPageCache());
  Fakes::CFakeTransaction other(*database->GetPageCache());
  database->AddTransaction(&self);
  // The only active transaction may go exclusive at once.
  EXPECT_TRUE(database->BeginExclusive(&self, 60000));
  EXPECT_FALSE(database->BeginExclusive(&self, 60000));  // already blocked

  // A new transaction waits while blocked and gives up after 60 s with 1006.
  std::atomic<bool> done{false};
  std::int32_t code = 0;
  std::thread creator([&] {
    code = ErrorCodeOf([&] { database->AddTransaction(&other); });
    done = true;
  });
  AdvanceUntil(done);
  creator.join();
  EXPECT_EQ(code, 1006);
  EXPECT_EQ(database->GetTransactionCount(), 1u);

  database->EndExclusive();
  database->AddTransaction(&other);
  // With another transaction running, exclusive use times out and lifts its block.
  done = false;
  bool exclusive = true;
  std::thread asker([&] {
    exclusive = database->BeginExclusive(&self, 60000);
    done = true;
  });
  AdvanceUntil(done);
  asker.join();
  EXPECT_FALSE(exclusive);
  database->RemoveTransaction(&other);
  database->RemoveTransaction(&self);
  EXPECT_TRUE(database->BeginExclusive(nullptr, 0));  // none active
  database->EndExclusive();
}

// A block taken for a request owner (a client connection) is lifted only by that owner's later
// requests: a new transaction of the same owner fails with 1006 at once (the manual clock never
// moves here, so a wait would never end). Other owners and work outside a request wait the
// 60 s as before.
TEST_F(DatabaseGateTest, ATransactionOfTheBlockingRequestOwnerFailsAtOnce) {
  Fakes::CFakeTransaction self(*database->GetPageCache());
  Fakes::CFakeTransaction other(*database->GetPageCache());
  {
    const VCM::CRequestOwnerScope owner(7);
    database->AddTransaction(&self);
    ASSERT_TRUE(database->BeginExclusive(&self, 60000));
    EXPECT_EQ(ErrorCodeOf([&] { database->AddTransaction(&other); }), 1006);
  }
  for (const std::uint64_t caller : {std::uint64_t{8}, std::uint64_t{0}}) {
    SCOPED_TRACE(caller);
    const auto start = clock.MonotonicMilliseconds();
    std::atomic<bool> done{false};
    std::int32_t code = 0;
    std::thread creator([&] {
      const VCM::CRequestOwnerScope owner(caller);
      code = ErrorCodeOf([&] { database->AddTransaction(&other); });
      done = true;
    });
    AdvanceUntil(done);
    creator.join();
    EXPECT_EQ(code, 1006);
    EXPECT_GE(clock.MonotonicMilliseconds() - start, 60000);
  }
  EXPECT_EQ(database->GetTransactionCount(), 1u);
  database->EndExclusive();
  database->RemoveTransaction(&self);
}

TEST_F(DatabaseGateTest, DetachWithoutALogWorkerDoesNothing) {
  ASSERT_FALSE(CLogFile::CWorkerThread::Exists());
  database->RequestDetach();
  EXPECT_FALSE(database->IsDetached());
  Fakes::CFakeTransaction transaction(*database->GetPageCache());
  database->AddTransaction(&transaction);  // no 1050: the database stays attached
  database->RemoveTransaction(&transaction);
  database->RequestDetach();  // and asking again is no error
  EXPECT_FALSE(database->IsDetached());
}

TEST_F(DatabaseGateTest, DetachReleasesTheFilesAndAttachClaimsThemAgain) {
  // A database with a log keeps the process's log worker, which performs detaches.
  CDatabase logged(Environment());
  ASSERT_TRUE(logged.Init((dir / "logged").string(), kOpenCreate));
  database->RequestDetach();
  EXPECT_TRUE(database->IsDetached());
  EXPECT_EQ(ErrorCodeOf([&] { database->RequestDetach(); }), 1076);
  Fakes::CFakeTransaction transaction(*database->GetPageCache());
  EXPECT_EQ(ErrorCodeOf([&] { database->AddTransaction(&transaction); }), 1050);
  EXPECT_TRUE(DetachOnceFree(*database));
  EXPECT_TRUE(database->IsReleased());
  {
    // Another opener can claim both files now.
    CDatabaseFile data(Environment());
    CDatabaseFile binary(Environment());
    ASSERT_TRUE(data.Open(DataFile().string(), true));
    ASSERT_TRUE(binary.Open((dir / "db.tbf").string(), true));
    EXPECT_TRUE(data.Lock());
    EXPECT_TRUE(binary.Lock());
    // While it holds them, attaching fails.
    EXPECT_FALSE(database->Init(Base(), kCreateNoLog));
  }
  EXPECT_TRUE(database->Init(Base(), kCreateNoLog));  // Init of a detached database attaches
  EXPECT_FALSE(database->IsDetached());
  CDatabaseFile data(Environment());
  ASSERT_TRUE(data.Open(DataFile().string(), true));
  EXPECT_FALSE(data.Lock());
}

// The log worker detaches under its own lock, which a transaction that allocates a binary page
// takes (to wake the worker) under the binary file's bitset lock. A detach that waited for the
// bitset lock would wait for that transaction, and it for the worker.
TEST_F(DatabaseTest, ADetachDoesNotWaitForTheBinaryFilesBitsetLock) {
  auto database = Open(kOpenCreate);  // with its log, so with the log worker
  ASSERT_NE(database, nullptr);
  CBinaryFile* binary = database->GetBinaryFile();
  ASSERT_NE(binary, nullptr);
  // A log whose mark is asked while the binary file flushes its bitsets under their lock.
  struct TWhileFlushing final : IWriteAheadLog {
    std::function<void()> action;
    std::uint64_t GetLogMark() override {
      action();
      return 0;
    }
    bool IsDurable(std::uint64_t) override { return true; }
    void MakeDurable(std::uint64_t) override {}
  } log;
  bool detachedMeanwhile = true;
  log.action = [&] {
    std::thread detacher([&] {
      database->RequestDetach();
      detachedMeanwhile = database->DoDetach();
    });
    detacher.join();
  };
  binary->AllocatePage(nullptr);  // a dirty bitset page for the flush to write
  binary->FlushBitsets(&log, false);
  EXPECT_FALSE(detachedMeanwhile);
  // Once the lock is free the detach goes ahead (here or in the worker, whichever comes first).
  EXPECT_TRUE(DetachOnceFree(*database));
  EXPECT_TRUE(database->IsReleased());
  EXPECT_TRUE(database->Init(Base(), kOpenCreate));  // and attaches again
}

TEST_F(DatabaseGateTest, OfflineClosesTheFilesAndOnlineClaimsThemAgain) {
  ASSERT_TRUE(database->TakeOffline());
  EXPECT_FALSE(database->IsOpen());
  std::vector<std::uint8_t> page(4096);
  {
    CDatabaseFile data(Environment());
    ASSERT_TRUE(data.Open(DataFile().string(), true));
    EXPECT_TRUE(data.Lock());  // free for the backup
  }
  ASSERT_TRUE(database->BringOnline());
  database->ReadPage(2, page.data());
  EXPECT_EQ(page[17], 0x3);
  CDatabaseFile data(Environment());
  ASSERT_TRUE(data.Open(DataFile().string(), true));
  EXPECT_FALSE(data.Lock());
  ASSERT_NE(database->GetBinaryFile(), nullptr);
  EXPECT_EQ(database->GetBinaryFile()->AllocatePage(nullptr), 2u);
}

}  // namespace
}  // namespace KORVAN::TDB
