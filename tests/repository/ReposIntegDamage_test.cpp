// The repository integrity checker on a history built through the server (SQLite and native),
// damaged record by record afterwards: revisions stored without hashes, lost revision records,
// options that no longer say how a revision is stored, malformed records, orphaned files. A
// repair must never cost a revision whose content can still be read: after every repair each
// revision reads, as the exporter reads it, exactly as the builder wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "repository/ReposIntegDamageTest.h"
#include "streams/StreamFlags.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

#include <sqlite3.h>

namespace KORVAN::VSM::Test {
namespace {

// The built history is in order.
TEST_P(ReposIntegDamageTest, IntactHistoryGivesNoErrors) {
  const TRun run = Check();
  EXPECT_EQ(run.ErrorCount, 0) << Show(run);
  ExpectEveryRevisionReads();
}

// A revision stored without a hash (twenty zero bytes) is never compared: neither when its own
// content is rebuilt through a delta, nor when it is the base that older revisions are rebuilt
// from. A repair with every option finds nothing to do.
TEST_P(ReposIntegDamageTest, RevisionsWithoutHashesGiveNoErrors) {
  EXPECT_GT(DamageRevisions([](const VDB::TFileRevRecord&) { return true; },
                            [](VDB::TFileRevRecord& r) {
                              r.RevHash = {};
                              return true;
                            }),
            10);
  const TRun check = Check();
  EXPECT_EQ(check.ErrorCount, 0) << Show(check);
  const TRun repair =
      Check([](CReposIntegTests& c) { c.Repair = c.RecoverDamagedRevisions = c.FixHashes = true; });
  EXPECT_EQ(repair.ErrorCount, 0) << Show(repair);
  ExpectEveryRevisionReads();
}

// A record that does not decode (here a file revision whose integrations say two entries and
// hold one) is damage of that record: it is reported and the check goes on, so damage that
// later steps find (an orphaned folder and its file) is reported as well.
TEST_P(ReposIntegDamageTest, AMalformedRecordIsReportedAndTheCheckGoesOn) {
  if (GetParam() != CRepositoryBuilder::EBackEnd::kSQLite)
    GTEST_SKIP() << "the bytes of one field are written through SQL";
  const std::uint32_t main = StreamId("Main"), a = FileId("a");
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(Database().GetPath().c_str(), &handle), SQLITE_OK);
  const std::string update =
      "UPDATE filerev SET Integrations = x'02000000010000000100000001000000000000' WHERE ID = " +
      std::to_string(a) + " AND StreamID = " + std::to_string(main) + " AND Revision = 2;";
  ASSERT_EQ(sqlite3_exec(handle, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  ASSERT_EQ(sqlite3_changes(handle), 1);
  sqlite3_close(handle);
  // The root folder no longer lists folder d.
  ASSERT_EQ((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) { return r.Stream == main; },
                [](VDB::TFolderRevRecord& r) {
                  std::uint32_t d = 0;
                  if (r.SubFolders.Find("d", d)) r.SubFolders.Remove(d);
                  return true;
                })) > 0,
            true);
  ASSERT_TRUE(Open());
  const TRun run = Check();
  EXPECT_EQ(run.Lines.back(), "Tests completed (" + std::to_string(run.ErrorCount) + " errors)")
      << Show(run);
  std::string errors;
  for (const std::string& line : run.Errors) errors += line + "\n";
  EXPECT_NE(errors.find("Message buffer corruption detected"), std::string::npos) << errors;
  EXPECT_NE(errors.find("File " + std::to_string(FileId("d/b")) + " appears to be orphaned"),
            std::string::npos)
      << errors;
}

// A folder revision whose listing holds a name that is not UTF-8 is damage of that revision:
// the walk through the folders goes on, and the later steps still report (a file that no
// listing names any more).
TEST_P(ReposIntegDamageTest, AnUnreadableListingIsReportedAndTheCheckGoesOn) {
  const std::uint32_t main = StreamId("Main"), c = FileId("c");
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  // Id 99, a name of two bytes that are no UTF-8.
  const std::uint8_t listing[] = {0, 0, 0, 99, 2, 0xFF, 0xFE, 0};
  std::uint32_t damaged = 0;
  ASSERT_GT((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) { return r.Stream == main; },
                [&](VDB::TFolderRevRecord& r) {
                  r.Files.Remove(c);
                  if (r.ID == root && r.Revision > damaged) damaged = r.Revision;
                  return true;
                })),
            0);
  ASSERT_EQ((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) {
                  return r.ID == root && r.Stream == main && r.Revision == damaged;
                },
                [&](VDB::TFolderRevRecord& r) {
                  r.DeletedSubFolders.SetData(listing, sizeof listing);
                  return true;
                })),
            1);
  const TRun run = Check();
  EXPECT_EQ(run.Lines.back(), "Tests completed (" + std::to_string(run.ErrorCount) + " errors)")
      << Show(run);
  const std::string unreadable = "\t[Error]: Unreadable folder revision {" + std::to_string(root) +
                                 "," + std::to_string(main) + "(Main)," + std::to_string(damaged) +
                                 "} - '";
  EXPECT_EQ(std::count_if(run.Errors.begin(), run.Errors.end(),
                          [&](const std::string& line) { return line.rfind(unreadable, 0) == 0; }),
            1)
      << Show(run);
  EXPECT_EQ(std::count(run.Errors.begin(), run.Errors.end(),
                       "\t[Error]: File " + std::to_string(c) + " appears to be orphaned"),
            1)
      << Show(run);
}

