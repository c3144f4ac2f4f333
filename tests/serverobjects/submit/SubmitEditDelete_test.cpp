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

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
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
// empty folders, and files at revision 2; Child branches from Main after c3. Other is a line of
// its own whose "dst" holds what Main's "lib" lacks; its "dst2" is to become a copy of Main's
// "lib2".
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
    "  folder lib/inner\n"
    "end\n"
    "change Main alice 2024-01-02T00:00:00Z c2\n"
    "  edit src/tiny.txt \"b\"\n"
    "  edit src/b.bin random:2000:4\n"
    "end\n"
    "change Main alice 2024-01-02T12:00:00Z c3\n"
    "  add lib2/one.txt \"one\"\n"
    "  add lib2/same.txt \"same\"\n"
    "  add lib2/sub/two.txt \"two\"\n"
    "end\n"
    "stream Child base Main\n"
    "stream Other\n"
    "change Other alice 2024-01-03T00:00:00Z o1\n"
    "  add dst/old/x.txt \"x\"\n"
    "  add dst/y.txt \"y\"\n"
    "  add dst2/one.txt \"old one\"\n"
    "  add dst2/same.txt \"same\"\n"
    "end\n";

// Fixture for the submit tests. Every test gets the history above built afresh, drives one submit
// at a time through m_sequence, and then reads the stored rows back through the helpers. Most
// reads come after Commit. A test that looks at a submit still open has to pass
// sequence.Transaction to the iterator it reads with.
class SubmitEditDeleteTest : public BuiltRepositoryTest {
 protected:
  static constexpr const char* kText = "text/plain";
  static constexpr const char* kBinary = "application/octet-stream";
  // Bits of a revision record's Options. Tests mostly mask them, because the store's own option
  // bits can sit in the same word: a deletion's new revision, for instance, is expected to hold
  // store | kFullText.
  static constexpr std::uint32_t kFullText = 0x2;
  static constexpr std::uint32_t kReverseDelta = 0x4;
  static constexpr std::uint32_t kForwardDelta = 0x8;

  // Gives the hash an edit announces at its start. It has to be the hash of the finished text,
  // even when the bytes uploaded are a delta, since EditFileEnd checks the rebuilt content and not
  // the upload.
  static TSha1 Sha1Of(const std::string& content) {
    VCM::CSHA1Hash hash;
    hash.Reset();
    hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return hash.Finish();
  }

  static VCM::CByteBuffer BufferOf(const std::string& content) {
    VCM::CByteBuffer buffer;
    buffer.SetData(content.data(), static_cast<std::uint32_t>(content.size()));
    return buffer;
  }

  // The kit's delta that rebuilds `target` from `reference`.
  static std::string DeltaOf(const std::string& reference, const std::string& target) {
    return KORVAN::Test::CRepositoryBuilder::KitDeltas()(reference, target).value();
  }

  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kEditDeleteHistory);
  }
  // The sequence holds plain pointers to the view, the handler and the connection, so it goes
  // before the base class takes those down. This also drops a submit that a test left uncommitted.
  void TearDown() override {
    m_sequence.reset();
    BuiltRepositoryTest::TearDown();
  }

  // A submit begun on the stream in a transaction of its own (the sequence's).
  CSubmitSequence& Begin(const std::string& stream,
                         std::uint32_t mode = CSubmitSequence::kModeDirect) {
    // The assignment builds the new sequence before it destroys the old one, so two submits would
    // overlap if one were still held. Commit resets the pointer for this reason, and a test that
    // abandons a submit resets it by hand before the next Begin.
    m_sequence = std::make_unique<CSubmitSequence>(m_view, &m_handler, nullptr, m_connection.get(),
                                                   false, false);
    m_sequence->Mode = mode;
    // False is the good answer here, the reverse of the item methods, where true means success.
    EXPECT_FALSE(m_sequence->Begin("work", Stream(stream).ID, 0, stream, VCM::TIdentity(),
                                   VCM::CFilePath(), VCM::MakeDateTime(1700000000), "", 0,
                                   CArray<std::uint32_t>()));
    // Whatever starting the submit reported is dropped, so tests can compare the failures and
    // events of their own items with exact lists. The reference returned is good only until Commit
    // or a reset of m_sequence.
    m_handler.Failures.clear();
    m_recorder->Calls.clear();
    return *m_sequence;
  }
  // Commits the submit and answers its change's RefNo.
  std::uint32_t Commit() {
    // Starts as true so that a Commit which never writes the flag is caught by the check below.
    bool empty = true;
    EXPECT_TRUE(m_sequence->Commit(true, &empty));
    EXPECT_FALSE(empty);
    m_sequence->Finish();
    // Read after Commit but before the reset, which destroys the change along with its sequence.
    // For the same reason tests copy Change.ID and ChangeItem.Item before they call Commit.
    const std::uint32_t refNo = m_sequence->Change.RefNo;
    m_sequence.reset();
    return refNo;
  }

  // Sends a whole edit as one full-text upload: start, a single block of data, end. A failing step
  // ends it at once and the later ones are not called. `touched` is filled by the start alone. A
  // client revision of 0 passes the out-of-date check whatever the head is, so most tests leave it
  // at that.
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

  // Answers the file's ID, or 0 when the stream sees no such file. With `deleted` left false a
  // deleted file counts as missing, so a test that deletes or renames a file looks its ID up
  // first.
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
    // A missing folder is reported with its path, and the test goes on with whatever the record
    // then holds. The fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_NE(m_view->GetFolderRevision(folders, folderRevisions, folder, revision, Path(path),
                                        Stream(stream).ID, 0, true, false, false, false, nullptr,
                                        permissions),
              0u)
        << path;
    return revision;
  }
  // Looks for the name in one of a folder revision's four lists: live or deleted files, live or
  // deleted sub-folders. Deleting an entry moves it from the live list to the deleted one, so
  // tests usually check both.
  static bool Lists(VCM::CDirectoryData listing, const std::string& name) {
    std::uint32_t id = 0;
    return listing.Find(name, id);
  }
  // The stored revision record, read in the transaction given (or none).
  bool FindRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                    VDB::TFileRevRecord& record, VDB::CTransaction* transaction = nullptr) {
    // File, stream and revision together form the key. The record is blanked first so that nothing
    // from an earlier lookup remains in it. Given a submit's transaction, the lookup also sees
    // rows that submit has written but not committed.
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, transaction);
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
    // Goes through the repository's own reader, so a revision stored as a reverse delta is rebuilt
    // from its neighbours. Reading an old revision therefore also proves that the chain it depends
    // on is intact.
    VDB::CIterator files(m_repository->GetFileTable(), 0);
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRecord file;
    file.ID = fileId;
    EXPECT_TRUE(files.GetEqual(file));
    VDB::TStreamRecord streamRecord;
    EXPECT_TRUE(m_repository->FindStream(Stream(stream).ID, streamRecord));
    std::unique_ptr<VFH::CReadStream> read =
        m_repository->OpenRevisionStream(file, streamRecord, revision, revisions);
    // A text no test expects, so an unreadable revision shows up as a failed comparison and not as
    // a crash on a null stream.
    if (!read) return "<unreadable>";
    VCM::CByteBuffer bytes;
    bytes.AppendFromStream(*read, 0);
    return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
  }
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }
  std::vector<SubmitFailureKind> FailureKinds() const {
    std::vector<SubmitFailureKind> kinds;
    for (const TSubmitFailure& failure : m_handler.Failures) kinds.push_back(failure.Kind);
    return kinds;
  }
  // The change item as stored.
  VDB::TChangeItemRecord StoredItem(std::uint32_t changeId, std::uint32_t item) {
    // Items are keyed by their change's ID and their number within that change.
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0);
    VDB::TChangeItemRecord record;
    record.ChangeID = changeId;
    record.Item = item;
    EXPECT_TRUE(items.GetEqual(record));
    return record;
  }
  // A missing property fails the test and gives 0. For a file that goes from revision 1 to 2, the
  // tests expect property 1 to hold 1 and property 2 to hold 2.
  static std::uint32_t Prop(const VDB::TChangeItemRecord& item, std::uint16_t id) {
    std::uint32_t value = 0;
    EXPECT_TRUE(item.Props.GetUInt32(id, value)) << id;
    return value;
  }

  // Declared before m_sequence so that it outlives it: members are destroyed in reverse order, and
  // the sequence keeps a pointer to the handler.
  CRecordingHandler m_handler;
  std::unique_ptr<CSubmitSequence> m_sequence;
};

