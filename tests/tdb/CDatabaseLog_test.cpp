// The log operations of the database object: opening with a log, rotation, detach and attach.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tdb/BTreeTestSupport.h"
#include "tdb/CDatabase.h"
#include "tdb/CLogWorkerThread.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/ForwardingFileSystem.h"
#include "tdb/RawFile.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Be32;
using Fakes::Crc;
using Fakes::ErrorCodeOf;
using Fakes::ReadRaw;
using Fakes::TTableInTransaction;

class DatabaseLogTest : public Fakes::CEngineFileTest {
 protected:
  std::string Base() const { return (dir / baseName).string(); }
  // The database's file of an extension.
  std::filesystem::path File(const std::string& extension) const {
    return dir / (baseName + extension);
  }
  static void AddTable(CDatabase& database, const std::string& name) {
    TTableInTransaction t(database, name);
    t.Add("k", "v");
    t.Commit();
  }
  // Loses power now: what was not synced is gone, and the objects left write nothing more. The
  // disk is full from the next write on; that write, of which a full disk stores half, goes to a
  // scratch file (half a log header whose other half is zeros would be a whole one).
  void Abandon(std::unique_ptr<CDatabase> database) {
    fs.SimulatePowerLoss();
    fs.FailWrite(1, Platform::CFaultInjectingFileSystem::Fault::kDiskFull);
    const char bytes[2] = {};
    fs.Open((dir / "scratch").string(), false)->WriteAt(0, bytes, sizeof bytes);
    database.reset();
    fs.ClearFaults();
  }
  // The base name of the database's files: a case of a table that makes a database of its own
  // takes one of its own, so that no file of an earlier case meets the file system's records.
  std::string baseName = "db";
  std::unique_ptr<CDatabase> Open(std::uint32_t options = kOpenCreate) {
    auto database = std::make_unique<CDatabase>(Environment());
    if (!database->Init(Base(), options)) return nullptr;
    return database;
  }
  // The data of a record of a table, read without a transaction; nullopt when it is absent.
  static std::optional<std::string> Lookup(CDatabase& database, const std::string& name,
                                           const std::string& key) {
    CBTreeTable table(database, name, 0);
    if (table.Open(nullptr) == 0) return std::nullopt;
    CTablePosition position(table, nullptr);
    VCM::CRecordBuffer keyBuffer = Fakes::Buffer(key);
    VCM::CRecordBuffer data;
    const bool found =
        table.Find(CBTreeTable::kSeekEqual, &position, position.page, keyBuffer, data, false);
    position.page.Release();
    if (!found) return std::nullopt;
    return Fakes::Text(data);
  }
  // Commits `count` records "<prefix><i>" -> a record's worth of bytes into table `name`, one
  // transaction each.
  static void Commit(CDatabase& database, const std::string& name, const std::string& prefix,
                     int count) {
    for (int i = 0; i < count; ++i) {
      TTableInTransaction t(database, name);
      t.Add(prefix + std::to_string(i), std::string(300, static_cast<char>('a' + i % 26)));
      t.Commit();
    }
  }
  // Whether every record Commit made is there.
  static void ExpectCommitted(CDatabase& database, const std::string& name,
                              const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(Lookup(database, name, prefix + std::to_string(i)),
                std::string(300, static_cast<char>('a' + i % 26)))
          << prefix << i;
    }
  }
};

TEST_F(DatabaseLogTest, NewDatabaseCarriesTheSerialOfItsLog) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  ASSERT_NE(database->GetLog(), nullptr);
  EXPECT_EQ(database->GetLogSerial(), 1u);
  EXPECT_TRUE(database->HasPreImageFile());
  std::uint64_t slot = 0;
  std::uint8_t image[4096] = {7};
  database->WritePreImage(3, image, slot);
  EXPECT_EQ(slot, 4096u);
}

TEST_F(DatabaseLogTest, RotationArchivesTheLogAndKeepsTheNewest) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(database->RotateLog(2));
  // Archives 1, 2, 3 were made; with keep 2 the archive 1 went at the third rotation.
  EXPECT_FALSE(std::filesystem::exists(dir / "db_1.tlf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db_2.tlf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db_3.tlf"));
  EXPECT_EQ(Be32(ReadRaw(dir / "db_3.tlf", 0, 512), 4), 3u);
  EXPECT_EQ(database->GetLog()->GetLogSerial(), 4u);
  EXPECT_EQ(database->GetLogSerial(), 4u);
  database.reset();
  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetLog()->GetLogSerial(), 4u);
}

