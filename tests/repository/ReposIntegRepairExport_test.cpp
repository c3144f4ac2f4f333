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
const TRepairRun kRepairOrphans = {"repair orphans",
                                   [](CReposIntegTests& c) { c.Repair = c.DeleteOrphans = true; }};
const TRepairRun kRepairOrphansAndEntries = {
    "repair orphans, missing entries",
    [](CReposIntegTests& c) { c.Repair = c.DeleteOrphans = c.RemoveMissingEntries = true; }};
const TRepairRun kRepairRecreate = {"repair recreate",
                                    [](CReposIntegTests& c) { c.Repair = c.RecreateFiles = true; }};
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

// ---- streams without a root folder ------------------------------------------------------------

// Streams whose root folder id is 0 (they are no stream folders): each is reported, the export
// fails, and no repair deletes a folder or a folder revision, so that the export is the one of
// the intact repository again once the root folder ids are put back.
TEST_P(ReposIntegDamageTest, AStreamWithoutARootFolderIsReportedAndNoFolderIsDeleted) {
  const std::uint32_t main = StreamId("Main"), child = StreamId("Child");
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  const TExport intact = Export();
  Import(intact, "intact");
  const auto all = [](const auto&) { return true; };
  const int folders = Count<VDB::CFolderTable, VDB::TFolderRecord>(all);
  const int folderRevisions = Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all);
  const std::vector<std::uint32_t> cases[] = {{child}, {main, child}};
  for (const std::vector<std::uint32_t>& rootless : cases) {
    SCOPED_TRACE(rootless.size() == 1 ? "Child without a root" : "every stream without a root");
    const auto isRootless = [&](const VDB::TStreamRecord& s) {
      return std::find(rootless.begin(), rootless.end(), s.ID) != rootless.end();
    };
    ASSERT_EQ((Damage<VDB::CStreamTable, VDB::TStreamRecord>(isRootless,
                                                             [](VDB::TStreamRecord& s) {
                                                               s.RootFolderID = 0;
                                                               return true;
                                                             })),
              static_cast<int>(rootless.size()));
    const auto expectReported = [&](const TRun& run) {
      for (const std::uint32_t stream : rootless)
        EXPECT_EQ(
            CountLines(run, "\t[Error]: Stream " + std::to_string(stream) + " has no root folder"),
            1u)
            << Show(run);
    };
    expectReported(Check());
    // The export reads the trunk's tree: without Main's root it cannot.
    if (rootless.size() == 2) {
      EXPECT_FALSE(Export().Done);
    }
    for (const TRepairRun& repair : {kRepairOrphans, kRepairEveryOptionButFixHashes}) {
      SCOPED_TRACE(repair.name);
      expectReported(Check(repair.options));
      EXPECT_EQ((Count<VDB::CFolderTable, VDB::TFolderRecord>(all)), folders);
      EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all)), folderRevisions);
    }
    ASSERT_EQ((Damage<VDB::CStreamTable, VDB::TStreamRecord>(isRootless,
                                                             [&](VDB::TStreamRecord& s) {
                                                               s.RootFolderID = root;
                                                               return true;
                                                             })),
              static_cast<int>(rootless.size()));
    const TRun restored = Check();
    EXPECT_EQ(restored.ErrorCount, 0) << Show(restored);
    const TExport after = Export();
    EXPECT_TRUE(after.Done) << after.Diagnostics;
    EXPECT_EQ(after.Stream, intact.Stream);
  }
}

