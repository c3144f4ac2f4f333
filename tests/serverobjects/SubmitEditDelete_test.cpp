// Submit items on a built repository (SQLite and native): deleting files and folders, editing
// files with their reverse-delta chain, renames, moves and reinstates, and the review variants.
// Each submit is driven as a client's submit target drives it (Begin, the items, Commit,
// Finish); revisions are read back through the repository's revision reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "BuiltRepositoryTest.h"
#include "SubmitTestSupport.h"
#include "server/EventRows.h"
#include "serverobjects/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "support/BuildScript.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/Utf8.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::MakeRandomContent;

// Main holds texts, two sized binaries (one below and one above the delete-delta limit),
// empty folders, and files at revision 2; Child branches from Main after c2.
const char* const kEditDeleteHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z c1\n"
    "  add src/a.txt \"alpha\"\n"
    "  add src/b.bin random:2000:3\n"
    "  add src/tiny.txt \"a\"\n"
    "  add doc/readme.txt \"read me\"\n"
    "  add sized/d400 random:400000:1\n"
    "  add sized/d600 random:600000:2\n"
    "  add chain.bin random:3000:9\n"
    "  add full/f.txt \"f\"\n"
    "  folder empty\n"
    "  folder outer/inner\n"
    "end\n"
    "change Main alice 2024-01-02T00:00:00Z c2\n"
    "  edit src/tiny.txt \"b\"\n"
    "  edit src/b.bin random:2000:4\n"
    "end\n"
    "stream Child base Main\n";

constexpr const char* kText = "text/plain";
constexpr const char* kBinary = "application/octet-stream";
// Bits of a revision's Options that tell how its content is stored. The store can set further bits
// beside them, so a test either masks with these or adds the store's options to the expected
// value.
constexpr std::uint32_t kFullText = 0x2;
constexpr std::uint32_t kReverseDelta = 0x4;
constexpr std::uint32_t kForwardDelta = 0x8;

TSha1 Sha1Of(const std::string& content) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return hash.Finish();
}

VCM::CByteBuffer BufferOf(const std::string& content) {
  VCM::CByteBuffer buffer;
  buffer.SetData(content.data(), static_cast<std::uint32_t>(content.size()));
  return buffer;
}

// The kit's delta that rebuilds `target` from `reference`.
std::string DeltaOf(const std::string& reference, const std::string& target) {
  return KORVAN::Test::CRepositoryBuilder::KitDeltas()(reference, target).value();
}

