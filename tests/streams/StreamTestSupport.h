#pragma once
// Helpers of the stream tests: byte texts, memory streams over a text, reading a stream to its
// end, SHA-1 of a text, and a stand-in for a single-byte system code page.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "streams/CMemReadStream.h"
#include "streams/CReadStream.h"
#include "streams/CSystemCodec.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH::TestSupport {

// UTF-16LE bytes of an ASCII or BMP text given as UTF-16 units.
inline std::string Utf16(std::u16string_view units) {
  std::string out;
  for (const char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

inline std::string Utf32(std::u32string_view units) {
  std::string out;
  for (const char32_t u : units)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return out;
}

// Replaces the file's content with the bytes.
inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A memory stream over a copy of the bytes, opened with the mode and encodings.
inline std::unique_ptr<CMemReadStream> MemStream(std::string_view bytes, StreamFlags mode,
                                                 int source, int target) {
  auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  auto stream =
      std::make_unique<CMemReadStream>(std::move(data), static_cast<std::uint32_t>(bytes.size()));
  stream->SetMode(mode);
  stream->SetEncodings(source, target);
  return stream;
}

// Reads with Read until it returns 0, `chunk` bytes at a time.
inline std::string ReadAll(CReadStream& stream, std::uint32_t chunk = 1000) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    const std::uint32_t n = stream.Read(buffer.data(), chunk);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  return out;
}

inline VCM::CSHA1Hash::Digest Sha1(std::string_view bytes) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return hash.Finish();
}

// A single-byte code page for tests: ASCII below 0x80, and bytes 0x80-0xFF stand for
// U+0400-U+047F (Cyrillic), so that its text differs from ISO-8859-1.
class CTestCodePage final : public CSystemCodec {
 public:
  bool Decode(const std::uint8_t* bytes, std::size_t count, std::u32string& out,
              std::size_t& tail) const override {
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(bytes[i] < 0x80 ? bytes[i] : 0x400 + (bytes[i] - 0x80));
    tail = 0;
    return true;
  }
  bool Encode(std::u32string_view text, std::string& out) const override {
    for (const char32_t c : text) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c >= 0x400 && c < 0x480) {
        out.push_back(static_cast<char>(0x80 + (c - 0x400)));
      } else {
        return false;
      }
    }
    return true;
  }
};

// While it lives, the system encoding is a code page served by CTestCodePage.
class CodePageSystem {
 public:
  CodePageSystem() {
    SetSystemEncodingForTesting(kEncodingCodePage);
    SetSystemCodecForTesting(&m_codec);
  }
  ~CodePageSystem() {
    SetSystemCodecForTesting(nullptr);
    SetSystemEncodingForTesting(-1);
  }
  CodePageSystem(const CodePageSystem&) = delete;
  CodePageSystem& operator=(const CodePageSystem&) = delete;

 private:
  CTestCodePage m_codec;
};

}  // namespace KORVAN::VFH::TestSupport
