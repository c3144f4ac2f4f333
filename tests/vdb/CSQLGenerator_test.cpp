/*
 * Pins the exact SQL text CSQLGenerator writes for SQLite, ODBC, SQL Server and MySQL, then
 * compiles the SQLite statements of the record catalogue on in-memory databases. Small constant
 * schemas feed CTable subclasses, and a naming database gives each table a peer that decides the
 * name the generator sees, so a table must be opened before a statement is built from it. Schemas
 * read back from a dump go in as field and index arrays instead. Bad names must end in an
 * EDatabaseError, whose message the tests compare. A generator remembers its last statement, so
 * tests also check when that text changes and when it stays empty.
 */
#include "vdb/CSQLGenerator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/CFakeBackEnd.h"
#include "support/CStubDatabase.h"
#include "support/CStubTablePeer.h"
#include "vdb/CTable.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB::Test {
namespace {

// The position in this array is the dialect number used throughout: 0 SQLite, 1 ODBC, 2 SQL
// Server, 3 MySQL. Each PerDialect table is read with the same index, so a change of order here
// must be repeated in every expected table below, and a failure message such as "dialect 2" means
// SQL Server.
constexpr std::array<SqlDialect, 4> kDialects = {SqlDialect::SQLite, SqlDialect::ODBC,
                                                 SqlDialect::SQLServer, SqlDialect::MySQL};
// One expected text per dialect, in the order of kDialects.
using PerDialect = std::array<const char*, 4>;

// ---- test tables ------------------------------------------------------------------------------

// An auto-increment table with two secondary indexes and procedures of 0 to 4 parameters.
constexpr TTableDescriptor kItemsDescriptor{"items", true, false};
// A field's number is its position here: ID is 0, Name 1, Stamp 2 and Note 3. The index entries
// below refer to fields by these numbers, so a field inserted in the middle shifts them all. The
// entry with a null name ends the list; loops such as the one in SchemaFieldsOf stop on it.
constexpr TFieldEntry kItemsFields[] = {
    {"ID", FieldType::UInt32, 0},       {"Name", FieldType::String1, 0},
    {"Stamp", FieldType::Timestamp, 0}, {"Note", FieldType::String2, 0},
    {nullptr, FieldType::Bool, 0},
};
// The values are positions in kItemsIndexes and are passed to BuildSelect as index numbers, so
// both lists must keep the same order. kItemsByNameStamp, for example, is 2 and selects the entry
// over fields 1 and 2.
enum ItemsIndex : std::int32_t {
  kItemsById,
  kItemsByName,
  kItemsByNameStamp,
  kItemsProcName,       // 1 parameter, both bodies
  kItemsProcAll,        // no parameters, SQL Server body only
  kItemsProcNameStamp,  // 2 parameters
  kItemsProcThree,      // 3 parameters
  kItemsProcFour,       // 4 parameters
};
// An entry holds the duplicates flag, the field count, the field numbers, then a procedure name
// with its SQL Server body and its SQLite body. A flag of 0 makes a unique index, 1 a plain one.
// Ordinary indexes stand before the procedures, because SchemaIndexesOf copies a leading run of
// entries. "All" has no fields either, so a zero field count alone does not mark the end; the last
// entry has no name as well.
constexpr TIndexEntry kItemsIndexes[] = {
    {0, 1, {0}, nullptr, nullptr, nullptr},
    {1, 1, {1}, nullptr, nullptr, nullptr},
    {0, 2, {1, 2}, nullptr, nullptr, nullptr},
    {1,
     1,
     {1},
     "ByName",
     "SELECT * FROM @prefixitems WHERE Name = @p1",
     "SELECT * FROM @prefixitems WHERE Name = @p1 OR length(@p1) = 0"},
    {1, 0, {}, "All", "SELECT * FROM @prefixitems WHERE ID > 0", nullptr},
    {1,
     2,
     {1, 2},
     "ByNameStamp",
     "SELECT * FROM @prefixitems WHERE Name = @p1 AND Stamp = @p2",
     nullptr},
    {1, 3, {0, 1, 2}, "ByThree", "SELECT 1", nullptr},
    {1, 4, {0, 1, 2, 3}, "ByFour", "SELECT * FROM @prefixitems WHERE ID = @p4", nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// A table without auto-increment: a three-field primary key and a secondary index.
constexpr TTableDescriptor kLinksDescriptor{"links", false, false};
// Note is the one field outside the primary key, which is why the UPDATE expected for this table
// sets nothing else. The notes table returns this same array, so a change here alters the
// statements of both tables.
constexpr TFieldEntry kLinksFields[] = {
    {"A", FieldType::UInt32, 0},     {"B", FieldType::UInt32, 0},   {"C", FieldType::UInt32, 0},
    {"Note", FieldType::String2, 0}, {nullptr, FieldType::Bool, 0},
};
// Entry 0 is the unique three-field primary key and entry 1 a plain index on C. With the key
// spanning several fields, comparisons such as "at or above" need row values or spelled-out
// alternatives, which the single-field key of items cannot show.
constexpr TIndexEntry kLinksIndexes[] = {
    {0, 3, {0, 1, 2}, nullptr, nullptr, nullptr},
    {1, 1, {2}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// Procedures whose texts MySQL runs in their place: names in brackets, a literal holding a
// backslash, LIKE, the length of a parameter, several statements, TOP on SQL Server.
constexpr TTableDescriptor kNotesDescriptor{"notes", false, false};
// The MySQL test expects "Like" to come from its last text and "Delete" from its first, so the
// other text of each entry is a decoy that must not appear in the result. "@pN" counts within the
// entry's own fields: in "Like", over fields 2 and 3, "@p1" stands for field 2.
constexpr TIndexEntry kNotesIndexes[] = {
    {0, 3, {0, 1, 2}, nullptr, nullptr, nullptr},
    {1,
     2,
     {2, 3},
     "Like",
     "SELECT TOP(9) * FROM @prefixnotes WHERE LEN(@p2) = 0",
     "SELECT * FROM [@prefixnotes] WHERE ([C] = @p1 OR length(@p2) = 0) AND Note LIKE @p2 AND "
     "Note NOT LIKE 'a\\b''%' ORDER BY [@prefixnotes].[A]"},
    {1,
     2,
     {0, 1},
     "Delete",
     "DELETE FROM @prefixnotes WHERE A = @p2;DELETE FROM @prefixlinks WHERE B = @p1 AND C = @p1;"
     "SELECT TOP (@p1) * FROM @prefixnotes WHERE B = @p2 AND A = (SELECT MAX (A) FROM "
     "@prefixnotes)\n",
     "SELECT 1"},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

// The test tables differ in nothing but the three constant arrays they return. Those have static
// storage, so the references and pointers handed out stay valid however long a table lives.
class CNotesTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kNotesDescriptor; }
  const TFieldEntry* GetFields() const override { return kLinksFields; }
  const TIndexEntry* GetIndexes() const override { return kNotesIndexes; }
};

class CItemsTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kItemsDescriptor; }
  const TFieldEntry* GetFields() const override { return kItemsFields; }
  const TIndexEntry* GetIndexes() const override { return kItemsIndexes; }
};

class CLinksTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kLinksDescriptor; }
  const TFieldEntry* GetFields() const override { return kLinksFields; }
  const TIndexEntry* GetIndexes() const override { return kLinksIndexes; }
};

// How the naming database's peers name their tables, as the SQL back ends may: a table-name
// prefix, a procedure schema prefix, optionally the schema in the statement name, or a name
// forced on every table.
struct TNaming {
  // Goes in front of the base name, so "repo_" and "items" give "repo_items". Procedure bodies
  // receive it too, wherever they say "@prefix".
  std::string NamePrefix;
  std::string SchemaPrefix;  // "dbo." or empty
  // When set, GetName puts the schema prefix first and yields "dbo.repo_links", while GetTableName
  // still yields "repo_links". This separates the name used in row statements from the one used
  // for procedures.
  bool QualifiedName = false;
  // If not empty, it replaces the result of GetName as it stands, with neither prefix added. The
  // refusal tests use it to put an arbitrary string where the generator expects a table name.
  std::string ForcedName;
};

// Answers the generator's questions about names from a TNaming, without a real back end. It holds
// its own copy of the naming, so it does not depend on the database object for it. The base name
// is set in Open; until then the name consists of the prefixes alone.
class CNamingPeer : public CStubTablePeer {
 public:
  CNamingPeer(CTable& table, const TNaming& naming) : CStubTablePeer(table), m_naming(naming) {}

  // An empty name means the table goes by the name in its descriptor, which is how the tests open
  // their tables. The transaction and the two flags have no effect here, and the call cannot
  // report failure.
  bool Open(std::string_view name, CTransaction*, bool, bool) override {
    m_base = name.empty() ? std::string(GetTable().GetDescriptor().Name) : std::string(name);
    return true;
  }
  // The forced name is looked at first and wins over everything else. Otherwise, with prefix
  // "repo_", schema "dbo." and base "links", the result is "dbo.repo_links" when qualified and
  // "repo_links" when not.
  std::string GetName() const override {
    if (!m_naming.ForcedName.empty()) return m_naming.ForcedName;
    return (m_naming.QualifiedName ? m_naming.SchemaPrefix : std::string()) + GetTableName();
  }
  std::string GetTableName() const override { return m_naming.NamePrefix + m_base; }
  std::string GetSchemaPrefix() const override { return m_naming.SchemaPrefix; }
  // The field number is not checked. It must be below the number of named fields, since the
  // closing entry has a null name and a std::string cannot be built from a null pointer.
  std::string GetFieldName(std::int32_t field) const override {
    return GetTable().GetFields()[field].Name;
  }

 private:
  TNaming m_naming;
  std::string m_base;
};

class CNamingDatabase : public CStubDatabase {
 public:
  // Without an argument every part of the naming is empty, so tables keep their descriptor names
  // and the expected texts show plain "[items]" or "[links]".
  explicit CNamingDatabase(TNaming naming = {}) : m_naming(std::move(naming)) {}
  bool IsOpen() const override { return true; }
  // Each table gets a new peer with a copy of the naming. The database keeps no pointer to it, so
  // its lifetime is up to the side that asked for it.
  CTablePeer* CreateTablePeer(CTable& table) override { return new CNamingPeer(table, m_naming); }

 private:
  TNaming m_naming;
};

// The message of the EDatabaseError `build` throws, or a note that it threw none.
std::string RefusalOf(const std::function<void()>& build) {
  // Catches EDatabaseError alone; any other exception passes through and fails the test as
  // unexpected. The text returned when nothing was thrown matches no expected message, so a build
  // that wrongly succeeds shows up as a readable difference between two strings.
  try {
    build();
  } catch (const EDatabaseError& error) {
    return error.GetMessageText();
  }
  return "(no EDatabaseError)";
}

std::string RefusedNameText(std::string_view shown) {
  return "Database error: Table:[<none>] Error: Name not allowed in an SQL statement: '" +
         std::string(shown) + "'";
}

// Options are always 0, which suits the tests that give fields by hand. SchemaFieldsOf is the
// variant that carries a table's real options over.
CArray<TSchemaField> SchemaFields(std::initializer_list<std::pair<const char*, FieldType>> list) {
  CArray<TSchemaField> fields;
  for (const auto& [name, type] : list) fields.Add(TSchemaField{name, type, 0});
  return fields;
}

