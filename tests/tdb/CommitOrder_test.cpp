// The order in which a native transaction's commit reaches the files, and what recovery makes
// of a commit cut short: binary page allocations logged and replayed, binary data durable
// before the committing mark, released pages kept until that mark, page locks kept until the
// committed mark, other transactions reading only committed versions, pre-image slots a
// transaction spilled into kept while it runs, and write versions kept in memory when there
// is no pre-image file.
//
// A "stop" is taken as a copy of the database's files made while the engine is still running
// (what a killed process leaves), after a simulated power loss where the test says so; the
// copy is then opened, which recovers it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/MemoryLoad.h"
#include "tdb/BTreeTestSupport.h"
#include "tdb/CBinaryFile.h"
#include "tdb/CPagePool.h"
#include "tdb/FileHook.h"
#include "tdb/ForwardingFileSystem.h"
#include "tdb/RawFile.h"
#include "tdb/SyncCounter.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::CFileHook;
using Fakes::ErrorCodeOf;
using Fakes::NumberKey;
using Fakes::TTableInTransaction;

constexpr std::uint32_t kWithLogNoBinary = kOpenNoBinaryFile;

// Forces the page pool's memory-load seam for the life of the object: at 90 % or more the
// pool trims caches to their share instead of growing.
class CHighMemoryLoad {
 public:
  CHighMemoryLoad() {
    CPagePool::Instance().SetMemoryLoadSource([] { return 95; });
  }
  ~CHighMemoryLoad() { CPagePool::Instance().SetMemoryLoadSource(&Platform::GetMemoryLoadPercent); }
  CHighMemoryLoad(const CHighMemoryLoad&) = delete;
  CHighMemoryLoad& operator=(const CHighMemoryLoad&) = delete;
};

class CommitOrderTest : public Fakes::CBTreeTest {
 protected:
  std::filesystem::path CopyFolder() const { return dir / "stopped"; }
  // Copies the database's files as they are now: what a process stopped here leaves.
  void TakeStoppedCopy() {
    std::filesystem::create_directories(CopyFolder());
    for (const char* extension : {".tdf", ".tbf", ".tlf", ".tpf"}) {
      const std::filesystem::path from = dir / (std::string("db") + extension);
      if (!std::filesystem::exists(from)) continue;
      std::filesystem::copy_file(from, CopyFolder() / from.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  // Opens (and so recovers) the copy.
  std::unique_ptr<CDatabase> OpenCopy(std::uint32_t options) {
    auto database = std::make_unique<CDatabase>(Environment());
    if (!database->Init((CopyFolder() / "db").string(), options)) return nullptr;
    return database;
  }
  // A transaction that writes a chain of 20 binary pages full of 'r' and the record "revision"
  // naming its first page into the table "revisions" (made by an earlier commit, or by the
  // transaction itself, which then allocates its root page). The power fails in its second
  // commit phase, at the first `call` of the file ending in `suffix`, and the stopped copy is
  // taken there. Answers the chain.
  std::vector<std::uint64_t> CutChainCommit(bool newTable, const std::string& suffix,
                                            Fakes::CFileHook::Call call);
};

// --- binary pages ------------------------------------------------------------------------

// Writes `count` chained binary pages full of `fill` in the transaction; answers their numbers.
std::vector<std::uint64_t> WriteChain(CBinaryFile& binary, CTransaction& transaction, char fill,
                                      int count) {
  std::vector<std::unique_ptr<CBinaryPage>> handles;
  for (int i = 0; i < count; ++i) handles.push_back(binary.NewPage(&transaction));
  std::vector<std::uint64_t> pages;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    pages.push_back(handles[i]->GetPageNumber());
    std::memset(handles[i]->Data() + kBinaryDataOffset, fill, kBinaryDataSize);
    CBinaryFile::SetNextPage(*handles[i],
                             i + 1 < handles.size() ? handles[i + 1]->GetPageNumber() : 0);
  }
  for (auto& handle : handles) binary.WritePage(std::move(handle));
  return pages;
}

// The fill byte of every page of the chain from `first` ('?' for a page of mixed bytes).
std::string ReadChain(CBinaryFile& binary, std::uint64_t first) {
  std::string fills;
  for (std::uint64_t page = first; page != 0;) {
    auto handle = binary.ReadPage(page, false);
    const std::uint8_t* data = handle->Data() + kBinaryDataOffset;
    const bool uniform = std::all_of(data, data + kBinaryDataSize,
                                     [&](std::uint8_t byte) { return byte == data[0]; });
    fills += uniform ? static_cast<char>(data[0]) : '?';
    page = CBinaryFile::GetNextPage(*handle);
    binary.ReleasePage(std::move(handle));
  }
  return fills;
}

TEST_F(CommitOrderTest, RecoveryKeepsReusedBinaryPagesAndFreesUnfinishedOnes) {
  auto database = OpenDatabase(0);
  ASSERT_TRUE(database);
  CBinaryFile& binary = *database->GetBinaryFile();
  const auto commitChain = [&](CDatabase& db, char fill, int count) {
    auto transaction = CTransaction::Begin(db);
    auto pages = WriteChain(*db.GetBinaryFile(), *transaction, fill, count);
    transaction->Commit();
    return pages;
  };
  const std::vector<std::uint64_t> a = commitChain(*database, 'a', 6);
  {
    auto release = CTransaction::Begin(*database);
    for (const std::uint64_t page : a) release->FreeBinaryPage(page);
    release->Commit();
  }
  const std::vector<std::uint64_t> b = commitChain(*database, 'b', 6);
  ASSERT_EQ(std::set<std::uint64_t>(a.begin(), a.end()),
            std::set<std::uint64_t>(b.begin(), b.end()));
  // An unfinished transaction whose blocks and bitset the cache has already written out.
  auto unfinished = CTransaction::Begin(*database);
  const std::vector<std::uint64_t> u = WriteChain(binary, *unfinished, 'u', 3);
  binary.ReleaseCachedBitset();
  binary.Flush(true);
  database->GetLog()->Flush(true);
  TakeStoppedCopy();
  unfinished->Abort();

  auto copy = OpenCopy(0);
  ASSERT_TRUE(copy);
  CBinaryFile& recovered = *copy->GetBinaryFile();
  for (const std::uint64_t page : b) EXPECT_TRUE(recovered.IsPageUsed(page)) << page;
  for (const std::uint64_t page : u) EXPECT_FALSE(recovered.IsPageUsed(page)) << page;
  commitChain(*copy, 'c', 12);
  EXPECT_EQ("bbbbbb", ReadChain(recovered, b.front()));
}

std::vector<std::uint64_t> CommitOrderTest::CutChainCommit(bool newTable,
                                                           const std::string& suffix,
                                                           Fakes::CFileHook::Call call) {
  CFileHook hook(fs);
  const TEnvironment environment{&hook, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  EXPECT_TRUE(database->Init(Base(), kOpenCreate));
  if (!newTable) {
    TTableInTransaction t(*database, "revisions");
    t.Add("base", "x");
    t.Commit();
  }
  TTableInTransaction t(*database, "revisions");
  const std::vector<std::uint64_t> chain =
      WriteChain(*database->GetBinaryFile(), *t.transaction, 'r', 20);
  t.Add("revision", std::to_string(chain.front()));
  t.position->page.Release();
  t.transaction->PreCommit();
  hook.Arm(suffix, call, 1, [&] {
    fs.SimulatePowerLoss();
    TakeStoppedCopy();
  });
  // The engine goes on with files the power loss reverted under it; what it reports then is
  // not the point.
  ErrorCodeOf([&] { t.transaction->CommitPhase2(); });
  EXPECT_TRUE(hook.Fired());
  return chain;
}

TEST_F(CommitOrderTest, BinaryDataOfACommittingTransactionSurvivesAPowerLoss) {
  // The first data-file write of the second phase comes after the committing mark: the
  // power fails there.
  const std::vector<std::uint64_t> chain = CutChainCommit(false, ".tdf", CFileHook::Call::kWrite);

  auto copy = OpenCopy(0);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "revisions");
  std::string first;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "revision", nullptr, &first));
  ASSERT_EQ(std::to_string(chain.front()), first);
  std::string fills;
  EXPECT_EQ(0, ErrorCodeOf([&] { fills = ReadChain(*copy->GetBinaryFile(), chain.front()); }));
  EXPECT_EQ(std::string(20, 'r'), fills);
  for (const std::uint64_t page : chain) {
    EXPECT_TRUE(copy->GetBinaryFile()->IsPageUsed(page)) << page;
  }
}

