/*
 * Exercises log archiving on real files in the fixture's directory: pruning old archives, moving a
 * live log to its numbered name, and reading the serial from a header. The tests lay out small
 * logs with MakeLog, run the operation, and look at the directory through Files, so a file wrongly
 * deleted shows as well as one wrongly kept.
 */
#include "tdb/LogArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tdb/EngineTestSupport.h"
#include "tdb/RawFile.h"

namespace KORVAN::TDB {
namespace {

class LogArchiveTest : public Fakes::CEngineFileTest {
 protected:
  // A log file whose header holds `serial`, built byte by byte.
  void MakeLog(const std::string& name, std::uint32_t serial) {
    std::vector<std::uint8_t> header(512, 0);
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(serial >> (24 - 8 * i));
    header[24] = 1;
    // The CRC covers bytes 4 to 511, so it is computed after the serial and byte 24 are set, and
    // stored in the four bytes it leaves out.
    const std::uint32_t crc = Fakes::Crc(header, 4, 512);
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), 512);
  }
  void Touch(const std::string& name) { std::ofstream(dir / name).flush(); }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string Base(const std::string& name) { return (dir / name).string(); }
};

TEST_F(LogArchiveTest, KeepsTheNewestArchivesOnly) {
  for (std::uint32_t n = 1; n <= 10; ++n) MakeLog("r_" + std::to_string(n) + ".tlf", n);
  // Serials compare as numbers: as text, r_10 would sort before r_8.
  PruneLogArchives(fs, Base("r"), 10, 3);
  EXPECT_EQ(Files(), (std::set<std::string>{"r_8.tlf", "r_9.tlf", "r_10.tlf"}));
}

TEST_F(LogArchiveTest, ArchivesOfAnotherRepositoryWithTheSamePrefixSurvive) {
  // Repository "foo": live log r_foo.tlf and archive 12. Repository "foo_3": live log
  // r_foo_3.tlf (serial 3, with its pre-image file) and archive 12.
  MakeLog("r_foo.tlf", 20);
  Touch("r_foo.tpf");
  MakeLog("r_foo_12.tlf", 12);
  MakeLog("r_foo_19.tlf", 19);
  MakeLog("r_foo_3.tlf", 3);
  Touch("r_foo_3.tpf");
  MakeLog("r_foo_3_12.tlf", 12);
  // By name and header serial r_foo_3.tlf could be archive 3 of r_foo; only the r_foo_3.tpf beside
  // it tells them apart.
  PruneLogArchives(fs, Base("r_foo"), 20, 2);
  EXPECT_EQ(Files(), (std::set<std::string>{"r_foo.tlf", "r_foo.tpf", "r_foo_19.tlf", "r_foo_3.tlf",
                                            "r_foo_3.tpf", "r_foo_3_12.tlf"}));
}

TEST_F(LogArchiveTest, NamesThatAreNotArchivesAreLeftAlone) {
  const char* names[] = {"r_0.tlf", "r_x1.tlf", "r_1.tlf.bak", "r_.tlf", "r_99999999999.tlf"};
  for (const char* name : names) MakeLog(name, 0);
  MakeLog("r_2.tlf", 7);  // its header names another serial: not an archive of ours
  // Keeping one archive at serial 10 would drop a genuine archive 2, so r_2.tlf survives only
  // through its mismatched header.
  PruneLogArchives(fs, Base("r"), 10, 1);
  EXPECT_EQ(Files().size(), std::size(names) + 1);
}

TEST_F(LogArchiveTest, ArchiveReplacesAnOlderFileOfTheSameName) {
  MakeLog("r.tlf", 4);
  MakeLog("r_4.tlf", 1);
  std::uint32_t serial = 0;
  ASSERT_TRUE(ReadLogSerial(fs, Base("r.tlf"), serial));
  EXPECT_EQ(serial, 4u);
  ASSERT_TRUE(ArchiveLogFile(fs, Base("r"), serial));
  EXPECT_EQ(Files(), (std::set<std::string>{"r_4.tlf"}));
  ASSERT_TRUE(ReadLogSerial(fs, Base("r_4.tlf"), serial));
  EXPECT_EQ(serial, 4u);
  // Byte 30 lies in the CRC's range, so one flipped bit must make the read fail.
  Fakes::PatchRaw(dir / "r_4.tlf", 30, 0x01);
  EXPECT_FALSE(ReadLogSerial(fs, Base("r_4.tlf"), serial));
}

}  // namespace
}  // namespace KORVAN::TDB
