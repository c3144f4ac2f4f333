#include "vcm/SystemUtils.h"

#include <wx/utils.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/System.h"
#include "vcm/CFilePath.h"
#include "vcm/Messages.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

namespace fs = std::filesystem;

std::string GetHostName() {
  if (auto name = Platform::GetCanonicalHostName()) return *name;
  return wxGetFullHostName().utf8_string();
}

// ---- temporary and unique names ------------------------------------------------------------

namespace {

// What a probe decides about one candidate name.
enum class Probe { kTake, kNext, kGiveUp };

// Bound on the candidates the creating operations try; only a folder filled with this many
// taken names reaches it.
constexpr std::uint32_t kMaxCreateCandidates = 0x10000;

std::uint32_t StartCounter() { return static_cast<std::uint32_t>(std::time(nullptr) % 0x8000); }

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Offers the candidates 0, 1, 2, ... to the probe until it takes one; "" when it gives up or
// the limit is reached.
std::string FirstCandidate(const std::function<std::string(std::uint32_t)>& candidate,
                           const std::function<Probe(const std::string&)>& probe,
                           std::uint32_t limit) {
  for (std::uint32_t attempt = 0; attempt < limit; ++attempt) {
    std::string name = candidate(attempt);
    switch (probe(name)) {
      case Probe::kTake: return name;
      case Probe::kNext: break;
      case Probe::kGiveUp: return std::string();
    }
  }
  return std::string();
}

// <folder>/kvn-<counter>.tmp or <folder>/kvn-<counter>.<extension>
std::function<std::string(std::uint32_t)> TempFileCandidates(const std::string& folder,
                                                             const std::string& extension) {
  const std::uint32_t start = StartCounter();
  const std::string suffix = "." + (extension.empty() ? std::string("tmp") : extension);
  return [=](std::uint32_t attempt) { return folder + "/kvn-" + Hex(start + attempt) + suffix; };
}

// <folder>/<name>, then <folder>/<name>-<counter>
std::function<std::string(std::uint32_t)> UniquePathCandidates(const std::string& folder,
                                                               const std::string& name) {
  const std::uint32_t start = StartCounter();
  return [=](std::uint32_t attempt) {
    std::string path = folder + "/" + name;
    if (attempt > 0) path += "-" + Hex(start + attempt - 1);
    return path;
  };
}

// Anything under the name, a dangling symbolic link included, takes it.
Probe FreeName(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) ? Probe::kNext : Probe::kTake;
}

Probe FromCreation(Platform::CreateResult result) {
  switch (result) {
    case Platform::CreateResult::kCreated: return Probe::kTake;
    case Platform::CreateResult::kExists: return Probe::kNext;
    case Platform::CreateResult::kFailed: break;
  }
  return Probe::kGiveUp;
}

Probe NewFile(const std::string& path) { return FromCreation(Platform::CreateNewFile(path)); }

Probe NewPrivateFolder(const std::string& path) {
  return FromCreation(Platform::CreateNewDirectory(path, 0700));
}

// The name-only operations walk until a free name turns up; a folder holds finitely many.
constexpr std::uint32_t kUnbounded = 0xFFFFFFFFu;

}  // namespace

std::string CreateTempFile() {
  return Platform::CreateFileFromTemplate(Platform::GetTempFolder() + "/korvanXXXXXX")
      .value_or(std::string());
}

std::string MakeTempFileName(const std::string& folder, const std::string& extension) {
  return FirstCandidate(TempFileCandidates(folder, extension), FreeName, kUnbounded);
}

std::string CreateTempFileIn(const std::string& folder, const std::string& extension) {
  return FirstCandidate(TempFileCandidates(folder, extension), NewFile, kMaxCreateCandidates);
}

std::string MakeUniquePath(const std::string& folder, const std::string& name) {
  return FirstCandidate(UniquePathCandidates(folder, name), FreeName, kUnbounded);
}

std::string CreateUniqueDirectory(const std::string& folder, const std::string& name) {
  return FirstCandidate(UniquePathCandidates(folder, name), NewPrivateFolder, kMaxCreateCandidates);
}

std::string GetLastPathElement(std::string_view path) {
  CFilePath parsed;
  if (!parsed.SetPath(path)) return std::string();
  return parsed.GetName();
}

// ---- folders -------------------------------------------------------------------------------