// Passing false for duplicates produces a unique index. The first index added to an array
// describes the primary key, so the tests usually begin with SchemaIndex({0}, false).
TSchemaIndex SchemaIndex(std::initializer_list<std::uint16_t> fields, bool duplicates) {
  TSchemaIndex index;
  for (const std::uint16_t field : fields) index.Fields.Add(field);
  index.Duplicates = duplicates ? 1 : 0;
  return index;
}

// A table's constant schema as a catalogue or a dump gives it back: fields, and the ordinary
// indexes with their field numbers and duplicates flags.
CArray<TSchemaField> SchemaFieldsOf(const CTable& table) {
  CArray<TSchemaField> fields;
  // Ends at the null-name entry, which is not copied: the four named fields of items give an array
  // of four. The array carries its own count, so it needs no closing entry.
  for (const TFieldEntry* field = table.GetFields(); field->Name != nullptr; ++field) {
    fields.Add(TSchemaField{field->Name, field->Type, field->Options});
  }
  return fields;
}

CArray<TSchemaIndex> SchemaIndexesOf(const CTable& table) {
  CArray<TSchemaIndex> indexes;
  const TIndexEntry* entries = table.GetIndexes();
  // Takes just the ordinary indexes. For items that is 3 entries out of 8, since the five
  // procedures belong to the code and create nothing in a database.
  for (std::int32_t i = 0; i < CountOrdinaryIndexes(entries); ++i) {
    TSchemaIndex index;
    // Copies as many numbers as the entry's count says. The rest of the fixed array is zero, and
    // reading further would add field 0 to the index by mistake.
    for (std::int32_t f = 0; f < entries[i].FieldCount; ++f) index.Fields.Add(entries[i].Fields[f]);
    index.Duplicates = entries[i].Duplicates;
    indexes.Add(std::move(index));
  }
  return indexes;
}

// ---- names and columns ------------------------------------------------------------------------

TEST(CSQLGeneratorTest, QuotesNamesForEachDialectWithTheClosingQuoteDoubled) {
  struct TCase {
    const char* Name;
    PerDialect Expected;  // null: refused
  };
  // QuoteName does not apply the strict name alphabet used for dump names. It accepts what the
  // quotes can hold, so even a text with a semicolon is allowed where the closing quote can be
  // doubled: "a]b" becomes "[a]]b]", in which the pair stands for one bracket. In MySQL the
  // backtick is the character that is doubled, and the bracket passes unchanged.
  const TCase cases[] = {
      {"Name", {"[Name]", "[Name]", "[Name]", "`Name`"}},
      // A qualified name is quoted part by part; MySQL takes it as one name.
      {"dbo.change", {"[dbo].[change]", "[dbo].[change]", "[dbo].[change]", "`dbo.change`"}},
      // SQLite's brackets cannot hold a "]".
      {"a]b", {nullptr, "[a]]b]", "[a]]b]", "`a]b`"}},
      {"a`b", {"[a`b]", "[a`b]", "[a`b]", "`a``b`"}},
      {"x]; DROP TABLE y; --",
       {nullptr, "[x]]; DROP TABLE y; --]", "[x]]; DROP TABLE y; --]", "`x]; DROP TABLE y; --`"}},
  };
  for (const TCase& c : cases) {
    for (std::size_t d = 0; d < kDialects.size(); ++d) {
      const CSQLGenerator generator(kDialects[d]);
      // A null expected text turns the check around: the call must throw, and the message must
      // show the name. Comparing a null pointer with a std::string would not work, so the two
      // cases need separate branches.
      if (c.Expected[d] == nullptr) {
        EXPECT_EQ(RefusalOf([&] { generator.QuoteName(c.Name); }), RefusedNameText(c.Name))
            << c.Name << " dialect " << d;
      } else {
        EXPECT_EQ(generator.QuoteName(c.Name), c.Expected[d]) << c.Name << " dialect " << d;
      }
    }
  }
}

TEST(CSQLGeneratorTest, QuotesNamesOfAnyLength) {
  // 600 characters is far above the 128 allowed for names from a dump. Quoting has no such limit
  // and must not cut the name, so the length rule has to be enforced by the statements themselves.
  const std::string name(600, 'n');
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLServer).QuoteName(name), "[" + name + "]");
  EXPECT_EQ(CSQLGenerator(SqlDialect::MySQL).QuoteName(name), "`" + name + "`");
}

