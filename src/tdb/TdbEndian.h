#pragma once
// Big-endian loads and stores of the native engine's page formats. Private to the engine.

#include <cstdint>

namespace KORVAN::TDB {

inline std::uint16_t Load16BE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Load32BE(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t Load64BE(const std::uint8_t* p) {
  return (std::uint64_t{Load32BE(p)} << 32) | Load32BE(p + 4);
}
inline void Store16BE(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32BE(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void Store64BE(std::uint8_t* p, std::uint64_t v) {
  Store32BE(p, static_cast<std::uint32_t>(v >> 32));
  Store32BE(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace KORVAN::TDB
