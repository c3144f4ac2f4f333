#include "tdb/CLogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tdb/CBinaryFile.h"
#include "tdb/CDatabase.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/RawFile.h"
#include "tdb/SyncCounter.h"

namespace KORVAN::TDB {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fakes::Be16;
using Fakes::Be32;
using Fakes::Crc;
using Fakes::ErrorCodeOf;
using Fakes::ReadRaw;

constexpr std::uint32_t kCreateWithoutLog = kOpenCreate | kOpenNoLog;

void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

void WriteRawAt(const std::filesystem::path& path, std::uint64_t offset, const Bytes& bytes) {
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).flush();
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A log header as the format fixes it, built here byte by byte.
Bytes MakeHeader(std::uint32_t serial, std::uint32_t start = 512, std::uint8_t hasContent = 1) {
  Bytes header(512, 0);
  PutBe32(header, 4, serial);
  PutBe32(header, 8, start);
  PutBe32(header, 20, 1);
  header[24] = hasContent;
  PutBe32(header, 0, Crc(header, 4, 512));
  return header;
}

Bytes Stamped(CLogPage& page) {
  page.Stamp();
  return Bytes(page.Data(), page.Data() + 4096);
}

// A data page image whose CRC covers the whole page, as recovery writes it.
Bytes MakeImage(std::uint8_t fill) {
  Bytes image(4096, fill);
  image[16] = 0;
  image[17] = 0;
  image[18] = 0x10;  // used length 4096
  image[19] = 0x00;
  PutBe32(image, 0, Crc(image, 4, 4096));
  return image;
}

// Every entry of a folder: its bytes and last-write time (a folder: its name alone).
using TFolderState = std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>>;
TFolderState FolderState(const std::filesystem::path& folder) {
  TFolderState state;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    state[name] = {entry.is_regular_file() ? ReadRaw(entry.path(), 0, entry.file_size()) : Bytes{},
                   entry.last_write_time()};
  }
  return state;
}

class LogFileTest : public Fakes::CEngineFileTest {
 protected:
  std::string Base() const { return (dir / "db").string(); }
  std::filesystem::path LogPath() const { return dir / "db.tlf"; }
  std::filesystem::path PreImagePath() const { return dir / "db.tpf"; }
  std::filesystem::path DataPath() const { return dir / "db.tdf"; }

  CDatabase& Database() {
    if (!database) {
      database = std::make_unique<CDatabase>(Environment());
      EXPECT_TRUE(database->Init(Base(), kCreateWithoutLog));
    }
    return *database;
  }
  std::unique_ptr<CLogFile> OpenLog(bool worker = false, std::uint32_t serial = 1,
                                    std::uint32_t backup = 1) {
    auto log = std::make_unique<CLogFile>(Environment());
    if (!worker) log->KeepFromWorkerForTesting();
    if (!log->Open(Database(), Base(), serial, backup)) return nullptr;
    return log;
  }
  Bytes RawDataPage(std::uint32_t page) {
    return ReadRaw(DataPath(), std::uint64_t{page - 1} * 4096, 4096);
  }

  std::unique_ptr<CDatabase> database;
};

// --- files and header ---------------------------------------------------------------

TEST_F(LogFileTest, NewLogHasTheFormatHeaderAndNoPages) {
  auto log = OpenLog(false, 7, 3);
  ASSERT_NE(log, nullptr);
  const Bytes header = ReadRaw(LogPath(), 0, 4096);
  ASSERT_EQ(header.size(), 512u);
  EXPECT_EQ(Be32(header, 0), Crc(header, 4, 512));
  EXPECT_EQ(Be32(header, 4), 7u);   // serial
  EXPECT_EQ(Be32(header, 8), 0u);   // start, read as 512
  EXPECT_EQ(Be32(header, 16), 0u);  // commit count
  EXPECT_EQ(Be32(header, 20), 3u);  // backup number
  EXPECT_EQ(header[24], 1);
  EXPECT_EQ(Be32(header, 28), 0u);    // change counter
  EXPECT_EQ(Be32(header, 32), 512u);  // synced end: no page yet
  EXPECT_EQ(Be32(header, 36), 0u);
  EXPECT_NE(Be32(header, 40), 0u);  // generation
  EXPECT_EQ(Bytes(header.begin() + 44, header.end()), Bytes(468, 0));
  EXPECT_TRUE(std::filesystem::exists(PreImagePath()));
  std::uint64_t position = 512;
  CLogPage page;
  EXPECT_FALSE(log->NextLogPage(position, page));
  EXPECT_EQ(position, 512u);
}

// A header stored for the worker to write is written with the fields as they are then: a commit
// counted after the store is covered by the CRC, not left beside the CRC of the stamp before it
// (a header failing its CRC makes the log unopenable, 1017).
TEST_F(LogFileTest, AStoredHeaderIsWrittenWithTheCrcOfItsFields) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const TLogPosition start = log->LogTransactionStart(5);
  log->MarkPreCommitted(start);
  log->MarkCommitting(start);
  log->UpdateHeader(false, false, false);  // stored, written by the next Flush
  log->MarkCommitted(start);               // the commit count moves on
  log->Flush(true);
  const Bytes header = ReadRaw(LogPath(), 0, 512);
  EXPECT_EQ(Be32(header, 16), 1u);
  EXPECT_EQ(Be32(header, 0), Crc(header, 4, 512));
}

TEST_F(LogFileTest, CorruptHeaderAndNewerLogCannotBeOpened) {
  OpenLog().reset();
  Fakes::PatchRaw(LogPath(), 100, 0x01);
  try {
    OpenLog();
    FAIL() << "opened";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetCode(), 1017);
    EXPECT_EQ(error.GetMessage(), "Corrupt log file header detected");
    EXPECT_EQ(error.GetFirstContext(), DataPath().string());
  }

  std::filesystem::remove(LogPath());
  Database().SetLogSerial(5);
  OpenLog(false, 6).reset();  // a new log takes serial 6
  try {
    OpenLog();
    FAIL() << "opened";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.GetCode(), 1078);
    EXPECT_EQ(error.GetMessage(), "Logfile newer than database");
  }
}

