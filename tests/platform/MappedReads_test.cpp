#include "platform/MappedReads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

constexpr std::size_t kMappedFileBytes = 64 * 1024;

// Maps a file of kMappedFileBytes, cuts it to one page behind the map's back (as another program
// would) and reads its last byte through the map.
int ReadPastTheCut(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary) << std::string(kMappedFileBytes, 'x');
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  void* map = ::mmap(nullptr, kMappedFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  std::filesystem::resize_file(path, 4096);
  return static_cast<volatile const char*>(map)[kMappedFileBytes - 1];
}

// While a file is registered, a read of a page the cut took away ends the process with one line
// naming every registered file and the failure status; before the cut a read is a read.
TEST(MappedReadsDeathTest, AReadPastACutEndsTheProcessWithOneLineNamingTheFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KORVAN::Test::TempDir temp;
  const std::filesystem::path file = temp / "cut.db";
  EXPECT_EXIT(
      {
        CMappedFileScope other((temp / "other.db").string());
        CMappedFileScope scope(file.string());
        std::exit(ReadPastTheCut(file) == 'x' ? 0 : 2);
      },
      ::testing::ExitedWithCode(1),
      "^\\*\\* A file read through a memory map was cut short by another program meanwhile, so "
      "the rest of it cannot be read; files read so: '[^']*/other\\.db' '[^']*/cut\\.db'\n$");
}

}  // namespace
}  // namespace KORVAN::Platform