// ---- deletes ----

TEST_P(SubmitEditDeleteTest, DeletingAFileKeepsItsHistoryWithADeleteDeltaBelowTheLimit) {
  // A deletion adds a revision of its own, with the full text. For d400 (400000 bytes) revision 1
  // then shrinks to a reverse delta against revision 2; for d600 (600000 bytes) both keep full
  // texts. The store's options are asked for because the test runs on more than one back end.
  const std::uint32_t store = m_repository->GetRevisionStoreOptions();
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
  // ChangeItem.Item is the number of the latest item. After two deletions the first one is
  // therefore one lower, and case i is stored under firstItem + i.
  const std::uint32_t firstItem = sequence.ChangeItem.Item - 1;
  const std::uint32_t refNo = Commit();

  VDB::TFolderRevRecord folder = Folder("Main", "sized");
  EXPECT_EQ(folder.ChangeRef, refNo);
  for (std::size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    const std::uint32_t previous = OptionsOf(ids[i], "Main", 1);
    // The two checks together demand exactly one form: a reverse delta without full text for d400,
    // a full text without delta for d600.
    EXPECT_EQ((previous & kReverseDelta) != 0, c.Delta);
    EXPECT_EQ((previous & kFullText) != 0, !c.Delta);
    EXPECT_EQ(OptionsOf(ids[i], "Main", 2), store | kFullText);
    // Compared with == inside EXPECT_TRUE so that a failure does not print hundreds of thousands
    // of random bytes.
    EXPECT_TRUE(Content(ids[i], "Main", 1) == c.Content);
    EXPECT_TRUE(Content(ids[i], "Main", 2) == c.Content);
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

// These checks run before anything is written, so a refused deletion leaves the submit usable: the
// item returns to idle, `touched` becomes false, and the same sequence can then delete src/a.txt.
// Compare the next test, where a failure after writing began ends the submit.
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
    // Set to the opposite of what is expected, so that the call has to write false itself.
    bool touched = true;
    EXPECT_FALSE(Delete(sequence, c.Path, c.ClientRevision, &touched));
    EXPECT_FALSE(touched);
    EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
    EXPECT_EQ(FailureKinds(), std::vector<SubmitFailureKind>{c.Kind});
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
  }
  // The lists are cleared at the top of each round, so the last case's report is still there: the
  // client claimed revision 7 while the head is 1.
  EXPECT_EQ(m_handler.Failures.back().ClientRevision, 7u);
  EXPECT_EQ(m_handler.Failures.back().HeadRevision, 1u);
  EXPECT_EQ(ReportedEvents().back().P1, "\\src\\a.txt");
  bool touched = false;
  // Client revision 1 equals the head, so the check that refused 7 lets this one through.
  EXPECT_TRUE(Delete(sequence, "src/a.txt", 1, &touched));
  EXPECT_TRUE(touched);
}

