/*
 * Checks the client group of record tables: file types, reports, clients and client identities.
 * Catalogue-driven tests cover the defaults and copies of each entry, while the file type record
 * gets the closest look, since its handling letters and filter list are text that its methods
 * interpret on each call. Those tests need no database. The identity test writes two clients to a
 * CFakeBackEnd and finds each again through a different index.
 */
#include "vdb/tables/ClientTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

TEST(ClientTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kRepository = CatalogueDatabase::Repository;
  // MIME alone is listed for both databases; the other four belong to the repository.
  const TExpectedCatalogueEntry expected[] = {
      {"MIME", "CMIMETable", "TMIMERecord", CatalogueDatabase::Both, &IsRecordOf<TMIMERecord>,
       false, false},
      {"reports", "CReportTable", "TReportRecord", kRepository, &IsRecordOf<TReportRecord>, true,
       false},
      {"report_permissions", "CReportPermissionsTable", "TReportPermissionsRecord", kRepository,
       &IsRecordOf<TReportPermissionsRecord>, false, false},
      {"client", "CClientTable", "TClientRecord", kRepository, &IsRecordOf<TClientRecord>, true,
       false},
      {"clientidentity", "CClientIdentityTable", "TClientIdentityRecord", kRepository,
       &IsRecordOf<TClientIdentityRecord>, true, false},
  };
  ExpectCatalogueEntries(GetClientTableCatalogue(), expected);
}

// A new file type starts with the flag letter A, which is what makes GetFileType answer
// auto-detect; a blank Flags would give 3 instead, as the letter table below shows.
TEST(ClientTablesTest, NewFileTypesDetectAutomaticallyAndEverythingElseStartsEmpty) {
  for (const TCatalogueEntry& entry : GetClientTableCatalogue()) {
    const bool mime = std::string(entry.StoredName) == "MIME";
    EXPECT_EQ(FieldsDifferingFromEmpty(entry), mime ? Names{"Flags"} : Names{}) << entry.StoredName;
  }
  const TMIMERecord type;
  EXPECT_EQ(type.Flags, "A");
  EXPECT_EQ(type.GetFileType(), TMIMERecord::kFileTypeAutoDetect);
  const TClientIdentityRecord identity;
  EXPECT_TRUE(identity.Identity.IsNull());
}

TEST(ClientTablesTest, CopiesCarryEveryField) {
  for (const TCatalogueEntry& entry : GetClientTableCatalogue()) {
    EXPECT_EQ(FieldsLostByClone(entry), Names{}) << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }
}

// The letters are tested for presence, so their order does not matter, but their case does. For
// the full type u wins over A, A over i, and i over U; b counts only when none of these is there,
// and with no known letter the answer is 3. The basic type looks at b first, then A, and is
// otherwise 0. So "uA" gives 0 and 6, while "Ab" gives 6 and 4.
TEST(ClientTablesTest, FileTypeCodesFromTheHandlingLetters) {
  struct Case {
    const char* flags;
    std::uint32_t fileType;
    std::uint32_t basic;
  };
  const Case cases[] = {
      {"A", 6, 6},  {"Ab", 6, 4}, {"bA", 6, 4},    {"ub", 0, 4}, {"bu", 0, 4}, {"u", 0, 0},
      {"U", 1, 0},  {"i", 5, 0},  {"Ui", 5, 0},    {"iA", 6, 6}, {"uA", 0, 6}, {"b", 4, 4},
      {"bt", 4, 4}, {"", 3, 0},   {"tkLlH", 3, 0}, {"a", 3, 0},  {"B", 3, 0},  {"I", 3, 0},
  };
  for (const Case& c : cases) {
    TMIMERecord type;
    type.Flags = c.flags;
    EXPECT_EQ(type.GetFileType(), c.fileType) << '"' << c.flags << '"';
    EXPECT_EQ(type.GetBasicFileType(), c.basic) << '"' << c.flags << '"';
  }
}

// Lower-case t and upper-case H are independent of each other and of the type letters; "T" and "h"
// set nothing.
TEST(ClientTablesTest, FileTimeAndHeadRevisionLetters) {
  struct Case {
    const char* flags;
    bool fileTime;
    bool flagH;
  };
  const Case cases[] = {
      {"A", false, false}, {"At", true, false}, {"T", false, false},
      {"bH", false, true}, {"h", false, false}, {"tH", true, true},
  };
  for (const Case& c : cases) {
    TMIMERecord type;
    type.Flags = c.flags;
    EXPECT_EQ(type.PreservesFileTime(), c.fileTime) << c.flags;
    EXPECT_EQ(type.HasFlagH(), c.flagH) << c.flags;
  }
}