// A folder that no root's revisions list any more (here d, dropped from every listing of the
// root folder) while history still names it (the change items of the files in it): the walk from
// the roots does not reach it, and it is reported as orphaned, but a repair that deletes orphans
// keeps it and its revisions, and the export is the one before the repair.
TEST_P(ReposIntegDamageTest, AFolderThatHistoryNamesIsNeverDeletedAsOrphaned) {
  const std::uint32_t main = StreamId("Main");
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  std::uint32_t d = 0;
  ASSERT_GT((Damage<VDB::CFolderRevTable, VDB::TFolderRevRecord>(
                [&](const VDB::TFolderRevRecord& r) { return r.ID == root && r.Stream == main; },
                [&](VDB::TFolderRevRecord& r) {
                  if (r.SubFolders.Find("d", d)) r.SubFolders.Remove(d);
                  return true;
                })),
            0);
  ASSERT_NE(d, 0u);
  const auto ofD = [&](const auto& record) { return record.ID == d; };
  const int revisions = Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(ofD);
  ASSERT_GT(revisions, 0);
  const TExport before = Export();
  for (const TRepairRun& repair : {kRepairOrphans, kRepairEveryOptionButFixHashes}) {
    SCOPED_TRACE(repair.name);
    const TRun run = Check(repair.options);
    EXPECT_EQ(CountLines(run, "\t[Error]: Folder " + std::to_string(d) + " appears to be orphaned"),
              1u)
        << Show(run);
    EXPECT_EQ((Count<VDB::CFolderTable, VDB::TFolderRecord>(ofD)), 1);
    EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(ofD)), revisions);
    const TExport after = Export();
    EXPECT_EQ(after.Stream, before.Stream);
    EXPECT_EQ(after.Diagnostics, before.Diagnostics);
  }
}

// ---- a lost folder record ---------------------------------------------------------------------

// One stream: a file deep in a folder, edited in most changes, beside files at the top.
class ReposIntegLostFolderTest : public ReposIntegDamageTest {
 protected:
  std::string Script() const override {
    std::string script =
        "user alice\n"
        "stream Main\n"
        "change Main alice 2024-01-01T00:00:00Z first\n"
        "  add top.txt \"top 1\\n\"\n"
        "  add d/deep.txt \"deep 1\\n\"\n"
        "end\n";
    for (int k = 2; k <= 6; ++k) {
      const std::string n = std::to_string(k);
      script += "change Main alice 2024-01-0" + n + "T00:00:00Z change " + n + "\n";
      script += "  edit d/deep.txt \"deep " + n + "\\n\"\n";
      if (k == 3) script += "  add d/e/deeper.txt \"deeper\\n\"\n";
      if (k % 2 == 0) script += "  edit top.txt \"top " + n + "\\n\"\n";
      script += "end\n";
    }
    return script;
  }
};