TEST_F(LogFileTest, HigherMinimumSerialMovesLogAndDataFile) {
  OpenLog().reset();
  auto log = OpenLog(false, 9);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->GetLogSerial(), 9u);
  EXPECT_EQ(Database().GetLogSerial(), 9u);
  log->Close();
  EXPECT_EQ(Be32(ReadRaw(LogPath(), 0, 512), 4), 9u);
}

// --- flush rules and growth ---------------------------------------------------------

TEST_F(LogFileTest, UnforcedFlushWritesOnlyFromThreeQuartersOfAPage) {
  const std::uint8_t bytes[4096] = {};
  // A binary data record takes 11 + n bytes after the 6-byte page head.
  for (const auto& [length, written] : {std::pair{3054, false}, std::pair{3055, true}}) {
    SCOPED_TRACE(length);
    std::filesystem::remove(LogPath());
    auto log = OpenLog();
    ASSERT_NE(log, nullptr);
    log->LogBinaryData(1, 1, bytes, static_cast<std::uint16_t>(length));
    EXPECT_EQ(log->GetCurrentPageUsed(), length + 17);
    EXPECT_EQ(log->Flush(false), written);
    const Bytes page = ReadRaw(LogPath(), 512, 4100);
    if (written) {
      ASSERT_EQ(page.size(), 4100u);
      EXPECT_EQ(Be16(page, 4), 3072);
      EXPECT_EQ(Be32(page, 0), Fakes::LogPageCrc(page, ReadRaw(LogPath(), 0, 512)));
      EXPECT_EQ(Be32(page, 4096), 0u);
      EXPECT_EQ(log->GetPagePosition(), 512u + 4096);
    } else {
      EXPECT_TRUE(page.empty());
      EXPECT_EQ(log->GetPagePosition(), 512u);
    }
  }
}

TEST_F(LogFileTest, ForcedFlushOfAnEmptyPageAnswersTrue) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->Flush(true));
  EXPECT_FALSE(log->Flush(false));
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 512u);
}

TEST_F(LogFileTest, LogGrowthDoublesWithin30SecondsOnly) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const auto writePage = [&] {
    log->LogPageAllocated(1, 3);
    ASSERT_TRUE(log->Flush(true));
  };
  const auto fillTo = [&](std::uint64_t size) {
    while (log->GetPagePosition() + 4100 <= size) writePage();
  };
  writePage();  // first growth: the constructor's growth time lies 31 s back
  EXPECT_EQ(log->GetLogSize(), 65536u);
  // The new size is the next multiple of the step: steps 131072 and 262144 within 30 s.
  fillTo(65536);
  clock.Advance(10000);
  writePage();
  EXPECT_EQ(log->GetLogSize(), 131072u);
  fillTo(131072);
  clock.Advance(10000);
  writePage();
  EXPECT_EQ(log->GetLogSize(), 262144u);
  // After a pause of 40 s the step is 65536 again.
  fillTo(262144);
  clock.Advance(40000);
  writePage();
  EXPECT_EQ(log->GetLogSize(), 262144u + 65536);
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 262144u + 65536);
}

// The bytes of the log file that hold blocks on disk (a hole holds none).
std::uint64_t AllocatedBytes(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(LogFileTest, PagesAreAppendedOverBlocksWrittenAhead) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const auto writePage = [&] {
    log->LogPageAllocated(1, 3);
    ASSERT_TRUE(log->Flush(true));
  };
  // Each size the log grows to is held on disk whole, as zeros past the pages.
  for (const std::uint64_t size : {65536u, 131072u}) {
    SCOPED_TRACE(size);
    while (log->GetLogSize() < size) writePage();
    EXPECT_EQ(log->GetLogSize(), size);
    EXPECT_GE(AllocatedBytes(LogPath()), size);
    const std::uint64_t end = log->GetPagePosition() + 4;
    EXPECT_EQ(ReadRaw(LogPath(), end, size - end), Bytes(size - end, 0));
  }
  std::uint64_t position = 512;
  CLogPage page;
  std::uint64_t pages = 0;
  while (log->NextLogPage(position, page)) ++pages;
  EXPECT_EQ(512 + pages * 4096, log->GetPagePosition());
}

TEST_F(LogFileTest, PreImageSlotsStartAt4096AndSkipEveryOtherBlock) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const Bytes image = MakeImage(0x5A);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  log->WritePreImage(first, image.data());
  log->WritePreImage(second, image.data());
  EXPECT_EQ(first, 4096u);
  EXPECT_EQ(second, 12288u);
  EXPECT_EQ(ReadRaw(PreImagePath(), 12288, 4096), image);
  EXPECT_EQ(log->GetPreImageSize(), 65536u);
  Bytes back(4096);
  log->ReadPreImage(second, back.data());
  EXPECT_EQ(back, image);
}

TEST_F(LogFileTest, PageAfterAWrittenPageReadsAsTheEnd) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  log->LogPageAllocated(1, 3);
  log->Flush(true);
  log->LogPageAllocated(1, 4);
  log->Flush(true);
  // An old page at the third position must not be taken for log content.
  CLogPage stale;
  stale.AppendTransactionRecord(1, 99);
  WriteRawAt(LogPath(), 512 + 2 * 4096, Stamped(stale));
  log->UpdateHeader(true, true, true);  // reset: the log is empty again
  log->LogPageAllocated(2, 5);
  log->Flush(true);
  EXPECT_EQ(Be32(ReadRaw(LogPath(), 512 + 4096, 4), 0), 0u);
  std::uint64_t position = 512;
  CLogPage page;
  int pages = 0;
  while (log->NextLogPage(position, page)) ++pages;
  EXPECT_EQ(pages, 1);
}

