#include "tdb/CBinaryFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CFaultInjectingFileSystem.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "tdb/EDatabaseError.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/PageCacheFakes.h"
#include "tdb/RawFile.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Be32;
using Fakes::Crc;
using Fakes::ErrorCodeOf;
using Fakes::ReadRaw;

// What the transaction code does at commit: the cached bitset page lets go of its block (a
// pinned block is never written) and every dirty block is written.
void WriteBack(CBinaryFile& file) {
  file.FlushBitsets(nullptr, true);
  file.Flush(true);
}

class BinaryFileTest : public Fakes::CEngineFileTest {
 protected:
  std::string Base() const { return (dir / "db").string(); }
  std::filesystem::path FilePath() const { return dir / "db.tbf"; }
  std::unique_ptr<CBinaryFile> OpenFile(std::uint32_t options = 0x1) {
    auto file = std::make_unique<CBinaryFile>(Environment());
    if (!file->Open(Base(), options)) return nullptr;
    return file;
  }
};

TEST_F(BinaryFileTest, NewFileHasItsFirstBitsetPageAndIs256KiB) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::filesystem::file_size(FilePath()), 256u * 1024);
  EXPECT_EQ(file->GetPageCount(), 512u);
  const auto bitset = ReadRaw(FilePath(), 0, 512);
  EXPECT_EQ(bitset[4], 0x01);
  for (std::size_t i = 0; i < 512; ++i) {
    if (i != 4) {
      ASSERT_EQ(bitset[i], 0) << i;
    }
  }
  EXPECT_EQ(file->AllocatePage(nullptr), 2u);
  EXPECT_EQ(file->AllocatePage(nullptr), 3u);
}

// A log as the bitset pages see it: records logged, how many of them are durable.
class CLogMarks final : public IWriteAheadLog {
 public:
  std::uint64_t GetLogMark() override { return logged; }
  bool IsDurable(std::uint64_t mark) override { return mark <= durable; }
  void MakeDurable(std::uint64_t mark) override {
    ++syncs;
    durable = mark;
  }
  std::uint64_t logged = 0;
  std::uint64_t durable = 0;
  int syncs = 0;
};

// A bitset page reaches the file only once the log holds the records of its changes durably:
// flushes write the chain pages and leave it; FlushBitsets writes it when the log is durable,
// or makes it so when asked.
TEST_F(BinaryFileTest, ABitsetPageWaitsForItsRecords) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  Fakes::CFakeTransaction* none = nullptr;
  auto page = file->NewPage(none);
  ASSERT_EQ(page->GetPageNumber(), 2u);
  file->WritePage(std::move(page));
  CLogMarks log;
  log.logged = 1;  // the page's record
  file->ReleaseCachedBitset();
  file->Flush(true);
  const auto bitsetByte = [&] { return ReadRaw(FilePath(), 0, 512)[4]; };
  EXPECT_NE(ReadRaw(FilePath(), 512, 512), std::vector<std::uint8_t>(512, 0));  // written
  EXPECT_EQ(bitsetByte(), 0x01);
  file->FlushBitsets(&log, false);
  EXPECT_EQ(bitsetByte(), 0x01);
  EXPECT_EQ(log.syncs, 0);
  file->FlushBitsets(&log, true);
  EXPECT_EQ(log.syncs, 1);
  EXPECT_EQ(bitsetByte(), 0x03);
}