TEST_F(DatabaseLogTest, WorkerDetachesAndAttachTakesTheFilesBack) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  const TLogPosition start = database->GetLog()->LogTransactionStart(1);
  database->GetLog()->MarkAborted(start);
  database->RequestDetach();
  while (!database->IsReleased()) std::this_thread::yield();
  EXPECT_TRUE(database->GetLog()->IsReleased());
  // The detach stored the header with the start moved past the aborted transaction.
  EXPECT_EQ(Be32(ReadRaw(dir / "db.tlf", 0, 512), 8), 512u + 4096);
  EXPECT_TRUE(database->Attach());
  EXPECT_FALSE(database->IsDetached());
  EXPECT_FALSE(database->GetLog()->IsReleased());
}

// Rotation stores the new serial in page 2, which the cache also holds as the table directory's
// root: the next table created must not write the old serial back.
TEST_F(DatabaseLogTest, RotationThenATableCreateKeepsTheNewSerial) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  AddTable(*database, "first");
  ASSERT_NE(database->FindTable("first", nullptr), 0u);  // page 2 now cached
  ASSERT_TRUE(database->RotateLog(0));
  // What the cache serves of page 2 (and copies into the next write version) is current.
  CCachePage* cached = database->GetPage(nullptr, 2, false);
  EXPECT_EQ(Load32BE(cached->data + 12), 2u);
  database->GetPageCache()->Unpin(cached);
  AddTable(*database, "second");
  EXPECT_EQ(database->GetLogSerial(), 2u);
  database.reset();
  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetLogSerial(), 2u);
  EXPECT_NE(reopened->FindTable("second", nullptr), 0u);
}

// The new serial is durable in the data file before the new log that carries it.
TEST_F(DatabaseLogTest, RotationSurvivesAPowerLoss) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  AddTable(*database, "first");
  ASSERT_TRUE(database->RotateLog(0));
  Abandon(std::move(database));
  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->GetLogSerial(), 2u);
  EXPECT_NE(reopened->FindTable("first", nullptr), 0u);
}

// The archive's name and the new log's are durable once the rotation returns.
TEST_F(DatabaseLogTest, RotationKeepsItsFolderEntriesThroughAPowerLoss) {
  fs.TrackFolderEntries();
  auto database = Open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->RotateLog(0));
  Abandon(std::move(database));
  EXPECT_TRUE(std::filesystem::exists(dir / "db_1.tlf"));
  EXPECT_EQ(Be32(ReadRaw(dir / "db.tlf", 0, 512), 4), 2u);
  EXPECT_NE(Open(), nullptr);
}

// Readers of a database open it together and write nothing, while it keeps its writer out and
// a writer keeps them out, which a reader says at its first try.
TEST_F(DatabaseLogTest, ReadersShareTheDatabaseBesideEachOtherNotBesideTheWriter) {
  auto writer = Open();
  ASSERT_NE(writer, nullptr);
  AddTable(*writer, "t");
  try {
    Open(kOpenReadOnly);
    ADD_FAILURE() << "a reader opened the database beside its writer";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1077] Database is in use by a process that writes it (a running server) (" +
                  Base() + ".tdf:)");
  }
  writer.reset();
  const auto files = [&] {
    std::map<std::string, std::vector<std::uint8_t>> bytes;
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"})
      bytes[name] = ReadRaw(dir / name, 0, std::filesystem::file_size(dir / name));
    return bytes;
  };
  const auto before = files();
  const std::uint64_t writes = fs.GetWriteCount();

  auto first = Open(kOpenReadOnly);
  ASSERT_NE(first, nullptr);
  auto second = Open(kOpenReadOnly);
  ASSERT_NE(second, nullptr);
  for (CDatabase* reader : {first.get(), second.get()}) {
    EXPECT_TRUE(reader->IsSharedReader());
    CBTreeTable table(*reader, "t", 0);
    table.Open(nullptr);
    CTablePosition position(table, nullptr);
    VCM::CRecordBuffer key, data;
    key.SetData("k", 1);
    ASSERT_TRUE(table.Find(CBTreeTable::kSeekEqual, &position, position.page, key, data, false));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetData()), data.GetLength()), "v");
    position.page.Release();
  }
  EXPECT_EQ(Open(0), nullptr);
  first.reset();
  EXPECT_EQ(Open(0), nullptr);
  second.reset();
  EXPECT_EQ(files(), before);
  // Not even the same header again: the readers found the database as its writer left it.
  EXPECT_EQ(fs.GetWriteCount(), writes);
  writer = Open(0);
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->IsSharedReader());
  AddTable(*writer, "u");
}

