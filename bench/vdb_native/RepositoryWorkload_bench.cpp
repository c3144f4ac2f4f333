// The repository's storage workload on the native back end and on SQLite, side by side in one
// run, both reached through the database abstraction (tables, iterators, binary-table peers)
// as the repository reaches them.
//
// Workload (fixed seed), written untimed once per run into one database of each back end:
//   - a file-revision table keyed by (file, stream, revision), 5,000 files x 10 revisions,
//     each row with a size, a short author name and a comment of 0 to 200 bytes;
//   - a revision-data table ("revision") holding 8 revisions each of 1 KB, 16 KB, 256 KB and
//     1 MB of random bytes, written in 4096-byte blocks as the database streams hand them over.
// Benchmarks, each timing both back ends in five paired rounds (which goes first alternates):
//   PointLookups     20,000 reads of a row by its whole key, keys drawn at random;
//   RangeScans       2,000 reads of every revision of a file drawn at random (10 rows each);
//   SmallCommits     100 transactions each adding one row and committing;
//   RevisionReads/N  every revision of N bytes read whole through the table's read peer.
//
// Counters: operations (rows, scans, commits) or MB (10^6 bytes) per second of each side at its
// median time, and ratio = SQLite time / native time of a round (above 1: native is faster):
// the median over the rounds, ratio_min and ratio_max.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vcm/EBaseException.h"
#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/TRecordBase.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_sqlite/BenchSupport.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace {

using namespace KORVAN;
using namespace KORVAN::VDB;
using Bench::Check;
using Bench::CScratchFolder;
using Bench::CTimer;

constexpr std::uint32_t kFiles = 5000;
constexpr std::uint32_t kRevisionsPerFile = 10;
constexpr std::uint32_t kStream = 1;
constexpr std::uint32_t kLookups = 20000;
constexpr std::uint32_t kScans = 2000;
constexpr std::uint32_t kCommits = 100;
constexpr std::uint32_t kRevisionsPerSize = 8;
constexpr std::uint32_t kBlock = 4096;
constexpr int kRounds = 5;

enum RevField : std::int32_t { kFieldFile, kFieldStream, kFieldRevision, kFieldSize,
                               kFieldAuthor, kFieldComment };

struct TRevRecord : TRecord<TRevRecord> {
  std::uint32_t File = 0;
  std::uint32_t Stream = 0;
  std::uint32_t Revision = 0;
  std::uint32_t Size = 0;
  std::string Author;
  std::string Comment;

  using TRecordBase::GetFieldAddress;
  void* GetFieldAddress(std::int32_t field) override {
    switch (field) {
      case kFieldFile: return &File;
      case kFieldStream: return &Stream;
      case kFieldRevision: return &Revision;
      case kFieldSize: return &Size;
      case kFieldAuthor: return &Author;
      case kFieldComment: return &Comment;
      default: return nullptr;
    }
  }
};

constexpr TTableDescriptor kRevDescriptor{"benchrevs", false, false};
constexpr TFieldEntry kRevFields[] = {
    {"File", FieldType::UInt32, 0},      {"Stream", FieldType::UInt32, 0},
    {"Revision", FieldType::UInt32, 0},  {"Size", FieldType::UInt32, 0},
    {"Author", FieldType::String1, 0},   {"Comment", FieldType::String2, 0},
    {nullptr, FieldType::Bool, 0},
};
constexpr TIndexEntry kRevIndexes[] = {
    {0, 3, {kFieldFile, kFieldStream, kFieldRevision}, nullptr, nullptr, nullptr},
    {0, 0, {}, nullptr, nullptr, nullptr},
};

class CRevTable : public CTable {
 public:
  using CTable::CTable;
  const TTableDescriptor& GetDescriptor() const override { return kRevDescriptor; }
  const TFieldEntry* GetFields() const override { return kRevFields; }
  const TIndexEntry* GetIndexes() const override { return kRevIndexes; }
};

// The revision-data sizes; the revisions of size index i are (file 1 + i, stream 1, 1..8).
constexpr std::uint32_t kSizes[] = {1024, 16384, 262144, 1048576};