// The power fails at the committing mark's first log sync: the binary file was synced before
// it, the records of the transaction's binary pages were not. The bitset page that marks those
// pages used must not have been in the file either: recovery, which never saw the records,
// could not free them.
TEST_F(CommitOrderTest, ABinaryBitsetReachesTheFileOnlyAfterTheRecordsOfItsPages) {
  const std::vector<std::uint64_t> chain = CutChainCommit(false, ".tlf", CFileHook::Call::kSync);

  auto copy = OpenCopy(0);
  ASSERT_TRUE(copy);
  for (const std::uint64_t page : chain) {
    EXPECT_FALSE(copy->GetBinaryFile()->IsPageUsed(page)) << page;
  }
}

// An abort writes the bitset pages it changed, and with them the bits that other transactions
// set: those may reach the file only once their records are durable. Here the data sync of a
// run of committed marks makes the written bitset durable while the log stays unsynced.
TEST_F(CommitOrderTest, AnAbortWritesNoBitWhoseRecordIsNotDurable) {
  auto database = std::make_unique<CDatabase>(Environment());
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  {
    TTableInTransaction t(*database, "committed");
    t.Add("key", "value");
    t.Commit();  // its mark waits for the data sync
  }
  auto running = CTransaction::Begin(*database);
  const std::uint32_t page = database->AllocatePage(running.get());
  auto aborted = CTransaction::Begin(*database);
  database->AllocatePage(aborted.get());
  aborted->Abort();
  database->GetLog()->WriteCommittedMarks();
  fs.SimulatePowerLoss();
  TakeStoppedCopy();
  // The engine goes on with files the power loss reverted under it.
  ErrorCodeOf([&] { running->Abort(); });

  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->IsPageUsed(page));
  TTableInTransaction reader(*copy, "committed");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  EXPECT_EQ("value", value);
}

