// The writer of the native engine's crash tests, run as a child process by CrashRecovery_test:
//
//   tdb_crash_writer <folder> <stage> <small|large> <exit|powerloss> [<write number>]
//
// It creates the database "<folder>/db", commits the base transaction (keys 0-199 of table
// "crash"), then runs the victim transaction (adds keys 1000 and up, deletes keys 0-49) and
// ends itself with _exit at the stage:
//
//   before-precommit   the records are changed, PreCommit not called
//   after-precommit    PreCommit done (start record 2)
//   committing-mark    CommitPhase2 stopped at its committing mark, after the pre-image file
//                      was synced (start record still 2)
//   after-committing   CommitPhase2 stopped at its first data-file write (start record 3)
//   mid-data           CommitPhase2 stopped halfway through its data-file writes
//   after-committed    Commit done (start record 4)
//   random             stopped at the given write (counted over every file from the start of
//                      the victim), or after the commit when it needs fewer writes
//
// With "powerloss" every write not yet synced is undone first, as if the machine had lost
// power. "large" makes the victim bigger than the page cache, so the cache saves write
// versions in the pre-image file before pre-commit.
//
// Exit codes: 10 stopped at the stage, 11 stopped there after the cache had saved write
// versions, 12 a random stop point past the end of the commit, 2 an error.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/CFaultInjectingFileSystem.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CPagePool.h"
#include "tdb/CTransaction.h"
#include "tdb/CrashWriterLayout.h"
#include "tdb/ForwardingFileSystem.h"

namespace {

using namespace KORVAN;
using namespace KORVAN::TDB;

// Counts writes (of every file, or of the files with one extension) and ends the process
// before the one that reaches the armed number.
class CStoppingFileSystem final : public Fakes::CForwardingFileSystem {
 public:
  CStoppingFileSystem(Platform::CFaultInjectingFileSystem& inner, bool powerLoss)
      : CForwardingFileSystem(inner), m_faulty(inner), m_powerLoss(powerLoss) {}
  void Arm(long writes, const std::string& extension, int exitCode) {
    m_extension = extension;
    m_exitCode = exitCode;
    m_remaining = writes;
  }
  [[noreturn]] void Stop(int exitCode) {
    if (m_powerLoss) m_faulty.SimulatePowerLoss();
    _exit(exitCode);
  }

 private:
  class CFile final : public Fakes::CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CStoppingFileSystem& owner,
          std::string path)
        : CForwardingFile(std::move(inner)), m_owner(owner), m_path(std::move(path)) {}
    std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
      m_owner.Count(m_path);
      return CForwardingFile::WriteAt(offset, bytes, count);
    }

   private:
    CStoppingFileSystem& m_owner;
    std::string m_path;
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    return std::make_unique<CFile>(std::move(file), *this, path);
  }
  void Count(const std::string& path) {
    if (m_remaining < 0) return;
    if (path.size() < m_extension.size() ||
        path.compare(path.size() - m_extension.size(), m_extension.size(), m_extension) != 0) {
      return;
    }
    if (m_remaining-- == 0) Stop(m_exitCode);
  }

  Platform::CFaultInjectingFileSystem& m_faulty;
  bool m_powerLoss;
  std::atomic<long> m_remaining{-1};
  std::string m_extension;
  int m_exitCode = 0;
};

// The disk under the fault-injecting layer: that layer decides what a power loss keeps, so
// real syncs would only cost time.
class CUnsyncedFileSystem final : public Fakes::CForwardingFileSystem {
 public:
  CUnsyncedFileSystem() : CForwardingFileSystem(Platform::GetPosixFileSystem()) {}

 private:
  class CFile final : public Fakes::CForwardingFile {
   public:
    using CForwardingFile::CForwardingFile;
    bool Sync() override { return true; }
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string&, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    return std::make_unique<CFile>(std::move(file));
  }
};

VCM::CRecordBuffer Buffer(const std::string& bytes) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

void Add(CBTreeTable& table, CTablePosition& position, std::uint32_t n, const std::string& data) {
  VCM::CRecordBuffer key = Buffer(CrashLayout::Key(n));
  table.AddRecord(&position, position.page, key, Buffer(data), false);
}

int Run(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string folder = argv[1];
  const std::string stage = argv[2];
  const bool large = std::strcmp(argv[3], "large") == 0;
  const bool powerLoss = std::strcmp(argv[4], "powerloss") == 0;
  const long stopAt = argc > 5 ? std::atol(argv[5]) : 0;
  // At 95% memory load the pool keeps one cache at 256 buffers, so a large victim spills.
  CPagePool::Instance().SetMemoryLoadSource([] { return 95; });
  CUnsyncedFileSystem disk;
  Platform::CFaultInjectingFileSystem faulty(disk);
  CStoppingFileSystem files(faulty, powerLoss);
  const TEnvironment environment{&files, &Platform::GetSystemClock()};
  CDatabase database(environment);
  if (!database.Init(folder + "/db", kOpenCreate | kOpenNoBinaryFile)) return 2;
  CBTreeTable table(database, CrashLayout::kTable, 0);
  {
    auto base = CTransaction::Begin(database);
    table.Open(base.get());
    CTablePosition position(table, base.get());
    for (std::uint32_t n = 0; n < CrashLayout::kBaseRecords; ++n) {
      Add(table, position, n, CrashLayout::BaseData(n));
    }
    position.page.Release();
    base->Commit();
  }
  if (stage == "random") files.Arm(stopAt, "", 10);
  auto victim = CTransaction::Begin(database);
  {
    CTablePosition position(table, victim.get());
    const std::uint32_t count = large ? CrashLayout::kLargeVictims : CrashLayout::kSmallVictims;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t n = CrashLayout::kFirstVictim + i;
      Add(table, position, n, CrashLayout::VictimData(n, large));
    }
    for (std::uint32_t n = 0; n < CrashLayout::kDeletedBase; ++n) {
      VCM::CRecordBuffer key = Buffer(CrashLayout::Key(n));
      VCM::CRecordBuffer data;
      if (!table.Find(CBTreeTable::kSeekEqual, &position, position.page, key, data, true)) return 2;
      table.DeleteRecord(&position, position.page, false);
    }
  }
  const int code = database.GetLog()->GetPreImageSize() > 0 && large ? 11 : 10;
  if (stage == "before-precommit") files.Stop(code);
  victim->PreCommit();
  const long pages = static_cast<long>(victim->GetPageLockCount());
  if (stage == "after-precommit") files.Stop(code);
  if (stage == "committing-mark") {
    database.GetLog()->Flush(true);  // the header update of pre-commit goes out first
    files.Arm(0, ".tlf", code);
  }
  if (stage == "after-committing") files.Arm(0, ".tdf", code);
  if (stage == "mid-data") files.Arm(1 + pages / 2, ".tdf", code);
  victim->CommitPhase2();
  if (stage == "after-committed") files.Stop(code);
  if (stage == "random") files.Stop(12);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const KORVAN::EBaseException& error) {
    std::fprintf(stderr, "%s\n", error.GetMessageText().c_str());
    return 2;
  }
}
