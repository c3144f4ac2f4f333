// The power-loss model of the recording VFS, through the plain VFS interface: what a sync makes
// durable, and what a power loss may drop or bring back. Each case is materialised at the end of
// its log under 32 seeds, and the set of contents seen for one file is compared with the set the
// model allows.

#include "CPowerLossVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/Files.h"
#include "support/TempDir.h"

namespace KORVAN::VDB::SQLiteTest {
namespace {

constexpr char kAbsent[] = "<absent>";
constexpr int kMainDb = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
constexpr int kJournal = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL;

// A file opened through the default VFS (the recording one while it is registered).
class CRawFile {
 public:
  CRawFile(std::string path, int flags) : m_path(std::move(path)) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    m_memory.resize(static_cast<std::size_t>(vfs->szOsFile));
    int out = 0;
    EXPECT_EQ(vfs->xOpen(vfs, m_path.c_str(), File(), flags, &out), SQLITE_OK);
    EXPECT_NE(File()->pMethods, nullptr);
  }
  ~CRawFile() { Close(); }
  CRawFile(const CRawFile&) = delete;
  CRawFile& operator=(const CRawFile&) = delete;

  void Write(const std::string& text, std::int64_t offset = 0) {
    if (File()->pMethods == nullptr) return;
    EXPECT_EQ(File()->pMethods->xWrite(File(), text.data(), static_cast<int>(text.size()), offset),
              SQLITE_OK);
  }
  void Sync() {
    if (File()->pMethods == nullptr) return;
    EXPECT_EQ(File()->pMethods->xSync(File(), SQLITE_SYNC_NORMAL), SQLITE_OK);
  }
  void Close() {
    if (File()->pMethods != nullptr) File()->pMethods->xClose(File());
    File()->pMethods = nullptr;
  }

 private:
  sqlite3_file* File() { return reinterpret_cast<sqlite3_file*>(m_memory.data()); }

  std::string m_path;  // SQLite keeps the pointer while the file is open
  std::vector<std::uint8_t> m_memory;
};

// Opens the file, writes "abc", syncs it and closes it.
void WriteAndSync(const std::string& path, int flags) {
  CRawFile file(path, flags);
  file.Write("abc");
  file.Sync();
}

void Delete(const std::string& path, bool syncFolder) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  EXPECT_EQ(vfs->xDelete(vfs, path.c_str(), syncFolder ? 1 : 0), SQLITE_OK);
}

struct TCase {
  const char* name;
  bool swallowSyncs;
  std::function<void(const std::string& path)> run;
  std::set<std::string> allowed;  // every content of the file seen after a power loss
};

TEST(CPowerLossVfsTest, PowerLossKeepsWhatWasSyncedAndDrawsTheRest) {
  const std::vector<TCase> cases = {
      {"synced journal: data and name durable",
       false,
       [](const std::string& path) { WriteAndSync(path, kJournal); },
       {"abc"}},
      {"write after the sync: kept or dropped",
       false,
       [](const std::string& path) {
         WriteAndSync(path, kJournal);
         CRawFile(path, kJournal).Write("xyz");
       },
       {"abc", "xyz"}},
      {"synced database file: its name needs a folder sync",
       false,
       [](const std::string& path) { WriteAndSync(path, kMainDb); },
       {"abc", kAbsent}},
      {"deletion without folder sync: may come back",
       false,
       [](const std::string& path) {
         WriteAndSync(path, kJournal);
         Delete(path, false);
       },
       {"abc", kAbsent}},
      {"deletion with folder sync: gone",
       false,
       [](const std::string& path) {
         WriteAndSync(path, kJournal);
         Delete(path, true);
       },
       {kAbsent}},
      {"swallowed syncs: nothing durable",
       true,
       [](const std::string& path) { WriteAndSync(path, kJournal); },
       {"abc", "", kAbsent}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    const KORVAN::Test::TempDir folder;
    std::filesystem::create_directories(folder / "run");
    // A journal's permissions are copied from its database file, found by its name.
    std::ofstream(folder / "run" / "x").put('x');
    const std::string path = (folder / "run" / "x-journal").string();
    std::unique_ptr<CPowerLossVfs::CReplay> replay;
    std::size_t end = 0;
    {
      CPowerLossVfs vfs(test.swallowSyncs);
      test.run(path);
      end = vfs.EventCount();
      EXPECT_EQ(vfs.SyncPoints().back(), end);
      replay = std::make_unique<CPowerLossVfs::CReplay>(vfs);
    }
    std::set<std::string> seen;
    for (std::uint32_t seed = 0; seed < 32; ++seed) {
      const std::filesystem::path crash = folder / ("crash" + std::to_string(seed));
      replay->Materialise(end, seed, crash);
      const std::filesystem::path file = crash / "x-journal";
      seen.insert(std::filesystem::exists(file) ? KORVAN::Test::ReadFileText(file) : kAbsent);
    }
    EXPECT_EQ(seen, test.allowed);
  }
}

}  // namespace
}  // namespace KORVAN::VDB::SQLiteTest
