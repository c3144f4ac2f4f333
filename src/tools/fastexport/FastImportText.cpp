#include "tools/fastexport/FastImportText.h"

#include <optional>

#include "vcm/Utf8.h"

namespace KORVAN::FastExport {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string QuotePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  AppendQuotedPath(out, path);
  return out;
}

void AppendQuotedPath(std::string& out, std::string_view path) {
  out.push_back('"');
  // Bytes that stand as they are go out in runs.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c != '"' && c != '\\' && !IsControl(c)) continue;
    out.append(path.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
        out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
        out.push_back(static_cast<char>('0' + (c & 7)));
    }
  }
  out.append(path.substr(plain));
  out.push_back('"');
}

std::string CleanIdentText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '<' || c == '>' || IsControl(c)) continue;
    out.push_back(ch);
  }
  return out;
}

std::string MakeRefName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool bad = IsControl(c) || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
                     c == '*' || c == '[' || c == '\\' || c == '/';
    // ".." and "@{" are broken at their second byte.
    const bool pair =
        !out.empty() && ((ch == '.' && out.back() == '.') || (ch == '{' && out.back() == '@'));
    out.push_back(bad || pair ? '_' : ch);
  }
  if (out.empty() || out == "@") return out + "_";
  // git reads "HEAD" as the current branch and a leading '-' as an option.
  if (out == "HEAD" || out.front() == '-') out.insert(out.begin(), '_');
  if (out.front() == '.') out.front() = '_';
  if (out.back() == '.') out.back() = '_';
  constexpr std::string_view kLock = ".lock";
  if (out.size() >= kLock.size() &&
      out.compare(out.size() - kLock.size(), kLock.size(), kLock) == 0)
    out[out.size() - kLock.size()] = '_';
  return out;
}

bool IsGitReservedName(std::string_view name) {
  // A reserved name folds to ".git..." or "git~1...": its first code point that is not ignored
  // is '.', 'g' or 'G', and the ignored ones begin with the bytes 0xE2 or 0xEF. Any other first
  // byte (most names) tells at once.
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name.front());
  if (first != '.' && first != 'g' && first != 'G' && first != 0xE2 && first != 0xEF)
    return false;
  // Lower-case ASCII, without the code points that the Mac file system ignores in names.
  std::string folded;
  const char* p = name.data();
  const char* const end = name.data() + name.size();
  while (p < end) {
    const char* const start = p;
    const std::optional<char32_t> code = VCM::DecodeUtf8(p, end);
    if (!code) {
      folded.push_back(*p++);
      continue;
    }
    const char32_t c = *code;
    const bool ignorable = (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
                           (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
    if (ignorable) continue;
    if (c < 0x80)
      folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    else
      folded.append(start, p);
  }
  // The Windows file system drops trailing blanks and dots, and a ":" starts a stream name.
  for (const std::string_view stem : {std::string_view(".git"), std::string_view("git~1")}) {
    if (folded.compare(0, stem.size(), stem) != 0) continue;
    std::size_t i = stem.size();
    while (i < folded.size() && (folded[i] == ' ' || folded[i] == '.')) ++i;
    if (i == folded.size() || folded[i] == ':') return true;
  }
  return false;
}

bool IsGitUnwritableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

std::string SafeGitPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (IsGitReservedName(name)) {
      out.push_back('_');
      out.append(name.substr(name.front() == '.' ? 1 : 0));
    } else {
      out.append(name);
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string CutCharacters(std::string_view text, std::size_t count) {
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t n = 0; n < count && p < end; ++n) {
    if (!VCM::DecodeUtf8(p, end)) ++p;
  }
  return std::string(text.data(), static_cast<std::size_t>(p - text.data()));
}

}  // namespace KORVAN::FastExport
