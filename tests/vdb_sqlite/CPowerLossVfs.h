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
// The model is the POSIX minimum: at a power loss every logged event that is not yet durable is
// kept or dropped independently (a seeded coin per event), applied in log order. A dropped
// Create loses the file's name (and so its data); a dropped Delete brings the file back with
// whatever of its data was durable or kept.
//
// With `swallowSyncs` every xSync answers SQLITE_OK without logging anything, and deletes
// sync no folder: a broken disk that the power-loss check must catch.
//
// Crash points are prefixes of the log: point p is the state after the first p events.
// `CPowerLossVfs::CReplay` walks the log forwards and writes the files of point p into a folder.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KORVAN::VDB::SQLiteTest {

class CPowerLossVfs {
 public:
  enum class EventType { Create, Delete, Write, Truncate, Sync, FolderSync };
  struct TEvent {
    EventType type;
    std::uint32_t inode = 0;         // Write, Truncate, Sync, Create
    std::string path;                // Create, Delete; the folder for FolderSync
    std::int64_t offset = 0;         // Write: file offset; Truncate: new size
    std::vector<std::uint8_t> data;  // Write
  };

  // Registers the VFS as SQLite's default while the object lives.
  explicit CPowerLossVfs(bool swallowSyncs = false);
  ~CPowerLossVfs();
  CPowerLossVfs(const CPowerLossVfs&) = delete;
  CPowerLossVfs& operator=(const CPowerLossVfs&) = delete;

  // Number of events logged so far: the crash point "now".
  std::size_t EventCount() const;
  // The crash points right before every Sync and FolderSync event, and the end of the log, in
  // increasing order. A power loss anywhere between two syncs is one of the outcomes of a power
  // loss right before the second: every event logged in between is pending there, and each may
  // be kept or dropped.
  std::vector<std::size_t> SyncPoints() const;

  // Writes the files of the recorded folders as they could be after a power loss, into one
  // target folder (names kept). Points must be asked for in increasing order.
  class CReplay {
   public:
    explicit CReplay(const CPowerLossVfs& vfs);
    void Materialise(std::size_t point, std::uint32_t seed, const std::filesystem::path& target);

   private:
    struct TInode {
      std::vector<std::uint8_t> durable;
      std::vector<std::size_t> pending;  // Write and Truncate events since the last Sync
    };
    struct TFolder {
      std::map<std::string, std::uint32_t> durable;  // name -> inode
      std::vector<std::size_t> pending;              // Create and Delete events since its sync
    };
    void Apply(std::size_t index);

    std::vector<TEvent> m_log;  // a copy: the replay may run after the VFS is gone
    std::size_t m_next = 0;
    std::map<std::uint32_t, TInode> m_inodes;
    std::map<std::string, TFolder> m_folders;
  };

  // Used by the VFS callbacks.
  struct TFile;
  void Log(TEvent event);
  bool SwallowSyncs() const { return m_swallowSyncs; }
  sqlite3_vfs* Real() const { return m_real; }
  // The inode of a live name; a new one when `create` and the name is not live; 0 when unknown.
  std::uint32_t Lookup(const std::string& path, bool create);
  void Unlink(const std::string& path, bool syncFolder);

 private:
  sqlite3_vfs m_vfs{};
  sqlite3_vfs* m_real = nullptr;
  bool m_swallowSyncs = false;
  mutable std::mutex m_mutex;
  std::vector<TEvent> m_log;
  std::map<std::string, std::uint32_t> m_live;  // the names as the running program sees them
  std::uint32_t m_nextInode = 1;
};

}  // namespace KORVAN::VDB::SQLiteTest
