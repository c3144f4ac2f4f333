/*
 * Turns stored bytes into code points and code points back into stored bytes, so one encoding
 * becomes another by way of characters in memory. DecodeText and EncodeText pick the codec by
 * encoding code; two support tables say which pairs the streams may ask for, and two functions
 * recognise or supply a byte-order mark. Decoders append to the caller's buffer and report an
 * unfinished last character as a tail, whose bytes have to stand in front of the next block.
 * Nothing is kept here between calls.
 */
#include "streams/TextConversion.h"

#include <cstring>

#include "streams/CSystemCodec.h"
#include "streams/Messages.h"
#include "vcm/SystemEncoding.h"
#include "vcm/Utf8.h"

namespace KORVAN::VFH {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint8_t kFullStop = 0x2E;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Whether the bytes are the start of a UTF-8 sequence that more bytes could complete.
bool IsUtf8Prefix(const std::uint8_t* p, std::size_t n) {
  // An empty range is no prefix, and p[0] below needs at least one byte.
  if (n == 0) return false;
  const std::uint8_t lead = p[0];
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Four leads narrow the range of the second byte: E0 below A0 and F0 below 90 would be
    // overlong, ED above 9F a surrogate, F4 above 8F beyond U+10FFFF. ED A0 is therefore refused
    // at once rather than kept waiting for a third byte.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  // With all the bytes its lead asks for, the sequence is complete, and no further block can mend
  // it. E2 82 gets past this test, being two bytes of three.
  if (n >= length) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (p[i] < lo || p[i] > hi) return false;
  }
  return true;
}

// Takes whole units and stops before a split character: the tail is 1 for half a unit, and 2 or 3
// when a high surrogate still lacks its partner. On failure `out` keeps the characters decoded so
// far and `tail` is not set.
bool DecodeUtf16Block(const std::uint8_t* p, std::size_t n, std::u32string& out,
                      std::size_t& tail) {
  std::size_t i = 0;
  while (i + 2 <= n) {
    const char32_t unit = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate without a high one
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > n) break;  // the pair continues in the next block
      const char32_t low = static_cast<char32_t>(p[i + 2] | (p[i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 4;
      continue;
    }
    out.push_back(unit);
    i += 2;
  }
  tail = n - i;
  return true;
}

bool DecodeUtf32Block(const std::uint8_t* p, std::size_t n, std::u32string& out,
                      std::size_t& tail) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24
    // does not fit a signed 32-bit int.
    const char32_t c = static_cast<char32_t>(p[i]) | (static_cast<char32_t>(p[i + 1]) << 8) |
                       (static_cast<char32_t>(p[i + 2]) << 16) |
                       (static_cast<char32_t>(p[i + 3]) << 24);
    if (c > kMaxCodePoint || IsSurrogate(c)) return false;
    out.push_back(c);
  }
  tail = n - i;
  return true;
}

// One byte per character. NUL bytes fail, or read as full stops when lenient.
bool DecodeSingleBytes(bool lenient, const std::uint8_t* p, std::size_t n, std::u32string& out) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == 0) {
      if (!lenient) return false;
      out.push_back(kFullStop);
    } else {
      out.push_back(p[i]);
    }
  }
  return true;
}

// Lowest byte first: 0x20AC in 2 bytes gives AC 20. Bits above the given width are dropped, so the
// caller has to choose a width that holds the value.
void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

const char* EncodingName(int code) {
  switch (code) {
    case kEncodingUtf8: return Messages::kEncodingNameUtf8;
    case kEncodingUtf16LE: return Messages::kEncodingNameUtf16;
    case kEncodingUtf32LE: return Messages::kEncodingNameUtf32;
    case kEncodingCodePage: return Messages::kEncodingNameSystem;
    case kEncodingBinary: return Messages::kEncodingNameBinary;
    case kEncodingIso8859_1: return Messages::kEncodingNameIso8859;
    case kEncodingUtf16BE: return Messages::kEncodingNameUtf16BE;
    case kEncodingUtf32BE: return Messages::kEncodingNameUtf32BE;
    default: return Messages::kEncodingNameUnknown;
  }
}

