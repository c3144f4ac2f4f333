// The repository integrity checker against the repository's own revision reader, side by side
// in one run on one generated repository.
//
// Workload (fixed seed): a SQLite repository with one stream, 200 files of 50 revisions each
// (10,000 revisions), texts of about 2 KB that each revision edits a little, stored as the
// submit code leaves them: the newest revision a full text, the older ones reverse deltas; one
// change item per revision (10,000 items).
//
// Peer: every revision read whole through CRepository::OpenRevisionStream (which rebuilds it
// from the newest full text and checks its hash). Measured against it, per revision:
//   BM_CheckRun              the whole check (Run, lines dropped)
//   BM_GenerateRevisions     the checker's own rebuild of every revision (GenerateRevision,
//                            content hashed and compared with the stored hash), as its file
//                            check reads them
//   BM_FindChangeItem        one FindChangeItemForRevision, which reads every change item
// Counters: us_per_revision of the measured work, peer_us_per_revision, and ratio = measured /
// peer (above 1: the checker is slower).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "repository/CReposIntegTests.h"
#include "repository/CRepository.h"
#include "repository/RevisionChainBuilder.h"
#include "server/CApplication.h"
#include "streams/CReadStream.h"
#include "support/CScratchFolder.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ServerTables.h"

namespace {

using namespace KORVAN;
using VSM::Test::Bytes;

constexpr std::uint32_t kFiles = 200;
constexpr std::uint32_t kRevisionsPerFile = 50;
constexpr std::uint32_t kRevisions = kFiles * kRevisionsPerFile;

// The texts of one file: lines of words, each revision replacing and adding a few lines.
std::vector<Bytes> MakeTexts(std::mt19937& random) {
  static const char* const kWords[] = {"if",     "return", "const", "value",  "table",
                                       "stream", "while",  "int",   "buffer", "for"};
  const auto line = [&] {
    std::string text;
    for (int i = 0, words = 3 + static_cast<int>(random() % 8); i < words; ++i)
      text += std::string(kWords[random() % 10]) + ' ';
    return text + std::to_string(random() % 100000) + ";\n";
  };
  std::vector<std::string> lines;
  for (std::size_t size = 0; size < 2048; size += lines.back().size()) lines.push_back(line());
  std::vector<Bytes> texts;
  for (std::uint32_t r = 1; r <= kRevisionsPerFile; ++r) {
    lines[random() % lines.size()] = line();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(random() % lines.size()), line());
    Bytes text;
    for (const std::string& l : lines) text.insert(text.end(), l.begin(), l.end());
    texts.push_back(std::move(text));
  }
  return texts;
}

// The checker with its file revision iterator in reach.
class CChecker : public VDB::CReposIntegTests {
 public:
  using CReposIntegTests::CReposIntegTests;
  VDB::CIterator& Revisions() { return FileRevisionIterator(); }
};

