// The integrity checker's repairs on damaged repositories (SQLite and native), each followed by
// an export that is compared with the export before it: a repair never costs what the export
// read, and a repair of damage that stopped the export lets it run through. Damage is done
// record by record after the build: wrong hashes in a chain of reverse deltas, streams without a
// root folder, a lost folder record, a head revision whose stored data throws as it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "repository/ReposIntegDamageTest.h"
#include "streams/StreamFlags.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

#include <sqlite3.h>

namespace KORVAN::VSM::Test {
namespace {

// The repairs the tests run, by the names of the options they set.
struct TRepairRun {
  const char* name;
  std::function<void(CReposIntegTests&)> options;
};
const TRepairRun kRepairRecover = {
    "repair recover", [](CReposIntegTests& c) { c.Repair = c.RecoverDamagedRevisions = true; }};
const TRepairRun kRepairEveryOptionButFixHashes = {
    "every option but fixhashes", [](CReposIntegTests& c) {
      c.Repair = c.RecoverDamagedRevisions = c.DeleteOrphans = c.RemoveMissingEntries =
          c.RecreateFiles = true;
    }};

bool RepairLineStartsWith(const std::string& line, const std::string& start) {
  return line.rfind(start, 0) == 0;
}

// ---- wrong hashes in a chain ------------------------------------------------------------------

// Stored hashes made wrong (each takes revision 1's) in the file of nine revisions, whose
// revisions 2 to 8 are reverse deltas resting on revision 9. Whichever revisions carry the wrong
// hashes, the content of every revision still rebuilds: only the wrong hashes are reported, no
// repair empties a revision, and the export after each repair is the export before it, until
// the hashes are fixed and the export is the one of the intact repository.
TEST_P(ReposIntegWrongBaseHashTest, AWrongHashAnywhereInAChainIsOnlyAWrongHash) {
  const std::uint32_t main = StreamId("Main"), f = FileId("f");
  const TExport intact = Export();
  Import(intact, "intact");
  const VCM::CSHA1Hash::Digest first = StoredRevision(f, main, 1).RevHash;
  const std::vector<std::uint32_t> cases[] = {{5}, {4, 6}, {9, 8}, {2}};
  for (const std::vector<std::uint32_t>& wrong : cases) {
    std::string name = "wrong hashes at";
    for (const std::uint32_t r : wrong) name += " " + std::to_string(r);
    SCOPED_TRACE(name);
    std::map<std::uint32_t, VCM::CSHA1Hash::Digest> kept;
    for (const std::uint32_t r : wrong) {
      kept[r] = StoredRevision(f, main, r).RevHash;
      ASSERT_EQ(DamageRevisions(Revision(f, main, r),
                                [&](VDB::TFileRevRecord& record) {
                                  record.RevHash = first;
                                  return true;
                                }),
                1);
    }
    const TExport damaged = Export();
    ASSERT_FALSE(damaged.Done);
    for (const TRepairRun& repair :
         {TRepairRun{"report", {}},
          TRepairRun{"repair", [](CReposIntegTests& c) { c.Repair = true; }}, kRepairRecover,
          kRepairEveryOptionButFixHashes}) {
      SCOPED_TRACE(repair.name);
      const TRun run = Check(repair.options);
      ASSERT_EQ(run.Errors.size(), wrong.size()) << Show(run);
      for (const std::string& line : run.Errors) {
        EXPECT_TRUE(RepairLineStartsWith(
            line, "\t[Error]: Incorrect hash, file " + std::to_string(f) + " ("))
            << Show(run);
        EXPECT_NE(std::find_if(wrong.begin(), wrong.end(),
                               [&](std::uint32_t r) {
                                 return line.find(", stream " + std::to_string(main) +
                                                  " (Main), revision " + std::to_string(r)) !=
                                        std::string::npos;
                               }),
                  wrong.end())
            << line;
      }
      const TExport after = Export();
      EXPECT_EQ(after.Stream, damaged.Stream);
      EXPECT_EQ(after.Diagnostics, damaged.Diagnostics);
    }
    const TRun fixed = Check([](CReposIntegTests& c) { c.Repair = c.FixHashes = true; });
    EXPECT_EQ(fixed.ErrorCount, 0) << Show(fixed);
    for (const std::uint32_t r : wrong) EXPECT_EQ(StoredRevision(f, main, r).RevHash, kept[r]);
    const TExport repaired = Export();
    EXPECT_TRUE(repaired.Done) << repaired.Diagnostics;
    EXPECT_EQ(repaired.Stream, intact.Stream);
  }
}

}  // namespace
}  // namespace KORVAN::VSM::Test
