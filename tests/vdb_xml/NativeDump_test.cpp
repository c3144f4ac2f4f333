// The dump and the restore over native databases: the round trip native -> XML -> native ->
// XML (and SQLite -> XML -> native -> XML), the native backup's real dump, and the native
// table-directory walk's edge cases, set up on the engine level.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vcm/CRecordBuffer.h"
#include "vdb/CTableExportPeer.h"
#include "vdb/TableSchema.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_native/NativeCatalogue.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::DumpTest {
namespace {

using KORVAN::Test::TempDir;

// The cast is unchecked, so the database must have come from a type=native connection; with an
// SQLite one the behaviour is undefined. The reference points at the engine behind that database
// object, and the tests use it only while the object lives.
TDB::CDatabase& EngineOf(CDatabase& database) {
  return *static_cast<CDatabaseNative&>(database).GetEngine();
}

// The connection string of a native database at `base`, as a repository opens it.
std::string NativeConnection(const std::filesystem::path& base, const std::string& extra = "") {
  // The path is quoted so that characters with a meaning in connection strings stay part of it.
  // The extra text is appended as it stands and must therefore bring its own leading semicolon, as
  // in ";create=1".
  return "type=native;path=" + QuoteConnectionValue(base.string()) + ";logtableops=1;logbindata=1" +
         extra;
}

std::unique_ptr<CDatabase> OpenNative(const std::filesystem::path& base,
                                      const std::string& extra = "") {
  // Creation is put in front of the caller's extra text, so ";nobinaries=1" yields a string ending
  // in ";create=1;nobinaries=1". The round-trip tests also use this to open the database that a
  // restore has already written.
  return CDatabase::CreateFromConnectionString(NativeConnection(base, ";create=1" + extra));
}


// The number in LogSerialNo="..." of a dump.
std::uint32_t DumpLogSerial(const std::string& document) {
  const std::string attribute = "LogSerialNo=\"";
  const std::size_t at = document.find(attribute);
  // A dump without the attribute answers 0 and cannot be told from one with serial 0, so a test
  // that wants to prove the attribute is there has to expect another number.
  if (at == std::string::npos) return 0;
  // The conversion stops at the first character that is no digit, so the closing quote and the
  // rest of the document need not be cut off: from 41"> it takes 41. It throws when no digit
  // follows the attribute.
  return static_cast<std::uint32_t>(std::stoul(document.substr(at + attribute.size())));
}

TEST(NativeDumpTest, ADumpRestoredIntoANewDatabaseAndDumpedAgainIsTheSame) {
  TempDir folder;
  {
    // The block destroys the source database before the restore starts, so from here on only the
    // dump file carries its content.
    const std::unique_ptr<CDatabase> source = OpenNative(folder / "a");
    ASSERT_NE(source, nullptr);
    FillDatabase(*source);
    // A number other than 0 is needed here, since DumpLogSerial answers 0 for a missing attribute;
    // 41 in the dump and in the restored database can only have travelled from this call.
    source->SetLogSerialNo(41);
    CXMLExport dump(*source);
    // The name is given without ".gz" and the file is read back as a.xml.gz, while the second dump
    // names b.xml.gz in full and is found under just that name. Both spellings are thus exercised.
    ASSERT_TRUE(dump.Run((folder / "a.xml").string(), ""));
    EXPECT_EQ(dump.GetSkippedCount(), 0u);
  }
  CXMLImport restore;
  // The target does not exist yet and its connection string has no create=1, unlike the one
  // OpenNative builds, so the restore has to bring the database into being by itself.
  ASSERT_TRUE(restore.ImportFile((folder / "a.xml.gz").string(), NativeConnection(folder / "b")));
  EXPECT_EQ(restore.GetSkippedCount(), 0u);

  const std::unique_ptr<CDatabase> restored = OpenNative(folder / "b");
  ASSERT_NE(restored, nullptr);
  ASSERT_TRUE(CXMLExport(*restored).Run((folder / "b.xml.gz").string(), ""));
  const std::string first = ReadGzip(folder / "a.xml.gz");
  const std::string second = ReadGzip(folder / "b.xml.gz");
  // ReadGzip answers an empty string for a file it cannot open, so two missing files would compare
  // equal without this check.
  ASSERT_FALSE(first.empty());
  // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both documents on a
  // difference, and the sample revisions alone hold more than 150 KiB.
  EXPECT_TRUE(first == second) << "the second dump differs from the first";
  // Every sample revision is in it, the one over 64 KiB included.
  for (const TRevision& revision : SampleRevisions()) {
    // The three attributes are searched as one piece, so their order and spacing count. The first
    // sample gives <Record ID="7" StreamID="1" Revision="1", and the closing quote keeps revision
    // 1 from matching 10.
    EXPECT_NE(first.find("<Record ID=\"" + std::to_string(revision.FileId) + "\" StreamID=\"" +
                         std::to_string(revision.StreamId) + "\" Revision=\"" +
                         std::to_string(revision.Revision) + "\""),
              std::string::npos)
        << revision.FileId << "/" << revision.Revision;
  }
  EXPECT_EQ(DumpLogSerial(first), 41u);
  EXPECT_EQ(restored->GetLogSerialNo(), 41u);
  // The restored revisions read back byte for byte.
  CBinaryTable table(*restored);
  ASSERT_TRUE(table.Open("revision"));
  for (const TRevision& revision : SampleRevisions()) {
    const auto read = ReadRevision(table, revision.FileId, revision.StreamId, revision.Revision);
    // An absent revision and an empty one are different results: 7/1/2 has no bytes and must come
    // back as an empty vector, not as no value. The assertion also guards the dereference below.
    ASSERT_TRUE(read.has_value()) << revision.FileId << "/" << revision.Revision;
    EXPECT_TRUE(*read == revision.Bytes) << revision.FileId << "/" << revision.Revision;
  }
}

TEST(NativeDumpTest, AnSQLiteDumpRestoredIntoNativeDumpsTheSame) {
  TempDir folder;
  {
    // The source is opened with compatbinaries=1, and the equality with the native dump at the end
    // is checked for this setting only.
    const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a", true);
    ASSERT_NE(source, nullptr);
    FillDatabase(*source);
    ASSERT_TRUE(CXMLExport(*source).Run((folder / "a.xml").string(), ""));
  }
  CXMLImport restore;
  ASSERT_TRUE(restore.ImportFile((folder / "a.xml.gz").string(), NativeConnection(folder / "b")));
  const std::unique_ptr<CDatabase> restored = OpenNative(folder / "b");
  ASSERT_NE(restored, nullptr);
  ASSERT_TRUE(CXMLExport(*restored).Run((folder / "b.xml.gz").string(), ""));
  // The whole documents are compared, the LogSerialNo attribute included, so the serial too has to
  // pass from one back end to the other.
  EXPECT_TRUE(ReadGzip(folder / "a.xml.gz") == ReadGzip(folder / "b.xml.gz"))
      << "the native dump differs from the SQLite one";
}

TEST(NativeDumpTest, ABackupIsTheDatabaseDumpUnderItsNumber) {
  TempDir folder;
  // The writer is installed on the class, not on one database, and must be in place before Backup
  // is called. Nothing here takes it out again, so it stays for later tests in the process; it
  // captures nothing that could go out of scope.
  CDatabaseNative::InstallDumpWriter([](CDatabase& database, const std::string& fileName) {
    return CXMLExport(database).Run(fileName, "");
  });
  const std::unique_ptr<CDatabase> source = OpenNative(folder / "a");
  ASSERT_NE(source, nullptr);
  FillDatabase(*source);
  ASSERT_TRUE(source->Backup((folder / "bk").string(), 3, 0));
  const std::string backup = ReadGzip(folder / "bk_1.xml.gz");
  EXPECT_NE(backup.find("<RevTable Name=\"revision\">"), std::string::npos);
  // The dump ran after the log's rotation: it carries the serial the database has now.
  EXPECT_EQ(DumpLogSerial(backup), source->GetLogSerialNo());
  // This only works because nothing is written between the backup and this dump: the same state
  // must give the same document, whichever way the export was started.
  ASSERT_TRUE(CXMLExport(*source).Run((folder / "now.xml.gz").string(), ""));
  EXPECT_TRUE(backup == ReadGzip(folder / "now.xml.gz"));
}

// ---- the table-directory walk, on tables made on the engine level --------------------------

class NativeExportWalkTest : public ::testing::Test {
 protected:
  // The fixture reads m_extra here, so a derived fixture has to set it in its constructor, which
  // runs before SetUp. If the assertion fails, GoogleTest does not run the test body, so the
  // bodies can use m_database unchecked.
  void SetUp() override {
    m_database = OpenNative(m_folder / "db", m_extra);
    ASSERT_NE(m_database, nullptr);
  }

