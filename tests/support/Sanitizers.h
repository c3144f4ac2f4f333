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

// Whether the sanitizer's runtime opens the libraries the program opens (its dlopen interceptor
// calls dlopen itself): the runtime has no RUNPATH, so the program's own ("$ORIGIN") does not
// find a library beside it. ThreadSanitizer's does, and so does g++'s AddressSanitizer, whose
// runtime is a shared library (clang links its own into the program).
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
inline constexpr bool kSanitizerOpensLibraries = true;
#else
inline constexpr bool kSanitizerOpensLibraries = kThreadSanitizer;
#endif

}  // namespace KORVAN::Test