// A store that gives no write stream for the delete delta fails the item before the previous
// head gives up its full text, and no revision is recorded.
TEST_P(SubmitEditDeleteTest, AStoreThatRefusesTheDeleteDeltaFailsTheItemAndRecordsNothing) {
  const std::uint32_t id = FileId("Main", "src/a.txt");
  CSubmitSequence& sequence = Begin("Main");
  // Closed only after Begin, so the submit starts normally and the deletion is the first to need
  // the table. The text is small enough for a delete delta, which is what leads the deletion
  // there.
  m_repository->GetRevDeltaTable()->Close();
  bool touched = false;
  EXPECT_FALSE(Delete(sequence, "src/a.txt", 0, &touched));
  // True although the deletion failed: it had got past its checks, so the submit can no longer go
  // on as if the item had not been tried.
  EXPECT_TRUE(touched);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0023});
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
  VDB::TFileRevRecord record;
  // Read inside the submit's own transaction, where a half-finished deletion would be visible.
  // Revision 1 must still hold its full text, as it would be unreadable if that were given up with
  // no delta stored, and revision 2 must not exist.
  ASSERT_TRUE(FindRevision(id, Stream("Main").ID, 1, record, sequence.Transaction));
  EXPECT_EQ(record.Options & (kFullText | kReverseDelta), kFullText);
  EXPECT_FALSE(FindRevision(id, Stream("Main").ID, 2, record, sequence.Transaction));
  // Every later item fails at once, without an event.
  EXPECT_FALSE(Delete(sequence, "src/tiny.txt"));
  EXPECT_EQ(EventRows().size(), 1u);
}

// The failure kind is the same for "src", which holds files, and "outer", which holds only a
// sub-folder; the event alone tells them apart. As with files, these refusals leave the item idle,
// so the deletions further down run in the same submit.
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
  // f.txt was deleted a moment ago and is not committed yet, so the emptiness check has to look at
  // the folder as this submit has changed it.
  ASSERT_TRUE(sequence.DeleteFolder(Path("full"), excluded, nullptr));
  ASSERT_TRUE(sequence.DeleteFolder(Path("outer/inner"), excluded, nullptr));
  const std::uint32_t changeId = sequence.Change.ID;
  const std::uint32_t item = sequence.ChangeItem.Item;
  const std::uint32_t refNo = Commit();
  // Deleting a folder revises its parent, which lists it. "full" hangs directly under the root, so
  // the root gets a revision from this change; for outer/inner it is "outer".
  VDB::TFolderRevRecord root = Folder("Main", "");
  EXPECT_EQ(root.ChangeRef, refNo);
  EXPECT_FALSE(Lists(root.SubFolders, "full"));
  EXPECT_TRUE(Lists(root.DeletedSubFolders, "full"));
  VDB::TFolderRevRecord outer = Folder("Main", "outer");
  EXPECT_TRUE(Lists(outer.DeletedSubFolders, "inner"));
  EXPECT_EQ(StoredItem(changeId, item).Type, 4);
  EXPECT_EQ(StoredItem(changeId, item).Path.ToWindowsString(), "\\outer\\inner");
}

// A folder the stream sees through its base gets the stream's own copy of the listing
// (revision 1, at the stream's creation) and then the change's revision 2.
TEST_P(SubmitEditDeleteTest, AnInheritedFolderGetsRevisionsOneAndTwo) {
  // Child has no folder revisions of its own at first and sees Main's root. Deleting "empty" must
  // not change Main's listing, so Child needs its own copy before it can record the difference.
  const VDB::TStreamRecord child = Stream("Child");
  CSubmitSequence& sequence = Begin("Child");
  std::uint32_t excluded = 0;
  ASSERT_TRUE(sequence.DeleteFolder(Path("empty"), excluded, nullptr));
  const std::uint32_t refNo = Commit();

  VDB::TFolderRevRecord root = Folder("Child", "");
  // The root now comes from Child itself and no longer through its base.
  EXPECT_EQ(root.Stream, child.ID);
  EXPECT_EQ(root.Revision, 2u);
  EXPECT_EQ(root.ChangeRef, refNo);
  EXPECT_TRUE(Lists(root.DeletedSubFolders, "empty"));
  EXPECT_FALSE(Lists(root.SubFolders, "empty"));
  VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
  VDB::TFolderRevRecord first;
  first.ID = root.ID;
  first.Stream = child.ID;
  first.Revision = 1;
  ASSERT_TRUE(revisions.GetEqual(first));
  // Revision 1 belongs to the change at which Child was created and still lists "empty". A read of
  // Child at a point before this deletion therefore finds the folder.
  EXPECT_EQ(first.ChangeRef, child.GetCreateChangeRefNo());
  EXPECT_TRUE(Lists(first.SubFolders, "empty"));
  // The base stream still sees its folder.
  VDB::TFolderRevRecord mainRoot = Folder("Main", "");
  EXPECT_TRUE(Lists(mainRoot.SubFolders, "empty"));
}

// ---- edits ----