TEST_F(LogFileTest, ResetOfALargeLogCutsBothFilesBack) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  while (log->GetLogSize() < 1048576) {
    log->LogPageAllocated(1, 3);
    log->Flush(true);
  }
  std::uint64_t slot = 0;
  for (int i = 0; i < 20; ++i) {
    slot = 0;
    log->WritePreImage(slot, MakeImage(1).data());
  }
  log->UpdateHeader(true, false, false);
  EXPECT_EQ(std::filesystem::file_size(LogPath()), 65536u);
  EXPECT_EQ(std::filesystem::file_size(PreImagePath()), 65536u);
  EXPECT_EQ(Be32(ReadRaw(LogPath(), 512, 4), 0), 0u);
  EXPECT_EQ(log->GetPagePosition(), 512u);
  slot = 0;
  log->WritePreImage(slot, MakeImage(1).data());
  EXPECT_EQ(slot, 4096u);
}

TEST_F(LogFileTest, TruncationIsDueForAnOldLogAtNightOnly) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const auto at = [&](int hour) {
    clock.SetWallStart(wxDateTime(1, wxDateTime::Jan, 2026, hour, 0, 0) -
                       wxTimeSpan::Milliseconds(clock.MonotonicMilliseconds()));
  };
  at(3);
  EXPECT_FALSE(log->IsTruncationDue());  // empty
  log->LogPageAllocated(1, 3);
  log->Flush(true);  // grows the file: growth time now
  clock.Advance(23 * 3600 * 1000);
  at(3);
  EXPECT_FALSE(log->IsTruncationDue());
  clock.Advance(2 * 3600 * 1000);
  at(3);
  EXPECT_TRUE(log->IsTruncationDue());
  at(12);
  EXPECT_FALSE(log->IsTruncationDue());
}

// Due once the page position passes the truncation size (64 MiB; a test lowers it to a page).
TEST_F(LogFileTest, TruncationIsDueOnceThePagesPassTheSize) {
  EXPECT_EQ(CLogFile::GetTruncationSize(), 67108864u);
  CLogFile::SetTruncationSizeForTesting(512 + 4096);
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  log->LogPageAllocated(1, 3);
  log->Flush(true);
  EXPECT_EQ(log->GetPagePosition(), 512u + 4096);
  EXPECT_FALSE(log->IsTruncationDue());
  log->LogPageAllocated(1, 4);
  log->Flush(true);
  EXPECT_TRUE(log->IsTruncationDue());
  CLogFile::SetTruncationSizeForTesting(CLogFile::kTruncationSize);
  EXPECT_FALSE(log->IsTruncationDue());
}

TEST_F(LogFileTest, HeaderChangedByAnotherProcessIsSeen) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const TLogPosition start = log->LogTransactionStart(1);
  log->MarkAborted(start);
  log->UpdateHeader(false, false, true);
  EXPECT_FALSE(log->HasHeaderChanged());
  // Another process raised the change counter.
  Bytes header = ReadRaw(LogPath(), 0, 512);
  PutBe32(header, 28, Be32(header, 28) + 1);
  PutBe32(header, 0, Crc(header, 4, 512));
  WriteRawAt(LogPath(), 0, header);
  EXPECT_TRUE(log->HasHeaderChanged());
  Fakes::PatchRaw(LogPath(), 40, 0x01);
  EXPECT_EQ(ErrorCodeOf([&] { log->HasHeaderChanged(); }), 1094);
}

// --- records on the log -------------------------------------------------------------

TEST_F(LogFileTest, LongTableOperationIsSplitIntoContinuations) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  std::string data(600, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  log->LogTableOperation(4, 17, "t", false, "k", data);
  log->Flush(true);
  const Bytes page = ReadRaw(LogPath(), 512, 4096);
  // 12 + 1 + 1 + 256, then 3 + 256, then 3 + 88.
  EXPECT_EQ(Be16(page, 4), 6 + 270 + 259 + 91);
  EXPECT_EQ(page[6], 17);
  EXPECT_EQ(Be32(page, 6 + 10), 600u);
  EXPECT_EQ(Bytes(page.begin() + 6 + 14, page.begin() + 6 + 270),
            Bytes(data.begin(), data.begin() + 256));
  EXPECT_EQ(page[276], 20);
  EXPECT_EQ(Be16(page, 277), 256);
  EXPECT_EQ(Bytes(page.begin() + 279, page.begin() + 535),
            Bytes(data.begin() + 256, data.begin() + 512));
  EXPECT_EQ(page[535], 20);
  EXPECT_EQ(Be16(page, 536), 88);
  EXPECT_EQ(Bytes(page.begin() + 538, page.begin() + 626), Bytes(data.begin() + 512, data.end()));
  EXPECT_TRUE(log->ValidateLog(512));
}

TEST_F(LogFileTest, ContinuationOnTheNextPageIsAccepted) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const std::uint8_t bytes[4096] = {};
  log->LogBinaryData(1, 1, bytes, 4096 - 6 - 11 - 270 - 259);  // room for head + 1 continuation
  log->LogTableOperation(4, 18, "t", false, "k", std::string(600, 'q'));
  log->Flush(true);
  EXPECT_EQ(log->GetPagePosition(), 512u + 2 * 4096);
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 4096 + 6, 1), Bytes{20});
  EXPECT_TRUE(log->ValidateLog(512));
}

// The marks but the committing one rewrite the start record's kind byte in place; the committing
// mark is a record appended after the transaction's records.
TEST_F(LogFileTest, MarksRewriteTheStartRecordInPlace) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const TLogPosition start = log->LogTransactionStart(41);
  EXPECT_EQ(start.page, 512u);
  EXPECT_EQ(start.offset, 6);
  log->LogPageAllocated(41, 3);
  log->MarkPreCommitted(start);  // the current page: written at once
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 6, 1), Bytes{2});
  // The start record is now on an older page: rewritten in place, the next page untouched.
  const std::uint8_t bytes[64] = {1, 2, 3};
  log->LogBinaryData(41, 1, bytes, sizeof(bytes));
  log->Flush(true);
  const Bytes after = ReadRaw(LogPath(), 512 + 4096, 4096);
  log->MarkCommitting(start);
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 6, 1), Bytes{2});
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 4096, 4096), after);
  const Bytes marked = ReadRaw(LogPath(), 512 + 2 * 4096, 4096);
  ASSERT_EQ(marked.size(), 4096u);
  EXPECT_EQ(Be16(marked, 4), 6 + 5);
  EXPECT_EQ(Bytes(marked.begin() + 6, marked.begin() + 11), (Bytes{27, 0, 0, 0, 41}));
  log->MarkCommitted(start);
  // The committed mark waits for the sync of the data file that a run of commits shares.
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 6, 1), Bytes{2});
  log->WriteCommittedMarks();
  const Bytes page = ReadRaw(LogPath(), 512, 4096);
  EXPECT_EQ(page[6], 4);
  EXPECT_EQ(Be32(page, 0), Fakes::LogPageCrc(page, ReadRaw(LogPath(), 0, 512)));
  log->MarkAborted(start);  // a committed transaction cannot become aborted
  EXPECT_EQ(ReadRaw(LogPath(), 512 + 6, 1), Bytes{4});
}