// A file that no folder lists any more but that change items still name is listed again, not
// deleted, when orphans are deleted: the exporter still reads every revision of it.
TEST_P(ReposIntegDamageTest, AnOrphanedFileThatHistoryNamesIsListedAgain) {
  const std::uint32_t main = StreamId("Main"), c = FileId("c");
  ASSERT_GT((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) { return r.Stream == main; },
                [&](VDB::TFolderRevRecord& r) {
                  r.Files.Remove(c);
                  return true;
                })),
            0);
  const TRun repair =
      Check([](CReposIntegTests& checker) { checker.Repair = checker.DeleteOrphans = true; });
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  EXPECT_EQ(std::count(repair.Errors.begin(), repair.Errors.end(),
                       "\t[Error]: File " + std::to_string(c) +
                           " appears to be orphaned (listed again in folder " +
                           std::to_string(root) + ")"),
            1)
      << Show(repair);
  ExpectEveryRevisionReads();
  const TRun again = Check();
  EXPECT_EQ(again.ErrorCount, 0) << Show(again);
}

// The script's database check reports its start and, where the engine has a check of its own
// (native), its completion: 0 errors here.
TEST_P(ReposIntegDamageTest, DatabaseChecksReportTheirCompletion) {
  m_events.clear();
  const auto [errors, report] = Repository().PerformDatabaseChecks();
  EXPECT_EQ(errors, 0) << report;
  const bool native = GetParam() == CRepositoryBuilder::EBackEnd::kNative;
  EXPECT_EQ(CountCode("I0016"), 1);
  EXPECT_EQ(CountCode("I0017"), native ? 1 : 0);
  EXPECT_EQ(CountCode("W0309"), 0);
}