TEST(CSQLGeneratorTest, ColumnDefinitionsFollowTheTypeTableOfEachDialect) {
  struct TCase {
    FieldType Type;
    bool AutoIncrementKey;
    PerDialect Expected;  // SQLite, ODBC, SQL Server, MySQL
  };
  // Three patterns are worth knowing before changing a row. Hash, timestamp and blob columns carry
  // no NOT NULL. The longer string types stay VARCHAR(256) on SQLite but become unbounded text
  // elsewhere. On SQL Server an auto-increment id is just IDENTITY(1,1), because its primary key
  // is added later as a table constraint, while the other dialects put PRIMARY KEY into the
  // column. A type without a column yields an empty text, not an error.
  const TCase cases[] = {
      {FieldType::Bool,
       false,
       {"[F] char(1) NOT NULL", "[F] char(1) NOT NULL", "[F] char(1) NOT NULL",
        "`F` char(1) NOT NULL"}},
      {FieldType::UInt8,
       false,
       {"[F] TINYINT NOT NULL", "[F] TINYINT NOT NULL", "[F] TINYINT NOT NULL",
        "`F` TINYINT UNSIGNED NOT NULL"}},
      {FieldType::UInt16,
       false,
       {"[F] SMALLINT NOT NULL", "[F] SMALLINT NOT NULL", "[F] SMALLINT NOT NULL",
        "`F` SMALLINT NOT NULL"}},
      {FieldType::UInt32,
       false,
       {"[F] INTEGER NOT NULL", "[F] INTEGER NOT NULL", "[F] INTEGER NOT NULL",
        "`F` INTEGER NOT NULL"}},
      {FieldType::UInt32,
       true,
       {"[F] INTEGER PRIMARY KEY AUTOINCREMENT", "[F] INTEGER AUTO_INCREMENT PRIMARY KEY",
        "[F] INTEGER IDENTITY(1,1)", "`F` INTEGER AUTO_INCREMENT PRIMARY KEY"}},
      // The flag means nothing to a field that is not a 32-bit id.
      {FieldType::UInt16,
       true,
       {"[F] SMALLINT NOT NULL", "[F] SMALLINT NOT NULL", "[F] SMALLINT NOT NULL",
        "`F` SMALLINT NOT NULL"}},
      {FieldType::String1,
       false,
       {"[F] VARCHAR(256) NOT NULL", "[F] VARCHAR(256) NOT NULL", "[F] NVARCHAR(256) NOT NULL",
        "`F` VARCHAR(256) NOT NULL"}},
      {FieldType::FilePath,
       false,
       {"[F] VARCHAR(256) NOT NULL", "[F] VARCHAR(256) NOT NULL", "[F] NVARCHAR(256) NOT NULL",
        "`F` VARCHAR(256) NOT NULL"}},
      {FieldType::String2,
       false,
       {"[F] VARCHAR(256) NOT NULL", "[F] TEXT NOT NULL", "[F] NVARCHAR(max) NOT NULL",
        "`F` LONGTEXT NOT NULL"}},
      {FieldType::String4,
       false,
       {"[F] VARCHAR(256) NOT NULL", "[F] TEXT NOT NULL", "[F] NVARCHAR(max) NOT NULL",
        "`F` LONGTEXT NOT NULL"}},
      {FieldType::SHA1,
       false,
       {"[F] BINARY(20)", "[F] BINARY(20)", "[F] BINARY(20)", "`F` BINARY(20)"}},
      {FieldType::Identity,
       false,
       {"[F] BINARY(20)", "[F] BINARY(20)", "[F] BINARY(20)", "`F` BINARY(20)"}},
      {FieldType::Timestamp,
       false,
       {"[F] VARCHAR(32)", "[F] DATETIME", "[F] DATETIME", "`F` DATETIME"}},
      {FieldType::UInt32Array,
       false,
       {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Binary, false, {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Directory, false, {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Properties,
       false,
       {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Integrations,
       false,
       {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Directory2,
       false,
       {"[F] BLOB", "[F] BLOB", "[F] VARBINARY(max)", "`F` LONGBLOB"}},
      {FieldType::Reserved17, false, {"", "", "", ""}},
      {FieldType::Reserved18, false, {"", "", "", ""}},
      {static_cast<FieldType>(99), false, {"", "", "", ""}},
  };
  for (const TCase& c : cases) {
    for (std::size_t d = 0; d < kDialects.size(); ++d) {
      EXPECT_EQ(CSQLGenerator(kDialects[d]).BuildColumnDefinition("F", c.Type, c.AutoIncrementKey),
                c.Expected[d])
          << "type " << static_cast<int>(c.Type) << " dialect " << d;
    }
  }
}

// ---- catalogue --------------------------------------------------------------------------------

TEST(CSQLGeneratorTest, CatalogueStatementsWithAndWithoutSchema) {
  using Build = std::string (CSQLGenerator::*)(std::string_view, std::string_view) const;
  // The six operations share one signature, taking name and schema, so a member pointer lets one
  // loop run them all. The inserts take just a schema and are therefore checked separately after
  // the loop.
  struct TCase {
    Build Operation;
    const char* Plain;     // SQLite, no schema
    const char* InSchema;  // SQL Server, schema "dbo"
  };
  const TCase cases[] = {
      {&CSQLGenerator::BuildSelectSchemaTable,
       "SELECT * FROM korvan_schema_tables WHERE lower(name)=lower('repo_change');",
       "SELECT * FROM [dbo].korvan_schema_tables WHERE lower(name)=lower('repo_change');"},
      {&CSQLGenerator::BuildDeleteSchemaTable,
       "DELETE FROM korvan_schema_tables WHERE lower(name)=lower('repo_change')",
       "DELETE FROM [dbo].korvan_schema_tables WHERE lower(name)=lower('repo_change')"},
      {&CSQLGenerator::BuildDeleteSchemaFields,
       "DELETE FROM korvan_schema_fields WHERE lower(tbname)=lower('repo_change')",
       "DELETE FROM [dbo].korvan_schema_fields WHERE lower(tbname)=lower('repo_change')"},
      {&CSQLGenerator::BuildDeleteSchemaIndexes,
       "DELETE FROM korvan_schema_indexes WHERE lower(tbname)=lower('repo_change')",
       "DELETE FROM [dbo].korvan_schema_indexes WHERE lower(tbname)=lower('repo_change')"},
      {&CSQLGenerator::BuildCountSchemaFields,
       "SELECT COUNT(*) FROM korvan_schema_fields WHERE lower(tbname)=lower('repo_change')",
       "SELECT COUNT(*) FROM [dbo].korvan_schema_fields WHERE lower(tbname)=lower('repo_change')"},
      {&CSQLGenerator::BuildCountSchemaIndexes,
       "SELECT COUNT(*) FROM korvan_schema_indexes WHERE lower(tbname)=lower('repo_change')",
       "SELECT COUNT(*) FROM [dbo].korvan_schema_indexes WHERE lower(tbname)=lower('repo_change')"},
  };
  CSQLGenerator sqlite(SqlDialect::SQLite);
  CSQLGenerator sqlServer(SqlDialect::SQLServer);
  for (const TCase& c : cases) {
    // Applying lower() to both sides makes the lookup ignore letter case, so a row stored as
    // "Repo_Change" is still found. The schema is quoted while the catalogue table's own fixed
    // name is not.
    EXPECT_EQ((sqlite.*c.Operation)("repo_change", ""), c.Plain);
    EXPECT_EQ((sqlServer.*c.Operation)("repo_change", "dbo"), c.InSchema);
  }
  // The number of question marks must equal the columns of each catalogue table: 3 for tables, 5
  // for fields and 12 for indexes. The twelve are table name, index number, duplicates flag and
  // field count, followed by eight field slots. CreateSchemaCatalogue below declares the same
  // counts.
  EXPECT_EQ(sqlite.BuildInsertSchemaTable(""), "INSERT INTO korvan_schema_tables VALUES (?,?,?)");
  EXPECT_EQ(sqlServer.BuildInsertSchemaField("dbo"),
            "INSERT INTO [dbo].korvan_schema_fields VALUES (?,?,?,?,?)");
  EXPECT_EQ(CSQLGenerator(SqlDialect::MySQL).BuildInsertSchemaIndex("korvan"),
            "INSERT INTO `korvan`.korvan_schema_indexes VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  // They leave the current statement alone.
  EXPECT_EQ(sqlite.GetStatement(), "");
}

// Names that must never reach a statement: they come from a dump or a catalogue and do not
// match [A-Za-z0-9_$]{1,128}.
struct THostileName {
  std::string Name;
  std::string Shown;  // as the error shows it
};

std::vector<THostileName> HostileNames() {
  return {
      {"x; DROP TABLE y", "x; DROP TABLE y"},
      {"x'); DROP TABLE y; --", "x'); DROP TABLE y; --"},
      {"a]b", "a]b"},
      {"a`b", "a`b"},
      {"a\"b", "a\"b"},
      {"dbo.x", "dbo.x"},
      {"", ""},
      {"new\nline", "new?line"},
      {"na\xC3\xAFve", "na??ve"},
      {std::string(129, 'a'), std::string(64, 'a') + "..."},
      {std::string(600, 'a'), std::string(64, 'a') + "..."},
  };
}

TEST(CSQLGeneratorTest, RefusesHostileTableNamesFromADump) {
  for (const THostileName& hostile : HostileNames()) {
    const std::string expected = RefusedNameText(hostile.Shown);
    for (const SqlDialect dialect : kDialects) {
      CSQLGenerator generator(dialect);
      std::vector<std::string> extra;
      // Fields and index are valid on purpose, so the table name is the one thing that can cause
      // the refusal.
      CArray<TSchemaField> fields = SchemaFields({{"ID", FieldType::UInt32}});
      CArray<TSchemaIndex> indexes;
      indexes.Add(SchemaIndex({0}, false));
      const std::string& name = hostile.Name;
      // The lambdas capture by reference and run within the same iteration, while everything they
      // refer to is alive. They cover each kind of statement that takes a table name as plain
      // text, and all of them must give the same message.
      const std::function<void()> builds[] = {
          [&] { generator.BuildCreateTableFromSchema(name, fields, indexes, false, extra); },
          [&] { generator.BuildImportInsert(name, fields); },
          [&] { generator.BuildCreateBinaryTable(name, true); },
          [&] { generator.BuildCreateBinaryTable(name, false); },
          [&] { generator.BuildCreateFragmentTable(name); },
          [&] { generator.BuildCreateBlobTable(name); },
          [&] { generator.BuildSelectSchemaTable(name, ""); },
          [&] { generator.BuildDeleteSchemaFields(name, ""); },
      };
      for (std::size_t i = 0; i < std::size(builds); ++i) {
        EXPECT_EQ(RefusalOf(builds[i]), expected)
            << "build " << i << " dialect " << static_cast<int>(dialect);
      }
      // The same names as schema; an empty schema means none, so "-" stands for it.
      const std::string schema = name.empty() ? std::string("-") : name;
      const std::string schemaExpected = name.empty() ? RefusedNameText("-") : expected;
      EXPECT_EQ(RefusalOf([&] {
                  generator.BuildCreateTableFromSchema("t", fields, indexes, false, extra, schema);
                }),
                schemaExpected);
      EXPECT_EQ(RefusalOf([&] { generator.BuildInsertSchemaTable(schema); }), schemaExpected);
      EXPECT_EQ(RefusalOf([&] { generator.BuildCreateFragmentTable("t", schema); }),
                schemaExpected);
      // A refusal must leave nothing behind. If index statements had been appended, or the current
      // statement set, before the name was checked, a caller that handled the error could still
      // run a half-built text.
      EXPECT_TRUE(extra.empty());
      EXPECT_EQ(generator.GetStatement(), "");
    }
  }
}

TEST(CSQLGeneratorTest, RefusesHostileFieldNamesFromADump) {
  for (const THostileName& hostile : HostileNames()) {
    for (const SqlDialect dialect : kDialects) {
      CSQLGenerator generator(dialect);
      std::vector<std::string> extra;
      CArray<TSchemaField> fields = SchemaFields({{"ID", FieldType::UInt32}});
      // The bad field comes second, after a valid one, so a check of the first field alone would
      // not pass. No index refers to it: a field's name is checked because it becomes a column,
      // not because it is part of a key.
      fields.Add(TSchemaField{hostile.Name, FieldType::String1, 0});
      CArray<TSchemaIndex> indexes;
      indexes.Add(SchemaIndex({0}, false));
      EXPECT_EQ(RefusalOf([&] {
                  generator.BuildCreateTableFromSchema("t", fields, indexes, true, extra);
                }),
                RefusedNameText(hostile.Shown));
      EXPECT_EQ(RefusalOf([&] { generator.BuildImportInsert("t", fields); }),
                RefusedNameText(hostile.Shown));
    }
  }
}

// Every byte outside [A-Za-z0-9_$], alone or inside a name, as a table and as a field name:
// ":" to "@" and "[" to "`" lie between the letter and digit ranges and must not slip through.
TEST(CSQLGeneratorTest, RefusesEveryByteOutsideTheNameAlphabet) {
  // Holds 26 + 26 + 10 + 2 = 64 characters. The final count in this test relies on that number.
  const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$";
  int refusedBytes = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The search covers the 64 characters but not the terminator of the string, so the zero byte
    // counts as outside the alphabet and is tested too. Names with a zero byte must therefore be
    // built with an explicit length, as below.
    if (allowed.find(c) != std::string::npos) continue;
    ++refusedBytes;
    // Bytes 0x20 to 0x7E appear as they are in the message; control bytes, 0x7F and everything
    // from 0x80 up appear as "?". The range is tested on the int, because a plain char may be
    // negative for the upper half.
    const std::string shownByte(1, b >= 0x20 && b < 0x7F ? c : '?');
    // Puts the byte alone, in the middle and at the end, so a check that looks at just the first
    // character, or stops at a zero byte, would be noticed.
    for (const auto& [hostileName, shown] :
         {std::pair{std::string(1, c), shownByte},
          std::pair{"t" + std::string(1, c) + "x", "t" + shownByte + "x"},
          std::pair{"tx" + std::string(1, c), "tx" + shownByte}}) {
      const std::string& name = hostileName;  // clang 14 lambdas cannot capture a binding
      const CArray<TSchemaField> plain = SchemaFields({{"ID", FieldType::UInt32}});
      CArray<TSchemaField> hostileField = SchemaFields({{"ID", FieldType::UInt32}});
      hostileField.Add(TSchemaField{name, FieldType::String1, 0});
      CSQLGenerator generator(SqlDialect::SQLServer);
      EXPECT_EQ(RefusalOf([&] { generator.BuildImportInsert(name, plain); }),
                RefusedNameText(shown))
          << "byte " << b;
      EXPECT_EQ(RefusalOf([&] { generator.BuildImportInsert("t", hostileField); }),
                RefusedNameText(shown))
          << "byte " << b;
    }
  }
  // Proves the loop really tried 192 bytes. Without this count, a mistake in the skip condition
  // could leave the test passing with few or no checks made.
  EXPECT_EQ(refusedBytes, 256 - 64);
}

TEST(CSQLGeneratorTest, AcceptsTheWholeNameAlphabetUpToItsLength) {
  // Exactly 128 characters, the longest length accepted. The limit applies to the name itself: the
  // constraint name made from it, with "PK_" in front, has 131 characters and is still expected.
  const std::string longest(128, 'z');
  const std::string alphabet = "AZaz09_$";
  CSQLGenerator generator(SqlDialect::SQLServer);
  EXPECT_EQ(generator.BuildCreateBlobTable(longest),
            "CREATE TABLE [" + longest + "] (sha256 BINARY(32) NOT NULL, data BLOB,CONSTRAINT PK_" +
                longest + " PRIMARY KEY (sha256));");
  CArray<TSchemaField> fields = SchemaFields({{"$x_9", FieldType::UInt32}});
  EXPECT_EQ(generator.BuildImportInsert(alphabet, fields),
            "INSERT INTO [AZaz09_$] ([$x_9]) VALUES (?)");
}

// ---- table creation from the constant schema --------------------------------------------------

TEST(CSQLGeneratorTest, CreatesAnAutoIncrementTableInEachDialect) {
  // In the SQL Server text the key is a separate constraint at the end; the other three declare it
  // in the ID column. The space before a comma or bracket in "([ID] )" belongs to the generated
  // text and is compared literally.
  const PerDialect expected = {
      "CREATE TABLE [items] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT,[Name] VARCHAR(256) NOT "
      "NULL,[Stamp] VARCHAR(32),[Note] VARCHAR(256) NOT NULL)",
      "CREATE TABLE [items] ([ID] INTEGER AUTO_INCREMENT PRIMARY KEY,[Name] VARCHAR(256) NOT "
      "NULL,[Stamp] DATETIME,[Note] TEXT NOT NULL)",
      "CREATE TABLE [items] ([ID] INTEGER IDENTITY(1,1),[Name] NVARCHAR(256) NOT NULL,[Stamp] "
      "DATETIME,[Note] NVARCHAR(max) NOT NULL,CONSTRAINT PK_items PRIMARY KEY CLUSTERED ([ID] ))",
      "CREATE TABLE `items` (`ID` INTEGER AUTO_INCREMENT PRIMARY KEY,`Name` VARCHAR(256) NOT "
      "NULL,`Stamp` DATETIME,`Note` LONGTEXT NOT NULL)",
  };
  // Index 0 is the primary key and gets no CREATE INDEX here, so numbering starts at IX_items_1.
  // The number is the index's position in the table. Name allows duplicates and gets a plain
  // index; Name with Stamp does not and gets a UNIQUE one.
  const std::array<std::vector<std::string>, 4> expectedIndexes = {{
      {"CREATE INDEX IX_items_1 ON [items] ([Name] )",
       "CREATE UNIQUE INDEX IX_items_2 ON [items] ([Name] ,[Stamp] )"},
      {"CREATE INDEX IX_items_1 ON [items] ([Name] )",
       "CREATE UNIQUE INDEX IX_items_2 ON [items] ([Name] ,[Stamp] )"},
      {"CREATE INDEX IX_items_1 ON [items] ([Name] )",
       "CREATE UNIQUE INDEX IX_items_2 ON [items] ([Name] ,[Stamp] )"},
      {"CREATE INDEX IX_items_1 ON `items` (`Name` )",
       "CREATE UNIQUE INDEX IX_items_2 ON `items` (`Name` ,`Stamp` )"},
  }};
  CNamingDatabase database;
  CItemsTable table(database);
  ASSERT_TRUE(table.Open());
  for (std::size_t d = 0; d < kDialects.size(); ++d) {
    CSQLGenerator generator(kDialects[d]);
    std::vector<std::string> extra;
    // Empty texts for name and key name make the generator use the table's own name for both,
    // giving "[items]" and "PK_items".
    EXPECT_EQ(generator.BuildCreateTable(table, "", "", extra), expected[d]) << "dialect " << d;
    EXPECT_EQ(generator.GetStatement(), expected[d]);
    EXPECT_EQ(extra, expectedIndexes[d]) << "dialect " << d;
  }
}

TEST(CSQLGeneratorTest, CreatesATableUnderAnotherNameAndKeyName) {
  CNamingDatabase database;
  CLinksTable table(database);
  ASSERT_TRUE(table.Open());
  CSQLGenerator generator(SqlDialect::SQLite);
  // Starts with an entry of its own to show that index statements are appended. A caller can
  // collect those of several tables in one vector, but must clear it when it wants those of a
  // single table.
  std::vector<std::string> extra{"kept"};
  EXPECT_EQ(generator.BuildCreateTable(table, "task_links", "tl", extra),
            "CREATE TABLE [task_links] ([A] INTEGER NOT NULL,[B] INTEGER NOT NULL,[C] INTEGER NOT "
            "NULL,[Note] VARCHAR(256) NOT NULL,CONSTRAINT PK_tl PRIMARY KEY ([A] ,[B] ,[C] ))");
  EXPECT_EQ(extra,
            (std::vector<std::string>{"kept", "CREATE INDEX IX_tl_1 ON [task_links] ([C] )"}));
  // Without a key name the name serves; a qualified name is quoted part by part.
  extra.clear();
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLServer).BuildCreateTable(table, "dbo.links", "lk", extra),
            "CREATE TABLE [dbo].[links] ([A] INTEGER NOT NULL,[B] INTEGER NOT NULL,[C] INTEGER NOT "
            "NULL,[Note] NVARCHAR(max) NOT NULL,CONSTRAINT PK_lk PRIMARY KEY CLUSTERED ([A] ,[B] ,"
            "[C] ))");
  EXPECT_EQ(extra, (std::vector<std::string>{"CREATE INDEX IX_lk_1 ON [dbo].[links] ([C] )"}));
  // With no key name the table name takes its place in "PK_..." and "IX_...", which are written
  // without quotes. A dot cannot stand there, so a qualified name needs an explicit key name, as
  // "lk" above.
  EXPECT_EQ(RefusalOf([&] { generator.BuildCreateTable(table, "dbo.links", "", extra); }),
            RefusedNameText("dbo.links"));
  EXPECT_EQ(RefusalOf([&] { generator.BuildCreateTable(table, "x; DROP TABLE y", "k", extra); }),
            RefusedNameText("x; DROP TABLE y"));
}

// ---- table creation from a schema read back -------------------------------------------------

TEST(CSQLGeneratorTest, ATableWithoutAutoIncrementFromASchemaAlsoGetsIndexZero) {
  CNamingDatabase database;
  CLinksTable table(database);
  ASSERT_TRUE(table.Open());
  CSQLGenerator generator(SqlDialect::SQLite);
  std::vector<std::string> constantExtra;
  // Serves as the reference: the CREATE TABLE built from a schema that was read back must match
  // this one letter for letter. The two differ in their extra statements alone, where the schema
  // version adds a unique index over the primary key fields.
  const std::string fromConstant = generator.BuildCreateTable(table, "", "", constantExtra);

  CArray<TSchemaField> fields = SchemaFieldsOf(table);
  std::vector<std::string> extra;
  EXPECT_EQ(
      generator.BuildCreateTableFromSchema("links", fields, SchemaIndexesOf(table), false, extra),
      fromConstant);
  EXPECT_EQ(generator.GetStatement(), fromConstant);
  EXPECT_EQ(extra,
            (std::vector<std::string>{"CREATE UNIQUE INDEX IX_links_0 ON [links] ([A] ,[B] ,[C] )",
                                      "CREATE INDEX IX_links_1 ON [links] ([C] )"}));
  EXPECT_EQ(constantExtra, (std::vector<std::string>{"CREATE INDEX IX_links_1 ON [links] ([C] )"}));
}

TEST(CSQLGeneratorTest, CreatesFromASchemaInEachDialect) {
  const PerDialect expected = {
      "CREATE TABLE [items] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT,[Name] VARCHAR(256) NOT NULL)",
      "CREATE TABLE [korvan].[items] ([ID] INTEGER AUTO_INCREMENT PRIMARY KEY,[Name] VARCHAR(256) "
      "NOT NULL)",
      "CREATE TABLE [dbo].[items] ([ID] INTEGER IDENTITY(1,1),[Name] NVARCHAR(256) NOT NULL,"
      "CONSTRAINT PK_items PRIMARY KEY CLUSTERED ([ID] ))",
      "CREATE TABLE `korvan`.`items` (`ID` INTEGER AUTO_INCREMENT PRIMARY KEY,`Name` VARCHAR(256) "
      "NOT NULL)",
  };
  // The schema goes before the table but never into the index name, so all four dialects expect
  // the plain "IX_items_1". The unique key index is absent because this table has an
  // auto-increment id.
  const PerDialect expectedIndex = {
      "CREATE UNIQUE INDEX IX_items_1 ON [items] ([Name] )",
      "CREATE UNIQUE INDEX IX_items_1 ON [korvan].[items] ([Name] )",
      "CREATE UNIQUE INDEX IX_items_1 ON [dbo].[items] ([Name] )",
      "CREATE UNIQUE INDEX IX_items_1 ON `korvan`.`items` (`Name` )",
  };
  // SQLite runs with an empty schema, which means the table name stands alone. The other three
  // must quote the schema and the name as separate parts.
  const PerDialect schemas = {"", "korvan", "dbo", "korvan"};
  for (std::size_t d = 0; d < kDialects.size(); ++d) {
    CArray<TSchemaField> fields =
        SchemaFields({{"ID", FieldType::UInt32}, {"Name", FieldType::String1}});
    CArray<TSchemaIndex> indexes;
    indexes.Add(SchemaIndex({0}, false));
    indexes.Add(SchemaIndex({1}, false));
    std::vector<std::string> extra;
    EXPECT_EQ(CSQLGenerator(kDialects[d])
                  .BuildCreateTableFromSchema("items", fields, indexes, true, extra, schemas[d]),
              expected[d])
        << "dialect " << d;
    EXPECT_EQ(extra, std::vector<std::string>{expectedIndex[d]}) << "dialect " << d;
  }
}

TEST(CSQLGeneratorTest, DuplicateFieldNamesFromASchemaGainUnderscores) {
  // Names are compared without regard to case, and underscores are added until a name is free.
  // "NAME" clashes with "Name" and becomes "NAME_". "name" clashes too, and "name_" would equal
  // "NAME_", so it ends as "name__". "Id" becomes "Id_" because of "ID". The first holder of a
  // name keeps it.
  CArray<TSchemaField> fields = SchemaFields({{"Name", FieldType::String1},
                                              {"ID", FieldType::UInt32},
                                              {"NAME", FieldType::String1},
                                              {"name", FieldType::UInt8},
                                              {"Id", FieldType::UInt16}});
  CArray<TSchemaIndex> indexes;
  // The index refers to its field by number, so it keeps pointing at ID whatever the renaming does
  // to the names.
  indexes.Add(SchemaIndex({1}, false));
  std::vector<std::string> extra;
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLite)
                .BuildCreateTableFromSchema("t", fields, indexes, false, extra),
            "CREATE TABLE [t] ([Name] VARCHAR(256) NOT NULL,[ID] INTEGER NOT NULL,[NAME_] "
            "VARCHAR(256) NOT NULL,[name__] TINYINT NOT NULL,[Id_] SMALLINT NOT NULL,CONSTRAINT "
            "PK_t PRIMARY KEY ([ID] ))");
  // The caller's array carries the new names, for the INSERT of the rows.
  const char* const expectedNames[] = {"Name", "ID", "NAME_", "name__", "Id_"};
  // Stops the test if the count is wrong, since the loop below reads five elements by position.
  ASSERT_EQ(fields.GetCount(), 5);
  for (std::int32_t i = 0; i < 5; ++i) EXPECT_EQ(fields[i].Name, expectedNames[i]);
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLite).BuildImportInsert("t", fields),
            "INSERT INTO [t] ([Name],[ID],[NAME_],[name__],[Id_]) VALUES (?,?,?,?,?)");
}