// Power fails twice: at the commit's first data-file write after its committing mark (its
// bitset changes were in memory only), and again right after the recovery that completed the
// commit, before any other commit. What recovery restored must have been durable when it
// emptied the log: the second recovery has nothing left to redo it from.
TEST_F(CommitOrderTest, APowerLossRightAfterRecoveryKeepsWhatRecoveryRestored) {
  const std::vector<std::uint64_t> chain = CutChainCommit(true, ".tdf", CFileHook::Call::kWrite);

  auto recovered = OpenCopy(0);
  ASSERT_TRUE(recovered);
  // The second power loss: nothing of the object is written any more.
  fs.SimulatePowerLoss();
  fs.FailWrite(1, Platform::CFaultInjectingFileSystem::Fault::kDiskFull);
  recovered.reset();
  fs.ClearFaults();

  auto copy = OpenCopy(0);
  ASSERT_TRUE(copy);
  const std::uint32_t root = copy->FindTable("revisions", nullptr);
  ASSERT_NE(0u, root);
  EXPECT_TRUE(copy->IsPageUsed(root));
  for (const std::uint64_t page : chain) {
    EXPECT_TRUE(copy->GetBinaryFile()->IsPageUsed(page)) << page;
  }
  TTableInTransaction reader(*copy, "revisions");
  std::string first;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "revision", nullptr, &first));
  EXPECT_EQ(std::to_string(chain.front()), first);
  EXPECT_EQ(std::string(20, 'r'), ReadChain(*copy->GetBinaryFile(), chain.front()));
  EXPECT_EQ("", reader.Check());
}

// Watches the log's writes: a header names the pages from its start position to its synced
// end durable, and each such page that was appended must have been synced before that header
// was written. Lists every header that named a page the disk might not hold.
class CSyncedEndWatch final : public Fakes::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  std::vector<std::string> Violations() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_violations;
  }
  int Headers() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_headers;
  }

 private:
  class CFile final : public Fakes::CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CSyncedEndWatch& owner)
        : CForwardingFile(std::move(inner)), m_owner(owner) {}
    std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
      m_owner.Written(offset, static_cast<const std::uint8_t*>(bytes), count);
      return CForwardingFile::WriteAt(offset, bytes, count);
    }
    bool Sync() override {
      m_owner.Synced();
      return CForwardingFile::Sync();
    }

   private:
    CSyncedEndWatch& m_owner;
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    if (!path.ends_with(".tlf")) return file;
    return std::make_unique<CFile>(std::move(file), *this);
  }
  void Written(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (offset == 0 && count == 512) {
      ++m_headers;
      const auto word = [&](std::size_t at) { return std::uint64_t{VCM::Load32BE(bytes + at)}; };
      const std::uint64_t start = std::max<std::uint64_t>(word(8) | word(12) << 32, 512);
      const std::uint64_t end = word(32) | word(36) << 32;
      for (const std::uint64_t page : m_unsynced) {
        if (page >= start && page < end) {
          m_violations.push_back("page " + std::to_string(page) + " named by synced end " +
                                 std::to_string(end));
        }
      }
    } else if (count == 4096 + 4) {  // a page appended with the end of the log after it
      m_unsynced.insert(offset);
    }
  }
  void Synced() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_unsynced.clear();
  }

  mutable std::mutex m_mutex;
  std::set<std::uint64_t> m_unsynced;
  std::vector<std::string> m_violations;
  int m_headers = 0;
};

TEST_F(CommitOrderTest, TheLogHeaderNamesOnlyPagesASyncMadeDurable) {
  CSyncedEndWatch watch(fs);
  const TEnvironment environment{&watch, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kOpenCreate));
  // Commits whose mark lies on the page being filled, one whose records fill pages before its
  // mark, and the committed marks of the run.
  for (int round = 0; round < 2; ++round) {
    {
      TTableInTransaction t(*database, "records");
      t.Add("key " + std::to_string(round), "value");
      t.Commit();
    }
    TTableInTransaction t(*database, "records");
    const auto chain = WriteChain(*database->GetBinaryFile(), *t.transaction, 'c', 1000);
    t.Add("chain " + std::to_string(round), std::to_string(chain.front()));
    t.Commit();
  }
  database->GetLog()->WriteCommittedMarks();
  database.reset();
  EXPECT_GE(watch.Headers(), 4);
  EXPECT_EQ(watch.Violations(), std::vector<std::string>{});
}

// The committed marks follow the data sync: a power loss in which the log's writes up to that
// sync reached the disk and the data file's did not still finds the transactions committing,
// and recovery writes their pages again.
TEST_F(CommitOrderTest, APowerLossBetweenTheDataSyncAndTheCommittedMarksLosesNoCommit) {
  CFileHook hook(fs);
  const TEnvironment environment{&hook, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  {
    TTableInTransaction t(*database, "waiting");
    t.Add("key", "committed");
    t.Commit();
  }
  hook.Arm(".tdf", CFileHook::Call::kSync, 1, [&] {
    database->GetLog()->Sync();
    fs.SimulatePowerLoss();
    TakeStoppedCopy();
  });
  database->GetLog()->WriteCommittedMarks();
  ASSERT_TRUE(hook.Fired());

  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "waiting");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  EXPECT_EQ("committed", value);
  EXPECT_EQ("", reader.Check());
}