TEST_F(BinaryFileTest, MissingFileWithoutCreateIsNotMade) {
  EXPECT_EQ(OpenFile(0), nullptr);
  EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

TEST_F(BinaryFileTest, ChainPageLayout) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  Fakes::CFakeTransaction* none = nullptr;
  auto page = file->NewPage(none);
  const std::uint64_t number = page->GetPageNumber();
  EXPECT_EQ(number, 2u);
  CBinaryFile::SetNextPage(*page, 0x0000000100000002ull);
  std::memcpy(page->Data() + 12, "revision data", 13);
  file->WritePage(std::move(page));
  WriteBack(*file);

  const auto raw = ReadRaw(FilePath(), (number - 1) * 512, 512);
  ASSERT_EQ(raw.size(), 512u);
  EXPECT_EQ(Be32(raw, 0), Crc(raw, 4, 512));
  const std::vector<std::uint8_t> next(raw.begin() + 4, raw.begin() + 12);
  EXPECT_EQ(next, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(std::string(raw.begin() + 12, raw.begin() + 25), "revision data");

  auto back = file->ReadPage(number, false);
  EXPECT_EQ(CBinaryFile::GetNextPage(*back), 0x0000000100000002ull);
  file->ReleasePage(std::move(back));
}

TEST_F(BinaryFileTest, BadCrcRaises1056AndRepairRestampsAndReports) {
  std::uint64_t number = 0;
  {
    auto file = OpenFile();
    ASSERT_NE(file, nullptr);
    auto page = file->NewPage(nullptr);
    number = page->GetPageNumber();
    file->WritePage(std::move(page));
    WriteBack(*file);
  }
  const auto written = ReadRaw(FilePath(), (number - 1) * 512, 512);
  ASSERT_EQ(Be32(written, 0), Crc(written, 4, 512));
  Fakes::PatchRaw(FilePath(), (number - 1) * 512 + 100, 0x40);
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  try {
    file->ReadPage(number, false);
    ADD_FAILURE() << "corrupt page accepted";
  } catch (const EBinaryFileError& error) {
    EXPECT_EQ(error.GetMessageText(),
              "[TDB1056] Data page checksum doesn't match (" + FilePath().string() + ":)");
  }
  auto repaired = file->ReadPage(number, true);
  EXPECT_EQ(file->TakeRestampedPages(), std::vector<std::uint64_t>{number});
  file->ReleasePage(std::move(repaired));
  WriteBack(*file);
  const auto raw = ReadRaw(FilePath(), (number - 1) * 512, 512);
  EXPECT_EQ(Be32(raw, 0), Crc(raw, 4, 512));
  EXPECT_TRUE(file->TakeRestampedPages().empty());
}

TEST_F(BinaryFileTest, ReadBeyondTheFileRaises1055) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  try {
    file->ReadPage(513, false);
    ADD_FAILURE();
  } catch (const EBinaryFileError& error) {
    EXPECT_EQ(error.GetCode(), 1055);
  }
}

TEST_F(BinaryFileTest, ARunTakesChainPagesThatFollowEachOtherCachedChangesIncluded) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  // Pages 2..7 chained in file order, then 8..11 a chain of their own.
  std::vector<std::unique_ptr<CBinaryPage>> pages;
  for (int i = 0; i < 10; ++i) pages.push_back(file->NewPage(nullptr));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::uint64_t number = pages[i]->GetPageNumber();
    ASSERT_EQ(number, i + 2);
    CBinaryFile::SetNextPage(*pages[i], number == 7 || number == 11 ? 0 : number + 1);
    std::memset(pages[i]->Data() + 12, static_cast<int>('a' + i), 500);
    file->WritePage(std::move(pages[i]));
  }
  WriteBack(*file);
  // A change still in the cache is what the run holds.
  auto changed = file->ReadPage(3, false);
  std::memset(changed->Data() + 12, 'X', 500);
  file->WritePage(std::move(changed));

  std::vector<std::uint8_t> run(16 * 512);
  struct Case {
    std::uint64_t first;
    std::size_t maximum;
    std::size_t taken;
    std::string fills;
  } cases[] = {{2, 16, 6, "aXcdef"}, {2, 2, 2, "aX"}, {5, 16, 3, "def"}, {8, 16, 4, "ghij"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(file->ReadRun(c.first, c.maximum, run.data()), c.taken);
    std::string fills;
    for (std::size_t i = 0; i < c.taken; ++i) fills += static_cast<char>(run[i * 512 + 12]);
    EXPECT_EQ(fills, c.fills);
  }
  EXPECT_EQ(ErrorCodeOf([&] { file->ReadRun(513, 4, run.data()); }), 1055);
  // A damaged page ends a run that reaches it, and fails as ReadPage fails a run that starts
  // with it, read from the file this time (a run within one block and a longer one).
  file.reset();
  Fakes::PatchRaw(FilePath(), (5 - 1) * 512 + 100, 0x40);
  file = OpenFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->ReadRun(4, 4, run.data()), 1u);
  EXPECT_EQ(file->ReadRun(2, 16, run.data()), 3u);
  EXPECT_EQ(ErrorCodeOf([&] { file->ReadRun(5, 3, run.data()); }), 1056);
  EXPECT_EQ(ErrorCodeOf([&] { file->ReadRun(5, 16, run.data()); }), 1056);
  EXPECT_EQ(file->ReadRun(2, 3, run.data()), 3u);
}

