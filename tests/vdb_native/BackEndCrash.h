#pragma once
// One workload of committed revisions, run on either back end (native or SQLite) through the
// database abstraction as the repository uses it: revision data written through the binary
// write peer and read through the read peer of a binary table ("revision"), and beside every
// revision a record in a record table (CContractTable) naming it by the SHA-256 of its bytes.
// Every step of the workload is one committed transaction that writes a new revision, deletes
// one, or replaces one (delete and write again under the same key), now and then with a
// revision of megabytes.
//
// What is checked after a crash (power loss or SIGKILL) and a reopen, given how many steps had
// committed when the run was cut: every revision and record reads back as the committed steps
// left it, byte for byte; the step in flight shows all or nothing of itself for each revision
// and record it touches; nothing later is there; the back end's integrity check is clean; and
// the reopened store takes new revisions without disturbing the ones it holds. Problems are
// texts naming the revision, the step and what was read.
//
// The power-loss run records every event of the run (support/CPowerLossLog.h: through the
// SQLite VFS or the engine file system) and cuts it before every sync and after every commit,
// with torn writes and lost folder entries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace KORVAN::Platform {
class IFileSystem;
}

namespace KORVAN::VDB::CrashTest {

using Bytes = std::vector<std::uint8_t>;

enum class BackEnd { SQLite, Native };
const char* NameOf(BackEnd backEnd);
// "sqlite" or "native" to a back end; false for any other text.
bool ParseBackEnd(const std::string& text, BackEnd& backEnd);

struct TStep {
  enum Kind { Write, Delete, Replace } kind;
  std::uint32_t revision;  // the revision number of the key triple
  std::uint32_t size;      // bytes written (Write and Replace)
  std::uint32_t seed;      // of the bytes
};

struct TWorkload {
  std::vector<TStep> steps;
  // The revisions any step touches, in increasing order.
  std::vector<std::uint32_t> revisions;
};
// `steps` steps; every `largeEvery`-th step from the third writes `largeSize` bytes.
TWorkload MakeWorkload(std::uint32_t steps, std::uint32_t seed, std::uint32_t largeEvery,
                       std::uint32_t largeSize);
Bytes ContentOf(const TStep& step);
std::string Describe(const TStep& step, std::size_t index);

// Runs the workload on a new store in `folder`; `onCreated` is called once the new store is
// open with its tables committed, `onCommit` with the step's index after each commit returned. The
// native back end reaches its files through `fileSystem` when one is given (the SQLite one through
// the VFS registered as the default).
void RunWorkload(BackEnd backEnd, const std::filesystem::path& folder, const TWorkload& workload,
                 const std::function<void(std::size_t)>& onCommit,
                 Platform::IFileSystem* fileSystem = nullptr,
                 const std::function<void()>& onCreated = {});

// What is wrong with the store in `folder` when `committed` steps had committed (the next one
// may have been in flight); empty when all is well. Reopens the store, checks, writes new
// revisions and checks again. With `created` false the store's creation had not completed, and
// a store that does not open is no problem.
std::vector<std::string> CheckAfterCrash(BackEnd backEnd, const std::filesystem::path& folder,
                                         const TWorkload& workload, std::size_t committed,
                                         bool created = true);

// A power-loss run: records the workload, then materialises crash points and checks each.
struct TPowerLossResult {
  std::size_t points = 0;             // crash points of the run
  std::size_t checked = 0;            // points checked
  std::vector<std::string> failures;  // one line per failing point: the point and its problems
};
// `sample`: at most this many points, spread evenly (0: every point).
TPowerLossResult RunPowerLoss(BackEnd backEnd, const std::filesystem::path& folder,
                              const TWorkload& workload, std::size_t sample, std::uint32_t seeds);

// A SIGKILL run: `writer` is the program that runs the workload in a child process
// ("<writer> writer <back end> <folder> <steps> <seed> <largeEvery> <largeSize>"), reporting
// each commit on its standard output; it is killed after `killAfter` reported commits, and the
// folder is checked.
std::vector<std::string> RunKilled(BackEnd backEnd, const std::string& writer,
                                   const std::filesystem::path& folder, std::uint32_t steps,
                                   std::uint32_t seed, std::uint32_t largeEvery,
                                   std::uint32_t largeSize, std::uint32_t killAfter);

// The writer mode of the program: runs the workload, printing "committed <n>" after each
// commit. Answers the exit code.
int RunWriter(BackEnd backEnd, const std::filesystem::path& folder, std::uint32_t steps,
              std::uint32_t seed, std::uint32_t largeEvery, std::uint32_t largeSize);

}  // namespace KORVAN::VDB::CrashTest