// The fixture owns the one open submit, so its transaction stays open between the steps of a test.
// The lookup helpers read outside that transaction, except FindRevision when it is given one, so
// they show a submit's work only after Commit.
class SubmitEditDeleteTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kEditDeleteHistory);
  }
  // Some tests leave their submit uncommitted. The sequence was given the view and the connection,
  // so it has to go before the base class tears those down.
  void TearDown() override {
    m_sequence.reset();
    BuiltRepositoryTest::TearDown();
  }

  // A submit begun on the stream in a transaction of its own (the sequence's).
  CSubmitSequence& Begin(const std::string& stream,
                         std::uint32_t mode = CSubmitSequence::kModeDirect) {
    // Replaces any earlier sequence. The reference returned is good only until Commit, which
    // destroys the object.
    m_sequence = std::make_unique<CSubmitSequence>(m_view, &m_handler, nullptr, m_connection.get(),
                                                   false, false);
    m_sequence->Mode = mode;
    // Begin answers true when it fails, hence EXPECT_FALSE.
    EXPECT_FALSE(m_sequence->Begin("work", Stream(stream).ID, 0, stream, VCM::TIdentity(),
                                   VCM::CFilePath(), VCM::MakeDateTime(1700000000), "", 0,
                                   CArray<std::uint32_t>()));
    // Forgets what beginning the submit reported, so that tests count only what their items cause.
    m_handler.Failures.clear();
    m_recorder->Calls.clear();
    return *m_sequence;
  }
  // Commits the submit and answers its change's RefNo.
  std::uint32_t Commit() {
    // Starts as true, so the check below passes only if the sequence itself reports that the
    // change has content.
    bool empty = true;
    EXPECT_TRUE(m_sequence->Commit(true, &empty));
    EXPECT_FALSE(empty);
    m_sequence->Finish();
    // Has to be read before the reset destroys the sequence; for the same reason a test reads the
    // change id and item numbers before it calls Commit.
    const std::uint32_t refNo = m_sequence->Change.RefNo;
    m_sequence.reset();
    return refNo;
  }

  // Sends the three steps of an edit with the whole content as one chunk, stopping at the first
  // that fails. The hash goes ahead with the start, before any content. An empty renameTo is
  // passed on as an empty path.
  bool Edit(CSubmitSequence& sequence, const std::string& path, const std::string& content,
            const std::string& type = kText, const std::string& renameTo = "",
            bool reinstate = false, std::uint32_t clientRevision = 0, bool* touched = nullptr) {
    const TSha1 hash = Sha1Of(content);
    if (!sequence.EditFileStart(clientRevision, Path(path),
                                renameTo.empty() ? VCM::CFilePath() : Path(renameTo), &hash,
                                VCM::MakeDateTime(1700000000), type, CArray<VCM::TIntegration>(),
                                reinstate, false, false, touched))
      return false;
    return sequence.EditFileData(BufferOf(content)) && sequence.EditFileEnd(nullptr);
  }
  bool Delete(CSubmitSequence& sequence, const std::string& path, std::uint32_t clientRevision = 0,
              bool* touched = nullptr) {
    return sequence.DeleteFile(Path(path), clientRevision, CArray<VCM::TIntegration>(), touched);
  }

  // Resolves the path as the stream sees it now. Tests that go on to delete the file take its id
  // first and use that id to find its revisions afterwards.
  std::uint32_t FileId(const std::string& stream, const std::string& path, bool deleted = false) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    bool permitted = false;
    return m_view->GetFileRevision(folders, folderRevisions, file, revision, Path(path),
                                   Stream(stream).ID, 0, 0, deleted, permitted, false);
  }
  // The folder's revision as the stream sees it now.
  VDB::TFolderRevRecord Folder(const std::string& stream, const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    EXPECT_NE(m_view->GetFolderRevision(folders, folderRevisions, folder, revision, Path(path),
                                        Stream(stream).ID, 0, true, false, false, false, nullptr,
                                        permissions),
              0u)
        << path;
    return revision;
  }
  // Asks only whether the name is in the listing; the id found with it is dropped.
  static bool Lists(VCM::CDirectoryData& listing, const std::string& name) {
    std::uint32_t id = 0;
    return listing.Find(name, id);
  }
  // The stored revision record, read in the transaction given (or none).
  bool FindRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                    VDB::TFileRevRecord& record, VDB::CTransaction* transaction = nullptr) {
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, transaction);
    // Callers reuse one record for several lookups, so it is emptied before the three key fields
    // are set. To see revisions a submit has written but not committed, pass the sequence's
    // transaction.
    record = VDB::TFileRevRecord();
    record.ID = fileId;
    record.StreamID = streamId;
    record.Revision = revision;
    return revisions.GetEqual(record);
  }
  std::uint32_t OptionsOf(std::uint32_t fileId, const std::string& stream, std::uint32_t revision) {
    VDB::TFileRevRecord record;
    EXPECT_TRUE(FindRevision(fileId, Stream(stream).ID, revision, record)) << revision;
    return record.Options;
  }
  // Revision `revision` as the stream sees it, rebuilt and hash-checked by the repository.
  std::string Content(std::uint32_t fileId, const std::string& stream, std::uint32_t revision) {
    VDB::CIterator files(m_repository->GetFileTable(), 0);
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRecord file;
    file.ID = fileId;
    EXPECT_TRUE(files.GetEqual(file));
    VDB::TStreamRecord streamRecord;
    EXPECT_TRUE(m_repository->FindStream(Stream(stream).ID, streamRecord));
    std::unique_ptr<VFH::CReadStream> read =
        m_repository->OpenRevisionStream(file, streamRecord, revision, revisions);
    // A revision that cannot be opened yields a text that matches no expected content, so the
    // comparison fails instead of a null stream being read.
    if (!read) return "<unreadable>";
    VCM::CByteBuffer bytes;
    bytes.AppendFromStream(*read, 0);
    // Built with an explicit length, because random content can hold zero bytes.
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
  }
  std::vector<std::uint32_t> EventRows() const {
    std::vector<std::uint32_t> rows;
    for (const TEventCall& call : ReportedEvents()) rows.push_back(call.Row);
    return rows;
  }
  std::vector<SubmitFailureKind> FailureKinds() const {
    std::vector<SubmitFailureKind> kinds;
    for (const TSubmitFailure& failure : m_handler.Failures) kinds.push_back(failure.Kind);
    return kinds;
  }
  // The change item as stored.
  VDB::TChangeItemRecord StoredItem(std::uint32_t changeId, std::uint32_t item) {
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0);
    VDB::TChangeItemRecord record;
    record.ChangeID = changeId;
    record.Item = item;
    EXPECT_TRUE(items.GetEqual(record));
    return record;
  }
  // A property that is missing fails the test and gives 0.
  static std::uint32_t Prop(const VDB::TChangeItemRecord& item, std::uint16_t id) {
    std::uint32_t value = 0;
    EXPECT_TRUE(item.Props.GetUInt32(id, value)) << id;
    return value;
  }

  CRecordingHandler m_handler;
  std::unique_ptr<CSubmitSequence> m_sequence;
};