// Marks of two transactions on one page already written: the second rewrite waits for a sync,
// so a power loss never leaves that page differing from a version the disk held in two bytes.
TEST_F(LogFileTest, TwoMarksOnOneWrittenPageAreSeparatedByASync) {
  Fakes::CSyncCounter counter(fs);
  auto log = std::make_unique<CLogFile>(TEnvironment{&counter, &clock});
  log->KeepFromWorkerForTesting();
  ASSERT_TRUE(log->Open(Database(), Base(), 1, 1));
  const TLogPosition first = log->LogTransactionStart(1);
  const TLogPosition second = log->LogTransactionStart(2);
  log->Flush(true);
  ASSERT_EQ(first.page, second.page);
  const int before = counter.Syncs(".tlf");
  log->MarkPreCommitted(first);
  log->MarkAborted(first);  // the same mark again: no sync
  EXPECT_EQ(counter.Syncs(".tlf"), before);
  log->MarkAborted(second);
  EXPECT_EQ(counter.Syncs(".tlf"), before + 1);
}

TEST_F(LogFileTest, MarkOnAPageBeyondTheLogFails) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const TLogPosition lost{512 + 4096 * 8, 6};
  EXPECT_EQ(ErrorCodeOf([&] { log->MarkPreCommitted(lost); }), 1080);
  EXPECT_EQ(ErrorCodeOf([&] { log->MarkCommitting(lost); }), 1081);
  EXPECT_EQ(ErrorCodeOf([&] {
              log->MarkCommitted(lost);
              log->WriteCommittedMarks();
            }),
            1082);
  EXPECT_EQ(ErrorCodeOf([&] { log->MarkAborted(lost); }), 1083);
}

// --- recovery from crafted logs -----------------------------------------------------

class RecoveryTest : public LogFileTest {
 protected:
  // Writes the header and `pages` as the log, and the images at their slots.
  void WriteLog(std::vector<CLogPage>& pages) {
    Database();
    WriteRawAt(LogPath(), 0, MakeHeader(1));
    std::uint64_t position = 512;
    for (CLogPage& page : pages) {
      WriteRawAt(LogPath(), position, Stamped(page));
      position += 4096;
    }
    WriteRawAt(LogPath(), position, Bytes(4, 0));
  }
  void WriteSlot(std::uint64_t slot, const Bytes& image) {
    WriteRawAt(PreImagePath(), slot, image);
  }
  // A fresh start: no database, none of its files.
  void RemoveFiles() {
    database.reset();
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
      std::filesystem::remove(dir / name);
    }
  }
  // Transaction `id` logs the image of data page 3 and is taken to its committing mark.
  static TLogPosition CommitImage(CLogFile& log, std::uint32_t id, const Bytes& image) {
    const TLogPosition start = log.LogTransactionStart(id);
    std::uint64_t slot = 0;
    log.LogPreImage(slot, id, 3, image.data());
    log.MarkPreCommitted(start);
    log.MarkCommitting(start);
    return start;
  }
};

TEST_F(RecoveryTest, CompletesStateThreeUndoesUnfinishedAndLeavesCommitted) {
  const Bytes image3 = MakeImage(0x33);
  const Bytes image4 = MakeImage(0x44);
  std::vector<CLogPage> pages(2);
  // Transaction 10 reached state 3 (committing), 11 state 2, 12 state 5, 13 state 1, 41 state 4.
  pages[0].AppendTransactionRecord(3, 10);
  pages[0].AppendPageRecord(6, 10, 20);
  pages[0].AppendPageImage(10, 20, 4096, Crc(image3, 0, 4096));
  pages[0].AppendTransactionRecord(2, 11);
  pages[0].AppendPageRecord(6, 11, 21);
  pages[0].AppendPageRecord(7, 11, 21);  // freed by the one that allocated it: stays free
  pages[0].AppendPageRecord(7, 11, 22);  // freed page of an unfinished one: stays allocated
  pages[1].AppendTransactionRecord(5, 12);
  pages[1].AppendPageRecord(6, 12, 23);
  pages[1].AppendTransactionRecord(1, 13);
  pages[1].AppendPageRecord(6, 13, 24);
  pages[1].AppendTransactionRecord(4, 41);
  pages[1].AppendPageRecord(6, 41, 25);
  pages[1].AppendPageImage(41, 26, 12288, Crc(image4, 0, 4096));
  for (std::uint32_t p : {21u, 22u, 23u, 24u}) Database().MarkPageUsed(p);
  Database().FlushBitsetPages();
  WriteLog(pages);
  WriteSlot(4096, image3);
  WriteSlot(12288, image4);
  const Bytes page26Before = RawDataPage(26);

  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(RawDataPage(20), image3);
  EXPECT_EQ(RawDataPage(26), page26Before);  // state 4: its images are not written again
  EXPECT_TRUE(Database().IsPageUsed(20));
  EXPECT_FALSE(Database().IsPageUsed(21));
  EXPECT_TRUE(Database().IsPageUsed(22));
  EXPECT_FALSE(Database().IsPageUsed(23));
  EXPECT_FALSE(Database().IsPageUsed(24));
  EXPECT_TRUE(Database().IsPageUsed(25));
  EXPECT_EQ(Database().TakeTransactionId(), 42u);
}

