/*
 * Decides which texts an XML 1.0 document can hold, escapes attribute values and encodes bytes as
 * base64. Where IsXmlText refuses a text, Base64Text can still carry its bytes, as its output is
 * plain ASCII. EscapeXmlAttribute does not check its input, so control characters other than the
 * three it replaces pass straight through.
 */
#include "vcm/XmlText.h"

#include <algorithm>
#include <cstdint>

#include "vcm/Utf8.h"

namespace KORVAN::VCM {

bool IsXmlChar(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsXmlText(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {  // the common case, without decoding
      if (!IsXmlChar(static_cast<unsigned char>(*p))) return false;
      ++p;
      continue;
    }
    const auto c = DecodeUtf8(p, end);
    if (!c || !IsXmlChar(*c)) return false;
  }
  return true;
}

std::string EscapeXmlAttribute(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Going byte by byte is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or
  // above. Apostrophes are kept, so the value belongs in double quotes.
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\t': escaped += "&#9;"; break;
      case '\n': escaped += "&#10;"; break;
      case '\r': escaped += "&#13;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

std::string Base64Text(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k)
      bits = (bits << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
    // A group of n bytes fills n + 1 characters, the rest being padding: "Ma" gives the values 19,
    // 22 and 4, hence "TWE=".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kBase64Alphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

}  // namespace KORVAN::VCM