TEST(CSQLGeneratorTest, ASchemaIndexOnAMissingFieldIsRefused) {
  CArray<TSchemaField> fields = SchemaFields({{"ID", FieldType::UInt32}});
  CArray<TSchemaIndex> indexes;
  indexes.Add(SchemaIndex({0}, false));
  // Field 0 exists but field 7 does not, in a schema with one field. The second index carries the
  // fault, and the message must give its number, 1. The extra list stays empty, so no index
  // statement is appended before the indexes have been checked.
  indexes.Add(SchemaIndex({0, 7}, true));
  std::vector<std::string> extra;
  CSQLGenerator generator(SqlDialect::SQLServer);
  EXPECT_EQ(
      RefusalOf([&] { generator.BuildCreateTableFromSchema("t", fields, indexes, true, extra); }),
      "Database error: Table:[t] Error: Index 1 of the schema names field 7, which the "
      "schema does not have");
  EXPECT_TRUE(extra.empty());
}

TEST(CSQLGeneratorTest, SchemaIndexesEndAtAnEmptyEntryAndATableMayHaveNoKey) {
  CArray<TSchemaField> fields = SchemaFields({{"ID", FieldType::UInt32}});
  CArray<TSchemaIndex> indexes;
  std::vector<std::string> extra;
  CSQLGenerator generator(SqlDialect::SQLite);
  // Auto-increment is requested, but without an index there is no key to attach it to, so ID is an
  // ordinary NOT NULL column. The same request yields PRIMARY KEY AUTOINCREMENT once an index on
  // field 0 is present.
  EXPECT_EQ(generator.BuildCreateTableFromSchema("t", fields, indexes, true, extra),
            "CREATE TABLE [t] ([ID] INTEGER NOT NULL)");
  indexes.Add(SchemaIndex({0}, false));
  // An index without fields ends the list, as the closing entry does in the constant tables. The
  // index added after it is ignored; if it were read, an IX_t_2 statement would appear in the
  // extra list.
  indexes.Add(TSchemaIndex{});
  indexes.Add(SchemaIndex({0}, true));
  EXPECT_EQ(generator.BuildCreateTableFromSchema("t", fields, indexes, true, extra),
            "CREATE TABLE [t] ([ID] INTEGER PRIMARY KEY AUTOINCREMENT)");
  EXPECT_TRUE(extra.empty());
}

