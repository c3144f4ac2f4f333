#pragma once
// CReadOnlyVfs: the VFS of a read-only database's handles (the exporter's). It reads through
// SQLite's own VFS for this system ("unix") and changes nothing in the database's folder:
//   - every file that has a name (the database, its write-ahead log, a journal SQLite looks
//     into) is opened for reading only and never created: a log that is not there is not made,
//     the open fails instead (CDatabaseSQLite then looks at the folder again);
//   - nothing is deleted, and no lock stronger than SHARED is taken: a close of these handles
//     never checkpoints a log or removes one;
//   - the wal-index ("-shm") is opened for reading only (the URI parameter "readonly_shm" of the
//     file names CDatabaseSQLite gives): beside a writer SQLite reads the writer's wal-index and
//     takes its read locks in it; where no writer holds it, SQLite keeps a wal-index of its own
//     in heap memory, rebuilt from the log (SQLITE_READONLY_CANTINIT), and still takes its read
//     lock in the file, which keeps a writer that comes later from checkpointing under it;
//   - a log without a wal-index beside it (a killed server's folder, a copy) is read the same
//     way, the wal-index in heap memory; with no file to lock in, the read holds no lock a
//     writer would respect, so the file is noted (GetHeapIndexedFiles) with how it and its log
//     were, and the database checks after its reads that no writer has come since
//     (CDatabaseSQLite::CheckImmutableFiles);
//   - no owner or permission of a file opened for reading only is changed: SQLite's own VFS
//     hands a log and a wal-index the database's owner when the process runs as root, and an
//     empty one the database's permissions; its system calls for that are replaced once in the
//     process by ones that leave a descriptor opened for reading only alone (and serve every
//     other descriptor, a writer's, as before);
//   - files without a name (SQLite's temporary files, in the system's temporary folder) are
//     SQLite's own, as usual.
//
// Under a name of its own, the VFS also keeps the database's shared cache to itself: SQLite
// shares a cache between handles of one file through one VFS only, so the handles of a
// read-only database never share one with a writable database, or another read-only one, of the
// same process, whose read transactions would hold what they read and whose write transactions
// would be theirs. File locks are the file's, the same to every VFS of the process.
//
// A VFS is kept to the end of the process: SQLite may close a handle that outlived its database
// later. The database unregisters the name when it goes (Unregister).

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/File.h"

namespace KORVAN::VDB {

class CReadOnlyVfs {
 public:
  // A file whose wal-index is kept in heap memory with no wal-index file beside its log: its
  // path and how it and its log ("-wal") were when the first read began (none: could not be
  // looked at).
  struct THeapIndexedFile {
    std::string Path;
    std::optional<Platform::TFileVersion> File;
    std::optional<Platform::TFileVersion> Log;
  };

  // A new VFS, registered under a name of its own; null where SQLite has no "unix" VFS.
  static CReadOnlyVfs* Create();

  const char* GetName() const { return m_name.c_str(); }
  void Unregister();
  std::vector<THeapIndexedFile> GetHeapIndexedFiles() const;

  // For the VFS's own functions.
  sqlite3_vfs* System() const { return m_system; }
  void NoteHeapIndexed(const std::string& path);

  struct TFile;

 private:
  CReadOnlyVfs() = default;

  sqlite3_vfs m_vfs{};
  sqlite3_vfs* m_system = nullptr;  // "unix"
  std::string m_name;
  mutable std::mutex m_mutex;
  std::vector<THeapIndexedFile> m_heapIndexed;  // under m_mutex
};

}  // namespace KORVAN::VDB
