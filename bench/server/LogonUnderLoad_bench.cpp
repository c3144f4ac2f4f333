// A password logon's latency while connections of one account read the largest record such a
// user may read from the server database (the server script, 4 MB, on SQLite), against the same
// logon on the idle server in the same run.
//
// Setup: an in-process server (listener with the default worker count, the server's own
// targets) on a scratch folder; users "hog" (the default policies: it may read the script) and
// "honest"; the server script of 4 MB. Readers: kReaders connections of "hog", each asking for
// the script again and again and reading every answer whole.
//
// Counters: idle_ms and loaded_ms (median of kLogons logons each, one after the other),
// loaded_p90_ms and loaded_max_ms, ratio = loaded_ms / idle_ms (1 = the readers cost a logon
// nothing), and scripts_per_s read by all readers together from their start to the last logon.
// The loaded logons begin once as many reads as readers have ended.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/BenchServer.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/LoopbackClient.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace {

using namespace KORVAN;
using Bench::Bytes;
using Bench::Frame;
using CClient = Bench::CLoopbackClient;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 64;
constexpr int kLogons = 20;
constexpr std::size_t kScriptBytes = std::size_t{4} << 20;
constexpr char kPassword[] = "pw";
// Connection request 16 opens the script target; its read request and the reply.
constexpr std::uint16_t kScriptTarget = 16;
constexpr std::uint16_t kGetScript = 1;
// Slot of the "script" table among the server tables.
constexpr std::size_t kScriptTableSlot = 4;

// The server: users "hog" and "honest", the server script, the server's own targets.
std::unique_ptr<Bench::CBenchServer> MakeServer() {
  return std::make_unique<Bench::CBenchServer>(
      [](VSM::CApplication& application) { VSO::InstallConnectionTargets(application); },
      [](VSM::CApplication& application, VDB::CTransaction& transaction) {
        for (const char* name : {"hog", "honest"})
          Bench::CBenchServer::AddUser(application, transaction, name, kPassword);
        VDB::CIterator scripts(application.GetServerTables()[kScriptTableSlot],
                               VDB::CScriptTable::kIndexScriptID, &transaction);
        VDB::TScriptRecord script;
        script.ScriptID = 1;
        script.Version = 1;
        script.Script.reserve(kScriptBytes);
        while (script.Script.size() < kScriptBytes) script.Script += "# a line of the script\n";
        scripts.Add(script);
      });
}

// A new connection's logon, in milliseconds.
double LogonMilliseconds(std::uint16_t port) {
  const auto start = Clock::now();
  CClient client(port);
  Bench::LogOn(client, "honest", kPassword);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> Logons(std::uint16_t port) {
  std::vector<double> times;
  for (int i = 0; i < kLogons; ++i) times.push_back(LogonMilliseconds(port));
  std::sort(times.begin(), times.end());
  return times;
}

// A connection of "hog" that reads the server script again and again until told to stop.
class CReader {
 public:
  explicit CReader(std::uint16_t port) : m_client(port) {
    Bench::LogOn(m_client, "hog", kPassword);
    m_client.Write(Frame(0, kScriptTarget));
    m_target = m_client.AwaitTarget(kScriptTarget);
  }
  // Begins the reads, once every reader has its target: a target opened while others read
  // would wait for a worker of the account behind their reads.
  void Start(const std::atomic<bool>& stop, std::atomic<std::int64_t>& reads) {
    m_thread = std::thread([this, &stop, &reads] {
      const Bytes ask = Frame(m_target, kGetScript, {0, 1});
      try {
        while (!stop) {
          m_client.Write(ask);
          m_client.Await(m_target, kGetScript | 0x8000);
          ++reads;
        }
      } catch (const std::exception&) {
        // The server went first.
      }
    });
  }
  ~CReader() {
    m_client.Shutdown();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  CClient m_client;
  std::uint16_t m_target = 0;
  std::thread m_thread;
};

void BM_LogonWhileOneAccountReadsTheLargestRecord(benchmark::State& state) {
  const std::unique_ptr<Bench::CBenchServer> server = MakeServer();
  std::vector<double> idle, loaded;
  double scriptsPerSecond = 0;
  for (auto _ : state) {
    idle = Logons(server->Port());
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> reads{0};
    std::vector<std::unique_ptr<CReader>> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.push_back(std::make_unique<CReader>(server->Port()));
    for (const auto& reader : readers) reader->Start(stop, reads);
    const auto start = Clock::now();
    // The logons are timed once the readers are under way: a first round of reads has ended.
    while (reads.load() < kReaders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loaded = Logons(server->Port());
    scriptsPerSecond = static_cast<double>(reads.load()) /
                       std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    readers.clear();
  }
  state.counters["idle_ms"] = idle[idle.size() / 2];
  state.counters["loaded_ms"] = loaded[loaded.size() / 2];
  state.counters["loaded_p90_ms"] = loaded[loaded.size() * 9 / 10];
  state.counters["loaded_max_ms"] = loaded.back();
  state.counters["ratio"] = loaded[loaded.size() / 2] / idle[idle.size() / 2];
  state.counters["scripts_per_s"] = scriptsPerSecond;
}
BENCHMARK(BM_LogonWhileOneAccountReadsTheLargestRecord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