// One file edited 20 times: revisions 1, 9 and 17 keep their full texts, every other earlier
// revision becomes a reverse delta, the head is a full text, and every revision reads back.
TEST_P(SubmitEditDeleteTest, TwentyEditsMakeAReverseDeltaChainWithCheckpoints) {
  const std::uint32_t id = FileId("Main", "chain.bin");
  // The empty first entry shifts the rest, so texts[n] is the content of revision n. The second
  // entry equals what the history stored as revision 1.
  std::vector<std::string> texts = {"", MakeRandomContent(3000, 9)};
  for (std::uint32_t revision = 2; revision <= 20; ++revision) {
    std::string text = texts.back();
    // One byte changes per edit, each time at another place: byte 200 for revision 2, up to byte
    // 2000 for revision 20, all within the 3000. Neighbouring revisions thus differ very little
    // and a delta is always worth storing.
    text[revision * 100] = static_cast<char>(text[revision * 100] + 1);
    texts.push_back(text);
    CSubmitSequence& sequence = Begin("Main");
    ASSERT_TRUE(Edit(sequence, "chain.bin", text, kBinary)) << revision;
    Commit();
  }
  for (std::uint32_t revision = 1; revision <= 20; ++revision) {
    SCOPED_TRACE(revision);
    // A full text is kept every eight revisions, which limits the chain: revision 2 is rebuilt
    // from 9 through seven deltas, and 18 and 19 from the head. Revision 20 is full only because
    // it is the head.
    const bool full = revision == 1 || revision == 9 || revision == 17 || revision == 20;
    const std::uint32_t options = OptionsOf(id, "Main", revision);
    EXPECT_EQ(options & (kFullText | kReverseDelta), full ? kFullText : kReverseDelta);
    EXPECT_TRUE(Content(id, "Main", revision) == texts[revision]);
  }
}

TEST_P(SubmitEditDeleteTest, ADeltaNotWorthStoringLeavesTheFullText) {
  // Must equal what the second change of the history stored for src/b.bin, because revision 2 is
  // read back against it.
  const std::string b2 = MakeRandomContent(2000, 4);
  std::string b3 = b2;
  b3[10] = 'x';
  struct Case {
    const char* Path;
    std::string Before, After, Type;
    std::uint32_t PreviousOptions;
  } const cases[] = {
      // A one-byte text: no delta is below 100/75 of it.
      {"src/tiny.txt", "b", "c", kText, kFullText},
      {"src/b.bin", b2, b3, kBinary, kReverseDelta},
  };
  CSubmitSequence& sequence = Begin("Main");
  for (const Case& c : cases) ASSERT_TRUE(Edit(sequence, c.Path, c.After, c.Type)) << c.Path;
  Commit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::uint32_t id = FileId("Main", c.Path);
    // Both files were at revision 2, so that is the revision the edit may turn into a delta.
    // Changing one byte of 2000 gives a delta far smaller than the text; for the one-byte file the
    // delta would save nothing and revision 2 stays full.
    EXPECT_EQ(OptionsOf(id, "Main", 2) & (kFullText | kReverseDelta), c.PreviousOptions);
    EXPECT_TRUE(Content(id, "Main", 2) == c.Before);
    EXPECT_TRUE(Content(id, "Main", 3) == c.After);
  }
}

TEST_P(SubmitEditDeleteTest, AForwardDeltaUploadIsAppliedAndABadOneRefused) {
  const std::string before = "read me";
  const std::string after = "read me twice, read me";
  struct Case {
    const char* Name;
    std::string Upload;
    bool Applies;
  } const cases[] = {{"delta", DeltaOf(before, after), true},
                     {"damaged", "not a delta at all", false}};
  const std::uint32_t id = FileId("Main", "doc/readme.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSubmitSequence& sequence = Begin("Main");
    // The hash of the rebuilt text in both cases, not of the delta that is sent.
    const TSha1 hash = Sha1Of(after);
    ASSERT_TRUE(sequence.EditFileStart(0, Path("doc/readme.txt"), VCM::CFilePath(), &hash,
                                       VCM::MakeDateTime(1700000000), kText,
                                       CArray<VCM::TIntegration>(), false, false, true, nullptr));
    ASSERT_TRUE(sequence.EditFileData(BufferOf(c.Upload)));
    // The upload is applied to the previous text only here, so the damaged one still passes the
    // start and the data call. It runs against revision 2, which the first case committed.
    EXPECT_EQ(sequence.EditFileEnd(nullptr), c.Applies);
    if (!c.Applies) {
      EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0036});
      EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
      m_sequence.reset();
      continue;
    }
    Commit();
    // The new head keeps the full text as well as the delta it arrived as, so reading it does not
    // depend on revision 1.
    EXPECT_EQ(OptionsOf(id, "Main", 2) & (kFullText | kForwardDelta), kFullText | kForwardDelta);
    EXPECT_EQ(Content(id, "Main", 2), after);
    EXPECT_EQ(Content(id, "Main", 1), before);
  }
}

TEST_P(SubmitEditDeleteTest, AnUploadWithAnotherHashIsRefusedAndTheItemStaysOpen) {
  CSubmitSequence& sequence = Begin("Main");
  const TSha1 hash = Sha1Of("something else");
  ASSERT_TRUE(sequence.EditFileStart(0, Path("src/a.txt"), VCM::CFilePath(), &hash,
                                     VCM::MakeDateTime(1700000000), kText,
                                     CArray<VCM::TIntegration>(), false, false, false, nullptr));
  ASSERT_TRUE(sequence.EditFileData(BufferOf("alpha two")));
  EXPECT_FALSE(sequence.EditFileEnd(nullptr));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0459});
  // Unlike an unusable delta, a wrong hash leaves the edit open and does not fail the item.
  // Nothing has been recorded for the file at that point.
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFileEditOpen);
}

