/*
 * Checks the server table group through its catalogue and through single records. The
 * catalogue-driven tests walk GetServerTableCatalogue and compare each entry's record with what is
 * expected of it: which fields start non-empty and which ones a copy loses. Other tests pin down
 * the copy rules of the user record, the "repository|database" form of a repository name, name
 * sanitising and the bytes of a property list. The last test follows rows from an open transaction
 * to a read after the commit. The tests share no state; those that need a database build their own
 * CFakeBackEnd.
 */
#include "vdb/tables/ServerTables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "support/ContractTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/CatalogueChecks.h"

// User records hold password digests: these tests compare PwdHash only through IsEqual and
// never print it.

namespace KORVAN::VDB::Test {
namespace {

using Names = std::vector<std::string>;

TEST(ServerTablesTest, CatalogueListsTheGroupInOrder) {
  constexpr auto kServer = CatalogueDatabase::Server;
  const TExpectedCatalogueEntry expected[] = {
      {"user", "CUserTable", "TUserRecord", kServer, &IsRecordOf<TUserRecord>, true, false},
      {"repos", "CRepositoryTable", "TRepositoryRecord", kServer, &IsRecordOf<TRepositoryRecord>,
       true, false},
      {"serverconfig", "CServerConfigTable", "TServerConfigRecord", kServer,
       &IsRecordOf<TServerConfigRecord>, true, false},
      {"CustomAction", "CCustomActionTable", "TCustomActionRecord", kServer,
       &IsRecordOf<TCustomActionRecord>, true, false},
      {"event", "CEventTable", "TEventRecord", kServer, &IsRecordOf<TEventRecord>, true, false},
      {"policyset", "CPolicySetTable", "TPolicySetRecord", kServer, &IsRecordOf<TPolicySetRecord>,
       true, false},
      {"script", "CScriptTable", "TScriptRecord", CatalogueDatabase::Both,
       &IsRecordOf<TScriptRecord>, false, false},
  };
  ExpectCatalogueEntries(GetServerTableCatalogue(), expected);
}

TEST(ServerTablesTest, NewRecordsAreEmptyButACustomActionStartsAsAnAction) {
  for (const TCatalogueEntry& entry : GetServerTableCatalogue()) {
    const Names differing = FieldsDifferingFromEmpty(entry);
    // IsAction is the one default that may differ from empty, and for CustomAction alone, so a new
    // non-empty default in another record shows up here by its field name.
    EXPECT_EQ(differing,
              std::string(entry.StoredName) == "CustomAction" ? Names{"IsAction"} : Names{})
        << entry.StoredName;
  }
  EXPECT_EQ(TCustomActionRecord().IsAction, 1);
  const TEventRecord event;
  // The unset time is the lowest signed 64-bit value; the cast lets it be compared as a bit
  // pattern.
  const auto stamp = static_cast<std::uint64_t>(DateToMilliseconds(event.Timestamp));
  EXPECT_EQ(stamp, 0x8000000000000000u);  // the unset time: high word 0x80000000, low word 0
  EXPECT_TRUE(TServerConfigRecord().Identity.IsNull());
  EXPECT_EQ(TUserRecord().PwdHash.GetLength(), 0u);
}

// The ordinary copies of a user record leave Description behind, and callers rely on that; the
// complete copy that the record cache and write-backs use must keep it.
TEST(ServerTablesTest, OnlyTheUserRecordsOrdinaryCopyDropsItsDescription) {
  for (const TCatalogueEntry& entry : GetServerTableCatalogue()) {
    // Lost fields come back by name, so a field that a record's copy code forgets fails here with
    // that name in the message.
    EXPECT_EQ(FieldsLostByClone(entry),
              std::string(entry.StoredName) == "user" ? Names{"Description"} : Names{})
        << entry.StoredName;
    EXPECT_EQ(FieldsLostByCompleteClone(entry), Names{}) << entry.StoredName;
  }
}

TEST(ServerTablesTest, UserCopiesAndTheCompleteCopyOfTheDescription) {
  TUserRecord user;
  user.ID = 12;
  user.UserName = "ann";
  user.Description = "Ann Smith";
  user.PwdHash.SetData("\x01\x02\x03", 3);

  const TUserRecord constructed(user);
  EXPECT_EQ(constructed.UserName, "ann");
  EXPECT_TRUE(constructed.PwdHash.IsEqual(user.PwdHash));
  EXPECT_EQ(constructed.Description, "");

  TUserRecord assigned;
  // The start value tells three outcomes apart: copying would give "Ann Smith", clearing would
  // give "", and leaving the field alone gives "kept".
  assigned.Description = "kept";
  assigned.Assign(user);
  EXPECT_EQ(assigned.ID, 12u);
  EXPECT_EQ(assigned.Description, "kept");  // assignment leaves the target's as it was

  // Assigning through a reference to the same object must leave the record intact, Description
  // included.
  TUserRecord& self = user;
  user = self;
  EXPECT_EQ(user.Description, "Ann Smith");

  // A move is no copy: it hands the whole record over.
  TUserRecord source;
  source.Description = "moved";
  // Only a real move constructor can pass: if the class had none, std::move would fall back to the
  // copy constructor and Description would arrive empty. The move assignment below is checked in
  // the same way.
  TUserRecord moved(std::move(source));
  EXPECT_EQ(moved.Description, "moved");
  TUserRecord movedTo;
  movedTo = std::move(moved);
  EXPECT_EQ(movedTo.Description, "moved");

  CFakeBackEnd database;
  const CUserTable table(database);
  // The complete copy is driven by the table's field list, not by the record's copy constructor,
  // which is why Description survives. The cast to a reference throws if the clone is of another
  // record type.
  const auto complete = CloneRecordComplete(table.GetFields(), user);
  EXPECT_EQ(dynamic_cast<const TUserRecord&>(*complete).Description, "Ann Smith");
  TUserRecord target;
  CopyRecordFields(table.GetFields(), user, target);
  EXPECT_EQ(target.Description, "Ann Smith");
  EXPECT_TRUE(target.PwdHash.IsEqual(user.PwdHash));
}

TEST(ServerTablesTest, EveryTableRoundTripsThroughAddAndEachIndex) {
  ExpectCatalogueRoundTrips(GetServerTableCatalogue());
}

TEST(ServerTablesTest, IndexFlagsTheBackEndsRelyOn) {
  CFakeBackEnd database;
  // The server configuration's ID index takes a second record with the same ID.
  EXPECT_EQ(CServerConfigTable(database).GetIndexes()[CServerConfigTable::kIndexID].Duplicates, 1);
  EXPECT_EQ(CCustomActionTable(database)
                .GetIndexes()[CCustomActionTable::kIndexIsActionReposStream]
                .Duplicates,
            1);
  // The reference is used after the temporary table is gone, so the index entries must live longer
  // than the table object they are read from.
  const TIndexEntry& deleteEvents =
      CEventTable(database).GetIndexes()[CEventTable::kProcedureDeleteEvents];
  EXPECT_STREQ(deleteEvents.ProcedureSuffix, "_delevents");
  EXPECT_EQ(deleteEvents.FieldCount, 0);
  EXPECT_EQ(deleteEvents.SqliteBody, nullptr);
}

// The stored name is split at its first bar: "a|b|c" gives "a" and "b|c". Without a bar the whole
// text is the repository name and the database name is empty.
TEST(ServerTablesTest, RepositoryNameAndDatabaseName) {
  struct Case {
    const char* name;  // Name as stored
    const char* repository;
    const char* database;
  } const cases[] = {
      {"Main", "Main", ""},  {"Main|korvan_main", "Main", "korvan_main"},
      {"a|b|c", "a", "b|c"}, {"", "", ""},
      {"|db", "", "db"},     {"Repo|", "Repo", ""},
  };
  for (const auto& c : cases) {
    TRepositoryRecord record;
    record.Name = c.name;
    // Both outputs start non-empty, so SplitName must overwrite them even when a part is empty, as
    // the database is for "Main".
    std::string repository = "x";
    std::string database = "y";
    record.SplitName(repository, database);
    EXPECT_EQ(repository, c.repository) << c.name;
    EXPECT_EQ(database, c.database) << c.name;
    EXPECT_EQ(record.GetReposName(), c.repository) << c.name;
  }
}

// The bar depends only on whether a database name is given, not on whether it differs: "Main" with
// "Main" is stored as "Main|Main". Joining and splitting are not exact inverses, since "a|b"
// without a database reads back as repository "a" and database "b".
TEST(ServerTablesTest, SetReposNameJoinsWithABarOnlyForADatabaseName) {
  struct Case {
    const char* repository;
    const char* database;
    const char* stored;
    const char* splitRepository;
    const char* splitDatabase;
  } const cases[] = {
      {"Main", "", "Main", "Main", ""},
      {"Main", "db", "Main|db", "Main", "db"},
      {"Main", "Main", "Main|Main", "Main", "Main"},
      // A repository name holding "|" is split at its first "|".
      {"a|b", "", "a|b", "a", "b"},
  };
  for (const auto& c : cases) {
    TRepositoryRecord record;
    record.Name = "old";
    record.SetReposName(c.repository, c.database);
    EXPECT_EQ(record.Name, c.stored);
    std::string repository;
    std::string database;
    record.SplitName(repository, database);
    EXPECT_EQ(repository, c.splitRepository) << c.stored;
    EXPECT_EQ(database, c.splitDatabase) << c.stored;
  }
}

TEST(ServerTablesTest, SanitiseNameLeavesOnlyLettersDigitsAndUnderscores) {
  // Only ASCII letters count as letters, so an accented one is replaced too. The literal holding
  // \xFF is cut before its "b" because a hex escape would take that letter in as another digit.
  struct Case {
    const char* text;
    const char* sanitised;
  } const cases[] = {
      {"", ""},
      {"Main_Repo2", "Main_Repo2"},
      {"my repo", "my_repo"},
      {"a-b.c|d$e", "a_b_c_d_e"},
      {" \t", "__"},
      {"caf\xC3\xA9", "caf_"},             // one UTF-16 unit, one "_"
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},  // two characters
      {"x\xF0\x9F\x98\x80y", "x__y"},      // outside the BMP: two UTF-16 units
      {"a\xFF"
       "b",
       "a_b"},          // a byte that is not UTF-8
      {"a\xC3", "a_"},  // a cut sequence
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    SanitiseName(text);
    EXPECT_EQ(text, c.sanitised) << c.text;
  }
}

TEST(ServerTablesTest, PropertyAccessorsOfServerConfigAndCustomAction) {
  TServerConfigRecord config;
  config.Props.SetUInt32(5, 9);
  config.SetUInt16Prop0(0x0102);
  config.SetUInt16Prop0(0x0304);  // replaced, not added
  // Each item is a two-byte number, a two-byte length and the value, high byte first: 0,5 then 0,4
  // then the four bytes of 9. Items stay in the order they were added, so 5 comes before 0. A
  // second item for property 0 would make the list 20 bytes long instead of 14.
  const std::vector<std::uint8_t> expected = {0, 5, 0, 4, 0, 0, 0, 9, 0, 0, 0, 2, 3, 4};
  const std::uint8_t* bytes = config.Props.GetData();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + config.Props.GetLength()), expected);

  TCustomActionRecord action;
  EXPECT_EQ(action.GetStringProp0(), "");
  action.Props.SetString(0, "Run the nightly build");
  EXPECT_EQ(action.GetStringProp0(), "Run the nightly build");
}