TEST(ClientTablesTest, FileTypesCompareTextsExactlyAndPropertiesByteForByte) {
  TMIMERecord type;
  type.Type = "Text";
  type.Description = "plain text";
  type.Filters = "*.txt,*.md";
  type.Flags = "At";
  type.Properties.SetUInt32(2, 0x01020304);
  const TMIMERecord copy = type;
  EXPECT_TRUE(type.IsEqual(copy));

  // The same list rewritten as raw bytes, then one byte of it changed.
  TMIMERecord changed = type;
  const std::int32_t length = type.Properties.GetLength();
  // Resize returns the writable bytes of the list, which are then filled from the original.
  // Equality must hold for a list built this way as well as for a plain copy.
  std::uint8_t* bytes = changed.Properties.Resize(length);
  std::copy_n(type.Properties.GetData(), length, bytes);
  ASSERT_TRUE(type.IsEqual(changed));
  // Flips the lowest bit of the last value byte, 0x04 to 0x05. The assertion just before proves
  // that the two records were equal until this point, so the difference comes from that byte
  // alone.
  bytes[length - 1] ^= 0x01;
  EXPECT_FALSE(type.IsEqual(changed));

  // Each edit touches one text field. Three of them change only the case of a letter, so a
  // comparison that ignored case would be caught.
  const std::vector<void (*)(TMIMERecord&)> edits = {
      [](TMIMERecord& r) { r.Type = "text"; },
      [](TMIMERecord& r) { r.Description = "Plain text"; },
      [](TMIMERecord& r) { r.Filters = "*.txt"; },
      [](TMIMERecord& r) { r.Flags = "at"; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    TMIMERecord edited = type;
    edits[i](edited);
    EXPECT_FALSE(type.IsEqual(edited)) << "edit " << i;
  }
}

// Only a comma separates patterns, and spaces stay part of them. An empty pattern ends the walk
// instead of being skipped: "*.c,,*.h" yields just "*.c", and a leading comma yields nothing. A
// trailing comma therefore adds no empty entry.
TEST(ClientTablesTest, FilterWalk) {
  struct Case {
    const char* filters;
    Names patterns;
  };
  const Case cases[] = {
      {"*.c", {"*.c"}},
      {"*.c,*.h,*.cpp", {"*.c", "*.h", "*.cpp"}},
      {"*.c,*.h,", {"*.c", "*.h"}},
      {",*.c,*.h", {}},
      {"*.c,,*.h", {"*.c"}},
      {",", {}},
      {"", {}},
      {"*.c;*.h", {"*.c;*.h"}},
      {" *.c, *.h ", {" *.c", " *.h "}},
  };
  for (const Case& c : cases) {
    TMIMERecord type;
    type.Filters = c.filters;
    Names seen;
    std::size_t position = 0;
    std::string pattern;
    // The limit of ten stops a walk that never finishes, so that it shows as a failed comparison
    // and not as a hang.
    for (bool more = type.GetFirstFilter(position, pattern); more && seen.size() < 10;
         more = type.GetNextFilter(position, pattern))
      seen.push_back(pattern);
    EXPECT_EQ(seen, c.patterns) << '"' << c.filters << '"';
  }

  // A finished walk stays finished, and a position past the end answers false untouched.
  TMIMERecord type;
  type.Filters = "*.a,*.b";
  std::size_t position = 99;
  std::string pattern = "kept";
  EXPECT_FALSE(type.GetNextFilter(position, pattern));
  EXPECT_EQ(position, 99u);
  EXPECT_EQ(pattern, "kept");
  // The first call starts from the beginning whatever the position holds, here 99. It leaves 4,
  // just past "*.a" and its comma; the second pattern ends the seven-character text, so the
  // position becomes 7 and the next call answers false, leaving the pattern as it was.
  ASSERT_TRUE(type.GetFirstFilter(position, pattern));
  EXPECT_EQ(position, 4u);
  ASSERT_TRUE(type.GetNextFilter(position, pattern));
  EXPECT_EQ(position, 7u);
  EXPECT_FALSE(type.GetNextFilter(position, pattern));
  EXPECT_EQ(pattern, "*.b");
}

TEST(ClientTablesTest, ReportProjectIdIsA32BitProperty106) {
  TReportRecord report;
  EXPECT_EQ(report.GetProjectID(), 0u);
  const std::uint8_t twoBytes[] = {0x00, 0x07};
  // Two bytes are too short for the 32-bit value and read as 0, not as 7. Setting the property
  // afterwards must take effect despite the entry already there; 0x00BC614E is 12345678.
  report.Props.AddProperty(TReportRecord::kPropProjectID, twoBytes, 2);
  EXPECT_EQ(report.GetProjectID(), 0u);
  report.Props.SetUInt32(TReportRecord::kPropProjectID, 0x00BC614E);
  EXPECT_EQ(report.GetProjectID(), 0x00BC614Eu);
}

// Only the key fields are set before each lookup; UserID and ID must come from the stored row. The
// second client shares the host name with the first, so finding bob shows that the user name takes
// part in the key.
TEST(ClientTablesTest, ClientIdentitiesAreFoundByIdentityAndByHostAndUser) {
  CFakeBackEnd database;
  CClientIdentityTable table(database);
  ASSERT_TRUE(table.Open());
  const VCM::TIdentity identity = VCM::TIdentity::Make("build-host", {1, 2, 3, 4, 5, 6, 7, 8});
  {
    CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
    CIterator add(&table, CClientIdentityTable::kIndexID, &transaction);
    TClientIdentityRecord client;
    client.Identity = identity;
    client.HostName = "build-host";
    client.UserName = "alice";
    client.UserID = 11;
    add.Add(client);
    TClientIdentityRecord second;  // same host, another user, no identity
    second.HostName = "build-host";
    second.UserName = "bob";
    second.UserID = 12;
    add.Add(second);
    transaction.Commit();
  }
  TClientIdentityRecord byIdentity;
  byIdentity.Identity = identity;
  ASSERT_TRUE(CIterator(&table, CClientIdentityTable::kIndexIdentity).GetEqual(byIdentity));
  EXPECT_EQ(byIdentity.UserID, 11u);
  TClientIdentityRecord byName;
  byName.HostName = "build-host";
  byName.UserName = "bob";
  ASSERT_TRUE(CIterator(&table, CClientIdentityTable::kIndexHostUser).GetEqual(byName));
  EXPECT_EQ(byName.UserID, 12u);
  // IDs are handed out in the order of adding, so the second client has 2.
  EXPECT_EQ(byName.ID, 2u);
}

TEST(ClientTablesTest, EveryStoredTableRoundTripsOverTheFakeBackEnd) {
  ExpectCatalogueRoundTrips(GetClientTableCatalogue());
}

}  // namespace
}  // namespace KORVAN::VDB::Test
