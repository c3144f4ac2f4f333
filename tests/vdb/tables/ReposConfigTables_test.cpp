/*
 * Checks the repository configuration table: its catalogue entry, its empty, copied and
 * round-tripped records, and the change references that TReposConfigRecord expands from a format.
 * Expansion also changes the record, because $n, $U and $N each take the next number from a
 * counter of their own: NextChangeNo, the pair NextChangeUser and anNextChangeNo, or properties in
 * Props. The result therefore depends on earlier calls on the same record. Date directives and the
 * per-day counter take the date from a clock function, which a test can fix or move.
 */
#include "vdb/tables/ReposConfigTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vcm/DateTime.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

// Tests run with TZ=UTC, so local time is the clock's UTC time.
ChangeRefClock FixedClock(int year, int month, int day) {
  // Captures the date by value, since the returned clock is called after this function has ended.
  // It gives the same instant at every call.
  return [=] { return VCM::MakeDateTimeUTC(year, month, day, 10, 30, 0, 0); };
}

TEST(ReposConfigTablesTest, CatalogueHoldsTheConfigurationTable) {
  const TExpectedCatalogueEntry expected[] = {
      {"config", "CReposConfigTable", "TReposConfigRecord", CatalogueDatabase::Repository,
       &IsRecordOf<TReposConfigRecord>, true, false, &IsTableOf<CReposConfigTable>},
  };
  ExpectCatalogueEntries(GetReposConfigTableCatalogue(), expected);
}

TEST(ReposConfigTablesTest, NewRecordHoldsEmptyValuesAndCopiesCarryEveryField) {
  const TCatalogueEntry& entry = GetReposConfigTableCatalogue()[0];
  EXPECT_EQ(FieldsDifferingFromEmpty(entry), Names{});
  EXPECT_EQ(FieldsLostByClone(entry), Names{});
  EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{});
  const TReposConfigRecord config;
  EXPECT_EQ(config.NextChangeNo, 0u);
  EXPECT_EQ(config.ChangeRefFormat, "");
  EXPECT_TRUE(config.Identity.IsNull());
  EXPECT_EQ(config.GetItemChangeRefFormat(), "");
}

TEST(ReposConfigTablesTest, RoundTripsOverTheFakeBackEnd) {
  ExpectCatalogueRoundTrips(GetReposConfigTableCatalogue());
}

// ---- change references ----

struct FormatCase {
  const char* format;
  std::uint32_t nextChangeNo;
  const char* userName;
  const char* hostName;
  const char* expected;
  // Rises by one for each n expanded and stays for other directives: "$nn" takes 7 and 8 and
  // leaves 9, "$4t" leaves 7.
  std::uint32_t nextChangeNoAfter;
};