// A store that gives no write stream fails the edit's start; nothing is counted as done.
TEST_P(SubmitEditDeleteTest, AStoreThatRefusesTheUploadFailsTheEditStart) {
  struct Case {
    const char* Name;
    bool Forward;
  } const cases[] = {{"full text", false}, {"forward delta", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSubmitSequence& sequence = Begin("Main");
    (c.Forward ? m_repository->GetFwdDeltaTable() : m_repository->GetRevisionTable())->Close();
    // The table closed above is the one this kind of upload is written to: the forward-delta table
    // for a delta, the revision table for a full text.
    const TSha1 hash = Sha1Of("alpha two");
    bool touched = false;
    EXPECT_FALSE(sequence.EditFileStart(
        0, Path("src/a.txt"), VCM::CFilePath(), &hash, VCM::MakeDateTime(1700000000), kText,
        CArray<VCM::TIntegration>(), false, false, c.Forward, &touched));
    EXPECT_TRUE(touched);
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0023});
    EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
    // Ending the edit after a failed start must fail too, and the count below shows that it did
    // not record the file after all.
    EXPECT_FALSE(sequence.EditFileEnd(nullptr));
    EXPECT_EQ(sequence.FileItemCount, 0u);
    // The abandoned submit is dropped before the table is opened again, so the next case begins
    // with every table usable and no submit in progress.
    m_sequence.reset();
    ASSERT_TRUE((c.Forward ? m_repository->GetFwdDeltaTable() : m_repository->GetRevisionTable())
                    ->Open(c.Forward ? "fwddelta" : "revision"));
  }
}

// Content the integrated revision already holds is taken from there: the upload is dropped,
// and with it any reverse delta made from it, since the uploaded bytes are not the new text.
TEST_P(SubmitEditDeleteTest, AnEditWhoseContentIsStoredUnderItsIntegrationStoresNoUpload) {
  const std::string b1 = MakeRandomContent(2000, 3);
  const std::string b2 = MakeRandomContent(2000, 4);
  const std::uint32_t id = FileId("Main", "src/b.bin");
  // What the new revision looks like depends on the store. With store options set it is marked as
  // a full text without 0x10; with none its Options are exactly 0x10, so neither the full-text bit
  // nor a delta bit is set.
  const bool fragments = m_repository->GetRevisionStoreOptions() != 0;
  struct Case {
    const char* Name;
    std::string Upload;    // sent with the hash of revision 1's content
    std::uint32_t Listed;  // a revision the integration lists besides its base (0: none)
  } const cases[] = {{"the previous revision's bytes", b2, 0},
                     {"the same bytes", b1, 0},
                     {"no bytes", "", 0},
                     {"base and listed revision both holding it", "", 3}};
  // The head before the first case. Each case commits one more revision, so the four of them make
  // 3, 4, 5 and 6. The last case can list revision 3 because the first has by then stored b1's
  // content under it.
  std::uint32_t revision = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSubmitSequence& sequence = Begin("Main");
    CArray<VCM::TIntegration> integrations;
    VCM::TIntegration entry;
    entry.Stream = Stream("Main").ID;
    entry.File = id;
    entry.BaseRevision = 1;
    if (c.Listed != 0) entry.Revisions.Add(c.Listed);
    integrations.Add(entry);
    // Always the hash of revision 1's content. In the first case the upload is b2 and does not
    // match it, which would be refused for an ordinary edit; it is accepted here because base
    // revision 1 already holds the announced content.
    const TSha1 hash = Sha1Of(b1);
    ASSERT_TRUE(sequence.EditFileStart(0, Path("src/b.bin"), VCM::CFilePath(), &hash,
                                       VCM::MakeDateTime(1700000000), kBinary, integrations, false,
                                       false, false, nullptr));
    // With nothing to send, EditFileData is not called at all, and EditFileEnd has to manage with
    // the start alone.
    if (!c.Upload.empty()) {
      ASSERT_TRUE(sequence.EditFileData(BufferOf(c.Upload)));
    }
    ASSERT_TRUE(sequence.EditFileEnd(nullptr));
    Commit();
    ++revision;
    const std::uint32_t options = OptionsOf(id, "Main", revision);
    if (fragments) {
      EXPECT_EQ(options & (kFullText | 0x10), kFullText);
    } else {
      EXPECT_EQ(options, 0x10u);
    }
    EXPECT_TRUE(Content(id, "Main", revision) == b1);
    // The previous revision still reads back, whatever the upload held.
    EXPECT_TRUE(Content(id, "Main", revision - 1) == (revision - 1 == 2 ? b2 : b1));
  }
}

// ---- inherited heads ----

TEST_P(SubmitEditDeleteTest, DeletingAnInheritedFileWritesRevisionOneThenTheDelete) {
  // Child sees this file only through Main. The deletion first gives Child a revision 1 that
  // stands for the branch point, then records itself as revision 2, and leaves Main's rows as they
  // were.
  const std::uint32_t id = FileId("Main", "src/a.txt");
  const VDB::TStreamRecord child = Stream("Child");
  // Client revision 5 matches nothing, as Main's head is 1, yet the deletion is expected to go
  // through: the out-of-date check does not stop it while Child has no revision of its own.
  ASSERT_TRUE(Delete(Begin("Child"), "src/a.txt", 5));
  Commit();
  VDB::CIterator files(m_repository->GetFileTable(), 0);
  VDB::TFileRecord file;
  file.ID = id;
  ASSERT_TRUE(files.GetEqual(file));
  std::uint32_t headStream = 0, headRevision = 0;
  ASSERT_GE(file.FindStreamHead(child, headStream, headRevision), 0);
  EXPECT_EQ(headStream, child.ID);
  EXPECT_EQ(headRevision, 2u);
  VDB::TFileRevRecord first;
  ASSERT_TRUE(FindRevision(id, child.ID, 1, first));
  EXPECT_EQ(first.ChangeRef, child.GetCreateChangeRefNo());
  // Child's revision 1 names Main as its single integration, which ties the copy to the revision
  // it came from.
  ASSERT_EQ(first.Integrations.GetCount(), 1);
  EXPECT_EQ(first.Integrations[0].Stream, Stream("Main").ID);
  EXPECT_EQ(Content(id, "Child", 1), "alpha");
  EXPECT_EQ(Content(id, "Child", 2), "alpha");
  EXPECT_EQ(Content(id, "Main", 1), "alpha");
  // Main's revision must not become a reverse delta against a revision of Child, since Main's
  // readers still need its text.
  EXPECT_EQ(OptionsOf(id, "Main", 1) & kFullText, kFullText);
  EXPECT_FALSE(Lists(Folder("Child", "src").Files, "a.txt"));
  EXPECT_TRUE(Lists(Folder("Main", "src").Files, "a.txt"));
}