// A stored full text that throws as it is read (here bytes that do not inflate, under options
// that say the text is stored compressed), which a repair first takes for a record that lost
// the options saying how its data is stored: the options it then tries are put back when the
// content check throws, and the record stays as the damage left it, whatever the repair.
TEST_P(ReposIntegDamageTest, AContentCheckThatThrowsLeavesTheRecordAsFound) {
  const std::uint32_t main = StreamId("Main"), c = FileId("c");
  ASSERT_EQ(StoredRevision(c, main, 5).ID, 0u) << "revision 4 is the head";
  InTransaction([&](VDB::CTransaction& transaction) {
    VDB::CBinaryTable store(Database());
    ASSERT_TRUE(store.Open("revision", &transaction));
    std::unique_ptr<VDB::CBinWritePeer> old(
        store.GetPeer()->CreateBinWritePeer(&transaction, c, main, 4));
    ASSERT_TRUE(old != nullptr && old->Exists());
    old->DeleteRevision();
    old.reset();
    WriteEntry(store, transaction, c, main, 4, VFH::StreamFlag::kRawAccess,
               "these bytes were never deflated");
  });
  constexpr std::uint32_t kCompressedFullText = 0x02;
  ASSERT_EQ(DamageRevisions(Revision(c, main, 4),
                            [](VDB::TFileRevRecord& r) {
                              r.Options = kCompressedFullText;
                              return true;
                            }),
            1);
  const TRun found = Check();
  ASSERT_GT(found.ErrorCount, 0) << Show(found);
  const std::function<void(CReposIntegTests&)> repairs[] = {
      [](CReposIntegTests& checker) { checker.Repair = true; },
      [](CReposIntegTests& checker) { checker.Repair = checker.FixHashes = true; },
      [](CReposIntegTests& checker) {
        checker.Repair = checker.FixHashes = checker.DeleteOrphans = checker.RemoveMissingEntries =
            true;
      },
  };
  for (const auto& options : repairs) {
    const TRun repair = Check(options);
    EXPECT_EQ(StoredRevision(c, main, 4).Options, kCompressedFullText) << Show(repair);
    const TRun again = Check();
    EXPECT_EQ(again.Errors, found.Errors) << Show(again);
  }
}

// A folder revision that lists one name twice (a file of another name's case, a file of a
// subfolder's name) is damage a path lookup cannot see; it is reported, and a repair with every
// option leaves the listing as it stands: no record says which entry the name means.
TEST_P(ReposIntegDamageTest, AFolderRevisionListingANameTwiceIsReported) {
  const std::uint32_t main = StreamId("Main"), a = FileId("a"), c = FileId("c");
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  std::uint32_t latest = 0, d = 0;
  Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>([&](const VDB::TFolderRevRecord& r) {
    if (r.ID == root && r.Stream == main && r.Revision > latest) latest = r.Revision;
    return false;
  });
  ASSERT_EQ((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) {
                  return r.ID == root && r.Stream == main && r.Revision == latest;
                },
                [&](VDB::TFolderRevRecord& r) {
                  EXPECT_TRUE(r.SubFolders.Find("d", d));
                  r.Files.Add("C", a);
                  r.Files.Add("d", c);
                  return true;
                })),
            1);
  const std::string revision = "\t[Error]: Folder rev {" + std::to_string(root) + "," +
                               std::to_string(main) + "(Main)," + std::to_string(latest) +
                               "} has a duplicate name ";
  const auto entry = [](std::uint32_t id, const char* name) {
    return "{" + std::to_string(id) + "(" + name + ")}";
  };
  const std::string caseLine = revision + entry(c, "c") + " and " + entry(a, "C");
  const std::string caseLineSwapped = revision + entry(a, "C") + " and " + entry(c, "c");
  const std::string folderLine = revision + entry(d, "d") + " and " + entry(c, "d");
  const auto expectReported = [&](const TRun& run) {
    EXPECT_EQ(CountLines(run, caseLine) + CountLines(run, caseLineSwapped), 1u) << Show(run);
    EXPECT_EQ(CountLines(run, folderLine), 1u) << Show(run);
    EXPECT_EQ(run.ErrorCount, 2) << Show(run);
  };
  expectReported(Check());
  expectReported(Check([](CReposIntegTests& checker) {
    AllButFixHashes(checker);
    checker.FixHashes = true;
  }));
  expectReported(Check());
}