// The record of folder d is gone while its revisions survive, and the export, which reads the
// tree through the change items, is complete and exact. No repair deletes d's revisions, the
// change items in d or d's entry in the root's listing; a repair that re-creates files makes d's
// record again from its revisions, after which the check finds nothing. The export after every
// repair is the export before it.
TEST_P(ReposIntegLostFolderTest, ARepairKeepsOrRecreatesALostFolderRecord) {
  const std::uint32_t root = Model().FindStream({"Main"})->RootFolderID;
  const TExport intact = Export();
  Import(intact, "intact");
  // d: the subfolder that the root's listings name.
  std::uint32_t d = 0;
  Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>([&](const VDB::TFolderRevRecord& r) {
    VCM::CDirectoryData folders = r.SubFolders;
    if (r.ID == root) folders.Find("d", d);
    return false;
  });
  ASSERT_NE(d, 0u);
  ASSERT_NE(d, root);
  VDB::TFolderRecord lost;
  ASSERT_EQ((Damage<VDB::CFolderTable, VDB::TFolderRecord>(
                [&](const VDB::TFolderRecord& f) { return f.ID == d; },
                [&](VDB::TFolderRecord& f) {
                  lost = f;
                  return false;
                })),
            1);
  const auto all = [](const auto&) { return true; };
  const int folderRevisions = Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all);
  const int items = Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all);
  const TExport damaged = Export();
  ASSERT_TRUE(damaged.Done) << damaged.Diagnostics;
  ASSERT_EQ(damaged.Stream, intact.Stream);
  const TRun found = Check();
  ASSERT_GT(found.ErrorCount, 0);
  for (const TRepairRun& repair : {kRepairOrphans, kRepairOrphansAndEntries}) {
    SCOPED_TRACE(repair.name);
    Check(repair.options);
    EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all)), folderRevisions);
    EXPECT_EQ((Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all)), items);
    const TExport after = Export();
    EXPECT_TRUE(after.Done) << after.Diagnostics;
    EXPECT_EQ(after.Stream, intact.Stream);
    EXPECT_EQ(Check().Errors, found.Errors);
  }
  for (const TRepairRun& repair : {kRepairRecreate, kRepairEveryOptionButFixHashes}) {
    SCOPED_TRACE(repair.name);
    const TRun run = Check(repair.options);
    EXPECT_EQ(CountLines(run, "  Folder " + std::to_string(lost.ID) +
                                  " was missing and has been recreated from its revisions (fixed)"),
              std::string(repair.name) == kRepairRecreate.name ? 1u : 0u)
        << Show(run);
    const auto ofLost = [&](const VDB::TFolderRecord& f) { return f.ID == lost.ID; };
    ASSERT_EQ((Count<VDB::CFolderTable, VDB::TFolderRecord>(ofLost)), 1);
    EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all)), folderRevisions);
    EXPECT_EQ((Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all)), items);
    const TRun again = Check();
    EXPECT_EQ(again.ErrorCount, 0) << Show(again);
    const TExport after = Export();
    EXPECT_TRUE(after.Done) << after.Diagnostics;
    EXPECT_EQ(after.Stream, intact.Stream);
  }
  // What the record was made of again: the streams and heads it had, and as its parent the
  // folder whose revisions list it.
  VDB::TFolderRecord recreated;
  Count<VDB::CFolderTable, VDB::TFolderRecord>([&](const VDB::TFolderRecord& f) {
    if (f.ID == lost.ID) recreated = f;
    return false;
  });
  EXPECT_EQ(recreated.ParentID, root);
  EXPECT_EQ(std::vector<std::uint32_t>(recreated.Streams.begin(), recreated.Streams.end()),
            std::vector<std::uint32_t>(lost.Streams.begin(), lost.Streams.end()));
  EXPECT_EQ(
      std::vector<std::uint32_t>(recreated.HeadRevisions.begin(), recreated.HeadRevisions.end()),
      std::vector<std::uint32_t>(lost.HeadRevisions.begin(), lost.HeadRevisions.end()));
}

// The record of file d/b is gone while its revisions survive: the export stops at it. No repair
// deletes its revisions, the change items that made them or its entries in d's listings, so that
// the export after a repair that deletes orphans is the one before it; a repair that re-creates
// files makes the record again from its change items, and the export is the intact one.
TEST_P(ReposIntegDamageTest, ARepairKeepsTheHistoryOfALostFileRecord) {
  const std::uint32_t b = FileId("d/b");
  const TExport intact = Export();
  Import(intact, "intact");
  ASSERT_EQ((Damage<VDB::CFileTable, VDB::TFileRecord>(
                [&](const VDB::TFileRecord& f) { return f.ID == b; },
                [](VDB::TFileRecord&) { return false; })),
            1);
  const auto all = [](const auto&) { return true; };
  const int fileRevisions = Count<VDB::CFileRevTable, VDB::TFileRevRecord>(all);
  const int items = Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all);
  // The folder revisions that list b (a listing sorts itself as it is searched: a copy is).
  const auto listsB = [&](const VDB::TFolderRevRecord& r) {
    VCM::CDirectoryData files = r.Files;
    std::uint32_t id = 0;
    return files.Find("b", id) && id == b;
  };
  const int listings = Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(listsB);
  ASSERT_GT(listings, 0);
  const TExport damaged = Export();
  ASSERT_FALSE(damaged.Done);
  for (const TRepairRun& repair : {kRepairOrphans, kRepairOrphansAndEntries}) {
    SCOPED_TRACE(repair.name);
    Check(repair.options);
    EXPECT_EQ((Count<VDB::CFileRevTable, VDB::TFileRevRecord>(all)), fileRevisions);
    EXPECT_EQ((Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all)), items);
    EXPECT_EQ((Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(listsB)), listings);
    const TExport after = Export();
    EXPECT_EQ(after.Stream, damaged.Stream);
  }
  Check(kRepairEveryOptionButFixHashes.options);
  const TRun again = Check();
  EXPECT_EQ(again.ErrorCount, 0) << Show(again);
  const TExport after = Export();
  EXPECT_TRUE(after.Done) << after.Diagnostics;
  EXPECT_EQ(after.Stream, intact.Stream);
}

