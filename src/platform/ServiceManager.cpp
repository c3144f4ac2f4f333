/*
 * Connects the server to systemd and to the user database. FindAccount and GetCurrentAccount
 * differ only in the query they pass to LookUp, which owns the buffer and the retries, and the
 * TAccount they return is what SetOwnerAndMode applies to a path.
 */
#include "platform/ServiceManager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/SystemdCalls.h"

namespace KORVAN::Platform {

namespace {
constexpr char kUnitFolderVariable[] = "KORVAN_UNIT_DIR";
constexpr char kSystemUnitFolder[] = "/etc/systemd/system";

// The name is copied into the TAccount because the entry's strings lie in LookUp's buffer, which
// is gone once LookUp returns.
std::optional<TAccount> FromEntry(const passwd* entry) {
  if (entry == nullptr) return std::nullopt;
  return TAccount{entry->pw_name, entry->pw_uid, entry->pw_gid};
}

template <typename Lookup>
std::optional<TAccount> LookUp(Lookup lookup) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    // The lookup returns its error code instead of setting errno. ERANGE means the buffer was too
    // small, so it doubles (16384, then 32768) and the query runs again; success with a null
    // result means no such account.
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 ? FromEntry(found) : std::nullopt;
  }
}
}  // namespace

bool NotifyServiceManager(const std::string& state) { return sd_notify(0, state.c_str()) > 0; }

std::string GetLocalUnitFolder() {
  const char* folder = std::getenv(kUnitFolderVariable);
  return folder != nullptr && folder[0] != '\0' ? folder : kSystemUnitFolder;
}

std::optional<TAccount> FindAccount(const std::string& name) {
  return LookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<TAccount> GetCurrentAccount() {
  const uid_t uid = ::getuid();
  return LookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

bool IsRootProcess() { return ::geteuid() == 0; }

bool SetOwnerAndMode(const std::string& path, const TAccount& account, mode_t mode) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  // The owner is changed before the mode, as a change of owner can clear set-id bits. Skipping an
  // equal owner lets an unprivileged owner set the mode.
  if ((status.st_uid != account.Uid || status.st_gid != account.Gid) &&
      ::lchown(path.c_str(), account.Uid, account.Gid) != 0)
    return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string GetProgramPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.string();
}

}  // namespace KORVAN::Platform
