/*
 * Runs the integrity checker over small databases and compares its report text and error count
 * with exact expectations. A test fills tables through a transaction or a fixture builder, or
 * starts from the database as the fixture leaves it, and several then damage a page in place with
 * PatchPage before calling Check. Some expected lines contain literal page numbers, so they hold
 * only while pages are allocated in the same order; the tests on damaged trees read the numbers
 * from the tree with Children instead. Fatal assertions guard the indexes and sizes that later
 * lines depend on.
 */
#include "tdb/CIntegrityCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "tdb/IntegrityTestSupport.h"

namespace KORVAN::TDB {
namespace {

using Fakes::Buffer;
using Fakes::Format;
using Fakes::NumberKey;

using IntegrityCheckTest = Fakes::CIntegrityTest;

TEST_F(IntegrityCheckTest, ConsistentDatabaseReportsEveryTableAndNoErrors) {
  auto transaction = CTransaction::Begin(*database);
  const std::uint32_t users =
      CreateTable(*transaction, "users", {{"id", Fakes::kFieldUInt32},
                                          {"name", Fakes::kFieldString1}});
  for (std::uint32_t i = 1; i <= 3; ++i) {
    VCM::CRecordBuffer data;  // begins with the key: stored key-prefixed
    data.WriteUInt32(i);
    data.WriteString1("ab");
    Add(*transaction, "users", Buffer(NumberKey(i)), data);
  }
  const std::uint32_t docs = CreateTable(*transaction, "docs", {{"id", Fakes::kFieldUInt32},
                                                                {"body", Fakes::kFieldString2}});
  VCM::CRecordBuffer document;  // a long record: a chain of two continuation pages
  document.WriteUInt32(1);
  // 5000 characters do not fit in one 4 KB page, so the table reports pc:3, its root leaf plus two
  // continuation pages, and cs:8.00Kb for the two continuation pages.
  document.WriteString2(std::string(5000, 'x'));
  Add(*transaction, "docs", Buffer(NumberKey(1)), document);
  // Two entries of 1014 bytes: a root leaf with 2048 bytes used.
  Add(*transaction, "$stats", Buffer(NumberKey(1)), Buffer(std::string(1007, 's')));
  Add(*transaction, "$stats", Buffer(NumberKey(2)), Buffer(std::string(1007, 's')));
  CommitAndReopen(transaction);
  // The expected report names root pages 3 and 6 literally. If the allocation order changes, the
  // test stops here with a plain number mismatch instead of a long text comparison.
  ASSERT_EQ(users, 3u);
  ASSERT_EQ(docs, 6u);

  const Fakes::TCheckResult result = Check();
  EXPECT_EQ(result.errors, 0) << result.report;
  // The level line and the cc line are separated by a bare \n, while the other line ends are \r\n.
  // The match is exact, so both kinds of line end must stay as they are.
  EXPECT_NE(result.report.find("-- Processing Table [users] with root page of 3 --\r\n"
                               "\tTable users has 3 records\r\n"
                               "\tlevel:0 pc:1 ff:0% ic:0.00Kb is:0.00Kb dc:0.05Kb ds:4.00Kb\n"
                               "\tcc:0.00Kb cs:0.00Kb\r\n"),
            std::string::npos)
      << result.report;
  EXPECT_NE(result.report.find("-- Processing Table [docs] with root page of 6 --\r\n"
                               "\tTable docs has 1 records\r\n"
                               "\tlevel:0 pc:3 ff:0% ic:0.00Kb is:0.00Kb dc:0.03Kb ds:4.00Kb\n"
                               "\tcc:4.93Kb cs:8.00Kb\r\n"),
            std::string::npos)
      << result.report;
  // The two entries take 2 * 1014 = 2028 of the 2048 used bytes, and 2048 / 1024 gives the
  // dc:2.00Kb expected below. Tables whose names start with $ have no schema rows here and still
  // cause no error.
  EXPECT_TRUE(result.Has("\tTable $stats has 2 records"));
  EXPECT_TRUE(result.Has("\tlevel:0 pc:1 ff:0% ic:0.00Kb is:0.00Kb dc:2.00Kb ds:4.00Kb\n"
                         "\tcc:0.00Kb cs:0.00Kb"));
  EXPECT_TRUE(result.Has("-- Processing Table [$schema] with root page of 4 --"));
  EXPECT_TRUE(result.EndsWith("\r\n\r\n-- Completed (0 errors) -- \r\n"));
  EXPECT_EQ(result.report.find("Orphaned"), std::string::npos);
}

TEST_F(IntegrityCheckTest, OutputModesPrintCollectOrDropTheLinesAndAlwaysCount) {
  auto transaction = CTransaction::Begin(*database);
  Add(*transaction, "plain", Buffer("k"), Buffer("v"));  // no schema rows
  CommitAndReopen(transaction);
  // One row per output mode, with the error line expected on standard output and in the report.
  // Mode 0 collects lines ending in \r\n, mode 1 prints them ending in \n, and mode 2 drops them.
  // The count returned by Run is 1 in each mode, for the table without schema rows.
  struct TCase {
    int mode;
    const char* printed;
    const char* collected;
  };
  const TCase cases[] = {
      {0, "", "\t[Error]: No schema information for table!\r\n"},
      {1, "\t[Error]: No schema information for table!\n", ""},
      {2, "", ""},
  };
  for (const TCase& c : cases) {
    CIntegrityCheck check;
    check.SetOutputMode(c.mode);
    testing::internal::CaptureStdout();
    const std::int32_t errors = check.Run(*database);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, 1) << c.mode;
    const std::string report = check.GetReport();
    // The first character decides which check applies: with text to expect, that text and the
    // closing line must be found; without it the whole output must be empty, so that a stray line
    // in the wrong channel fails the test.
    if (*c.collected) {
      EXPECT_NE(report.find(c.collected), std::string::npos) << report;
      EXPECT_NE(report.find("\r\n-- Completed (1 errors) -- \r\n"), std::string::npos);
    } else {
      EXPECT_EQ(report, "");
    }
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
      EXPECT_NE(printed.find("\n-- Completed (1 errors) -- \n"), std::string::npos);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

TEST_F(IntegrityCheckTest, OrphanedPagesAreListedUpToAHundred) {
  // 150 pages marked in use that no table reaches.
  PatchPage(1, [](std::uint8_t* page) {
    for (std::uint32_t n = 300; n < 450; ++n) {
      // Page numbers start at 1, so page n has bit (n - 1) % 8 of byte (n - 1) / 8 after the page
      // header. Page 300 gives 299 / 8 = 37 and 299 % 8 = 3, which is mask 0x08 in byte 37.
      page[kPageHeaderSize + (n - 1) / 8] |= static_cast<std::uint8_t>(1u << ((n - 1) % 8));
    }
  });
  const Fakes::TCheckResult result = Check();
  // The error count stops with the list: 150 pages are orphaned, but 100 are listed and counted.
  EXPECT_EQ(result.errors, 100);
  std::string expected = "-- Orphaned Pages --\r\n";
  for (std::uint32_t n = 300; n < 400; ++n) expected += Format("  Page %u\r\n", n);
  expected += "[Truncated list at 100 orphan pages]\r\n\r\n-- Completed (100 errors) -- \r\n";
  // Must be fatal, because the subtraction below is unsigned. A report shorter than the expected
  // text would wrap it to a huge offset, and substr would throw.
  ASSERT_GE(result.report.size(), expected.size());
  EXPECT_EQ(result.report.substr(result.report.size() - expected.size()), expected);
}

TEST_F(IntegrityCheckTest, WrongPreviousLinkOfALeafIsReported) {
  const std::uint32_t root = BuildItems();
  const std::vector<std::uint32_t> leaves = Children(root);
  ASSERT_GE(leaves.size(), 4u);
  EXPECT_EQ(Check().errors, 0);
  // Leaf 2 now points back to leaf 0 instead of leaf 1. Leaf 0's next link still names leaf 1, and
  // leaf 1's still names leaf 2.
  PatchPage(leaves[2], [&](std::uint8_t* page) { Store32BE(page + 8, leaves[0]); });

  const Fakes::TCheckResult result = Check();
  // One wrong link gives three errors. The walk met leaf 1 before leaf 2 and expects that as its
  // previous page; leaf 1's next link disagrees with leaf 2's previous link; and leaf 2's previous
  // link disagrees with leaf 0's next link.
  EXPECT_EQ(result.errors, 3) << result.report;
  EXPECT_TRUE(result.HasError(Format("Page %u's actual previous page of %u differs from %u",
                                     leaves[2], leaves[0], leaves[1])))
      << result.report;
  EXPECT_TRUE(result.HasError(Format("Page %u's next page of %u contradicts page %u's previous "
                                     "page of %u",
                                     leaves[1], leaves[2], leaves[2], leaves[0])));
  EXPECT_TRUE(result.HasError(Format("Page %u's previous page of %u contradicts page %u's next "
                                     "page of %u",
                                     leaves[2], leaves[0], leaves[0], leaves[1])));
}

TEST_F(IntegrityCheckTest, LeafReachedTwiceIsWalkedOnce) {
  const std::uint32_t root = BuildItems();
  const std::vector<std::uint32_t> leaves = Children(root);
  // The second child slot of the root names the first leaf again.
  PatchPage(root, [&](std::uint8_t* page) {
    // A separator is a length byte, that many key bytes and then a 32-bit big-endian child number.
    // The child is therefore at + 1 + page[at]; with a key of 4 bytes that would be at + 5.
    const std::size_t at = kFirstSeparatorOffset;
    Store32BE(page + at + 1 + page[at], leaves[0]);
  });
  const Fakes::TCheckResult result = Check();
  EXPECT_TRUE(result.HasError(Format("Page %u has already been referenced!", leaves[0])))
      << result.report;
  // The lost leaf is reached from nowhere now.
  EXPECT_TRUE(result.Has(Format("  Page %u", leaves[1])));
}

TEST_F(IntegrityCheckTest, ChildOutsideTheFileIsReportedAndPassedOver) {
  const std::uint32_t root = BuildItems();
  const std::vector<std::uint32_t> leaves = Children(root);
  PatchPage(root, [&](std::uint8_t* page) {
    const std::size_t at = kFirstSeparatorOffset;
    // 0x7FFFFFF0 is 2147483632 in decimal, the number the expected messages contain. It is far
    // beyond the end of this small file, so loading the page fails as well as the in-use test.
    Store32BE(page + at + 1 + page[at], 0x7FFFFFF0u);
  });
  const Fakes::TCheckResult result = Check();
  EXPECT_TRUE(result.HasError("Page 2147483632 referenced but not marked in use!"))
      << result.report;
  EXPECT_TRUE(result.HasError("Handled exception whilst loading page 2147483632"));
  // The walk goes on with the next child; the lost leaf is an orphan.
  EXPECT_TRUE(result.Has(Format("  Page %u", leaves[1])));
  // The closing line is built from the returned count, which checks that the two agree without
  // fixing how many errors this damage causes.
  EXPECT_TRUE(result.EndsWith("-- Completed (" + std::to_string(result.errors) +
                              " errors) -- \r\n"));
}

TEST_F(IntegrityCheckTest, ControlCharactersInTextAndShortRecordsAreReported) {
  auto transaction = CTransaction::Begin(*database);
  CreateTable(*transaction, "notes", {{"id", Fakes::kFieldUInt32},
                                      {"title", Fakes::kFieldString1},
                                      {"body", Fakes::kFieldString1}});
  const auto add = [&](std::uint32_t id, const std::string& title, const std::string& body) {
    VCM::CRecordBuffer data;
    data.WriteUInt32(id);
    data.WriteString1(title);
    data.WriteString1(body);
    Add(*transaction, "notes", Buffer(NumberKey(id)), data);
  };
  // Tab, carriage return and line feed are accepted in text, so this record adds nothing to the
  // count.
  add(1, "tab\there\r\n", "fine");
  // The literals are split because a hex escape takes in all the hex digits that follow: "\x07b"
  // would be the single character 0x7B, a printable brace, and the test would lose its control
  // character.
  add(2, "a\x07" "b", "c\x01" "d");  // both fields are decoded
  VCM::CRecordBuffer shortRecord;
  shortRecord.WriteUInt32(3);
  shortRecord.WriteUInt8(10);  // announces 10 bytes, holds 2
  shortRecord.Append("xy", 2);
  Add(*transaction, "notes", Buffer(NumberKey(3)), shortRecord);
  CommitAndReopen(transaction);

  const Fakes::TCheckResult result = Check();
  // Two invalid strings from record 2, one per field, and one exception from the short record 3. A
  // bad field does not end the checking of its record, and a bad record is still counted in the
  // table's three.
  EXPECT_EQ(result.errors, 3) << result.report;
  std::size_t invalid = 0;
  const std::string invalidLine = "\t[Error]: Invalid string value\r\n";
  // Searching again from at + 1 moves past the hit just counted; starting from at would find the
  // same line forever.
  for (std::size_t at = result.report.find(invalidLine); at != std::string::npos;
       at = result.report.find(invalidLine, at + 1)) {
    ++invalid;
  }
  EXPECT_EQ(invalid, 2u);
  EXPECT_TRUE(result.HasError(
      "Handled exception whilst checking record data: Database record corruption detected"));
  EXPECT_TRUE(result.Has("\tTable notes has 3 records"));
}

TEST_F(IntegrityCheckTest, BrokenRevisionChainsAreReportedWithTheirKeys) {
  const TRevisions built = BuildRevisions(3, 600);
  const std::uint64_t truncated = built.truncated;
  const std::uint64_t extra = built.last;
  const std::uint32_t leaf = built.leaf;

  const Fakes::TCheckResult result = Check();
  EXPECT_TRUE(result.HasError(Format("Truncated revision starting at page %llu",
                                     static_cast<unsigned long long>(truncated))))
      << result.report;
  EXPECT_TRUE(result.Has(Format("Invalid revision (4,5,6) starting at page %llu (index leaf %u)",
                                static_cast<unsigned long long>(truncated), leaf)));
  // extra is the first page of the third chain, so extra + 2 is the third page counted from there.
  // It is reported twice, here as an extra page and further down as an orphan.
  EXPECT_TRUE(result.HasError(Format("Extra binary page found - %llu",
                                     static_cast<unsigned long long>(extra + 2))));
  EXPECT_TRUE(result.Has(Format("Invalid revision (7,8,9) starting at page %llu (index leaf %u)",
                                static_cast<unsigned long long>(extra), leaf)));
  // The page after the end of the third chain is reached from nowhere.
  EXPECT_NE(result.report.find(Format("-- Orphaned Binary Pages --\r\n  Page %llu\r\n",
                                      static_cast<unsigned long long>(extra + 2))),
            std::string::npos);
  EXPECT_TRUE(result.Has("\tlevel:0 pc:7 ff:0% ic:0.00Kb is:0.00Kb dc:0.10Kb ds:4.00Kb\n"
                         "\tcc:0.00Kb cs:0.00Kb bc:2.44Kb bs:3.00Kb"));
  // The truncated chain, the extra page and the orphaned page make three. The lines giving the
  // revision keys only add detail and are not counted.
  EXPECT_EQ(result.errors, 3);
}

TEST_F(IntegrityCheckTest, DirectoryGrownPastOnePageIsNoOrphan) {
  auto transaction = CTransaction::Begin(*database);
  for (int i = 0; i < 150; ++i) {
    // Each name is 24 characters plus a number padded to 100 digits, 124 in all. 150 such rows
    // need over 18,000 bytes, several times a 4 KB page, so the directory has to split. The
    // leading $ keeps missing schema rows from counting as errors.
    Add(*transaction, Format("$table_with_a_long_name_%0100d", i), Buffer("k"), Buffer("v"));
  }
  CommitAndReopen(transaction);
  // Confirms that the split took place: with a directory root that is still a leaf, the test would
  // pass without covering the pages below it. The flags are a big-endian 16-bit value, so the leaf
  // bit is in the second byte.
  ASSERT_FALSE(PageBytes(kDirectoryRootPage)[kPageFlagsOffset + 1] & kPageFlagLeaf);
  const Fakes::TCheckResult result = Check();
  EXPECT_EQ(result.errors, 0);
  EXPECT_EQ(result.report.find("Orphaned"), std::string::npos);
}

}  // namespace
}  // namespace KORVAN::TDB
