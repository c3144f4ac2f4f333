#pragma once
// Operating-system services for the rest of the system: the host name, temporary and unique
// names, folder trees, system error texts, thread names and stored passwords.
//
// Temporary and unique names. Candidates take a counter that starts at the current time in
// seconds modulo 0x8000 and grows by one past every name that is taken:
//   temporary file   <folder>/kvn-<counter in lower-case hex>.tmp  (or .<extension>)
//   unique path      <folder>/<name>, then <folder>/<name>-<counter in hex>
// "Taken" means anything has the name: a file, a folder or a symbolic link, a dangling one
// too. The creating operations create each candidate atomically (O_CREAT|O_EXCL, mkdir) and
// move on when the name is taken, so a name planted in a shared folder is never opened or
// followed. The operations that only make a name cannot promise it is still free when the
// caller uses it; create through the creating ones.

#include <cstdint>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

// The host's full name: the host name resolved to its official name, or the wxWidgets full
// host name when that fails.
std::string GetHostName();

// Creates a new empty file (mode 0600) named "korvan" and six random characters in the
// temporary folder ($TMPDIR, else /tmp); its path, or "" on failure.
std::string CreateTempFile();

// The first temporary file name in the folder that nothing has; nothing is created.
// extension may be empty (".tmp" is used then).
std::string MakeTempFileName(const std::string& folder, const std::string& extension);

// Creates a new empty file (mode 0600) under the first free temporary file name of the folder;
// its path, or "" when the folder cannot take a new file (any failure other than a taken
// name), or no free name turned up within 0x10000 candidates.
std::string CreateTempFileIn(const std::string& folder, const std::string& extension);

// The first unique path for the name in the folder that nothing has; nothing is created.
std::string MakeUniquePath(const std::string& folder, const std::string& name);

// Creates a new private folder (mode 0700) under the first free unique path for the name;
// its path, or "" on failure (as CreateTempFileIn).
std::string CreateUniqueDirectory(const std::string& folder, const std::string& name);

// The last component of a path, split as a repository path is (CFilePath: either separator);
// "" when the path has none, or when a component is too long for a repository path (its last
// component is then unknown). Not valid UTF-8: EFilePathEncodingError.
std::string GetLastPathElement(std::string_view path);

// True when the folder exists afterwards. Without the recursive flag only the last level is
// created (mode 0777 less the umask); with it every missing level is. A non-folder under the
// name makes it fail.
bool CreateDirectoryTree(const std::string& path, bool recursive);

// True when the folder is gone afterwards (also when it never existed). Files, hidden ones
// included, are deleted only when filesAllowed is set, sub-folders removed the same way only
// when recursive is set; otherwise the result is false and they stay. A failure on one entry
// does not stop the others. Symbolic links are removed as files, never followed; a path that
// is not itself a folder gives false.
bool RemoveDirectoryTree(const std::string& path, bool recursive, bool filesAllowed);

// The system's message text for the calling thread's last error (errno).
std::string GetLastErrorText();
// The system's message text for an error code (an errno value); "0x%x" with the code when the
// system has none. Control characters of a text become blanks.
std::string GetSystemErrorText(int code);

// Names the calling thread. The kernel keeps the first 15 bytes (cut at a character boundary),
// which debuggers, ps and /proc show; the full name stays available to logs through
// GetThreadName.
void SetThreadName(std::string_view name);
// The full name given to the calling thread by SetThreadName; "" when it has none.
const std::string& GetThreadName();

// Reads a stored password value. A value starting "PW:" (any case) is scrambled: each pair of
// hexadecimal digits after the prefix is one byte XOR a fixed mask XOR the pair's index;
// any other value is the password itself. Scrambling hides nothing, so this only reads the
// values older settings hold: nothing in the system writes scrambled values.
std::string UnscramblePassword(std::string_view stored);

}  // namespace KORVAN::VCM
