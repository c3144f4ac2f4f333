/*
 * Wraps one file of the database behind m_lock: opening, the lock on its header range, positioned
 * reads and writes, size and sync. Open or OpenShared comes first. Open leaves the header unlocked
 * until Lock or TryLock takes it exclusively, while OpenShared takes a shared lock itself and
 * makes Write and Truncate raise. A shared file may also be mapped by MapForReading, after which
 * Read copies from the map where it covers the range and otherwise goes to the file. Write and
 * Truncate mark the file unsynced, and Sync clears that mark.
 */
#include "tdb/CDatabaseFile.h"

#include <cerrno>
#include <cstring>

#include "tdb/EDatabaseError.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::TDB {
namespace {
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
}  // namespace

// Syncs the folder holding `path`, since on POSIX systems syncing a new or renamed file need not
// make its directory entry durable.
void SyncFolderOf(Platform::IFileSystem& fileSystem, const std::string& path) {
  const std::string folder = Platform::FolderOf(path);
  if (!fileSystem.SyncFolder(folder)) ThrowFileError(1054, folder, errno);
}

CDatabaseFile::CDatabaseFile(const TEnvironment& environment) : m_environment(environment) {}

CDatabaseFile::~CDatabaseFile() { DropMap(); }

void CDatabaseFile::DropMap() {
  m_map.reset();  // unmapped before the file leaves the scope's list
  m_mapScope.reset();
}

// Whatever was open before is dropped first, so a failed open leaves no file. The name is kept
// even then, because Lock opens by it again.
bool CDatabaseFile::Open(const std::string& name, bool existingOnly) {
  VCM::CCriticalSectionGuard guard(m_lock);
  DropMap();
  m_file.reset();
  m_headerLocked = false;
  m_sharedLock = false;
  m_fileName = name;
  m_file = m_environment.fileSystem->Open(name, existingOnly);
  // Starts as unsynced, so the first Sync reaches the file even when nothing was written through
  // this object.
  m_unsynced = true;
  m_written = false;
  return m_file != nullptr;
}

void CDatabaseFile::OpenShared(const std::string& name) {
  VCM::CCriticalSectionGuard guard(m_lock);
  DropMap();
  m_file.reset();
  m_headerLocked = false;
  m_fileName = name;
  m_sharedLock = true;
  m_unsynced = false;
  m_written = false;
  m_file = m_environment.fileSystem->OpenForReading(name);
  if (!m_file) ThrowFileError(1063, name, errno);
  if (!m_file->TryShareRange(kHeaderLockOffset, kHeaderLockLength)) {
    // Saved before the reset, because closing the file may change errno.
    const int error = errno;
    m_file.reset();
    // A lock held against this one: EAGAIN, or EACCES as some systems say it.
    if (error == EAGAIN || error == EACCES) ThrowError(1077, name, "");
    ThrowFileError(1051, name, error);
  }
  m_headerLocked = true;
  m_released = false;
}

void CDatabaseFile::MapForReading() {
  VCM::CCriticalSectionGuard guard(m_lock);
  // Without a shared lock nothing is mapped, and reads keep going through ReadAt.
  if (!m_file || !m_sharedLock) return;
  m_map = m_file->MapForReading();
  if (m_map) {
    if (!m_mapScope) m_mapScope = std::make_unique<Platform::CMappedFileScope>(m_fileName);
  } else {
    m_mapScope.reset();
  }
}

bool CDatabaseFile::IsMapped() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_map != nullptr;
}

// Needs m_lock held and m_map set. Example: with a map of 8192 bytes and a file grown to 12288, a
// read of 4096 at 8192 is not covered, so the file is mapped again and the new map is asked. On
// false, Read falls back to ReadAt.
bool CDatabaseFile::MapCovers(std::uint64_t offset, std::size_t count) {
  if (m_map->Covers(offset, count)) return true;
  // Past the map's end: the file may have grown since it was mapped (its end is read with
  // pread, a file that cannot be mapped again too, with the old map kept for what it covers).
  const std::int64_t size = m_file->GetSize();
  if (size < 0 || static_cast<std::uint64_t>(size) <= m_map->GetLength()) return false;
  std::unique_ptr<Platform::CReadOnlyFileMap> grown = m_file->MapForReading();
  if (!grown) return false;
  m_map = std::move(grown);
  return m_map->Covers(offset, count);
}

bool CDatabaseFile::Lock() {
  VCM::CCriticalSectionGuard guard(m_lock);
  // After Close the file is opened again by its stored name, but never created.
  if (!m_file) {
    m_file = m_environment.fileSystem->Open(m_fileName, true);
    if (!m_file) return false;
    m_unsynced = true;
  }
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (m_file->TryLockRange(kHeaderLockOffset, kHeaderLockLength)) {
      m_headerLocked = true;
      m_released = false;
      return true;
    }
    // m_lock stays held through the pauses, so other calls on this object wait until the tries
    // end.
    m_environment.clock->Sleep(kLockPauseMilliseconds);
  }
  return false;
}

