// Rebuilding a file revision from its chain against zlib inflate of the same bytes, side by side
// in one run.
//
// Workload (fixed seed): a text file of about 1 MB with 64 revisions in one stream, each an edit
// of the one before (a few lines inserted, changed and removed), stored as the submit code
// leaves them in a SQLite repository: revision 64 as a full text, revisions 1 to 63 as reverse
// deltas. The benchmark's argument k is the revision read through the repository
// (OpenRevisionStream, then read to the end): 64 reads the full text, k < 64 applies 64 - k
// reverse deltas, and every text delivered is checked against its stored hash.
//
// In each iteration the same bytes (revision k's text, deflated by zlib at level 3 as the
// revision store compresses full texts) are also inflated once; both are timed with a steady
// clock. Counters: MB/s (10^6 bytes of revision text) of the rebuild and of inflate, and
// ratio = rebuild throughput / inflate throughput (below 1: the rebuild is slower).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/BackEnds.h"
#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "repository/RevisionChainBuilder.h"
#include "server/CApplication.h"
#include "streams/CReadStream.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace {

using namespace KORVAN;
using VSM::Test::Bytes;

constexpr std::uint32_t kRevisions = 64;
constexpr std::size_t kTextSize = 1 << 20;
constexpr int kWarmUpRounds = 20;

std::vector<Bytes> MakeTexts() {
  static const char* const kWords[] = {"if",     "return", "const", "value",  "table",
                                       "stream", "while",  "int",   "buffer", "for"};
  std::mt19937 random(20261214);
  // Lines of words; each revision inserts, replaces and removes a few lines.
  std::vector<std::string> lines;
  std::size_t size = 0;
  const auto line = [&] {
    std::string text;
    const int words = 3 + static_cast<int>(random() % 10);
    for (int i = 0; i < words; ++i) text += std::string(kWords[random() % 10]) + ' ';
    text += std::to_string(random() % 100000) + ";\n";
    return text;
  };
  while (size < kTextSize) {
    lines.push_back(line());
    size += lines.back().size();
  }
  std::vector<Bytes> texts;
  for (std::uint32_t r = 1; r <= kRevisions; ++r) {
    for (int edit = 0; edit < 8; ++edit) {
      const std::size_t at = random() % lines.size();
      switch (edit % 3) {
        case 0: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line()); break;
        case 1: lines[at] = line(); break;
        default: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    Bytes text;
    for (const std::string& l : lines) text.insert(text.end(), l.begin(), l.end());
    texts.push_back(std::move(text));
  }
  return texts;
}

// A started application on a private folder, with one repository holding the file.
class CFixture {
 public:
  CFixture() : m_application(Platform::GetSystemClock()) {
    char folder[] = "/tmp/korvan-revchain-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_folder = folder;
    m_application.SetBasePath(m_folder.string());
    m_application.SetDataPath((m_folder / "data").string());
    m_application.SetLogPath((m_folder / "log").string());
    m_application.SetSnapshotPath((m_folder / "snapshots").string());
    m_application.SetEventLogSink([this](const VSM::TEventCatalogueRow&, const std::string& text) {
      m_lastEvent = text;
    });
    if (!m_application.OnStart()) throw std::runtime_error("the application did not start");
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.Name = "bench";
    m_repository = std::make_unique<VSM::CRepository>(m_application, record);
    if (!m_repository->CreateDatabase() || !m_repository->Initialise(nullptr))
      throw std::runtime_error("the repository did not open");

    m_texts = MakeTexts();
    VSM::Test::CRevisionChainBuilder builder(*m_repository);
    m_stream = builder.AddStream("main");
    m_file = builder.AddFile({{m_stream.ID, kRevisions}});
    builder.AddChain(m_file.ID, m_stream.ID, m_texts, {}, 0, "application/generic");
    builder.Commit();
  }
  ~CFixture() {
    m_repository.reset();
    m_application.OnStop();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }

  // Revision r read through the repository, whole, into `into` (sized by the caller, so that
  // only the repository's work is measured, not the growth of the caller's buffer).
  std::size_t Read(std::uint32_t revision, Bytes& into) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    auto text = m_repository->OpenRevisionStream(m_file, m_stream, revision, revisions);
    if (!text) throw std::runtime_error("revision not delivered: " + m_lastEvent);
    std::size_t length = 0;
    for (std::uint32_t n; (n = text->Read(into.data() + length,
                                          static_cast<std::uint32_t>(into.size() - length))) > 0;)
      length += n;
    return length;
  }
  const Bytes& Text(std::uint32_t revision) const { return m_texts[revision - 1]; }

 private:
  std::filesystem::path m_folder;
  VSM::CApplication m_application;
  std::unique_ptr<VSM::CRepository> m_repository;
  std::vector<Bytes> m_texts;
  VDB::TStreamRecord m_stream;
  VDB::TFileRecord m_file;
  std::string m_lastEvent;
};

CFixture& Fixture() {
  static CFixture fixture;
  return fixture;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_RebuildRevision(benchmark::State& state) {
  const auto revision = static_cast<std::uint32_t>(state.range(0));
  CFixture& fixture = Fixture();
  const Bytes& text = fixture.Text(revision);
  uLongf deflatedLength = compressBound(text.size());
  Bytes deflated(deflatedLength);
  if (compress2(deflated.data(), &deflatedLength, text.data(), text.size(), 3) != Z_OK)
    throw std::runtime_error("deflate failed");
  deflated.resize(deflatedLength);
  Bytes inflated(text.size());

  Bytes rebuilt(text.size() + 1);
  double rebuildSeconds = 0;
  double inflateSeconds = 0;
  // Warm-up: the first rounds pay for page faults of fresh megabyte blocks until the allocator
  // keeps such blocks on its heap, and for the database's first reads.
  std::size_t n = 0;
  for (int round = 0; round < kWarmUpRounds; ++round) n = fixture.Read(revision, rebuilt);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    n = fixture.Read(revision, rebuilt);
    rebuildSeconds += Seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(n);

    start = std::chrono::steady_clock::now();
    uLongf length = inflated.size();
    if (uncompress(inflated.data(), &length, deflated.data(), deflated.size()) != Z_OK)
      throw std::runtime_error("inflate failed");
    inflateSeconds += Seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(inflated.data());
  }
  if (n != text.size() || !std::equal(text.begin(), text.end(), rebuilt.begin()))
    throw std::runtime_error("the rebuilt text differs");

  const double megabytes = static_cast<double>(text.size()) * state.iterations() / 1e6;
  state.counters["deltas"] = kRevisions - revision;
  state.counters["rebuild_MBps"] = megabytes / rebuildSeconds;
  state.counters["inflate_MBps"] = megabytes / inflateSeconds;
  state.counters["ratio"] = inflateSeconds / rebuildSeconds;
}
BENCHMARK(BM_RebuildRevision)
    ->Arg(64)->Arg(63)->Arg(60)->Arg(56)->Arg(48)->Arg(32)->Arg(16)->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  KORVAN::VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
