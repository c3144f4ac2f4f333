/*
 * Pins the byte layout of log page records from both sides. A table pairs each append call with
 * the exact bytes it must produce after the 6-byte page header. One test runs every pair on a
 * fresh page and reads the record back, and the others check the parsed fields, the kinds at which
 * reading stops, a truncated record and a full page. Appends advance the used length, while reads
 * advance a caller-held offset that starts at 6.
 */
#include "tdb/CLogPage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tdb/EngineTestSupport.h"

namespace KORVAN::TDB {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One append call and the record bytes expected from it, page header excluded. The call must
// append exactly one record, since the test expects the next read to find nothing.
struct TLayoutCase {
  std::uint8_t kind;
  std::function<bool(CLogPage&)> append;
  Bytes golden;
};

const std::string kData = "xyz";

std::vector<TLayoutCase> LayoutCases() {
  std::vector<TLayoutCase> cases;
  for (std::uint8_t kind = 1; kind <= 5; ++kind) {
    cases.push_back({kind,
                     [kind](CLogPage& p) { return p.AppendTransactionRecord(kind, 0x01020304); },
                     {kind, 1, 2, 3, 4}});
  }
  for (std::uint8_t kind : {6, 7}) {
    cases.push_back({kind,
                     [kind](CLogPage& p) { return p.AppendPageRecord(kind, 10, 0x11223344); },
                     {kind, 0, 0, 0, 10, 0x11, 0x22, 0x33, 0x44}});
  }
  for (std::uint8_t kind : {8, 9}) {
    // Integers are stored high byte first: page 10 becomes 0, 0, 0, 10, followed by the 64-bit
    // value in eight bytes.
    cases.push_back(
        {kind,
         [kind](CLogPage& p) { return p.AppendPageRecord64(kind, 10, 0x0102030405060708); },
         {kind, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8}});
  }
  cases.push_back(
      {10,
       [](CLogPage& p) { return p.AppendPageImage(7, 9, 0x3000, 0xDEADBEEF); },
       {10, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0x30, 0, 0xDE, 0xAD, 0xBE, 0xEF}});
  for (std::uint8_t kind : {11, 12, 13, 14, 15, 16, 24, 25}) {
    // Both strings carry a two-byte length, so "ab" is stored as 0, 2, 'a', 'b'.
    cases.push_back({kind,
                     [kind](CLogPage& p) { return p.AppendFileOperation(kind, 7, "ab", "c"); },
                     {kind, 0, 0, 0, 7, 0, 2, 'a', 'b', 0, 1, 'c'}});
  }
  for (std::uint8_t kind : {17, 18, 19}) {
    // Length widths differ within this record: one byte for the table name and the key, four for
    // the data. The 1 after 't' is the flag.
    cases.push_back(
        {kind,
         [kind](CLogPage& p) { return p.AppendTableOperation(7, kind, "t", true, "k1", kData); },
         {kind, 0, 0, 0, 7, 1, 't', 1, 2, 'k', '1', 0, 0, 0, 3, 'x', 'y', 'z'}});
  }
  // The second argument is a start offset: from 8, only "89" of the ten characters is stored, with
  // length 2.
  cases.push_back({20,
                   [](CLogPage& p) { return p.AppendContinuation("0123456789", 8); },
                   {20, 0, 2, '8', '9'}});
  cases.push_back({21,
                   [](CLogPage& p) { return p.AppendBinaryRecordStart(7, "bt", 1, 2, 3, 5); },
                   {21, 0, 0, 0, 7, 2, 'b', 't', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 5}});
  const std::uint8_t two[] = {0xAA, 0xBB};
  // The array is captured by copy because the lambda runs after this function has returned and its
  // locals are gone.
  cases.push_back({22,
                   [two](CLogPage& p) { return p.AppendBinaryData(7, 5, two, 2); },
                   {22, 0, 0, 0, 7, 0, 0, 0, 5, 0, 2, 0xAA, 0xBB}});
  cases.push_back({23,
                   [](CLogPage& p) { return p.AppendBinaryRecordEnd(7, 5); },
                   {23, 0, 0, 0, 7, 0, 0, 0, 5}});
  return cases;
}

TEST(LogPageTest, GoldenLayoutOfEveryKind) {
  const auto cases = LayoutCases();
  std::set<int> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.kind});
    kinds.insert(c.kind);
    CLogPage page;
    ASSERT_TRUE(c.append(page));
    ASSERT_EQ(page.GetUsed(), 6 + c.golden.size());
    EXPECT_EQ(Bytes(page.Data() + 6, page.Data() + page.GetUsed()), c.golden);
    // The reader takes exactly the record and nothing else.
    std::size_t offset = 6;
    TLogRecord record;
    ASSERT_TRUE(page.ReadRecord(offset, record, "log"));
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(offset, page.GetUsed());
    EXPECT_FALSE(page.ReadRecord(offset, record, "log"));
  }
  // The set collapses duplicates, so 25 proves that kinds 1 to 25 each have a case.
  EXPECT_EQ(kinds.size(), 25u);
}