// A stream whose root folder record is gone (here Main's, which Child shares) is reported for
// each stream. Nothing of the tree below it is reached, and a repair that deletes orphans keeps
// it all the same: the root's revisions, the folders and the files below, and the change items
// that name the root. A repair that re-creates files makes the root's record again from its
// revisions, after which nothing is missing.
TEST_P(ReposIntegDamageTest, AStreamWhoseRootFolderIsMissingIsReportedAndItsTreeKept) {
  const std::uint32_t main = StreamId("Main"), child = StreamId("Child");
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  ASSERT_EQ(Model().FindStream({"Child"})->RootFolderID, root);
  const auto all = [](const auto&) { return true; };
  const int folders = Count<VDB::CFolderTable, VDB::TFolderRecord>(all);
  const int folderRevisions = Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all);
  const int files = Count<VDB::CFileTable, VDB::TFileRecord>(all);
  const int fileRevisions = Count<VDB::CFileRevTable, VDB::TFileRevRecord>(all);
  const int items = Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all);
  ASSERT_EQ((Damage<VDB::CFolderTable, VDB::TFolderRecord>(
                [&](const VDB::TFolderRecord& f) { return f.ID == root; },
                [](VDB::TFolderRecord&) { return false; })),
            1);
  const auto expectReported = [&](const TRun& run) {
    for (const std::uint32_t stream : {main, child})
      EXPECT_EQ(CountLines(run, "\t[Error]: Stream " + std::to_string(stream) +
                                    " has a missing root folder " + std::to_string(root)),
                1u)
          << Show(run);
  };
  expectReported(Check());
  expectReported(Check([](CReposIntegTests& checker) {
    AllButFixHashes(checker);
    checker.RecreateFiles = false;
    checker.FixHashes = true;
  }));
  EXPECT_EQ((Count<VDB::CFolderTable, VDB::TFolderRecord>(all)), folders - 1);
  EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all)), folderRevisions);
  EXPECT_EQ((Count<VDB::CFileTable, VDB::TFileRecord>(all)), files);
  EXPECT_EQ((Count<VDB::CFileRevTable, VDB::TFileRevRecord>(all)), fileRevisions);
  EXPECT_EQ((Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all)), items);
  expectReported(Check());
  const TRun recreated =
      Check([](CReposIntegTests& checker) { checker.Repair = checker.RecreateFiles = true; });
  EXPECT_EQ(CountLines(recreated, "  Folder " + std::to_string(root) +
                                      " was missing and has been recreated from its revisions "
                                      "(fixed)"),
            1u)
      << Show(recreated);
  EXPECT_EQ((Count<VDB::CFolderTable, VDB::TFolderRecord>(all)), folders);
  const TRun after = Check();
  EXPECT_EQ(after.ErrorCount, 0) << Show(after);
  ExpectEveryRevisionReads();
}

// Damage that leaves every revision's content readable: lost records of a delta revision and of
// a head stored whole (on SQLite in the shared-fragment layout), and options that no longer say
// how a revision is stored (the layout bit of one full text flipped, the data bits of another
// cleared). Every repair brings the records back from what is stored, with the hash of their
// content, and empties nothing.
class ReposIntegRepairTest : public ReposIntegDamageTest {
 public:
  void DamageAndRepair(const std::function<void(CReposIntegTests&)>& options) {
    const std::uint32_t main = StreamId("Main");
    const std::uint32_t a = FileId("a"), b = FileId("d/b"), c = FileId("c");
    const auto erase = [](VDB::TFileRevRecord&) { return false; };
    ASSERT_EQ(DamageRevisions(Revision(a, main, 3), erase), 1);
    ASSERT_EQ(DamageRevisions(Revision(b, main, 3), erase), 1);
    ASSERT_EQ(DamageRevisions(Revision(c, main, 4),
                              [](VDB::TFileRevRecord& r) {
                                r.Options ^= 0x100;
                                return true;
                              }),
              1);
    ASSERT_EQ(DamageRevisions(Revision(a, main, 5),
                              [](VDB::TFileRevRecord& r) {
                                r.Options &= ~0x0Eu;
                                return true;
                              }),
              1);
    const TRun repair = Check([&](CReposIntegTests& checker) {
      checker.Repair = true;
      options(checker);
    });
    for (const std::string& line : repair.Lines)
      EXPECT_EQ(line.find("empty revision"), std::string::npos) << Show(repair);
    ExpectEveryRevisionReads();
    // What was repaired stays repaired.
    const TRun again = Check();
    EXPECT_EQ(again.ErrorCount, 0) << Show(again);
  }
};