  TDB::CDatabase& Engine() { return EngineOf(*m_database); }

  // Creates the engine table (committed) and answers its root page.
  std::uint32_t MakeTable(const std::string& name, std::uint16_t options) {
    // Opening the table inside a transaction creates it, and the commit makes it last. The root
    // page answered is what the tests hand to WriteCatalogueRows to tie schema rows to this table.
    auto transaction = TDB::CTransaction::Begin(Engine());
    TDB::CBTreeTable table(Engine(), name, options);
    const std::uint32_t root = table.Open(transaction.get());
    transaction->Commit();
    return root;
  }

  void AddRow(const std::string& name, std::uint16_t options, VCM::CRecordBuffer key,
              const VCM::CRecordBuffer& data) {
    auto transaction = TDB::CTransaction::Begin(Engine());
    TDB::CBTreeTable table(Engine(), name, options);
    table.Open(transaction.get());
    {
      TDB::CTablePosition position(table, transaction.get());
      table.AddRecord(&position, position.page, key, data, false);
    }
    transaction->Commit();
  }

  // A revision row whose chain is empty.
  void AddRevisionRow(const std::string& name, std::uint32_t fileId, std::uint32_t revision) {
    // The key is file, stream and revision in this order. The stream is fixed at 1, so two rows of
    // one file differ in the revision alone, as 4/1/1 and 4/1/2 do.
    VCM::CRecordBuffer key;
    key.WriteUInt32(fileId);
    key.WriteUInt32(1);
    key.WriteUInt32(revision);
    VCM::CRecordBuffer data;
    data.WriteUInt64(0);
    data.WriteUInt32(0);
    AddRow(name, TDB::CBTreeTable::kNoAddOperation, key, data);
  }

