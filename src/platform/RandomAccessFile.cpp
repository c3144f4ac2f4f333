/*
 * Implements the engine's file interfaces on POSIX calls. The file system opens a path and wraps
 * the descriptor in a file object, which owns it until destruction. Reads and writes carry their
 * own offset, so there is no shared file position to keep. Failures leave errno for the caller to
 * read.
 */
#include "platform/RandomAccessFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace KORVAN::Platform {
namespace {

class CPosixFile final : public IRandomAccessFile {
 public:
  explicit CPosixFile(int fd) : m_fd(fd) {}
  ~CPosixFile() override { ::close(m_fd); }
  CPosixFile(const CPosixFile&) = delete;
  CPosixFile& operator=(const CPosixFile&) = delete;

  std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
    for (;;) {
      const ssize_t n = ::pwrite(m_fd, bytes, count, static_cast<off_t>(offset));
      // Only an interrupted call is repeated; a short count goes back to the caller, who must
      // write the rest.
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    std::size_t done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < count) {
      const ssize_t n = ::pread(m_fd, out + done, count - done, static_cast<off_t>(offset + done));
      // An error after some bytes arrived still gives -1, so the buffer may then be partly
      // overwritten.
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // End of file: asking for 4096 bytes at 8192 in a file of 10000 returns 1808.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
  }

  std::int64_t GetSize() override {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return -1;
    return st.st_size;
  }

  bool SetSize(std::uint64_t size) override {
    return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
  }

  bool Sync() override { return ::fdatasync(m_fd) == 0; }

  bool TryLockRange(std::uint64_t offset, std::uint64_t length) override {
    return SetLock(F_WRLCK, offset, length);
  }
  bool TryShareRange(std::uint64_t offset, std::uint64_t length) override {
    return SetLock(F_RDLCK, offset, length);
  }
  bool UnlockRange(std::uint64_t offset, std::uint64_t length) override {
    return SetLock(F_UNLCK, offset, length);
  }
  std::unique_ptr<CReadOnlyFileMap> MapForReading() override { return CReadOnlyFileMap::Map(m_fd); }

 private:
  // Locking, sharing and unlocking differ only in the type passed here. A length of 0 reaches to
  // the end of the file, however far it grows. An exclusive lock needs a descriptor open for
  // writing, so a file from OpenForReading can only be share-locked.
  bool SetLock(short type, std::uint64_t offset, std::uint64_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    lock.l_pid = 0;  // required for OFD locks
    return ::fcntl(m_fd, F_OFD_SETLK, &lock) == 0;
  }

  // Always a valid descriptor, since OpenWith returns null before constructing an object when the
  // open fails.
  int m_fd;
};

class CPosixFileSystem final : public IFileSystem {
 public:
  std::unique_ptr<IRandomAccessFile> Open(const std::string& path, bool existingOnly) override {
    return OpenWith(path, O_RDWR | (existingOnly ? 0 : O_CREAT));
  }
  std::unique_ptr<IRandomAccessFile> OpenForReading(const std::string& path) override {
    return OpenWith(path, O_RDONLY);
  }
  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  bool Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
  bool Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  bool SyncFolder(const std::string& folder) override {
    int fd;
    do {
      fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    // close may overwrite errno, so the result of fsync is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
  }

 private:
  static std::unique_ptr<IRandomAccessFile> OpenWith(const std::string& path, int flags) {
    int fd;
    do {
      // The engine's files are databases and their logs: the server account's alone.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<CPosixFile>(fd);
  }
};

}  // namespace

// The default for file systems that map nothing; the null tells the caller to use ReadAt.
std::unique_ptr<CReadOnlyFileMap> IRandomAccessFile::MapForReading() {
  errno = ENOTSUP;
  return nullptr;
}

// "/data/a.db" gives "/data" and "/a.db" gives "/", where cutting at the slash would leave an
// empty name.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

IFileSystem& GetPosixFileSystem() {
  static CPosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace KORVAN::Platform