// Arguments besides those in the table: user id 5, stream "Main" at "/Proj/Main", number 42,
// project "Proj", version "V2", and 7 March 2024.
const FormatCase kFormatCases[] = {
    // plain characters, and directive letters outside a directive, are copied
    {"plain text", 7, "alice", "ws1", "plain text", 7},
    {"v1.0-$n", 7, "alice", "ws1", "v1.0-7", 8},
    // n and t with the width rule: L <= w puts w - L + 1 zeros in front
    {"$n", 7, "alice", "ws1", "7", 8},
    {"$4n", 12, "alice", "ws1", "00012", 13},
    {"$2n", 12, "alice", "ws1", "012", 13},
    {"$2n", 123, "alice", "ws1", "123", 124},
    {"$3n", 123, "alice", "ws1", "0123", 124},
    {"$4t", 7, "alice", "ws1", "00042", 7},
    {"$1t", 7, "alice", "ws1", "42", 7},
    {"$0n", 7, "alice", "ws1", "7", 8},
    {"$49n", 7, "alice", "ws1", "0000000007", 8},  // a later digit replaces an earlier one
    // the three openers are equivalent; a repeated one is copied and keeps the directive open
    {"$$n", 7, "alice", "ws1", "$7", 8},
    {"@@n", 7, "alice", "ws1", "@7", 8},
    {"^^t", 7, "alice", "ws1", "^42", 7},
    {"@n^t", 7, "alice", "ws1", "742", 8},
    {"$@n", 7, "alice", "ws1", "7", 8},
    {"$$$n", 7, "alice", "ws1", "$$7", 8},
    // letters directly after an expansion are expanded too; other characters close
    {"$nn", 7, "alice", "ws1", "78", 9},
    {"$n-$t", 7, "alice", "ws1", "7-42", 8},
    {"$n-t", 7, "alice", "ws1", "7-t", 8},
    {"$ n", 7, "alice", "ws1", " n", 7},
    {"$4-$n", 7, "alice", "ws1", "-7", 8},  // the width goes with the directive it was set in
    // a digit after an expanded letter is not copied: it sets the width of what follows
    {"$n2", 7, "alice", "ws1", "7", 8},
    {"$n2t", 7, "alice", "ws1", "7042", 8},
    // a format ending in a directive character appends nothing for it
    {"end$", 7, "alice", "ws1", "end", 7},
    {"end$4", 7, "alice", "ws1", "end", 7},
    // the text directives
    {"$u.$c", 7, "alice", "ws1", "alice.ws1", 7},
    {"$u@$c", 7, "alice", "ws1", "alicews1", 7},  // "@" is an opener, not copied
    {"$u", 7, "", "ws1", "auto-merge", 7},
    {"$c", 7, "alice", "", "auto-merge", 7},
    {"$s|$S|$p|$v", 7, "alice", "ws1", "Main|/Proj/Main|Proj|V2", 7},
    // the date directives: local day, month, year and month name, no padding
    {"$d/$m/$y", 7, "alice", "ws1", "7/3/2024", 7},
    {"$ymd", 7, "alice", "ws1", "202437", 7},
    {"$4d", 7, "alice", "ws1", "7", 7},
    {"$M-$y", 7, "alice", "ws1", "Mar-2024", 7},
    // characters outside ASCII are copied whole
    {"Réf-$n", 7, "alice", "ws1", "Réf-7", 8},
    {"", 7, "alice", "ws1", "", 7},
};

TEST(ReposConfigTablesTest, ExpandsEveryFormatCode) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.format);
    // A new record for each row keeps counters from carrying over. As an example of the widths,
    // "$n2t" expands n to 7, then 2 becomes the width for t; 42 has two digits, so 2 - 2 + 1 = 1
    // zero goes in front and the result is "7042".
    TReposConfigRecord config;
    config.NextChangeNo = c.nextChangeNo;
    const std::string result =
        config.ExpandChangeRefFormat(c.format, c.userName, c.hostName, 5, "Main", "/Proj/Main", 42,
                                     "Proj", "V2", FixedClock(2024, 3, 7));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(config.NextChangeNo, c.nextChangeNoAfter);
  }
}

// NextChangeUser and anNextChangeNo are read side by side: a user's position in the first is the
// position of its next number in the second. An unknown user is added, gets 1 and has 2 stored.
// After the calls for 5, 5, 9 and 5 the arrays hold {5, 9} and {4, 2}.
TEST(ReposConfigTablesTest, PerUserNumbersStartAtOneAndAdvance) {
  TReposConfigRecord config;
  const auto expand = [&](std::uint32_t user) {
    return config.ExpandChangeRefFormat("$U", "u", "h", user, "", "", 0, "", "");
  };
  EXPECT_EQ(expand(5), "1");
  ASSERT_EQ(config.NextChangeUser.GetCount(), 1);
  EXPECT_EQ(config.NextChangeUser[0], 5u);
  ASSERT_EQ(config.anNextChangeNo.GetCount(), 1);
  EXPECT_EQ(config.anNextChangeNo[0], 2u);
  EXPECT_EQ(expand(5), "2");
  EXPECT_EQ(expand(9), "1");
  EXPECT_EQ(expand(5), "3");
  EXPECT_EQ(config.NextChangeUser.GetCount(), 2);
  EXPECT_EQ(config.anNextChangeNo[0], 4u);
  EXPECT_EQ(config.anNextChangeNo[1], 2u);
  EXPECT_EQ(config.NextChangeNo, 0u);
}

