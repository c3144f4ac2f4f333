/*
 * Runs FormatIssueReference on small format strings and compares the issue references it builds.
 * TReference holds the records and values one call needs, so a test sets the format and counters
 * in it, calls Format and may then look at the counters, which formatting changes. The last test
 * also fills a field table in a temporary SQLite database, because the $f directive looks its
 * field up through an iterator on that table.
 */
#include "issues/IssueReference.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "issues/IssueTestSupport.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"

namespace KORVAN::Issues::Test {
namespace {

using VDB::FormatIssueReference;

const wxDateTime kDay1(5, wxDateTime::Mar, 2026, 10, 0, 0);
const wxDateTime kDay2(6, wxDateTime::Mar, 2026, 9, 0, 0);

struct TReference {
  VDB::TIssueTypeRecord Type;
  VDB::TIssueTypeReposRecord Counters;
  VCM::CPropertyList Values;
  VDB::CIterator* Fields = nullptr;

  // Hands over Counters itself, so numbers given out by one call are seen by the next call on the
  // same object.
  std::string Format(const wxDateTime& now = kDay1, std::uint32_t user = 4) {
    return FormatIssueReference(Counters, Type, "alice", "host1", user, 31, Values, Fields, now);
  }
};

TEST(IssueReferenceTest, FormatsTheDirectives) {
  const struct {
    const char* Format;
    std::uint32_t NextIssueNo;
    const char* Expected;
  } kCases[] = {
      {"ISS-$4n", 7, "ISS-00007"},
      {"ISS-$4n", 123456, "ISS-123456"},
      {"$2n", 12, "012"},  // width w fills w + 1 digits
      {"$n", 7, "7"},
      {"$$n", 7, "$7"},
      {"a$xb", 7, "axb"},
      {"@n-^n", 7, "7-8"},
      {"$3g/$G", 1, "0031/5"},
      {"$u@c", 1, "alicehost1"},
      {"$y$m$d", 1, "20260305"},
      {"$M", 1, "Mar"},
      {"n$", 7, "n"},
      {"x$f", 7, "x"},
      {"$f|Priority", 7, "|Priority"},
      {"1$9", 7, "1"},
  };
  for (const auto& c : kCases) {
    // A new object per case, since a number directive moves the counters on: "@n-^n" with
    // NextIssueNo 7 gives 7 and then 8.
    TReference reference;
    reference.Type.IssueRefFormat = c.Format;
    reference.Type.SetNextIssueNo(5);
    reference.Counters.NextIssueNo = c.NextIssueNo;
    EXPECT_EQ(reference.Format(), c.Expected) << c.Format;
  }
}

TEST(IssueReferenceTest, NumberCountersAdvance) {
  TReference reference;
  reference.Type.IssueRefFormat = "ISS-$4n";
  reference.Counters.NextIssueNo = 7;
  EXPECT_EQ(reference.Format(), "ISS-00007");
  EXPECT_EQ(reference.Counters.NextIssueNo, 8u);

  // $N counts within a day: the step from the 5th to the 6th starts again at 1, and LastChangeNo
  // is then 2, the next number for that day.
  reference.Type.IssueRefFormat = "$y$m$d-$N";
  EXPECT_EQ(reference.Format(kDay1), "20260305-1");
  EXPECT_EQ(reference.Format(kDay1), "20260305-2");
  EXPECT_EQ(reference.Format(kDay1), "20260305-3");
  EXPECT_EQ(reference.Format(kDay2), "20260306-1");
  EXPECT_EQ(reference.Counters.LastChangeDay, 6u);
  EXPECT_EQ(reference.Counters.LastChangeNo, 2u);

  reference.Type.IssueRefFormat = "$U";
  EXPECT_EQ(reference.Format(kDay1, 4), "1");
  EXPECT_EQ(reference.Format(kDay1, 4), "2");
  EXPECT_EQ(reference.Format(kDay1, 9), "1");
  EXPECT_EQ(reference.Format(kDay1, 4), "3");
  // The two arrays run in parallel by index. User 4 was given 1, 2 and 3 and user 9 was given 1,
  // so their next numbers are 4 and 2.
  EXPECT_EQ(std::vector<std::uint32_t>(reference.Counters.anNextIssueUser.begin(),
                                       reference.Counters.anNextIssueUser.end()),
            (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(std::vector<std::uint32_t>(reference.Counters.anNextIssueNo.begin(),
                                       reference.Counters.anNextIssueNo.end()),
            (std::vector<std::uint32_t>{4, 2}));
}

TEST(IssueReferenceTest, FieldDirectiveReadsTheNamedFieldOfTheType) {
  KORVAN::Test::TempDir temp;
  auto database = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;path='" + (temp.Path() / "server").string() + "';create=1");
  ASSERT_NE(database, nullptr);
  std::vector<VDB::TIssueFieldRecord> fields(3);
  fields[0].Type = 1;
  fields[0].Name = "Priority";  // of another type
  fields[1].Type = 2;
  fields[1].Name = "Area";
  fields[2].Type = 2;
  fields[2].Name = "Priority";
  // Has to run before the SetString calls below, which use the new ids as keys.
  AddRecords<VDB::CIssueFieldTable>(*database, fields);
  VDB::CIssueFieldTable table(*database);
  ASSERT_TRUE(table.Open());
  VDB::CIterator iterator(&table, VDB::CIssueFieldTable::kIndexType);

  TReference reference;
  reference.Type.ID = 2;
  reference.Type.IssueRefFormat = "$f|Priority|";
  EXPECT_EQ(reference.Format(), "PriorityValue");  // no iterator
  reference.Fields = &iterator;
  EXPECT_EQ(reference.Format(), "");  // the field has no value
  // A value under the field of the same name in type 1, which must not show up because Type.ID is
  // 2. The unknown field Missing gives nothing, so the dash before it stays: "P-High-.".
  reference.Values.SetString(static_cast<std::uint16_t>(fields[0].ID), "other type");
  reference.Values.SetString(static_cast<std::uint16_t>(fields[2].ID), "High");
  reference.Type.IssueRefFormat = "P-$f|Priority|-$f|Missing|.";
  EXPECT_EQ(reference.Format(), "P-High-.");
}

}  // namespace
}  // namespace KORVAN::Issues::Test