// --- syncs of a commit -------------------------------------------------------------------

TEST_F(CommitOrderTest, ACommitSyncsEachFileItWroteOnceAndNoOther) {
  Fakes::CSyncCounter counter(fs);
  const TEnvironment environment{&counter, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kOpenCreate));
  const auto commitRecord = [&](const std::string& key) {
    TTableInTransaction t(*database, "records");
    t.Add(key, "value");
    t.Commit();
  };
  const auto commitChain = [&](const std::string& key) {
    TTableInTransaction t(*database, "records");
    const auto chain = WriteChain(*database->GetBinaryFile(), *t.transaction, 'c', 3);
    t.Add(key, std::to_string(chain.front()));
    t.Commit();
  };
  commitRecord("first");
  // The log once at the committing mark, its pages (the header naming them durable rides on the
  // next sync, as do the committed marks written before); the pre-image file never: the log
  // carries the images; the binary file not either: the log carries the bytes of the pages the
  // transaction wrote, and the bitset page written after the mark waits for the data sync; the
  // data file not at all: the committed marks wait for a sync a run of commits shares.
  struct Case {
    const char* what;
    std::function<void()> commit;
    int log, preImages, data, binary;
  } cases[] = {
      {"records only", [&] { commitRecord("second"); }, 1, 0, 0, 0},
      {"records only again", [&] { commitRecord("third"); }, 1, 0, 0, 0},
      {"binary pages too", [&] { commitChain("chain"); }, 1, 0, 0, 0},
      {"records only after binary pages", [&] { commitRecord("fourth"); }, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int log = counter.Syncs(".tlf");
    const int preImages = counter.Syncs(".tpf");
    const int data = counter.Syncs(".tdf");
    const int binary = counter.Syncs(".tbf");
    c.commit();
    EXPECT_EQ(counter.Syncs(".tlf") - log, c.log);
    EXPECT_EQ(counter.Syncs(".tpf") - preImages, c.preImages);
    EXPECT_EQ(counter.Syncs(".tdf") - data, c.data);
    EXPECT_EQ(counter.Syncs(".tbf") - binary, c.binary);
  }
  // A run of commits: the last one syncs the data file once, then writes every mark of the run.
  database->GetLog()->WriteCommittedMarks();
  const int data = counter.Syncs(".tdf");
  std::vector<TLogPosition> starts;
  for (std::size_t n = 0; n < CLogFile::kCommitsPerDataSync; ++n) {
    TTableInTransaction t(*database, "records");
    t.Add("run " + std::to_string(n), "value");
    t.Commit();
    starts.push_back(t.transaction->GetStartPosition());
    EXPECT_EQ(counter.Syncs(".tdf") - data, n + 1 < CLogFile::kCommitsPerDataSync ? 0 : 1) << n;
  }
  for (const TLogPosition& start : starts) {
    CLogPage page;
    ASSERT_TRUE(database->GetLog()->ReadLogPage(start.page, page));
    EXPECT_EQ(kLogCommitted, page.Data()[start.offset]);
  }
}

TEST_F(CommitOrderTest, TheNextCommitLeavesTheSlotsOfAnUnsyncedCommittedMarkAlone) {
  CFileHook hook(fs);
  const TEnvironment environment{&hook, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  {
    TTableInTransaction t(*database, "shared");
    t.Add("key", "old");
    t.Commit();
  }
  const auto update = [&](const std::string& data) {
    auto t = std::make_unique<TTableInTransaction>(*database, "shared");
    EXPECT_TRUE(t->Find(CBTreeTable::kSeekEqual, "key", nullptr, nullptr, true));
    t->table.UpdateRecord(t->position.get(), t->position->page, Buffer(data), false);
    t->position->page.Release();
    return t;
  };
  update("t1-value")->Commit();
  // T1's committed mark is written, not synced: a power loss could still leave T1 committing,
  // and recovery would replay its images. T2's images are durable when its committing mark
  // is written; the power fails before that mark's sync.
  auto t2 = update("t2-value");
  hook.Arm(".tlf", CFileHook::Call::kSync, 1, [&] {
    fs.SimulatePowerLoss();
    TakeStoppedCopy();
  });
  // The engine goes on with files the power loss reverted under it; what it reports then is
  // not the point.
  ErrorCodeOf([&] { t2->transaction->Commit(); });
  ASSERT_TRUE(hook.Fired());
  t2.reset();

  std::unique_ptr<CDatabase> copy;
  EXPECT_EQ(0, ErrorCodeOf([&] { copy = OpenCopy(kWithLogNoBinary); }));
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "shared");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  EXPECT_EQ("t1-value", value);
  EXPECT_EQ("", reader.Check());
}

