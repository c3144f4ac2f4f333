/*
 * Checks how table statistics are counted and how they are printed. Events go either straight into
 * a CTableStatistics or through the test database, and the report tests read the result back as
 * text lines sent in messages. Expected reports are compared line by line, so spacing, column
 * order and row order all matter. The later tests cover shortened table names and over-long lines,
 * both measured in UTF-16 units while the strings hold UTF-8 bytes.
 */
#include "vdb/CTableStatistics.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vcm/CBuffer.h"
#include "vdb/CCachedTestDatabase.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VDB {
namespace {

using Test::CCachedTestDatabase;
using Test::CCacheTablePeer;
using Test::WriteBackLog;

constexpr std::int32_t kStatisticsMessageId = 27;

const std::string kRule = "----------------------------------------------------------";
// Columns follow the event codes except in the GetEqual group, where [rows] (code 3) stands before
// [time] (code 2).
const std::string kHeader =
    "Table                       : GetEqual: [cache] :  [rows] :  [time] :  [prep] :   Scans :  "
    "[time] :  [rows] :  [prep] : Filters :  [time] :  [rows] :  [prep] : Insert  :  [time] :  "
    "[prep] : Update  : [cache] :  [time] :  [prep] : Deletes :  [time] :  [prep]";

class TableStatisticsTest : public ::testing::Test {
 protected:
  // The report's lines, each checked to be one message with the report's id whose body is
  // exactly one text field.
  std::vector<std::string> Report() {
    // The callback fills this local by reference, so the lines are complete only because every
    // message is delivered before ReportStatistics returns.
    std::vector<std::string> lines;
    m_db.ReportStatistics(
        [&lines](const VCM::CBuffer& message) {
          // Reading moves the buffer's position, so the const message is copied first.
          VCM::CBuffer reader(message);
          EXPECT_EQ(reader.GetMessageId(), kStatisticsMessageId);
          lines.push_back(reader.ReadString());
          // The position reaches the length only if nothing follows the string.
          EXPECT_EQ(reader.GetReadPosition(), reader.GetLength());
        },
        kStatisticsMessageId);
    return lines;
  }

