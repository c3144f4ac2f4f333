// Pinning a folder or file in the child streams that still see it through a stream about to
// change it, on a built repository (SQLite, whose revision store shares fragments, and native,
// whose store does not).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/view/AccessList.h"
#include "streams/CReadStream.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSO::Test {
namespace {

// Dev branches from Main after g/gone was deleted and a edited, and gets its own history of d/x;
// Kid branches from Dev; then Main adds n, which neither has seen.
const char* const kChildStreamsHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z c1\n"
    "  add a \"1\"\n  add g/keep \"k\"\n  add g/gone \"g\"\n  add d/x \"x\"\nend\n"
    "change Main alice 2024-01-02T00:00:00Z c2\n  delete g/gone\n  edit a \"2\"\nend\n"
    "stream Dev base Main\n"
    "change Dev alice 2024-01-03T00:00:00Z c3\n  edit d/x \"x2\"\nend\n"
    "stream Kid base Dev\n"
    "change Main alice 2024-01-04T00:00:00Z c4\n  add n \"n\"\nend\n";

using Ids = std::vector<std::uint32_t>;
// Copies into a vector so that gtest can compare and print the IDs.
Ids ToIds(const CArray<std::uint32_t>& array) { return Ids(array.begin(), array.end()); }

// The entries of a listing, in order.
std::vector<std::pair<std::string, std::uint32_t>> Entries(VCM::CDirectoryData listing) {
  // GetNext moves the position itself and returns false at the end, so the loop has no step of its
  // own.
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t at = listing.GetFirst(); listing.GetNext(at, name, id);)
    entries.emplace_back(name, id);
  return entries;
}

class ChildStreamUpdateTest : public BuiltRepositoryTest {
 protected:
  // The IDs exist only once the history is built, so they are looked up last.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kChildStreamsHistory);
    m_main = Stream("Main").ID;
    m_dev = Stream("Dev").ID;
    m_kid = Stream("Kid").ID;
  }

  // A missing stream fails the test without stopping it, and the caller then goes on with the
  // record as FindStream left it.
  VDB::TStreamRecord Cached(std::uint32_t id) {
    VDB::TStreamRecord stream;
    EXPECT_TRUE(m_repository->FindStream(id, stream)) << id;
    return stream;
  }
  // The record of the file at the path of Main.
  VDB::TFileRecord FileAt(const std::string& path) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    EXPECT_TRUE(FindFileAt(m_main, path, file, revision)) << path;
    return file;
  }
  // Only the folder record is of interest. The revision found along with it is dropped, and a
  // result of 0 means the path was not found.
  VDB::TFolderRecord FolderAt(const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    EXPECT_NE(m_view->GetFolderRevision(folders, revisions, folder, revision, Path(path), m_main, 0,
                                        true, false, false, false, nullptr, permissions),
              0U)
        << path;
    return folder;
  }
  // The caller fills in just the key fields, and GetEqual completes the record from the table. The
  // key is taken by value, so the caller's own record stays as it was and can be compared with the
  // stored one.
  template <typename Record>
  Record ReadRecord(VDB::CTable* table, Record key) {
    VDB::CIterator iterator(table, 0);
    EXPECT_TRUE(iterator.GetEqual(key));
    return key;
  }
  // The revisions of the table that belong to the stream.
  std::vector<VDB::TFileRevRecord> FileRevisionsOf(std::uint32_t streamId) {
    std::vector<VDB::TFileRevRecord> found;
    for (auto& revision : VSM::Test::ReadAll<VDB::TFileRevRecord>(m_repository->GetFileRevTable()))
      if (revision.StreamID == streamId) found.push_back(revision);
    return found;
  }
  // Runs the file update of the stream in a committed transaction; its result.
  bool PinFile(std::uint32_t streamId, VDB::TFileRecord& file, bool write) {
    // Both iterators belong to this transaction and are closed before it commits, so later reads
    // through fresh iterators see the stored result. The file record is passed by reference
    // because the update also changes the caller's copy.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator files(m_repository->GetFileTable(), 0, &transaction);
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, &transaction);
    const bool seen =
        m_view->UpdateFileInChildStreams(Cached(streamId), file, files, revisions, write);
    files.Close();
    revisions.Close();
    transaction.Commit();
    return seen;
  }
  // The sum of the reference counts of the revision store's fragments (SQLite).
  std::int64_t FragmentReferences() {
    // The cast throws std::bad_cast on any other back end, so callers check for SQLite first.
    sqlite3* handle =
        dynamic_cast<VDB::CDatabaseSQLite&>(*m_repository->GetDatabase()).GetHandle(nullptr);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT total(refs) FROM revision_frags", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    // total() yields 0 for an empty table, so -1 can only mean that the query failed.
    std::int64_t sum = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) sum = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return sum;
  }
  std::string Content(std::uint32_t streamId, const VDB::TFileRecord& file) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    auto text = m_repository->OpenRevisionStream(file, Cached(streamId), 1, revisions);
    // A marker text makes an unreadable revision show up as a failed comparison instead of a null
    // dereference.
    if (text == nullptr) return "<unreadable>";
    std::string content;
    char block[64];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) content.append(block, n);
    return content;
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_dev = 0;
  std::uint32_t m_kid = 0;
};