// Sets a transaction's mark in a stopped copy's log back to what it was before the committed
// mark, pre-committed with its committing record after it (the page's CRC follows): what a power
// loss leaves when the committed mark never reached the disk.
void ResetMarkToCommitting(const std::filesystem::path& log, const TLogPosition& start) {
  const std::vector<std::uint8_t> before = Fakes::ReadRaw(log, start.page, 4096);
  ASSERT_EQ(4096u, before.size());
  ASSERT_EQ(kLogCommitted, before[start.offset]);
  Fakes::PatchRaw(log, start.page + start.offset, kLogCommitted ^ kLogPreCommitted);
  const std::vector<std::uint8_t> after = Fakes::ReadRaw(log, start.page, 4096);
  const std::uint32_t crc =
      Fakes::LogPageCrc(after, Fakes::ReadRaw(log, 0, 512)) ^ Fakes::Be32(after, 0);
  for (int i = 0; i < 4; ++i) {
    Fakes::PatchRaw(log, start.page + i, static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
  }
}

TEST_F(CommitOrderTest, ACommitWhoseMarkWaitsForTheDataSyncSurvivesAPowerLoss) {
  auto database = std::make_unique<CDatabase>(Environment());
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  {
    TTableInTransaction t(*database, "waiting");
    t.Add("key", "committed");
    t.Commit();
  }
  // The pages went to the data file unsynced and the mark still reads committing: the power
  // loss takes the pages back, recovery writes them again from their images.
  fs.SimulatePowerLoss();
  TakeStoppedCopy();
  database.reset();
  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "waiting");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  EXPECT_EQ("committed", value);
  EXPECT_EQ("", reader.Check());
}

TEST_F(CommitOrderTest, RecoveryNeverPutsAnOlderImageOverALaterCommitOfThePage) {
  auto database = std::make_unique<CDatabase>(Environment());
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  {
    TTableInTransaction t(*database, "shared");
    t.Add("key", "old");
    t.Commit();
  }
  const auto update = [&](const std::string& data) {
    TTableInTransaction t(*database, "shared");
    EXPECT_TRUE(t.Find(CBTreeTable::kSeekEqual, "key", nullptr, nullptr, true));
    t.table.UpdateRecord(t.position.get(), t.position->page, Buffer(data), false);
    t.Commit();
    return t.transaction->GetStartPosition();
  };
  const TLogPosition first = update("t1-value");
  update("t2-value");
  database->GetLog()->WriteCommittedMarks();
  TakeStoppedCopy();
  // Both marks were written after one data sync; a power loss before the log's sync may keep
  // the second and lose the first. The first transaction is then replayed, but the page holds
  // the second one's durable change.
  ResetMarkToCommitting(CopyFolder() / "db.tlf", first);
  database.reset();
  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "shared");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  EXPECT_EQ("t2-value", value);
  EXPECT_EQ("", reader.Check());
}

TEST_F(CommitOrderTest, RunsOfCommitsUseTheSameSlotsAgain) {
  auto database = std::make_unique<CDatabase>(Environment());
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  CLogFile& log = *database->GetLog();
  // The size of the pre-image file after each run of commits: the slots are numbered from the
  // start again whenever no transaction is active, so the runs after the first take the same
  // ones and the file stops growing.
  std::vector<std::uint64_t> sizes;
  for (int run = 0; run < 6; ++run) {
    std::set<std::uint32_t> ids;
    for (std::size_t n = 0; n < CLogFile::kCommitsPerDataSync; ++n) {
      TTableInTransaction t(*database, "records");
      t.Add("run " + std::to_string(run) + "/" + std::to_string(n), "value");
      ids.insert(t.transaction->GetId());
      t.Commit();
    }
    for (const TLogRecord& record : Fakes::LogRecords(log)) {
      // Images are carried in the log: recovery reads no slot.
      if (record.kind == kLogPageImage && ids.count(record.transaction)) {
        EXPECT_EQ(0u, record.slot);
      }
    }
    sizes.push_back(std::filesystem::file_size(dir / "db.tpf"));
  }
  // Without the reuse each run would take slots above the last one's and the file would grow.
  ASSERT_NE(0u, sizes[0]);
  for (std::size_t run = 1; run < sizes.size(); ++run) EXPECT_EQ(sizes[run], sizes[0]) << run;
}

// --- page locks during the second phase --------------------------------------------------