  // Declared before m_users, which is constructed from it.
  CCachedTestDatabase m_db;
  CUserTable m_users{m_db};
  WriteBackLog m_log;
};

TEST_F(TableStatisticsTest, EachEventCodeAddsToItsCounter) {
  for (std::int32_t code = -1; code <= 24; ++code) {
    SCOPED_TRACE(code);
    // A new object for each code keeps earlier counts out of the check that all other counters are
    // zero.
    CTableStatistics statistics;
    CCacheTablePeer table(m_users, m_log);
    statistics.Add(table, code, 7);
    statistics.Add(table, code, 7);
    const CTableStatistics::Counters* counters = statistics.Find(table);
    if (code < 0 || code > 22) {
      EXPECT_EQ(counters, nullptr);  // an unknown code changes nothing, not even a new block
      continue;
    }
    // Stops the test on null, since the loop below dereferences the pointer.
    ASSERT_NE(counters, nullptr);
    // Time codes sum the value passed, so two calls with 7 give 14; other codes count calls and
    // ignore the value, giving 2.
    const bool timeCode =
        code == 2 || code == 6 || code == 10 || code == 14 || code == 18 || code == 21;
    for (std::int32_t n = 0; n < kTableStatisticCount; ++n) {
      EXPECT_EQ((*counters)[n], n != code ? 0u : timeCode ? 14u : 2u) << "counter " << n;
    }
  }
}

// 0xFFFFFFFF + 3 is 2^32 + 2, which leaves 2 in 32 bits.
TEST_F(TableStatisticsTest, CountersWrapAt32Bits) {
  CCacheTablePeer table(m_users, m_log);
  m_db.AddTableStatistic(table, kStatScanTime, 0xFFFFFFFFu);
  m_db.AddTableStatistic(table, kStatScanTime, 3);
  CTableStatistics::Counters counters;
  ASSERT_TRUE(m_db.GetTableStatistics(table, counters));
  EXPECT_EQ(counters[kStatScanTime], 2u);
}

TEST_F(TableStatisticsTest, TheReportHasTheFixedLayout) {
  // Two peers in one array: the first has the lower address, so its row comes first even
  // though its events came last.
  CCacheTablePeer tables[2] = {{m_users, m_log, "user"}, {m_users, m_log, "other"}};
  m_db.AddTableStatistic(tables[1], kStatFilterPrepares, 5);
  // Gives each column its own number, so swapped columns show up: a counting code n gets n + 1
  // events (code 3 prints 4), a time code gets 100 * n once (code 2 prints 200).
  for (std::int32_t code = 0; code < kTableStatisticCount; ++code) {
    const bool timeCode =
        code == 2 || code == 6 || code == 10 || code == 14 || code == 18 || code == 21;
    if (timeCode)
      m_db.AddTableStatistic(tables[0], code, 100u * code);
    else
      for (std::int32_t i = 0; i <= code; ++i) m_db.AddTableStatistic(tables[0], code, 9);
  }
  // Two owners with a cache: the shared cache and one transaction.
  CTransaction transaction(m_db, CTransaction::kDefaultTimeoutMs);
  TUserRecord user;
  m_db.CacheRecord(nullptr, tables[0], std::array{1u}, &user, false);
  m_db.CacheRecord(transaction.GetPeer(), tables[0], std::array{1u}, &user, false);

  const std::vector<std::string> expected = {
      kRule,
      "Database: /srv/korvan/server.db (clients: 2)",
      kRule,
      kHeader,
      "                       user :       1 :       2 :       4 :     200 :       5 :       6 :"
      "     600 :       8 :       9 :      10 :    1000 :      12 :      13 :      14 :    1400 :"
      "      16 :      17 :      18 :    1800 :      20 :      21 :    2100 :      23",
      "                      other :       0 :       0 :       0 :       0 :       0 :       0 :"
      "       0 :       0 :       0 :       0 :       0 :       0 :       1 :       0 :       0 :"
      "       0 :       0 :       0 :       0 :       0 :       0 :       0 :       0",
      kRule,
  };
  EXPECT_EQ(Report(), expected);

  // The reset drops the table rows, but the caches stay, so the client count is still 2.
  m_db.ResetStatistics();
  EXPECT_EQ(Report(),
            (std::vector<std::string>{kRule, "Database: /srv/korvan/server.db (clients: 2)", kRule,
                                      kHeader, kRule}));
}

// The prefix is removed by the path's length alone, without comparing its text: "x" takes the
// accented letter off the fifth name. Nothing is removed unless the name is longer than the path.
TEST_F(TableStatisticsTest, APrefixedTableShowsItsBaseName) {
  const struct {
    const char* name;
    const char* path;
    const char* shown;
  } cases[] = {
      {"kuser", "k", "user"},                     // ODBC prefix of one letter
      {"user", "/srv/korvan/server.db", "user"},  // SQLite: the path is longer
      {"user", "abcd", "user"},                   // as long as the path: whole
      {"kabcdefghijklmnopqrstuvwxyz0123", "k", "abcdefghijklmnopqrstuvwxy"},  // at most 25
      {"\xC3\xA9user", "x", "user"},               // characters, not bytes
      {"ab\xF0\x9F\x98\x80user", "abcd", "user"},  // a pair of UTF-16 units counts two
      {"ab\xF0\x9F\x98\x80user", "abc", "\xF0\x9F\x98\x80user"},  // never split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CTableStatistics::ShownTableName(c.name, c.path), c.shown);
  }

  m_db.path = "k";
  CCacheTablePeer table(m_users, m_log, "kuser");
  // A counting event adds one even with the value 0, so the table gets a row.
  m_db.AddTableStatistic(table, kStatInserts, 0);
  // Row 4 follows rule, database line, rule and header. The 31 characters cover the 27-wide name
  // column, the separator and one space of padding, stopping short of the count.
  EXPECT_EQ(Report().at(4).substr(0, 31), "                       user :  ");
}

TEST_F(TableStatisticsTest, LongLinesAreCutTo1023CharactersOnACharacterBoundary) {
  const struct {
    std::string pathUnit;  // repeated 1200 times
    // "Database: " uses 10 of the 1023 units, leaving 1013. At two units each, 506 characters take
    // 1012, and the last unit stays unused. The client count falls beyond the cut.
    std::size_t keptUnits;
    std::size_t unitBytes;
  } cases[] = {
      {"a", 1013, 1},
      {"\xC3\xA9", 1013, 2},         // two bytes, one unit
      {"\xF0\x9F\x98\x80", 506, 4},  // four bytes, two units: the 507th would pass 1023
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unitBytes);
    m_db.path.clear();
    for (int i = 0; i < 1200; ++i) m_db.path += c.pathUnit;
    const std::string line = Report().at(1);
    std::string expected = "Database: ";
    for (std::size_t i = 0; i < c.keptUnits; ++i) expected += c.pathUnit;
    EXPECT_EQ(line, expected);
  }
}

}  // namespace
}  // namespace KORVAN::VDB
