// The submit's item operations against writing the same bytes through the repository's revision
// write path alone (CRepository::CreateRevisionWriteStream), side by side in one run, on a
// SQLite repository built once:
//   AddFiles     one changeset adding 10,000 small files;
//   Edit1MB      100 edits of a 1 MB file, each a changeset of its own (every edit also turns
//                the previous revision into a reverse delta);
//   Edit10MB     one edit of a 10 MB file (an upload this large keeps the previous full text).
// Every iteration runs in a transaction that is rolled back, so each starts from the same
// repository.
//
//   bench/submit_items_bench [--benchmark_repetitions=N]
//
// The ratios printed at the end are each submit's best time over its baseline's best time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "backends/BackEnds.h"
#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventCatalogue.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "support/BuildScript.h"
#include "support/CRepositoryBuilder.h"
#include "support/CScratchFolder.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/CTransaction.h"

namespace {

using namespace KORVAN;

constexpr int kSmallFiles = 10000;
constexpr std::size_t kSmallFileSize = 120;
constexpr int kEdits = 100;
constexpr std::size_t kMegabyte = 1000000;
constexpr std::size_t kLargeSize = 10 * kMegabyte;
// Contents are written in pieces of this size, as a client uploads them.
constexpr std::size_t kUploadChunk = 1 << 20;
const char* const kBenchText = "text/plain";
const char* const kBenchBinary = "application/octet-stream";

VSO::TSha1 Sha1(const std::string& content) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return hash.Finish();
}

std::string SmallFile(int i) {
  std::string text = "small file " + std::to_string(i) + "\n";
  text.resize(kSmallFileSize, 'x');
  return text;
}

// Edit k of the 1 MB file: its first content with a stretch of 200 bytes replaced.
std::string EditedMegabyte(const std::string& base, int k) {
  std::string text = base;
  const std::size_t at = static_cast<std::size_t>(k) * 9973 % (text.size() - 200);
  for (std::size_t i = 0; i < 200; ++i) text[at + i] = static_cast<char>('a' + (k + i) % 26);
  return text;
}

struct TFixture {
  Bench::CScratchFolder Folder;
  std::unique_ptr<VSM::CApplication> Application;
  std::unique_ptr<VSM::CRepository> Repository;
  std::unique_ptr<VSM::CConnection> Connection;
  VSO::CReposView* View = nullptr;  // owned by the connection
  std::uint32_t StreamId = 0;
  std::string Megabyte;
  std::string Large;
  std::map<std::string, double> Best;

  TFixture() {
    const std::filesystem::path data = Folder.Path() / "data";
    std::fprintf(stderr, "building the repository...\n");
    const std::string script =
        "user alice\nstream Main\n"
        "change Main alice 2024-01-01T00:00:00Z start\n"
        "  add big/one.bin random:1000000:1\n"
        "  add big/ten.bin random:10000000:2\n"
        "end\n";
    const Test::CHistoryModel model =
        Test::CRepositoryBuilder(data, "Repo").Build(Test::ParseBuildScript(script, "."));
    StreamId = model.FindStream({"Main"})->ID;
    Megabyte = Test::MakeRandomContent(kMegabyte, 1);
    Large = Test::MakeRandomContent(kLargeSize, 3);
    Application = std::make_unique<VSM::CApplication>(Platform::GetSystemClock());
    Application->SetBasePath(data.string());
    Application->SetDataPath(data.string());
    Application->SetLogPath(data.string());
    Application->SetEventEcho(false);
    // A failure the server reports is shown: the run stops at the step that failed.
    Application->SetEventLogSink([](const VSM::TEventCatalogueRow& row, const std::string& text) {
      if (row.Severity != VSM::kSeverityInformation)
        std::fprintf(stderr, "%s %s\n", row.Code, text.c_str());
    });
    if (!Application->InitDatabase()) std::exit(1);
    VDB::TRepositoryRecord record;
    record.ID = 1;
    record.SetReposName("Repo", "Repo");
    Repository = std::make_unique<VSM::CRepository>(*Application, record);
    if (!Repository->OpenDatabase() || !Repository->Initialise(nullptr)) std::exit(1);
    Connection = std::make_unique<VSM::CConnection>(*Application, nullptr, std::nullopt, "bench");
    Connection->GetUserContext().GetRecord().ID = model.GetUsers().front().UserID;
    View = new VSO::CReposView(Connection.get(), *Repository);
  }
  ~TFixture() {
    Connection.reset();
    Repository.reset();
    Application->OnStop();
  }