// Main holds revision 2 of a, and Dev branched after that edit without touching the file. Dev
// therefore needs a revision of its own before Main moves on. Kid is based on Dev and is covered
// by that one.
TEST_P(ChildStreamUpdateTest, ChildThatSeesTheFileThroughTheStreamGetsItsOwnRevision) {
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  VDB::TFileRecord file = FileAt("a");
  VDB::TFileRevRecord source;
  source.ID = file.ID;
  source.StreamID = m_main;
  source.Revision = 2;
  source = ReadRecord(m_repository->GetFileRevTable(), source);
  // Taken before the update so that the added reference can be measured as a difference.
  const std::int64_t references = sqlite ? FragmentReferences() : 0;

  EXPECT_TRUE(PinFile(m_main, file, true));
  EXPECT_TRUE(m_events.empty());

  // Dev is pinned; Kid sees the file through Dev's new revision and is not.
  const VDB::TFileRecord stored = ReadRecord(m_repository->GetFileTable(), VDB::TFileRecord{file});
  // Streams and HeadRevisions run in parallel: Main's head is 2 and Dev's is 1.
  EXPECT_EQ(ToIds(stored.Streams), (Ids{m_main, m_dev}));
  EXPECT_EQ(ToIds(stored.HeadRevisions), (Ids{2, 1}));
  EXPECT_EQ(ToIds(file.Streams), ToIds(stored.Streams));
  std::vector<VDB::TFileRevRecord> pinned;
  // Dev also owns a revision of d/x from c3, so the stream alone does not single out the pinned
  // one.
  for (VDB::TFileRevRecord& revision : FileRevisionsOf(m_dev))
    if (revision.ID == file.ID) pinned.push_back(revision);
  ASSERT_EQ(pinned.size(), 1U);
  const VDB::TFileRevRecord& copy = pinned[0];
  EXPECT_EQ(copy.Revision, 1U);
  // The copy is dated to the creation of Dev, not to the change about to be made in Main, so Dev's
  // history reads as if it had held the file from the start.
  EXPECT_EQ(copy.ChangeRef, Cached(m_dev).GetCreateChangeRefNo());
  EXPECT_EQ(copy.ChangeItem, 0U);
  EXPECT_EQ(copy.RevHash, source.RevHash);
  // The single integration entry names the source, Main's revision 2. Native readers depend on it
  // to reach the text.
  ASSERT_EQ(copy.Integrations.GetCount(), 1);
  EXPECT_EQ(copy.Integrations[0].Stream, m_main);
  EXPECT_EQ(copy.Integrations[0].File, file.ID);
  EXPECT_EQ(copy.Integrations[0].BaseRevision, 2U);
  EXPECT_TRUE(copy.Integrations[0].Revisions.IsEmpty());
  EXPECT_TRUE(FileRevisionsOf(m_kid).empty());

  if (sqlite) {
    // The source's fragments, shared by reference.
    EXPECT_EQ(copy.Options, (source.Options & 0x180) | 0x2);
    EXPECT_EQ(FragmentReferences(), references + 1);
  } else {
    // No data of its own: readers follow the integration entry.
    EXPECT_EQ(copy.Options, 0x10U);
    EXPECT_EQ(m_repository->OpenRevisionDataStream(nullptr, copy, false, false), nullptr);
  }
  EXPECT_EQ(Content(m_dev, file), "2");
}

