#pragma once
// Endian: loads and stores of big-endian (most significant byte first) integers, the byte order
// of every stored and sent format: record buffers, message buffers, property items, folder
// listings, packed dates and the native engine's pages. Every codec reads and writes its
// integers through these; none shifts bytes by hand.
//
//   FUNCTION              SIZE  BYTES AT p
//   Load16BE/Store16BE      2   p[0] bits 15-8, p[1] bits 7-0
//   Load32BE/Store32BE      4   p[0] bits 31-24 ... p[3] bits 7-0
//   Load64BE/Store64BE      8   the high 32-bit word at p, the low one at p + 4
//   LoadBE/StoreBE     1/2/4/8  the value in `size` bytes, for fields whose width is a parameter
//
// The pointer must address `size` readable (or writable) bytes; callers check the bounds first.
// There is no alignment requirement.

#include <cstddef>
#include <cstdint>

#include "vcm/Assert.h"

namespace KORVAN::VCM {

constexpr std::uint16_t Load16BE(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]});
}

constexpr std::uint32_t Load32BE(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::uint64_t Load64BE(const std::uint8_t* p) {
  return (std::uint64_t{Load32BE(p)} << 32) | Load32BE(p + 4);
}

constexpr void Store16BE(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

constexpr void Store32BE(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

constexpr void Store64BE(std::uint8_t* p, std::uint64_t value) {
  Store32BE(p, static_cast<std::uint32_t>(value >> 32));
  Store32BE(p + 4, static_cast<std::uint32_t>(value));
}

// A field of 1, 2, 4 or 8 bytes; any other size is a bug.
constexpr std::uint64_t LoadBE(const std::uint8_t* p, std::size_t size) {
  switch (size) {
    case 1: return p[0];
    case 2: return Load16BE(p);
    case 4: return Load32BE(p);
    case 8: return Load64BE(p);
    default: VCM_BUG("big-endian field of an unsupported size");
  }
}

// Stores the low `size` bytes of the value (1, 2, 4 or 8); any other size is a bug.
constexpr void StoreBE(std::uint8_t* p, std::uint64_t value, std::size_t size) {
  switch (size) {
    case 1: p[0] = static_cast<std::uint8_t>(value); return;
    case 2: Store16BE(p, static_cast<std::uint16_t>(value)); return;
    case 4: Store32BE(p, static_cast<std::uint32_t>(value)); return;
    case 8: Store64BE(p, value); return;
    default: VCM_BUG("big-endian field of an unsupported size");
  }
}

}  // namespace KORVAN::VCM
