#pragma once
// The record of what a test run sent towards the disk, and its replay "as after a power loss".
// A recording layer (the SQLite VFS of the SQLite tests, the engine file system of the native
// tests) passes every call on to the real files, so the run behaves as usual, and logs, in
// order, every event that matters for durability:
//
//   event        logged for                     made durable by
//   Create       a file created by its name     a sync of the file's folder
//   Delete       a file removed by its name     a sync of the file's folder
//   Rename       a name given to a file, the    a sync of the file's folder
//                old name gone (one event)
//   Write        bytes written                  a sync of the file
//   Truncate     a size set                     a sync of the file
//   Sync         a file synced                  (itself)
//   FolderSync   a folder synced                (itself)
//
// The real files are never synced (the log is what counts, and runs stay fast); they are only
// there so that the running program reads what it wrote.
//
// The model is the POSIX minimum: at a power loss every logged event that is not yet durable is
// kept or dropped independently (a seeded coin per event), applied in log order. A dropped
// Create loses the file's name (and so its data); a dropped Delete brings the file back with
// whatever of its data was durable or kept. With tearing on, a kept Write may also be torn: of
// its 512-byte sectors only some reach the disk (again a coin each).
//
// Crash points are prefixes of the log: point p is the state after the first p events.
// `CPowerLossLog::CReplay` walks the log forwards and writes the files of point p into a folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace KORVAN::Test {

class CPowerLossLog {
 public:
  enum class EventType { Create, Delete, Write, Truncate, Sync, FolderSync, Rename };
  struct TEvent {
    EventType type;
    std::uint32_t inode = 0;         // Write, Truncate, Sync, Create, Rename
    std::string path;                // Create, Delete, Rename (the new name); FolderSync: folder
    std::int64_t offset = 0;         // Write: file offset; Truncate: new size
    std::vector<std::uint8_t> data;  // Write
    std::string from;                // Rename: the old name, in the same folder
  };
  // The unit a torn write keeps or loses.
  static constexpr std::size_t kSectorSize = 512;

  CPowerLossLog() = default;
  CPowerLossLog(const CPowerLossLog&) = delete;
  CPowerLossLog& operator=(const CPowerLossLog&) = delete;

  void Log(TEvent event);
  // The inode of a live name; a new one (and a Create event) when `create` and the name is not
  // live; 0 when unknown.
  std::uint32_t Lookup(const std::string& path, bool create);
  // Logs the Delete of a live name, and with `syncFolder` a FolderSync of its folder.
  void Unlink(const std::string& path, bool syncFolder);
  // Logs the Rename of a live name within its folder; a file the run did not create is only
  // forgotten under both names.
  void Rename(const std::string& from, const std::string& to);

  // Number of events logged so far: the crash point "now".
  std::size_t EventCount() const;
  // The crash points right before every Sync and FolderSync event, and the end of the log, in
  // increasing order. A power loss anywhere between two syncs is one of the outcomes of a power
  // loss right before the second: every event logged in between is pending there, and each may
  // be kept or dropped.
  std::vector<std::size_t> SyncPoints() const;
  // The crash points to check a run that answered its client at `answeredAt` (event counts, in
  // increasing order): every sync point and every answer from the first answer on, in
  // increasing order, each once.
  std::vector<std::size_t> CrashPointsFrom(const std::vector<std::size_t>& answeredAt) const;

  static std::string FolderOf(const std::string& path);

  // Writes the files of the recorded folders as they could be after a power loss, into one
  // target folder (names kept). Points must be asked for in increasing order.
  class CReplay {
   public:
    explicit CReplay(const CPowerLossLog& log);
    void Materialise(std::size_t point, std::uint32_t seed, const std::filesystem::path& target,
                     bool tear = false);

   private:
    struct TInode {
      std::vector<std::uint8_t> durable;
      std::vector<std::size_t> pending;  // Write and Truncate events since the last Sync
    };
    struct TFolder {
      std::map<std::string, std::uint32_t> durable;  // name -> inode
      std::vector<std::size_t> pending;  // Create, Delete and Rename events since its sync
    };
    void Apply(std::size_t index);

    std::vector<TEvent> m_log;  // a copy: the replay may run after the recorder is gone
    std::size_t m_next = 0;
    std::map<std::uint32_t, TInode> m_inodes;
    std::map<std::string, TFolder> m_folders;
  };

 private:
  mutable std::mutex m_mutex;
  std::vector<TEvent> m_log;
  std::map<std::string, std::uint32_t> m_live;  // the names as the running program sees them
  std::uint32_t m_nextInode = 1;
};

// The problems found at crash points as one text, a line each, for a test's failure message.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace KORVAN::Test