namespace {

// One level: true when a folder (or a link to one) has the name afterwards.
bool CreateOneFolder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) return true;
  const auto result = Platform::CreateNewDirectory(path, 0777);
  // Another creator may have made it between the two steps.
  return result == Platform::CreateResult::kCreated ||
         (result == Platform::CreateResult::kExists && fs::is_directory(fs::status(path, ec)));
}

}  // namespace

bool CreateDirectoryTree(const std::string& path, bool recursive) {
  if (!recursive) return CreateOneFolder(path);

  // Every level from the top; the root of an absolute path is not a level of its own.
  std::string partial;
  bool any = false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      partial = path.substr(0, end);
      any = true;
      if (!CreateOneFolder(partial)) return false;
    }
    pos = end + 1;
  }
  // No level at all: the root, or an empty path that no folder can have.
  return any || CreateOneFolder(path);
}

bool RemoveDirectoryTree(const std::string& path, bool recursive, bool filesAllowed) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (status.type() != fs::file_type::directory) return false;

  // List first, then remove: the listing is not disturbed by its own deletions.
  struct Entry {
    fs::path path;
    bool folder;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  bool result = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      result = false;
      continue;
    }
    entries.push_back({it->path(), type == fs::file_type::directory});
  }
  if (ec) result = false;

  for (const auto& entry : entries) {
    if (entry.folder) {
      if (!recursive || !RemoveDirectoryTree(entry.path.string(), recursive, filesAllowed)) {
        result = false;
      }
    } else if (!filesAllowed || !fs::remove(entry.path, ec)) {
      result = false;
    }
  }
  if (!result) return false;
  return fs::remove(path, ec);
}

// ---- error texts ---------------------------------------------------------------------------

std::string GetSystemErrorText(int code) {
  auto message = Platform::GetErrorMessage(code);
  if (!message) {
    char text[32];
    std::snprintf(text, sizeof text, Messages::kUnknownSystemError, static_cast<unsigned>(code));
    return text;
  }
  for (char& c : *message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return *message;
}

std::string GetLastErrorText() { return GetSystemErrorText(Platform::GetLastErrorCode()); }

// ---- thread names --------------------------------------------------------------------------

namespace {

thread_local std::string t_threadName;

// The longest head of the name that fits the kernel's limit without splitting a character;
// invalid bytes count as one character each.
std::string KernelThreadName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  const char* const begin = name.data();
  const char* const end = begin + name.size();
  const char* cut = begin;
  while (cut < end) {
    const char* next = cut;
    if (!DecodeUtf8(next, end)) next = cut + 1;
    if (static_cast<std::size_t>(next - begin) > Platform::kMaxKernelThreadName) break;
    cut = next;
  }
  return std::string(begin, cut);
}

}  // namespace

void SetThreadName(std::string_view name) {
  t_threadName.assign(name);
  // A refused name only costs the debugger view; the thread runs on regardless.
  Platform::SetKernelThreadName(KernelThreadName(name));
}

const std::string& GetThreadName() { return t_threadName; }

// ---- stored passwords ----------------------------------------------------------------------

namespace {

// The fixed mask of the old scrambled form; values already stored depend on it.
constexpr std::uint8_t kPasswordMask = 0xA5;

std::uint8_t HexDigitValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

std::string UnscramblePassword(std::string_view stored) {
  if (stored.size() < 3 || CompareNoCase(stored.substr(0, 3), "PW:") != 0) {
    return std::string(stored);
  }
  // Digits are characters, not bytes: a stray multi-byte character is one (zero) digit, an
  // invalid byte one too.
  std::vector<std::uint8_t> digits;
  const char* p = stored.data() + 3;
  const char* const end = stored.data() + stored.size();
  while (p < end) {
    const char* next = p;
    const auto c = DecodeUtf8(next, end);
    digits.push_back(c ? HexDigitValue(*c) : 0);
    p = c ? next : p + 1;
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const std::size_t pair = i / 2;
    bytes.push_back(
        static_cast<char>(((digits[i] << 4) | digits[i + 1]) ^ kPasswordMask ^ (pair & 0xFF)));
  }
  if (IsValidUtf8(bytes)) return bytes;
  // Bytes that are not UTF-8 come from a single-byte code page; read them as Latin-1.
  std::string text;
  for (unsigned char b : bytes) AppendUtf8(text, b);
  return text;
}

}  // namespace KORVAN::VCM
