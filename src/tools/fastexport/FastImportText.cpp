#include "tools/fastexport/FastImportText.h"

#include "vcm/Utf8.h"

namespace KORVAN::FastExport {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string QuotePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('"');
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (IsControl(c)) {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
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
  if (out.front() == '.') out.front() = '_';
  if (out.back() == '.') out.back() = '_';
  constexpr std::string_view kLock = ".lock";
  if (out.size() >= kLock.size() &&
      out.compare(out.size() - kLock.size(), kLock.size(), kLock) == 0)
    out[out.size() - kLock.size()] = '_';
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
