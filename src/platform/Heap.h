#pragma once
// The general heap's handling of freed memory.
//
// By default glibc gives memory back to the system as soon as the top of the heap holds more
// than a small free stretch (trimming with brk), and serves blocks beyond a threshold that
// grows up to 32 MiB with mmap, unmapping them on free. A program that allocates and frees
// blocks of the same few sizes in a loop (the revision texts of an export) then pays a system
// call, page faults and TLB flushes for every block. Keeping freed memory in the process
// bounds its size by the most it ever held at once, which is what it peaks at anyway.

#include <cstddef>

namespace KORVAN::Platform {

// Blocks below `bytes` come from the heap, and the heap's top is given back only beyond
// `bytes` of free memory there. False when the allocator does not take these settings (a
// sanitizer's allocator keeps its own rules): nothing changed then.
bool KeepFreedHeapMemory(std::size_t bytes);

// The opposite, for a program whose threads build and free blocks of megabytes now and then
// (the server's answers, each worker allocating from an arena of its own): blocks of 128 KiB
// and more are mapped for themselves and unmapped when freed, and a heap's top is trimmed
// beyond 128 KiB free, for good. glibc starts with these thresholds but raises both (up to
// 32 MiB, resp. 64 MiB) each time a larger mapped block is freed; from then on every worker's
// arena keeps the freed blocks of that size, and the process stays at the most all arenas held
// at once long after the load has passed. False as for KeepFreedHeapMemory.
bool ReturnFreedHeapMemory();

}  // namespace KORVAN::Platform
