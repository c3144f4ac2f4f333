// A change's items read with their file and file revision records in one query
// (VDB::CChangeFileQuerySQLite, the exporter's read of a SQLite repository) against the same
// records read item by item: the items walked by their key and each record looked up by its
// key, on a history the repository builder made and a read-only open of its database. Damage
// is done with the sqlite3 shell after the build.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/Files.h"
#include "support/ProgramRuns.h"
#include "support/TempDir.h"
#include "vcm/EBaseException.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/ConnectionString.h"
#include "vdb/TableCSV.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb_sqlite/CChangeFileQuerySQLite.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;
namespace KTest = KORVAN::Test;

// Added, edited, renamed, deleted and folder items; a stream based on another that edits a file
// of its base (its own revisions of it) and adds one; the base going on after the branch.
constexpr const char* kHistory =
    "user alice alice@example.com\n"
    "stream Dev/Main\n"
    "change Dev/Main alice 2024-01-01T10:00:00Z Start\n"
    "  add a.txt \"a\\n\"\n"
    "  add b.txt \"b\\n\"\n"
    "  add c.txt \"c\\n\"\n"
    "  folder docs\n"
    "end\n"
    "change Dev/Main alice 2024-01-02T10:00:00Z Rework\n"
    "  edit a.txt \"a2\\n\"\n"
    "  rename b.txt b2.txt \"b2\\n\"\n"
    "  delete c.txt\n"
    "  add docs/d.txt \"d\\n\"\n"
    "end\n"
    "stream Dev/Side base Dev/Main\n"
    "change Dev/Side alice 2024-01-03T10:00:00Z Side\n"
    "  edit a.txt \"side\\n\"\n"
    "  add e.txt \"e\\n\"\n"
    "  rename b2.txt b3.txt\n"
    "end\n"
    "change Dev/Main alice 2024-01-04T10:00:00Z Main goes on\n"
    "  edit a.txt \"a3\\n\"\n"
    "  delete docs/d.txt\n"
    "  rmfolder docs\n"
    "end\n";

// A record as text: the CSV line of the fields it carries (the fields it leaves out are added
// by the callers).
std::string Describe(const TFieldEntry* fields, const TRecordBase& record) {
  std::string text;
  WriteCSVRecord(fields, record, text);
  return text;
}

class ChangeFileQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path script = m_temp / "history.kvs";
    KTest::WriteFileBytes(script, kHistory);
    KTest::CRepositoryBuilder builder(m_temp / "data", "Repo");
    try {
      builder.Build(KTest::ReadBuildScript(script));
    } catch (const EBaseException& error) {
      FAIL() << error.GetMessageText();
    }
  }

  // Damages the built database with the shell's statements.
  void Damage(const std::string& sql) {
    const KTest::TProgramRun run =
        KTest::RunIn(m_temp.Path(), "sqlite3 data/r_Repo.db " + KTest::ShellQuote(sql));
    ASSERT_EQ(run.Status, 0) << run.Err;
  }

  // Opens the repository database read-only, as the exporter does, with the tables the query
  // reads.
  void OpenReadOnly() {
    m_database = CDatabase::CreateFromConnectionString(
        "type=sqlite;path=" + QuoteConnectionValue((m_temp / "data" / "r_Repo").string()) +
        ";readonly=1");
    ASSERT_NE(m_database, nullptr);
    m_items = std::make_unique<CChangeItemTable>(*m_database);
    m_files = std::make_unique<CFileTable>(*m_database);
    m_revisions = std::make_unique<CFileRevTable>(*m_database);
    m_changes = std::make_unique<CChangeTable>(*m_database);
    m_streams = std::make_unique<CStreamTable>(*m_database);
    for (CTable* table : std::vector<CTable*>{m_items.get(), m_files.get(), m_revisions.get(),
                                              m_changes.get(), m_streams.get()})
      ASSERT_TRUE(table->Open());
  }

  std::vector<TChangeRecord> Changes() {
    std::vector<TChangeRecord> changes;
    CIterator iterator(m_changes.get(), 0);
    TChangeRecord change;
    for (bool found = iterator.GetFirst(change); found; found = iterator.GetNext(change))
      changes.push_back(change);
    return changes;
  }
  std::vector<std::uint32_t> StreamIds() {
    std::vector<std::uint32_t> ids;
    CIterator iterator(m_streams.get(), 0);
    TStreamRecord stream;
    for (bool found = iterator.GetFirst(stream); found; found = iterator.GetNext(stream))
      ids.push_back(stream.ID);
    return ids;
  }

  // One line per item of the change: the item, then its file record and the revision record of
  // `streamId` it made, or what reading them met ("none", or the error's text).
  std::vector<std::string> ByLookups(std::uint32_t changeId, std::uint32_t streamId) {
    std::vector<std::string> lines;
    CIterator items(m_items.get(), CChangeItemTable::kIndexChangeItem);
    CIterator files(m_files.get(), 0);
    CIterator revisions(m_revisions.get(), 0);
    TChangeItemRecord item;
    item.ChangeID = changeId;
    items.SetKeyFilter(item, 1, KeyFilterMode::Prefix);
    for (bool found = items.GetFirst(item); found; found = items.GetNext(item)) {
      std::string line = DescribeItem(item);
      if (item.Type == 0 || item.Type == 1) {
        TFileRecord file;
        file.ID = item.FileID;
        line += " | " + Lookup(files, file);
        TFileRevRecord revision;
        revision.ID = item.FileID;
        revision.StreamID = streamId;
        revision.Revision = item.GetUIntProp2();
        line += " | " + Lookup(revisions, revision);
      } else {
        line += " | none | none";
      }
      lines.push_back(line);
    }
    return lines;
  }
  // The same from the query; a record it does not hand out is looked up by its key.
  std::vector<std::string> ByQuery(std::uint32_t changeId, std::uint32_t streamId,
                                   std::vector<std::string>* leftToLookups = nullptr) {
    std::vector<std::string> lines;
    CIterator files(m_files.get(), 0);
    CIterator revisions(m_revisions.get(), 0);
    CChangeFileQuerySQLite query(*m_items, *m_files, *m_revisions, changeId, streamId);
    TChangeItemRecord item;
    TFileRecord file;
    TFileRevRecord revision;
    while (const std::optional<CChangeFileQuerySQLite::TFound> found =
               query.Next(item, file, revision)) {
      std::string line = DescribeItem(item);
      if (item.Type == 0 || item.Type == 1) {
        if (!found->File) {
          if (leftToLookups != nullptr) leftToLookups->push_back("file " + item.Path.GetPath(false));
          file = TFileRecord();
          file.ID = item.FileID;
          line += " | " + Lookup(files, file);
        } else {
          line += " | " + Describe(m_files->GetFields(), file) + Extra(file);
        }
        if (!found->Revision) {
          if (leftToLookups != nullptr)
            leftToLookups->push_back("revision " + item.Path.GetPath(false));
          revision = TFileRevRecord();
          revision.ID = item.FileID;
          revision.StreamID = streamId;
          revision.Revision = item.GetUIntProp2();
          line += " | " + Lookup(revisions, revision);
        } else {
          line += " | " + Describe(m_revisions->GetFields(), revision) + Extra(revision);
        }
      } else {
        EXPECT_FALSE(found->File || found->Revision) << line;
        line += " | none | none";
      }
      lines.push_back(line);
    }
    return lines;
  }

  std::string DescribeItem(const TChangeItemRecord& item) const {
    return Describe(m_items->GetFields(), item) + " " + item.Path.GetPath(false) + " " +
           item.RenamePath.GetPath(false) + " " + std::to_string(item.PartialIntegs.GetCount());
  }

  std::unique_ptr<CDatabase> m_database;
  std::unique_ptr<CChangeItemTable> m_items;
  std::unique_ptr<CFileTable> m_files;
  std::unique_ptr<CFileRevTable> m_revisions;
  std::unique_ptr<CChangeTable> m_changes;
  std::unique_ptr<CStreamTable> m_streams;

 private:
  // The fields the CSV line leaves out.
  static std::string Extra(const TFileRecord&) { return {}; }
  static std::string Extra(const TFileRevRecord& revision) {
    std::string text = " " + std::to_string(revision.Timestamp.IsValid()
                                                ? revision.Timestamp.GetValue().GetValue()
                                                : -1);
    for (std::int32_t i = 0; i < revision.Integrations.GetCount(); ++i) {
      const VCM::TIntegration& entry = revision.Integrations[i];
      text += " <" + std::to_string(entry.File) + "," + std::to_string(entry.Stream) + "," +
              std::to_string(entry.GetBaseRevision()) + ">";
    }
    return text;
  }
  template <typename Record>
  std::string Lookup(CIterator& iterator, Record& record) {
    try {
      if (!iterator.GetEqual(record)) return "none";
    } catch (const EBaseException& error) {
      return "error: " + error.GetMessageText();
    }
    return Describe(iterator.GetTable()->GetFields(), record) + Extra(record);
  }

  KTest::TempDir m_temp;
};

