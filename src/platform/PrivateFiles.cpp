#include "platform/PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace KORVAN::Platform {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

void MakeNewFilesPrivate() { ::umask(077); }

bool EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // Whether made just now or found, the entry itself is checked: mkdir does not change an
  // existing name, so a folder planted by someone else is found here and refused.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

PrivacyResult MakeFolderPrivate(const std::string& path, unsigned& previousMode) {
  previousMode = 0;
  // The umask can only take bits away from 0700.
  if (::mkdir(path.c_str(), 0700) == 0) return PrivacyResult::kPrivate;
  if (errno != EEXIST) return PrivacyResult::kNotPrivate;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PrivacyResult::kNotPrivate;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return PrivacyResult::kNotPrivate;
  }
  previousMode = st.st_mode & 07777;
  if ((st.st_mode & 077) == 0) return PrivacyResult::kPrivate;
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return PrivacyResult::kNotPrivate;
  }
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return PrivacyResult::kNotPrivate;
  return PrivacyResult::kMadePrivate;
}

std::uint32_t MakeFilesPrivate(const std::string& folder, std::uint32_t& failures) {
  failures = 0;
  DIR* entries = ::opendir(folder.c_str());
  if (entries == nullptr) return 0;
  const int descriptor = ::dirfd(entries);
  std::uint32_t changed = 0;
  while (const dirent* entry = ::readdir(entries)) {
    struct stat st {};
    // A symbolic link is not followed: what it names is not the folder's.
    if (::fstatat(descriptor, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0)
      continue;
    if (st.st_uid == ::geteuid() && ::fchmodat(descriptor, entry->d_name, st.st_mode & 07700, 0) == 0)
      ++changed;
    else
      ++failures;
  }
  ::closedir(entries);
  return changed;
}

int OpenPrivateLogFile(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK: opening a planted FIFO for writing fails at once instead of waiting for a
    // reader; it changes nothing for a regular file and is cleared again below.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      st.st_nlink == 1 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0) &&
                      ::fcntl(fd, F_SETFL, O_APPEND) == 0;
  if (!usable) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace KORVAN::Platform