TEST_F(RecoveryTest, SecondRecoveryChangesNothing) {
  const Bytes image = MakeImage(0x33);
  std::vector<CLogPage> pages(1);
  pages[0].AppendTransactionRecord(3, 10);
  pages[0].AppendPageImage(10, 20, 4096, Crc(image, 0, 4096));
  WriteLog(pages);
  WriteSlot(4096, image);
  OpenLog()->Close();
  EXPECT_EQ(RawDataPage(20), image);
  // A later transaction writes page 20 anew; recovering again must not bring the old image back.
  const Bytes newer = MakeImage(0x77);
  WriteRawAt(DataPath(), 19 * 4096, newer);
  const Bytes logHeader = ReadRaw(LogPath(), 0, 512);
  EXPECT_EQ(Be32(logHeader, 8), 512u);
  EXPECT_EQ(Be32(ReadRaw(LogPath(), 512, 4), 0), 0u);  // the replayed log was emptied
  OpenLog()->Close();
  EXPECT_EQ(RawDataPage(20), newer);
}

// Records appended to `pages`, onto a new page when the last one is full.
template <typename F>
void AppendTo(std::vector<CLogPage>& pages, F append) {
  if (pages.empty() || !append(pages.back())) {
    pages.emplace_back();
    ASSERT_TRUE(append(pages.back()));
  }
}

// An image carried in the log: the kind-10 record naming slot 0, then its 4096 bytes in kind-20
// records of 256, the last `cut` of them left out.
void AppendCarriedImage(std::vector<CLogPage>& pages, std::uint32_t transaction,
                        std::uint32_t page, const Bytes& image, std::uint32_t crc, int cut = 0) {
  AppendTo(pages, [&](CLogPage& p) { return p.AppendPageImage(transaction, page, 0, crc); });
  for (std::size_t offset = 0; offset + cut * 256 < 4096; offset += 256) {
    AppendTo(pages, [&](CLogPage& p) { return p.AppendContinuation(image.data(), 4096, offset); });
  }
}

// A binary-file page as a writer leaves it: `fill` after the CRC and next fields, its CRC set.
Bytes MakeBinaryPage(std::uint8_t fill) {
  Bytes page(512, fill);
  PutBe32(page, 4, 0);
  PutBe32(page, 8, 0);
  PutBe32(page, 0, Crc(page, 4, 512));
  return page;
}

// A log written by this version beside an image in a slot of the pre-image file, as logs of
// the earlier layout name them. Transaction 10 at 3 logs a carried image of data page 20, an
// image of page 21 in slot 4096 and binary pages 2 and 4; 11, unfinished, an image of page 22
// and binary page 3; 12 at 3 writes binary page 4 again, later. With `unstamped`, the data page
// images carry no page CRC, as the page cache logs them (the image's own CRC is the record's).
struct TCarriedLog {
  Bytes carried = MakeImage(0x3C);
  Bytes inSlot = MakeImage(0x51);
  Bytes unfinished = MakeImage(0x66);
  Bytes first = MakeBinaryPage('a');
  Bytes replaced = MakeBinaryPage('b');
  Bytes later = MakeBinaryPage('c');
  Bytes never = MakeBinaryPage('n');
  std::vector<CLogPage> pages;

  explicit TCarriedLog(bool unstamped = false) {
    if (unstamped) {
      for (Bytes* image : {&carried, &inSlot}) PutBe32(*image, 0, 0);
    }
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(3, 10); });
    AppendCarriedImage(pages, 10, 20, carried, Crc(carried, 0, 4096));
    AppendTo(pages,
             [&](CLogPage& p) { return p.AppendPageImage(10, 21, 4096, Crc(inSlot, 0, 4096)); });
    for (std::uint64_t page : {2u, 4u}) {
      AppendTo(pages, [&](CLogPage& p) { return p.AppendPageRecord64(8, 10, page); });
    }
    AppendTo(pages, [&](CLogPage& p) { return p.AppendBinaryPageWritten(10, 2, first.data()); });
    AppendTo(pages, [&](CLogPage& p) { return p.AppendBinaryPageWritten(10, 4, replaced.data()); });
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(1, 11); });
    AppendCarriedImage(pages, 11, 22, unfinished, Crc(unfinished, 0, 4096));
    AppendTo(pages, [&](CLogPage& p) { return p.AppendPageRecord64(8, 11, 3); });
    AppendTo(pages, [&](CLogPage& p) { return p.AppendBinaryPageWritten(11, 3, never.data()); });
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(3, 12); });
    AppendTo(pages, [&](CLogPage& p) { return p.AppendBinaryPageWritten(12, 4, later.data()); });
  }
};

// The images and binary pages a log written by this version carries (slot 0, kind 26) are
// written back for a committing transaction, the newest of each page only, beside an image in a
// slot of the pre-image file; an unfinished transaction's are not.
TEST_F(RecoveryTest, ImagesAndBinaryPagesCarriedInTheLogAreWrittenBack) {
  TCarriedLog log;
  ASSERT_GE(log.pages.size(), 3u);
  WriteLog(log.pages);
  WriteSlot(4096, log.inSlot);

  auto opened = OpenLog();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(RawDataPage(20), log.carried);
  EXPECT_EQ(RawDataPage(21), log.inSlot);
  EXPECT_NE(RawDataPage(22), log.unfinished);
  const std::filesystem::path binary = dir / "db.tbf";
  EXPECT_EQ(ReadRaw(binary, 1 * 512, 512), log.first);
  EXPECT_NE(ReadRaw(binary, 2 * 512, 512), log.never);
  EXPECT_EQ(ReadRaw(binary, 3 * 512, 512), log.later);
  CBinaryFile& file = *Database().GetBinaryFile();
  EXPECT_TRUE(file.IsPageUsed(2));
  EXPECT_FALSE(file.IsPageUsed(3));
  EXPECT_TRUE(file.IsPageUsed(4));
}