int FindByteOrderMark(const std::uint8_t* bytes, std::size_t count, std::size_t& markLength) {
  struct Mark {
    const char* bytes;
    std::size_t size;
    int encoding;
  };
  // The UTF-32LE mark begins with the UTF-16LE one, so it is tested first.
  static constexpr Mark kMarks[] = {
      {"\xEF\xBB\xBF", 3, kEncodingUtf8},        {"\xFF\xFE\x00\x00", 4, kEncodingUtf32LE},
      {"\x00\x00\xFE\xFF", 4, kEncodingUtf32BE}, {"\xFF\xFE", 2, kEncodingUtf16LE},
      {"\xFE\xFF", 2, kEncodingUtf16BE},
  };
  for (const auto& mark : kMarks) {
    // Sizes are stored with the marks because two of them contain NUL bytes. FF FE 00 00 counts as
    // UTF-32LE even where it is UTF-16LE text beginning with a NUL character; with just FF FE 00
    // at hand the answer is UTF-16LE.
    if (count >= mark.size && std::memcmp(bytes, mark.bytes, mark.size) == 0) {
      markLength = mark.size;
      return mark.encoding;
    }
  }
  markLength = 0;
  return -1;
}

// The views point at string literals, so they stay valid after the call.
std::string_view ByteOrderMarkOf(int encoding) {
  switch (encoding) {
    case kEncodingUtf8: return std::string_view("\xEF\xBB\xBF", 3);
    case kEncodingUtf16LE: return std::string_view("\xFF\xFE", 2);
    case kEncodingUtf16BE: return std::string_view("\xFE\xFF", 2);
    default: return {};
  }
}

// UTF-8, the code page and ISO-8859-1 are paired with themselves, UTF-16LE and UTF-32LE are not,
// and those two do not convert to ISO-8859-1 either. Big-endian sources end in the default, as
// DecodeText has no decoder for them.
bool IsReadConversionSupported(int source, int target, bool lenient) {
  switch (source) {
    case kEncodingUtf8:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingUtf32LE ||
             target == kEncodingCodePage || target == kEncodingIso8859_1;
    case kEncodingUtf16LE:
      return target == kEncodingUtf8 || target == kEncodingUtf32LE || target == kEncodingCodePage;
    case kEncodingUtf32LE:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingCodePage;
    case kEncodingCodePage:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingUtf32LE ||
             target == kEncodingCodePage;
    case kEncodingBinary:
      // Lenient binary data shares the targets of ISO-8859-1, just as DecodeText gives both to the
      // same decoder.
      if (!lenient) return false;
      [[fallthrough]];
    case kEncodingIso8859_1:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingUtf32LE ||
             target == kEncodingIso8859_1;
    default: return false;
  }
}

// Unlike the read table, this one pairs no encoding with itself, and it lets UTF-16LE and UTF-32LE
// go to ISO-8859-1, where EncodeText fails on a character above U+00FF.
bool IsWriteConversionSupported(int source, int target) {
  switch (source) {
    case kEncodingUtf8:
      return target == kEncodingUtf16LE || target == kEncodingUtf32LE ||
             target == kEncodingCodePage || target == kEncodingIso8859_1;
    case kEncodingUtf16LE:
      return target == kEncodingUtf8 || target == kEncodingUtf32LE || target == kEncodingCodePage ||
             target == kEncodingIso8859_1;
    case kEncodingUtf32LE:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingCodePage ||
             target == kEncodingIso8859_1;
    case kEncodingCodePage:
      return target == kEncodingUtf8 || target == kEncodingUtf16LE || target == kEncodingUtf32LE ||
             target == kEncodingIso8859_1;
    case kEncodingIso8859_1: return target == kEncodingUtf8;
    default: return false;
  }
}

