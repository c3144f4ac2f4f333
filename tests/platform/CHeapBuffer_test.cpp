#include "platform/CHeapBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace KORVAN::Platform {
namespace {

constexpr std::size_t kTwoMiB = std::size_t{2} << 20;

// Fills the first `n` bytes with a pattern that tells every position apart.
void Fill(CHeapBuffer& buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) buffer.GetData()[i] = static_cast<std::uint8_t>(i * 7 + 3);
}

bool Holds(const CHeapBuffer& buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (buffer.GetData()[i] != static_cast<std::uint8_t>(i * 7 + 3)) return false;
  return true;
}

// The VmFlags line of the mapping of this process that holds `address`, or "" when none does.
std::string VmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > 8) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(CHeapBufferTest, GrowingKeepsTheBytesInFrontAcrossTheHugePageSize) {
  CHeapBuffer buffer;
  std::size_t length = 0;
  for (const std::size_t n :
       {std::size_t{10}, std::size_t{100000}, kTwoMiB - 1, kTwoMiB + 1, 5 * kTwoMiB + 17}) {
    SCOPED_TRACE(n);
    ASSERT_NE(buffer.Reserve(n), nullptr);
    EXPECT_GE(buffer.GetCapacity(), n);
    EXPECT_TRUE(Holds(buffer, length));
    Fill(buffer, n);
    buffer.SetLength(n);
    length = n;
    if (buffer.GetCapacity() >= kTwoMiB) {
      // Whole 2 MiB units, starting on one.
      EXPECT_EQ(buffer.GetCapacity() % kTwoMiB, 0u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.GetData()) % kTwoMiB, 0u);
    }
  }
  // A smaller wish leaves the block as it is.
  const std::uint8_t* block = buffer.GetData();
  EXPECT_EQ(buffer.Reserve(100), block);
  EXPECT_EQ(buffer.GetLength(), length);
  EXPECT_TRUE(Holds(buffer, length));

  // The block handed over is the caller's, freed with free.
  std::uint8_t* released = buffer.Release();
  ASSERT_EQ(released, block);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);
  std::free(released);
}

TEST(CHeapBufferTest, ALargeBlockIsAdvisedForHugePagesWhereTheSystemHasThem) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  CHeapBuffer large;
  ASSERT_NE(large.Reserve(3 * kTwoMiB), nullptr);
  const std::string flags = VmFlagsOf(large.GetData());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

}  // namespace
}  // namespace KORVAN::Platform
