/*
 * Checks that a thread's id is nonzero, stays the same between calls and differs from that of
 * another thread running meanwhile.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace KORVAN::Platform {
namespace {

TEST(ThreadTest, IdsAreNonZeroStablePerThreadAndDistinctAcrossThreads) {
  const auto mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(mine, CurrentThreadId());
  std::uint64_t other = 0;
  std::thread t([&] { other = CurrentThreadId(); });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace KORVAN::Platform