// A started application on a private folder, with the generated repository.
class CFixture {
 public:
  CFixture() : m_application(Platform::GetSystemClock()) {
    m_application.SetBasePath(m_folder.Path().string());
    m_application.SetDataPath((m_folder.Path() / "data").string());
    m_application.SetLogPath((m_folder.Path() / "log").string());
    m_application.SetSnapshotPath((m_folder.Path() / "snapshots").string());
    m_application.SetEventLogSink(
        [this](const VSM::TEventCatalogueRow&, const std::string& text) { m_lastEvent = text; });
    if (!m_application.OnStart()) throw std::runtime_error("the application did not start");
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.Name = "bench";
    m_repository = std::make_unique<VSM::CRepository>(m_application, record);
    if (!m_repository->CreateDatabase() || !m_repository->Initialise(nullptr))
      throw std::runtime_error("the repository did not open");

    std::mt19937 random(20261215);
    VSM::Test::CRevisionChainBuilder builder(*m_repository);
    m_stream = builder.AddStream("main");
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, &builder.Transaction());
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0, &builder.Transaction());
    for (std::uint32_t f = 0; f < kFiles; ++f) {
      const VDB::TFileRecord file = builder.AddFile({{m_stream.ID, kRevisionsPerFile}});
      // The checker reads a reverse delta only from a revision that says it has one.
      const std::vector<Bytes> texts = MakeTexts(random);
      for (std::uint32_t r = 1; r <= kRevisionsPerFile; ++r) {
        const bool whole = r == kRevisionsPerFile;
        builder.AddRevision(file.ID, m_stream.ID, r, whole ? 0x02 : 0x04,
                            VSM::Test::Sha1(texts[r - 1]),
                            whole ? texts[r - 1] : VSM::Test::MakeDelta(texts[r], texts[r - 1]));
        VDB::TChangeRecord change;
        change.StreamID = m_stream.ID;
        change.RefNo = f * kRevisionsPerFile + r;
        change.ChangeID = "bench-" + std::to_string(change.RefNo);
        changes.Add(change);
        VDB::TChangeItemRecord item;
        item.ChangeID = change.ID;
        item.Item = 1;
        item.Type = r == 1 ? 0 : 1;
        item.FileID = file.ID;
        item.Props.SetUInt32(2, r);
        items.Add(item);
      }
      m_files.push_back(file);
    }
    changes.Close();
    items.Close();
    // The texts' file type, so that neither reader reports an unknown type per revision.
    VDB::TMIMERecord type;
    type.Type = "text/plain";
    type.Flags = "u";
    VDB::CIterator(m_repository->GetMIMETable(), 0, &builder.Transaction()).Add(type);
    builder.Commit();
    m_repository->LoadMIMECache(nullptr, nullptr);
  }
  ~CFixture() {
    m_repository.reset();
    m_application.OnStop();
  }

  // Every revision through the repository's reader, read whole; the bytes read.
  std::size_t ReadAllRevisions() {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    std::size_t total = 0;
    char block[4096];
    for (const VDB::TFileRecord& file : m_files) {
      for (std::uint32_t r = kRevisionsPerFile; r >= 1; --r) {
        auto text = m_repository->OpenRevisionStream(file, m_stream, r, revisions);
        if (!text) throw std::runtime_error("revision not delivered: " + m_lastEvent);
        for (std::uint32_t n; (n = text->Read(block, sizeof block)) > 0;) total += n;
      }
    }
    return total;
  }
  std::unique_ptr<CChecker> MakeChecker() {
    auto checker =
        std::make_unique<CChecker>(*m_repository->GetDatabase(), m_application.GetDatabase());
    checker->OutputMode = 2;  // lines dropped
    return checker;
  }
  // Every revision through the checker's rebuild, from the head down as its file check walks,
  // each hashed and compared; the number that matched.
  std::uint32_t GenerateAllRevisions(CChecker& checker) {
    std::uint32_t matched = 0;
    char block[4096];
    for (const VDB::TFileRecord& file : m_files) {
      for (std::uint32_t r = kRevisionsPerFile; r >= 1; --r) {
        auto content =
            checker.GenerateRevision(file, m_stream, r, checker.Revisions(), nullptr, true, 0);
        if (!content) throw std::runtime_error("the checker did not rebuild a revision");
        content->SetHashOn(true);
        while (content->Read(block, sizeof block) > 0) {
        }
        content->Close();
        VDB::TFileRevRecord record;
        record.ID = file.ID, record.StreamID = m_stream.ID, record.Revision = r;
        if (checker.Revisions().GetEqual(record) && content->FinishHash() == record.RevHash)
          ++matched;
      }
    }
    return matched;
  }
  const VDB::TFileRecord& File(std::size_t i) const { return m_files[i]; }
  std::uint32_t StreamID() const { return m_stream.ID; }

 private:
  Bench::CScratchFolder m_folder;
  VSM::CApplication m_application;
  std::unique_ptr<VSM::CRepository> m_repository;
  VDB::TStreamRecord m_stream;
  std::vector<VDB::TFileRecord> m_files;
  std::string m_lastEvent;
};

CFixture& Fixture() {
  static CFixture fixture;
  return fixture;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Times `work` (which stands for `revisionsPerRun` revisions) and one pass of the peer over
// all revisions per iteration, and sets the counters.
template <typename Work>
void Compare(benchmark::State& state, double revisionsPerRun, Work&& work) {
  CFixture& fixture = Fixture();
  fixture.ReadAllRevisions();  // warm-up: the database's first reads
  work();
  double workSeconds = 0;
  double peerSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    work();
    workSeconds += Seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fixture.ReadAllRevisions());
    peerSeconds += Seconds(std::chrono::steady_clock::now() - start);
  }
  const double runs = static_cast<double>(state.iterations());
  const double workPerRevision = workSeconds / (runs * revisionsPerRun);
  const double peerPerRevision = peerSeconds / (runs * kRevisions);
  state.counters["us_per_revision"] = workPerRevision * 1e6;
  state.counters["peer_us_per_revision"] = peerPerRevision * 1e6;
  state.counters["ratio"] = workPerRevision / peerPerRevision;
}

void BM_CheckRun(benchmark::State& state) {
  Compare(state, kRevisions, [] {
    auto checker = Fixture().MakeChecker();
    checker->Run();
    if (checker->ErrorCount != 0) throw std::runtime_error("the check found errors");
  });
}
BENCHMARK(BM_CheckRun)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_GenerateRevisions(benchmark::State& state) {
  Compare(state, kRevisions, [] {
    auto checker = Fixture().MakeChecker();
    checker->OpenTables();
    checker->TestStreams();
    checker->LoadMIMEConfig();
    if (Fixture().GenerateAllRevisions(*checker) != kRevisions)
      throw std::runtime_error("a rebuilt revision does not match its hash");
    checker->CloseTables(false);
  });
}
BENCHMARK(BM_GenerateRevisions)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_FindChangeItem(benchmark::State& state) {
  auto checker = Fixture().MakeChecker();
  checker->OpenTables();
  std::uint32_t at = 0;
  Compare(state, 1, [&] {
    // A revision from the middle of the item table, so that half the table is read at least.
    VDB::TFileRevRecord revision;
    revision.ID = Fixture().File(kFiles / 2 + at++ % 16).ID;
    revision.StreamID = Fixture().StreamID();
    revision.Revision = kRevisionsPerFile / 2;
    if (!checker->FindChangeItemForRevision(revision))
      throw std::runtime_error("no change item found");
  });
  checker->CloseTables(false);
}
BENCHMARK(BM_FindChangeItem)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
