/*
 * Formats, searches, checks and classifies texts and data blocks. The functions keep no state of
 * their own between calls and do not build on one another, apart from the small helpers that
 * convert search positions. The short description decodes UTF-8 characters one at a time, while
 * the encoding detection tries byte-order marks and then lets a detector scan the block.
 */
#include "vcm/TextUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vcm/CUTF8Detector.h"
#include "vcm/SystemEncoding.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

std::string& Printf(std::string& out, const char* format, ...) {
  if (format == nullptr) {
    out.clear();
    return out;
  }
  va_list args;
  va_start(args, format);
  // Most texts fit the stack buffer; longer ones are formatted a second time at their size.
  char small[256];
  // Formatting uses up a va_list, so the first pass runs on a copy and leaves args unread for the
  // second.
  va_list first;
  va_copy(first, args);
  const int needed = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (needed < 0) {
    out.clear();
  } else if (static_cast<std::size_t>(needed) < sizeof small) {
    // The returned length leaves out the terminator: 255 characters fit the 256 bytes, 256 need
    // the second pass.
    out.assign(small, static_cast<std::size_t>(needed));
  } else {
    std::string text(static_cast<std::size_t>(needed), '\0');
    // The extra byte is for the terminator, which lands on the string's own null after its last
    // character.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    out = std::move(text);
  }
  va_end(args);
  return out;
}

std::string IntToString(std::int32_t value) { return std::to_string(value); }

std::string ToHexString(const void* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (bytes == nullptr) return out;
  out.reserve(count * 2);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

namespace {
// A start of 0 or less means the whole text; a start past the end finds nothing.
std::size_t ClampStart(std::int64_t start) {
  return start <= 0 ? 0 : static_cast<std::size_t>(start);
}

std::int64_t ToPosition(std::size_t found) {
  return found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found);
}
}  // namespace

std::int64_t FindChar(std::string_view text, char character, std::int64_t start) {
  return ToPosition(text.find(character, ClampStart(start)));
}

std::int64_t FindText(std::string_view text, std::string_view subText, std::int64_t start) {
  return ToPosition(text.find(subText, ClampStart(start)));
}

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Compared as unsigned, since the bytes of a multi-byte UTF-8 character are 0x80 or above and
    // a signed char would put them below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xF]);
    }
  }
  return out;
}

bool IsIntegerText(std::string_view text) {
  // One sign at most is dropped, so "+-5" fails on its second character.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool HasAtMostOneDot(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return true;
  // The length test rejects "1." and the second search rejects "1.2.3"; "1.5" passes both.
  return dot + 1 < text.size() && text.find('.', dot + 1) == std::string_view::npos;
}

std::string GetShortDescription(std::string_view text) {
  constexpr std::size_t kMaxUnits = 64;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  std::size_t units = 0;
  while (p < end && static_cast<unsigned char>(*p) >= 32) {
    const char* next = p;
    std::size_t width = 1;
    if (const auto cp = DecodeUtf8(next, end)) {
      width = *cp >= 0x10000 ? 2 : 1;
    } else {
      next = p + 1;  // an invalid byte is kept and counts as one character
    }
    // Tested before the character is taken: after 63 units, a character of 0x10000 or above needs
    // 2 and is left out, so the text ends at 63 units.
    if (units + width > kMaxUnits) break;
    units += width;
    p = next;
  }
  return std::string(begin, p);
}

int DetectTextEncoding(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // No mark has size 0, so a count of 0 keeps memcmp away from the null pointer.
  if (p == nullptr) count = 0;
  struct Mark {
    const char* bytes;
    std::size_t size;
    int encoding;
  };
  // Longest first: the UTF-32LE mark begins with the UTF-16LE one.
  static constexpr Mark kMarks[] = {
      {"\xFF\xFE\x00\x00", 4, VFH::kEncodingUtf32LE},
      {"\x00\x00\xFE\xFF", 4, VFH::kEncodingUtf32BE},
      {"\xEF\xBB\xBF", 3, VFH::kEncodingUtf8},
      {"\xFF\xFE", 2, VFH::kEncodingUtf16LE},
      {"\xFE\xFF", 2, VFH::kEncodingUtf16BE},
  };
  for (const auto& mark : kMarks)
    if (count >= mark.size && std::memcmp(p, mark.bytes, mark.size) == 0) return mark.encoding;

  CUTF8Detector detector;
  detector.Scan(p, count);
  // The order decides for a block that passes both tests: plain text wins on a code-page system,
  // UTF-8 on others. Binary is what remains when neither test holds.
  if (VFH::GetSystemEncoding() == VFH::kEncodingCodePage) {
    if (detector.IsPlainText()) return VFH::kEncodingCodePage;
    if (detector.IsValidUtf8()) return VFH::kEncodingUtf8;
    return VFH::kEncodingBinary;
  }
  if (detector.IsValidUtf8()) return VFH::kEncodingUtf8;
  if (detector.IsPlainText()) return VFH::kEncodingCodePage;
  return VFH::kEncodingBinary;
}

}  // namespace KORVAN::VCM