  // Both tables have to exist before a walk can list anything, so every test but the one about
  // their absence starts with this call.
  void MakeCatalogue() {
    MakeTable("$schema", 0);
    MakeTable("$indexes", 0);
  }

  // Members are destroyed in reverse order, so the database declared below is closed before the
  // folder that holds its files goes away.
  TempDir m_folder;
  std::string m_extra;
  std::unique_ptr<CDatabase> m_database;
  // The walk fills these two arrays on each call. They are shared between the calls of a test, so
  // definitions left from an earlier table would show.
  CArray<TSchemaField> m_fields;
  CArray<TSchemaIndex> m_indexes;
};

TEST_F(NativeExportWalkTest, AMissingCatalogueTableIsLoggedAndEndsTheWalk) {
  struct Case {
    const char* present;  // the catalogue table made before the walk, or null
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "Database does not have a schema table"},
      {"$schema", "Database does not have an index table"},
  };
  for (const Case& c : cases) {
    // The cases build on one another in one database: the first runs with neither table, the
    // second adds $schema and so lacks only $indexes. In the other order the schema message could
    // not appear.
    if (c.present != nullptr) MakeTable(c.present, 0);
    CLogCapture log;
    void* state = nullptr;
    std::string name;
    bool revisionTable = false;
    CTableExportPeer* peer = nullptr;
    EXPECT_FALSE(m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields,
                                                m_indexes));
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(peer, nullptr);
    // Comparing the whole list also proves that nothing else was logged. The capture is made anew
    // in each round, so no line of the first case reaches the second.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.message});
  }
}