TEST_F(CommitOrderTest, PagesStayLockedUntilTheCommittedMark) {
  CFileHook hook(fs);
  const TEnvironment environment{&hook, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  for (const char* name : {"first", "second"}) {
    TTableInTransaction t(*database, name);
    t.Add("key", "committed");
    t.Commit();
  }
  const auto update = [](TTableInTransaction& t, const std::string& data) {
    ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, "key", nullptr, nullptr, true));
    t.table.UpdateRecord(t.position.get(), t.position->page, Buffer(data), false);
    t.position->page.Release();
  };
  // T1 changes both tables' single pages, first then second.
  auto t1 = std::make_unique<TTableInTransaction>(*database, "first");
  update(*t1, "t1-value-");
  CBTreeTable secondTable(*database, "second", 0);
  secondTable.Open(t1->transaction.get());
  CTablePosition secondPosition(secondTable, t1->transaction.get());
  VCM::CRecordBuffer key = Buffer("key");
  VCM::CRecordBuffer data;
  ASSERT_TRUE(secondTable.Find(CBTreeTable::kSeekEqual, &secondPosition, secondPosition.page, key,
                               data, true));
  secondTable.UpdateRecord(&secondPosition, secondPosition.page, Buffer("t1-value-"), false);
  secondPosition.page.Release();
  t1->transaction->PreCommit();
  const int pages = static_cast<int>(t1->transaction->GetPageLockCount());
  ASSERT_EQ(2, pages);

  // While T1 writes its last page, T2 tries to change the first table and commit; then the
  // process stops, before T1's committed mark.
  bool t2Committed = false;
  hook.Arm(".tdf", CFileHook::Call::kWrite, pages, [&] {
    std::atomic<bool> done{false};
    std::thread advance([&] { AdvanceUntil(done); });
    try {
      TTableInTransaction t2(*database, "first");
      update(t2, "t2-value-");
      t2.transaction->Commit();
      t2Committed = true;
    } catch (const EDatabaseError&) {
      // The lock wait ran out: T1 still holds the page.
    }
    done = true;
    advance.join();
    TakeStoppedCopy();
  });
  t1->transaction->CommitPhase2();
  ASSERT_TRUE(hook.Fired());
  t1.reset();

  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "first");
  std::string value;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &value));
  // Recovery completes T1 from its images: a change T2 committed must not be undone by it.
  EXPECT_EQ(t2Committed ? "t2-value-" : "t1-value-", value);
  EXPECT_FALSE(t2Committed) << "T2 took a page T1 had not finished committing";
  EXPECT_EQ("", reader.Check());
}

TEST_F(CommitOrderTest, ReleasedPagesStayAllocatedUntilTheCommittingMark) {
  CFileHook hook(fs);
  const TEnvironment environment{&hook, &clock};
  auto database = std::make_unique<CDatabase>(environment);
  ASSERT_TRUE(database->Init(Base(), kWithLogNoBinary | kOpenCreate));
  const std::string longData(9000, 'l');
  {
    TTableInTransaction t(*database, "long");
    t.Add("key", longData);
    t.Commit();
  }
  // T1 deletes the long record: its chain pages are released at commit. Until its committing
  // mark is durable, recovery would undo T1 and keep the chain, so no other transaction may
  // take those pages before then.
  TTableInTransaction t1(*database, "long");
  ASSERT_TRUE(t1.Find(CBTreeTable::kSeekEqual, "key", nullptr, nullptr, true));
  const std::vector<std::uint32_t> chain = t1.ChainAtPosition();
  ASSERT_EQ(3u, chain.size());
  t1.table.DeleteRecord(t1.position.get(), t1.position->page, true);
  t1.position->page.Release();
  t1.transaction->PreCommit();
  std::vector<std::uint32_t> freeBeforeTheMark;
  // The committing mark is the log's sync; the power fails right before it.
  hook.Arm(".tlf", CFileHook::Call::kSync, 1, [&] {
    for (const std::uint32_t page : chain) {
      if (!database->IsPageUsed(page)) freeBeforeTheMark.push_back(page);
    }
    fs.SimulatePowerLoss();
    TakeStoppedCopy();
  });
  // The engine goes on with files the power loss reverted under it; what it reports then is
  // not the point.
  ErrorCodeOf([&] { t1.transaction->CommitPhase2(); });
  ASSERT_TRUE(hook.Fired());
  EXPECT_EQ(std::vector<std::uint32_t>{}, freeBeforeTheMark);

  // Stopped there, the database keeps the record and its whole chain.
  auto copy = OpenCopy(kWithLogNoBinary);
  ASSERT_TRUE(copy);
  TTableInTransaction reader(*copy, "long");
  std::string found;
  ASSERT_TRUE(reader.Find(CBTreeTable::kSeekEqual, "key", nullptr, &found));
  EXPECT_TRUE(found == longData);
  for (const std::uint32_t page : chain) EXPECT_TRUE(copy->IsPageUsed(page)) << page;
}

// --- versions other transactions see -----------------------------------------------------

TEST_F(CommitOrderTest, OtherTransactionsReadTheCommittedVersionOfAPreCommittedPage) {
  auto database = OpenDatabase(kWithLogNoBinary);
  ASSERT_TRUE(database);
  {
    TTableInTransaction t(*database, "shared");
    for (std::uint32_t i = 0; i < 20; ++i) t.Add(NumberKey(i), "committed");
    t.Commit();
  }
  TTableInTransaction writer(*database, "shared");
  writer.Add(NumberKey(100), "uncommitted");
  ASSERT_TRUE(writer.Find(CBTreeTable::kSeekEqual, NumberKey(3), nullptr, nullptr, true));
  writer.table.UpdateRecord(writer.position.get(), writer.position->page, Buffer("changed!!"),
                            false);
  writer.position->page.Release();
  // Pre-commit saves every changed page in a pre-image slot.
  writer.transaction->PreCommit();

  const auto read = [&](std::uint32_t n) {
    TTableInTransaction reader(*database, "shared");
    std::string data;
    if (!reader.Find(CBTreeTable::kSeekEqual, NumberKey(n), nullptr, &data)) data = "(none)";
    return data;
  };
  EXPECT_EQ("(none)", read(100));
  EXPECT_EQ("committed", read(3));
  writer.transaction->CommitPhase2();
  EXPECT_EQ("uncommitted", read(100));
  EXPECT_EQ("changed!!", read(3));
}