TEST_F(ChangeFileQueryTest, EveryChangeReadsAsItsItemsAndTheirLookupsInEveryStream) {
  OpenReadOnly();
  // The exporter takes this path only where it is available: a read-only SQLite database.
  ASSERT_TRUE(CChangeFileQuerySQLite::IsAvailable(*m_items, *m_files, *m_revisions));
  const std::vector<TChangeRecord> changes = Changes();
  ASSERT_EQ(changes.size(), 6u);  // the two streams' creations and the four changes
  std::size_t revisions = 0;
  for (const TChangeRecord& change : changes) {
    // The change's own stream (its revisions), and every other one (none of them).
    for (const std::uint32_t streamId : StreamIds()) {
      const std::vector<std::string> expected = ByLookups(change.ID, streamId);
      std::vector<std::string> leftToLookups;
      EXPECT_EQ(ByQuery(change.ID, streamId, &leftToLookups), expected)
          << "change " << change.RefNo << ", stream " << streamId;
      for (const std::string& line : expected)
        if (streamId == change.StreamID && line.find("| none") == std::string::npos) ++revisions;
      // The query hands out every record there is: in the change's own stream nothing is left
      // to the lookups, in another only the revisions that stream does not have.
      if (streamId == change.StreamID) {
        EXPECT_EQ(leftToLookups, std::vector<std::string>()) << "change " << change.RefNo;
      } else {
        for (const std::string& left : leftToLookups)
          EXPECT_EQ(left.rfind("revision ", 0), 0u) << left;
      }
    }
  }
  // a, b, c; a, b2, d; a, e, b3; a: every file item of a change found its revision.
  EXPECT_EQ(revisions, 10u);
}

TEST_F(ChangeFileQueryTest, AMissingOrUndecodableRecordIsLeftToItsLookup) {
  // a.txt (file 1) loses its revision of the first change, b.txt (file 2) its file record, and
  // c.txt (file 3) gets a list of streams that does not decode.
  Damage("DELETE FROM filerev WHERE ID=1 AND Revision=1; DELETE FROM file WHERE ID=2; "
         "UPDATE file SET Streams=x'ffffffff01' WHERE ID=3;");
  OpenReadOnly();
  ASSERT_TRUE(CChangeFileQuerySQLite::IsAvailable(*m_items, *m_files, *m_revisions));
  const TChangeRecord first = Changes().at(1);
  const std::vector<std::string> expected = ByLookups(first.ID, first.StreamID);
  std::vector<std::string> leftToLookups;
  EXPECT_EQ(ByQuery(first.ID, first.StreamID, &leftToLookups), expected);
  EXPECT_EQ(leftToLookups, (std::vector<std::string>{"revision a.txt", "file b.txt", "file c.txt"}));
  // What the lookups meet: nothing, and the error a reader of the table gets.
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_NE(expected[0].find("| none"), std::string::npos) << expected[0];
  EXPECT_NE(expected[1].find("| none"), std::string::npos) << expected[1];
  EXPECT_NE(expected[2].find("| error: "), std::string::npos) << expected[2];
}

}  // namespace
}  // namespace KORVAN::VDB
