#include "platform/Heap.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace KORVAN::Platform {

namespace {
// glibc refuses an mmap threshold beyond half its heap size limit (32 MiB on 64-bit).
constexpr std::size_t kMaxMmapThreshold = std::size_t{32} << 20;
// glibc's initial mmap and trim thresholds.
constexpr std::size_t kInitialThreshold = std::size_t{128} << 10;

// A sanitizer's allocator serves malloc in place of glibc's: glibc still takes the settings
// (ThreadSanitizer lets mallopt through) but nothing follows them, and mallinfo2 answers zeros,
// where a process on glibc's heap always has some of it in use.
bool GlibcServesTheHeap() {
  const struct mallinfo2 now = mallinfo2();
  return now.arena != 0 || now.hblkhd != 0;
}
}  // namespace

bool KeepFreedHeapMemory(std::size_t bytes) {
  const auto value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  // A fixed mmap threshold also stops glibc from moving the trim threshold on its own.
  return GlibcServesTheHeap() &&
         mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min(bytes, kMaxMmapThreshold))) == 1 &&
         mallopt(M_TRIM_THRESHOLD, value) == 1;
}

bool ReturnFreedHeapMemory() { return KeepFreedHeapMemory(kInitialThreshold); }

}  // namespace KORVAN::Platform
