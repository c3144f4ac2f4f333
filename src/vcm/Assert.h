#pragma once
// Bugs in our own code stop the process: VCM_ASSERT and VCM_BUG print where and why, then
// abort. They never throw; corrupt input and environment failures are exceptions instead.
// VCM_DEBUG_ASSERT is for checks too costly for release builds (invariant walks).

#include <cstdio>
#include <cstdlib>

namespace KORVAN::VCM {
[[noreturn]] inline void AbortOnBug(const char* what, const char* file, int line) {
  std::fprintf(stderr, "** internal error: %s at %s:%d\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace KORVAN::VCM

#define VCM_ASSERT(condition)         \
  ((condition) ? static_cast<void>(0) \
               : ::KORVAN::VCM::AbortOnBug("assertion failed: " #condition, __FILE__, __LINE__))
#define VCM_BUG(message) ::KORVAN::VCM::AbortOnBug(message, __FILE__, __LINE__)

#ifdef NDEBUG
#define VCM_DEBUG_ASSERT(condition) static_cast<void>(0)
#else
#define VCM_DEBUG_ASSERT(condition) VCM_ASSERT(condition)
#endif
