// The repository view's revision lookup through streams, on a built repository: folders and
// files by path as a stream sees them at a change, deleted and older names, the access list
// that applies, and the failures.

#include <gtest/gtest.h>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/view/AccessList.h"

namespace KORVAN::VSO::Test {
namespace {

// Main: "src" gets a.c (one), b.c (two) and loses a.c (three); "old" is made (one) and
// removed (two). Dev branches from Main after three and changes nothing.
const char* const kLookupHistory =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z one\n  add src/a.c \"a1\"\n  folder old\nend\n"
    "change Main alice 2024-01-02T00:00:00Z two\n  add src/b.c \"b1\"\n  rmfolder old\nend\n"
    "change Main alice 2024-01-03T00:00:00Z three\n  delete src/a.c\nend\n"
    "stream Dev base Main\n";

// Ids are handed out from 1 in creation order: Main's root folder, then "src" (made for a.c),
// then "old"; a.c, then b.c.
constexpr std::uint32_t kRoot = 1;
constexpr std::uint32_t kSrc = 2;
constexpr std::uint32_t kOld = 3;
constexpr std::uint32_t kFileA = 1;
constexpr std::uint32_t kFileB = 2;

class ReposViewLookupTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kLookupHistory);
  }

  // The change limit of a case: 0, or the RefNo of the named change.
  std::uint32_t Limit(const char* change) const {
    return change == nullptr ? 0 : Change(change).RefNo;
  }

  std::uint32_t FolderRevision(const std::string& path, const std::string& stream,
                               std::uint32_t limit, bool pathNamesFolder, bool includeDeleted,
                               bool searchOlder, VDB::TFolderRevRecord& revision,
                               TAccessList* access = nullptr) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    return m_view->GetFolderRevision(folders, folderRevisions, folder, revision, Path(path),
                                     Stream(stream).ID, limit, pathNamesFolder, false,
                                     includeDeleted, searchOlder, access, permissions);
  }
  std::uint32_t FileRevision(const std::string& path, const std::string& stream,
                             std::uint32_t limit, bool includeDeleted, bool searchOlder,
                             VDB::TFileRevRecord& revision, std::uint32_t requiredBits = 0,
                             bool* permitted = nullptr) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    bool allowed = false;
    const std::uint32_t id = m_view->GetFileRevision(
        folders, folderRevisions, file, revision, Path(path), Stream(stream).ID, limit,
        requiredBits, includeDeleted, allowed, searchOlder);
    if (permitted != nullptr) *permitted = allowed;
    return id;
  }
};