// What keeps a reader from a database is said with the file concerned: a missing log (without
// which the data file may lack committed changes), and a file this user may not read.
TEST_F(DatabaseLogTest, AReaderNamesTheFileItCannotRead) {
  AddTable(*Open(), "t");
  struct TCase {
    const char* what;
    std::string unreadable;  // the file the user may not read; empty: none
    std::string removed;     // the file removed before the open; empty: none
    std::string message;
  };
  const TCase cases[] = {
      {"log missing", "", Base() + ".tlf",
       "[TDB1087] Log file not found: the database may hold committed changes only there (" +
           Base() + ".tlf:unknown)"},
      {"binary file unreadable", Base() + ".tbf", "",
       "[TDB1063] Failed to open file for reading: Permission denied (" + Base() + ".tbf:)"},
      {"data file unreadable", Base() + ".tdf", "",
       "[TDB1063] Failed to open file for reading: Permission denied (" + Base() + ".tdf:)"},
  };
  // Refuses to open one file for reading, as the system refuses a user without the right.
  class CUnreadable final : public Fakes::CForwardingFileSystem {
   public:
    using CForwardingFileSystem::CForwardingFileSystem;
    std::string path;
    std::unique_ptr<Platform::IRandomAccessFile> OpenForReading(const std::string& name) override {
      if (name != path) return CForwardingFileSystem::OpenForReading(name);
      errno = EACCES;
      return nullptr;
    }

   private:
    std::unique_ptr<Platform::IRandomAccessFile> Wrap(
        const std::string&, std::unique_ptr<Platform::IRandomAccessFile> file) override {
      return file;
    }
  } files(fs);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.removed.empty()) std::filesystem::remove(c.removed);
    files.path = c.unreadable;
    CDatabase reader(TEnvironment{&files, &clock});
    try {
      reader.Init(Base(), kOpenReadOnly);
      ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetMessageText(), c.message);
    }
    if (!c.removed.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.removed)) << "made anew";
    }
  }
}

// A reader's cache keeps a wide window of what it read (a writer's the narrow one), and trusts
// no page it has not checked: a page another process damaged under the reader fails the read
// loudly, every time, and reads again once the page is sound.
TEST_F(DatabaseLogTest, AReaderKeepsAWideCacheAndStillRefusesADamagedPage) {
  auto writer = Open();
  ASSERT_NE(writer, nullptr);
  AddTable(*writer, "t");
  EXPECT_EQ(writer->GetPageCache()->GetAgeTicks(), CPageCache::kAgeTicks);
  writer.reset();

  auto reader = Open(kOpenReadOnly);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetPageCache()->GetAgeTicks(), CPageCache::kReaderAgeTicks);
  EXPECT_TRUE(reader->IsMapped());  // the damaged page is copied from the map
  CBTreeTable table(*reader, "t", 0);
  ASSERT_NE(table.Open(nullptr), 0);
  const std::uint64_t rootOffset = std::uint64_t{table.GetRootPage() - 1} * kPageSize;
  Fakes::PatchRaw(File(".tdf"), rootOffset + 10, 0x10);  // inside the root's CRC range
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ErrorCodeOf([&] { Lookup(*reader, "t", "k"); }), 1010) << attempt;
  }
  Fakes::PatchRaw(File(".tdf"), rootOffset + 10, 0x10);
  EXPECT_EQ(Lookup(*reader, "t", "k"), "v");
}