// ---- deletes ----

TEST_P(SubmitEditDeleteTest, DeletingAFileKeepsItsHistoryWithADeleteDeltaBelowTheLimit) {
  const std::uint32_t store = m_repository->GetRevisionStoreOptions();
  // The contents are generated again from the size and seed in the build script, so
  // random:400000:1 is MakeRandomContent(400000, 1). The two sizes lie on either side of the limit
  // for a delete delta.
  struct Case {
    const char* Name;
    std::string Content;
    bool Delta;
  } const cases[] = {{"d400", MakeRandomContent(400000, 1), true},
                     {"d600", MakeRandomContent(600000, 2), false}};
  std::vector<std::uint32_t> ids;
  CSubmitSequence& sequence = Begin("Main");
  for (const Case& c : cases) {
    ids.push_back(FileId("Main", std::string("sized/") + c.Name));
    ASSERT_TRUE(Delete(sequence, std::string("sized/") + c.Name)) << c.Name;
  }
  const std::uint32_t changeId = sequence.Change.ID;
  // After the two deletes the sequence still holds the number of the last item, so one less is the
  // first: if it holds 2, the items are 1 and 2, matching the indexes 0 and 1 of the loop below.
  const std::uint32_t firstItem = sequence.ChangeItem.Item - 1;
  const std::uint32_t refNo = Commit();

  VDB::TFolderRevRecord folder = Folder("Main", "sized");
  EXPECT_EQ(folder.ChangeRef, refNo);
  for (std::size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    // Revision 1 was the head until the delete. The smaller file's is turned into a reverse delta,
    // while the larger file's keeps its full text.
    const std::uint32_t previous = OptionsOf(ids[i], "Main", 1);
    EXPECT_EQ((previous & kReverseDelta) != 0, c.Delta);
    EXPECT_EQ((previous & kFullText) != 0, !c.Delta);
    // The delete records a revision 2 that holds the full text itself, whichever way revision 1 is
    // kept.
    EXPECT_EQ(OptionsOf(ids[i], "Main", 2), store | kFullText);
    // Both revisions must rebuild to the same bytes, since a delete changes no content. Comparing
    // inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of bytes.
    EXPECT_TRUE(Content(ids[i], "Main", 1) == c.Content);
    EXPECT_TRUE(Content(ids[i], "Main", 2) == c.Content);
    // The name moves from one listing of the folder to the other, so the deleted file can still be
    // found.
    EXPECT_FALSE(Lists(folder.Files, c.Name));
    EXPECT_TRUE(Lists(folder.DeletedFiles, c.Name));
    const VDB::TChangeItemRecord item =
        StoredItem(changeId, firstItem + static_cast<std::uint32_t>(i));
    EXPECT_EQ(item.Type, 3);
    EXPECT_EQ(item.FileID, ids[i]);
    EXPECT_EQ(Prop(item, 1), 1u);
    EXPECT_EQ(Prop(item, 2), 2u);
  }
}