// A reader sees the database as recovery would leave it: the pages recovery writes back are read
// from the log and the pre-image file, stamped as recovery writes them, also those past the end
// of the data and binary files (whose growth the crash took), and the others from the files. It
// writes nothing: every file keeps its bytes and its time, and no file is made. The writer's
// recovery, after it, writes what the reader saw.
TEST_F(RecoveryTest, AReaderSeesWhatRecoveryWouldWriteBackAndWritesNothing) {
  TCarriedLog log(true);
  WriteLog(log.pages);
  WriteSlot(4096, log.inSlot);
  database.reset();
  const TFolderState before = FolderState(dir.Path());
  ASSERT_EQ(before.size(), 4u);  // db.tdf, db.tbf, db.tlf, db.tpf
  std::map<std::uint32_t, Bytes> pages;
  std::map<std::uint64_t, Bytes> binaryPages;
  {
    CDatabase reader(Environment());
    ASSERT_TRUE(reader.Init(Base(), kOpenReadOnly));
    EXPECT_TRUE(reader.IsSharedReader());
    for (const std::uint32_t number : {2u, 20u, 21u, 22u}) {
      pages[number].resize(4096);
      reader.ReadPage(number, pages[number].data());
    }
    for (const std::uint64_t number : {2u, 4u}) {
      binaryPages[number].resize(512);
      reader.CopyBinaryPage(number, binaryPages[number].data());
    }
    // Never written by a transaction that stands: nothing there, as after the writer's recovery.
    Bytes binary(512);
    EXPECT_EQ(ErrorCodeOf([&] { reader.CopyBinaryPage(3, binary.data()); }), 1056);
  }
  EXPECT_EQ(FolderState(dir.Path()), before);
  EXPECT_EQ(binaryPages[2], log.first);
  EXPECT_EQ(binaryPages[4], log.later);
  EXPECT_NE(pages[22], log.unfinished);

  auto opened = OpenLog();
  ASSERT_NE(opened, nullptr);
  for (const auto& [number, bytes] : pages) {
    Bytes written = RawDataPage(number);
    written.resize(4096);  // past the end of the file: zeros
    EXPECT_EQ(bytes, written) << "page " << number;
  }
  for (const auto& [number, bytes] : binaryPages) {
    EXPECT_EQ(bytes, ReadRaw(dir / "db.tbf", (number - 1) * 512, 512)) << "binary page " << number;
  }
}

// A carried image is checked like one in a slot, and must be whole.
TEST_F(RecoveryTest, ACarriedImageThatIsDamagedOrCutShortStopsRecovery) {
  const Bytes image = MakeImage(0x3C);
  Bytes tampered = image;
  tampered[1000] ^= 0x01;
  struct Case {
    const char* what;
    const Bytes& bytes;
    int cut;  // continuation records left out
    std::int32_t code;
  } cases[] = {{"tampered", tampered, 0, 1079}, {"cut short", image, 1, 1085}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFiles();
    std::vector<CLogPage> pages;
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(3, 10); });
    AppendCarriedImage(pages, 10, 20, c.bytes, Crc(image, 0, 4096), c.cut);
    WriteLog(pages);
    EXPECT_EQ(ErrorCodeOf([&] { OpenLog(); }), c.code);
  }
}

TEST_F(RecoveryTest, TamperedSlotStopsRecovery) {
  const Bytes image = MakeImage(0x33);
  std::vector<CLogPage> pages(1);
  pages[0].AppendTransactionRecord(3, 10);
  pages[0].AppendPageImage(10, 20, 4096, Crc(image, 0, 4096));
  WriteLog(pages);
  Bytes tampered = image;
  tampered[1000] ^= 0x01;
  WriteSlot(4096, tampered);
  EXPECT_EQ(ErrorCodeOf([&] { OpenLog(); }), 1079);
}

TEST_F(RecoveryTest, InvalidContentIsRefused) {
  struct TCase {
    const char* what;
    std::function<void(std::vector<CLogPage>&)> build;
    std::int32_t code;
  };
  const TCase cases[] = {
      {"continuation straight after a start record",
       [](std::vector<CLogPage>& p) {
         p[0].AppendTransactionRecord(1, 1);
         p[0].AppendContinuation("abc", 0);
       },
       1086},
      {"table operation missing its continuation",
       [](std::vector<CLogPage>& p) {
         p[0].AppendTableOperation(1, 17, "t", false, "k", std::string(300, 'x'));
       },
       1085},
      {"table operation followed by another kind",
       [](std::vector<CLogPage>& p) {
         p[0].AppendTableOperation(1, 17, "t", false, "k", std::string(300, 'x'));
         p[0].AppendTransactionRecord(1, 1);
       },
       1085},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CLogPage> pages(1);
    c.build(pages);
    WriteLog(pages);
    EXPECT_EQ(ErrorCodeOf([&] { OpenLog(); }), c.code);
  }
  std::vector<CLogPage> pages(1);
  pages[0].AppendTransactionRecord(1, 1);
  WriteLog(pages);
  Fakes::PatchRaw(LogPath(), 512 + 100, 0x01);
  EXPECT_EQ(ErrorCodeOf([&] { OpenLog(); }), 1084);
}

// A replacement is completed or rolled back by the writer's recovery. A reader cannot change files
// outside the database: it refuses a log whose recovery would complete one (start the server
// once), and reads beside one it would roll back (whose new file changes nothing it reads),
// changing nothing either way.
TEST_F(RecoveryTest, ReplacementIsCompletedOrRolledBackByState) {
  for (const std::uint8_t state : {3, 2}) {
    SCOPED_TRACE(int{state});
    const auto fresh = dir / "fresh.txt";
    const auto target = dir / "target.txt";
    std::ofstream(fresh) << "new";
    std::ofstream(target) << "old";
    std::vector<CLogPage> pages(1);
    pages[0].AppendTransactionRecord(state, 10);
    pages[0].AppendFileOperation(12, 10, fresh.string(), target.string());
    WriteLog(pages);
    database.reset();
    const TFolderState before = FolderState(dir.Path());
    {
      CDatabase reader(Environment());
      const std::int32_t code = ErrorCodeOf([&] { reader.Init(Base(), kOpenReadOnly); });
      EXPECT_EQ(code, state == 3 ? 1088 : 0);
    }
    EXPECT_EQ(FolderState(dir.Path()), before);
    OpenLog().reset();
    std::string content;
    std::ifstream(target) >> content;
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(content, state == 3 ? "new" : "old");
  }
}