TEST_P(SubmitEditDeleteTest, EditingAnInheritedFileStartsFromTheBranchPoint) {
  const std::uint32_t id = FileId("Main", "src/a.txt");
  CSubmitSequence& sequence = Begin("Child");
  ASSERT_TRUE(Edit(sequence, "src/a.txt", "alpha in child"));
  const std::uint32_t changeId = sequence.Change.ID;
  const std::uint32_t item = sequence.ChangeItem.Item;
  Commit();
  const VDB::TChangeItemRecord stored = StoredItem(changeId, item);
  // The item counts in Child's own revisions: it goes from the branch-point copy, 1, to the edit,
  // 2, although Child had neither before this submit.
  EXPECT_EQ(Prop(stored, 1), 1u);
  EXPECT_EQ(Prop(stored, 2), 2u);
  EXPECT_EQ(Content(id, "Child", 1), "alpha");
  EXPECT_EQ(Content(id, "Child", 2), "alpha in child");
  EXPECT_EQ(Content(id, "Main", 1), "alpha");
}

// ---- renames, moves and reinstates ----

TEST_P(SubmitEditDeleteTest, ARenameRevisesItsFolderAndAMoveBothFolders) {
  // The IDs are taken under the old paths. Finding the same IDs under the new paths later proves
  // that a rename keeps the file and its history instead of deleting one file and adding another.
  const std::uint32_t a = FileId("Main", "src/a.txt");
  const std::uint32_t readme = FileId("Main", "doc/readme.txt");
  CSubmitSequence& sequence = Begin("Main");
  ASSERT_TRUE(Edit(sequence, "src/a.txt", "alpha", kText, "src/a2.txt"));
  const std::uint32_t changeId = sequence.Change.ID;
  // Copied before the second edit, which moves ChangeItem on to its own number.
  const std::uint32_t renameItem = sequence.ChangeItem.Item;
  ASSERT_TRUE(Edit(sequence, "doc/readme.txt", "read me", kText, "src/readme.txt"));
  const std::uint32_t refNo = Commit();

  VDB::TFolderRevRecord src = Folder("Main", "src");
  VDB::TFolderRevRecord doc = Folder("Main", "doc");
  EXPECT_EQ(src.ChangeRef, refNo);
  EXPECT_EQ(doc.ChangeRef, refNo);
  EXPECT_FALSE(Lists(src.Files, "a.txt"));
  EXPECT_FALSE(Lists(doc.Files, "readme.txt"));
  EXPECT_EQ(FileId("Main", "src/a2.txt"), a);
  EXPECT_EQ(FileId("Main", "src/readme.txt"), readme);
  EXPECT_EQ(StoredItem(changeId, renameItem).RenamePath.ToWindowsString(), "\\src\\a2.txt");
  // The content did not change, but the rename still made a revision 2, and it reads back in full.
  EXPECT_EQ(Content(a, "Main", 2), "alpha");
}

// A rename onto a name its destination lists is refused before anything is written; a change
// of letter case only is the file's own name.
TEST_P(SubmitEditDeleteTest, ARenameOntoAListedNameIsRefused) {
  // The folder lists "b.bin" and the rename asks for "B.bin", so the clash is found only if letter
  // case is ignored. The refusal comes early enough for the same submit to go on with the next
  // edit.
  CSubmitSequence& sequence = Begin("Main");
  bool touched = true;
  EXPECT_FALSE(Edit(sequence, "src/a.txt", "alpha", kText, "src/B.bin", false, 0, &touched));
  EXPECT_FALSE(touched);
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
  ASSERT_EQ(FailureKinds(), std::vector<SubmitFailureKind>{SubmitFailureKind::FileExists});
  EXPECT_EQ(m_handler.Failures[0].Path.ToWindowsString(), "\\src\\B.bin");
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0398});
  EXPECT_EQ(ReportedEvents()[0].P1, "\\src\\B.bin");
  ASSERT_TRUE(Edit(sequence, "src/a.txt", "alpha", kText, "src/A.txt"));
  Commit();
  VDB::TFolderRevRecord src = Folder("Main", "src");
  // Walks the whole list and counts, because a lookup by name could not tell one entry from two. A
  // total of 1 means the old "a.txt" was replaced by "A.txt" and not left beside it.
  std::uint32_t position = src.Files.GetFirst();
  int named = 0;
  for (std::string name; position != 0;) {
    std::uint32_t id = 0;
    src.Files.GetNext(position, name, id);
    named += VCM::CompareNoCase(name, "a.txt") == 0 ? 1 : 0;
  }
  EXPECT_EQ(named, 1);
}