// One back end's database with both tables open.
struct TBackEnd {
  std::unique_ptr<CDatabase> database;
  std::unique_ptr<CRevTable> records;
  std::unique_ptr<CBinaryTable> revisions;
  std::uint32_t nextCommitFile = kFiles + 1;
};

void Fill(TBackEnd& side) {
  std::mt19937 random(20261214);
  CTransaction transaction(*side.database, CTransaction::kDefaultTimeoutMs);
  CIterator iterator(side.records.get(), 0, &transaction);
  for (std::uint32_t file = 1; file <= kFiles; ++file) {
    for (std::uint32_t revision = 1; revision <= kRevisionsPerFile; ++revision) {
      TRevRecord record;
      record.File = file;
      record.Stream = kStream;
      record.Revision = revision;
      record.Size = static_cast<std::uint32_t>(random() % 100000);
      record.Author = "user" + std::to_string(random() % 50);
      record.Comment.assign(random() % 201, static_cast<char>('a' + file % 26));
      iterator.Add(record);
    }
  }
  iterator.Close();
  std::vector<std::uint8_t> block(kBlock);
  for (std::uint32_t s = 0; s < std::size(kSizes); ++s) {
    for (std::uint32_t revision = 1; revision <= kRevisionsPerSize; ++revision) {
      std::unique_ptr<CBinWritePeer> writer(side.revisions->GetPeer()->CreateBinWritePeer(
          &transaction, 1 + s, kStream, revision));
      for (std::uint32_t at = 0; at < kSizes[s]; at += kBlock) {
        for (std::uint8_t& byte : block) byte = static_cast<std::uint8_t>(random());
        writer->Write(block.data(), std::min(kBlock, kSizes[s] - at));
      }
      writer->Finish();
    }
  }
  transaction.Commit();
}

TBackEnd Open(std::unique_ptr<CDatabase> database, const std::filesystem::path& path) {
  CConnectionSettings settings;
  settings.SetAt("path", path.string());
  settings.SetAt("create", "1");
  Check(database->Open(settings), "a database did not open");
  TBackEnd side;
  side.database = std::move(database);
  side.records = std::make_unique<CRevTable>(*side.database);
  side.revisions = std::make_unique<CBinaryTable>(*side.database);
  {
    CTransaction transaction(*side.database, CTransaction::kDefaultTimeoutMs);
    Check(side.records->Open({}, &transaction), "the record table did not open");
    Check(side.revisions->Open("revision", &transaction), "the revision table did not open");
    transaction.Commit();
  }
  Fill(side);
  return side;
}

// Both databases, written on first use and kept for the run.
struct TWorkload {
  CScratchFolder folder;
  TBackEnd native;
  TBackEnd sqlite;
  std::vector<std::uint32_t> lookupFiles;
  std::vector<std::uint32_t> lookupRevisions;
  std::vector<std::uint32_t> scanFiles;

  TWorkload() {
    native = Open(std::make_unique<CDatabaseNative>(), folder.Path() / "native");
    sqlite = Open(std::make_unique<CDatabaseSQLite>(), folder.Path() / "sqlite");
    std::mt19937 random(7);
    for (std::uint32_t n = 0; n < kLookups; ++n) {
      lookupFiles.push_back(1 + static_cast<std::uint32_t>(random() % kFiles));
      lookupRevisions.push_back(1 + static_cast<std::uint32_t>(random() % kRevisionsPerFile));
    }
    for (std::uint32_t n = 0; n < kScans; ++n) {
      scanFiles.push_back(1 + static_cast<std::uint32_t>(random() % kFiles));
    }
  }
};

