// The view tables of the catalogue on the native back end: a view stores nothing, so it opens
// without B-trees or catalogue rows, runs its procedures and refuses writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/RecordCatalogue.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kTimeoutMs = 5000;

std::unique_ptr<CDatabase> CreateDatabase(bool native, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string path = QuoteConnectionValue(folder.string());
  return CDatabase::CreateFromConnectionString(
      native ? "type=native;path=" + path + ";logpath=" + path + ";create=1"
             : "type=sqlite;path=" + QuoteConnectionValue((folder / "x").string()) + ";create=1");
}

// Three streams, one of them a folder; the other tables the stream view reads, empty.
void AddStreams(CDatabase& database) {
  CTransaction transaction(database, kTimeoutMs);
  {
    CStreamDataTable items(database);
    CMergePathChangeTable changes(database);
    ASSERT_TRUE(items.Open({}, &transaction));
    ASSERT_TRUE(changes.Open({}, &transaction));
    // The table and its iterator are let go before the commit.
    CStreamTable table(database);
    ASSERT_TRUE(table.Open({}, &transaction, true));
    CIterator rows(&table, 0, &transaction);
    const char* names[] = {"main", "dev", "folder"};
    for (std::uint32_t id = 1; id <= 3; ++id) {
      TStreamRecord stream;
      stream.ID = id;
      stream.Name = names[id - 1];
      stream.IsFolder = id == 3 ? 1 : 0;
      rows.Add(stream, true);
    }
  }
  transaction.Commit();
}

// The stream view's rows as "id name project merge-path-change", in the order given.
std::vector<std::string> StreamViewRows(CDatabase& database) {
  std::vector<std::string> lines;
  CTransaction transaction(database, kTimeoutMs);
  {
    CStreamViewTable view(database);
    EXPECT_TRUE(view.Open({}, &transaction));
    CIterator rows(&view, CStreamViewTable::kProcedureShow, &transaction);
    TStreamViewRecord row;
    for (bool found = rows.Execute(row, 0); found; found = rows.GetNext(row)) {
      lines.push_back(std::to_string(row.ID) + " " + row.Name + " " +
                      std::to_string(row.StreamDataID) + " " +
                      std::to_string(row.MergePathChangeID));
    }
  }
  transaction.Commit();
  return lines;
}

// The stream view on native gives the rows SQLite's view gives over the same streams.
TEST(NativeViews, StreamViewListsTheStreamsAsOnSQLite) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> native = CreateDatabase(true, dir / "n");
  std::unique_ptr<CDatabase> sqlite = CreateDatabase(false, dir / "s");
  ASSERT_NE(native, nullptr);
  ASSERT_NE(sqlite, nullptr);
  AddStreams(*native);
  AddStreams(*sqlite);
  const std::vector<std::string> expected = StreamViewRows(*sqlite);
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(StreamViewRows(*native), expected);
}

// Every view of the catalogue opens on native, inside a transaction and without one, makes no
// engine table, runs each of its procedures and refuses writes with EDatabaseError.
TEST(NativeViews, EveryViewOpensRunsItsProceduresAndRefusesWrites) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> database = CreateDatabase(true, dir / "n");
  ASSERT_NE(database, nullptr);
  AddStreams(*database);
  std::int32_t views = 0;
  for (const TCatalogueEntry& entry : GetRecordTableCatalogue()) {
    std::unique_ptr<CTable> table = entry.CreateTable(*database);
    if (!table->GetDescriptor().IsView) continue;
    ++views;
    SCOPED_TRACE(entry.StoredName);
    {
      CTransaction transaction(*database, kTimeoutMs);
      ASSERT_TRUE(table->Open({}, &transaction));
      const TIndexEntry* indexes = table->GetIndexes();
      for (std::int32_t i = 0; i < CountIndexEntries(indexes); ++i) {
        ASSERT_TRUE(IsStoredProcedureIndex(indexes[i]));
        std::unique_ptr<TRecordBase> record = entry.CreateRecord();
        CIterator rows(table.get(), i, &transaction);
        std::int32_t count = 0;
        for (bool found = rows.Execute(*record, indexes[i].FieldCount); found;
             found = rows.GetNext(*record))
          ++count;
        // Only the stream view has rows over streams alone.
        EXPECT_EQ(count, std::string(entry.StoredName) == "streamview" ? 3 : 0);
        EXPECT_FALSE(rows.GetFirst(*record));
        EXPECT_THROW(rows.Add(*record, true), EDatabaseError);
        EXPECT_THROW(rows.Update(*record, true), EDatabaseError);
        EXPECT_THROW(rows.Delete(*record), EDatabaseError);
      }
      // Dropping a view leaves the database alone.
      table->GetPeer()->Drop(&transaction);
      transaction.Commit();
    }
    EXPECT_FALSE(table->GetPeer()->Exists(nullptr, {}));
    table->Close();
    // Without a transaction too: nothing is to be created.
    EXPECT_TRUE(table->Open());
  }
  EXPECT_EQ(views, 4);
}

}  // namespace
}  // namespace KORVAN::VDB