TEST_F(NativeExportWalkTest, OnlyTheCatalogueTablesEndTheWalkAtOnce) {
  MakeCatalogue();
  CLogCapture log;
  void* state = nullptr;
  std::string name;
  bool revisionTable = false;
  CTableExportPeer* peer = nullptr;
  EXPECT_FALSE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(peer, nullptr);
  // A walk that has nothing to list returns false with a null state just as the failing one does;
  // the silent log is what tells the two apart.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(NativeExportWalkTest, ARevisionTableWithoutCatalogueRowsComesWithEmptyDefinitions) {
  MakeCatalogue();
  MakeTable("revision", TDB::CBTreeTable::kNoAddOperation);
  // These entries are put in on purpose: the walk has to empty both arrays for a table without
  // catalogue rows instead of leaving what the caller had in them.
  m_fields.Add(TSchemaField{"left over", FieldType::UInt32, 0});
  m_indexes.Add(TSchemaIndex{});
  void* state = nullptr;
  std::string name;
  bool revisionTable = false;
  CTableExportPeer* peer = nullptr;
  ASSERT_TRUE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  // The caller owns the peer, so it is wrapped at once and a failing assertion further down cannot
  // leak it.
  const std::unique_ptr<CTableExportPeer> owned(peer);
  EXPECT_EQ(name, "revision");
  EXPECT_TRUE(revisionTable);
  EXPECT_TRUE(m_fields.IsEmpty());
  EXPECT_TRUE(m_indexes.IsEmpty());
  ASSERT_NE(owned, nullptr);
  EXPECT_FALSE(owned->HasFragments());
  EXPECT_NE(state, nullptr);
  EXPECT_FALSE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  // The state is non-null between two tables and null again after the last, so the caller has
  // nothing to release when the walk has run to its end.
  EXPECT_EQ(state, nullptr);
}

TEST_F(NativeExportWalkTest, TablesComeInNameOrderWithTheirDefinitionsAndRowsInKeyOrder) {
  MakeCatalogue();
  // "item": auto-increment, fields id and name, a unique key on id and a second index on name.
  const std::uint16_t options = TDB::CBTreeTable::kAutoNumber | TDB::CBTreeTable::kCallerKey;
  const std::uint32_t id = MakeTable("item", options);
  // No catalogue rows are written for this table, so it plays the part of the B-tree behind the
  // second index. Its name continues "item" and therefore sorts after it.
  MakeTable("item_1", TDB::CBTreeTable::kCallerKey);
  CArray<TSchemaField> fields;
  fields.Add(TSchemaField{"id", FieldType::UInt32, 0});
  fields.Add(TSchemaField{"name", FieldType::String1, 0x2});
  CArray<TSchemaIndex> indexes;
  TSchemaIndex primary;
  // Index fields are positions in the field array, not names: 0 is id and 1 is name.
  primary.Fields.Add(0);
  indexes.Add(primary);
  TSchemaIndex byName;
  byName.Fields.Add(1);
  byName.Duplicates = 1;
  indexes.Add(byName);
  {
    auto transaction = TDB::CTransaction::Begin(Engine());
    WriteCatalogueRows(Engine(), *transaction, id, fields, indexes);
    TDB::CBTreeTable table(Engine(), "item", options);
    table.Open(transaction.get());
    TDB::CTablePosition position(table, transaction.get());
    // The sequence is set above the highest key added below, which is 20. The expected 30 can thus
    // only be the stored sequence, not a value worked out from the rows, which would be 21.
    table.SetSequence(&position, 30);
    transaction->Commit();
  }
  // The keys go in out of order so that 3, 11, 20 further down proves key order, not insertion
  // order. Each row repeats its key as the first data field: key 20 holds 20 and "n20".
  for (const std::uint32_t key : {20u, 3u, 11u}) {
    VCM::CRecordBuffer keyBytes;
    keyBytes.WriteUInt32(key);
    VCM::CRecordBuffer data;
    data.WriteUInt32(key);
    data.WriteString1("n" + std::to_string(key));
    AddRow("item", options, keyBytes, data);
  }

  void* state = nullptr;
  std::string name;
  // The flag starts as true here and as false in the revision table's test, so in both the
  // expected value must have been set by the walk.
  bool revisionTable = true;
  CTableExportPeer* peer = nullptr;
  ASSERT_TRUE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  std::unique_ptr<CTableExportPeer> owned(peer);
  EXPECT_EQ(name, "item");
  EXPECT_FALSE(revisionTable);
  ASSERT_EQ(m_fields.GetCount(), 2);
  EXPECT_EQ(m_fields[1].Name, "name");
  EXPECT_EQ(m_fields[1].Type, FieldType::String1);
  EXPECT_EQ(m_fields[1].Options, 0x2u);
  ASSERT_EQ(m_indexes.GetCount(), 2);
  EXPECT_EQ(m_indexes[1].Duplicates, 1);
  ASSERT_EQ(m_indexes[1].Fields.GetCount(), 1);
  EXPECT_EQ(m_indexes[1].Fields[0], 1);
  EXPECT_TRUE(owned->UsesAutoInc());
  EXPECT_EQ(owned->GetNextAutoIncValue(), 30u);
  std::vector<std::uint32_t> ids;
  VCM::CRecordBuffer row;
  for (bool more = owned->GetFirstRow(row); more; more = owned->GetNextRow(row)) {
    // One buffer serves all rows, so reading is set back to the start before the id, the first
    // field, is taken.
    row.SetReadPosition(0);
    ids.push_back(row.ReadUInt32());
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 11, 20}));

  // The index B-tree has no catalogue rows: empty definitions, which the dump passes over.
  ASSERT_TRUE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  // The first table's peer is deleted only now, after the walk has moved on, so the walk has to
  // cope with a peer that is still alive.
  owned.reset(peer);
  EXPECT_EQ(name, "item_1");
  EXPECT_TRUE(m_fields.IsEmpty());
  EXPECT_FALSE(owned->UsesAutoInc());
  EXPECT_FALSE(owned->GetFirstRow(row));
  EXPECT_FALSE(
      m_database->GetNextExportTable(state, name, revisionTable, peer, m_fields, m_indexes));
  EXPECT_EQ(state, nullptr);
}

