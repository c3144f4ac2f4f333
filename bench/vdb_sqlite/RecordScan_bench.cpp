// A full scan of a SQLite record table through the back end's iterator against the same SQL run
// directly on the same file, side by side in one run.
//
// Workload (fixed seed): 50,000 records of an auto-increment id, a group, a short name and a
// text of 0 to 200 bytes, added untimed in one transaction. Each side reads every record in
// primary-key order into a record of its own, five times, taking turns; the best time of each is
// kept.
//
// Counters: rows per second of each side, and scan_ratio = direct time / iterator time (above
// 1: the iterator is faster).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/TRecordBase.h"
#include "vdb_sqlite/CDatabaseSQLite.h"
#include "vdb_sqlite/CTablePeerSQLite.h"

namespace {

using namespace KORVAN;
using namespace KORVAN::VDB;
using Bench::Check;
using Bench::CScratchFolder;
using Bench::CTimer;

// Both scans check their row count against this and the rates divide by it, so Fill must add
// exactly this many.
constexpr std::uint32_t kRecordCount = 50000;
constexpr int kRounds = 5;

// The values follow the row order of kScanFields, and ScanDirectly reads its columns by the same
// positions, so a new field has to go into the same place in all of them.
enum ScanField : std::int32_t { kFieldId, kFieldGroup, kFieldName, kFieldText };

struct TScanRecord : TRecord<TScanRecord> {
  std::uint32_t Id = 0;
  std::uint32_t Group = 0;
  std::string Name;
  std::string Text;

  using TRecordBase::GetFieldAddress;
  // The pointer is untyped, so each member's type must fit its FieldType in kScanFields. The using
  // line above keeps the base's other overloads visible, which this override would hide.
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case kFieldId: return &Id;
      case kFieldGroup: return &Group;
      case kFieldName: return &Name;
      case kFieldText: return &Text;
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kScanDescriptor{"scan_items", true, false};
// GetFields hands out a bare pointer without a count, so the row with the null name marks the end.
constexpr TFieldEntry kScanFields[] = {
    {"ID", FieldType::UInt32, 0},     {"Grp", FieldType::UInt32, 0},
    {"Name", FieldType::String1, 0},  {"Body", FieldType::String2, 0},
    {nullptr, FieldType::Bool, 0},
};
// The first entry is index 0, on which both iterators are opened. Its key is the ID, the order
// ScanDirectly asks for with ORDER BY.
constexpr TIndexEntry kScanIndexes[] = {
    {0, 1, {kFieldId}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

class CScanTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kScanDescriptor; }
  const TFieldEntry* GetFields() const override { return kScanFields; }
  const TIndexEntry* GetIndexes() const override { return kScanIndexes; }
};

// Id stays 0 in each record because the table numbers the rows itself. The seed is fixed and each
// record draws twice, group first and then text length, so swapping or adding draws changes the
// data.
void Fill(CDatabaseSQLite& database, CScanTable& table) {
  std::mt19937 random(20260602);
  CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
  CIterator iterator(&table, 0, &transaction);
  for (std::uint32_t n = 0; n < kRecordCount; ++n) {
    TScanRecord record;
    record.Group = static_cast<std::uint32_t>(random() % 100);
    record.Name = "item-" + std::to_string(n);
    // Lengths run from 0 to 200, so empty texts occur. Record 27 is named item-27 and its text
    // repeats the letter b, as 27 % 26 is 1.
    record.Text.assign(random() % 201, static_cast<char>('a' + n % 26));
    iterator.Add(record);
  }
  iterator.Close();
  transaction.Commit();
}

// The timer starts before the iterator is made, so opening it counts, just as preparing the
// statement does in ScanDirectly.
double ScanThroughIterator(CScanTable& table) {
  const CTimer timer;
  CIterator iterator(&table, 0);
  TScanRecord record;
  std::uint32_t rows = 0;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record)) ++rows;
  Check(rows == kRecordCount, "the iterator read another number of rows");
  return timer.Seconds();
}

// The table name goes into the SQL as it is, so the caller must pass it already quoted.
double ScanDirectly(sqlite3* handle, const std::string& table) {
  const CTimer timer;
  const std::string sql = "SELECT * FROM " + table + " ORDER BY [ID]";
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK,
        sqlite3_errmsg(handle));
  TScanRecord record;
  std::uint32_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    record.Id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0));
    record.Group = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
    const auto* name = sqlite3_column_text(statement, 2);
    // The bytes belong to SQLite and last only until the next step, hence the copy. The text is
    // fetched before its length, so the length is that of the UTF-8 form.
    record.Name.assign(reinterpret_cast<const char*>(name),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
    const auto* text = sqlite3_column_text(statement, 3);
    record.Text.assign(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
    ++rows;
  }
  // Finalizing before the check means a wrong count throws with no statement left open. A step
  // that fails also ends the loop and shows up here as too few rows.
  sqlite3_finalize(statement);
  Check(rows == kRecordCount, "the direct scan read another number of rows");
  return timer.Seconds();
}

void BM_RecordScanAgainstDirectSQL(benchmark::State& state) {
  double iteratorBest = 0;
  double directBest = 0;
  for (auto _ : state) {
    const bool ran = Bench::RunOrSkip(state, [&] {
      // Declared first, so it is destroyed last, after the table and database whose files lie in
      // it.
      const CScratchFolder folder;
      CDatabaseSQLite database;
      CConnectionSettings settings;
      settings.SetAt("path", (folder.Path() / "scan").string());
      settings.SetAt("create", "1");
      Check(database.Open(settings), "the SQLite database did not open");
      CScanTable table(database);
      {
        // The table is opened in a transaction of its own, committed before Fill begins another.
        CTransaction transaction(database, CTransaction::kDefaultTimeoutMs);
        Check(table.Open({}, &transaction), "the table did not open");
        transaction.Commit();
      }
      Fill(database, table);
      auto& peer = *static_cast<CTablePeerSQLite*>(table.GetPeer());
      const std::string quoted = peer.QuoteName(peer.GetName());
      sqlite3* handle = nullptr;
      // The back end was given the path without an extension, while its main file is scan.db. A
      // read-only open creates nothing, so a wrong name fails here.
      const std::string file = (folder.Path() / "scan.db").string();
      Check(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
            "the direct connection did not open");
      for (int round = 0; round < kRounds; ++round) {
        const double viaIterator = ScanThroughIterator(table);
        const double direct = ScanDirectly(handle, quoted);
        // Zero means no time yet. Times of 0.05, 0.04 and 0.06 leave 0.04.
        if (iteratorBest == 0 || viaIterator < iteratorBest) iteratorBest = viaIterator;
        if (directBest == 0 || direct < directBest) directBest = direct;
      }
      sqlite3_close(handle);
    });
    // After a failure the best times may still be 0, so the counters below must not be worked out.
    if (!ran) return;
    state.SetIterationTime(iteratorBest);
  }
  state.counters["rows_per_s"] = kRecordCount / iteratorBest;
  state.counters["direct_rows_per_s"] = kRecordCount / directBest;
  // With best times of 0.020 s direct and 0.025 s through the iterator this gives 0.8, the
  // iterator being slower.
  state.counters["scan_ratio"] = directBest / iteratorBest;
}

// One iteration is enough because it runs kRounds scans of each side itself. Manual time keeps the
// filling out of the reported figure, which is the iterator's best scan.
BENCHMARK(BM_RecordScanAgainstDirectSQL)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