// A reader copies the pages of its data file and binary file from maps of the files: every page
// reads as it does for a reader of a file system that maps nothing (every read a pread), and a
// chain page damaged in the file under the mapped reader is refused as it is there.
TEST_F(DatabaseLogTest, AReaderReadsThroughMapsThePagesAReadOfTheFileGives) {
  auto writer = Open();
  ASSERT_NE(writer, nullptr);
  Commit(*writer, "t", "k", 60);
  std::vector<std::uint64_t> chain;
  {
    TTableInTransaction t(*writer, "t");
    CBinaryFile& binary = *writer->GetBinaryFile();
    for (int i = 0; i < 20; ++i) {
      auto page = binary.NewPage(t.transaction.get());
      chain.push_back(page->GetPageNumber());
      CBinaryFile::SetNextPage(*page, 0);
      std::memset(page->Data() + kBinaryDataOffset, 'a' + i, kBinaryDataSize);
      binary.WritePage(std::move(page));
    }
    t.Commit();
  }
  writer.reset();

  // The same files through a file system whose files map nothing.
  class CUnmapped final : public Fakes::CForwardingFileSystem {
   public:
    using CForwardingFileSystem::CForwardingFileSystem;

   private:
    std::unique_ptr<Platform::IRandomAccessFile> Wrap(
        const std::string&, std::unique_ptr<Platform::IRandomAccessFile> file) override {
      return std::make_unique<Fakes::CForwardingFile>(std::move(file));
    }
  } unmappedFiles(fs);
  auto mapped = Open(kOpenReadOnly);
  ASSERT_NE(mapped, nullptr);
  CDatabase unmapped(TEnvironment{&unmappedFiles, &clock});
  ASSERT_TRUE(unmapped.Init(Base(), kOpenReadOnly));
  ASSERT_TRUE(mapped->IsMapped());
  ASSERT_TRUE(mapped->GetBinaryFile()->IsMapped());
  EXPECT_FALSE(unmapped.IsMapped());
  EXPECT_FALSE(unmapped.GetBinaryFile()->IsMapped());

  ASSERT_GT(mapped->GetPageCount(), 4u);
  ASSERT_EQ(mapped->GetPageCount(), unmapped.GetPageCount());
  std::vector<std::uint8_t> fromMap(kPageSize), fromFile(kPageSize);
  for (std::uint32_t page = 1; page <= mapped->GetPageCount(); ++page) {
    mapped->ReadPage(page, fromMap.data());
    unmapped.ReadPage(page, fromFile.data());
    ASSERT_EQ(fromMap, fromFile) << "page " << page;
  }
  std::vector<std::uint8_t> binaryFromMap(kBinaryPageSize), binaryFromFile(kBinaryPageSize);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    mapped->CopyBinaryPage(chain[i], binaryFromMap.data());
    unmapped.CopyBinaryPage(chain[i], binaryFromFile.data());
    ASSERT_EQ(binaryFromMap, binaryFromFile) << "binary page " << chain[i];
    EXPECT_EQ(binaryFromMap[kBinaryDataOffset], 'a' + i);
  }
  EXPECT_GE(mapped->GetMappedReadCountForTesting(), mapped->GetPageCount());
  EXPECT_GT(mapped->GetBinaryFile()->GetMappedReadCountForTesting(), 0u);
  EXPECT_EQ(unmapped.GetMappedReadCountForTesting(), 0u);
  EXPECT_EQ(Lookup(*mapped, "t", "k7"), std::string(300, 'h'));

  // A chain page damaged in the file: a new mapped reader copies it from the map and refuses it.
  mapped.reset();
  Fakes::PatchRaw(File(".tbf"), (chain.back() - 1) * kBinaryPageSize + 100, 0x40);
  mapped = Open(kOpenReadOnly);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { mapped->CopyBinaryPage(chain.back(), binaryFromMap.data()); }), 1056);
  EXPECT_GT(mapped->GetBinaryFile()->GetMappedReadCountForTesting(), 0u);
}

// Another program cutting a file short under a reader's map ends the reader at its next read of
// a page that went, with one line naming the files it reads through maps, instead of a crash or
// bytes that are no longer there.
using DatabaseLogDeathTest = DatabaseLogTest;
TEST_F(DatabaseLogDeathTest, AFileCutShortUnderAReaderEndsItWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto writer = Open();
  ASSERT_NE(writer, nullptr);
  Commit(*writer, "t", "k", 60);
  writer.reset();
  EXPECT_EXIT(
      {
        auto reader = Open(kOpenReadOnly);
        std::filesystem::resize_file(File(".tdf"), 2 * kPageSize);
        std::exit(Lookup(*reader, "t", "k7") ? 2 : 3);
      },
      ::testing::ExitedWithCode(1),
      "^\\*\\* A file read through a memory map was cut short by another program meanwhile, so "
      "the rest of it cannot be read; files read so: '[^']*/db\\.tdf' '[^']*/db\\.tbf'\n$");
}