  // A submit on the fixture's stream in the borrowed transaction; `items` sends the items.
  // Exits when a step fails: a benchmark of failures measures nothing.
  template <typename Items>
  void Submit(VDB::CTransaction& transaction, Items items) {
    VSO::CSubmitSequence sequence(View, nullptr, &transaction, Connection.get(), false, false);
    if (sequence.Begin("bench", StreamId, 0, "Main", VCM::TIdentity(), VCM::CFilePath(),
                       VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()) ||
        !items(sequence)) {
      std::fprintf(stderr, "a submit step failed\n");
      std::exit(1);
    }
    bool empty = false;
    if (!sequence.Commit(true, &empty)) {
      std::fprintf(stderr, "the submit's commit failed\n");
      std::exit(1);
    }
    sequence.Finish();
  }
  // Rolls the transaction back, with what Begin put into the caches ahead of it.
  void RollBack(VDB::CTransaction& transaction) {
    transaction.Abort();
    Repository->ClearStreamCache();
    Repository->ClearConfigCache();
  }

  static bool Upload(const std::string& content,
                     bool (VSO::CSubmitSequence::*data)(const VCM::CByteBuffer&),
                     VSO::CSubmitSequence& sequence) {
    for (std::size_t at = 0; at < content.size(); at += kUploadChunk) {
      VCM::CByteBuffer chunk;
      chunk.Append(content.data() + at,
                   static_cast<std::uint32_t>(std::min(kUploadChunk, content.size() - at)));
      if (!(sequence.*data)(chunk)) return false;
    }
    return true;
  }
  static bool AddFile(VSO::CSubmitSequence& sequence, const std::string& path,
                      const std::string& content) {
    VCM::CFilePath filePath;
    filePath.SetPath(path);
    const VSO::TSha1 hash = Sha1(content);
    return sequence.AddFileStart(0, filePath, &hash, VCM::MakeDateTime(1700000000), kBenchText,
                                 CArray<VCM::TIntegration>(), false, nullptr, nullptr) &&
           Upload(content, &VSO::CSubmitSequence::AddFileData, sequence) &&
           sequence.AddFileEnd(nullptr);
  }
  static bool EditFile(VSO::CSubmitSequence& sequence, const std::string& path,
                       const std::string& content) {
    VCM::CFilePath filePath;
    filePath.SetPath(path);
    const VSO::TSha1 hash = Sha1(content);
    return sequence.EditFileStart(0, filePath, VCM::CFilePath(), &hash,
                                  VCM::MakeDateTime(1700000000), kBenchBinary,
                                  CArray<VCM::TIntegration>(), false, false, false, nullptr) &&
           Upload(content, &VSO::CSubmitSequence::EditFileData, sequence) &&
           sequence.EditFileEnd(nullptr);
  }
  // The baseline: the bytes as new full-text revisions of file ids no record names.
  void WriteRevision(VDB::CTransaction& transaction, std::uint32_t id, std::uint32_t revision,
                     const std::string& content) {
    VDB::TFileRevRecord record;
    record.ID = id;
    record.StreamID = StreamId;
    record.Revision = revision;
    record.Options = 0x2 | (Repository->GetRevisionStoreOptions() & 0xFFFF);
    std::unique_ptr<VFH::CWriteStream> stream =
        Repository->CreateRevisionWriteStream(&transaction, record, false, false);
    if (!stream) {
      std::fprintf(stderr, "no revision write stream\n");
      std::exit(1);
    }
    // In the pieces the submit's upload comes in.
    for (std::size_t at = 0; at < content.size(); at += kUploadChunk)
      stream->Write(content.data() + at,
                    static_cast<std::uint32_t>(std::min(kUploadChunk, content.size() - at)));
    stream->Close();
  }
};
TFixture* g_fixture = nullptr;