// User 3 is at position 0 and finds 10, but user 5 at position 1 has no counter, and the expansion
// throws instead of starting a new one.
TEST(ReposConfigTablesTest, PerUserNumberWithoutACounterThrows) {
  TReposConfigRecord config;
  config.NextChangeUser.Add(3);
  config.NextChangeUser.Add(5);
  config.anNextChangeNo.Add(10);
  EXPECT_EQ(config.ExpandChangeRefFormat("$U", "", "", 3, "", "", 0, "", ""), "10");
  EXPECT_THROW(config.ExpandChangeRefFormat("$U", "", "", 5, "", "", 0, "", ""),
               EArrayIndexOutOfRange);
}

TEST(ReposConfigTablesTest, PerDayNumbersRestartEachDay) {
  TReposConfigRecord config;
  const auto expand = [&](int day) {
    return config.ExpandChangeRefFormat("$N", "", "", 0, "", "", 0, "", "",
                                        FixedClock(2024, 3, day));
  };
  EXPECT_EQ(expand(7), "1");
  EXPECT_EQ(expand(7), "2");
  EXPECT_EQ(expand(7), "3");
  EXPECT_EQ(expand(8), "1");
  EXPECT_EQ(expand(8), "2");

  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint32_t next = 0;
  // Properties 2, 3 and 4 hold the date of the last numbering and property 5 the next number for
  // that day. The second number on 8 March was 2, so 3 is stored.
  EXPECT_TRUE(config.Props.GetUInt16(2, year));
  EXPECT_TRUE(config.Props.GetUInt16(3, month));
  EXPECT_TRUE(config.Props.GetUInt16(4, day));
  EXPECT_TRUE(config.Props.GetUInt32(5, next));
  EXPECT_EQ(year, 2024);
  EXPECT_EQ(month, 3);
  EXPECT_EQ(day, 8);
  EXPECT_EQ(next, 3u);
}

// The day is 7 in each case, so a comparison of the day alone would miss the change. The 2023 row
// shows that an earlier date restarts the count as well as a later one.
TEST(ReposConfigTablesTest, PerDayNumbersRestartOnTheSameDayOfAnotherMonthOrYear) {
  struct Case {
    const char* what;
    int year, month, day;
  };
  const Case cases[] = {
      {"next month", 2024, 4, 7},
      {"next year", 2025, 3, 7},
      {"earlier year and month", 2023, 2, 7},
  };
  for (const Case& c : cases) {
    TReposConfigRecord config;
    ASSERT_EQ(
        config.ExpandChangeRefFormat("$N", "", "", 0, "", "", 0, "", "", FixedClock(2024, 3, 7)),
        "1");
    // A second expansion brings the counter to 3, so the "1" below can come only from a restart.
    ASSERT_EQ(
        config.ExpandChangeRefFormat("$N", "", "", 0, "", "", 0, "", "", FixedClock(2024, 3, 7)),
        "2");
    EXPECT_EQ(config.ExpandChangeRefFormat("$N", "", "", 0, "", "", 0, "", "",
                                           FixedClock(c.year, c.month, c.day)),
              "1")
        << c.what;
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    EXPECT_TRUE(config.Props.GetUInt16(2, year));
    EXPECT_TRUE(config.Props.GetUInt16(3, month));
    EXPECT_EQ(year, c.year) << c.what;
    EXPECT_EQ(month, c.month) << c.what;
  }
}

TEST(ReposConfigTablesTest, PerDayDateWithoutACounterAppendsNothing) {
  TReposConfigRecord config;
  EXPECT_EQ(
      config.ExpandChangeRefFormat("$N", "", "", 0, "", "", 0, "", "", FixedClock(2024, 3, 7)),
      "1");
  TReposConfigRecord damaged;
  // The copied properties carry the date 7 March 2024, so the expansion below sees the same day
  // and does not restart. It then needs property 5 as a 32-bit number, finds a single byte, and
  // adds nothing after "x".
  damaged.Props = config.Props;
  ASSERT_TRUE(damaged.Props.ReplaceProperty(5, "\1", 1));  // counter of the wrong width
  EXPECT_EQ(
      damaged.ExpandChangeRefFormat("x$N", "", "", 0, "", "", 0, "", "", FixedClock(2024, 3, 7)),
      "x");
}

