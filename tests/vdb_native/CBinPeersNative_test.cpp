#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NativeBinaryTable.h"
#include "support/TempDir.h"
#include "tdb/CLogFile.h"
#include "tdb/CLogPage.h"
#include "tdb/EDatabaseError.h"
#include "tdb/EngineTestSupport.h"
#include "tdb/ForwardingFileSystem.h"
#include "tdb/TLogRecord.h"
#include "vcm/Exceptions.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/CBinReadPeerNative.h"
#include "vdb_native/CBinWritePeerNative.h"

namespace KORVAN::VDB {
namespace {

using TDB::Fakes::ErrorCodeOf;
using Test::CNativeBinaryTable;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::uint64_t Be64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The key of (1, 2, 3) and the one of (0x01020304, 0x0A0B0C0D, 0x11121314), as stored.
const std::string kKey123("\0\0\0\1\0\0\0\2\0\0\0\3", 12);
const std::string kKeyWide("\x01\x02\x03\x04\x0A\x0B\x0C\x0D\x11\x12\x13\x14", 12);

class CBinPeersNativeTest : public ::testing::Test {
 protected:
  KORVAN::Test::TempDir m_dir;
};

TEST_F(CBinPeersNativeTest, RevisionsAreChainsOf500BytePagesNamedByTheirRow) {
  const struct {
    std::size_t size;
    std::string row;  // first page (a fresh file's first free page is 2) and length
    std::size_t pages;
  } cases[] = {
      {0, std::string(12, '\0'), 0},
      {1, std::string("\0\0\0\0\0\0\0\x02\0\0\0\x01", 12), 1},
      {500, std::string("\0\0\0\0\0\0\0\x02\0\0\x01\xF4", 12), 1},
      {501, std::string("\0\0\0\0\0\0\0\x02\0\0\x01\xF5", 12), 2},
      {1500, std::string("\0\0\0\0\0\0\0\x02\0\0\x05\xDC", 12), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes");
    KORVAN::Test::TempDir folder;
    CNativeBinaryTable t(folder.Path());
    const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    t.Store(0x01020304, 0x0A0B0C0D, 0x11121314, data);
    std::string row;
    ASSERT_TRUE(t.StoredRow(kKeyWide, row));
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(t.UsedPages().size(), c.pages);
    // Walk the chain as the file holds it: next page at bytes 4..11, data from byte 12, the
    // last page zero-filled after the data.
    std::string chained;
    std::size_t pages = 0;
    for (std::uint64_t page = Be64(row, 0); page != 0; ++pages) {
      ASSERT_LT(pages, c.pages);
      const std::string bytes = t.Page(page);
      chained += bytes.substr(12);
      page = Be64(bytes, 4);
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(chained, data + std::string(c.pages * 500 - c.size, '\0'));
    EXPECT_EQ(t.ReadAll(0x01020304, 0x0A0B0C0D, 0x11121314), data);
  }
}

TEST_F(CBinPeersNativeTest, ReadFillsTheBufferAcrossPagesAndRewindStartsAgain) {
  CNativeBinaryTable t(m_dir.Path());
  const std::string data = RandomBytes(1200, 1);
  // Written in pieces that straddle page ends.
  auto writer = t.Writer(1, 2, 3);
  for (std::size_t at = 0; at < data.size(); at += 333) {
    writer->Write(data.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(333, 1200 - at)));
  }
  writer->Finish();
  writer.reset();
  t.Commit();

  auto reader = t.Reader(1, 2, 3);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetLength(), 1200u);
  std::string buffer(4096, '\0');
  EXPECT_EQ(reader->Read(buffer.data(), 100), 100u);
  EXPECT_EQ(buffer.substr(0, 100), data.substr(0, 100));
  // Everything left in one call, across the three pages.
  std::vector<std::uint32_t> counts;
  std::string rest;
  while (const std::uint32_t n = reader->Read(buffer.data(), 4096)) {
    counts.push_back(n);
    rest.append(buffer, 0, n);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1100}));
  EXPECT_EQ(rest, data.substr(100));
  EXPECT_EQ(reader->Read(buffer.data(), 4096), 0u);
  const std::uint8_t* chunk = nullptr;
  std::uint32_t length = 0;
  EXPECT_FALSE(reader->GetChunk(chunk, length));