// OpenIterator3 on a table whose index 3 is (Group, Name), with duplicates.
TEST(ServerTablesTest, OpenIterator3IteratesIndexThree) {
  CFakeBackEnd database;
  CContractTable table(database);
  TContractRecord record;
  // An iterator on a table that is not open still knows its index number but has no peer, and
  // reading through it fails instead of crashing.
  CIterator closed = table.OpenIterator3();
  EXPECT_EQ(closed.GetPeer(), nullptr);
  EXPECT_EQ(closed.GetIndex(), 3);
  EXPECT_FALSE(closed.GetFirst(record));

  ASSERT_TRUE(table.Open());
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  const std::pair<std::uint32_t, const char*> rows[] = {{2, "a"}, {1, "c"}, {1, "b"}};
  for (const auto& [group, name] : rows) {
    TContractRecord row;
    row.Group = group;
    row.Name = name;
    // Each row goes in through a temporary iterator bound to the transaction, in an order that is
    // not the index order.
    table.OpenIterator3(&transaction).Add(row);
  }
  CIterator inside = table.OpenIterator3(&transaction);
  EXPECT_EQ(inside.GetTable(), &table);
  EXPECT_EQ(inside.GetTransaction(), &transaction);
  EXPECT_EQ(inside.GetIndex(), 3);
  std::vector<std::string> names;
  // Group is compared first and Name second, so the rows 2a, 1c, 1b come back as 1b, 1c, 2a.
  for (bool more = inside.GetFirst(record); more; more = inside.GetNext(record))
    names.push_back(std::to_string(record.Group) + record.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"1b", "1c", "2a"}));
  EXPECT_FALSE(table.OpenIterator3().GetFirst(record));  // without the transaction: nothing yet
  inside.Close();
  transaction.Commit();
  // After the commit an iterator without a transaction sees the rows, and the first in index order
  // is group 1 with name "b".
  EXPECT_TRUE(table.OpenIterator3().GetFirst(record));
  EXPECT_EQ(record.Name, "b");
}

}  // namespace
}  // namespace KORVAN::VDB::Test
