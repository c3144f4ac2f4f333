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

}  // namespace
}  // namespace KORVAN::Platform
