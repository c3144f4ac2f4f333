#include "vdb_sqlite/CReadOnlyVfs.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <utility>

namespace KORVAN::VDB {

// The VFS's file: SQLite's file of the system VFS follows it in the same allocation.
struct CReadOnlyVfs::TFile {
  sqlite3_file base;
  sqlite3_file* real;
  CReadOnlyVfs* vfs;
  // The name SQLite opened the file with, kept valid by SQLite until the file is closed; null
  // for a temporary file.
  const char* name;
  // The wal-index is kept in heap memory and no wal-index file is open: every shared-memory
  // call is answered here until SQLite unmaps.
  bool heapIndex;
};

namespace {

using TFile = CReadOnlyVfs::TFile;

// What a named file may never be opened for.
constexpr int kChangingFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;
constexpr char kWalIndexSuffix[] = "-shm";
constexpr char kLogSuffix[] = "-wal";

TFile* FileOf(sqlite3_file* file) { return reinterpret_cast<TFile*>(file); }
sqlite3_file* RealOf(sqlite3_file* file) { return FileOf(file)->real; }
CReadOnlyVfs* VfsOf(sqlite3_vfs* vfs) { return static_cast<CReadOnlyVfs*>(vfs->pAppData); }

int Close(sqlite3_file* file) { return RealOf(file)->pMethods->xClose(RealOf(file)); }
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return RealOf(file)->pMethods->xRead(RealOf(file), buffer, amount, offset);
}
// A named file is open for reading only, so the system would refuse these too; they are
// refused here before they reach it. Temporary files are written as usual.
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (FileOf(file)->name != nullptr) return SQLITE_READONLY;
  return RealOf(file)->pMethods->xWrite(RealOf(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (FileOf(file)->name != nullptr) return SQLITE_READONLY;
  return RealOf(file)->pMethods->xTruncate(RealOf(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  if (FileOf(file)->name != nullptr) return SQLITE_OK;  // nothing was written
  return RealOf(file)->pMethods->xSync(RealOf(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
}
// SHARED is all a reader needs. A stronger lock is what a connection takes to delete a log
// and its wal-index after a checkpoint (at its close), or an empty journal: refused as busy,
// which SQLite takes as another connection being there, and leaves the files alone.
int Lock(sqlite3_file* file, int level) {
  if (FileOf(file)->name != nullptr && level > SQLITE_LOCK_SHARED) return SQLITE_BUSY;
  return RealOf(file)->pMethods->xLock(RealOf(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return RealOf(file)->pMethods->xUnlock(RealOf(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return RealOf(file)->pMethods->xCheckReservedLock(RealOf(file), out);
}
int FileControl(sqlite3_file* file, int op, void* argument) {
  return RealOf(file)->pMethods->xFileControl(RealOf(file), op, argument);
}
int SectorSize(sqlite3_file* file) { return RealOf(file)->pMethods->xSectorSize(RealOf(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return RealOf(file)->pMethods->xDeviceCharacteristics(RealOf(file));
}

// SQLite's answer for a wal-index it may read but cannot trust: it then builds one of its own
// in heap memory from the log.
int HeapIndex(TFile* f, void volatile** out) {
  if (!f->heapIndex) {
    f->heapIndex = true;
    f->vfs->NoteHeapIndexed(f->name);
  }
  *out = nullptr;
  return SQLITE_READONLY_CANTINIT;
}

// The wal-index file is opened by the system VFS, for reading only (the file name's
// "readonly_shm"); where there is none, SQLite keeps the wal-index in heap memory. Only a
// missing file is taken so: one that cannot be read beside a writer fails the read.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  TFile* f = FileOf(file);
  if (f->heapIndex) return HeapIndex(f, out);
  const std::string walIndex = std::string(f->name) + kWalIndexSuffix;
  if (!Platform::PathExists(walIndex)) return HeapIndex(f, out);
  const int result = f->real->pMethods->xShmMap(f->real, region, size, extend, out);
  // Removed between the look and the open (its writer closed the database).
  if (result == SQLITE_CANTOPEN && !Platform::PathExists(walIndex)) return HeapIndex(f, out);
  return result;
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  if (FileOf(file)->heapIndex) return SQLITE_OK;  // no file to lock in
  return RealOf(file)->pMethods->xShmLock(RealOf(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  if (FileOf(file)->heapIndex) return;
  RealOf(file)->pMethods->xShmBarrier(RealOf(file));
}
// Never deletes the wal-index file (only the last connection of a writer may).
int ShmUnmap(sqlite3_file* file, int /*deleteFlag*/) {
  TFile* f = FileOf(file);
  if (f->heapIndex) {
    f->heapIndex = false;
    return SQLITE_OK;
  }
  return f->real->pMethods->xShmUnmap(f->real, 0);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return RealOf(file)->pMethods->xFetch(RealOf(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return RealOf(file)->pMethods->xUnfetch(RealOf(file), offset, page);
}

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  CReadOnlyVfs* self = VfsOf(vfs);
  TFile* f = FileOf(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  if (name != nullptr) flags = (flags & ~kChangingFlags) | SQLITE_OPEN_READONLY;
  const int result = self->System()->xOpen(self->System(), name, f->real, flags, outFlags);
  if (result != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    file->pMethods = nullptr;
    return result;
  }
  f->vfs = self;
  f->name = name;
  f->heapIndex = false;
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* /*vfs*/, const char* /*name*/, int /*syncFolder*/) {
  return SQLITE_IOERR_DELETE;
}

// SQLite's system VFS gives every log ("-wal") and wal-index ("-shm") it opens the owner of
// their database when the process runs as root (fchown), and an empty file it opens the
// database's permissions (fchmod), whether it opened the file for writing or for reading only:
// a root reader would change owners and times in the folder it only reads. The system calls
// are one table for every VFS of the process, so the replacements keep SQLite's behaviour for
// a descriptor open for writing (a writer's file) and leave a file opened for reading only as it
// is (answering success, as SQLite ignores the result anyway).
using TFchown = int (*)(int, uid_t, gid_t);
using TFchmod = int (*)(int, mode_t);
std::atomic<TFchown> g_systemFchown{nullptr};
std::atomic<TFchmod> g_systemFchmod{nullptr};

int KeepOwnerOfReadOnlyFile(int fd, uid_t owner, gid_t group) {
  if (Platform::IsOpenForReadingOnly(fd)) return 0;
  return g_systemFchown.load()(fd, owner, group);
}
int KeepModeOfReadOnlyFile(int fd, mode_t mode) {
  if (Platform::IsOpenForReadingOnly(fd)) return 0;
  return g_systemFchmod.load()(fd, mode);
}

// Installs the replacements once in the process, before the first read-only handle opens. A
// system VFS without these calls changes no owner or mode.
template <typename TCall>
void Replace(sqlite3_vfs* system, const char* name, std::atomic<TCall>& original, TCall call) {
  const auto current = reinterpret_cast<TCall>(system->xGetSystemCall(system, name));
  if (current == nullptr) return;
  original = current;
  system->xSetSystemCall(system, name, reinterpret_cast<sqlite3_syscall_ptr>(call));
}
void KeepOwnersAndModesOfReadOnlyFiles(sqlite3_vfs* system) {
  static std::once_flag once;
  std::call_once(once, [system] {
    if (system->iVersion < 3 || system->xGetSystemCall == nullptr) return;
    Replace<TFchown>(system, "fchown", g_systemFchown, KeepOwnerOfReadOnlyFile);
    Replace<TFchmod>(system, "fchmod", g_systemFchmod, KeepModeOfReadOnlyFile);
  });
}

}  // namespace

CReadOnlyVfs* CReadOnlyVfs::Create() {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<CReadOnlyVfs>> made;
  sqlite3_vfs* system = sqlite3_vfs_find("unix");
  if (system == nullptr) return nullptr;
  KeepOwnersAndModesOfReadOnlyFiles(system);
  std::lock_guard<std::mutex> guard(mutex);
  std::unique_ptr<CReadOnlyVfs> vfs(new CReadOnlyVfs());
  vfs->m_system = system;
  vfs->m_name = "korvan-readonly-" + std::to_string(made.size());
  vfs->m_vfs = *system;
  vfs->m_vfs.pNext = nullptr;
  vfs->m_vfs.zName = vfs->m_name.c_str();
  vfs->m_vfs.szOsFile = static_cast<int>(sizeof(TFile)) + system->szOsFile;
  vfs->m_vfs.pAppData = vfs.get();
  vfs->m_vfs.xOpen = Open;
  vfs->m_vfs.xDelete = Delete;
  if (sqlite3_vfs_register(&vfs->m_vfs, 0) != SQLITE_OK) return nullptr;
  made.push_back(std::move(vfs));
  return made.back().get();
}

void CReadOnlyVfs::Unregister() { sqlite3_vfs_unregister(&m_vfs); }

void CReadOnlyVfs::NoteHeapIndexed(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const THeapIndexedFile& file : m_heapIndexed)
    if (file.Path == path) return;
  m_heapIndexed.push_back(
      {path, Platform::GetFileVersion(path), Platform::GetFileVersion(path + kLogSuffix)});
}

std::vector<CReadOnlyVfs::THeapIndexedFile> CReadOnlyVfs::GetHeapIndexedFiles() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_heapIndexed;
}

}  // namespace KORVAN::VDB
