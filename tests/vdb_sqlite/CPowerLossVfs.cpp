/*
 * Registers a SQLite VFS that passes calls to the previous default VFS and logs the changes a
 * power loss could undo. SQLite calls the free functions through two tables, the sqlite3_vfs
 * filled in the constructor and kMethods set on an opened file. Open ties a file to an inode
 * number; Write, Truncate and Sync log events under that number, while Delete reports through
 * Unlink. A changing call first runs BeforeChange, then touches the real file, and logs only on
 * success. Syncs reach the log but not the disk.
 */
#include "CPowerLossVfs.h"

#include <new>
#include <stdexcept>

namespace KORVAN::VDB::SQLiteTest {

namespace {

// The registered sqlite3_vfs keeps a pointer to this name, so it needs static storage.
constexpr char kVfsName[] = "korvan-powerloss";
// The kinds of file that outlive a power loss.
constexpr int kDurableKinds =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
// The kinds whose creation the unix VFS makes durable at their first sync.
constexpr int kFolderSyncKinds =
    SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

}  // namespace

// The VFS's file: the wrapped file of the default VFS follows it in the same allocation.
struct CPowerLossVfs::TFile {
  // Must stay the first member: SQLite only knows this part, and FileOf casts its address back to
  // the whole TFile.
  sqlite3_file base;
  // Points just behind this struct, into memory SQLite allocated; it is closed but not freed here.
  sqlite3_file* real;
  CPowerLossVfs* vfs;
  // Events are keyed by this number rather than by path. Files opened without a name or outside
  // kDurableKinds keep 0, and their changes go to disk unlogged.
  std::uint32_t inode;     // 0: not recorded
  bool folderSyncPending;  // created journal or log whose folder is synced at its first sync
  // Handed to BeforeChange ahead of changes, and the source of the folder name in a FolderSync
  // event.
  std::string path;
};

namespace {

using TFile = CPowerLossVfs::TFile;
using TEvent = CPowerLossVfs::TEvent;
using EventType = CPowerLossVfs::EventType;

TFile* FileOf(sqlite3_file* file) { return reinterpret_cast<TFile*>(file); }
sqlite3_file* RealOf(sqlite3_file* file) { return FileOf(file)->real; }
// The constructor stores the object's this pointer in pAppData, which is how a plain C callback
// gets back to it.
CPowerLossVfs* VfsOf(sqlite3_vfs* vfs) { return static_cast<CPowerLossVfs*>(vfs->pAppData); }

int Close(sqlite3_file* file) {
  TFile* f = FileOf(file);
  const int result = f->real->pMethods->xClose(f->real);
  // SQLite releases the file as raw memory and runs no destructors, so the string that Open built
  // with placement new is destroyed by hand.
  f->path.~basic_string();
  return result;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return RealOf(file)->pMethods->xRead(RealOf(file), buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  TFile* f = FileOf(file);
  // Runs before the real write and for unrecorded files too, so it precedes the change whatever
  // the outcome.
  f->vfs->BeforeChange(f->path);
  const int result = f->real->pMethods->xWrite(f->real, buffer, amount, offset);
  if (result == SQLITE_OK && f->inode != 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // The bytes are copied into the event because the buffer belongs to SQLite. A 4096-byte page
    // written at offset 8192 is logged with offset 8192 and 4096 bytes.
    f->vfs->Log({EventType::Write, f->inode, {}, offset, {bytes, bytes + amount}, {}});
  }
  return result;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  TFile* f = FileOf(file);
  f->vfs->BeforeChange(f->path);
  const int result = f->real->pMethods->xTruncate(f->real, size);
  if (result == SQLITE_OK && f->inode != 0)
    f->vfs->Log({EventType::Truncate, f->inode, {}, size, {}, {}});
  return result;
}

// The real file is not synced: what counts is the log, and the run stays fast.
int Sync(sqlite3_file* file, int /*flags*/) {
  TFile* f = FileOf(file);
  f->vfs->BeforeChange(f->path);
  // Success is reported even for a swallowed sync, so SQLite carries on as if the data were
  // durable while the log holds no Sync.
  if (f->vfs->SwallowSyncs() || f->inode == 0) return SQLITE_OK;
  f->vfs->Log({EventType::Sync, f->inode, {}, 0, {}, {}});
  if (f->folderSyncPending) {
    // Follows the file's own Sync in the log. It concerns a folder, so the inode is 0 and the
    // folder path is given instead.
    f->vfs->Log({EventType::FolderSync, 0, KORVAN::Test::CPowerLossLog::FolderOf(f->path), 0, {}, {}});
    f->folderSyncPending = false;
  }
  return SQLITE_OK;
}

// Answered by the real file, so SQLite sees every write made so far, synced or not.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
}
int Lock(sqlite3_file* file, int level) {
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
// The shared-memory calls are forwarded without an event, so the log knows nothing of that memory.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return RealOf(file)->pMethods->xShmMap(RealOf(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return RealOf(file)->pMethods->xShmLock(RealOf(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { RealOf(file)->pMethods->xShmBarrier(RealOf(file)); }
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  return RealOf(file)->pMethods->xShmUnmap(RealOf(file), deleteFlag);
}

// Version 2: shared memory for the write-ahead log, no memory-mapped reads.
const sqlite3_io_methods kMethods = {2,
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
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  CPowerLossVfs* self = VfsOf(vfs);
  TFile* f = FileOf(file);
  // SQLite allocates szOsFile bytes per file, and the constructor sized that for both parts; f + 1
  // is the first byte after TFile.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int result = self->Real()->xOpen(self->Real(), name, f->real, flags, outFlags);
  if (result != SQLITE_OK) {
    // SQLite calls xClose even after a failed open if pMethods is set. The wrapped file is
    // therefore closed here and the outer pMethods cleared, which keeps Close away from a path
    // that was never constructed.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    file->pMethods = nullptr;
    return result;
  }
  // The memory is raw, so the string must be constructed before use. SQLite passes a null name for
  // temporary files, which get an empty path.
  new (&f->path) std::string(name != nullptr ? name : "");
  f->vfs = self;
  f->inode = 0;
  f->folderSyncPending = false;
  // A main database opened with SQLITE_OPEN_CREATE gets an inode but no pending folder sync; a
  // write-ahead log opened the same way gets both.
  if (name != nullptr && (flags & kDurableKinds) != 0) {
    const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    f->inode = self->Lookup(f->path, create);
    f->folderSyncPending = create && (flags & kFolderSyncKinds) != 0;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  CPowerLossVfs* self = VfsOf(vfs);
  self->BeforeChange(name != nullptr ? name : "");
  // The folder sync is only logged, as file syncs are.
  const int result = self->Real()->xDelete(self->Real(), name, 0);
  // The second argument says whether the folder sync counts: with syncDir 1 it is true normally
  // and false when syncs are swallowed.
  if (result == SQLITE_OK) self->Unlink(name, syncDir != 0 && !self->SwallowSyncs());
  return result;
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return VfsOf(vfs)->Real()->xAccess(VfsOf(vfs)->Real(), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return VfsOf(vfs)->Real()->xFullPathname(VfsOf(vfs)->Real(), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return VfsOf(vfs)->Real()->xDlOpen(VfsOf(vfs)->Real(), name);
}
void DlError(sqlite3_vfs* vfs, int size, char* out) {
  VfsOf(vfs)->Real()->xDlError(VfsOf(vfs)->Real(), size, out);
}
void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return VfsOf(vfs)->Real()->xDlSym(VfsOf(vfs)->Real(), library, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* library) {
  VfsOf(vfs)->Real()->xDlClose(VfsOf(vfs)->Real(), library);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return VfsOf(vfs)->Real()->xRandomness(VfsOf(vfs)->Real(), size, out);
}
int Sleep(sqlite3_vfs* vfs, int microseconds) {
  return VfsOf(vfs)->Real()->xSleep(VfsOf(vfs)->Real(), microseconds);
}
int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return VfsOf(vfs)->Real()->xCurrentTime(VfsOf(vfs)->Real(), out);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return VfsOf(vfs)->Real()->xGetLastError(VfsOf(vfs)->Real(), size, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return VfsOf(vfs)->Real()->xCurrentTimeInt64(VfsOf(vfs)->Real(), out);
}

}  // namespace

CPowerLossVfs::CPowerLossVfs(bool swallowSyncs) : m_swallowSyncs(swallowSyncs) {
  // Has to come before registration, since afterwards the default would be this VFS and calls
  // would forward to themselves.
  m_real = sqlite3_vfs_find(nullptr);
  // Version 2 is the first with xCurrentTimeInt64, which is forwarded below.
  if (m_real == nullptr || m_real->iVersion < 2) throw std::runtime_error("no default SQLite VFS");
  m_vfs.iVersion = 2;
  // Room for both parts in one allocation: if TFile took 64 bytes and the wrapped file 120, SQLite
  // would allocate 184.
  m_vfs.szOsFile = static_cast<int>(sizeof(TFile)) + m_real->szOsFile;
  m_vfs.mxPathname = m_real->mxPathname;
  m_vfs.zName = kVfsName;
  m_vfs.pAppData = this;
  m_vfs.xOpen = Open;
  m_vfs.xDelete = Delete;
  m_vfs.xAccess = Access;
  m_vfs.xFullPathname = FullPathname;
  m_vfs.xDlOpen = DlOpen;
  m_vfs.xDlError = DlError;
  m_vfs.xDlSym = DlSym;
  m_vfs.xDlClose = DlClose;
  m_vfs.xRandomness = Randomness;
  m_vfs.xSleep = Sleep;
  m_vfs.xCurrentTime = CurrentTime;
  m_vfs.xGetLastError = GetLastError;
  m_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // The 1 makes this the default, so connections that name no VFS use it. SQLite keeps the pointer
  // to m_vfs, so the object must stay at its address while registered.
  if (sqlite3_vfs_register(&m_vfs, 1) != SQLITE_OK)
    throw std::runtime_error("the power-loss VFS did not register");
}

// Connections opened through this VFS must be closed first, because their files still point to
// this object.
CPowerLossVfs::~CPowerLossVfs() {
  sqlite3_vfs_unregister(&m_vfs);
  // Back to the VFS that was the default before.
  sqlite3_vfs_register(m_real, 1);
}

}  // namespace KORVAN::VDB::SQLiteTest