TEST(LogPageTest, ReaderFillsTheFieldsOfItsKind) {
  CLogPage page;
  ASSERT_TRUE(page.AppendPageImage(7, 9, 0x3000, 0xDEADBEEF));
  ASSERT_TRUE(page.AppendTableOperation(8, 18, "tab", true, "key", std::string(300, 'd')));
  ASSERT_TRUE(page.AppendFileOperation(12, 9, "new", ""));
  std::size_t offset = 6;
  TLogRecord record;
  ASSERT_TRUE(page.ReadRecord(offset, record, "log"));
  EXPECT_EQ(record.transaction, 7u);
  EXPECT_EQ(record.page, 9u);
  EXPECT_EQ(record.slot, 0x3000u);
  EXPECT_EQ(record.crc, 0xDEADBEEFu);
  ASSERT_TRUE(page.ReadRecord(offset, record, "log"));
  EXPECT_EQ(record.tableName, "tab");
  EXPECT_TRUE(record.flag);
  EXPECT_EQ(std::string(record.key.begin(), record.key.end()), "key");
  // The record reports the full length of 300 but holds only the first 256 data bytes, so the two
  // sizes must not be used interchangeably. The following read still has to land on the next
  // record.
  EXPECT_EQ(record.dataLength, 300u);
  EXPECT_EQ(record.data.size(), 256u);
  ASSERT_TRUE(page.ReadRecord(offset, record, "log"));
  EXPECT_EQ(record.path1, "new");
  EXPECT_EQ(record.path2, "");
}

TEST(LogPageTest, ReaderStopsAtKindZeroOrAbove27) {
  for (std::uint8_t bad : {0, 28, 255}) {
    CLogPage page;
    ASSERT_TRUE(page.AppendTransactionRecord(1, 1));
    // Offset 6 holds the kind byte of the first record.
    page.Data()[6] = bad;
    std::size_t offset = 6;
    TLogRecord record;
    EXPECT_FALSE(page.ReadRecord(offset, record, "log")) << int{bad};
    // A refused read leaves the offset where it was.
    EXPECT_EQ(offset, 6u);
  }
}

TEST(LogPageTest, RecordRunningPastTheUsedLengthIsCorrupt) {
  CLogPage page;
  ASSERT_TRUE(page.AppendFileOperation(13, 1, "abc", "def"));
  // The record takes 1 + 4 + 2 + 3 + 2 + 3 = 15 bytes, so used drops from 21 to 20 and cuts off
  // the last character of "def".
  page.SetUsed(static_cast<std::uint16_t>(page.GetUsed() - 1));
  std::size_t offset = 6;
  TLogRecord record;
  // A valid kind with a cut body raises an error, unlike an invalid kind, which just returns
  // false.
  EXPECT_EQ(Fakes::ErrorCodeOf([&] { page.ReadRecord(offset, record, "log"); }), 1086);
}

TEST(LogPageTest, RecordThatDoesNotFitWritesNothing) {
  CLogPage page;
  const std::uint8_t bytes[4096] = {};
  // The record's fixed part is 11 bytes: kind, two four-byte numbers and a two-byte length. Used
  // becomes 4092, one byte short of room for a 5-byte transaction record.
  ASSERT_TRUE(page.AppendBinaryData(1, 1, bytes, 4096 - 6 - 11 - 4));  // 4 bytes left
  const std::uint16_t used = page.GetUsed();
  EXPECT_FALSE(page.AppendTransactionRecord(1, 2));
  EXPECT_EQ(page.GetUsed(), used);
  // The byte where the refused record's kind would have gone is still zero, the value at which a
  // reader stops.
  EXPECT_EQ(page.Data()[used], 0);
  EXPECT_FALSE(page.AppendTableOperation(1, 17, "", false, "", ""));  // needs 12
}

}  // namespace
}  // namespace KORVAN::TDB