class NativeExportNoBinariesTest : public NativeExportWalkTest {
 protected:
  // This has to happen in the constructor, because the inherited SetUp opens the database with the
  // text.
  NativeExportNoBinariesTest() { m_extra = ";nobinaries=1"; }
};

// Without the binary file no revision can be read: each row is reported with no stream and the
// walk goes on, so the dump counts every revision as left out and fails, and still writes the
// tables after it.
TEST_F(NativeExportNoBinariesTest, AnUnreadableRevisionIsReportedAndTheWalkGoesOn) {
  MakeCatalogue();
  MakeTable("revision", TDB::CBTreeTable::kNoAddOperation);
  AddRevisionRow("revision", 4, 1);
  AddRevisionRow("revision", 4, 2);
  // The name sorts after "revision", so this table reaches the document only if the walk goes on
  // past the unreadable rows.
  const std::uint32_t id = MakeTable("user", TDB::CBTreeTable::kCallerKey);
  CArray<TSchemaField> fields;
  fields.Add(TSchemaField{"id", FieldType::UInt32, 0});
  CArray<TSchemaIndex> indexes;
  TSchemaIndex primary;
  primary.Fields.Add(0);
  indexes.Add(primary);
  {
    auto transaction = TDB::CTransaction::Begin(Engine());
    WriteCatalogueRows(Engine(), *transaction, id, fields, indexes);
    transaction->Commit();
  }
  VCM::CRecordBuffer key;
  key.WriteUInt32(5);
  VCM::CRecordBuffer data;
  data.WriteUInt32(5);
  AddRow("user", TDB::CBTreeTable::kCallerKey, key, data);

  CLogCapture log;
  CXMLExport dump(*m_database);
  // A false result does not mean that there is no file: the document is finished and read back
  // below, and the count of 2 matches the two revision rows.
  EXPECT_FALSE(dump.Run((m_folder / "d.xml.gz").string(), ""));
  EXPECT_EQ(dump.GetSkippedCount(), 2u);
  const std::string document = ReadGzip(m_folder / "d.xml.gz");
  // With both revisions left out the element has no content and is written in its closed form.
  EXPECT_NE(document.find("<RevTable Name=\"revision\"/>"), std::string::npos) << document;
  EXPECT_NE(document.find("<Table Name=\"user\""), std::string::npos);
  EXPECT_NE(document.find(">5</UInt32Data>"), std::string::npos);
}

}  // namespace
}  // namespace KORVAN::VDB::DumpTest
