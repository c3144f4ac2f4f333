#pragma once
// Random-access files of the native database engine: positioned reads and writes, a size that
// can be set, data syncs and the one inter-process lock the engine takes on a file (an open
// file description lock, F_OFD_SETLK, which a second open of the same file is refused as much
// as another process is).
//
// The engine reaches files only through IFileSystem, so tests can hand in a file system that
// injects faults (CFaultInjectingFileSystem): a failing or short write, a full disk, and a
// power loss that drops every write not yet synced.
//
// Results follow the system's calls: a count, or -1 / false with errno set, so the caller can
// build its message from GetLastErrorCode (System.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/MappedReads.h"

namespace KORVAN::Platform {

class IRandomAccessFile {
 public:
  virtual ~IRandomAccessFile() = default;
  // One write call at `offset`: the number of bytes stored (possibly fewer than `count`), or -1.
  virtual std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) = 0;
  // Reads until `count` bytes arrived or the file ends: the number read, or -1.
  virtual std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;
  // The size in bytes, or -1.
  virtual std::int64_t GetSize() = 0;
  // Cuts or extends (with zeros) the file to `size` bytes.
  virtual bool SetSize(std::uint64_t size) = 0;
  // Makes every write so far durable (fdatasync).
  virtual bool Sync() = 0;
  // Takes an exclusive lock on [offset, offset + length) without waiting; false with errno
  // EAGAIN when another open file description (of this or another process) holds it.
  virtual bool TryLockRange(std::uint64_t offset, std::uint64_t length) = 0;
  // Takes a shared lock on the range without waiting: shared holders stand together, none
  // beside an exclusive one; false with errno EAGAIN when another open file description holds it
  // exclusively. A range this description holds exclusively becomes shared in one step.
  virtual bool TryShareRange(std::uint64_t offset, std::uint64_t length) = 0;
  // Gives up a lock taken by TryLockRange or TryShareRange.
  virtual bool UnlockRange(std::uint64_t offset, std::uint64_t length) = 0;
  // A read-only shared map of the whole file at its present length (CReadOnlyFileMap), or null
  // with errno set: a file that cannot be mapped (or one of a file system that maps nothing) is
  // read with ReadAt.
  virtual std::unique_ptr<CReadOnlyFileMap> MapForReading();
};

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  // Opens for reading and writing; with `existingOnly` only an existing file, otherwise the
  // file is created when missing (mode 0666 less the umask). Null with errno set on failure.
  virtual std::unique_ptr<IRandomAccessFile> Open(const std::string& path, bool existingOnly) = 0;
  // Opens an existing file for reading only: a write or size change through it fails, and a
  // file the caller may only read opens all the same. Null with errno set on failure. A file
  // system that keeps no access rights (one held in memory) may answer as Open(path, true).
  virtual std::unique_ptr<IRandomAccessFile> OpenForReading(const std::string& path) {
    return Open(path, true);
  }
  virtual bool Exists(const std::string& path) = 0;
  virtual bool Remove(const std::string& path) = 0;
  // Renames `from` to `to`, replacing a file of that name (rename(2)); false with errno set.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Makes the entries of `folder` durable (fsync of the folder): a file created, renamed or
  // removed there survives a power loss only once its folder has been synced.
  virtual bool SyncFolder(const std::string& folder) = 0;
};

// The folder that holds `path` ("." for a bare name), for SyncFolder.
std::string FolderOf(const std::string& path);

// The real file system: read-only maps, pread/pwrite, ftruncate, fdatasync and OFD locks.
IFileSystem& GetPosixFileSystem();

}  // namespace KORVAN::Platform