// The history runs over three submits: revision 1 is "alpha", revision 2 is the deletion and keeps
// that text, and revision 3 is the reinstating edit. The ID stays the same throughout.
TEST_P(SubmitEditDeleteTest, AReinstateMovesTheEntryBackToFiles) {
  const std::uint32_t id = FileId("Main", "src/a.txt");
  ASSERT_TRUE(Delete(Begin("Main"), "src/a.txt"));
  Commit();
  EXPECT_EQ(FileId("Main", "src/a.txt"), 0u);
  ASSERT_TRUE(Edit(Begin("Main"), "src/a.txt", "alpha again", kText, "", true));
  const std::uint32_t refNo = Commit();
  VDB::TFolderRevRecord src = Folder("Main", "src");
  EXPECT_EQ(src.ChangeRef, refNo);
  EXPECT_TRUE(Lists(src.Files, "a.txt"));
  EXPECT_FALSE(Lists(src.DeletedFiles, "a.txt"));
  EXPECT_EQ(FileId("Main", "src/a.txt"), id);
  EXPECT_EQ(Content(id, "Main", 3), "alpha again");
  EXPECT_EQ(Content(id, "Main", 2), "alpha");
}

// ---- review variants ----

// The review start reports a missing folder or file as the direct start does, and fails the
// item, rather than answering success with nothing recorded.
TEST_P(SubmitEditDeleteTest, AReviewEditOfAMissingFileFails) {
  struct Case {
    const char* Path;
    SubmitFailureKind Kind;
    std::uint32_t Event;
  } const cases[] = {{"nope/x.txt", SubmitFailureKind::ParentFolderMissing, VSM::Event::E0405},
                     {"src/nope.txt", SubmitFailureKind::FileMissing, VSM::Event::E0404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // Each case needs a new submit, since here a missing file fails the item. The direct deletion
    // above goes back to idle in the same situation.
    CSubmitSequence& sequence = Begin("Main", CSubmitSequence::kModeReview);
    const TSha1 hash = Sha1Of("x");
    EXPECT_FALSE(sequence.ReviewEditFileStart(Path(c.Path), VCM::CFilePath(), 1, &hash,
                                              VCM::MakeDateTime(1700000000), kText,
                                              CArray<VCM::TIntegration>(), false, false));
    EXPECT_EQ(FailureKinds(), std::vector<SubmitFailureKind>{c.Kind});
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
    m_sequence.reset();
  }
}

TEST_P(SubmitEditDeleteTest, ReviewItemsAreRecordedInTheReview) {
  const std::uint32_t a = FileId("Main", "src/a.txt");
  const std::uint32_t tiny = FileId("Main", "src/tiny.txt");
  CSubmitSequence& sequence = Begin("Main", CSubmitSequence::kModeReview);
  sequence.IsFwdDelta = false;
  const TSha1 hash = Sha1Of("alpha two");
  ASSERT_TRUE(sequence.ReviewEditFileStart(Path("src/a.txt"), VCM::CFilePath(), 1, &hash,
                                           VCM::MakeDateTime(1700000000), kText,
                                           CArray<VCM::TIntegration>(), false, false));
  ASSERT_TRUE(sequence.ReviewEditFileData(BufferOf("alpha two")));
  ASSERT_TRUE(sequence.ReviewEditFileEnd());
  ASSERT_TRUE(sequence.ReviewDeleteFile(Path("src/tiny.txt"), 2, CArray<VCM::TIntegration>()));
  ASSERT_TRUE(sequence.ReviewDeleteFolder(Path("empty")));
  const std::uint32_t review = sequence.ReviewChange.ID;
  // The edit and the file deletion are counted; the folder deletion is not.
  EXPECT_EQ(sequence.FileItemCount, 2u);

  // This test never commits, so the rows are read in the submit's own transaction.
  VDB::CIterator items(m_repository->GetWSChangeItemTable(), 0, sequence.Transaction);
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>> found;
  VDB::TWSChangeItemRecord item;
  for (bool more = items.GetFirst(item); more; more = items.GetNext(item))
    if (item.WSChange == review)
      found.emplace_back(item.Type, item.File, item.IntegratedRev, item.LatestIntegratedRev);
  const std::uint32_t empty = Folder("Main", "empty").ID;
  EXPECT_EQ(found.size(), 3u);
  using Row = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  // Rows are looked up by value, so their order does not matter, and the count above rules out
  // extra ones. The edit takes a.txt from revision 1 to 2 and the deletion takes tiny.txt from 2
  // to 3. For the folder the File column holds the folder's ID and both revisions are 0.
  EXPECT_NE(std::find(found.begin(), found.end(), Row{1, a, 1, 2}), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), Row{3, tiny, 2, 3}), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), Row{4, empty, 0, 0}), found.end());
}

// ---- linked-folder copy ----

