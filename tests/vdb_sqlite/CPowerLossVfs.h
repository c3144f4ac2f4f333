#pragma once
// A SQLite VFS for tests that records what reaches the disk and replays it "as after a power
// loss". It wraps the default VFS (every call still goes to the real files, so the run behaves
// as usual) and logs, in order, every event that matters for durability:
//
//   event        logged by                      made durable by
//   Create       xOpen that creates a file      a sync of the file's folder
//   Delete       xDelete                        a sync of the file's folder
//   Write        xWrite                         a sync of the file
//   Truncate     xTruncate                      a sync of the file
//   Sync         xSync                          (itself)
//   FolderSync   see below                      (itself)
//
// Folder syncs are not calls of the VFS interface; they are what the unix VFS does inside:
// - xDelete(name, syncDir=1) syncs the folder before it returns;
// - a file opened with SQLITE_OPEN_CREATE as a rollback journal, super-journal or write-ahead
//   log syncs its folder once, right after its own first xSync.
// Both are logged at those places. Files of other kinds (temporary databases and journals,
// statement journals) do not outlive a power loss and are not recorded; nor is the -shm
// wal-index, which SQLite rebuilds from the log after a crash.
//
// The real files are never synced (the log is what counts, and runs stay fast); they are only
// there so that the running program reads what it wrote.
//
// What happens to the events at a power loss, and the replay of a crash point, are
// CPowerLossLog's (support/CPowerLossLog.h), which this VFS records into.
//
// With `swallowSyncs` every xSync answers SQLITE_OK without logging anything, and deletes
// sync no folder: a broken disk that the power-loss check must catch.
//
// A process killed (not a power loss) leaves the real files as they are: an action set with
// SetBeforeChange runs right before each write, truncation, sync or deletion reaches them, of
// any file (its name is handed to the action), so that a test can copy the files as a kill at
// that point leaves them.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "support/CPowerLossLog.h"

namespace KORVAN::VDB::SQLiteTest {

class CPowerLossVfs : public KORVAN::Test::CPowerLossLog {
 public:
  // Registers the VFS as SQLite's default while the object lives.
  explicit CPowerLossVfs(bool swallowSyncs = false);
  ~CPowerLossVfs();
  CPowerLossVfs(const CPowerLossVfs&) = delete;
  CPowerLossVfs& operator=(const CPowerLossVfs&) = delete;

  // None (an empty function): nothing runs.
  using ChangeAction = std::function<void(const std::string& file)>;
  void SetBeforeChange(ChangeAction action) { m_beforeChange = std::move(action); }

  // Used by the VFS callbacks.
  struct TFile;
  bool SwallowSyncs() const { return m_swallowSyncs; }
  sqlite3_vfs* Real() const { return m_real; }
  void BeforeChange(const std::string& file) const {
    if (m_beforeChange) m_beforeChange(file);
  }

 private:
  sqlite3_vfs m_vfs{};
  sqlite3_vfs* m_real = nullptr;
  bool m_swallowSyncs = false;
  ChangeAction m_beforeChange;
};

}  // namespace KORVAN::VDB::SQLiteTest