// ---- revision-data tables ---------------------------------------------------------------------

TEST(CSQLGeneratorTest, RevisionDataTablesInEachDialect) {
  // Layout chosen by passing true: a row holds the hash and length of a fragment, and the bytes
  // are kept elsewhere under that hash. SQL Server alone writes CLUSTERED. The final semicolon is
  // part of the expected text and is absent in the older layout.
  const PerDialect fragments = {
      "CREATE TABLE [revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,revision INTEGER "
      "NOT NULL,fragment INTEGER NOT NULL,sha256 BINARY(32) NOT NULL, len INTEGER NOT "
      "NULL,CONSTRAINT PK_revision PRIMARY KEY (fileid,streamid,revision,fragment));",
      "CREATE TABLE [korvan].[revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT "
      "NULL,revision INTEGER NOT NULL,fragment INTEGER NOT NULL,sha256 BINARY(32) NOT NULL, len "
      "INTEGER NOT NULL,CONSTRAINT PK_revision PRIMARY KEY (fileid,streamid,revision,fragment));",
      "CREATE TABLE [dbo].[revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,revision "
      "INTEGER NOT NULL,fragment INTEGER NOT NULL,sha256 BINARY(32) NOT NULL, len INTEGER NOT "
      "NULL,CONSTRAINT PK_revision PRIMARY KEY CLUSTERED(fileid,streamid,revision,fragment));",
      "CREATE TABLE `korvan`.`revision` (fileid INTEGER NOT NULL,streamid INTEGER NOT "
      "NULL,revision INTEGER NOT NULL,fragment INTEGER NOT NULL,sha256 BINARY(32) NOT NULL, len "
      "INTEGER NOT NULL,CONSTRAINT PK_revision PRIMARY KEY (fileid,streamid,revision,fragment));",
  };
  // Layout chosen by passing false: the bytes sit in the row itself, under the same four-part key.
  // The type of the data column is what differs by dialect, from VARBINARY(1024) on SQLite to
  // LONGBLOB on MySQL.
  const PerDialect older = {
      "CREATE TABLE [revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,revision INTEGER "
      "NOT NULL,fragment INTEGER NOT NULL,data VARBINARY(1024),CONSTRAINT PK_revision PRIMARY KEY "
      "(fileid,streamid,revision,fragment))",
      "CREATE TABLE [korvan].[revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT "
      "NULL,revision INTEGER NOT NULL,fragment INTEGER NOT NULL,data BLOB,CONSTRAINT PK_revision "
      "PRIMARY KEY (fileid,streamid,revision,fragment))",
      "CREATE TABLE [dbo].[revision] (fileid INTEGER NOT NULL,streamid INTEGER NOT NULL,revision "
      "INTEGER NOT NULL,fragment INTEGER NOT NULL,data VARBINARY(MAX),CONSTRAINT PK_revision "
      "PRIMARY KEY CLUSTERED(fileid,streamid,revision,fragment))",
      "CREATE TABLE `korvan`.`revision` (fileid INTEGER NOT NULL,streamid INTEGER NOT "
      "NULL,revision INTEGER NOT NULL,fragment INTEGER NOT NULL,data LONGBLOB,CONSTRAINT "
      "PK_revision PRIMARY KEY (fileid,streamid,revision,fragment))",
  };
  // The caller passes "revision" and the generator adds "_frags" to both the table and the
  // constraint name. SQLite's version has no data column; there the bytes go into a separate table
  // made by BuildCreateBlobTable, checked at the end of this test.
  const PerDialect store = {
      "CREATE TABLE [revision_frags] (sha256 BINARY(32) NOT NULL, type INTEGER NOT NULL, refs "
      "INTEGER NOT NULL,CONSTRAINT PK_revision_frags PRIMARY KEY (sha256));",
      "CREATE TABLE [korvan].[revision_frags] (sha256 BINARY(32) NOT NULL, data BLOB,type INTEGER "
      "NOT NULL, refs INTEGER NOT NULL,CONSTRAINT PK_revision_frags PRIMARY KEY (sha256));",
      "CREATE TABLE [dbo].[revision_frags] (sha256 BINARY(32) NOT NULL, data VARBINARY(MAX),type "
      "INTEGER NOT NULL, refs INTEGER NOT NULL,CONSTRAINT PK_revision_frags PRIMARY KEY "
      "CLUSTERED(sha256));",
      "CREATE TABLE `korvan`.`revision_frags` (sha256 BINARY(32) NOT NULL, data LONGBLOB,type "
      "INTEGER NOT NULL, refs INTEGER NOT NULL,CONSTRAINT PK_revision_frags PRIMARY KEY "
      "(sha256));",
  };
  const PerDialect schemas = {"", "korvan", "dbo", "korvan"};
  for (std::size_t d = 0; d < kDialects.size(); ++d) {
    CSQLGenerator generator(kDialects[d]);
    EXPECT_EQ(generator.BuildCreateBinaryTable("revision", true, schemas[d]), fragments[d]) << d;
    EXPECT_EQ(generator.BuildCreateBinaryTable("revision", false, schemas[d]), older[d]) << d;
    EXPECT_EQ(generator.BuildCreateFragmentTable("revision", schemas[d]), store[d]) << d;
    EXPECT_EQ(generator.GetStatement(), store[d]);
  }
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLite).BuildCreateBlobTable("revision_data"),
            "CREATE TABLE [revision_data] (sha256 BINARY(32) NOT NULL, data BLOB,CONSTRAINT "
            "PK_revision_data PRIMARY KEY (sha256));");
}

// ---- SELECT -----------------------------------------------------------------------------------

