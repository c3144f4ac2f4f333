#include "platform/CSpillFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

namespace fs = std::filesystem;

// The targets of this process's descriptors that lie in `folder`.
std::vector<std::pair<std::string, std::string>> DescriptorsInto(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(folder.string() + "/", 0) == 0)
      found.emplace_back(entry.path().string(), target.string());
  }
  return found;
}

// The file has no name from the start: the folder it was made in stays empty, and the only way
// to it is the process's descriptor, a private file (0600) whose folder is gone too; the name
// it had ("texts" unless given) tells in the descriptor's target what it holds.
TEST(CSpillFileTest, TheFileHasNoNameInItsFolder) {
  for (const char* name : {"texts", "rows"}) {
    SCOPED_TRACE(name);
    KORVAN::Test::TempDir temp;
    std::unique_ptr<CSpillFile> spill = name == std::string("texts")
                                            ? CSpillFile::Create(temp.Path().string())
                                            : CSpillFile::Create(temp.Path().string(), name);
    ASSERT_TRUE(spill);
    EXPECT_TRUE(fs::is_empty(temp.Path()));
    const auto descriptors = DescriptorsInto(temp.Path());
    ASSERT_EQ(descriptors.size(), 1u);
    const std::string& target = descriptors[0].second;
    EXPECT_EQ(target.rfind((temp.Path() / "korvan-spill-").string(), 0), 0u) << target;
    EXPECT_NE(target.find("/" + std::string(name) + " (deleted)"), std::string::npos) << target;
    struct stat status {};
    ASSERT_EQ(::stat(descriptors[0].first.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 0u);
    spill.reset();
    EXPECT_TRUE(DescriptorsInto(temp.Path()).empty());
  }
}

// Pieces of every size, empty ones and more than one call takes among them, land one after the
// other; reads give them back and fail beyond the end.
TEST(CSpillFileTest, WritesPiecesOneAfterTheOtherAndReadsThemBack) {
  KORVAN::Test::TempDir temp;
  std::unique_ptr<CSpillFile> spill = CSpillFile::Create(temp.Path().string());
  ASSERT_TRUE(spill);
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint8_t> whole;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    blocks.emplace_back(i % 7, static_cast<std::uint8_t>(i * 13));
    whole.insert(whole.end(), blocks.back().begin(), blocks.back().end());
  }
  std::vector<CSpillFile::TPiece> pieces;
  for (const auto& block : blocks) pieces.push_back({block.data(), block.size()});
  constexpr std::uint64_t kAt = 100;
  ASSERT_TRUE(spill->WriteAt(kAt, pieces));
  EXPECT_EQ(spill->GetSize(), static_cast<std::int64_t>(kAt + whole.size()));
  std::vector<std::uint8_t> back(whole.size());
  ASSERT_TRUE(spill->ReadAt(kAt, back.data(), back.size()));
  EXPECT_EQ(back, whole);
  // Written again in place, a piece at a time.
  const std::uint8_t patch[] = {1, 2, 3};
  ASSERT_TRUE(spill->WriteAt(kAt + 1, std::vector<CSpillFile::TPiece>{{patch, 3}}));
  ASSERT_TRUE(spill->ReadAt(kAt, back.data(), 5));
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 5),
            (std::vector<std::uint8_t>{whole[0], 1, 2, 3, whole[4]}));
  EXPECT_FALSE(spill->ReadAt(kAt + whole.size() - 2, back.data(), 3));
}

// No folder to make the file in, or a descriptor that takes no writes: a clear failure.
TEST(CSpillFileTest, FailsWhereNoFileCanBeMadeOrWritten) {
  KORVAN::Test::TempDir temp;
  const fs::path file = temp.Path() / "file";
  std::ofstream(file) << "x";
  const struct {
    fs::path folder;
    int error;
  } cases[] = {{file, ENOTDIR}, {temp.Path() / "missing", ENOENT}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(CSpillFile::Create(c.folder.string())) << c.folder;
    EXPECT_EQ(errno, c.error) << c.folder;
  }
  CSpillFile readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint8_t byte = 7;
  EXPECT_FALSE(readOnly.WriteAt(0, std::vector<CSpillFile::TPiece>{{&byte, 1}}));
  std::uint8_t back = 0;
  EXPECT_TRUE(readOnly.ReadAt(0, &back, 1));
  EXPECT_EQ(back, 'x');
}

