#pragma once

#include <cstdint>

namespace KORVAN::VCM {

// One matching block of a line comparison of two texts: lines Start1 .. Start1 + Count - 1 of the
// first text equal lines Start2 .. Start2 + Count - 1 of the second. The comparison works in
// signed 32-bit line numbers; the annotation records keep the same three values unsigned.
struct TLCSBlock {
  std::int32_t Start1 = 0;
  std::int32_t Start2 = 0;
  std::int32_t Count = 0;

  bool operator==(const TLCSBlock&) const = default;
};

}  // namespace KORVAN::VCM