TEST_P(ReposViewLookupTest, FoldersAsAStreamSeesThemAtAChange) {
  struct TCase {
    const char* Path;
    const char* Stream;
    const char* Limit;  // change name; none: no limit
    bool NamesFolder;
    bool IncludeDeleted;
    bool SearchOlder;
    std::uint32_t Id;
    std::uint32_t Revision;      // of the folder reached, when found
    const char* RevisionStream;  // the stream whose revision it is
  };
  const TCase cases[] = {
      {"src", "Main", nullptr, true, false, false, kSrc, 3, "Main"},
      // A limit older than the folder's revision 2 gives its revision 1.
      {"src", "Main", "one", true, false, false, kSrc, 1, "Main"},
      {"src", "Main", "two", true, false, false, kSrc, 2, "Main"},
      // A removed folder: only with include-deleted, or in an older revision with search-older.
      {"old", "Main", nullptr, true, false, false, 0, 0, nullptr},
      {"old", "Main", nullptr, true, true, false, kOld, 1, "Main"},
      {"old", "Main", nullptr, true, false, true, kOld, 1, "Main"},
      {"old", "Main", "one", true, false, false, kOld, 1, "Main"},
      {"new", "Main", nullptr, true, true, true, 0, 0, nullptr},
      // Dev has no revisions of its own: it sees Main's, and search-older stays in Dev.
      {"src", "Dev", nullptr, true, false, false, kSrc, 3, "Main"},
      {"old", "Dev", nullptr, true, false, true, 0, 0, nullptr},
      {"old", "Dev", nullptr, true, true, false, kOld, 1, "Main"},
      // The root itself: an empty folder path, or a single file name.
      {"", "Main", nullptr, true, false, false, kRoot, 3, "Main"},
      {"a.c", "Main", nullptr, false, false, false, kRoot, 3, "Main"},
      {"src/b.c", "Main", nullptr, false, false, false, kSrc, 3, "Main"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Path << " in " << c.Stream << " at " << (c.Limit ? c.Limit : "head")
                 << " deleted " << c.IncludeDeleted << " older " << c.SearchOlder);
    VDB::TFolderRevRecord revision;
    EXPECT_EQ(FolderRevision(c.Path, c.Stream, Limit(c.Limit), c.NamesFolder, c.IncludeDeleted,
                             c.SearchOlder, revision),
              c.Id);
    if (c.Id == 0) continue;
    EXPECT_EQ(revision.ID, c.Id);
    EXPECT_EQ(revision.Revision, c.Revision);
    EXPECT_EQ(revision.Stream, Stream(c.RevisionStream).ID);
  }
  // Names not found report nothing.
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(ReposViewLookupTest, FilesAsAStreamSeesThemAtAChange) {
  struct TCase {
    const char* Path;
    const char* Stream;
    const char* Limit;
    bool IncludeDeleted;
    bool SearchOlder;
    std::uint32_t Id;
    std::uint32_t Revision;
  };
  const TCase cases[] = {
      {"src/b.c", "Main", nullptr, false, false, kFileB, 1},
      // At change one "src" does not list b.c yet.
      {"src/b.c", "Main", "one", false, false, 0, 0},
      {"src/b.c", "Dev", nullptr, false, false, kFileB, 1},
      // The deleted a.c: its deletion made revision 2.
      {"src/a.c", "Main", nullptr, false, false, 0, 0},
      {"src/a.c", "Main", nullptr, true, false, kFileA, 2},
      {"src/a.c", "Main", nullptr, false, true, kFileA, 2},
      {"src/a.c", "Main", "two", false, false, kFileA, 1},
      // Dev sees Main's folder revision, whose deleted names and older revisions are not Dev's.
      {"src/a.c", "Dev", nullptr, true, false, 0, 0},
      {"src/a.c", "Dev", nullptr, false, true, 0, 0},
      // A one-component path looks in the root.
      {"a.c", "Main", nullptr, true, true, 0, 0},
      {"", "Main", nullptr, false, false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Path << " in " << c.Stream << " at " << (c.Limit ? c.Limit : "head")
                 << " deleted " << c.IncludeDeleted << " older " << c.SearchOlder);
    VDB::TFileRevRecord revision;
    EXPECT_EQ(
        FileRevision(c.Path, c.Stream, Limit(c.Limit), c.IncludeDeleted, c.SearchOlder, revision),
        c.Id);
    if (c.Id == 0) continue;
    EXPECT_EQ(revision.ID, c.Id);
    EXPECT_EQ(revision.Revision, c.Revision);
    EXPECT_EQ(revision.StreamID, Stream("Main").ID);
  }
}

TEST_P(ReposViewLookupTest, TheDeepestOwnListDecidesAndAFileRecordOverridesItsFolders) {
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t alice = m_model.GetUsers()[0].UserID;
  const std::uint32_t bob = m_model.GetUsers()[1].UserID;
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(main, kRoot, {0}, {0x3}));
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(main, kSrc, {alice}, {0x2}));
  VDB::TFilePermissionsRecord own;
  own.StreamID = main;
  own.FileID = kFileB;
  own.AccessUsers.Add(bob);
  own.AccessPermissions.Add(0xFF);

  // The folder lookup gives the list of the deepest folder with a record of its own.
  VDB::TFolderRevRecord folderRevision;
  TAccessList access;
  ASSERT_EQ(FolderRevision("src", "Main", 0, true, false, false, folderRevision, &access), kSrc);
  EXPECT_EQ(access, AccessListOf({alice}, {0x2}));
  ASSERT_EQ(FolderRevision("", "Main", 0, true, false, false, folderRevision, &access), kRoot);
  EXPECT_EQ(access, AccessListOf({0}, {0x3}));

  struct TCase {
    bool FileRecord;
    const char* Path;
    std::uint32_t Required;
    bool Permitted;
  };
  const TCase cases[] = {
      // The folder's list: alice holds 0x2 on src, everyone 0x3 at the root.
      {false, "src/b.c", 0x2, true},
      {false, "src/b.c", 0x3, false},
      {false, "src/b.c", 0, true},
      // The file's own list names only bob: alice holds nothing on b.c any more.
      {true, "src/b.c", 0x2, false},
      {true, "src/b.c", 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Path << " record " << c.FileRecord << " bits " << c.Required);
    if (c.FileRecord) {
      VDB::CIterator files(m_repository->GetFilePermissionsTable(), 0);
      VDB::TFilePermissionsRecord key = own;
      if (!files.GetEqual(key)) Add(m_repository->GetFilePermissionsTable(), own);
    }
    VDB::TFileRevRecord revision;
    bool permitted = !c.Permitted;
    EXPECT_EQ(FileRevision(c.Path, "Main", 0, false, false, revision, c.Required, &permitted),
              kFileB);
    EXPECT_EQ(permitted, c.Permitted);
  }
}

TEST_P(ReposViewLookupTest, MissingRecordsGiveZeroWithTheirEvents) {
  // An unknown stream.
  VDB::TFolderRevRecord folderRevision;
  VDB::CIterator folders(m_repository->GetFolderTable(), 0);
  VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
  VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
  VDB::TFolderRecord folder;
  TAccessList access = AccessListOf({0}, {1});
  EXPECT_EQ(m_view->GetFolderRevision(folders, folderRevisions, folder, folderRevision, Path("src"),
                                      99, 0, true, false, false, false, &access, permissions),
            0u);
  m_view->GetRootFolderPermissions(99, access, permissions);
  EXPECT_EQ(access.GetEntryCount(), 0);
  ASSERT_EQ(ReportedEvents().size(), 2u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0090);
  EXPECT_EQ(ReportedEvents()[0].P1, "99");
  EXPECT_EQ(ReportedEvents()[1].Row, VSM::Event::E0238);
  EXPECT_EQ(ReportedEvents()[1].P1, "99");
  m_recorder->Calls.clear();

  // A file whose head revision record is missing is not found.
  VDB::TFileRevRecord head;
  head.ID = kFileB;
  head.StreamID = Stream("Main").ID;
  head.Revision = 1;
  Remove(m_repository->GetFileRevTable(), head);
  VDB::TFileRevRecord revision;
  EXPECT_EQ(FileRevision("src/b.c", "Main", 0, false, false, revision), 0u);
  // Nor is a file whose record is missing.
  VDB::TFileRecord file;
  file.ID = kFileA;
  Remove(m_repository->GetFileTable(), file);
  EXPECT_EQ(FileRevision("src/a.c", "Main", 0, true, false, revision), 0u);
  EXPECT_TRUE(ReportedEvents().empty());

  // A folder record missing on the way.
  folder.ID = kSrc;
  Remove(m_repository->GetFolderTable(), folder);
  EXPECT_EQ(FileRevision("src/b.c", "Main", 0, false, false, revision), 0u);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0096);
  EXPECT_EQ(ReportedEvents()[0].P1, std::to_string(kSrc));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposViewLookupTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