// ASCII bytes bypass the full decoder. The loop relies on VCM::DecodeUtf8 to move p past the
// character it returns and to leave p in place when it fails, since the bytes from p on may then
// become the tail. A block ending in E2 82 leaves a tail of 2.
bool DecodeUtf8Block(const std::uint8_t* bytes, std::size_t count, std::u32string& out,
                     std::size_t& tail) {
  const char* p = reinterpret_cast<const char*>(bytes);
  const char* const end = p + count;
  // An upper bound, as each character takes at least one byte.
  out.reserve(out.size() + count);
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.push_back(c);
      ++p;
      continue;
    }
    const auto decoded = VCM::DecodeUtf8(p, end);
    if (!decoded) {
      // Only a sequence that the next block can complete may stand at the end.
      const auto* at = reinterpret_cast<const std::uint8_t*>(p);
      const auto left = static_cast<std::size_t>(end - p);
      if (!IsUtf8Prefix(at, left)) return false;
      tail = left;
      return true;
    }
    out.push_back(*decoded);
  }
  tail = 0;
  return true;
}

void EncodeUtf8(std::u32string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      VCM::AppendUtf8(out, c);
    }
  }
}

bool DecodeText(int source, bool lenient, const std::uint8_t* bytes, std::size_t count,
                std::u32string& out, std::size_t& tail) {
  // Cleared up front because the single-byte decoder has no tail to report.
  tail = 0;
  switch (source) {
    case kEncodingUtf8: return DecodeUtf8Block(bytes, count, out, tail);
    case kEncodingUtf16LE: return DecodeUtf16Block(bytes, count, out, tail);
    case kEncodingUtf32LE: return DecodeUtf32Block(bytes, count, out, tail);
    case kEncodingCodePage: {
      // Text without a NUL goes straight to the codec; only a lenient read that meets one pays for
      // a copy, the input being const. Replacing byte for byte keeps the length, so the tail still
      // counts bytes of the caller's block.
      if (std::memchr(bytes, 0, count) == nullptr)
        return GetSystemCodec().Decode(bytes, count, out, tail);
      if (!lenient) return false;
      std::string copy(reinterpret_cast<const char*>(bytes), count);
      for (char& c : copy)
        if (c == '\0') c = static_cast<char>(kFullStop);
      return GetSystemCodec().Decode(reinterpret_cast<const std::uint8_t*>(copy.data()), count, out,
                                     tail);
    }
    case kEncodingBinary:
    case kEncodingIso8859_1: return DecodeSingleBytes(lenient, bytes, count, out);
    default: return false;
  }
}

bool EncodeText(int target, std::u32string_view text, std::string& out) {
  switch (target) {
    case kEncodingUtf8: EncodeUtf8(text, out); return true;
    case kEncodingUtf16LE:
      out.reserve(out.size() + 2 * text.size());
      for (const char32_t c : text) {
        // Code points past 16 bits become a pair: for 0x1F600, v is 0xF600, which gives 0xD83D and
        // 0xDE00, stored as 3D D8 00 DE. The text has to hold scalar values, as surrogates are not
        // looked for here.
        if (c >= 0x10000) {
          const char32_t v = c - 0x10000;
          AppendLittleEndian(out, 0xD800 + (v >> 10), 2);
          AppendLittleEndian(out, 0xDC00 + (v & 0x3FF), 2);
        } else {
          AppendLittleEndian(out, c, 2);
        }
      }
      return true;
    case kEncodingUtf32LE:
      out.reserve(out.size() + 4 * text.size());
      for (const char32_t c : text) AppendLittleEndian(out, c, 4);
      return true;
    case kEncodingCodePage: return GetSystemCodec().Encode(text, out);
    case kEncodingIso8859_1:
      out.reserve(out.size() + text.size());
      for (const char32_t c : text) {
        // The characters before this one are already appended, so after false `out` may hold part
        // of the text.
        if (c > 0xFF) return false;
        out.push_back(static_cast<char>(c));
      }
      return true;
    default: return false;
  }
}

// A UTF-16 or binary stream encoding ends at ISO-8859-1 too, so a character above U+00FF fails
// here even if the stream's own encoding could hold it.
bool EncodeEightBit(int encoding, std::u32string_view text, std::string& out) {
  if (encoding == kEncodingUtf8 || encoding == kEncodingCodePage)
    return EncodeText(encoding, text, out);
  return EncodeText(kEncodingIso8859_1, text, out);
}

}  // namespace KORVAN::VFH