// A reader's file serves every page as the file holds it, again and again across far more
// blocks than it keeps, and a page damaged in the file under the open reader fails the run that
// starts with it.
TEST_F(BinaryFileTest, AReaderReadsEveryPageAsWrittenAcrossManyBlocks) {
  constexpr std::uint64_t kPages = 100 * kBinaryBlockPages;
  {
    auto file = OpenFile();
    ASSERT_NE(file, nullptr);
    for (std::uint64_t i = 0; i < kPages; ++i) {
      auto page = file->NewPage(nullptr);
      CBinaryFile::SetNextPage(*page, 0);
      std::memset(page->Data() + kBinaryDataOffset, static_cast<int>(page->GetPageNumber() % 251),
                  kBinaryDataSize);
      file->WritePage(std::move(page));
    }
    WriteBack(*file);
  }
  CBinaryFile reader(Environment());
  reader.OpenForReading(Base());
  EXPECT_TRUE(reader.IsMapped());
  std::vector<std::uint8_t> run(512);
  // Forward, then with a stride that comes back to each block after many others, then forward.
  for (const std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{67}, std::uint64_t{1}}) {
    for (std::uint64_t k = 0; k < kPages; ++k) {
      const std::uint64_t number = 2 + (k * stride) % kPages;
      ASSERT_EQ(reader.ReadRun(number, 1, run.data()), 1u) << number;
      ASSERT_EQ(run[kBinaryDataOffset], number % 251) << number;
      ASSERT_EQ(run[511], number % 251) << number;
    }
  }
  EXPECT_GE(reader.GetMappedReadCountForTesting(), 100u);
  // The first block was last read hundreds of reads ago: it comes from the file again.
  Fakes::PatchRaw(FilePath(), (3 - 1) * 512 + 100, 0x40);
  EXPECT_EQ(ErrorCodeOf([&] { reader.ReadRun(3, 1, run.data()); }), 1056);
  EXPECT_EQ(ErrorCodeOf([&] { reader.ReadPage(3, false); }), 1056);
}

TEST_F(BinaryFileTest, SecondBitsetPageIs4065) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  Fakes::CFakeTransaction* none = nullptr;
  std::uint64_t last = 0;
  for (int i = 0; i < 4063; ++i) last = file->AllocatePage(none);
  EXPECT_EQ(last, 4064u);
  EXPECT_EQ(file->AllocatePage(none), 4066u);
  EXPECT_TRUE(file->IsPageUsed(4065));
  EXPECT_TRUE(file->IsPageUsed(4064));
  file->FreePage(3);
  EXPECT_FALSE(file->IsPageUsed(3));
  EXPECT_EQ(file->AllocatePage(none), 3u);
  WriteBack(*file);
  const auto raw = ReadRaw(FilePath(), 4064u * 512, 512);
  ASSERT_EQ(raw.size(), 512u);
  EXPECT_EQ(raw[4], 0x03);  // itself and page 4066
}

// The bitset page of a new group goes to the file and is synced when the group is made: a page
// of the group written later may reach the disk without a sync of its own (the log holds its
// bytes), and a power loss must never leave it beside a bitset page the disk does not hold
// (read as zeros, the bitset page itself would count as free).
TEST_F(BinaryFileTest, ANewGroupsBitsetPageIsDurableBeforeItsPagesCanBe) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  Fakes::CFakeTransaction* none = nullptr;
  for (int i = 0; i < 4063; ++i) file->AllocatePage(none);
  WriteBack(*file);
  file->Sync();
  auto page = file->NewPage(none);  // the first page of the second group
  ASSERT_EQ(page->GetPageNumber(), 4066u);
  file->WritePage(std::move(page));
  file->Flush(true);
  fs.SimulatePowerLoss();
  const auto raw = ReadRaw(FilePath(), 4064u * 512, 512);
  ASSERT_EQ(raw.size(), 512u);
  EXPECT_EQ(raw[4] & 0x01, 0x01);  // its own bit
}

TEST_F(BinaryFileTest, UnforcedFlushWaitsForEightBlocks) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  const std::uint64_t writes = fs.GetWriteCount();
  auto page = file->NewPage(nullptr);
  file->WritePage(std::move(page));  // runs an unforced flush: one block in use
  EXPECT_EQ(fs.GetWriteCount(), writes);
  WriteBack(*file);
  EXPECT_GT(fs.GetWriteCount(), writes);
}

TEST_F(BinaryFileTest, AllocationLogsInTheTransaction) {
  auto file = OpenFile();
  ASSERT_NE(file, nullptr);
  struct TNoCache : IPageStore {
    void ReadPage(std::uint32_t, std::uint8_t*) override {}
    const std::string& GetDataFileName() const override { return name; }
    bool HasPreImageFile() const override { return false; }
    void WritePreImage(std::uint32_t, const std::uint8_t*, std::uint64_t&) override {}
    void ReadPreImage(std::uint64_t, std::uint8_t*) override {}
    std::string name;
  } store;
  CPageCache cache(store, clock);
  Fakes::CFakeTransaction transaction(cache);
  const std::uint64_t page = file->AllocatePage(&transaction);
  EXPECT_EQ(transaction.binaryAllocations, std::set<std::uint64_t>{page});
}

}  // namespace
}  // namespace KORVAN::TDB