TEST_P(ReposIntegRepairTest, RepairAlone) {
  DamageAndRepair([](CReposIntegTests&) {});
}
TEST_P(ReposIntegRepairTest, RecoverDamagedRevisions) {
  DamageAndRepair([](CReposIntegTests& c) { c.RecoverDamagedRevisions = true; });
}
TEST_P(ReposIntegRepairTest, EveryRepairOption) {
  DamageAndRepair([](CReposIntegTests& c) {
    c.RecoverDamagedRevisions = c.FixHashes = c.DeleteOrphans = c.RemoveMissingEntries =
        c.RecreateFiles = true;
  });
}

// The full text the deltas rest on carries another revision's hash. Its content is sound: the
// deltas on it rebuild revisions whose content matches their own hashes, so no repair empties
// any, only the wrong hash is reported, until the hashes are fixed.
TEST_P(ReposIntegWrongBaseHashTest, NoRepairEmptiesRevisionsTheirHashesConfirm) {
  const std::uint32_t main = StreamId("Main"), f = FileId("f");
  for (std::uint32_t r = 2; r <= 8; ++r)
    ASSERT_EQ(StoredRevision(f, main, r).Options & 0x16u, 0x04u) << r;
  ASSERT_NE(StoredRevision(f, main, 9).Options & 0x02u, 0u);
  const VCM::CSHA1Hash::Digest first = StoredRevision(f, main, 1).RevHash;
  ASSERT_EQ(DamageRevisions(Revision(f, main, 9),
                            [&](VDB::TFileRevRecord& r) {
                              r.RevHash = first;
                              return true;
                            }),
            1);
  // The exporter reads revision 9 as its wrong hash says (nothing); every other one exactly.
  const std::vector<KORVAN::Test::RevisionKey> wrongHash = {{f, main, 9}};
  ExpectEveryRevisionReads(wrongHash);
  const struct {
    const char* name;
    std::function<void(CReposIntegTests&)> options;
  } repairs[] = {
      {"report", [](CReposIntegTests&) {}},
      {"repair", [](CReposIntegTests& c) { c.Repair = true; }},
      {"recover", [](CReposIntegTests& c) { c.Repair = c.RecoverDamagedRevisions = true; }},
      {"every option but fixhashes", AllButFixHashes},
  };
  for (const auto& repair : repairs) {
    SCOPED_TRACE(repair.name);
    const TRun run = Check(repair.options);
    ASSERT_EQ(run.Errors.size(), 1u) << Show(run);
    EXPECT_EQ(run.Errors[0].rfind("\t[Error]: Incorrect hash, file " + std::to_string(f) + " (", 0),
              0u)
        << Show(run);
    EXPECT_NE(run.Errors[0].find(", stream " + std::to_string(main) + " (Main), revision 9"),
              std::string::npos)
        << Show(run);
    ExpectEveryRevisionReads(wrongHash);
  }
  const TRun fixed = Check([](CReposIntegTests& c) { c.Repair = c.FixHashes = true; });
  EXPECT_EQ(fixed.ErrorCount, 0) << Show(fixed);
  const TRun again = Check();
  EXPECT_EQ(again.ErrorCount, 0) << Show(again);
  ExpectEveryRevisionReads();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegWrongBaseHashTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegRepairTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegDamageTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
