#include "platform/Heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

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
// it there once freed): each is mapped for itself and unmapped again.
TEST(HeapTest, LargeBlocksGoBackToTheSystemEachTime) {
  if (!ReturnFreedHeapMemory()) GTEST_SKIP() << "the allocator keeps its own rules";
  // Free memory an earlier test of this process left at the heap's top would serve the block.
  malloc_trim(0);
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  for (int round = 0; round < 2; ++round) {
    void* block = std::malloc(kBlock);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    EXPECT_GE(mallinfo2().hblkhd, kBlock) << "round " << round;
    std::free(block);
    EXPECT_LT(mallinfo2().hblkhd, kBlock) << "round " << round;
  }
}

}  // namespace
}  // namespace KORVAN::Platform
