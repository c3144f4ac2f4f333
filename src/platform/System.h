#pragma once
// Operating-system services the common foundation builds on: the host name, random bytes,
// kernel thread names, error texts, the temporary folder and files and folders created
// atomically. Everything here is a thin wrapper over one or two Linux calls; the policies
// (name shapes, fallbacks, text clean-up) live in vcm/SystemUtils.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace KORVAN::Platform {

// The host name (gethostname) resolved to its official name (getaddrinfo with AI_CANONNAME);
// nullopt when either step fails.
std::optional<std::string> GetCanonicalHostName();

// Fills the buffer from the kernel's random source (getrandom). False when the source cannot
// deliver; the buffer's content is then unspecified.
bool GetRandomBytes(std::uint8_t* buffer, std::size_t count);

// The kernel keeps at most this many bytes of a thread name (plus the terminating zero).
inline constexpr std::size_t kMaxKernelThreadName = 15;

// Names the calling thread in the kernel (pthread_setname_np), as debuggers, ps and
// /proc/<pid>/task/<tid>/comm show it. The name must fit kMaxKernelThreadName bytes; false
// otherwise or when the kernel refuses.
bool SetKernelThreadName(const std::string& name);

// The calling thread's last error code (errno).
int GetLastErrorCode();

// The system's message text for an errno value (strerror_r); nullopt when the system knows
// no such error.
std::optional<std::string> GetErrorMessage(int code);

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp. Trailing
// slashes are dropped (the root stays "/").
std::string GetTempFolder();

// Result of creating a file or folder under a name that must not exist yet.
enum class CreateResult {
  kCreated,  // the name was free and now holds a new empty file or folder
  kExists,   // something (a file, folder or symbolic link, even a dangling one) has the name
  kFailed,   // any other failure; GetLastErrorCode tells which
};

// Creates an empty file with mode 0600 only when nothing has the name
// (O_CREAT|O_EXCL|O_NOFOLLOW): an existing entry is never opened, a symbolic link never
// followed.
CreateResult CreateNewFile(const std::string& path);

// Creates a folder with the given mode (less the umask) only when nothing has the name
// (mkdir never follows a symbolic link in the last component).
CreateResult CreateNewDirectory(const std::string& path, unsigned mode);

// Creates an empty file with mode 0600 from a template whose name ends in "XXXXXX" (mkstemp);
// the file's path, or nullopt on failure.
std::optional<std::string> CreateFileFromTemplate(const std::string& pathTemplate);

// Creates a new folder with mode 0700 from a template whose name ends in "XXXXXX" (mkdtemp);
// the folder's path, or nullopt on failure.
std::optional<std::string> CreateDirectoryFromTemplate(const std::string& pathTemplate);

// Whether the peer of a connected socket has reset the connection, or the connection is closed
// both ways (poll without waiting reports POLLERR or POLLHUP), whatever bytes of it are still
// unread. A peer that only ended its sending (a FIN) is not gone: it may still read.
bool IsSocketPeerGone(int descriptor);

// The most descriptors the process may have open: the soft RLIMIT_NOFILE, read anew at each
// call (an unlimited or unreadable one counts as INT32_MAX, more than the kernel gives a process).
std::uint64_t GetDescriptorLimit();
// The descriptors the process has open now (the entries of /proc/self/fd, less the one the
// count itself opens); 0 when /proc cannot be read.
std::uint64_t CountOpenDescriptors();

}  // namespace KORVAN::Platform