TEST(CSQLGeneratorTest, SelectConditionsAndOrderBySeekMode) {
  // One row gives the arguments that vary and the text expected for the links primary key. Reverse
  // stands last with a default of false, so the rows that do not use it can leave it out.
  struct TCase {
    SeekMode Mode;
    KeyFilterMode Kind;
    std::int32_t FilterFields;
    const char* Expected;
    bool Reverse = false;
  };
  const TCase cases[] = {
      {SeekMode::None, KeyFilterMode::None, 0, "SELECT * FROM [links] ORDER BY [A],[B],[C]"},
      {SeekMode::AllUpward, KeyFilterMode::None, 0, "SELECT * FROM [links] ORDER BY [A],[B],[C]"},
      {SeekMode::AllDownward, KeyFilterMode::None, 0,
       "SELECT * FROM [links] ORDER BY [A] DESC,[B] DESC,[C] DESC"},
      {SeekMode::Equal, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE [A]=? AND [B]=? AND [C]=? ORDER BY [A],[B],[C]"},
      {SeekMode::Above, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE ([A],[B],[C])>(?,?,?) ORDER BY [A],[B],[C]"},
      {SeekMode::AtOrAbove, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE ([A],[B],[C])>=(?,?,?) ORDER BY [A],[B],[C]"},
      {SeekMode::Below, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE ([A],[B],[C])<(?,?,?) ORDER BY [A],[B],[C]"},
      {SeekMode::AtOrBelow, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE ([A],[B],[C])<=(?,?,?) ORDER BY [A] DESC,[B] DESC,[C] DESC"},
      // Key filter over two of three fields, nothing on the third: a prefix is equality on
      // each field, an upward or downward filter a position of the two fields as a whole;
      // ascending order over all three, descending for a downward filter.
      {SeekMode::KeyFilter, KeyFilterMode::Upward, 2,
       "SELECT * FROM [links] WHERE ([A],[B])>=(?,?) ORDER BY [A],[B],[C]"},
      {SeekMode::KeyFilter, KeyFilterMode::Prefix, 2,
       "SELECT * FROM [links] WHERE [A]=? AND [B]=? ORDER BY [A],[B],[C]"},
      {SeekMode::KeyFilter, KeyFilterMode::Downward, 2,
       "SELECT * FROM [links] WHERE ([A],[B])<=(?,?) ORDER BY [A] DESC,[B] DESC,[C] DESC"},
      {SeekMode::KeyFilter, KeyFilterMode::Downward, 1,
       "SELECT * FROM [links] WHERE [A]<=? ORDER BY [A] DESC,[B] DESC,[C] DESC"},
      {SeekMode::KeyFilter, KeyFilterMode::Upward, 3,
       "SELECT * FROM [links] WHERE ([A],[B],[C])>=(?,?,?) ORDER BY [A],[B],[C]"},
      // More filter fields than the key has are the whole key.
      {SeekMode::KeyFilter, KeyFilterMode::Prefix, 9,
       "SELECT * FROM [links] WHERE [A]=? AND [B]=? AND [C]=? ORDER BY [A],[B],[C]"},
      // The key filter in reverse, so its last row comes first: the same conditions, the order
      // flipped (a downward filter's reversed order is ascending). Other modes ignore the flag.
      {SeekMode::KeyFilter, KeyFilterMode::Prefix, 2,
       "SELECT * FROM [links] WHERE [A]=? AND [B]=? ORDER BY [A] DESC,[B] DESC,[C] DESC", true},
      {SeekMode::KeyFilter, KeyFilterMode::Upward, 2,
       "SELECT * FROM [links] WHERE ([A],[B])>=(?,?) ORDER BY [A] DESC,[B] DESC,[C] DESC", true},
      {SeekMode::KeyFilter, KeyFilterMode::Downward, 1,
       "SELECT * FROM [links] WHERE [A]<=? ORDER BY [A],[B],[C]", true},
      {SeekMode::AllUpward, KeyFilterMode::None, 0, "SELECT * FROM [links] ORDER BY [A],[B],[C]",
       true},
      {SeekMode::AtOrBelow, KeyFilterMode::None, 0,
       "SELECT * FROM [links] WHERE ([A],[B],[C])<=(?,?,?) ORDER BY [A] DESC,[B] DESC,[C] DESC",
       true},
  };
  CNamingDatabase database;
  CLinksTable table(database);
  ASSERT_TRUE(table.Open());
  CSQLGenerator generator(SqlDialect::SQLite);
  for (const TCase& c : cases) {
    // The two zeros are the index number, here the primary key, and the row limit, where 0 means
    // no limit. One generator serves all rows, so each call must replace the previous statement
    // and not add to it.
    EXPECT_EQ(generator.BuildSelect(table, c.Mode, 0, 0, c.Kind, c.FilterFields, false, c.Reverse),
              c.Expected)
        << "mode " << static_cast<int>(c.Mode) << " reverse " << c.Reverse;
    EXPECT_EQ(generator.GetStatement(), c.Expected);
  }
  // MySQL compares row values too. SQL Server has none: it spells the whole-key comparison out
  // field by field, naming the leading fields again in each alternative.
  CSQLGenerator mySql(SqlDialect::MySQL);
  EXPECT_EQ(mySql.BuildSelect(table, SeekMode::AtOrAbove, 0, 0, KeyFilterMode::None, 0, false),
            "SELECT * FROM `links` WHERE (`A`,`B`,`C`)>=(?,?,?) ORDER BY `A`,`B`,`C`");
  // Tells the caller which key field to bind to each question mark, in order. Row values mention
  // every field once, so for three fields the list is simply 0, 1, 2.
  EXPECT_EQ(mySql.KeyParameterFields(SeekMode::AtOrAbove, KeyFilterMode::None, 3),
            (std::vector<std::int32_t>{0, 1, 2}));
  CSQLGenerator sqlServer(SqlDialect::SQLServer);
  // Each alternative fixes the leading fields and compares the next one strictly; the last alone
  // may be equal. For key (1,2,3), row (1,3,0) matches through the second alternative and row
  // (1,2,3) through the third, while (1,2,2) matches none.
  EXPECT_EQ(sqlServer.BuildSelect(table, SeekMode::AtOrAbove, 0, 0, KeyFilterMode::None, 0, false),
            "SELECT * FROM [links] WHERE (([A]>?) OR ([A]=? AND [B]>?) OR ([A]=? AND [B]=? AND "
            "[C]>=?)) ORDER BY [A],[B],[C]");
  EXPECT_EQ(sqlServer.BuildSelect(table, SeekMode::AtOrBelow, 0, 0, KeyFilterMode::None, 0, false),
            "SELECT * FROM [links] WHERE (([A]<?) OR ([A]=? AND [B]<?) OR ([A]=? AND [B]=? AND "
            "[C]<=?)) ORDER BY [A] DESC,[B] DESC,[C] DESC");
  EXPECT_EQ(
      sqlServer.BuildSelect(table, SeekMode::KeyFilter, 0, 0, KeyFilterMode::Upward, 2, false),
      "SELECT * FROM [links] WHERE (([A]>?) OR ([A]=? AND [B]>=?)) ORDER BY [A],[B],[C]");
  // Spelled out, the three alternatives use one, two and three question marks, so six values are
  // bound for three key fields: 0, then 0 1, then 0 1 2. Binding just three values in key order
  // would not fit this text.
  EXPECT_EQ(sqlServer.KeyParameterFields(SeekMode::AtOrAbove, KeyFilterMode::None, 3),
            (std::vector<std::int32_t>{0, 0, 1, 0, 1, 2}));
  // The list follows the number of filter fields, not the size of the key: two fields give 0, then
  // 0 1.
  EXPECT_EQ(sqlServer.KeyParameterFields(SeekMode::KeyFilter, KeyFilterMode::Upward, 2),
            (std::vector<std::int32_t>{0, 0, 1}));
  // A prefix filter and an exact lookup compare field by field in every dialect.
  EXPECT_EQ(sqlServer.BuildSelect(table, SeekMode::KeyFilter, 0, 0, KeyFilterMode::Prefix, 2, false),
            "SELECT * FROM [links] WHERE [A]=? AND [B]=? ORDER BY [A],[B],[C]");
  EXPECT_EQ(sqlServer.KeyParameterFields(SeekMode::Equal, KeyFilterMode::None, 3),
            (std::vector<std::int32_t>{0, 1, 2}));
  // One key field: at-or-below is a single "<=".
  CItemsTable items(database);
  ASSERT_TRUE(items.Open());
  EXPECT_EQ(generator.BuildSelect(items, SeekMode::AtOrBelow, kItemsById, 0, KeyFilterMode::None, 0,
                                  false),
            "SELECT * FROM [items] WHERE [ID]<=? ORDER BY [ID] DESC");
}

TEST(CSQLGeneratorTest, SelectRowLimitAndUpdateLockByDialect) {
  struct TCase {
    SeekMode Mode;
    KeyFilterMode Kind;
    std::int32_t FilterFields;
    bool Reverse;
    PerDialect Expected;
  };
  // The limit and the lock sit in different places. SQL Server puts TOP after SELECT and its lock
  // hint after the table name; MySQL puts LIMIT and then FOR UPDATE at the end. SQLite and ODBC
  // are given the same lock request, but their text shows no trace of it.
  const TCase cases[] = {
      {SeekMode::Equal,
       KeyFilterMode::None,
       0,
       false,
       {
           "SELECT * FROM [items] WHERE [Name]=? AND [Stamp]=? ORDER BY [Name],[Stamp] LIMIT 5",
           "SELECT * FROM [items] WHERE [Name]=? AND [Stamp]=? ORDER BY [Name],[Stamp] LIMIT 5",
           "SELECT TOP 5 * FROM [items] WITH (UPDLOCK,HOLDLOCK) WHERE [Name]=? AND [Stamp]=? "
           "ORDER BY [Name],[Stamp]",
           "SELECT * FROM `items` WHERE `Name`=? AND `Stamp`=? ORDER BY `Name`,`Stamp` LIMIT 5 "
           "FOR UPDATE",
       }},
      // Every dialect reverses a key filter's order the same way.
      {SeekMode::KeyFilter,
       KeyFilterMode::Prefix,
       1,
       true,
       {
           "SELECT * FROM [items] WHERE [Name]=? ORDER BY [Name] DESC,[Stamp] DESC LIMIT 5",
           "SELECT * FROM [items] WHERE [Name]=? ORDER BY [Name] DESC,[Stamp] DESC LIMIT 5",
           "SELECT TOP 5 * FROM [items] WITH (UPDLOCK,HOLDLOCK) WHERE [Name]=? ORDER BY [Name] "
           "DESC,[Stamp] DESC",
           "SELECT * FROM `items` WHERE `Name`=? ORDER BY `Name` DESC,`Stamp` DESC LIMIT 5 "
           "FOR UPDATE",
       }},
  };
  CNamingDatabase database;
  CItemsTable table(database);
  ASSERT_TRUE(table.Open());
  for (const TCase& c : cases) {
    for (std::size_t d = 0; d < kDialects.size(); ++d) {
      EXPECT_EQ(CSQLGenerator(kDialects[d])
                    .BuildSelect(table, c.Mode, kItemsByNameStamp, 5, c.Kind, c.FilterFields, true,
                                 c.Reverse),
                c.Expected[d])
          << "mode " << static_cast<int>(c.Mode) << " dialect " << d;
    }
  }
  // The lock does not depend on a row limit or a condition: a scan of the whole table with limit 0
  // still carries the hint.
  EXPECT_EQ(
      CSQLGenerator(SqlDialect::SQLServer)
          .BuildSelect(table, SeekMode::AllUpward, kItemsById, 0, KeyFilterMode::None, 0, true),
      "SELECT * FROM [items] WITH (UPDLOCK,HOLDLOCK) ORDER BY [ID]");
  EXPECT_EQ(CSQLGenerator(SqlDialect::MySQL)
                .BuildSelect(table, SeekMode::AllUpward, kItemsById, 0, KeyFilterMode::None, 0, true),
            "SELECT * FROM `items` ORDER BY `ID` FOR UPDATE");
  EXPECT_EQ(
      CSQLGenerator(SqlDialect::MySQL)
          .BuildSelect(table, SeekMode::AllUpward, kItemsById, 0, KeyFilterMode::None, 0, false),
      "SELECT * FROM `items` ORDER BY `ID`");
}

TEST(CSQLGeneratorTest, StoredProcedureCallsByParameterCount) {
  // The call is made of the schema prefix, "S_", the prefixed table name and the procedure name,
  // giving "dbo.S_repo_itemsAll". Because the prefix is part of it, two sets of tables in one
  // schema get separate procedures.
  CNamingDatabase database(TNaming{"repo_", "dbo.", false, ""});
  CItemsTable table(database);
  ASSERT_TRUE(table.Open());
  struct TCase {
    std::int32_t Index;
    const char* Expected;
  };
  // The parameter count comes from the entry's field count, from 0 to 3. Without parameters the
  // brackets are left out altogether.
  const TCase cases[] = {
      {kItemsProcAll, "{CALL dbo.S_repo_itemsAll}"},
      {kItemsProcName, "{CALL dbo.S_repo_itemsByName(?)}"},
      {kItemsProcNameStamp, "{CALL dbo.S_repo_itemsByNameStamp(?,?)}"},
      {kItemsProcThree, "{CALL dbo.S_repo_itemsByThree(?,?,?)}"},
  };
  // Both dialects use the call syntax. The limit of 10 and the lock flag are passed on purpose:
  // neither can be applied to a procedure call, and neither may leave anything in the text.
  for (const SqlDialect dialect : {SqlDialect::SQLServer, SqlDialect::ODBC}) {
    CSQLGenerator generator(dialect);
    for (const TCase& c : cases) {
      EXPECT_EQ(
          generator.BuildSelect(table, SeekMode::Equal, c.Index, 10, KeyFilterMode::None, 0, true),
          c.Expected);
    }
    // Four parameters is one more than a call can have, so the build is refused. SQLite accepts
    // the same entry further down, because there the body is run as text and not called.
    EXPECT_EQ(RefusalOf([&] {
                generator.BuildSelect(table, SeekMode::Equal, kItemsProcFour, 0,
                                      KeyFilterMode::None, 0, false);
              }),
              "Database error: Table:[repo_items] Error: Incorrect number of Stored Procedure "
              "parameters");
  }
  // A hostile schema prefix or table name never reaches the call.
  CNamingDatabase hostile(TNaming{"x(); DROP TABLE y; --", "dbo.", false, ""});
  CItemsTable hostileTable(hostile);
  ASSERT_TRUE(hostileTable.Open());
  EXPECT_EQ(RefusalOf([&] {
              CSQLGenerator(SqlDialect::SQLServer)
                  .BuildSelect(hostileTable, SeekMode::Equal, kItemsProcName, 0,
                               KeyFilterMode::None, 0, false);
            }),
            RefusedNameText("x(); DROP TABLE y; --items"));
  // The prefix is given with its dot, and the message shows "dbo;x" without it. So the dot is
  // taken off as a separator before the schema name is checked; otherwise the valid prefix "dbo."
  // would be refused too.
  CNamingDatabase badSchema(TNaming{"", "dbo;x.", false, ""});
  CItemsTable badSchemaTable(badSchema);
  ASSERT_TRUE(badSchemaTable.Open());
  EXPECT_EQ(RefusalOf([&] {
              CSQLGenerator(SqlDialect::SQLServer)
                  .BuildSelect(badSchemaTable, SeekMode::Equal, kItemsProcName, 0,
                               KeyFilterMode::None, 0, false);
            }),
            RefusedNameText("dbo;x"));
}

// MySQL holds no procedures: it runs the text statement by statement, each "@pN" a "?" bound to
// key field N-1 in the order of the "?"s, and LIKE as SQLite's (letters in either case, no
// escape character: "|" is made the escape and doubled in the pattern).
TEST(CSQLGeneratorTest, MySQLRunsTheProcedureTextStatementByStatement) {
  // The prefix "r_" replaces "@prefix" in the bodies, inside brackets as well as outside, and each
  // resulting name comes out in backticks.
  CNamingDatabase database(TNaming{"r_", "", false, ""});
  CNotesTable table(database);
  ASSERT_TRUE(table.Open());
  CSQLGenerator generator(SqlDialect::MySQL);
  using Statements = std::vector<std::pair<std::string, std::vector<std::int32_t>>>;
  // Turns the generator's statements into pairs of text and parameter list, so that one comparison
  // covers the text, the number of statements and the binding order.
  const auto statements = [&](std::int32_t index) {
    Statements list;
    for (const auto& statement : generator.BuildProcedureStatements(table, kNotesIndexes[index]))
      list.emplace_back(statement.Text, statement.Parameters);
    return list;
  };
  // The list gives positions in the key, not field numbers of the table: "Like" is defined over
  // fields 2 and 3, yet its three question marks bind 0, 1 and 1. "@p2" occurs twice and so is
  // bound twice. The backslash in the literal is doubled because MySQL, by default, reads a single
  // one as an escape.
  EXPECT_EQ(statements(1),
            (Statements{{"SELECT * FROM `r_notes` WHERE (`C` = ? OR "
                         "CHAR_LENGTH(REPLACE(?,CHAR(0),'')) = 0) AND LOWER(Note) LIKE "
                         "REPLACE(LOWER(?),'|','||') ESCAPE '|' AND LOWER(Note) NOT LIKE "
                         "REPLACE(LOWER('a\\\\b''%'),'|','||') ESCAPE '|' ORDER BY "
                         "`r_notes`.`A`",
                         {0, 1, 1}}}));
  // The row count moves from TOP at the front to LIMIT at the end, so its parameter moves too: the
  // list is 1 then 0, though "@p1" came first in the source text. "MAX (A)" loses its space, since
  // MySQL by default does not accept one between an aggregate's name and its bracket. The newline
  // at the end adds no further statement.
  EXPECT_EQ(statements(2),
            (Statements{{"DELETE FROM `r_notes` WHERE A = ?", {1}},
                        {"DELETE FROM `r_links` WHERE B = ? AND C = ?", {0, 0}},
                        {"SELECT * FROM `r_notes` WHERE B = ? AND A = (SELECT MAX(A) FROM "
                         "`r_notes`) LIMIT ?",
                         {1, 0}}}));
  // The rows come from the last statement.
  EXPECT_EQ(generator.BuildSelect(table, SeekMode::Equal, 2, 0, KeyFilterMode::None, 0, false),
            statements(2).back().first);
}

TEST(CSQLGeneratorTest, SQLiteRunsTheProcedureBodyWithNumberedParameters) {
  CNamingDatabase database;
  CItemsTable table(database);
  ASSERT_TRUE(table.Open());
  CSQLGenerator generator(SqlDialect::SQLite);
  const auto select = [&](std::int32_t index) {
    return generator.BuildSelect(table, SeekMode::Equal, index, 0, KeyFilterMode::None, 0, false);
  };
  // The numbered form "?1" lets one bound value serve both places, so unlike MySQL the caller
  // binds each key field once. This is the SQLite body; the SQL Server one has no length test.
  EXPECT_EQ(select(kItemsProcName), "SELECT * FROM items WHERE Name = ?1 OR length(?1) = 0");
  // Without a SQLite body the SQL Server one serves.
  EXPECT_EQ(select(kItemsProcAll), "SELECT * FROM items WHERE ID > 0");
  EXPECT_EQ(select(kItemsProcNameStamp), "SELECT * FROM items WHERE Name = ?1 AND Stamp = ?2");
  // This body mentions just the fourth parameter. It must stay "?4", because a plain "?" would
  // become the first parameter and take the value of the wrong key field.
  EXPECT_EQ(select(kItemsProcFour), "SELECT * FROM items WHERE ID = ?4");
  EXPECT_EQ(generator.GetStatement(), "SELECT * FROM items WHERE ID = ?4");
}

// ---- INSERT, UPDATE, DELETE -------------------------------------------------------------------

TEST(CSQLGeneratorTest, RowStatementsByDialect) {
  CNamingDatabase database;
  CItemsTable items(database);
  CLinksTable links(database);
  ASSERT_TRUE(items.Open());
  ASSERT_TRUE(links.Open());
  // With false as the second argument the id is an ordinary column whose value the caller
  // supplies, so all four fields appear. With true, as further down, it is left out and the
  // database assigns it.
  const PerDialect insert = {
      "INSERT INTO [items] ([ID],[Name],[Stamp],[Note]) VALUES (?,?,?,?)",
      "INSERT INTO [items] ([ID],[Name],[Stamp],[Note]) VALUES (?,?,?,?)",
      "INSERT INTO [items] ([ID],[Name],[Stamp],[Note]) VALUES (?,?,?,?)",
      "INSERT INTO `items` (`ID`,`Name`,`Stamp`,`Note`) VALUES (?,?,?,?)",
  };
  // The question marks of SET come before those of WHERE, so the new values are bound first and
  // the key fields after them. Key fields are never set: the statement finds a row by its key and
  // cannot move it to another.
  const PerDialect update = {
      "UPDATE [links] SET [Note]=? WHERE [A]=? AND [B]=? AND [C]=?",
      "UPDATE [links] SET [Note]=? WHERE [A]=? AND [B]=? AND [C]=?",
      "UPDATE [links] SET [Note]=? WHERE [A]=? AND [B]=? AND [C]=?",
      "UPDATE `links` SET `Note`=? WHERE `A`=? AND `B`=? AND `C`=?",
  };
  const PerDialect remove = {
      "DELETE FROM [links] WHERE [A]=? AND [B]=? AND [C]=?",
      "DELETE FROM [links] WHERE [A]=? AND [B]=? AND [C]=?",
      "DELETE FROM [links] WHERE [A]=? AND [B]=? AND [C]=?",
      "DELETE FROM `links` WHERE `A`=? AND `B`=? AND `C`=?",
  };
  const PerDialect importInsert = {
      "INSERT INTO [links] ([A],[Note]) VALUES (?,?)",
      "INSERT INTO [links] ([A],[Note]) VALUES (?,?)",
      "INSERT INTO [links] ([A],[Note]) VALUES (?,?)",
      "INSERT INTO `links` (`A`,`Note`) VALUES (?,?)",
  };
  for (std::size_t d = 0; d < kDialects.size(); ++d) {
    CSQLGenerator generator(kDialects[d]);
    EXPECT_EQ(generator.BuildInsert(items, false), insert[d]) << d;
    EXPECT_EQ(generator.BuildUpdate(links), update[d]) << d;
    EXPECT_EQ(generator.BuildDelete(links), remove[d]) << d;
    EXPECT_EQ(generator.GetStatement(), remove[d]);
    // This insert works from a field list alone, without a table object, and names just the two
    // fields it is given. Values are bound in the order of that list.
    EXPECT_EQ(generator.BuildImportInsert(
                  "links", SchemaFields({{"A", FieldType::UInt32}, {"Note", FieldType::String2}})),
              importInsert[d])
        << d;
  }
  // The ODBC peers leave the id of an auto-increment table to the database and read it back.
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLServer).BuildInsert(items, true),
            "INSERT INTO [items] ([Name],[Stamp],[Note]) VALUES (?,?,?); SELECT @@IDENTITY;");
  EXPECT_EQ(CSQLGenerator(SqlDialect::MySQL).BuildInsert(items, true),
            "INSERT INTO `items` (`Name`,`Stamp`,`Note`) VALUES (?,?,?); SELECT @@IDENTITY;");
  // Where MariaDB answers it, the insert itself answers the id.
  EXPECT_EQ(CSQLGenerator(SqlDialect::MySQL).BuildInsertReturningId(items),
            "INSERT INTO `items` (`Name`,`Stamp`,`Note`) VALUES (?,?,?) RETURNING `ID`");
  // Update and delete find the row by the primary key, in key order.
  EXPECT_EQ(CSQLGenerator(SqlDialect::SQLite).BuildUpdate(items),
            "UPDATE [items] SET [Name]=?,[Stamp]=?,[Note]=? WHERE [ID]=?");
}

TEST(CSQLGeneratorTest, RowStatementsQuoteAQualifiedTableName) {
  // GetName now gives "dbo.repo_links". It must be split at the dot and quoted in two parts;
  // "[dbo.repo_links]" would be a single name containing a dot.
  CNamingDatabase database(TNaming{"repo_", "dbo.", true, ""});
  CLinksTable links(database);
  ASSERT_TRUE(links.Open());
  CSQLGenerator generator(SqlDialect::SQLServer);
  EXPECT_EQ(generator.BuildDelete(links),
            "DELETE FROM [dbo].[repo_links] WHERE [A]=? AND [B]=? AND [C]=?");
  EXPECT_EQ(generator.BuildSelect(links, SeekMode::AllUpward, 1, 0, KeyFilterMode::None, 0, false),
            "SELECT * FROM [dbo].[repo_links] ORDER BY [C]");
}

TEST(CSQLGeneratorTest, RowStatementsRefuseABadTableName) {
  // Each name breaks another rule: characters outside the alphabet, a closing bracket, an empty
  // part between two dots, and too great a length. "dbo..x" matters because a qualified name is
  // allowed here, so each part has to be checked for being empty.
  const std::string hostileNames[] = {"x; DROP TABLE y", "a]b", "dbo..x", std::string(600, 'x')};
  for (const std::string& name : hostileNames) {
    // The forced name makes the opened table report the bad text as its own name, so the generator
    // meets it through the table and not as an argument.
    CNamingDatabase database(TNaming{"", "", false, name});
    CLinksTable links(database);
    ASSERT_TRUE(links.Open());
    for (const SqlDialect dialect : kDialects) {
      CSQLGenerator generator(dialect);
      std::vector<std::string> extra;
      const std::function<void()> builds[] = {
          [&] {
            generator.BuildSelect(links, SeekMode::Equal, 0, 0, KeyFilterMode::None, 0, false);
          },
          [&] { generator.BuildInsert(links, false); },
          [&] { generator.BuildUpdate(links); },
          [&] { generator.BuildDelete(links); },
          [&] { generator.BuildCreateTable(links, name, "k", extra); },
      };
      for (const auto& build : builds) {
        // Looks just for the fixed part of the message, because the display form differs from name
        // to name, the long one being cut. If nothing is thrown, RefusalOf returns a text without
        // this phrase and the check fails.
        EXPECT_NE(RefusalOf(build).find("Name not allowed in an SQL statement"), std::string::npos)
            << name.substr(0, 20);
      }
      EXPECT_EQ(generator.GetStatement(), "");
    }
  }
  // A closed table has no name.
  CNamingDatabase database;
  // Never opened on purpose. The generator finds an empty name and refuses it like any other bad
  // name, so a table that is not open cannot produce a statement with a gap where the name
  // belongs.
  CLinksTable closed(database);
  EXPECT_EQ(RefusalOf([&] { CSQLGenerator(SqlDialect::SQLite).BuildDelete(closed); }),
            RefusedNameText(""));
}

// ---- every statement of the catalogue on a real SQLite database -------------------------------

class CSqliteDatabase {
 public:
  // Every object has an in-memory database of its own, empty at the start and gone when the object
  // is destroyed. The tests can therefore create the same table names in two of them without a
  // clash.
  CSqliteDatabase() {
    if (sqlite3_open(":memory:", &m_db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  }
  // SQLite does not close a connection that still has unfinalized statements. Both compile paths
  // finalize theirs before they return, so nothing is left open at this point.
  ~CSqliteDatabase() { sqlite3_close(m_db); }
  // A copy would hold the same handle, and both destructors would close it.
  CSqliteDatabase(const CSqliteDatabase&) = delete;
  CSqliteDatabase& operator=(const CSqliteDatabase&) = delete;

  // The text compiles as exactly one statement (nothing but blanks after it).
  testing::AssertionResult Prepares(const std::string& sql) { return Compile(sql, false); }
  // The same, and the statement runs to its end.
  testing::AssertionResult Runs(const std::string& sql) { return Compile(sql, true); }
  // Each statement of a text of one or more compiles, in turn (a procedure query runs them so).
  testing::AssertionResult PreparesEach(const std::string& sql) {
    // Offset of the next statement within the text. SQLite compiles one statement per call and
    // returns a pointer just behind it, which becomes the new offset. For "A;B" the first call
    // ends after the semicolon and the second starts at B.
    std::size_t start = 0;
    while (start < sql.size()) {
      // SQLite reports where the statement it compiled ends; the next one starts there.
      sqlite3_stmt* statement = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(m_db, sql.c_str() + start, static_cast<int>(sql.size() - start + 1),
                             &statement, &tail) != SQLITE_OK) {
        return testing::AssertionFailure() << sqlite3_errmsg(m_db) << " in: " << sql;
      }
      // The statement is compiled but not run, so a procedure that deletes rows or needs values
      // leaves the tables untouched. If just blanks were left, SQLite returns a null statement,
      // which sqlite3_finalize accepts.
      sqlite3_finalize(statement);
      ++m_checked;
      const auto end = static_cast<std::size_t>(tail - sql.c_str());
      // Guards the loop: if SQLite consumed nothing, the offset would stay where it is and the
      // loop would never end.
      if (end <= start) return testing::AssertionFailure() << "no progress in: " << sql;
      start = end;
    }
    return testing::AssertionSuccess();
  }

  std::int32_t Checked() const { return m_checked; }

 private:
  testing::AssertionResult Compile(const std::string& sql, bool run) {
    ++m_checked;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size() + 1), &statement,
                           &tail) != SQLITE_OK) {
      return testing::AssertionFailure() << sqlite3_errmsg(m_db) << " in: " << sql;
    }
    // Created as soon as compiling has succeeded, so every return below finalizes the statement.
    // The failure branch above needs no cleanup, because SQLite sets the pointer to null when it
    // reports an error.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(statement, sqlite3_finalize);
    // SQLite reports success for an empty text or one holding nothing but blanks or a comment.
    // Without this test, a generator that returned an empty string would pass.
    if (statement == nullptr) return testing::AssertionFailure() << "no statement in: " << sql;
    // SQLite ignores whatever follows the first statement, so leftover text would go unnoticed. A
    // space, newline or tab may follow; anything else means the text holds more than one
    // statement.
    for (; *tail != '\0'; ++tail) {
      if (*tail != ' ' && *tail != '\n' && *tail != '\t') {
        return testing::AssertionFailure() << "text after the statement: " << sql;
      }
    }
    // One step must finish the statement. That fits CREATE TABLE and CREATE INDEX; a SELECT that
    // returned a row would answer SQLITE_ROW and count as a failure here.
    if (run && sqlite3_step(statement) != SQLITE_DONE) {
      return testing::AssertionFailure() << sqlite3_errmsg(m_db) << " running: " << sql;
    }
    return testing::AssertionSuccess();
  }

  sqlite3* m_db = nullptr;
  std::int32_t m_checked = 0;
};

// The catalogue tables as the SQLite back end keeps them.
void CreateSchemaCatalogue(CSqliteDatabase& database) {
  // SQLite resolves table and column names when it compiles, so these tables must exist before any
  // catalogue statement is prepared. A failed ASSERT leaves this helper alone; the calling test
  // goes on and then fails at its first catalogue statement.
  ASSERT_TRUE(database.Runs(
      "CREATE TABLE korvan_schema_tables (name VARCHAR(32), isbinary TINYINT, isautoinc TINYINT, "
      "PRIMARY KEY (name))"));
  ASSERT_TRUE(database.Runs(
      "CREATE TABLE korvan_schema_fields (tbname VARCHAR(32), fieldno TINYINT, name VARCHAR(32), "
      "type TINYINT, options INT, PRIMARY KEY (tbname, fieldno))"));
  ASSERT_TRUE(database.Runs(
      "CREATE TABLE korvan_schema_indexes (tbname VARCHAR(32), indexno TINYINT, duplicates "
      "TINYINT, fldcount TINYINT, fld0 TINYINT, fld1 TINYINT, fld2 TINYINT, fld3 TINYINT, fld4 "
      "TINYINT, fld5 TINYINT, fld6 TINYINT, fld7 TINYINT, PRIMARY KEY (tbname, indexno))"));
}

// Every SELECT an iterator peer can ask for on every index of the table, with and without a
// row limit and a key filter of each kind and length; the procedure queries; the row writes.
void CheckRowStatements(CSqliteDatabase& database, CSQLGenerator& generator, CTable& table) {
  // Every table of the catalogue must exist in the database by now, since a procedure query may
  // read tables other than the one being checked.
  const TIndexEntry* indexes = table.GetIndexes();
  for (std::int32_t index = 0; index < CountIndexEntries(indexes); ++index) {
    const TIndexEntry& entry = indexes[index];
    // Kinds and filter lengths matter for mode 8 alone; for the other modes the breaks below leave
    // one pass per limit. An ordinary index of three fields thus gets 8 x 2 = 16 statements from
    // modes 0 to 7 and 2 x 3 x 3 = 18 from mode 8, 34 in all.
    for (std::int32_t mode = 0; mode <= 8; ++mode) {
      for (const std::uint32_t limit : {0U, 10U}) {
        for (const KeyFilterMode kind :
             {KeyFilterMode::Prefix, KeyFilterMode::Upward, KeyFilterMode::Downward}) {
          // Taking at least 1 keeps an entry without fields, such as a procedure with no
          // parameters, from being skipped: the loop still runs once and builds its statement.
          for (std::int32_t count = 1; count <= std::max<std::int32_t>(entry.FieldCount, 1);
               ++count) {
            const std::string select = generator.BuildSelect(table, static_cast<SeekMode>(mode),
                                                             index, limit, kind, count, false);
            // A procedure body may hold several statements and is compiled piece by piece. A
            // select on an ordinary index must be exactly one statement, so it gets the stricter
            // check.
            EXPECT_TRUE(IsStoredProcedureIndex(entry) ? database.PreparesEach(select)
                                                      : database.Prepares(select))
                << table.GetName() << " index " << index;
            // Leaves just the loop over filter lengths. The same condition is repeated after it to
            // leave the loop over kinds as well; without the second break each select would be
            // checked three times.
            if (IsStoredProcedureIndex(entry) || mode != 8) break;
          }
          if (IsStoredProcedureIndex(entry) || mode != 8) break;
        }
      }
    }
  }
  // Views are read, never written; they have no primary key to find a row by.
  if (!table.GetDescriptor().IsView) {
    EXPECT_TRUE(database.Prepares(generator.BuildInsert(table, false))) << table.GetName();
    EXPECT_TRUE(database.Prepares(generator.BuildUpdate(table))) << table.GetName();
    EXPECT_TRUE(database.Prepares(generator.BuildDelete(table))) << table.GetName();
  }
  for (auto build :
       {&CSQLGenerator::BuildSelectSchemaTable, &CSQLGenerator::BuildDeleteSchemaTable,
        &CSQLGenerator::BuildDeleteSchemaFields, &CSQLGenerator::BuildDeleteSchemaIndexes,
        &CSQLGenerator::BuildCountSchemaFields, &CSQLGenerator::BuildCountSchemaIndexes}) {
    EXPECT_TRUE(database.Prepares((generator.*build)(table.GetTableName(), "")));
  }
}

TEST(CSQLGeneratorTest, EverySQLiteStatementOfTheCatalogueCompiles) {
  // Declared before the tables and so destroyed after them, because the tables are created against
  // it.
  CFakeBackEnd fake;
  std::vector<std::unique_ptr<CTable>> tables;
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    // The table objects are kept in a vector, since they are needed three times: to create the
    // schema, to check the statements and to restore into the second database.
    tables.push_back(entry.CreateTable(fake));
    ASSERT_TRUE(tables.back()->Open()) << entry.StoredName;
  }
  ASSERT_FALSE(tables.empty());
  CSQLGenerator generator(SqlDialect::SQLite);

  // The constant schemas, as the SQLite table peers create them. Views are created as tables
  // here so that the statements on them and the procedure queries that read them compile.
  CSqliteDatabase database;
  // Has to come before the inserts just below, which SQLite compiles against the columns of these
  // tables. The number of question marks is checked at the same moment.
  CreateSchemaCatalogue(database);
  ASSERT_TRUE(database.Prepares(generator.BuildInsertSchemaTable("")));
  ASSERT_TRUE(database.Prepares(generator.BuildInsertSchemaField("")));
  ASSERT_TRUE(database.Prepares(generator.BuildInsertSchemaIndex("")));
  for (const auto& table : tables) {
    std::vector<std::string> extra;
    // Run and not just compiled, because later statements need the tables to exist. An ASSERT
    // stops at the first failure, as every statement on a table that was not created would
    // otherwise add an error of its own.
    ASSERT_TRUE(database.Runs(generator.BuildCreateTable(*table, "", "", extra)));
    for (const std::string& statement : extra) ASSERT_TRUE(database.Runs(statement));
  }
  // The revision-data stores of a repository, in both layouts, with their fragment stores and
  // SQLite's separate store of fragment data (procedure queries read them too).
  for (const char* name : {"revision", "revdelta", "fwddelta", "issfiledata", "taskfiledata",
                           "shelvefiledata", "precdata"}) {
    // Both layouts use the given name for their table, so the older one needs another name to
    // stand beside the newer. Each round creates four tables: "revision", "revision_old",
    // "revision_frags" and "revision_blobs" for the first name.
    const std::string old = std::string(name) + "_old";
    EXPECT_TRUE(database.Runs(generator.BuildCreateBinaryTable(name, true)));
    EXPECT_TRUE(database.Runs(generator.BuildCreateBinaryTable(old, false)));
    EXPECT_TRUE(database.Runs(generator.BuildCreateFragmentTable(name)));
    EXPECT_TRUE(database.Runs(generator.BuildCreateBlobTable(std::string(name) + "_blobs")));
  }
  // A loop of its own, after all creation is done. Checking each table right after creating it
  // would fail for a procedure query that reads a table created later.
  for (const auto& table : tables) CheckRowStatements(database, generator, *table);

  // The same schemas read back from a catalogue or a dump, and the rows restored into them.
  CSqliteDatabase restored;
  for (const auto& table : tables) {
    CArray<TSchemaField> fields = SchemaFieldsOf(*table);
    std::vector<std::string> extra;
    // The field array is passed by reference and may come back with changed names. The import
    // insert below uses the same array, so its columns match the table that was actually created.
    ASSERT_TRUE(restored.Runs(
        generator.BuildCreateTableFromSchema(table->GetName(), fields, SchemaIndexesOf(*table),
                                             table->GetDescriptor().AutoIncrement, extra)));
    // For tables without auto-increment this list also holds the unique index over the key fields,
    // so running it shows that SQLite accepts that index beside the primary key constraint.
    for (const std::string& statement : extra) ASSERT_TRUE(restored.Runs(statement));
    EXPECT_TRUE(restored.Prepares(generator.BuildImportInsert(table->GetName(), fields)));
  }

  // Enough statements went through to cover every table many times over.
  EXPECT_GT(database.Checked(), static_cast<std::int32_t>(tables.size()) * 20);
}

}  // namespace
}  // namespace KORVAN::VDB::Test
