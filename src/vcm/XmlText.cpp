#include "vcm/XmlText.h"

#include "vcm/Utf8.h"

namespace KORVAN::VCM {

namespace {

bool IsXmlChar(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c <= 0xD7FF || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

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

}  // namespace KORVAN::VCM