// --- durability barriers ------------------------------------------------------------

TEST_F(RecoveryTest, CommittingTransactionSurvivesPowerLoss) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const Bytes original = RawDataPage(2);
  Bytes image = MakeImage(0x66);
  CommitImage(*log, 5, image);
  // The data file is being written when the power goes.
  Database().WritePageAt(3, image.data(), 4096);
  fs.SimulatePowerLoss();
  log.reset();
  database.reset();
  auto reopened = OpenLog();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(RawDataPage(3), image);
  EXPECT_EQ(RawDataPage(2), original);
}

// A mark rewritten in place when the power went may leave the page with sectors of both
// versions: the CRC of one beside the kind byte of the other. Recovery reads it as the version
// its CRC belongs to, either of which the disk could hold; other damage is still refused (1084,
// InvalidContentIsRefused).
TEST_F(RecoveryTest, APageTornWhileItsMarkWasRewrittenIsReadAsOneOfItsVersions) {
  const Bytes image = MakeImage(0x3C);
  // Transaction 10's start record lies in the page's second sector, behind 9's records.
  const auto version = [&](std::uint8_t state) {
    CLogPage page;
    page.AppendTransactionRecord(4, 9);
    for (std::uint32_t p = 100; page.GetUsed() < 600; ++p) page.AppendPageRecord(6, 9, p);
    page.AppendTransactionRecord(state, 10);
    page.AppendPageImage(10, 3, 4096, Crc(image, 0, 4096));
    return Stamped(page);
  };
  struct Case {
    std::uint8_t crcOf;   // the version the first sector (CRC) comes from
    std::uint8_t byteOf;  // the version the rest comes from
    bool completed;
  } cases[] = {{3, 2, true}, {2, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.crcOf});
    database.reset();
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
      std::filesystem::remove(dir / name);
    }
    Database();
    const Bytes original = RawDataPage(3);
    Bytes torn = version(c.byteOf);
    const Bytes first = version(c.crcOf);
    std::copy(first.begin(), first.begin() + 512, torn.begin());
    WriteRawAt(LogPath(), 0, MakeHeader(1));
    WriteRawAt(LogPath(), 512, torn);
    WriteRawAt(LogPath(), 512 + 4096, Bytes(4, 0));
    WriteSlot(4096, image);
    EXPECT_EQ(ErrorCodeOf([&] { OpenLog().reset(); }), 0);
    EXPECT_EQ(RawDataPage(3), c.completed ? image : original);
  }
}

// Recovery's bitset changes reach the files before it retires the log: once the log is emptied
// nothing could redo them.
TEST_F(RecoveryTest, BitsetsAsRecoveryLeftThemAreInTheFilesWhenItReturns) {
  std::vector<CLogPage> pages(1);
  // Transaction 10 reached its committing mark, 11 did not.
  pages[0].AppendTransactionRecord(3, 10);
  pages[0].AppendPageRecord(6, 10, 20);
  pages[0].AppendPageRecord64(8, 10, 5);
  pages[0].AppendTransactionRecord(2, 11);
  pages[0].AppendPageRecord(6, 11, 21);
  pages[0].AppendPageRecord64(8, 11, 6);
  // The unfinished transaction's pages had reached the files as used.
  Database().MarkPageUsed(21);
  Database().GetBinaryFile()->MarkPageUsed(6);
  Database().FlushBitsetPages();
  WriteLog(pages);
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  // Data file page 1, bit of page p at byte 20 + (p - 1) / 8; binary file page 1, at byte
  // 4 + (p - 1) / 8.
  const Bytes data = ReadRaw(DataPath(), 0, 4096);
  EXPECT_EQ(data[20 + 19 / 8] & (1 << 19 % 8), 1 << 19 % 8);  // page 20 used
  EXPECT_EQ(data[20 + 20 / 8] & (1 << 20 % 8), 0);            // page 21 free
  const Bytes binary = ReadRaw(dir / "db.tbf", 0, 512);
  EXPECT_EQ(binary[4] & (1 << 4), 1 << 4);  // page 5 used
  EXPECT_EQ(binary[4] & (1 << 5), 0);       // page 6 free
}

// A page before the synced end was durable before the header naming it was written: a log that
// lacks it has been damaged, and refusing it tells what a silent end of the log would hide (the
// transactions on that page).
TEST_F(RecoveryTest, ALogShortOfItsSyncedEndIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, std::uint64_t)> damage;
    bool refused;
  } cases[] = {
      {"one byte short",
       [](const std::filesystem::path& log, std::uint64_t end) {
         std::filesystem::resize_file(log, end - 1);
       },
       true},
      {"the last page gone",
       [](const std::filesystem::path& log, std::uint64_t end) {
         std::filesystem::resize_file(log, end - 4096);
       },
       true},
      {"the last page zeroed",
       [](const std::filesystem::path& log, std::uint64_t end) {
         WriteRawAt(log, end - 4096, Bytes(4096, 0));
       },
       true},
      {"ending at the synced end",
       [](const std::filesystem::path& log, std::uint64_t end) {
         std::filesystem::resize_file(log, end);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
      std::filesystem::remove(dir / name);
    }
    auto log = OpenLog();
    ASSERT_NE(log, nullptr);
    const Bytes image = MakeImage(0x5A);
    log->MarkCommitted(CommitImage(*log, 5, image));
    const std::uint64_t end = Be32(ReadRaw(LogPath(), 0, 512), 32);
    ASSERT_EQ(end, 512u + 2 * 4096);  // the image the log carries runs onto a second page
    log.reset();
    database.reset();
    c.damage(LogPath(), end);
    std::string refusal;
    try {
      OpenLog().reset();
    } catch (const EDatabaseError& error) {
      refusal = error.GetMessageText();
    }
    if (c.refused) {
      EXPECT_EQ(refusal, "[TDB1086] Invalid logfile content during recovery (" +
                             LogPath().string() + ":log ends before its synced end)");
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(RawDataPage(3), image);
    }
    database.reset();
  }
}