// A table built in place: the file gets its room first, then is one shared map whose stores
// are the file's bytes. Room or a map that cannot be had (a descriptor only for reading, a
// second map, no size) gives none, with the cause in errno.
TEST(CSpillFileTest, ReservesItsRoomAndMapsItselfForATableBuiltInPlace) {
  KORVAN::Test::TempDir temp;
  std::unique_ptr<CSpillFile> spill = CSpillFile::Create(temp.Path().string());
  ASSERT_NE(spill, nullptr);
  constexpr std::uint64_t kSize = 3 * 4096 + 100;
  std::uint8_t* map = spill->ReserveAndMap(kSize);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(spill->GetSize(), static_cast<std::int64_t>(kSize));
  for (std::uint64_t i = 0; i < kSize; ++i) map[i] = static_cast<std::uint8_t>(i % 251);
  std::vector<std::uint8_t> back(kSize);
  ASSERT_TRUE(spill->ReadAt(0, back.data(), kSize));
  for (std::uint64_t i = 0; i < kSize; i += 997) EXPECT_EQ(back[i], i % 251) << i;
  errno = 0;
  EXPECT_EQ(spill->ReserveAndMap(kSize), nullptr);
  EXPECT_EQ(errno, EINVAL);

  std::unique_ptr<CSpillFile> empty = CSpillFile::Create(temp.Path().string());
  ASSERT_NE(empty, nullptr);
  errno = 0;
  EXPECT_EQ(empty->ReserveAndMap(0), nullptr);
  EXPECT_EQ(errno, EINVAL);

  const fs::path file = temp.Path() / "file";
  std::ofstream(file) << "x";
  CSpillFile readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_EQ(readOnly.ReserveAndMap(4096), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(fs::file_size(file), 1u);
}

// Reads through the map give the bytes written, also those written after the map was made: within
// its room (the file grown to them) and beyond it (mapped again). Bytes beyond the file's end are
// not handed out, and a spill that is not to be mapped hands out none, its reads going on.
TEST(CSpillFileTest, MapsWhatWasWrittenAsTheFileGrows) {
  KORVAN::Test::TempDir temp;
  const auto bytesAt = [](std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
      bytes[i] = static_cast<std::uint8_t>((offset + i) * 7 + (offset + i) / 4096);
    return bytes;
  };
  // The first write; one within the room of a map made then; one beyond that room.
  const struct {
    std::uint64_t offset;
    std::size_t count;
  } writes[] = {{0, 5000}, {5000, 70000}, {3 * CSpillFile::kLeastMapRoom, 9000}};
  for (const bool mapReads : {true, false}) {
    SCOPED_TRACE(mapReads ? "mapped" : "read");
    const fs::path path = temp.Path() / (mapReads ? "mapped" : "read");
    CSpillFile spill(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), mapReads);
    EXPECT_EQ(spill.MappedAt(0, 1), nullptr);  // an empty file
    for (const auto& write : writes) {
      SCOPED_TRACE(write.offset);
      const std::vector<std::uint8_t> bytes = bytesAt(write.offset, write.count);
      ASSERT_TRUE(spill.WriteAt(write.offset,
                                std::vector<CSpillFile::TPiece>{{bytes.data(), bytes.size()}}));
      const std::uint64_t end = write.offset + write.count;
      EXPECT_EQ(spill.MappedAt(end - 10, 11), nullptr);
      EXPECT_EQ(spill.MappedAt(end + 1, 0), nullptr);
      for (const auto& earlier : writes) {
        if (earlier.offset > write.offset) break;
        const std::uint8_t* mapped = spill.MappedAt(earlier.offset + 3, earlier.count - 3);
        if (!mapReads) {
          EXPECT_EQ(mapped, nullptr);
          continue;
        }
        ASSERT_NE(mapped, nullptr) << earlier.offset;
        EXPECT_EQ(std::vector<std::uint8_t>(mapped, mapped + earlier.count - 3),
                  bytesAt(earlier.offset + 3, earlier.count - 3));
      }
      std::vector<std::uint8_t> back(write.count);
      ASSERT_TRUE(spill.ReadAt(write.offset, back.data(), back.size()));
      EXPECT_EQ(back, bytes);
    }
  }
}

}  // namespace
}  // namespace KORVAN::Platform