// Runs `work` in a transaction that is rolled back, timing the work, and keeps the best time
// under the name.
template <typename Work>
void Measure(benchmark::State& state, const char* name, Work work) {
  for (auto _ : state) {
    VDB::CTransaction transaction(*g_fixture->Repository->GetDatabase(), 600000);
    const auto start = std::chrono::steady_clock::now();
    work(transaction);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_fixture->RollBack(transaction);
    state.SetIterationTime(seconds);
    double& best = g_fixture->Best[name];
    if (best == 0 || seconds < best) best = seconds;
  }
}

void BM_AddFilesSubmit(benchmark::State& state) {
  Measure(state, "AddFiles/Submit", [](VDB::CTransaction& transaction) {
    g_fixture->Submit(transaction, [](VSO::CSubmitSequence& sequence) {
      VCM::CFilePath folder;
      folder.SetPath("bulk");
      if (!sequence.EnsureFolderPath(folder, nullptr)) return false;
      for (int i = 0; i < kSmallFiles; ++i)
        if (!TFixture::AddFile(sequence, "bulk/f" + std::to_string(i), SmallFile(i))) return false;
      return true;
    });
  });
}
void BM_AddFilesBaseline(benchmark::State& state) {
  Measure(state, "AddFiles/Baseline", [](VDB::CTransaction& transaction) {
    for (int i = 0; i < kSmallFiles; ++i)
      g_fixture->WriteRevision(transaction, 1000000 + static_cast<std::uint32_t>(i), 1,
                               SmallFile(i));
  });
}
void BM_Edit1MBSubmit(benchmark::State& state) {
  Measure(state, "Edit1MB/Submit", [](VDB::CTransaction& transaction) {
    for (int k = 1; k <= kEdits; ++k)
      g_fixture->Submit(transaction, [k](VSO::CSubmitSequence& sequence) {
        return TFixture::EditFile(sequence, "big/one.bin", EditedMegabyte(g_fixture->Megabyte, k));
      });
  });
}
void BM_Edit1MBBaseline(benchmark::State& state) {
  Measure(state, "Edit1MB/Baseline", [](VDB::CTransaction& transaction) {
    for (int k = 1; k <= kEdits; ++k)
      g_fixture->WriteRevision(transaction, 1000000, static_cast<std::uint32_t>(k),
                               EditedMegabyte(g_fixture->Megabyte, k));
  });
}
void BM_Edit10MBSubmit(benchmark::State& state) {
  Measure(state, "Edit10MB/Submit", [](VDB::CTransaction& transaction) {
    g_fixture->Submit(transaction, [](VSO::CSubmitSequence& sequence) {
      return TFixture::EditFile(sequence, "big/ten.bin", g_fixture->Large);
    });
  });
}
void BM_Edit10MBBaseline(benchmark::State& state) {
  Measure(state, "Edit10MB/Baseline", [](VDB::CTransaction& transaction) {
    g_fixture->WriteRevision(transaction, 1000000, 1, g_fixture->Large);
  });
}

}  // namespace

int main(int argc, char** argv) {
  VDB::RegisterBackEnds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TFixture fixture;
  g_fixture = &fixture;
  const struct {
    const char* Name;
    void (*Function)(benchmark::State&);
    int Iterations;
  } benchmarks[] = {
      {"AddFiles/Submit", BM_AddFilesSubmit, 3}, {"AddFiles/Baseline", BM_AddFilesBaseline, 3},
      {"Edit1MB/Submit", BM_Edit1MBSubmit, 2},   {"Edit1MB/Baseline", BM_Edit1MBBaseline, 2},
      {"Edit10MB/Submit", BM_Edit10MBSubmit, 5}, {"Edit10MB/Baseline", BM_Edit10MBBaseline, 5},
  };
  for (const auto& b : benchmarks)
    benchmark::RegisterBenchmark(b.Name, b.Function)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(b.Iterations);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nbest submit time / best time of the same bytes through the revision write path:\n");
  for (const char* name : {"AddFiles", "Edit1MB", "Edit10MB"}) {
    const double submit = fixture.Best[std::string(name) + "/Submit"];
    const double baseline = fixture.Best[std::string(name) + "/Baseline"];
    if (submit > 0 && baseline > 0) std::printf("  %-9s %.2f\n", name, submit / baseline);
  }
  benchmark::Shutdown();
  return 0;
}
