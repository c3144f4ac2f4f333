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

// ---- a head revision whose data throws --------------------------------------------------------

// Damage done to the stored full text of one revision, so that reading it throws (or finds
// nothing): on SQLite to its pieces (references 0, the bytes of a piece cut or deleted); on both
// back ends, the bytes replaced by bytes that do not inflate, or the text deleted.
class ReposIntegDamagedHeadTest : public ReposIntegDamageTest {
 protected:
  enum class EDamage { kReferencesZero, kPieceCut, kPieceDeleted, kNoInflate, kDeleted };

  // Runs SQL on the repository's main SQLite file with its blob file attached as "b".
  void Sql(const std::string& sql) {
    const std::string path = Database().GetPath();
    const std::string blobs = path.substr(0, path.size() - 3) + "_blob.db";
    ASSERT_TRUE(std::filesystem::exists(blobs)) << blobs;
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    const std::string all = "ATTACH DATABASE '" + blobs + "' AS b;" + sql;
    EXPECT_EQ(sqlite3_exec(handle, all.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    EXPECT_GT(sqlite3_total_changes(handle), 0) << sql;
    sqlite3_close(handle);
  }

  bool Native() const { return GetParam() == CRepositoryBuilder::EBackEnd::kNative; }
  void ExpectHeadRecovered(EDamage damage);

  void Apply(EDamage damage, std::uint32_t file, std::uint32_t stream, std::uint32_t revision) {
    const std::string key = "fileid=" + std::to_string(file) +
                            " AND streamid=" + std::to_string(stream) +
                            " AND revision=" + std::to_string(revision);
    const std::string pieces = "(SELECT sha256 FROM main.revision WHERE " + key + ")";
    switch (damage) {
      case EDamage::kReferencesZero:
        Sql("UPDATE main.revision_frags SET refs=0 WHERE sha256 IN " + pieces + ";");
        break;
      case EDamage::kPieceCut:
        Sql("UPDATE b.revision SET data=substr(data,1,length(data)/2) WHERE sha256 IN " + pieces +
            ";");
        break;
      case EDamage::kPieceDeleted:
        Sql("DELETE FROM b.revision WHERE sha256 IN " + pieces + ";");
        break;
      case EDamage::kNoInflate:
      case EDamage::kDeleted:
        InTransaction([&](VDB::CTransaction& transaction) {
          VDB::CBinaryTable store(Database());
          ASSERT_TRUE(store.Open("revision", &transaction));
          std::unique_ptr<VDB::CBinWritePeer> old(
              store.GetPeer()->CreateBinWritePeer(&transaction, file, stream, revision));
          ASSERT_TRUE(old != nullptr && old->Exists());
          old->DeleteRevision();
          old.reset();
          if (damage == EDamage::kNoInflate)
            WriteEntry(store, transaction, file, stream, revision, VFH::StreamFlag::kRawAccess,
                       "these bytes were never deflated");
        });
        DamageRevisions(Revision(file, stream, revision), [](VDB::TFileRevRecord& r) {
          r.Options = (r.Options & ~0x180u) | 0x02u;  // a compressed full text
          return true;
        });
        break;
    }
    ASSERT_TRUE(Open());
  }
};

// The head of c (revision 4, stored whole; 3 and 2 are reverse deltas resting on it) damaged so
// that the export stops. A repair that recovers damaged revisions recovers the head like any
// other revision: to empty, reported as an error, and the revisions rebuilt from it with it;
// then the export runs through (git takes it), with the same commits as the intact one, and
// every other revision reads as it was written.
void ReposIntegDamagedHeadTest::ExpectHeadRecovered(EDamage damage) {
  const std::uint32_t main = StreamId("Main"), c = FileId("c");
  ASSERT_EQ(StoredRevision(c, main, 5).ID, 0u) << "revision 4 is the head";
  ASSERT_NE(StoredRevision(c, main, 4).Options & 0x02u, 0u);
  for (std::uint32_t r = 2; r <= 3; ++r)
    ASSERT_EQ(StoredRevision(c, main, r).Options & 0x16u, 0x04u) << r;
  const TExport intact = Export();
  ASSERT_TRUE(intact.Done) << intact.Diagnostics;
  Apply(damage, c, main, 4);
  EXPECT_FALSE(Export().Done);
  const std::string id = std::to_string(c), stream = std::to_string(main);
  const TRun run = Check(kRepairRecover.options);
  for (const std::string& line : run.Lines)
    EXPECT_FALSE(RepairLineStartsWith(line, "\t[Error]: ** Handled exception when checking file ("))
        << Show(run);
  EXPECT_EQ(CountLines(run, "  Recovered file " + id + " stream " + stream +
                                " revision 4 to an empty revision"),
            1u)
      << Show(run);
  for (const std::uint32_t r : {3u, 2u})
    EXPECT_EQ(
        std::count_if(run.Errors.begin(), run.Errors.end(),
                      [&](const std::string& line) {
                        return RepairLineStartsWith(line,
                                                    "\t[Error]: Emptied with damaged revision 4, "
                                                    "file " +
                                                        id + " (") &&
                               line.find("), revision " + std::to_string(r)) != std::string::npos;
                      }),
        1)
        << Show(run);
  const TRun again = Check();
  EXPECT_EQ(again.ErrorCount, 0) << Show(again);
  const TExport after = Export();
  ASSERT_TRUE(after.Done) << after.Diagnostics;
  EXPECT_EQ(CountCommits(after), CountCommits(intact));
  Import(after, "recovered");
  ExpectEveryRevisionReads({{c, main, 2}, {c, main, 3}, {c, main, 4}});
}

TEST_P(ReposIntegDamagedHeadTest, ReferencesZero) {
  if (Native()) GTEST_SKIP() << "pieces with references are SQLite's";
  ExpectHeadRecovered(EDamage::kReferencesZero);
}
TEST_P(ReposIntegDamagedHeadTest, PieceCut) {
  if (Native()) GTEST_SKIP() << "pieces with references are SQLite's";
  ExpectHeadRecovered(EDamage::kPieceCut);
}
TEST_P(ReposIntegDamagedHeadTest, PieceDeleted) {
  if (Native()) GTEST_SKIP() << "pieces with references are SQLite's";
  ExpectHeadRecovered(EDamage::kPieceDeleted);
}
TEST_P(ReposIntegDamagedHeadTest, BytesThatDoNotInflate) {
  ExpectHeadRecovered(EDamage::kNoInflate);
}
TEST_P(ReposIntegDamagedHeadTest, TextDeleted) { ExpectHeadRecovered(EDamage::kDeleted); }

INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegDamagedHeadTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