TEST_P(SubmitEditDeleteTest, FileDeleteChecksLeaveTheItemOpenForTheNext) {
  struct Case {
    const char* Path;
    std::uint32_t ClientRevision;
    SubmitFailureKind Kind;
    std::uint32_t Event;
  } const cases[] = {
      {"nope/x.txt", 0, SubmitFailureKind::ParentFolderMissing, VSM::Event::E0411},
      {"src/nope.txt", 0, SubmitFailureKind::FileMissing, VSM::Event::E0410},
      {"src/a.txt", 7, SubmitFailureKind::OutOfDate, VSM::Event::E0409},
  };
  CSubmitSequence& sequence = Begin("Main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    m_handler.Failures.clear();
    m_recorder->Calls.clear();
    // Starts as true, so the check below proves that the delete set it to false: a refused item
    // has touched nothing.
    bool touched = true;
    EXPECT_FALSE(Delete(sequence, c.Path, c.ClientRevision, &touched));
    EXPECT_FALSE(touched);
    // Idle, not failed: a refusal by these checks leaves the sequence usable, which the delete
    // after the loop depends on.
    EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
    EXPECT_EQ(FailureKinds(), std::vector<SubmitFailureKind>{c.Kind});
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
  }
  // The loop clears the failures for each case, so the last one is from src/a.txt, where the
  // client named revision 7 and the head is 1.
  EXPECT_EQ(m_handler.Failures.back().ClientRevision, 7u);
  EXPECT_EQ(m_handler.Failures.back().HeadRevision, 1u);
  EXPECT_EQ(ReportedEvents().back().P1, "\\src\\a.txt");
  bool touched = false;
  // The same file in the same submit, now with the client at head revision 1, goes through.
  // Deletes elsewhere pass 0 and are not held to be out of date.
  EXPECT_TRUE(Delete(sequence, "src/a.txt", 1, &touched));
  EXPECT_TRUE(touched);
}

// A store that gives no write stream for the delete delta fails the item before the previous
// head gives up its full text, and no revision is recorded.
TEST_P(SubmitEditDeleteTest, AStoreThatRefusesTheDeleteDeltaFailsTheItemAndRecordsNothing) {
  const std::uint32_t id = FileId("Main", "src/a.txt");
  CSubmitSequence& sequence = Begin("Main");
  // Closed only after Begin, so that starting the submit is unaffected and the failure comes when
  // the delete writes its delta. The file holds five bytes, well below the delta limit.
  m_repository->GetRevDeltaTable()->Close();
  bool touched = false;
  EXPECT_FALSE(Delete(sequence, "src/a.txt", 0, &touched));
  // Unlike a refusal by the checks, this failure comes after the item has begun its work, so
  // touched is true and the state below is failed rather than idle.
  EXPECT_TRUE(touched);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0023});
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
  VDB::TFileRevRecord record;
  // Nothing has been committed, so the revisions are read in the sequence's own transaction; a
  // read outside it could not show what the failed item had written.
  ASSERT_TRUE(FindRevision(id, Stream("Main").ID, 1, record, sequence.Transaction));
  // Both storage bits are masked and only the full text bit may remain: revision 1 must not have
  // become a delta without the delta being stored.
  EXPECT_EQ(record.Options & (kFullText | kReverseDelta), kFullText);
  EXPECT_FALSE(FindRevision(id, Stream("Main").ID, 2, record, sequence.Transaction));
  // Every later item fails at once, without an event.
  EXPECT_FALSE(Delete(sequence, "src/tiny.txt"));
  // Still the one event from the first failure.
  EXPECT_EQ(EventRows().size(), 1u);
}