// Whether the database comes back with a log follows its options, not what a failed attempt
// left behind.
TEST_F(DatabaseLogTest, BringOnlineNeverComesBackWithoutItsLog) {
  auto database = Open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->TakeOffline());
  auto holder = Platform::GetPosixFileSystem().Open((dir / "db.tlf").string(), true);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->TryLockRange(0, 1024));  // another process holds the log
  EXPECT_FALSE(database->BringOnline());
  EXPECT_FALSE(database->BringOnline());
  EXPECT_FALSE(database->IsOpen());
  holder.reset();
  ASSERT_TRUE(database->BringOnline());
  ASSERT_NE(database->GetLog(), nullptr);
  AddTable(*database, "online");
}

// A failure of any kind while the worker writes the log takes the database offline, as a
// failed commit does, instead of ending the worker's thread (and the process) unhandled.
TEST_F(DatabaseLogTest, AnUnexpectedWorkerFailureTakesTheDatabaseOffline) {
  class CThrowingLog final : public Fakes::CForwardingFileSystem {
   public:
    using CForwardingFileSystem::CForwardingFileSystem;
    std::atomic<bool> armed{false};

   protected:
    std::unique_ptr<Platform::IRandomAccessFile> Wrap(
        const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
      if (path.size() < 4 || path.compare(path.size() - 4, 4, ".tlf") != 0) return file;
      class CFile final : public Fakes::CForwardingFile {
       public:
        CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, std::atomic<bool>& armed)
            : CForwardingFile(std::move(inner)), m_armed(armed) {}
        std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
          if (m_armed.exchange(false)) throw std::runtime_error("unexpected");
          return CForwardingFile::WriteAt(offset, bytes, count);
        }

       private:
        std::atomic<bool>& m_armed;
      };
      return std::make_unique<CFile>(std::move(file), armed);
    }
  } files(fs);
  auto database = std::make_unique<CDatabase>(TEnvironment{&files, &clock});
  ASSERT_TRUE(database->Init(Base(), kOpenCreate));
  files.armed = true;
  database->GetLog()->LogPageAllocated(1, 3);  // wakes the worker, which writes the page
  while (!database->HasFailedCommit()) std::this_thread::yield();
  EXPECT_EQ(1050, ErrorCodeOf([&] { CTransaction::Begin(*database); }));
}

// A transaction that waited at the gate while a rotation held it is admitted to the new log: it
// takes the log, and its number in it, only once the gate let it in.
TEST_F(DatabaseLogTest, ATransactionWaitingOutARotationWritesToTheNewLog) {
  // The fixture's clock, counting how often one thread asks it the time: a thread at the
  // transaction gate asks again and again while it waits.
  class CWatchedClock final : public Platform::IClock {
   public:
    explicit CWatchedClock(Platform::IClock& inner) : m_inner(inner) {}
    std::int64_t MonotonicMilliseconds() override {
      if (std::this_thread::get_id() == watched.load()) ++looks;
      return m_inner.MonotonicMilliseconds();
    }
    void Sleep(std::uint32_t milliseconds) override { m_inner.Sleep(milliseconds); }
    wxDateTime Now() override { return m_inner.Now(); }
    std::atomic<std::thread::id> watched{};
    std::atomic<int> looks{0};

   private:
    Platform::IClock& m_inner;
  } watchedClock(clock);
  auto database = std::make_unique<CDatabase>(TEnvironment{&fs, &watchedClock});
  ASSERT_TRUE(database->Init(Base(), kOpenCreate));
  Commit(*database, "t", "before", 3);

  auto running = std::make_unique<TTableInTransaction>(*database, "t");
  running->Add("running", "r");
  bool rotated = false;
  std::thread rotation([&] { rotated = database->RotateLog(0); });
  while (!database->AreTransactionsBlocked()) std::this_thread::yield();
  std::thread waiting([&] {
    watchedClock.watched = std::this_thread::get_id();
    TTableInTransaction late(*database, "t");
    late.Add("late", "l");
    late.Commit();
  });
  // Its creation and the gate's stopwatch ask once each; the wait asks from then on.
  while (watchedClock.looks < 4) std::this_thread::yield();
  running->Commit();
  running.reset();
  rotation.join();
  waiting.join();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(database->GetLog()->GetLogSerial(), 2u);

  Abandon(std::move(database));
  auto reopened = Open();
  ASSERT_NE(reopened, nullptr);
  ExpectCommitted(*reopened, "t", "before", 3);
  EXPECT_EQ(Lookup(*reopened, "t", "running"), "r");
  EXPECT_EQ(Lookup(*reopened, "t", "late"), "l");
}

