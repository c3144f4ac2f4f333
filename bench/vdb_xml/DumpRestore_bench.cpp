// The database XML dump and restore of an SQLite database full of revisions, against `gzip -3`
// of the same revision bytes, side by side in one run.
//
// Workload (fixed seed): revisions of 1 KB to 1 MB, sizes log-uniform, half of them text that
// compresses well and half random bytes, until they hold the benchmark's argument in MB (200 by
// default; KORVAN_DUMP_BENCH_MB sets another size). They are written into a new SQLite database
// (fragment layout) before the clock starts. Then the database is dumped to a gzip-compressed
// XML file, the dump is restored into a second new SQLite database, and the revision bytes,
// written to a plain file beforehand, are compressed by `gzip -3` into /dev/null.
//
// Counters: MB (10^6 bytes of revision data), dump_MBps, restore_MBps and gzip3_MBps, and the
// ratios dump / gzip -3 and restore / gzip -3 (above 1: faster than gzip -3 on the same bytes).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/BackEnds.h"
#include "streams/CDBWriteStream.h"
#include "support/CScratchFolder.h"
#include "streams/StreamFlags.h"
#include "vcm/EBaseException.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CBinaryTable.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"

namespace {

using namespace KORVAN;

constexpr std::int64_t kDefaultMegabytes = 200;
constexpr std::size_t kMinSize = 1024;
constexpr double kSizeDoublings = 10;  // up to 1 MB
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kRevisionsPerTransaction = 100;

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> MakeRevisions(std::uint64_t totalBytes) {
  static const char* const kWords[] = {"if",     "return", "const", "value",  "table",
                                       "stream", "while",  "int",   "buffer", "for",
                                       "revision", "file",  "{",     "}",      "\n"};
  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> exponent(0, kSizeDoublings);
  std::vector<Bytes> revisions;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; total < totalBytes; ++i) {
    auto size = static_cast<std::size_t>(kMinSize * std::pow(2.0, exponent(random)));
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, totalBytes - total));
    Bytes bytes;
    bytes.reserve(size);
    if (i % 2 == 0) {
      while (bytes.size() < size) {
        const char* word = kWords[random() % std::size(kWords)];
        for (const char* c = word; *c != 0 && bytes.size() < size; ++c) bytes.push_back(*c);
        if (bytes.size() < size) bytes.push_back(' ');
      }
    } else {
      while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(random()));
    }
    total += bytes.size();
    revisions.push_back(std::move(bytes));
  }
  return revisions;
}

using Bench::CScratchFolder;

void FillDatabase(const std::filesystem::path& base, const std::vector<Bytes>& revisions) {
  const std::unique_ptr<VDB::CDatabase> database = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;create=1;path=" + VDB::QuoteConnectionValue(base.string()));
  if (!database) throw std::runtime_error("cannot create the source database");
  VDB::CBinaryTable table(*database);
  std::unique_ptr<VDB::CTransaction> transaction =
      std::make_unique<VDB::CTransaction>(*database, VDB::CTransaction::kDefaultTimeoutMs);
  if (!table.Open("revision", transaction.get())) throw std::runtime_error("cannot open table");
  for (std::uint32_t i = 0; i < revisions.size(); ++i) {
    VFH::CDBWriteStream stream;
    stream.Open(std::unique_ptr<VDB::CBinWritePeer>(
                    table.GetPeer()->CreateBinWritePeer(transaction.get(), i + 1, 1, 1)),
                VFH::StreamFlag::kRawAccess);
    const Bytes& bytes = revisions[i];
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
      stream.Write(bytes.data() + at,
                   static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, bytes.size() - at)));
    }
    stream.Close();
    if ((i + 1) % kRevisionsPerTransaction == 0) {
      transaction->Commit();
      transaction =
          std::make_unique<VDB::CTransaction>(*database, VDB::CTransaction::kDefaultTimeoutMs);
    }
  }
  transaction->Commit();
}

template <typename Work>
double Seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DumpAndRestoreAgainstGzip3(benchmark::State& state) {
  const std::vector<Bytes> revisions = MakeRevisions(static_cast<std::uint64_t>(state.range(0)) * 1000000);
  double megabytes = 0;
  for (const Bytes& bytes : revisions) megabytes += static_cast<double>(bytes.size()) / 1e6;
  double dumpSeconds = 0;
  double restoreSeconds = 0;
  double gzipSeconds = 0;
  for (auto _ : state) {
    try {
      const CScratchFolder folder;
      FillDatabase(folder.Path() / "source", revisions);
      {
        std::ofstream plain(folder.Path() / "revisions.bin", std::ios::binary);
        for (const Bytes& bytes : revisions)
          plain.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
      }
      const std::string dump = (folder.Path() / "source.xml.gz").string();
      {
        const std::unique_ptr<VDB::CDatabase> source = VDB::CDatabase::CreateFromConnectionString(
            "type=sqlite;path=" + VDB::QuoteConnectionValue((folder.Path() / "source").string()));
        if (!source) throw std::runtime_error("cannot open the source database");
        dumpSeconds = Seconds([&] {
          if (!VDB::CXMLExport(*source).Run(dump, "")) throw std::runtime_error("dump failed");
        });
      }
      restoreSeconds = Seconds([&] {
        if (!VDB::CXMLImport().ImportFile(dump, (folder.Path() / "restored").string()))
          throw std::runtime_error("restore failed");
      });
      const std::string gzip =
          "gzip -3 -c '" + (folder.Path() / "revisions.bin").string() + "' > /dev/null";
      gzipSeconds = Seconds([&] {
        if (std::system(gzip.c_str()) != 0) throw std::runtime_error("gzip -3 failed");
      });
    } catch (const EBaseException& e) {
      state.SkipWithError(e.GetMessageText().c_str());
      return;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(dumpSeconds + restoreSeconds);
  }
  state.counters["MB"] = megabytes;
  state.counters["dump_MBps"] = megabytes / dumpSeconds;
  state.counters["restore_MBps"] = megabytes / restoreSeconds;
  state.counters["gzip3_MBps"] = megabytes / gzipSeconds;
  state.counters["dump_ratio"] = gzipSeconds / dumpSeconds;
  state.counters["restore_ratio"] = gzipSeconds / restoreSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  KORVAN::VDB::RegisterBackEnds();
  std::int64_t megabytes = kDefaultMegabytes;
  if (const char* size = std::getenv("KORVAN_DUMP_BENCH_MB")) megabytes = std::atoll(size);
  benchmark::RegisterBenchmark("BM_DumpAndRestoreAgainstGzip3", BM_DumpAndRestoreAgainstGzip3)
      ->ArgName("MB")
      ->Arg(megabytes)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