// ---- a lost stream record, a stream listed twice ------------------------------------------------

// The record of stream Child is gone while its change, items and revisions survive: the export
// fails naming it. The check reports the stream; no repair deletes its changes, change items,
// revisions or the entries of files and folders that name it, so that with the record put back
// (on SQLite, by SQL) the export is the intact one again and the check finds nothing.
TEST_P(ReposIntegDamageTest, ALostStreamRecordIsReportedAndItsHistoryKept) {
  const std::uint32_t child = StreamId("Child");
  ASSERT_NE(child, 0u);
  const TExport intact = Export();
  Import(intact, "intact");
  // On SQLite the row is kept aside by SQL, to be put back under its own id (an added record
  // gets a new one, on either back end).
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  const auto sql = [&](const std::string& statements) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(Database().GetPath().c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close(handle);
  };
  const std::string id = std::to_string(child);
  if (sqlite) {
    sql("CREATE TABLE kept AS SELECT * FROM stream WHERE ID=" + id +
        "; DELETE FROM stream WHERE ID=" + id);
  } else {
    ASSERT_EQ((Damage<VDB::CStreamTable, VDB::TStreamRecord>(
                  [&](const VDB::TStreamRecord& s) { return s.ID == child; },
                  [](VDB::TStreamRecord&) { return false; })),
              1);
  }
  const auto all = [](const auto&) { return true; };
  const auto counts = [&] {
    const auto namesChild = [&](const auto& record) {
      return std::find(record.Streams.begin(), record.Streams.end(), child) !=
             record.Streams.end();
    };
    return std::vector<int>{Count<VDB::CChangeTable, VDB::TChangeRecord>(all),
                            Count<VDB::CChangeItemTable, VDB::TChangeItemRecord>(all),
                            Count<VDB::CFileRevTable, VDB::TFileRevRecord>(all),
                            Count<VDB::CFolderRevTable, VDB::TFolderRevRecord>(all),
                            Count<VDB::CFileTable, VDB::TFileRecord>(namesChild),
                            Count<VDB::CFolderTable, VDB::TFolderRecord>(namesChild)};
  };
  const std::vector<int> before = counts();
  ASSERT_GT(before[4], 0);
  const std::string changes = std::to_string(Count<VDB::CChangeTable, VDB::TChangeRecord>(
      [&](const VDB::TChangeRecord& c) { return c.StreamID == child; }));
  const std::string revisions = std::to_string(Count<VDB::CFileRevTable, VDB::TFileRevRecord>(
      [&](const VDB::TFileRevRecord& r) { return r.StreamID == child; }));
  const TExport damaged = Export();
  EXPECT_FALSE(damaged.Done);
  EXPECT_NE(damaged.Diagnostics.find("** Stream " + std::to_string(child) +
                                     " has no stream record: its " + changes + " changes and " +
                                     revisions + " file revisions are not exported\n"),
            std::string::npos)
      << damaged.Diagnostics;
  const TRun found = Check();
  EXPECT_EQ(CountLines(found, "\t[Error]: Stream " + std::to_string(child) +
                                  " has no stream record: " + changes +
                                  " changes name it (its history is left as it is)"),
            1u)
      << Show(found);
  for (const TRepairRun& repair :
       {kRepairRecover, kRepairOrphans, kRepairOrphansAndEntries, kRepairRecreate,
        kRepairEveryOptionButFixHashes}) {
    SCOPED_TRACE(repair.name);
    Check(repair.options);
    EXPECT_EQ(counts(), before);
  }
  if (!sqlite) return;
  sql("INSERT INTO stream SELECT * FROM kept; DROP TABLE kept");
  const TRun again = Check();
  EXPECT_EQ(again.ErrorCount, 0) << Show(again);
  const TExport after = Export();
  EXPECT_TRUE(after.Done) << after.Diagnostics;
  EXPECT_EQ(after.Stream, intact.Stream);
}