// The folder src is refused for its files and outer for its subfolder; both give the same failure
// kind, and only the event tells them apart. A missing folder is likewise told from a missing
// parent.
TEST_P(SubmitEditDeleteTest, OnlyAFolderWithoutFilesAndSubFoldersIsDeleted) {
  struct Case {
    const char* Path;
    SubmitFailureKind Kind;
    std::uint32_t Event;
  } const cases[] = {
      {"src", SubmitFailureKind::FolderNotEmpty, VSM::Event::E0638},
      {"outer", SubmitFailureKind::FolderNotEmpty, VSM::Event::E0639},
      {"nope", SubmitFailureKind::FolderMissing, VSM::Event::E0415},
      {"nope/deeper", SubmitFailureKind::ParentFolderMissing, VSM::Event::E0416},
  };
  CSubmitSequence& sequence = Begin("Main");
  std::uint32_t excluded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    m_handler.Failures.clear();
    m_recorder->Calls.clear();
    EXPECT_FALSE(sequence.DeleteFolder(Path(c.Path), excluded, nullptr));
    EXPECT_EQ(FailureKinds(), std::vector<SubmitFailureKind>{c.Kind});
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
  }
  // A folder whose files this change deleted holds only deleted files.
  ASSERT_TRUE(Delete(sequence, "full/f.txt"));
  ASSERT_TRUE(sequence.DeleteFolder(Path("full"), excluded, nullptr));
  ASSERT_TRUE(sequence.DeleteFolder(Path("outer/inner"), excluded, nullptr));
  const std::uint32_t changeId = sequence.Change.ID;
  // The number of the last item, which is the delete of outer/inner.
  const std::uint32_t item = sequence.ChangeItem.Item;
  const std::uint32_t refNo = Commit();
  VDB::TFolderRevRecord root = Folder("Main", "");
  EXPECT_EQ(root.ChangeRef, refNo);
  EXPECT_FALSE(Lists(root.SubFolders, "full"));
  EXPECT_TRUE(Lists(root.DeletedSubFolders, "full"));
  // The folder outer stays, with inner now among its deleted subfolders.
  VDB::TFolderRevRecord outer = Folder("Main", "outer");
  EXPECT_TRUE(Lists(outer.DeletedSubFolders, "inner"));
  // Type 4 marks a folder delete, where a file delete is stored as type 3.
  EXPECT_EQ(StoredItem(changeId, item).Type, 4);
  EXPECT_EQ(StoredItem(changeId, item).Path.ToWindowsString(), "\\outer\\inner");
}

// A folder the stream sees through its base gets the stream's own copy of the listing
// (revision 1, at the stream's creation) and then the change's revision 2.
TEST_P(SubmitEditDeleteTest, AnInheritedFolderGetsRevisionsOneAndTwo) {
  const VDB::TStreamRecord child = Stream("Child");
  CSubmitSequence& sequence = Begin("Child");
  std::uint32_t excluded = 0;
  ASSERT_TRUE(sequence.DeleteFolder(Path("empty"), excluded, nullptr));
  const std::uint32_t refNo = Commit();

  VDB::TFolderRevRecord root = Folder("Child", "");
  EXPECT_EQ(root.Stream, child.ID);
  // One delete makes two revisions here, because Child had no revision of its own for the root
  // folder.
  EXPECT_EQ(root.Revision, 2u);
  EXPECT_EQ(root.ChangeRef, refNo);
  EXPECT_TRUE(Lists(root.DeletedSubFolders, "empty"));
  EXPECT_FALSE(Lists(root.SubFolders, "empty"));
  VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
  VDB::TFolderRevRecord first;
  first.ID = root.ID;
  first.Stream = child.ID;
  first.Revision = 1;
  // Revision 1 is looked up under Child's id, which shows that the copy belongs to Child and not
  // to Main.
  ASSERT_TRUE(revisions.GetEqual(first));
  EXPECT_EQ(first.ChangeRef, child.GetCreateChangeRefNo());
  // The copy shows the listing as it was before the delete, so the folder is still among its
  // subfolders.
  EXPECT_TRUE(Lists(first.SubFolders, "empty"));
  // The base stream still sees its folder.
  VDB::TFolderRevRecord mainRoot = Folder("Main", "");
  EXPECT_TRUE(Lists(mainRoot.SubFolders, "empty"));
}

// TEST_P bodies run only when the suite is instantiated, so without this line none of the tests
// above would run.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitEditDeleteTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