// A transaction waiting for a page of a committing transaction gets it once every page of that
// commit is the committed version, never while some still show their old version: a submit
// that waited for the stream record would otherwise read the folders of the submit before it
// as they were, and write the same folder revision again. The old version of the last page
// stays in the cache (a reader held it when the committing transaction took the page), so the
// waiter would find it there.
TEST_F(CommitOrderTest, AWaiterForOnePageOfACommitFindsAllOfItsPagesCommitted) {
  auto database = OpenDatabase(kWithLogNoBinary);
  ASSERT_TRUE(database);
  constexpr std::uint32_t kBulkRecords = 2000;  // about 200 pages between the first and the last
  for (const char* name : {"first", "bulk", "last"}) {
    TTableInTransaction t(*database, name);
    if (std::string(name) == "bulk") {
      for (std::uint32_t n = 0; n < kBulkRecords; ++n) t.Add(NumberKey(n), std::string(400, 'o'));
    } else {
      t.Add("key", "old");
    }
    t.Commit();
  }
  const auto update = [](CBTreeTable& table, CTablePosition& position, const std::string& key,
                         const std::string& data) {
    VCM::CRecordBuffer found = Buffer(key);
    VCM::CRecordBuffer stored;
    ASSERT_TRUE(table.Find(CBTreeTable::kSeekEqual, &position, position.page, found, stored, true));
    table.UpdateRecord(&position, position.page, Buffer(data), false);
    position.page.Release();
  };
  // T1 changes the first table, every page of the bulk table and the last table, in that order.
  TTableInTransaction t1(*database, "first");
  update(t1.table, *t1.position, "key", "new");
  CBTreeTable bulk(*database, "bulk", 0);
  bulk.Open(t1.transaction.get());
  CTablePosition bulkPosition(bulk, t1.transaction.get());
  for (std::uint32_t n = 0; n < kBulkRecords; ++n)
    update(bulk, bulkPosition, NumberKey(n), std::string(400, 'n'));
  CBTreeTable last(*database, "last", 0);
  last.Open(t1.transaction.get());
  CTablePosition reader(last, nullptr);
  VCM::CRecordBuffer key = Buffer("key");
  VCM::CRecordBuffer data;
  ASSERT_TRUE(last.Find(CBTreeTable::kSeekEqual, &reader, reader.page, key, data, false));
  CTablePosition lastPosition(last, t1.transaction.get());
  update(last, lastPosition, "key", "new");
  reader.page.Release();
  t1.transaction->PreCommit();

  // T2 waits for the first table's page, then reads the last table.
  std::string seen;
  std::thread waiter([&] {
    TTableInTransaction t2(*database, "first");
    ASSERT_TRUE(t2.Find(CBTreeTable::kSeekEqual, "key", nullptr, nullptr, true));
    CBTreeTable lastTable(*database, "last", 0);
    lastTable.Open(t2.transaction.get());
    CTablePosition position(lastTable, t2.transaction.get());
    VCM::CRecordBuffer lastKey = Buffer("key");
    VCM::CRecordBuffer lastData;
    if (lastTable.Find(CBTreeTable::kSeekEqual, &position, position.page, lastKey, lastData,
                       false))
      seen = Fakes::Text(lastData);
    position.page.Release();
    t2.position->page.Release();
  });
  while (database->GetPageCache()->GetWaiterCount(t1.table.GetRootPage()) == 0)
    std::this_thread::yield();
  t1.transaction->CommitPhase2();
  waiter.join();
  EXPECT_EQ("new", seen);
}

// Readers outside transactions while other transactions commit splits of the pages they walk:
// a lookup of a committed key always finds it, and a walk over the table meets every key
// committed before it began, in order, each once. A descent that read a parent before a commit
// split its child, or a walk standing on a leaf that a commit split, would otherwise follow the
// old links into the new pages and miss the keys moved out of them.
TEST_F(CommitOrderTest, ReadersFindEveryCommittedKeyWhileCommitsSplitTheirPages) {
  auto database = OpenDatabase(kWithLogNoBinary);
  ASSERT_TRUE(database);
  {
    TTableInTransaction t(*database, "grow");
    t.Add(NumberKey(0), std::string(200, 'd'));
    t.Commit();
  }
  // Keys in an order that splits leaves in the middle of the tree, not only at its end.
  constexpr std::uint32_t kKeys = 1200;
  std::vector<std::uint32_t> order;
  for (std::uint32_t n = 1; n < kKeys; ++n) order.push_back((n * 7919u) % kKeys);
  order.erase(std::remove(order.begin(), order.end(), 0u), order.end());
  // The keys committed so far are the first `published` of `committed`.
  std::vector<std::uint32_t> committed(kKeys, 0);
  std::atomic<std::size_t> published{1};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (std::size_t at = 0; at < order.size(); at += 10) {
      TTableInTransaction t(*database, "grow");
      const std::size_t end = std::min(order.size(), at + 10);
      for (std::size_t i = at; i < end; ++i) t.Add(NumberKey(order[i]), std::string(200, 'd'));
      t.Commit();
      std::copy(order.begin() + at, order.begin() + end, committed.begin() + 1 + at);
      published = 1 + end;
    }
    writing = false;
  });
  std::uint32_t missed = 0;
  std::uint32_t badWalks = 0;
  CBTreeTable table(*database, "grow", 0);
  table.Open(nullptr);
  for (std::uint32_t round = 0; writing; ++round) {
    const std::size_t known = published;
    CTablePosition reader(table, nullptr);
    VCM::CRecordBuffer key;
    VCM::CRecordBuffer data;
    if (round % 4 != 0) {
      const std::uint32_t wanted = committed[(round * 2654435761u) % known];
      key = Buffer(NumberKey(wanted));
      if (!table.Find(CBTreeTable::kSeekEqual, &reader, reader.page, key, data, false)) ++missed;
      continue;
    }
    std::set<std::uint32_t> before(committed.begin(), committed.begin() + known);
    std::int64_t last = -1;
    bool ordered = true;
    for (bool found = table.Find(CBTreeTable::kSeekFirst, &reader, reader.page, key, data, false);
         found; found = table.Find(CBTreeTable::kSeekNext, &reader, reader.page, key, data, false)) {
      const std::uint32_t n = Fakes::KeyNumber(key);
      ordered = ordered && static_cast<std::int64_t>(n) > last;
      last = n;
      before.erase(n);
    }
    if (!ordered || !before.empty()) ++badWalks;
  }
  writer.join();
  EXPECT_EQ(0u, missed);
  EXPECT_EQ(0u, badWalks);
}

