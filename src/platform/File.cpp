/*
 * Wraps Linux descriptor calls so that a caller sees one outcome per request: interrupted opens,
 * reads, writes and truncations are repeated, and short transfers are continued. The functions
 * keep no state of their own; the position they share is the kernel's, kept with the open file.
 * Rewriting a file in place therefore takes SeekFileToStart, WriteFile and TruncateFileAtPosition
 * in that order.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace KORVAN::Platform {

int OpenFileForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenFileForWriting(const std::string& path) {
  int fd;
  do {
    // Without O_TRUNC a shorter rewrite leaves the old tail in place until TruncateFileAtPosition
    // cuts it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::size_t> ReadFile(int fd, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // With a count of 100 and a first read of 60, the next pass asks for 40 bytes at p + 60.
    const ssize_t got = ::read(fd, p + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // end of file
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool WriteFile(int fd, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t put = ::write(fd, p, count);
    if (put < 0) {
      // Nothing was written, so p and count still describe what remains.
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      // A regular file that takes nothing is full.
      errno = ENOSPC;
      return false;
    }
    p += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

bool SeekFileToStart(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

bool TruncateFileAtPosition(int fd) {
  // Moving by zero only reports the position; it fails on a pipe, which has none.
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return false;
  int result;
  do {
    result = ::ftruncate(fd, position);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool CloseFile(int fd) {
  // close is not retried after EINTR on Linux: the descriptor is released already.
  return ::close(fd) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool IsOpenForReadingOnly(int fd) {
  // The access mode is a field, not a single flag, and O_RDONLY is 0, so it must be masked and
  // compared.
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

std::optional<timespec> GetFileModificationTime(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_mtim;
}

std::optional<TFileVersion> GetFileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A file renamed over the path shows another inode; one rewritten in place shows a new
  // modification time.
  return TFileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      st.st_mtim};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool SetFileModificationTime(int fd, const timespec& time) {
  const timespec times[2] = {{0, UTIME_OMIT}, time};
  return ::futimens(fd, times) == 0;
}

bool WidenPipeBuffer(int fd, std::size_t bytes) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  const int current = ::fcntl(fd, F_GETPIPE_SZ);
  // F_SETPIPE_SZ can also shrink a pipe, so one already large enough is left alone.
  if (current >= 0 && static_cast<std::size_t>(current) >= bytes) return true;
  if (bytes > static_cast<std::size_t>(INT_MAX)) return false;
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
}

}  // namespace KORVAN::Platform