// A single try, which unlike Lock does not open a closed file again.
bool CDatabaseFile::TryLock() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file || !m_file->TryLockRange(kHeaderLockOffset, kHeaderLockLength)) return false;
  m_headerLocked = true;
  m_released = false;
  return true;
}

bool CDatabaseFile::HasSharedLock() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_sharedLock;
}

void CDatabaseFile::Unlock() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) return;
  // Releasing a lock that is not held is an error, as the system reports it elsewhere; OFD
  // locks would take it silently, so the held state is our own.
  if (!m_headerLocked) ThrowFileError(1051, m_fileName, ENOLCK);
  if (!m_file->UnlockRange(kHeaderLockOffset, kHeaderLockLength)) {
    ThrowFileError(1051, m_fileName, errno);
  }
  m_headerLocked = false;
  // Stays set, even through Close, until the header lock is taken again.
  m_released = true;
}

bool CDatabaseFile::IsWrittenSinceOpen() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_written;
}

bool CDatabaseFile::IsReleased() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_released;
}

bool CDatabaseFile::IsOpen() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_file != nullptr;
}

void CDatabaseFile::Close() {
  VCM::CCriticalSectionGuard guard(m_lock);
  DropMap();
  m_file.reset();
  m_headerLocked = false;
}

bool CDatabaseFile::TakesRangeLock(std::uint64_t offset) const {
  return m_released || offset >= kFourGiB || offset > kHeaderLockLength;
}

void CDatabaseFile::Write(std::uint64_t offset, const void* bytes, std::size_t count) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1054, m_fileName, EBADF);
  // Other processes read the file beside this one, trusting that none of them writes.
  if (m_sharedLock) ThrowFileError(1054, m_fileName, EROFS);
  if (TakesRangeLock(offset)) ++m_rangeLocks;
  // Both marks are set before the first byte goes out, so a write that fails halfway still counts
  // as unsynced and written.
  m_unsynced = true;
  m_written = true;
  const auto* from = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  // WriteAt may take fewer bytes than asked. Of 8192 bytes, if the first call takes 5000, the next
  // writes 3192 at offset + 5000.
  while (done < count) {
    const std::int64_t n = m_file->WriteAt(offset + done, from + done, count - done);
    if (n < 0) ThrowFileError(1054, m_fileName, errno);
    // Zero bytes written sets no errno and would loop forever, so it is raised as a full disk.
    if (n == 0) ThrowFileError(1054, m_fileName, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

std::size_t CDatabaseFile::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1058, m_fileName, EBADF);
  if (TakesRangeLock(offset)) ++m_rangeLocks;
  if (m_map && MapCovers(offset, count)) {
    std::memcpy(buffer, m_map->Data() + offset, count);
    ++m_mappedReads;
    return count;
  }
  const std::int64_t n = m_file->ReadAt(offset, buffer, count);
  if (n < 0) ThrowFileError(1058, m_fileName, errno);
  // May be less than `count`, as at the end of the file, so callers must check the answer.
  return static_cast<std::size_t>(n);
}

bool CDatabaseFile::HasOffset(std::uint64_t offset) {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1059, m_fileName, EBADF);
  const std::int64_t size = m_file->GetSize();
  if (size < 0) ThrowFileError(1059, m_fileName, errno);
  // An offset equal to the size is outside: with 4096 bytes, 4095 is inside and 4096 is not.
  return offset < static_cast<std::uint64_t>(size);
}

std::uint64_t CDatabaseFile::GetSize() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1060, m_fileName, EBADF);
  const std::int64_t size = m_file->GetSize();
  if (size < 0) ThrowFileError(1060, m_fileName, errno);
  return static_cast<std::uint64_t>(size);
}

void CDatabaseFile::Truncate() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1062, m_fileName, EBADF);
  if (m_sharedLock) ThrowFileError(1061, m_fileName, EROFS);
  m_unsynced = true;
  m_written = true;
  if (!m_file->SetSize(kTruncatedSize)) ThrowFileError(1061, m_fileName, errno);
}

void CDatabaseFile::Sync() {
  VCM::CCriticalSectionGuard guard(m_lock);
  if (!m_file) ThrowFileError(1054, m_fileName, EBADF);
  if (!m_unsynced || m_sharedLock) return;
  if (!m_file->Sync()) ThrowFileError(1054, m_fileName, errno);
  // Cleared only after success, so a failed sync is tried again by the next call.
  m_unsynced = false;
}

}  // namespace KORVAN::TDB