// File a's record lists stream Main a second time with another head: Main's readers see the
// first entry alone. The check reports it, and a repair keeps the head that Main's revision
// records bear out, wherever it stood, so that the export is the intact one.
TEST_P(ReposIntegDamageTest, AStreamListedTwiceInAFileIsReportedAndRepaired) {
  const std::uint32_t main = StreamId("Main"), a = FileId("a");
  const TExport intact = Export();
  Import(intact, "intact");
  VDB::TFileRecord original;
  ASSERT_EQ((Count<VDB::CFileTable, VDB::TFileRecord>([&](const VDB::TFileRecord& f) {
              if (f.ID == a) original = f;
              return f.ID == a;
            })),
            1);
  const std::int32_t at = static_cast<std::int32_t>(
      std::find(original.Streams.begin(), original.Streams.end(), main) - original.Streams.begin());
  ASSERT_LT(at, original.Streams.GetCount());
  const std::uint32_t head = original.HeadRevisions[at];
  ASSERT_GT(head, 2u);
  // The stale entry after the right one, and before it.
  for (const bool staleFirst : {false, true}) {
    SCOPED_TRACE(staleFirst ? "the stale entry first" : "the stale entry last");
    ASSERT_EQ((Damage<VDB::CFileTable, VDB::TFileRecord>(
                  [&](const VDB::TFileRecord& f) { return f.ID == a; },
                  [&](VDB::TFileRecord& f) {
                    f = original;
                    f.Streams.RemoveAll();
                    f.HeadRevisions.RemoveAll();
                    const auto stale = [&] {
                      f.Streams.Add(main);
                      f.HeadRevisions.Add(2);
                    };
                    if (staleFirst) stale();
                    for (std::int32_t i = 0; i < original.Streams.GetCount(); ++i) {
                      f.Streams.Add(original.Streams[i]);
                      f.HeadRevisions.Add(original.HeadRevisions[i]);
                    }
                    if (!staleFirst) stale();
                    return true;
                  })),
              1);
    const std::string heads = staleFirst ? "(heads 2 and " + std::to_string(head) + ")"
                                         : "(heads " + std::to_string(head) + " and 2)";
    const std::string listed =
        "File " + std::to_string(a) + " lists stream " + std::to_string(main) + " twice " + heads;
    const TRun found = Check();
    EXPECT_EQ(CountLines(found, "\t[Error]: " + listed), 1u) << Show(found);
    // The change items' check, before it, may have raised the stale head already.
    const TRun repaired = Check([](CReposIntegTests& c) { c.Repair = true; });
    const std::string start =
        "File " + std::to_string(a) + " lists stream " + std::to_string(main) + " twice (heads ";
    const std::string end = ": head " + std::to_string(head) + " kept (fixed)";
    EXPECT_EQ(std::count_if(repaired.Lines.begin(), repaired.Lines.end(),
                            [&](const std::string& line) {
                              return line.rfind(start, 0) == 0 && line.size() >= end.size() &&
                                     line.compare(line.size() - end.size(), end.size(), end) == 0;
                            }),
              1)
        << Show(repaired);
    VDB::TFileRecord now;
    Count<VDB::CFileTable, VDB::TFileRecord>([&](const VDB::TFileRecord& f) {
      if (f.ID == a) now = f;
      return false;
    });
    EXPECT_EQ(std::vector<std::uint32_t>(now.Streams.begin(), now.Streams.end()),
              std::vector<std::uint32_t>(original.Streams.begin(), original.Streams.end()));
    EXPECT_EQ(std::vector<std::uint32_t>(now.HeadRevisions.begin(), now.HeadRevisions.end()),
              std::vector<std::uint32_t>(original.HeadRevisions.begin(),
                                         original.HeadRevisions.end()));
    const TRun again = Check();
    EXPECT_EQ(again.ErrorCount, 0) << Show(again);
    const TExport after = Export();
    EXPECT_TRUE(after.Done) << after.Diagnostics;
    EXPECT_EQ(after.Stream, intact.Stream);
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

INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegLostFolderTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, ReposIntegDamagedHeadTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BuiltBackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