// A rotation that fails at any write, or loses power there, loses no committed transaction; the
// transactions kept waiting go on (the gate opens again), and a database whose log the rotation
// could not switch refuses them until it is opened again, instead of taking them without a log.
TEST_F(DatabaseLogTest, ARotationFailingAtAnyWriteLosesNothingCommitted) {
  fs.TrackFolderEntries();
  bool completed = false;
  for (std::uint64_t n = 1; !completed && n < 64; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    baseName = "db" + std::to_string(n);
    auto database = Open();
    ASSERT_NE(database, nullptr);
    Commit(*database, "t", "k", 5);
    database->GetLog()->Flush(true);  // nothing left for the log worker to write meanwhile
    const std::uint64_t before = fs.GetWriteCount();
    fs.FailWrite(n, Platform::CFaultInjectingFileSystem::Fault::kError);
    bool rotated = false;
    const std::int32_t error = ErrorCodeOf([&] { rotated = database->RotateLog(0); });
    completed = rotated && fs.GetWriteCount() - before < n;
    fs.ClearFaults();
    ASSERT_FALSE(database->AreTransactionsBlocked());
    if (rotated) {
      EXPECT_EQ(error, 0);
      Commit(*database, "t", "after", 1);
    } else {
      EXPECT_EQ(1050, ErrorCodeOf([&] { CTransaction::Begin(*database); })) << error;
    }
    Abandon(std::move(database));
    auto reopened = Open();
    ASSERT_NE(reopened, nullptr);
    ExpectCommitted(*reopened, "t", "k", 5);
    if (rotated) ExpectCommitted(*reopened, "t", "after", 1);
    Commit(*reopened, "t", "reopened", 1);
  }
  EXPECT_TRUE(completed) << "every write of the rotation failed";
}

// Page positions are 64-bit everywhere: a log that runs on past 2 GiB and 4 GiB (a sparse file
// whose header starts it just below) keeps every commit through a clean close, with the start
// position's high word stored, and through a power loss, which recovery reads across the bound.
TEST_F(DatabaseLogTest, ALogPastTwoAndFourGiBKeepsItsCommits) {
  struct TCase {
    const char* what;
    std::uint64_t bound;
  };
  const TCase cases[] = {{"2 GiB", std::uint64_t{1} << 31}, {"4 GiB", std::uint64_t{1} << 32}};
  for (const TCase& c : cases) {
    for (const bool powerLoss : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (powerLoss ? ", power loss" : ", clean close"));
      baseName = std::string("db") + (c.bound >> 32 ? "4" : "2") + (powerLoss ? "p" : "c");
      ASSERT_NE(Open(), nullptr);
      // Two pages before the bound: the second page written crosses it.
      const std::uint64_t start = 512 + 4096 * ((c.bound - 512) / 4096 - 1);
      ASSERT_LT(start, c.bound);
      std::vector<std::uint8_t> header = ReadRaw(File(".tlf"), 0, 512);
      const auto put = [&](std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 4; ++i)
          header[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
      };
      put(8, start & 0xFFFFFFFF);
      put(12, start >> 32);
      put(32, start & 0xFFFFFFFF);
      put(36, start >> 32);
      put(0, Crc(header, 4, 512));
      {
        std::fstream file(File(".tlf"), std::ios::binary | std::ios::in | std::ios::out);
        file.write(reinterpret_cast<const char*>(header.data()), 512);
      }
      std::filesystem::resize_file(File(".tlf"), start);

      auto database = Open();
      ASSERT_NE(database, nullptr);
      EXPECT_EQ(database->GetLog()->GetPagePosition(), start);
      Commit(*database, "t", "k", 8);
      const std::uint64_t end = database->GetLog()->GetPagePosition();
      EXPECT_GT(end, c.bound + 4096);
      if (powerLoss) {
        Abandon(std::move(database));
      } else {
        database.reset();
        const std::vector<std::uint8_t> stored = ReadRaw(File(".tlf"), 0, 512);
        EXPECT_EQ(Be32(stored, 8), end & 0xFFFFFFFF);
        EXPECT_EQ(Be32(stored, 12), end >> 32);
      }
      auto reopened = Open();
      ASSERT_NE(reopened, nullptr);
      ExpectCommitted(*reopened, "t", "k", 8);
      Commit(*reopened, "t", "reopened", 1);
    }
  }
}

}  // namespace
}  // namespace KORVAN::TDB
