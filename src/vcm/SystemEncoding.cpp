#include "vcm/SystemEncoding.h"

#include <atomic>

namespace KORVAN::VFH {
namespace {
// -1: no override; the real answer is used.
std::atomic<int> g_encodingOverride{-1};
}  // namespace

int GetSystemEncoding() {
  const int forced = g_encodingOverride.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : kEncodingUtf8;
}

void SetSystemEncodingForTesting(int encoding) {
  g_encodingOverride.store(encoding < 0 ? -1 : encoding, std::memory_order_relaxed);
}

}  // namespace KORVAN::VFH
