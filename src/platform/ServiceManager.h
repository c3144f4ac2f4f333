#pragma once
// The service manager's side of the server: systemd's readiness notification, the folder of
// locally installed unit files, and the accounts a service runs as with the ownership and
// modes of what it owns. The unit file itself is the caller's text.

#include <sys/types.h>

#include <optional>
#include <string>

namespace KORVAN::Platform {

// Sends one notification ("READY=1", "STOPPING=1", "STATUS=...") to the service manager when
// the process runs under one ($NOTIFY_SOCKET); false when it does not or the send fails.
bool NotifyServiceManager(const std::string& state);

// The folder of locally installed units: $KORVAN_UNIT_DIR when set and not empty (tests), else
// "/etc/systemd/system".
std::string GetLocalUnitFolder();

struct TAccount {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The account of a user name (getpwnam); nullopt when there is none.
std::optional<TAccount> FindAccount(const std::string& name);
// The account of the process's real user; nullopt when the user database has no entry.
std::optional<TAccount> GetCurrentAccount();
// Whether the process runs as root (effective uid 0).
bool IsRootProcess();

// Gives a file or folder to an account and sets its mode. False, with errno set, when either
// step fails; the owner is only changed when it differs.
bool SetOwnerAndMode(const std::string& path, const TAccount& account, mode_t mode);

// The program file of this process (/proc/self/exe); "" when it cannot be read.
std::string GetProgramPath();

}  // namespace KORVAN::Platform
