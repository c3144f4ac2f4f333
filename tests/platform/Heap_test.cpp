#include "platform/Heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KORVAN::Platform {
namespace {

TEST(HeapTest, FreedBlocksBelowTheLimitStayInTheHeap) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  if (!KeepFreedHeapMemory(kLimit)) GTEST_SKIP() << "the allocator keeps its own rules";
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  // Served from the heap, not by a mapping of its own...
  const struct mallinfo2 held = mallinfo2();
  EXPECT_EQ(held.hblkhd, 0u);
  EXPECT_GE(held.arena, kBlock);
  std::free(block);
  // ... and still there once freed: the top of the heap is not given back.
  const struct mallinfo2 freed = mallinfo2();
  EXPECT_EQ(freed.arena, held.arena);
  EXPECT_GE(freed.fordblks, kBlock);
}

// A large block freed does not make glibc serve the next one of its size from the heap (and keep
// it there once freed): each is mapped for itself and unmapped again. Checked in a process of its
// own: a free chunk of that size that an earlier test of this process left inside the heap (the
// delta codec's tests do), below blocks still in use, would serve the block whatever the settings,
// and malloc_trim gives back only the heap's top.
TEST(HeapTest, LargeBlocksGoBackToTheSystemEachTime) {
  if (!ReturnFreedHeapMemory()) GTEST_SKIP() << "the allocator keeps its own rules";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr std::size_t kBlock = std::size_t{4} << 20;
        int failures = 0;
        for (int round = 0; round < 2; ++round) {
          void* block = std::malloc(kBlock);
          if (block == nullptr) std::_Exit(2);
          std::memset(block, 1, kBlock);
          if (mallinfo2().hblkhd < kBlock) {
            std::fprintf(stderr, "round %d: the block was not mapped for itself\n", round);
            ++failures;
          }
          std::free(block);
          if (mallinfo2().hblkhd >= kBlock) {
            std::fprintf(stderr, "round %d: the freed block stayed mapped\n", round);
            ++failures;
          }
        }
        std::_Exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace KORVAN::Platform