// A commit's log sync is one: the header naming its pages durable is written after it and
// reaches the disk with the next sync. A power loss before that leaves the header's synced end
// behind the committing mark; recovery reads on past it while the pages are whole under the
// log's generation, and completes the transaction.
TEST_F(RecoveryTest, ACommitWhoseHeaderStayedBehindIsRecoveredFromThePagesPastIt) {
  auto log = OpenLog();
  ASSERT_NE(log, nullptr);
  const Bytes image = MakeImage(0x5A);
  CommitImage(*log, 5, image);
  fs.SimulatePowerLoss();
  log.reset();
  database.reset();
  EXPECT_EQ(Be32(ReadRaw(LogPath(), 0, 512), 32), 512u);  // the header on disk names no page
  OpenLog().reset();
  EXPECT_EQ(RawDataPage(3), image);
}

// What recovery reads past the synced end: the pages of the log's own generation while they are
// whole, nothing of an earlier generation (left from before the log started afresh), and in a
// log of an earlier version (generation 0) nothing at all unless its header names no synced end.
TEST_F(RecoveryTest, PastTheSyncedEndOnlyPagesOfTheLogsGenerationAreRead) {
  struct Case {
    const char* what;
    std::uint32_t headerGeneration;
    std::uint32_t pageGeneration;
    std::uint32_t syncedEnd;
    bool restored;
  } cases[] = {
      {"this generation", 5, 5, 512, true},
      {"an earlier generation", 5, 4, 512, false},
      {"earlier version, synced end named", 0, 0, 512, false},
      {"earlier version, no synced end", 0, 0, 0, true},
  };
  const Bytes image = MakeImage(0x3C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFiles();
    Database();
    std::vector<CLogPage> pages;
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(2, 10); });
    AppendCarriedImage(pages, 10, 20, image, Crc(image, 0, 4096));
    AppendTo(pages, [](CLogPage& p) { return p.AppendTransactionRecord(27, 10); });
    Bytes header = MakeHeader(1);
    PutBe32(header, 32, c.syncedEnd);
    PutBe32(header, 40, c.headerGeneration);
    PutBe32(header, 0, Crc(header, 4, 512));
    WriteRawAt(LogPath(), 0, header);
    std::uint64_t position = 512;
    for (CLogPage& page : pages) {
      page.Stamp(c.pageGeneration);
      WriteRawAt(LogPath(), position, Bytes(page.Data(), page.Data() + 4096));
      position += 4096;
    }
    WriteRawAt(LogPath(), position, Bytes(4, 0));
    OpenLog().reset();
    EXPECT_EQ(RawDataPage(20) == image, c.restored);
  }
}

// A log of an earlier version with nothing to replay is left as it was by an open that writes
// nothing, and takes a generation, durable, before this version writes a page to it, whether its
// header said it held content or none: a commit then survives a power loss that keeps nothing
// of the header written after its sync.
TEST_F(RecoveryTest, ALogOfAnEarlierVersionTakesAGenerationBeforeItsFirstPage) {
  for (const std::uint8_t hasContent : {0, 1}) {
    SCOPED_TRACE(int{hasContent});
    RemoveFiles();
    Database();
    WriteRawAt(LogPath(), 0, MakeHeader(1, 512, hasContent));
    WriteRawAt(LogPath(), 512, Bytes(4, 0));
    auto log = OpenLog();
    ASSERT_NE(log, nullptr);
    if (hasContent == 1) {
      EXPECT_EQ(ReadRaw(LogPath(), 0, 512), MakeHeader(1, 512, hasContent));
    }
    const Bytes image = MakeImage(0x5A);
    CommitImage(*log, 5, image);
    fs.SimulatePowerLoss();
    log.reset();
    database.reset();
    const Bytes header = ReadRaw(LogPath(), 0, 512);
    EXPECT_EQ(Be32(header, 0), Crc(header, 4, 512));
    EXPECT_NE(Be32(header, 40), 0u);
    OpenLog().reset();
    EXPECT_EQ(RawDataPage(3), image);
  }
}

// A page written after the last log sync may be torn by a power loss: it ends the log. A page
// before the synced end that fails its CRC is corruption and is refused.
TEST_F(RecoveryTest, ATornPageAfterTheLastSyncEndsTheLog) {
  struct Case {
    std::uint64_t flipped;  // offset of the flipped byte in the log
    std::int32_t code;      // of the reopening: 0 = opened
  } cases[] = {{512 + 2 * 4096 + 100, 0}, {512 + 100, 1084}, {512 + 4096 + 100, 1084}};
  for (const Case& c : cases) {
    for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
      std::filesystem::remove(dir / name);
    }
    auto log = OpenLog();
    ASSERT_NE(log, nullptr);
    Bytes image = MakeImage(0x5A);
    // Syncs the log: its first two pages (the image runs onto the second) lie before the synced
    // end.
    const TLogPosition start = CommitImage(*log, 5, image);
    Database().WritePageAt(3, image.data(), 4096);
    log->MarkCommitted(start);
    EXPECT_EQ(Be32(ReadRaw(LogPath(), 0, 512), 32), 512u + 2 * 4096);
    // A second transaction's records fill the next page, written but never synced.
    const TLogPosition later = log->LogTransactionStart(6);
    log->LogPageAllocated(6, 4);
    log->Flush(true);
    ASSERT_EQ(later.page, 512u + 2 * 4096);
    log.reset();
    database.reset();
    Fakes::PatchRaw(LogPath(), c.flipped, 0x40);
    EXPECT_EQ(ErrorCodeOf([&] { OpenLog().reset(); }), c.code) << c.flipped;
    if (c.code == 0) {
      EXPECT_EQ(RawDataPage(3), image);
      auto again = OpenLog();  // the log was retired: it opens again without a word
      ASSERT_NE(again, nullptr);
    }
    database.reset();
  }
}

}  // namespace
}  // namespace KORVAN::TDB