  reader->Rewind();
  EXPECT_EQ(reader->Read(buffer.data(), 700), 700u);
  EXPECT_EQ(buffer.substr(0, 700), data.substr(0, 700));
  // A reader dropped with a page pinned leaves the file usable.
  reader->Rewind();
  ASSERT_EQ(reader->Read(buffer.data(), 10), 10u);
  reader.release()->Release();
  EXPECT_EQ(t.ReadAll(1, 2, 3, 1), data);
  EXPECT_EQ(t.Reader(1, 2, 4), nullptr);
}

// Counts the reads that reach the binary files beneath.
class CBinaryReadCounter final : public TDB::Fakes::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  int Reads() const { return m_reads.load(); }

 private:
  class CFile final : public TDB::Fakes::CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, std::atomic<int>& reads)
        : CForwardingFile(std::move(inner)), m_reads(reads) {}
    std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
      ++m_reads;
      return CForwardingFile::ReadAt(offset, buffer, count);
    }

   private:
    std::atomic<int>& m_reads;
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    if (!path.ends_with(".tbf")) return file;
    return std::make_unique<CFile>(std::move(file), m_reads);
  }
  std::atomic<int> m_reads{0};
};

// Callers read revisions in small pieces; a chain written in one go still comes from the file
// a long run at a time, not a block (eight pages) at a time.
TEST_F(CBinPeersNativeTest, ARevisionReadInSmallPiecesComesFromTheFileARunAtATime) {
  const std::string data = RandomBytes(200000, 12);  // 401 pages
  {
    CNativeBinaryTable t(m_dir.Path());
    t.Store(1, 2, 3, data);
  }
  CBinaryReadCounter counter(Platform::GetPosixFileSystem());
  TDB::TEnvironment environment;
  environment.fileSystem = &counter;
  CNativeBinaryTable t(m_dir.Path(), 0, environment);
  const int before = counter.Reads();
  EXPECT_EQ(t.ReadAll(1, 2, 3, 512), data);
  // 401 pages in runs of at most 128 pages: 4 runs, where blocks would take 51 reads.
  EXPECT_LE(counter.Reads() - before, 6);
}

// A damaged page fails the read that reaches it; the bytes before it read as stored.
TEST_F(CBinPeersNativeTest, AReadThatMeetsADamagedPageDeliversNothingAndKeepsItsPlace) {
  const std::string data = RandomBytes(3000, 4);  // six pages
  std::uint64_t first = 0;
  {
    CNativeBinaryTable t(m_dir.Path());
    t.Store(1, 2, 3, data);
    std::string row;
    ASSERT_TRUE(t.StoredRow(kKey123, row));
    first = Be64(row, 0);
  }
  // The fourth page's data damaged on disk: its CRC no longer matches.
  {
    std::fstream file(m_dir.Path() / "db.tbf", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((first + 3 - 1) * 512 + 100));
    file.put('\x5A').put('\xA5');
  }
  CNativeBinaryTable t(m_dir.Path());
  auto reader = t.Reader(1, 2, 3);
  ASSERT_NE(reader, nullptr);
  std::string buffer(4096, '\0');
  ASSERT_EQ(reader->Read(buffer.data(), 700), 700u);
  // The rest of the second page and the third are fine, the fourth is not: nothing of the
  // call counts, and every later call stops at the same place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ErrorCodeOf([&] { reader->Read(buffer.data(), 4096); }), 1056);
  }
  ASSERT_EQ(reader->Read(buffer.data(), 800), 800u);
  EXPECT_EQ(buffer.substr(0, 800), data.substr(700, 800));
  EXPECT_EQ(ErrorCodeOf([&] { reader->Read(buffer.data(), 1); }), 1056);
  reader->Rewind();
  ASSERT_EQ(reader->Read(buffer.data(), 1500), 1500u);
  EXPECT_EQ(buffer.substr(0, 1500), data.substr(0, 1500));
}