// The result tells whether the file is seen, not whether anything was written: n returns true
// although no child gets a revision.
TEST_P(ChildStreamUpdateTest, ChildrenOutsideTheLineOrBranchedEarlierAreLeftAlone) {
  struct TCase {
    const char* Label;
    std::string Stream;
    std::string File;
    bool Seen;
  };
  // d/x: Dev has its own history of it, and Kid sees Dev's, which is outside Main's line.
  // n: Main added it after both branched.
  const std::vector<TCase> cases = {
      {"own history, outside the line", "Main", "d/x", false},
      {"branched before the revision", "Main", "n", true},
  };
  // Counted once before the loop, so the check after it covers both cases together.
  const std::size_t revisions =
      VSM::Test::ReadAll<VDB::TFileRevRecord>(m_repository->GetFileRevTable()).size();
  for (const TCase& c : cases) {
    VDB::TFileRecord file = FileAt(c.File);
    const VDB::TFileRecord before = file;
    EXPECT_EQ(PinFile(Stream(c.Stream).ID, file, true), c.Seen) << c.Label;
    EXPECT_EQ(ToIds(file.Streams), ToIds(before.Streams)) << c.Label;
    EXPECT_EQ(ToIds(ReadRecord(m_repository->GetFileTable(), VDB::TFileRecord{before}).Streams),
              ToIds(before.Streams))
        << c.Label;
  }
  EXPECT_EQ(VSM::Test::ReadAll<VDB::TFileRevRecord>(m_repository->GetFileRevTable()).size(),
            revisions);
  EXPECT_TRUE(m_events.empty());
}

// The flag governs only the file record. With false the new stream entry stays in the caller's
// copy, which the caller has to store, while Dev's revision is still added to the revision table.
TEST_P(ChildStreamUpdateTest, WithoutWriteOnlyTheCallersRecordChanges) {
  VDB::TFileRecord file = FileAt("a");
  const VDB::TFileRecord before = file;
  const std::size_t revisions = FileRevisionsOf(m_dev).size();
  EXPECT_TRUE(PinFile(m_main, file, false));
  EXPECT_EQ(ToIds(file.Streams), (Ids{m_main, m_dev}));
  EXPECT_EQ(ToIds(file.HeadRevisions), (Ids{2, 1}));
  EXPECT_EQ(ToIds(ReadRecord(m_repository->GetFileTable(), VDB::TFileRecord{before}).Streams),
            ToIds(before.Streams));
  EXPECT_EQ(FileRevisionsOf(m_dev).size(), revisions + 1);
}

