#pragma once
// A file system for crash and failure tests that passes everything to another file system
// (normally the POSIX one) and injects faults on request:
//
//   write fault   the n-th write from now fails (EIO), stores only half of its bytes (a short
//                 write the caller must retry), or finds the disk full: it stores half and
//                 every later write fails with ENOSPC until the faults are cleared;
//   power loss    every write and size change not yet made durable by Sync is undone, file
//                 by file, as if the machine had lost power at this instant;
//   lost entries  (after TrackFolderEntries) a file created by Open, a Rename and a Remove stay
//                 pending until SyncFolder of their folder; a power loss undoes the pending
//                 ones, newest first: a created file disappears, a renamed file takes its old
//                 name back (and a file it replaced comes back), a removed file comes back.
//
// To undo, each write first records the bytes it overwrites and the file's old size; Sync
// forgets a file's records. Files are told apart by the path they were opened with.
// Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RandomAccessFile.h"

namespace KORVAN::Platform {

class CFaultInjectingFileSystem final : public IFileSystem {
 public:
  enum class Fault { kNone, kError, kShortWrite, kDiskFull };

  explicit CFaultInjectingFileSystem(IFileSystem& inner = GetPosixFileSystem()) : m_inner(inner) {}

  std::unique_ptr<IRandomAccessFile> Open(const std::string& path, bool existingOnly) override;
  std::unique_ptr<IRandomAccessFile> OpenForReading(const std::string& path) override;
  bool Exists(const std::string& path) override { return m_inner.Exists(path); }
  bool Remove(const std::string& path) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool SyncFolder(const std::string& folder) override;

  // From now on folder entries are lost at a power loss unless their folder was synced.
  void TrackFolderEntries();
  // Folder syncs seen since construction.
  std::uint64_t GetFolderSyncCount() const;

  // Arms `fault` for the n-th write from now (1 = the next one).
  void FailWrite(std::uint64_t n, Fault fault);
  // Disarms every fault; a full disk has room again.
  void ClearFaults();
  // Undoes every unsynced write and size change of every file.
  void SimulatePowerLoss();
  // Writes seen since construction (faulty ones included).
  std::uint64_t GetWriteCount() const;

 private:
  class CFile;
  struct TUndo {
    std::uint64_t offset;
    std::vector<unsigned char> oldBytes;  // what the range held, up to the old end of file
    std::uint64_t oldSize;
  };

  // A change of a folder's entries not yet made durable by SyncFolder.
  struct TEntryChange {
    enum class Kind { kCreated, kRenamed, kRemoved } kind;
    std::string path;      // the created, removed or new name
    std::string from;      // the old name of a rename
    bool hadFile = false;  // a removed file, or the file a rename replaced, held `content`
    std::vector<unsigned char> content;
    std::vector<TUndo> undo;  // that file's unsynced writes
  };

  // Decides the fate of one write of `count` bytes: the bytes to store (maybe fewer), or -1
  // with errno set for a write that fails outright.
  std::int64_t AdmitWrite(std::size_t count);
  void RecordUndo(const std::string& path, IRandomAccessFile& file, std::uint64_t offset,
                  std::uint64_t count);
  void ForgetUndo(const std::string& path);
  // The content and unsynced writes of `path` before it is removed or replaced (under m_mutex).
  void SaveFile(const std::string& path, TEntryChange& change);
  // Puts a saved file back under its name (under m_mutex).
  void RestoreFile(const std::string& path, TEntryChange& change);
  void UndoEntryChanges();

  IFileSystem& m_inner;
  mutable std::mutex m_mutex;
  std::uint64_t m_writes = 0;
  std::uint64_t m_faultAt = 0;  // write number that faults; 0 = none armed
  Fault m_fault = Fault::kNone;
  bool m_diskFull = false;
  std::map<std::string, std::vector<TUndo>> m_undo;
  bool m_trackEntries = false;
  std::vector<TEntryChange> m_entryChanges;
  std::uint64_t m_folderSyncs = 0;
};

}  // namespace KORVAN::Platform