// Taking the database offline for a file backup closes the binary file and bringing it back
// opens it anew: readers made before, one in the middle of a page, read on afterwards.
TEST_F(CBinPeersNativeTest, ReadersLiveAcrossTakingTheDatabaseOffline) {
  CNativeBinaryTable t(m_dir.Path());
  const std::string data = RandomBytes(1200, 9);
  t.Store(1, 2, 3, data);
  auto started = t.Reader(1, 2, 3);
  auto fresh = t.Reader(1, 2, 3);
  ASSERT_NE(started, nullptr);
  ASSERT_NE(fresh, nullptr);
  std::string buffer(4096, '\0');
  ASSERT_EQ(started->Read(buffer.data(), 100), 100u);
  std::string first = buffer.substr(0, 100);

  ASSERT_TRUE(t.Database().TakeOffline());
  ASSERT_TRUE(t.Database().BringOnline());

  const auto readRest = [&](CBinReadPeerNative& reader, std::string read) {
    while (const std::uint32_t n = reader.Read(buffer.data(), 4096)) read.append(buffer, 0, n);
    return read;
  };
  EXPECT_EQ(readRest(*started, first), data);
  EXPECT_EQ(readRest(*fresh, ""), data);
  started->Rewind();
  EXPECT_EQ(readRest(*started, ""), data);
}

TEST_F(CBinPeersNativeTest, EmptyRevisionOwnsNoPageAndReadsAsNothing) {
  CNativeBinaryTable t(m_dir.Path());
  auto writer = t.Writer(1, 2, 3);
  writer->Write("", 0);
  writer->Finish();
  writer.reset();
  t.Commit();
  std::string row;
  ASSERT_TRUE(t.StoredRow(kKey123, row));
  EXPECT_EQ(row, std::string(12, '\0'));
  EXPECT_TRUE(t.UsedPages().empty());
  auto reader = t.Reader(1, 2, 3);
  ASSERT_NE(reader, nullptr);
  char byte = 0;
  EXPECT_EQ(reader->Read(&byte, 1), 0u);
}

TEST_F(CBinPeersNativeTest, ExistsAndASecondRowForATripleIsRefused) {
  CNativeBinaryTable t(m_dir.Path());
  EXPECT_FALSE(t.Writer(1, 2, 3)->Exists());
  t.Store(1, 2, 3, "first");
  EXPECT_TRUE(t.Writer(1, 2, 3)->Exists());
  EXPECT_FALSE(t.Writer(1, 2, 4)->Exists());
  auto writer = t.Writer(1, 2, 3);
  writer->Write("second", 6);
  EXPECT_THROW(writer->Finish(), TDB::EDuplicateKey);
  writer.reset();
  t.Abort();
  EXPECT_EQ(t.ReadAll(1, 2, 3), "first");
  EXPECT_EQ(t.UsedPages().size(), 1u);
}

TEST_F(CBinPeersNativeTest, DeletesFreeTheChainsAtCommitAndAbortsFreeWhatWasWritten) {
  CNativeBinaryTable t(m_dir.Path());
  t.Store(1, 1, 1, RandomBytes(1001, 1));  // 3 pages
  t.Store(1, 1, 2, "");                     // none
  t.Store(1, 2, 1, RandomBytes(10, 2));     // 1
  t.Store(2, 1, 1, RandomBytes(600, 3));    // 2
  ASSERT_EQ(t.UsedPages().size(), 6u);

  // The row goes at once, the pages only when the delete commits.
  t.Writer(2, 1, 1)->DeleteRevision();
  t.Writer(9, 9, 9)->DeleteRevision();  // no row: nothing changes
  EXPECT_EQ(t.UsedPages().size(), 6u);
  t.Commit();
  EXPECT_EQ(t.UsedPages().size(), 4u);
  EXPECT_EQ(t.Reader(2, 1, 1), nullptr);

  // Only the writer's file and stream count.
  t.Writer(1, 1, 77)->DeleteAllRevisions();
  t.Commit();
  EXPECT_EQ(t.Reader(1, 1, 1), nullptr);
  EXPECT_EQ(t.Reader(1, 1, 2), nullptr);
  EXPECT_EQ(t.ReadAll(1, 2, 1), RandomBytes(10, 2));
  EXPECT_EQ(t.UsedPages().size(), 1u);

  // A writer's pages are given back by an abort, finished or not.
  auto unfinished = t.Writer(3, 1, 1);
  unfinished->Write(RandomBytes(2000, 4).data(), 2000);
  auto finished = t.Writer(3, 1, 2);
  finished->Write(RandomBytes(700, 5).data(), 700);
  finished->Finish();
  EXPECT_EQ(t.UsedPages().size(), 1u + 4 + 2);
  unfinished.reset();
  finished.reset();
  t.Abort();
  EXPECT_EQ(t.UsedPages().size(), 1u);
  EXPECT_EQ(t.Reader(3, 1, 2), nullptr);
}