// The target ends as the source is: the source's sub-folders are made, and what the target
// holds beyond them is deleted, files first, then folders from the deepest.
TEST_P(SubmitEditDeleteTest, ALinkedCopyMakesTheTargetFolderLikeTheSource) {
  const std::uint32_t lib = Folder("Main", "lib").ID;
  const std::uint32_t dst = Folder("Other", "dst").ID;
  CSubmitSequence& sequence = Begin("Other");
  // The final 0 names no change and means the source as it is now; the copy at the end of this
  // test names change 1 instead.
  ASSERT_TRUE(sequence.CopyLinkedFolder(Stream("Main"), lib, Path("lib"), dst, Path("dst"), 0));
  EXPECT_FALSE(sequence.Failed);
  const std::uint32_t changeId = sequence.Change.ID;
  Commit();
  VDB::TFolderRevRecord copied = Folder("Other", "dst");
  EXPECT_TRUE(Lists(copied.SubFolders, "inner"));
  EXPECT_TRUE(Lists(copied.DeletedSubFolders, "old"));
  EXPECT_TRUE(Lists(copied.DeletedFiles, "y.txt"));
  EXPECT_FALSE(Lists(copied.Files, "y.txt"));
  std::vector<std::pair<std::uint16_t, std::string>> items;
  VDB::CIterator stored(m_repository->GetChangeItemTable(), 0);
  VDB::TChangeItemRecord item;
  for (bool more = stored.GetFirst(item); more; more = stored.GetNext(item))
    if (item.ChangeID == changeId) items.emplace_back(item.Type, item.Path.ToWindowsString());
  // Type 2 is the folder made, 3 a file deleted and 4 a folder deleted. \dst\old comes last
  // because a folder can be deleted only once its files are gone. Item order is part of what is
  // checked here.
  const std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {2, "\\dst\\inner"}, {3, "\\dst\\old\\x.txt"}, {3, "\\dst\\y.txt"}, {4, "\\dst\\old"}};
  EXPECT_EQ(items, expected);

  // A source path that did not exist at the change named stops the copy.
  CSubmitSequence& early = Begin("Other");
  EXPECT_FALSE(early.CopyLinkedFolder(Stream("Main"), lib, Path("nope"), dst, Path("dst"), 1));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0568});
}

// Source files are added, edited or only integrated where the target has their content; a
// target file copied from a source file that a later copy finds under another name is renamed.
TEST_P(SubmitEditDeleteTest, ALinkedCopyCarriesFilesAndFollowsTheirRenames) {
  // The three files of lib2 cover the three outcomes. one.txt differs in the target and is edited,
  // same.txt matches and is only marked as integrated, and sub/two.txt is absent, so the folder
  // and the file are added.
  const std::uint32_t lib = Folder("Main", "lib2").ID;
  const std::uint32_t dst = Folder("Other", "dst2").ID;
  const std::uint32_t same = FileId("Other", "dst2/same.txt");
  const std::uint32_t two = FileId("Main", "lib2/sub/two.txt");
  CSubmitSequence& first = Begin("Other");
  ASSERT_TRUE(first.CopyLinkedFolder(Stream("Main"), lib, Path("lib2"), dst, Path("dst2"), 0));
  Commit();
  const std::uint32_t one = FileId("Other", "dst2/one.txt");
  EXPECT_EQ(Content(one, "Other", 2), "one");
  const std::uint32_t copied = FileId("Other", "dst2/sub/two.txt");
  ASSERT_NE(copied, 0u);
  EXPECT_EQ(Content(copied, "Other", 1), "two");
  // Identical content: the head only lists the source as integrated.
  VDB::TFileRevRecord head;
  // The integration is written into the existing revision 1. No revision 2 appears, as there would
  // be no new content to store.
  ASSERT_TRUE(FindRevision(same, Stream("Other").ID, 1, head));
  EXPECT_EQ(head.Integrations.GetCount(), 1);
  EXPECT_FALSE(FindRevision(same, Stream("Other").ID, 2, head));

  // Main renames the file; the next copy moves the target's copy of it.
  CSubmitSequence& rename = Begin("Main");
  ASSERT_TRUE(Edit(rename, "lib2/sub/two.txt", "two", kText, "lib2/sub/deux.txt"));
  Commit();
  CSubmitSequence& second = Begin("Other");
  ASSERT_TRUE(second.CopyLinkedFolder(Stream("Main"), lib, Path("lib2"), dst, Path("dst2"), 0));
  Commit();
  // The new name leads to the ID the first copy created, so the file was moved. The copy
  // recognises it by the source file it was integrated from, since the names no longer match.
  EXPECT_EQ(FileId("Other", "dst2/sub/deux.txt"), copied);
  EXPECT_EQ(FileId("Other", "dst2/sub/two.txt"), 0u);
  EXPECT_EQ(FileId("Main", "lib2/sub/deux.txt"), two);
}

// A leftover whose deletion fails after it began writing fails the whole submit, and nothing
// is committed.
TEST_P(SubmitEditDeleteTest, ALeftoverDeletionThatFailsPartWayFailsTheCopy) {
  const std::uint32_t lib = Folder("Main", "lib").ID;
  const std::uint32_t dst = Folder("Other", "dst").ID;
  CSubmitSequence& sequence = Begin("Other");
  // Makes the deletion of the leftovers in "dst" fail once it tries to store a delete delta. By
  // then the copy has already made "inner", so there is something to undo.
  m_repository->GetRevDeltaTable()->Close();
  EXPECT_FALSE(sequence.CopyLinkedFolder(Stream("Main"), lib, Path("lib"), dst, Path("dst"), 0));
  EXPECT_TRUE(sequence.Failed);
  // The handler hears of the failed submit once, not once for each step that gives up on the way
  // out.
  EXPECT_EQ(m_handler.SubmitFailed, 1);
  EXPECT_FALSE(sequence.Commit(true, nullptr));
  sequence.Finish();
  m_sequence.reset();
  // Read after the sequence is gone, outside its transaction. y.txt is still live and "inner",
  // which the copy had made, is not there, so no part of the copy was kept.
  EXPECT_NE(FileId("Other", "dst/y.txt"), 0u);
  EXPECT_FALSE(Lists(Folder("Other", "dst").SubFolders, "inner"));
}

// Creates the suite's instances, one per back end. Tests written with TEST_P do not run without
// such an instantiation.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitEditDeleteTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
