#pragma once
// Which sanitizer a test build runs under, for tests whose measure the sanitizer's runtime
// changes (its shadow memory in a resident size, its hold on signals, its dlopen). g++ says so
// with a macro, clang with __has_feature.

namespace KORVAN::Test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace KORVAN::Test