TWorkload& Workload() {
  static TWorkload workload;
  return workload;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double PointLookups(TBackEnd& side, const TWorkload& work) {
  const CTimer timer;
  CIterator iterator(side.records.get(), 0);
  TRevRecord record;
  std::uint32_t found = 0;
  for (std::uint32_t n = 0; n < kLookups; ++n) {
    record.File = work.lookupFiles[n];
    record.Stream = kStream;
    record.Revision = work.lookupRevisions[n];
    if (iterator.GetEqual(record) && record.File == work.lookupFiles[n]) ++found;
  }
  Check(found == kLookups, "a lookup missed its row");
  return timer.Seconds();
}

double RangeScans(TBackEnd& side, const TWorkload& work) {
  const CTimer timer;
  CIterator iterator(side.records.get(), 0);
  TRevRecord record;
  std::uint32_t rows = 0;
  for (const std::uint32_t file : work.scanFiles) {
    record.File = file;
    record.Stream = kStream;
    record.Revision = 0;
    for (bool found = iterator.GetEqual(record, false, true); found && record.File == file;
         found = iterator.GetNext(record)) {
      ++rows;
    }
  }
  Check(rows == kScans * kRevisionsPerFile, "a scan read another number of rows");
  return timer.Seconds();
}

double SmallCommits(TBackEnd& side, const TWorkload&) {
  const CTimer timer;
  for (std::uint32_t n = 0; n < kCommits; ++n) {
    CTransaction transaction(*side.database, CTransaction::kDefaultTimeoutMs);
    CIterator iterator(side.records.get(), 0, &transaction);
    TRevRecord record;
    record.File = side.nextCommitFile++;
    record.Stream = kStream;
    record.Revision = 1;
    record.Author = "committer";
    record.Comment = "a small change";
    iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
  return timer.Seconds();
}

double RevisionReads(TBackEnd& side, std::uint32_t sizeIndex) {
  std::vector<std::uint8_t> buffer(65536);
  const CTimer timer;
  std::uint64_t total = 0;
  for (std::uint32_t revision = 1; revision <= kRevisionsPerSize; ++revision) {
    CBinReadPeer* reader =
        side.revisions->GetPeer()->CreateBinReadPeer(nullptr, 1 + sizeIndex, kStream, revision);
    Check(reader != nullptr, "a revision has no data");
    while (const std::uint32_t n =
               reader->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) {
      total += n;
    }
    reader->Release();
  }
  Check(total == std::uint64_t{kSizes[sizeIndex]} * kRevisionsPerSize,
        "a revision read back another number of bytes");
  return timer.Seconds();
}

// Times `run` on both sides, paired: each round runs both, one right after the other, and
// which goes first alternates from round to round, so that whatever else loads the machine
// weighs on both alike. Sets the iteration time (native's median) and the counters: each side's
// rate at its median time, and the median, minimum and maximum of the rounds' ratios.
template <typename Run>
void SideBySide(benchmark::State& state, double units, const char* unit, Run run) {
  std::vector<double> nativeTimes, sqliteTimes, ratios;
  for (auto _ : state) {
    const bool ran = Bench::RunOrSkip(state, [&] {
      TWorkload& work = Workload();
      for (int round = 0; round < kRounds; ++round) {
        double native = 0, sqlite = 0;
        if (round % 2 == 0) {
          native = run(work.native, work);
          sqlite = run(work.sqlite, work);
        } else {
          sqlite = run(work.sqlite, work);
          native = run(work.native, work);
        }
        nativeTimes.push_back(native);
        sqliteTimes.push_back(sqlite);
        ratios.push_back(sqlite / native);
      }
    });
    if (!ran) return;
    state.SetIterationTime(Median(nativeTimes));
  }
  state.counters[std::string("native_") + unit] = units / Median(nativeTimes);
  state.counters[std::string("sqlite_") + unit] = units / Median(sqliteTimes);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}

void BM_PointLookups(benchmark::State& state) {
  SideBySide(state, kLookups, "rows_per_s", PointLookups);
}

void BM_RangeScans(benchmark::State& state) {
  SideBySide(state, kScans, "scans_per_s", RangeScans);
}

void BM_SmallCommits(benchmark::State& state) {
  SideBySide(state, kCommits, "commits_per_s", SmallCommits);
}

void BM_RevisionReads(benchmark::State& state) {
  const auto sizeIndex = static_cast<std::uint32_t>(state.range(0));
  SideBySide(state, 1e-6 * kSizes[sizeIndex] * kRevisionsPerSize, "MB_per_s",
             [sizeIndex](TBackEnd& side, const TWorkload&) {
               return RevisionReads(side, sizeIndex);
             });
  state.SetLabel(std::to_string(kSizes[sizeIndex] / 1024) + " KB");
}

BENCHMARK(BM_PointLookups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeScans)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallCommits)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevisionReads)
    ->DenseRange(0, std::size(kSizes) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
