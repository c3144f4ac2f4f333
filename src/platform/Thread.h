#pragma once
// Thread identity and waiting, the only place above the C++ library that asks the kernel.

#include <cstdint>

namespace KORVAN::Platform {

// The kernel's id of the calling thread (gettid). Never 0, so 0 can mean "no thread".
std::uint64_t CurrentThreadId();

// Blocks the calling thread for about the given number of milliseconds.
void SleepMs(unsigned milliseconds);

}  // namespace KORVAN::Platform