// The folder counterpart of the file update. Dev's first revision of g takes over the live files
// and subfolders of Main's revision 2, but starts with empty deleted lists, since g/gone was
// deleted in Main and not in Dev.
TEST_P(ChildStreamUpdateTest, PinnedFolderKeepsTheListingsButNotTheDeletedOnes) {
  VDB::TFolderRecord folder = FolderAt("g");
  VDB::TFolderRevRecord source;
  source.ID = folder.ID;
  source.Stream = m_main;
  // c1 created the folder and c2 made revision 2 by deleting g/gone, so this is the revision that
  // carries a deleted entry to leave out.
  source.Revision = 2;
  source = ReadRecord(m_repository->GetFolderRevTable(), source);
  ASSERT_EQ(Entries(source.DeletedFiles).size(), 1U);  // g/gone
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator folders(m_repository->GetFolderTable(), 0, &transaction);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0, &transaction);
    m_view->UpdateFolderInChildStreams(Cached(m_main), folder, folders, revisions);
    folders.Close();
    revisions.Close();
    transaction.Commit();
  }
  EXPECT_TRUE(m_events.empty());
  const VDB::TFolderRecord stored =
      ReadRecord(m_repository->GetFolderTable(), VDB::TFolderRecord{folder});
  EXPECT_EQ(ToIds(stored.Streams), (Ids{m_main, m_dev}));
  EXPECT_EQ(ToIds(stored.HeadRevisions), (Ids{2, 1}));

  VDB::TFolderRevRecord pinned;
  pinned.ID = folder.ID;
  pinned.Stream = m_dev;
  pinned.Revision = 1;
  pinned = ReadRecord(m_repository->GetFolderRevTable(), pinned);
  EXPECT_EQ(pinned.ChangeRef, Cached(m_dev).GetCreateChangeRefNo());
  EXPECT_EQ(pinned.ChangeItem, 0U);
  EXPECT_EQ(Entries(pinned.Files), Entries(source.Files));
  EXPECT_FALSE(Entries(pinned.Files).empty());  // g/keep
  EXPECT_EQ(Entries(pinned.SubFolders), Entries(source.SubFolders));
  EXPECT_TRUE(Entries(pinned.DeletedFiles).empty());
  EXPECT_TRUE(Entries(pinned.DeletedSubFolders).empty());

  // Kid now sees the folder through Dev, outside Main's line.
  VDB::TFolderRevRecord kid;
  kid.ID = folder.ID;
  kid.Stream = m_kid;
  kid.Revision = 1;
  // Looked up directly because ReadRecord would fail the test on a missing record, and missing is
  // the expected outcome here.
  VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
  EXPECT_FALSE(revisions.GetEqual(kid));
}

// Pins from a source that only refers to another stream's revision, giving the chain Young to Old
// to Main's revision 1.
TEST_P(ChildStreamUpdateTest, SourceWithoutTextOfItsOwnIsCopiedWithItsContent) {
  // Old branches from Main at c1 and so holds a as a copy revision of Main's first (no text of
  // its own); Young branches from Old at its latest and sees that copy.
  const std::uint32_t c1 = Change("c1").RefNo;
  std::uint32_t old = 0;
  std::uint32_t young = 0;
  // Young's base is given as 0 because Old has no ID yet when this list is built; the body puts in
  // the ID that the first round stored through the pointer. Each stream is committed before the
  // next one is created.
  for (const auto& [name, base, change, id] :
       {std::tuple{"Old", m_main, c1, &old}, std::tuple{"Young", 0U, 0U, &young}}) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    TNewStream request;
    request.Name = name;
    request.BaseStreamID = base != 0 ? base : old;
    request.BaseChange = change;
    ASSERT_EQ(CStreamProxy(*m_view).CreateStream(transaction, request, {}, {}, *id), 0) << name;
    transaction.Commit();
  }
  // Read after both streams exist, so that the record already lists Old's revision.
  VDB::TFileRecord file = FileAt("a");
  VDB::TFileRevRecord source;
  source.ID = file.ID;
  source.StreamID = old;
  source.Revision = 1;
  source = ReadRecord(m_repository->GetFileRevTable(), source);
  // Of the bits in 0x1E only 0x10 may be set, which confirms that the source has no data of its
  // own before the pin is tried.
  ASSERT_EQ(source.Options & 0x1E, 0x10U);

  EXPECT_TRUE(PinFile(old, file, true));
  EXPECT_TRUE(m_events.empty());
  VDB::TFileRevRecord copy;
  copy.ID = file.ID;
  copy.StreamID = young;
  copy.Revision = 1;
  copy = ReadRecord(m_repository->GetFileRevTable(), copy);
  ASSERT_EQ(copy.Integrations.GetCount(), 1);
  EXPECT_EQ(copy.Integrations[0].Stream, old);
  const bool sqlite = GetParam() == CRepositoryBuilder::EBackEnd::kSQLite;
  // On SQLite the copy has 0x2 in place of the source's 0x10, so it holds data itself. On the
  // native store it is again a mere reference, and reading it passes through Old.
  EXPECT_EQ(copy.Options, sqlite ? 0x102U : 0x10U);
  // The text is "1" from c1, not the "2" that Main holds now, so the pin followed Old's view of
  // the file.
  EXPECT_EQ(Content(young, file), "1");
}

// TEST_P bodies run only when instantiated; this supplies the back ends that GetParam() returns.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ChildStreamUpdateTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
