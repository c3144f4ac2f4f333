#pragma once
// Reading native engine files byte by byte beside the engine, and the zlib CRC as the formats
// define it, so tests check stored bytes without the engine's own helpers.

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace KORVAN::TDB::Fakes {

inline std::vector<std::uint8_t> ReadRaw(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void PatchRaw(const std::filesystem::path& path, std::uint64_t offset,
                     std::uint8_t xorMask) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ xorMask);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
}

inline std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
// crc32(0, bytes + from, to - from).
inline std::uint32_t Crc(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
  return static_cast<std::uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(to - from)));
}
// The CRC of a log page (its bytes 4..4095) under the generation of the log `header` (bytes 40..43,
// big-endian): the crc32 of those bytes followed by the generation's four, or of the bytes alone
// under generation 0.
inline std::uint32_t LogPageCrc(const std::vector<std::uint8_t>& page,
                                const std::vector<std::uint8_t>& header) {
  std::vector<std::uint8_t> covered(page.begin() + 4, page.begin() + 4096);
  if (Be32(header, 40) != 0) covered.insert(covered.end(), header.begin() + 40, header.begin() + 44);
  return Crc(covered, 0, covered.size());
}

}  // namespace KORVAN::TDB::Fakes
