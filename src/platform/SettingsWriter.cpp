/*
 * Changes one value of the INI settings file by rewriting the file as a whole. Both write
 * functions end in Update, which loads the current text into a wxFileConfig, lets the caller's
 * setter change it, and passes the serialized result to ReplaceFile. OpenOrCreateSettings runs
 * apart from this path: it prepares the folder that a first write needs, without creating the
 * file. Failures are reported as false with errno set, so the helpers save errno around cleanup
 * calls.
 */
#include "platform/SettingsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include <cerrno>
#include <filesystem>

namespace KORVAN::Platform {

namespace {

wxString WxFromUtf8(const std::string& text) {
  return wxString::FromUTF8(text.data(), text.size());
}

// The file's content as UTF-8 text; empty for a missing file. False when it exists but cannot
// be read.
bool ReadWhole(const std::string& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file counts as empty text, which lets the first write start a new file. Other errors
  // must fail, or Update would replace an unreadable file with one holding a single value.
  if (fd < 0) return errno == ENOENT;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from the bytes already done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the text to a new private file beside `file` and renames it over `file`.
bool ReplaceFile(const std::string& file, const std::string& text) {
  // The temporary file lies in the same folder because rename cannot cross file systems. mkstemp
  // replaces the six X characters in place, so the string afterwards holds the real name.
  std::string temporary = file + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  struct stat old {};
  bool ok = true;
  // A file written by root for the service account stays the account's.
  if (::stat(file.c_str(), &old) == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
      errno != EPERM)
    ok = false;
  // The order matters: the data is synced before the rename, so a crash cannot leave the new name
  // on unwritten content. EPERM from fchown is tolerated above, and the file then belongs to the
  // writer.
  ok = ok && ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  const int error = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) return true;
  const int failure = ok ? errno : error;
  ::unlink(temporary.c_str());
  errno = failure;
  return false;
}

// Creates each missing folder of the path, mode 0700: the settings hold passwords. Folders that
// exist are left as they are. False with errno set.
bool CreateFolders(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  // Parents come first: for a/b/c with only a present, the recursion makes a/b, then a/b/c. EEXIST
  // passes because another process may create the folder between the check and mkdir.
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !CreateFolders(parent)) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

template <typename Setter>
bool Update(const std::string& file, const std::string& group, Setter set) {
  if (file.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string text;
  if (!ReadWhole(file, text)) return false;
  wxLogNull quiet;
  wxStringInputStream input(WxFromUtf8(text));
  wxFileConfig config(input, wxConvUTF8);
  // Without this, a value such as "$HOME" could be expanded while being handled instead of staying
  // as written.
  config.SetExpandEnvVars(false);
  config.SetPath("/" + WxFromUtf8(group));
  if (!set(config)) {
    errno = EINVAL;
    return false;
  }
  wxStringOutputStream output(nullptr, wxConvUTF8);
  if (!config.Save(output, wxConvUTF8)) {
    errno = EIO;
    return false;
  }
  return ReplaceFile(file, output.GetString().utf8_string());
}

}  // namespace

bool WriteSettingText(const std::string& file, const std::string& group, const std::string& name,
                      const std::string& value) {
  return Update(file, group, [&](wxFileConfig& config) {
    return config.Write(WxFromUtf8(name), WxFromUtf8(value));
  });
}

bool WriteSettingNumber(const std::string& file, const std::string& group, const std::string& name,
                        std::uint32_t value) {
  // The number is stored in decimal, so 0x400000C0 becomes 1073742016, which ReadSettingNumber
  // reads back as the same value.
  return WriteSettingText(file, group, name, std::to_string(value));
}

bool OpenOrCreateSettings(const std::string& file) {
  if (file.empty()) {
    errno = ENOENT;
    return false;
  }
  if (::access(file.c_str(), R_OK) == 0) return true;
  if (errno != ENOENT) return false;
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (!folder.empty() && !CreateFolders(folder)) return false;
  // Write and search permission on the folder are what ReplaceFile needs to make its temporary
  // file and rename it. A bare file name has no folder part, so the current folder is checked.
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace KORVAN::Platform