TEST(ReposConfigTablesTest, DateDirectivesReadTheClockEachTime) {
  TReposConfigRecord config;
  int calls = 0;
  // The clock moves on by one second at each call: 23:59:59 on 31 December 2024, then midnight and
  // two later seconds of 1 January 2025. The first $y therefore gives 2024, the second 2025, and
  // both $d give 1.
  const ChangeRefClock advancing = [&] {
    ++calls;
    return VCM::MakeDateTimeUTC(2024, 12, 31, 23, 59, 59, 0) + wxTimeSpan::Seconds(calls - 1);
  };
  EXPECT_EQ(config.ExpandChangeRefFormat("$y-$y $d-$d", "", "", 0, "", "", 0, "", "", advancing),
            "2024-2025 1-1");
  EXPECT_EQ(calls, 4);
}

TEST(ReposConfigTablesTest, FormatChangeRefExpandsTheFormatWithoutProjectAndVersion) {
  TReposConfigRecord config;
  config.ChangeRefFormat = "$s:$p:$v:$4n";
  config.NextChangeNo = 7;
  // Project and version are empty here, so nothing stands between the colons. For 7 with width 4,
  // 4 - 1 + 1 = 4 zeros go in front.
  EXPECT_EQ(config.FormatChangeRef("alice", "ws1", 5, "Main", "", 42), "Main:::00007");
  EXPECT_EQ(config.NextChangeNo, 8u);
  EXPECT_EQ(config.ChangeRefFormat, "$s:$p:$v:$4n");
}

TEST(ReposConfigTablesTest, FormatItemChangeRefExpandsTheItemFormat) {
  TReposConfigRecord config;
  config.ChangeRefFormat = "$n";
  config.Props.SetString(18, "$p-$v-$t-$N");
  EXPECT_EQ(config.GetItemChangeRefFormat(), "$p-$v-$t-$N");
  EXPECT_EQ(config.FormatItemChangeRef("alice", "ws1", 5, "Main", "", 42, "Proj", "V2",
                                       FixedClock(2024, 3, 7)),
            "Proj-V2-42-1");
  EXPECT_EQ(config.NextChangeNo, 0u);
  // The format survives the per-day counter's writes into the same property list.
  EXPECT_EQ(config.GetItemChangeRefFormat(), "$p-$v-$t-$N");
}

// Props keeps each property as a 16-bit number, a 16-bit length and the value, high byte first, as
// the expected bytes show: 0, 17 is property 17, 0, 4 its length and 0, 0, 0, 102 its value.
TEST(ReposConfigTablesTest, VersionPropertySettersStoreTheirWidths) {
  TReposConfigRecord config;
  const std::uint8_t five[] = {0, 5};
  config.Props.AddProperty(1, five, sizeof five);
  config.ClearFileTypeRevision();
  config.SetCurrentUpgradeLevel();
  config.SetCurrentUpgradeLevel();
  const std::uint8_t expected[] = {
      0, 1,  0, 2, 0, 0,          // property 1: 16-bit 0, replacing 5
      0, 17, 0, 4, 0, 0, 0, 102,  // property 17: 32-bit 102, once
  };
  // The length must match before memcmp reads that many bytes from Props.
  ASSERT_EQ(config.Props.GetLength(), static_cast<std::int32_t>(sizeof expected));
  EXPECT_EQ(std::memcmp(config.Props.GetData(), expected, sizeof expected), 0);

  TReposConfigRecord fresh;
  fresh.ClearFileTypeRevision();
  // Starts at 1, so the 0 below must come from the property that ClearFileTypeRevision added to a
  // new record.
  std::uint16_t revision = 1;
  EXPECT_TRUE(fresh.Props.GetUInt16(1, revision));
  EXPECT_EQ(revision, 0);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