TEST_F(CBinPeersNativeTest, DeleteAllRevisionsOverManyLeavesKeepsTheNeighbours) {
  CNativeBinaryTable t(m_dir.Path());
  // Enough rows of (1, 1) for several leaves, between rows of its neighbours.
  const struct {
    std::uint32_t file;
    std::uint32_t stream;
    std::uint32_t revisions;
    bool kept;
  } groups[] = {{1, 0, 3, true}, {1, 1, 1500, false}, {1, 2, 3, true}, {0, 1, 2, true}};
  for (const auto& group : groups) {
    for (std::uint32_t revision = 0; revision < group.revisions; ++revision) {
      auto writer = t.Writer(group.file, group.stream, revision);
      if (revision % 100 == 0) writer->Write("data", 4);
      writer->Finish();
    }
  }
  t.Commit();
  t.Writer(1, 1, 9)->DeleteAllRevisions();
  t.Commit();
  std::uint64_t kept = 0;
  for (const auto& group : groups) {
    for (std::uint32_t revision = 0; revision < group.revisions; ++revision) {
      EXPECT_EQ(t.Reader(group.file, group.stream, revision) != nullptr, group.kept)
          << group.file << "/" << group.stream << "/" << revision;
    }
    if (group.kept) kept += group.revisions;
  }
  EXPECT_EQ(t.UsedPages().size(), 3u);  // the first revision of each kept group has data
  TDB::CTablePosition position(t.Table(), nullptr);
  std::uint64_t records = 0;
  EXPECT_EQ(t.Table().CheckStructure(&position, records), "");
  EXPECT_EQ(records, kept);
}

TEST_F(CBinPeersNativeTest, DeleteRevisionOfAnUnfinishedWriterFreesItsOwnPages) {
  CNativeBinaryTable t(m_dir.Path());
  t.Store(1, 2, 3, RandomBytes(900, 1));
  ASSERT_EQ(t.UsedPages().size(), 2u);
  // A stream replacing the revision is aborted: what it wrote and the old revision both go,
  // also when the transaction then commits.
  for (const std::uint32_t written : {0u, 1u, 500u, 1700u}) {
    SCOPED_TRACE(testing::Message() << written << " bytes written");
    auto writer = t.Writer(4, 5, 6);
    const std::string data = RandomBytes(written, written);
    writer->Write(data.data(), written);
    writer->DeleteRevision();
    writer.reset();
    t.Commit();
    EXPECT_EQ(t.UsedPages().size(), 2u);
  }
  auto writer = t.Writer(1, 2, 3);
  writer->Write("x", 1);
  writer->DeleteRevision();
  writer.reset();
  t.Commit();
  EXPECT_TRUE(t.UsedPages().empty());
  EXPECT_EQ(t.Reader(1, 2, 3), nullptr);
}

TEST_F(CBinPeersNativeTest, DamagedRowsRaiseDataCorruption) {
  CNativeBinaryTable t(m_dir.Path());
  t.Store(1, 1, 1, RandomBytes(1200, 1));  // pages 2, 3, 4
  // Row data shorter than 12 bytes.
  t.PutRow(std::string("\0\0\0\2\0\0\0\1\0\0\0\1", 12), std::string("\0\0\0\0\0\0\0\x02\0\0\x01", 11));
  EXPECT_THROW(t.Reader(2, 1, 1), VCM::EDataCorruption);
  EXPECT_THROW(t.Writer(2, 1, 1)->DeleteRevision(), VCM::EDataCorruption);
  EXPECT_THROW(t.Writer(2, 1, 5)->DeleteAllRevisions(), VCM::EDataCorruption);
  t.Abort();
  // A length beyond the chain: the reader stops with corruption instead of ending short.
  t.PutRow(std::string("\0\0\0\3\0\0\0\1\0\0\0\1", 12),
           std::string("\0\0\0\0\0\0\0\x04\0\0\x03\xE8", 12));  // page 4 (the last), 1000 bytes
  auto reader = t.Reader(3, 1, 1);
  ASSERT_NE(reader, nullptr);
  std::string buffer(512, '\0');
  // A read that would run past the chain fails whole; the last page's 200 bytes and its zero
  // fill, then nothing where the row wants more.
  EXPECT_THROW(reader->Read(buffer.data(), 512), VCM::EDataCorruption);
  EXPECT_EQ(reader->Read(buffer.data(), 500), 500u);
  EXPECT_THROW(reader->Read(buffer.data(), 512), VCM::EDataCorruption);
  // A length with data but no chain.
  t.PutRow(std::string("\0\0\0\4\0\0\0\1\0\0\0\1", 12), std::string("\0\0\0\0\0\0\0\0\0\0\0\x05", 12));
  EXPECT_THROW(t.Reader(4, 1, 1)->Read(buffer.data(), 512), VCM::EDataCorruption);
  // A chain running on past its length (here into another revision's pages) is not freed.
  t.PutRow(std::string("\0\0\0\5\0\0\0\1\0\0\0\1", 12),
           std::string("\0\0\0\0\0\0\0\x02\0\0\x01\xF4", 12));  // page 2 of three, 500 bytes
  EXPECT_THROW(t.Writer(5, 1, 1)->DeleteRevision(), VCM::EDataCorruption);
  t.Abort();
  // A key too short to hold the file and stream ids.
  t.PutRow(std::string("\0\0\0\6\0\0\1", 7), std::string(12, '\0'));
  EXPECT_THROW(t.Writer(6, 0, 0)->DeleteAllRevisions(), VCM::EDataCorruption);
  t.Abort();
  EXPECT_EQ(t.ReadAll(1, 1, 1), RandomBytes(1200, 1));
}

