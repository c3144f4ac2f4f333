#pragma once
// Private folders and append-only log files: where a process keeps files only its own user may
// read (trace files). A private folder is a real folder (not a symbolic link) owned by the
// effective user with no permission for group or others; a log file in one is opened without
// following a symbolic link, created with mode 0600, and never truncated.

#include <cstdint>
#include <string>

namespace KORVAN::Platform {

// The id of this process (getpid).
std::uint32_t CurrentProcessId();
// The effective user id of this process (geteuid).
std::uint32_t CurrentUserId();

// Creates the folder with mode 0700 when nothing has the name. True when the name then holds a
// private folder: a folder, not a symbolic link, owned by the effective user, with no group or
// other permission bits. Anything else under the name (someone else's folder, a link, a file,
// a folder open to others) gives false and is left alone.
bool EnsurePrivateDirectory(const std::string& path);

// What MakeFolderPrivate found and did.
enum class PrivacyResult {
  kPrivate,      // a folder open to nobody else: found so, or created just now
  kMadePrivate,  // a folder of the effective user that gave group or others permissions: no more
  kNotPrivate,   // no folder, or one that stays open (another user's, or the change failed);
                 // errno tells why
};

// The server's own folders (data, log, snapshots) and the files in them are the account's
// alone: they hold the databases, whose password digests are password equivalents.
//
// Creates the folder (one level) with mode 0700 when nothing has the name. A folder found under
// the name (through a symbolic link too: a configured path may be one) loses every group and
// other permission when the effective user owns it; `previousMode` receives its permission
// bits as found.
PrivacyResult MakeFolderPrivate(const std::string& path, unsigned& previousMode);

// The regular files directly in the folder (symbolic links, folders and other entries are left
// alone) lose every group and other permission: the number of files changed. `failures`
// receives the number that stay open (another user's, or the change failed).
std::uint32_t MakeFilesPrivate(const std::string& folder, std::uint32_t& failures);

// Every file and folder the process creates from now on is its account's alone (umask 077):
// the server's files are private from the start, not made so by a later start.
void MakeNewFilesPrivate();

// Opens a log file for appending (O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW, mode 0600): a missing
// file is created, an existing one keeps its content. Refused (-1) when the name is a symbolic
// link, or holds anything but a regular file owned by the effective user with a single link
// (a planted hard link or FIFO never receives lines). An existing file open to group or others
// is narrowed to 0600. The descriptor (close-on-exec), or -1.
int OpenPrivateLogFile(const std::string& path);

}  // namespace KORVAN::Platform
