#pragma once
// Property values as the repository's upgrade and conversion steps read them from stored
// records: an absent value (or one stored with another width) reads as false or 0.

#include <cstdint>

#include "vcm/CPropertyList.h"

namespace KORVAN::VSM {

// True when a one-byte property is present and not 0.
inline bool HasByteFlag(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint8_t value = 0;
  return props.GetProperty(id, &value, 1) && value != 0;
}

// A 32-bit property; 0 when absent.
inline std::uint32_t GetUInt32Or0(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  return props.GetUInt32(id, value) ? value : 0;
}

}  // namespace KORVAN::VSM