// --- pre-image slots of a running transaction --------------------------------------------

constexpr std::uint32_t kRecords = 400;  // about 40 leaves

std::string Updated(std::uint32_t n) {
  std::string data = "updated-" + std::to_string(n) + "-";
  data.resize(400, 'u');
  return data;
}

// Gives back every buffer the cache can give, as the page pool does under memory pressure:
// write versions go to the pre-image file where there is one.
void TrimCache(CDatabase& database) {
  CPageCache& cache = *database.GetPageCache();
  for (std::size_t before = cache.GetVersionCount() + 1; cache.GetVersionCount() < before;) {
    before = cache.GetVersionCount();
    cache.Trim(0, true);
  }
}

// The records of `t` from `from` to `to` that are missing or hold other data than Updated(n).
std::uint32_t CountWrong(TTableInTransaction& t, std::uint32_t from, std::uint32_t to) {
  std::uint32_t wrong = 0;
  for (std::uint32_t n = from; n < to; ++n) {
    std::string data;
    if (!t.Find(CBTreeTable::kSeekEqual, NumberKey(n), nullptr, &data) || data != Updated(n)) {
      ++wrong;
    }
  }
  return wrong;
}

TEST_F(CommitOrderTest, SpilledVersionsOfAnInPlaceUpdateSurviveAnotherCommit) {
  auto database = OpenDatabase(kWithLogNoBinary);
  ASSERT_TRUE(database);
  {
    TTableInTransaction t(*database, "big");
    for (std::uint32_t n = 0; n < kRecords; ++n) t.Add(NumberKey(n), std::string(400, 'o'));
    t.Commit();
  }
  {
    // An update in place allocates nothing, so it logs nothing before its pre-commit while
    // the cache saves its write versions into pre-image slots.
    TTableInTransaction t(*database, "big");
    const auto update = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t n = from; n < to; ++n) {
        ASSERT_TRUE(t.Find(CBTreeTable::kSeekEqual, NumberKey(n), nullptr, nullptr, true));
        t.table.UpdateRecord(t.position.get(), t.position->page, Buffer(Updated(n)), false);
      }
      t.position->page.Release();
      TrimCache(*database);
    };
    update(0, kRecords / 2);
    ASSERT_FALSE(t.transaction->HasStartRecord());
    // Another transaction logs, commits and ends while the first is still running.
    {
      TTableInTransaction other(*database, "other");
      other.Add("k", "v");
      other.Commit();
    }
    update(kRecords / 2, kRecords);
    EXPECT_EQ(0u, CountWrong(t, 0, kRecords));
    EXPECT_EQ("", t.Check());
    t.Commit();
  }
  database.reset();
  database = OpenDatabase(kWithLogNoBinary);
  ASSERT_TRUE(database);
  TTableInTransaction reader(*database, "big");
  EXPECT_EQ(0u, CountWrong(reader, 0, kRecords));
}

TEST_F(CommitOrderTest, WithoutALogAWriteVersionIsNeverGivenBack) {
  auto database = OpenDatabase(kOpenNoLog | kOpenNoBinaryFile);
  ASSERT_TRUE(database);
  const CHighMemoryLoad load;
  TTableInTransaction t(*database, "big");
  for (std::uint32_t n = 0; n < kRecords; ++n) t.Add(NumberKey(n), Updated(n));
  t.position->page.Release();
  TrimCache(*database);
  EXPECT_EQ(0u, CountWrong(t, 0, kRecords));
  t.Commit();
  TrimCache(*database);
  TTableInTransaction reader(*database, "big");
  EXPECT_EQ(0u, CountWrong(reader, 0, kRecords));
  std::uint64_t records = 0;
  EXPECT_EQ("", reader.Check(&records));
  EXPECT_EQ(kRecords, records);
}

}  // namespace
}  // namespace KORVAN::TDB
