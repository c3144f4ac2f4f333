/*
 * Converts text between UTF-8, code points and UTF-16, and maps case over a fixed set of ranges.
 * The decoding loops walk a pointer towards the end of the text and hand multi-byte sequences to
 * DecodeUtf8, which moves that pointer only on success. A loop that carries on after a failure
 * must therefore step over the bad byte itself; the others give up at once. The case functions
 * feed decoded characters through FoldCase or UpperCase, and nothing is kept between calls.
 */
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

// The lead byte gives the length, the first payload bits and the smallest value that length may
// carry; each continuation byte then adds six bits. E2 82 AC goes 0x02, 0x82, 0x20AC.
std::optional<char32_t> DecodeUtf8(const char*& p, const char* end) {
  if (p >= end) return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which would otherwise read past the end on a truncated sequence.
  if (avail < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80. F4 90 80 80 gives
  // 0x110000, above the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  p += n;
  return cp;
}

// Nothing is checked here: a surrogate would come out as three bytes that DecodeUtf8 refuses.
// U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    if (!DecodeUtf8(p, end)) return false;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text, bool (*accept)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const start = p;
    const auto c = DecodeUtf8(p, end);
    if (c && (accept == nullptr || accept(*c))) {
      out.append(start, p);
    } else {
      AppendUtf8(out, kReplacementCharacter);
      // A refused character has already been passed by the decoder, so only a failed decode steps
      // on, and by one byte: a text ending in the truncated E2 82 gets two replacements.
      if (!c) ++p;
    }
  }
  return out;
}

std::optional<std::size_t> Utf16Length(std::string_view text) {
  std::size_t units = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Paths and names are mostly ASCII: one unit per byte without a decode.
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      ++units;
      continue;
    }
    auto cp = DecodeUtf8(p, end);
    if (!cp) return std::nullopt;
    units += *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::optional<std::u16string> ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a unit takes at least one byte, and a surrogate pair comes from four.
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    auto cp = DecodeUtf8(p, end);
    if (!cp) return std::nullopt;
    if (*cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
      // give DE00.
      const char32_t v = *cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*cp));
    }
  }
  return out;
}

std::optional<std::string> FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::nullopt;
      const char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half just used, so a low surrogate that the loop itself reaches has no
      // partner.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// 0xD7 (the multiplication sign) and the unassigned 0x3A2 lie inside the ranges but are no
// capitals. Changing a mapping here also changes the order CompareNoCase gives.
char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x137) return c | 1u;                // pairs: even upper, odd lower
  if (c >= 0x139 && c <= 0x148) return (c & 1u) ? c + 1 : c;  // pairs: odd upper, even lower
  if (c >= 0x14A && c <= 0x177) return c | 1u;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1u) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic capitals
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Cyrillic capitals with marks
  return c;
}

// The final sigma, 0x3C2, stays as it is, since subtracting 32 would give the unassigned 0x3A2.
char32_t UpperCase(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x137) return c & ~1u;
  if (c >= 0x139 && c <= 0x148) return (c & 1u) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return c & ~1u;
  if (c >= 0x179 && c <= 0x17E) return (c & 1u) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

namespace {

// FoldCase and UpperCase both keep a character's length in UTF-8, so with them the result is as
// long as the input.
template <typename Map>
std::string MapText(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* start = p;
    auto cp = DecodeUtf8(p, end);
    if (!cp) {
      out.push_back(*start);
      p = start + 1;
      continue;
    }
    AppendUtf8(out, map(*cp));
  }
  return out;
}

// The next UTF-16 unit of the folded text, or for an invalid byte 0x10000 + the byte, so that
// invalid bytes sort after every character.
struct FoldedUnits {
  const char* p;
  const char* end;
  // Zero means nothing is waiting, which no low surrogate can be mistaken for, as they start at
  // 0xDC00.
  char16_t pendingLow = 0;

  bool Next(char32_t& unit) {
    if (pendingLow) {
      unit = pendingLow;
      pendingLow = 0;
      return true;
    }
    if (p >= end) return false;
    // Most names are ASCII: such a byte is its own code point.
    if (const auto byte = static_cast<unsigned char>(*p); byte < 0x80) {
      ++p;
      unit = FoldCase(byte);
      return true;
    }
    const char* start = p;
    auto cp = DecodeUtf8(p, end);
    if (!cp) {
      unit = 0x10000 + static_cast<unsigned char>(*start);
      p = start + 1;
      return true;
    }
    const char32_t f = FoldCase(*cp);
    if (f >= 0x10000) {
      const char32_t v = f - 0x10000;
      // Splitting keeps UTF-16 order: U+1F600 starts with D83D and so sorts before U+FB01, though
      // its code point is larger.
      unit = 0xD800 + (v >> 10);
      pendingLow = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      unit = f;
    }
    return true;
  }
};

}  // namespace

std::string FoldCaseText(std::string_view text) { return MapText(text, FoldCase); }
std::string UpperCaseText(std::string_view text) { return MapText(text, UpperCase); }

int CompareNoCase(std::string_view a, std::string_view b) {
  FoldedUnits x{a.data(), a.data() + a.size()};
  FoldedUnits y{b.data(), b.data() + b.size()};
  for (;;) {
    char32_t ua = 0, ub = 0;
    const bool ha = x.Next(ua);
    const bool hb = y.Next(ub);
    // A text that is the start of the other sorts first: "Ab" against "aBc" matches twice, then
    // gives -1.
    if (!ha || !hb) return ha ? 1 : (hb ? -1 : 0);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
}

// Does not validate: a stray continuation byte adds nothing, while an invalid byte such as 0xFF
// counts as one.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace KORVAN::VCM