TEST_F(CBinPeersNativeTest, ADatabaseWithoutItsBinaryFileRefusesPeers) {
  CNativeBinaryTable t(m_dir.Path(), TDB::kOpenNoBinaryFile);
  const auto messageOf = [](const auto& make) {
    try {
      make();
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.GetTableName(), "revision");
      return error.GetMessage();
    }
    return std::string();
  };
  EXPECT_EQ(messageOf([&] { t.Reader(1, 2, 3); }), "The database has no binary file");
  EXPECT_EQ(messageOf([&] { t.Writer(1, 2, 3); }), "The database has no binary file");
}

// Every record of the database's log, in order.
std::vector<TDB::TLogRecord> LogRecords(TDB::CLogFile& log) {
  log.Flush(true);
  std::vector<TDB::TLogRecord> records;
  std::uint64_t position = 0;
  TDB::CLogPage page;
  while (log.NextLogPage(position, page)) {
    std::size_t offset = TDB::CLogPage::kRecordsOffset;
    TDB::TLogRecord record;
    while (page.ReadRecord(offset, record, log.GetLogName())) records.push_back(record);
  }
  return records;
}

TEST_F(CBinPeersNativeTest, WrittenDataIsLoggedWithOption0x20) {
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "logged" : "not logged");
    KORVAN::Test::TempDir folder;
    CNativeBinaryTable t(folder.Path(), logged ? std::uint32_t{TDB::kOpenLogBinaryData} : 0u);
    const std::string data = RandomBytes(1300, 8);
    auto writer = t.Writer(0x01020304, 5, 6);
    writer->Write(data.data(), 700);
    writer->Write(data.data() + 700, 600);
    writer->Finish();
    const std::uint32_t transaction = t.Transaction().GetId();
    writer.reset();
    t.Commit();

    std::uint32_t starts = 0;
    std::uint32_t ends = 0;
    std::uint32_t sequence = 0;
    std::string loggedBytes;
    for (const TDB::TLogRecord& record : LogRecords(*t.Database().GetLog())) {
      if (record.kind == TDB::kLogBinaryRecordStarted) {
        ++starts;
        sequence = record.sequence;
        EXPECT_EQ(record.transaction, transaction);
        EXPECT_EQ(record.tableName, "revision");
        EXPECT_EQ(record.value1, 0x01020304u);
        EXPECT_EQ(record.value2, 5u);
        EXPECT_EQ(record.value3, 6u);
      } else if (record.kind == TDB::kLogBinaryData) {
        EXPECT_EQ(record.sequence, sequence);
        EXPECT_EQ(record.transaction, transaction);
        loggedBytes.append(record.bytes.begin(), record.bytes.end());
      } else if (record.kind == TDB::kLogBinaryRecordEnded) {
        ++ends;
        EXPECT_EQ(record.sequence, sequence);
      }
    }
    EXPECT_EQ(starts, logged ? 1u : 0u);
    EXPECT_EQ(ends, logged ? 1u : 0u);
    EXPECT_EQ(loggedBytes, logged ? data : "");
    EXPECT_EQ(t.ReadAll(0x01020304, 5, 6), data);
  }
}

}  // namespace
}  // namespace KORVAN::VDB
