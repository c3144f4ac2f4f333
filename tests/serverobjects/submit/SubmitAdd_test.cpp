// The submit's items that need no earlier content of their own: file and folder adds (direct
// and review), folder paths, the revision fast-copy; on built repositories, SQLite and native. A
// sequence owns its transaction, as the client's submit target drives it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main: src/a.txt has three revisions (1 a checkpoint, 2 a reverse delta, 3 the head); the
// folder "old" and the file src/gone.txt were deleted in m2. Child branches from Main after m3 and
// has no revisions of its own.
const char* const kSubmitAddHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add src/a.txt \"alpha one, the first text of a\"\n  add src/gone.txt \"g\"\n"
    "  folder docs\n  folder old\nend\n"
    "change Main alice 2024-01-02T00:00:00Z m2\n"
    "  edit src/a.txt \"alpha two, the first text of a\"\n  rmfolder old\n  delete src/gone.txt\n"
    "end\n"
    "change Main alice 2024-01-03T00:00:00Z m3\n"
    "  edit src/a.txt \"alpha three, the first text of a\"\nend\n"
    "stream Child base Main\n";

// SetUp registers a MIME record under this name, so adds that pass it get through the start's type
// check. A start with an empty type is refused instead.
constexpr const char* kSubmitAddFileType = "binary";
// Bit of TFileRevRecord::Options for a revision that stores its whole content. A store may add
// bits of its own, so the tests compare it OR'ed with GetRevisionStoreOptions(), or alone where
// the store's bits must be absent.
constexpr std::uint32_t kSubmitAddFullText = 0x2;
// Bit of a revision kept as a difference from its successor. Revision 2 of src/a.txt carries it,
// so its text cannot be rebuilt once the record of revision 3 is gone.
constexpr std::uint32_t kSubmitAddReverseDelta = 0x4;
// Options of a revision that has no content of its own and is read through its source. A fast-copy
// leaves this value on the native back end, where opening the copy's own data then yields no
// stream.
constexpr std::uint32_t kSubmitAddByReference = 0x10;

// Fixture that drives one CSubmitSequence at a time against a freshly built repository. A test
// calls Begin, makes its adds, copies what it needs out of the sequence's public records (the next
// item overwrites them), calls CommitAndFinish and then checks the tables through the read
// helpers. Events can be checked per sequence because Begin clears them, while m_handler keeps
// collecting for the whole test.
class SubmitAddTest : public BuiltRepositoryTest {
 protected:
  // The order matters: the streams can be looked up only after Build has made them, and the type
  // record has to be in the table before the cache is loaded from it.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kSubmitAddHistory);
    Request(7, HelloBody(2011, 1, 0, VCM::TIdentity()));
    Output();
    m_main = Stream("Main");
    m_child = Stream("Child");
    VDB::TMIMERecord type;
    type.Type = kSubmitAddFileType;
    type.Flags = "b";
    Add(m_repository->GetMIMETable(), type);
    // Without this load after the insert, the type lookup of AddFileStart would work from a cache
    // that lacks the new type.
    m_repository->LoadMIMECache(nullptr, nullptr);
  }
  // The sequence was built on the base fixture's view and connection and may still have an open
  // transaction, so it is destroyed before the base takes those down.
  void TearDown() override {
    m_sequence.reset();
    BuiltRepositoryTest::TearDown();
  }

  // A sequence begun on the stream (in review mode when asked); the test fails when Begin does.
  CSubmitSequence& Begin(const VDB::TStreamRecord& stream, bool review = false) {
    // Replaces the sequence of an earlier call, so a reference returned by that call dangles from
    // here on. The old object is destroyed by this assignment, before the new sequence is begun
    // below.
    m_sequence = std::make_unique<CSubmitSequence>(m_view, &m_handler, nullptr, m_connection.get(),
                                                   false, false);
    // Set before Begin so that the submit is already in review mode when it starts.
    if (review) m_sequence->Mode = CSubmitSequence::kModeReview;
    // Begin returns false on success, the reverse of the Add methods, which return true. The check
    // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(m_sequence->Begin("work", stream.ID, 0, stream.Name, VCM::TIdentity(), Path(""),
                                   VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()));
    // Drops whatever Begin itself reported, so that the event checks see what the test's own calls
    // cause. m_handler is left alone: its failures and added ids pile up over several sequences
    // unless the test clears them.
    m_recorder->Calls.clear();
    m_events.clear();
    return *m_sequence;
  }
  // Commits and finishes the begun sequence; true when the change was committed.
  bool CommitAndFinish() {
    // Commit needs somewhere to report an empty change; the value is not passed on. Finish runs
    // after a failed commit too, so both outcomes leave the sequence ended.
    bool empty = false;
    const bool committed = m_sequence->Commit(true, &empty);
    m_sequence->Finish();
    return committed;
  }

  // Records read back outside any transaction.
  template <typename Record>
  bool Read(VDB::CTable* table, Record& record) {
    // The record is key and result at once: the caller fills the key fields of index 0, and a hit
    // completes the rest. On a miss the function returns false and the caller decides how to fail.
    VDB::CIterator iterator(table, 0);
    return iterator.GetEqual(record);
  }
  // The folder a path names in a stream (0 when there is none) with its revision there.
  std::uint32_t FolderAt(const VDB::TStreamRecord& stream, const std::string& path,
                         VDB::TFolderRevRecord* revision = nullptr) {
    // The lookup goes through the view's path resolution and therefore follows the base streams:
    // for Child, "src" is answered with a revision whose Stream is Main. Use OwnHeadRevision to
    // learn whether a stream has revisions of its own.
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord found;
    const std::uint32_t id =
        m_view->GetFolderRevision(folders, revisions, folder, found, Path(path), stream.ID, 0, true,
                                  false, false, false, nullptr, permissions);
    // Copied even when the id is 0, so check the id before relying on the revision.
    if (revision != nullptr) *revision = found;
    return id;
  }
  // The head revision of the folder in the stream's own line; 0 when the stream has none.
  std::uint32_t OwnHeadRevision(std::uint32_t folderId, const VDB::TStreamRecord& stream) {
    // FindStreamHead can answer with the head of a base stream. The comparison with stream.ID
    // turns that into 0, as it does for a missing folder record or a negative search result.
    VDB::TFolderRecord folder;
    folder.ID = folderId;
    std::uint32_t headStream = 0, headRevision = 0;
    if (!Read(m_repository->GetFolderTable(), folder) ||
        folder.FindStreamHead(stream, headStream, headRevision) < 0 || headStream != stream.ID)
      return 0;
    return headRevision;
  }
  // Reads one folder revision by its full key of folder, stream and number. A missing record fails
  // the test without stopping it, and the caller then gets a record with just the key set.
  VDB::TFolderRevRecord FolderRevision(std::uint32_t id, std::uint32_t stream,
                                       std::uint32_t revision) {
    VDB::TFolderRevRecord record;
    record.ID = id;
    record.Stream = stream;
    record.Revision = revision;
    EXPECT_TRUE(Read(m_repository->GetFolderRevTable(), record))
        << id << "/" << stream << "/" << revision;
    return record;
  }
  // Reads a stored change item by change id and item number. The tests use it after the commit to
  // see what was really written, since the sequence's own ChangeItem may differ: a pending item
  // has its FolderID filled in later.
  VDB::TChangeItemRecord Item(std::uint32_t changeId, std::uint32_t item) {
    VDB::TChangeItemRecord record;
    record.ChangeID = changeId;
    record.Item = item;
    EXPECT_TRUE(Read(m_repository->GetChangeItemTable(), record)) << item;
    return record;
  }
  // The revision of the file at a path of a stream.
  VDB::TFileRevRecord FileRevision(const VDB::TStreamRecord& stream, const std::string& path,
                                   std::uint32_t revision) {
    // The path is resolved as the stream sees it, and the wanted revision is then taken from the
    // line that holds the head (head.StreamID). For an inherited file that line belongs to the
    // base stream.
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    EXPECT_TRUE(FindFileAt(stream.ID, path, file, head)) << path;
    VDB::TFileRevRecord record;
    record.ID = file.ID;
    record.StreamID = head.StreamID;
    record.Revision = revision;
    EXPECT_TRUE(Read(m_repository->GetFileRevTable(), record)) << path << " " << revision;
    return record;
  }
  // The stored bytes of a revision's full text, read in the sequence's transaction.
  std::string StoredText(const VDB::TFileRevRecord& revision) {
    std::unique_ptr<VFH::CReadStream> stream =
        m_repository->OpenRevisionDataStream(m_sequence->Transaction, revision, false, false);
    if (!stream) return "<none>";
    std::string text;
    char block[256];
    // Read returns the number of bytes delivered and 0 at the end. Appending with that count keeps
    // NUL bytes and a short last block intact.
    for (std::uint32_t n; (n = stream->Read(block, sizeof block)) != 0;) text.append(block, n);
    return text;
  }
  // Hash in the form the client announces for its content and the revision records keep in
  // RevHash.
  static TSha1 Sha1(const std::string& text) {
    VCM::CSHA1Hash hash;
    hash.Reset();
    hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return hash.Finish();
  }
  // One whole direct file add: start, the content in two chunks, end. False at the first step
  // that fails.
  bool AddFile(const std::string& path, const std::string& content,
               const CArray<VCM::TIntegration>& integrations = {}, bool* wantData = nullptr,
               std::optional<TSha1> hash = std::nullopt) {
    // A caller may announce a hash that does not belong to the content, to provoke the mismatch;
    // otherwise the hash is computed from what is sent.
    const TSha1 sha1 = hash.value_or(Sha1(content));
    // The client reference is raised before use, so the first file of a test has reference 1. The
    // handler is expected to give it back together with the new file id.
    if (!m_sequence->AddFileStart(++m_clientRef, Path(path), &sha1, VCM::MakeDateTime(1700000000),
                                  kSubmitAddFileType, integrations, false, wantData, nullptr))
      return false;
    // 29 bytes are sent as 14 and 15. One byte gives half = 0, so an empty chunk goes first and
    // AddFileData has to accept it. The chunks are sent even when the start said through wantData
    // that none are needed.
    const std::size_t half = content.size() / 2;
    for (const std::string& piece : {content.substr(0, half), content.substr(half)}) {
      VCM::CByteBuffer chunk;
      chunk.Append(piece.data(), static_cast<std::uint32_t>(piece.size()));
      if (!m_sequence->AddFileData(chunk)) return false;
    }
    // No hash is given at the end, so the one announced at the start is what the content is
    // checked against.
    return m_sequence->AddFileEnd(nullptr);
  }
  // The content of a file's revision as the stream sees it, read through the revision chain.
  std::string Content(const VDB::TStreamRecord& stream, std::uint32_t fileId,
                      std::uint32_t revision) {
    // In contrast to StoredText, this resolves deltas and references by way of the file's
    // revisions. It takes no transaction, so content added by a sequence is read after its commit.
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0);
    VDB::TFileRecord file;
    file.ID = fileId;
    EXPECT_TRUE(Read(m_repository->GetFileTable(), file));
    std::unique_ptr<VFH::CReadStream> text =
        m_repository->OpenRevisionStream(file, stream, revision, revisions);
    if (!text) return "<none>";
    std::string bytes;
    char block[256];
    for (std::uint32_t n; (n = text->Read(block, sizeof block)) != 0;) bytes.append(block, n);
    return bytes;
  }
  // The reported events reduced to their row numbers in order, so that one comparison checks which
  // events came, how many and in what sequence.
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }
  // Both name and id must match: a name listed under another id is a failure, not a hit. The
  // listing is a copy, so the search cannot disturb the caller's record.
  static bool Listed(VCM::CDirectoryData listing, const std::string& name, std::uint32_t id) {
    std::uint32_t found = 0;
    return listing.Find(name, found) && found == id;
  }

  VDB::TStreamRecord m_main;
  VDB::TStreamRecord m_child;
  // Receives the ids and failures the sequence reports. It outlives the single sequences, so tests
  // that look at Failures by count over several submits clear it in between.
  CRecordingHandler m_handler;
  // Empty between a reset and the next Begin; AddFile, StoredText and CommitAndFinish use it
  // without a check.
  std::unique_ptr<CSubmitSequence> m_sequence;
  std::uint32_t m_clientRef = 0;
};

// Two folders are added below "docs" in one change. The parent must gain a single revision listing
// both, while each new folder gets its own record, a first revision and a change item.
TEST_P(SubmitAddTest, AFolderAddWritesTheFolderItsParentsRevisionAndTheItem) {
  VDB::TFolderRevRecord before;
  const std::uint32_t docs = FolderAt(m_main, "docs", &before);
  ASSERT_NE(docs, 0u);
  CSubmitSequence& sequence = Begin(m_main);
  std::uint32_t guide = 0;
  std::uint32_t api = 0;
  bool touched = false;
  ASSERT_TRUE(sequence.AddFolder(7, Path("docs/guide"), &guide, true, &touched));
  EXPECT_TRUE(touched);
  // Kept now because the second AddFolder overwrites sequence.ChangeItem.
  const std::uint32_t guideItem = sequence.ChangeItem.Item;
  // A second add into the same folder updates the folder's revision of this change.
  ASSERT_TRUE(sequence.AddFolder(0, Path("docs/api"), &api, true, nullptr));
  // The first add passed reference 7 and is reported with its new id. The second passed 0 and
  // leaves no entry, so a reference of 0 asks for no notice.
  EXPECT_EQ(m_handler.FoldersAdded,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, guide}}));
  const std::uint32_t changeId = sequence.Change.ID;
  const std::uint32_t refNo = sequence.Change.RefNo;
  ASSERT_TRUE(CommitAndFinish());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::I0012});

  VDB::TFolderRecord folder;
  folder.ID = guide;
  ASSERT_TRUE(Read(m_repository->GetFolderTable(), folder));
  // The record has parallel arrays of streams and head revisions. A new folder has one entry in
  // each: Main, at revision 1.
  EXPECT_EQ(std::vector<std::uint32_t>(folder.Streams.begin(), folder.Streams.end()),
            std::vector<std::uint32_t>{m_main.ID});
  EXPECT_EQ(std::vector<std::uint32_t>(folder.HeadRevisions.begin(), folder.HeadRevisions.end()),
            std::vector<std::uint32_t>{1});
  VDB::TFolderRevRecord parent;
  EXPECT_EQ(FolderAt(m_main, "docs", &parent), docs);
  // Two adds, but one step up: the first creates the revision of this change and the second
  // extends it. A step of 2 would mean that each item made its own revision.
  EXPECT_EQ(parent.Revision, before.Revision + 1);
  EXPECT_EQ(parent.ChangeRef, refNo);
  EXPECT_TRUE(Listed(parent.SubFolders, "guide", guide));
  EXPECT_TRUE(Listed(parent.SubFolders, "api", api));
  const VDB::TFolderRevRecord first = FolderRevision(guide, m_main.ID, 1);
  EXPECT_EQ(first.ChangeRef, refNo);
  EXPECT_EQ(first.ChangeItem, guideItem);

  const VDB::TChangeItemRecord item = Item(changeId, guideItem);
  // Type 2 stands for a folder add in a change item; the file adds below expect 0. In it FolderID
  // is the parent and FileID the added folder itself.
  EXPECT_EQ(item.Type, 2);
  EXPECT_EQ(item.FolderID, docs);
  EXPECT_EQ(item.FileID, guide);
  EXPECT_TRUE(item.Path.IsEqual(Path("docs/guide")));
  // The expected value is 0, so the variable starts at 9 to show that GetProperty really delivered
  // it. Property 0 tells a reinstated folder (1) from a new one (0).
  std::uint8_t reinstated = 9;
  EXPECT_TRUE(item.Props.GetProperty(0, &reinstated, 1));
  EXPECT_EQ(reinstated, 0);
}

// The fourth argument of AddFolder decides about an existing folder: false takes it and returns
// its id, true refuses it. A deleted folder of that name is brought back even with true.
TEST_P(SubmitAddTest, AnExistingFolderIsTakenOrRefusedAndADeletedOneReinstated) {
  VDB::TFolderRevRecord root;
  FolderAt(m_main, "", &root);
  std::uint32_t old = 0;
  // The removal in m2 left "old" in the root's list of deleted folders. This is where the id comes
  // from that the reinstated folder must have again.
  ASSERT_TRUE(root.DeletedSubFolders.Find("old", old));
  const std::uint32_t docs = FolderAt(m_main, "docs");
  CSubmitSequence& sequence = Begin(m_main);
  const std::uint32_t nextItem = sequence.Change.NextItem;

  std::uint32_t id = 0;
  // "DOCS" has to find "docs", so names are matched without regard to case.
  EXPECT_TRUE(sequence.AddFolder(0, Path("DOCS"), &id, false, nullptr));
  EXPECT_EQ(id, docs);
  EXPECT_EQ(sequence.Change.NextItem, nextItem);  // nothing written
  EXPECT_TRUE(EventRows().empty());
  // Starts as true so that the check below proves the refused add wrote false.
  bool touched = true;
  EXPECT_FALSE(sequence.AddFolder(0, Path("docs"), &id, true, &touched));
  EXPECT_FALSE(touched);
  // A refused folder leaves the item state idle, so the same submit can go on, as it does with
  // "old" below. A refused file add differs: it blocks the rest of the submit.
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0400});
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to add folder '\\docs' to stream 'Main'. A folder of this name already exists "
            "in this location.");
  ASSERT_EQ(m_handler.Failures.size(), 1u);
  EXPECT_EQ(m_handler.Failures[0].Kind, SubmitFailureKind::FolderExists);

  // The deleted folder comes back under its own id, without a new record or revision.
  ASSERT_TRUE(sequence.AddFolder(3, Path("old"), &id, true, nullptr));
  EXPECT_EQ(id, old);
  // Reference 3 was passed, yet there is no notice: the handler hears of newly created folders,
  // not of one that returns under a known id.
  EXPECT_TRUE(m_handler.FoldersAdded.empty());
  const std::uint32_t item = sequence.ChangeItem.Item;
  const std::uint32_t changeId = sequence.Change.ID;
  ASSERT_TRUE(CommitAndFinish());
  FolderAt(m_main, "", &root);
  EXPECT_TRUE(Listed(root.SubFolders, "old", old));
  // The name must have moved from the deleted list to the live one; staying in both would leave
  // the parent contradictory.
  EXPECT_FALSE(root.DeletedSubFolders.Find("old", id));
  VDB::TFolderRecord folder;
  folder.ID = old;
  ASSERT_TRUE(Read(m_repository->GetFolderTable(), folder));
  // Still the revision from m1: being reinstated changes the parent's listing and not the folder's
  // own history.
  EXPECT_EQ(folder.HeadRevisions[0], 1u);
  std::uint8_t reinstated = 9;
  EXPECT_TRUE(Item(changeId, item).Props.GetProperty(0, &reinstated, 1));
  EXPECT_EQ(reinstated, 1);
}

// Folders added below folders that come later in the change wait for them; one level at a time.
TEST_P(SubmitAddTest, PendingFoldersAreListedOnceTheirParentIsAdded) {
  CSubmitSequence& sequence = Begin(m_main);
  std::uint32_t leaf = 0, middle = 0, top = 0;
  // Neither "new" nor "new/mid" exists yet. The add succeeds all the same: its item is written
  // with parent 0 and its path is remembered until the parent turns up.
  ASSERT_TRUE(sequence.AddFolder(0, Path("new/mid/leaf"), &leaf, true, nullptr));
  const std::uint32_t leafItem = sequence.ChangeItem.Item;
  EXPECT_EQ(sequence.ChangeItem.FolderID, 0u);
  ASSERT_TRUE(sequence.AddFolder(0, Path("new"), &top, true, nullptr));
  EXPECT_EQ(sequence.PendingFolderPaths.GetCount(), 1);  // leaf is two levels below "new"
  // This supplies the direct parent, which takes the waiting leaf into its first revision and
  // empties the pending list.
  ASSERT_TRUE(sequence.AddFolder(0, Path("new/mid"), &middle, true, nullptr));
  EXPECT_TRUE(sequence.PendingFolderPaths.IsEmpty());
  const std::uint32_t changeId = sequence.Change.ID;
  ASSERT_TRUE(CommitAndFinish());
  VDB::TFolderRevRecord revision = FolderRevision(middle, m_main.ID, 1);
  EXPECT_TRUE(Listed(revision.SubFolders, "leaf", leaf));
  // The item was first written with FolderID 0, so adding the parent has to go back and fill in
  // the stored item as well.
  EXPECT_EQ(Item(changeId, leafItem).FolderID, middle);
  EXPECT_EQ(FolderAt(m_main, "new/mid/leaf"), leaf);

  // A folder whose parent never comes fails the commit.
  CSubmitSequence& orphan = Begin(m_main);
  // The add itself raises no error, because the parent could still follow. Only the commit can
  // tell that it never came.
  ASSERT_TRUE(orphan.AddFolder(0, Path("nowhere/x"), nullptr, true, nullptr));
  EXPECT_FALSE(CommitAndFinish());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0401});
  EXPECT_EQ(ReportedEvents()[0].P1, "\\nowhere\\x");
  // The missing parent is not created on the way.
  EXPECT_EQ(FolderAt(m_main, "nowhere"), 0u);
}

// The first add into a folder the stream sees through its base: revision 1 of the stream holds
// the inherited content as of the stream's creation, revision 2 the change.
TEST_P(SubmitAddTest, AnInheritedParentGetsRevisionsOneAndTwo) {
  VDB::TFolderRevRecord inherited;
  const std::uint32_t src = FolderAt(m_child, "src", &inherited);
  // Precondition of the test: Child sees "src" through Main and has no revision of it yet.
  ASSERT_EQ(inherited.Stream, m_main.ID);
  CSubmitSequence& sequence = Begin(m_child);
  std::uint32_t lib = 0;
  ASSERT_TRUE(sequence.AddFolder(0, Path("src/lib"), &lib, true, nullptr));
  const std::uint32_t refNo = sequence.Change.RefNo;
  ASSERT_TRUE(CommitAndFinish());

  // One add gives two revisions here, as the stream needs a starting point of its own before the
  // change can be recorded on it.
  EXPECT_EQ(OwnHeadRevision(src, m_child), 2u);
  VDB::TFolderRevRecord one = FolderRevision(src, m_child.ID, 1);
  // Revision 1 is dated to the change that created the stream, not to this one, so looking at an
  // earlier state of Child does not show the new folder.
  EXPECT_EQ(one.ChangeRef, m_child.GetCreateChangeRefNo());
  std::uint32_t id = 0;
  EXPECT_TRUE(one.Files.Find("a.txt", id));
  EXPECT_FALSE(one.SubFolders.Find("lib", id));
  VDB::TFolderRevRecord two = FolderRevision(src, m_child.ID, 2);
  EXPECT_EQ(two.ChangeRef, refNo);
  EXPECT_TRUE(two.Files.Find("a.txt", id));
  EXPECT_TRUE(Listed(two.SubFolders, "lib", lib));
  // Main still sees its own revision.
  VDB::TFolderRevRecord mainView;
  // Writing revisions for Child must not alter what its base stream lists.
  FolderAt(m_main, "src", &mainView);
  EXPECT_EQ(mainView.Stream, m_main.ID);
  EXPECT_FALSE(mainView.SubFolders.Find("lib", id));
}

// "docs" exists and is passed over; the missing folders are added from the top down, each with an
// item of its own. The id returned is that of the last folder in the path.
TEST_P(SubmitAddTest, EnsureFolderPathAddsOnlyTheMissingFolders) {
  CSubmitSequence& sequence = Begin(m_main);
  const std::uint32_t nextItem = sequence.Change.NextItem;
  std::uint32_t id = 0;
  ASSERT_TRUE(sequence.EnsureFolderPath(Path("docs/a/b"), &id));
  EXPECT_EQ(sequence.Change.NextItem, nextItem + 2);  // "a" and "b", not "docs"
  ASSERT_TRUE(CommitAndFinish());
  EXPECT_EQ(FolderAt(m_main, "docs/a/b"), id);
  EXPECT_NE(id, 0u);
}

// In a review the folder record is created at once so that the item can name its id, but the
// parent's listing stays as it is. The path therefore does not resolve after the commit.
TEST_P(SubmitAddTest, AReviewFolderAddMakesTheRecordAndAReviewItem) {
  CSubmitSequence& sequence = Begin(m_main, true);
  ASSERT_TRUE(sequence.ReviewAddFolder(5, Path("docs/draft"), false));
  ASSERT_EQ(m_handler.FoldersAdded.size(), 1u);
  const std::uint32_t draft = m_handler.FoldersAdded[0].second;
  // The review counterpart of ChangeItem, tied to the review's own change record through WSChange.
  const VDB::TWSChangeItemRecord item = sequence.ReviewItem;
  EXPECT_EQ(item.WSChange, sequence.ReviewChange.ID);
  EXPECT_EQ(item.Type, 2);
  EXPECT_EQ(item.LockFlags, 24u);
  EXPECT_EQ(item.Folder, FolderAt(m_main, "docs"));
  EXPECT_EQ(item.File, draft);
  // In a review item property 0 holds the client's reference, whereas in a committed folder item
  // the same number is the reinstated flag. Do not read one kind with the other's meaning.
  std::uint32_t clientRef = 0;
  EXPECT_TRUE(item.Props.GetUInt32(0, clientRef));
  EXPECT_EQ(clientRef, 5u);
  ASSERT_TRUE(CommitAndFinish());
  // The folder record stays although the review is not accepted; the folder is not listed.
  VDB::TFolderRecord folder;
  folder.ID = draft;
  EXPECT_TRUE(Read(m_repository->GetFolderTable(), folder));
  EXPECT_EQ(FolderAt(m_main, "docs/draft"), 0u);
  // Review items are looked up by review change and item number, which takes this index in place
  // of the index 0 that Read uses.
  VDB::CIterator items(m_repository->GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem);
  VDB::TWSChangeItemRecord stored;
  stored.WSChange = item.WSChange;
  stored.Item = item.Item;
  ASSERT_TRUE(items.GetEqual(stored));
  EXPECT_TRUE(stored.Path.IsEqual(Path("docs/draft")));
}

// Follows one ordinary file add through its change item, file revision, folder listing and stored
// content. A second file in the same folder shows that the folder still gains just one revision.
TEST_P(SubmitAddTest, AFileAddWritesItsRecordsAndTheContentReadsBack) {
  const std::uint32_t docs = FolderAt(m_main, "docs");
  VDB::TFolderRevRecord before;
  FolderAt(m_main, "docs", &before);
  CSubmitSequence& sequence = Begin(m_main);
  bool wantData = false;
  // The explicit length is needed, since a plain literal would end at the NUL: 8 + 2 + 8 + 1 + 10
  // = 29 bytes. AddFile cuts this after 14 bytes, in the second line, so the line break and the
  // NUL arrive in different chunks.
  const std::string content("line one\r\nline two\0 and a NUL", 29);
  ASSERT_TRUE(AddFile("docs/readme.txt", content, {}, &wantData));
  EXPECT_TRUE(wantData);
  // Both records are copied because the next AddFile reuses them for the second file.
  const VDB::TChangeItemRecord item = sequence.ChangeItem;
  const VDB::TFileRevRecord revision = sequence.FileRev;
  ASSERT_TRUE(AddFile("docs/second.txt", "two"));  // the same folder revision takes it
  EXPECT_EQ(sequence.FileItemCount, 2u);
  const std::uint32_t changeId = sequence.Change.ID;
  const std::uint32_t refNo = sequence.Change.RefNo;
  ASSERT_TRUE(CommitAndFinish());

  const std::uint32_t fileId = item.FileID;
  // Reference 1 comes from AddFile's counter, which starts at 0 and is raised before use.
  EXPECT_EQ(m_handler.FilesAdded.front(), std::make_pair(1u, fileId));
  const VDB::TChangeItemRecord stored = Item(changeId, item.Item);
  EXPECT_EQ(stored.Type, 0);
  EXPECT_EQ(stored.FolderID, docs);
  EXPECT_EQ(stored.MIMEType, kSubmitAddFileType);
  // Properties 1 and 2 hold the revision the item started from and the one it made. An add goes
  // from 0 to 1, and the starting value 9 shows that both were really read.
  std::uint32_t baseRevision = 9, newRevision = 9;
  EXPECT_TRUE(stored.Props.GetUInt32(1, baseRevision));
  EXPECT_TRUE(stored.Props.GetUInt32(2, newRevision));
  EXPECT_EQ(baseRevision, 0u);
  EXPECT_EQ(newRevision, 1u);
  VDB::TFileRevRecord record;
  record.ID = fileId;
  record.StreamID = m_main.ID;
  record.Revision = 1;
  ASSERT_TRUE(Read(m_repository->GetFileRevTable(), record));
  EXPECT_EQ(record.ChangeRef, refNo);
  EXPECT_EQ(record.ChangeItem, item.Item);
  // The store's own bits are part of the expectation because they differ by back end; on the
  // native one they are 0 and the full text bit stands alone.
  EXPECT_EQ(record.Options, kSubmitAddFullText | m_repository->GetRevisionStoreOptions());
  EXPECT_EQ(record.RevHash, Sha1(content));
  EXPECT_EQ(record.Timestamp, revision.Timestamp);
  EXPECT_EQ(Content(m_main, fileId, 1), content);
  VDB::TFolderRevRecord after;
  FolderAt(m_main, "docs", &after);
  EXPECT_EQ(after.Revision, before.Revision + 1);
  EXPECT_TRUE(Listed(after.Files, "readme.txt", fileId));
  std::uint32_t id = 0;
  EXPECT_TRUE(after.Files.Find("second.txt", id));
}

// The checks of the start, each in a submit of its own: what it reports, the failure the
// handler gets and the item state it leaves.
TEST_P(SubmitAddTest, AFileAddChecksNameTypeAndIgnorePatterns) {
  // Each row gives the start's input and what must follow from it. The rows contrast a name
  // deleted in the stream itself, which is still taken, with one deleted in the base stream, which
  // Child may use again.
  struct Case {
    const char* Name;
    bool OnChild;
    const char* Path;
    const char* Type;
    std::uint32_t Event;  // 0: accepted
    const char* Text;
    std::uint32_t State;
  } const cases[] = {
      {"a listed name", false, "SRC/A.TXT", kSubmitAddFileType, VSM::Event::E0398,
       "Failed to add file '\\SRC\\A.TXT' to stream 'Main'. A file of this name already exists "
       "in this location.",
       CSubmitSequence::kItemAddRefused},
      {"a name deleted in this stream", false, "src/gone.txt", kSubmitAddFileType,
       VSM::Event::E0398,
       "Failed to add file '\\src\\gone.txt' to stream 'Main'. A file of this name already "
       "exists in this location.",
       CSubmitSequence::kItemAddRefused},
      {"a name deleted only in the base stream", true, "src/gone.txt", kSubmitAddFileType, 0, "",
       CSubmitSequence::kItemFileAddOpen},
      {"an ignored path", false, "SRC/CVS/ENTRIES", kSubmitAddFileType, VSM::Event::W0461,
       "Failed to add file '\\SRC\\CVS\\ENTRIES' to stream 'Main'. The 'Ignore File Paths' "
       "policy states that this file should be ignored.",
       CSubmitSequence::kItemAddRefused},
      {"no file type", false, "src/b.txt", "", VSM::Event::E0457,
       "Unexpected file type for add of file '\\src\\b.txt' - ''.", CSubmitSequence::kItemIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    m_handler.Failures.clear();
    CSubmitSequence& sequence = Begin(c.OnChild ? m_child : m_main);
    const TSha1 hash = Sha1("x");
    // Starts as true so that a refused start has to write false, while an accepted one has to
    // leave or set it true.
    bool touched = true;
    const bool started =
        sequence.AddFileStart(1, Path(c.Path), &hash, wxDateTime(), c.Type,
                              CArray<VCM::TIntegration>(), false, nullptr, &touched);
    EXPECT_EQ(started, c.Event == 0);
    EXPECT_EQ(touched, c.Event == 0);
    if (c.Event != 0) {
      // (An unknown type is also reported by the type lookup, E0072, before.)
      ASSERT_FALSE(m_events.empty());
      // The last event is compared, not the whole list, since the type lookup may have reported
      // one before it.
      EXPECT_EQ(EventRows().back(), c.Event);
      EXPECT_EQ(m_events.back().Text, c.Text);
    }
    // An unrelated folder add serves as a probe. The row that ends idle is left out, because there
    // the folder add would be accepted.
    if (c.State != CSubmitSequence::kItemIdle) {
      // An item left open or failed refuses every later start, silently.
      const std::size_t reported = m_events.size();
      EXPECT_FALSE(sequence.AddFolder(0, Path("later"), nullptr, true, nullptr));
      EXPECT_EQ(m_events.size(), reported);
    }
    // Checked after the probe, so it also shows that a refused start leaves the state as it was.
    EXPECT_EQ(sequence.ItemState, c.State);
    // The handler is told of a failure for a taken name and for an ignored path. A missing file
    // type gives an event but no failure kind.
    const bool kinded = c.Event == VSM::Event::E0398 || c.Event == VSM::Event::W0461;
    ASSERT_EQ(m_handler.Failures.size(), kinded ? 1u : 0u);
    if (kinded) {
      EXPECT_EQ(m_handler.Failures[0].Kind, c.Event == VSM::Event::E0398
                                                ? SubmitFailureKind::FileExists
                                                : SubmitFailureKind::AddFileDenied);
    }
    // Drops the uncommitted submit, with whatever item it has open, before the next row begins one
    // on perhaps another stream.
    m_sequence.reset();
  }
}

// The content is hashed as it arrives and compared at the end of the item, which is why the start
// and both chunks still succeed.
TEST_P(SubmitAddTest, ContentThatDoesNotMatchTheClientsHashIsRefused) {
  CSubmitSequence& sequence = Begin(m_main);
  EXPECT_FALSE(AddFile("docs/bad.txt", "what arrived", {}, nullptr, Sha1("what was sent")));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0015});
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "File hash doesn't match clients for file '\\docs\\bad.txt' in stream Main.");
  // The item stays open after a mismatch, in contrast to the failed state that unreadable
  // precompressed content leaves.
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFileAddOpen);
  // The hash the end brings replaces the start's.
  const TSha1 right = Sha1("what arrived");
  // Ends the first submit, whose item is still open. The reference "sequence" must not be used
  // after this line.
  m_sequence.reset();
  CSubmitSequence& second = Begin(m_main);
  const TSha1 wrong = Sha1("something else");
  ASSERT_TRUE(second.AddFileStart(0, Path("docs/late.txt"), &wrong, wxDateTime(),
                                  kSubmitAddFileType, {}, false, nullptr, nullptr));
  VCM::CByteBuffer chunk;
  chunk.Append("what arrived", 12);
  ASSERT_TRUE(second.AddFileData(chunk));
  // The start announced the hash of another text, so this can succeed only if the hash passed here
  // is the one compared.
  EXPECT_TRUE(second.AddFileEnd(&right));
}

// Content the client sends compressed is stored as it comes and checked by reading the stored
// revision back: bytes that do not inflate to the hashed content fail the item.
TEST_P(SubmitAddTest, PrecompressedContentIsCheckedByReadingItBack) {
  CSubmitSequence& sequence = Begin(m_main);
  const TSha1 hash = Sha1("the real content");
  // The argument true after the integrations says that the data comes already compressed.
  ASSERT_TRUE(sequence.AddFileStart(0, Path("docs/packed.bin"), &hash, wxDateTime(),
                                    kSubmitAddFileType, {}, true, nullptr, nullptr));
  // Just the full text bit, with none of the store's own bits even on SQLite: the bytes are kept
  // as received, so the record must not claim a layout the store did not produce.
  EXPECT_EQ(sequence.FileRev.Options, kSubmitAddFullText);
  VCM::CByteBuffer chunk;
  chunk.Append("not deflate data at all", 23);
  ASSERT_TRUE(sequence.AddFileData(chunk));
  EXPECT_FALSE(sequence.AddFileEnd(nullptr));
  // A different event from the plain hash mismatch, and a failed item: here the stored revision
  // could not be read back as the announced content.
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0017});
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
  m_sequence.reset();

  // What a compressing store keeps for the content, taken as the client's upload.
  CSubmitSequence& second = Begin(m_main);
  // A revision under a made-up id, used as a workbench: the store compresses the text into it, and
  // the bytes are then taken out for the real upload. The record is not added to the revision
  // table.
  VDB::TFileRevRecord scratch;
  scratch.ID = 999999;
  scratch.StreamID = m_main.ID;
  scratch.Revision = 1;
  scratch.Options = kSubmitAddFullText;
  std::unique_ptr<VFH::CWriteStream> packer =
      m_repository->CreateRevisionWriteStream(second.Transaction, scratch, false, false);
  ASSERT_TRUE(packer);
  packer->Write("the real content", 16);
  // Closed before the revision is opened for reading, so that everything written is in the store.
  packer->Close();
  std::unique_ptr<VFH::CReadStream> packed =
      m_repository->OpenRevisionDataStream(second.Transaction, scratch, false, false);
  ASSERT_TRUE(packed);
  // Raw access on and the compressed flag off make the stream hand out the bytes as stored.
  // Without this the loop would collect the inflated text and the upload would not be compressed
  // data.
  packed->SetMode(static_cast<VFH::StreamFlags>((packed->GetMode() | VFH::StreamFlag::kRawAccess) &
                                                ~VFH::StreamFlag::kCompressed));
  VCM::CByteBuffer upload;
  char block[256];
  for (std::uint32_t n; (n = packed->Read(block, sizeof block)) != 0;) upload.Append(block, n);
  ASSERT_TRUE(second.AddFileStart(0, Path("docs/packed.bin"), &hash, wxDateTime(),
                                  kSubmitAddFileType, {}, true, nullptr, nullptr));
  ASSERT_TRUE(second.AddFileData(upload));
  EXPECT_TRUE(second.AddFileEnd(nullptr));
  const std::uint32_t fileId = second.FileRev.ID;
  ASSERT_TRUE(CommitAndFinish());
  // The reader gets the plain text, so data uploaded in compressed form is recognised and inflated
  // like any other revision.
  EXPECT_EQ(Content(m_main, fileId, 1), "the real content");
}

// Content the first integration entry's revision already holds is not uploaded; the first add
// into a folder the stream inherits gives that folder revisions 1 and 2 of the stream.
TEST_P(SubmitAddTest, IdenticalContentIsFastCopiedFromTheIntegratedRevision) {
  const VDB::TFileRevRecord source = FileRevision(m_main, "src/a.txt", 3);
  const std::uint32_t src = FolderAt(m_child, "src");
  CSubmitSequence& sequence = Begin(m_child);
  CArray<VCM::TIntegration> integrations;
  // The integration names Main's revision 3, whose content hash equals that of the text added
  // below. That equality is what allows the copy.
  integrations.Add(VDB::MakeIntegration(source));
  bool wantData = true;
  ASSERT_TRUE(AddFile("src/copy.txt", "alpha three, the first text of a", integrations, &wantData));
  // False tells the client not to send the content. AddFile sends its chunks anyway, so this also
  // shows that AddFileData and AddFileEnd accept that after a fast-copy.
  EXPECT_FALSE(wantData);
  const std::uint32_t fileId = sequence.ChangeItem.FileID;
  ASSERT_TRUE(CommitAndFinish());

  VDB::TFileRevRecord copy;
  copy.ID = fileId;
  copy.StreamID = m_child.ID;
  copy.Revision = 1;
  ASSERT_TRUE(Read(m_repository->GetFileRevTable(), copy));
  if (GetParam() == CRepositoryBuilder::EBackEnd::kNative) {
    EXPECT_EQ(copy.Options, kSubmitAddByReference);
  } else {
    // The copy takes the 0x180 bits from the source, because it shares the source's stored form,
    // and is a full text like the source.
    EXPECT_EQ(copy.Options, (source.Options & 0x180) | kSubmitAddFullText);
  }
  EXPECT_EQ(Content(m_child, fileId, 1), "alpha three, the first text of a");
  EXPECT_EQ(OwnHeadRevision(src, m_child), 2u);
  std::uint32_t id = 0;
  // Revision 1 is the inherited state and must not show the new file; it appears from revision 2
  // on.
  EXPECT_FALSE(FolderRevision(src, m_child.ID, 1).Files.Find("copy.txt", id));
  EXPECT_TRUE(Listed(FolderRevision(src, m_child.ID, 2).Files, "copy.txt", fileId));
}

// A source whose content cannot be rebuilt (its delta base is gone) fails the add on a store
// that copies content; the item cannot be ended, so no revision is recorded without content.
TEST_P(SubmitAddTest, AnIdenticalSourceThatCannotBeReadFailsTheItem) {
  const VDB::TFileRevRecord source = FileRevision(m_main, "src/a.txt", 2);
  ASSERT_EQ(source.Options & kSubmitAddReverseDelta, kSubmitAddReverseDelta);
  // Revision 2 is a reverse delta against revision 3. With that record removed its text cannot be
  // rebuilt, although its own record and hash are still there.
  Remove(m_repository->GetFileRevTable(), FileRevision(m_main, "src/a.txt", 3));
  CSubmitSequence& sequence = Begin(m_child);
  CArray<VCM::TIntegration> integrations;
  integrations.Add(VDB::MakeIntegration(source));
  // The announced hash is the source's own, so the start takes the fast-copy path and has to
  // obtain the content itself.
  const bool started =
      sequence.AddFileStart(0, Path("docs/copy.txt"), &source.RevHash, wxDateTime(),
                            kSubmitAddFileType, integrations, false, nullptr, nullptr);
  if (GetParam() == CRepositoryBuilder::EBackEnd::kNative) {
    // No content is copied there: the new revision refers to its source.
    EXPECT_TRUE(started);
    EXPECT_EQ(sequence.FileRev.Options, kSubmitAddByReference);
    return;
  }
  EXPECT_FALSE(started);
  // Reading the broken source may report events of its own first, so only the last one is
  // compared.
  EXPECT_EQ(EventRows().back(), VSM::Event::E0659);
  EXPECT_EQ(m_events.back().Text, "Failed to generate revision during fast-copy.");
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemFailed);
  EXPECT_FALSE(sequence.AddFileEnd(nullptr));
  // The count goes up when a file item is completed, so a failed one must not be included.
  EXPECT_EQ(sequence.FileItemCount, 0u);
}

TEST_P(SubmitAddTest, AFileWaitsForItsFolderAndOneLeftWaitingFailsTheCommit) {
  CSubmitSequence& sequence = Begin(m_main);
  // The parent does not exist yet, so the file is stored completely while its path waits in
  // PendingFilePaths. The one-byte content also sends an empty first chunk.
  ASSERT_TRUE(AddFile("fresh/f.txt", "f"));
  const std::uint32_t fileId = sequence.ChangeItem.FileID;
  const std::uint32_t item = sequence.ChangeItem.Item;
  EXPECT_EQ(sequence.ChangeItem.FolderID, 0u);
  std::uint32_t fresh = 0;
  ASSERT_TRUE(sequence.AddFolder(0, Path("fresh"), &fresh, true, nullptr));
  EXPECT_TRUE(sequence.PendingFilePaths.IsEmpty());
  const std::uint32_t changeId = sequence.Change.ID;
  ASSERT_TRUE(CommitAndFinish());
  // The new folder already lists the waiting file in its first revision, so no second revision is
  // needed for it.
  EXPECT_TRUE(Listed(FolderRevision(fresh, m_main.ID, 1).Files, "f.txt", fileId));
  EXPECT_EQ(Item(changeId, item).FolderID, fresh);
  EXPECT_EQ(Content(m_main, fileId, 1), "f");

  Begin(m_main);
  ASSERT_TRUE(AddFile("missing/g.txt", "g"));
  // The file's content was accepted in full, yet the commit is refused: a file without a parent
  // folder could not be reached by any path.
  EXPECT_FALSE(CommitAndFinish());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0399});
  ASSERT_EQ(m_events.size(), 1u);
  // Unlike the refusals at the start of an item, this failure reaches the handler during the
  // commit.
  EXPECT_EQ(m_handler.Failures.back().Kind, SubmitFailureKind::ParentFolderMissing);
  EXPECT_EQ(FolderAt(m_main, "missing"), 0u);
}

// The review variant stores the content with the review item, not as a file revision. No file
// record is made and no id is reported.
TEST_P(SubmitAddTest, AReviewFileAddStoresAnItemAndItsContent) {
  CSubmitSequence& sequence = Begin(m_main, true);
  // The start announces this wrong hash on purpose; the end brings the right one, which must be
  // both the one checked and the one stored in RevHash.
  const TSha1 first = Sha1("nothing");
  const TSha1 hash = Sha1("review text");
  ASSERT_TRUE(sequence.ReviewAddFileStart(41, Path("docs/r.txt"), &first,
                                          VCM::MakeDateTime(1700000000), kSubmitAddFileType, {},
                                          false));
  VCM::CByteBuffer chunk;
  chunk.Append("review text", 11);
  ASSERT_TRUE(sequence.ReviewAddFileData(chunk));
  ASSERT_TRUE(sequence.ReviewAddFileEnd(&hash));
  EXPECT_EQ(sequence.ItemState, CSubmitSequence::kItemIdle);
  EXPECT_TRUE(m_handler.FilesAdded.empty());
  const VDB::TWSChangeItemRecord item = sequence.ReviewItem;
  ASSERT_TRUE(CommitAndFinish());

  VDB::CIterator items(m_repository->GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem);
  VDB::TWSChangeItemRecord stored;
  stored.WSChange = item.WSChange;
  stored.Item = item.Item;
  ASSERT_TRUE(items.GetEqual(stored));
  EXPECT_EQ(stored.Type, 0);
  EXPECT_EQ(stored.LockFlags, 24u);
  // The client's reference 41 takes the place of a file id, as the file does not exist yet.
  EXPECT_EQ(stored.File, 41u);
  EXPECT_EQ(stored.Folder, FolderAt(m_main, "docs"));
  EXPECT_EQ(stored.MIME, kSubmitAddFileType);
  EXPECT_EQ(stored.LatestIntegratedRev, 1u);
  EXPECT_EQ(stored.RevHash, hash);
  std::unique_ptr<VFH::CReadStream> data = m_repository->OpenChangeItemStream(nullptr, stored);
  ASSERT_TRUE(data);
  char block[64];
  // One read is enough for 11 bytes in a block of 64.
  const std::uint32_t n = data->Read(block, sizeof block);
  EXPECT_EQ(std::string(block, n), "review text");
  // Nothing reaches the stream before the review is accepted.
  EXPECT_EQ(FolderAt(m_main, "docs"), stored.Folder);
  VDB::TFolderRevRecord docs;
  FolderAt(m_main, "docs", &docs);
  std::uint32_t id = 0;
  EXPECT_FALSE(docs.Files.Find("r.txt", id));
}

// A revision copied to a path where nothing is: a file add that needs no upload, integrating
// the source. Copied again, the head already holds that content: the head integrates the source
// once and the change gets no item.
TEST_P(SubmitAddTest, ACopiedRevisionIsAddedOnceAndThenOnlyIntegrated) {
  const VDB::TFileRevRecord source = FileRevision(m_main, "src/a.txt", 3);
  CSubmitSequence& sequence = Begin(m_child);
  CArray<TFileOrigin> origins;
  // The origins list is empty, so no file already in the target is offered as a relative of the
  // source.
  ASSERT_TRUE(sequence.CopyFileRevision(source, Path("docs/a-copy.txt"), origins));
  const VDB::TChangeItemRecord item = sequence.ChangeItem;
  ASSERT_TRUE(CommitAndFinish());
  EXPECT_EQ(item.Type, 0);
  // The item names the source by file, stream and revision, so the copy can be traced back to
  // revision 3 in Main.
  ASSERT_EQ(item.PartialIntegs.GetCount(), 1);
  EXPECT_EQ(item.PartialIntegs[0].File, source.ID);
  EXPECT_EQ(item.PartialIntegs[0].Stream, m_main.ID);
  EXPECT_EQ(item.PartialIntegs[0].BaseRevision, 3u);
  EXPECT_EQ(Content(m_child, item.FileID, 1), "alpha three, the first text of a");

  CSubmitSequence& again = Begin(m_child);
  const std::uint32_t nextItem = again.Change.NextItem;
  // The path differs in case from the first copy and still has to find the same file; otherwise a
  // second file would be added.
  ASSERT_TRUE(again.CopyFileRevision(source, Path("DOCS/A-COPY.TXT"), origins));
  EXPECT_EQ(again.Change.NextItem, nextItem);
  EXPECT_EQ(again.ItemState, CSubmitSequence::kItemIdle);
  const VDB::TFileRevRecord head = FileRevision(m_child, "docs/a-copy.txt", 1);
  // One entry after two copies: integrating a revision the head already integrates adds nothing.
  EXPECT_EQ(head.Integrations.GetCount(), 1);
  EXPECT_TRUE(EventRows().empty());
}

// A head with the source's content that integrates an older revision of the source file takes
// the newer revision into that entry: one entry per stream and file.
TEST_P(SubmitAddTest, IntegratingANewerRevisionOfTheSameSourceKeepsOneEntry) {
  const VDB::TFileRevRecord older = FileRevision(m_main, "src/a.txt", 2);
  const VDB::TFileRevRecord newer = FileRevision(m_main, "src/a.txt", 3);
  Begin(m_child);
  CArray<VCM::TIntegration> integrations;
  integrations.Add(VDB::MakeIntegration(older));
  // The text is that of revision 3 while the integration names revision 2. The hashes differ, so
  // the content is uploaded normally and the file starts with an entry for the older revision.
  ASSERT_TRUE(AddFile("docs/merged.txt", "alpha three, the first text of a", integrations));
  const std::uint32_t fileId = m_sequence->ChangeItem.FileID;
  ASSERT_TRUE(CommitAndFinish());

  CSubmitSequence& sequence = Begin(m_child);
  // The head's content equals that of the newer revision, so the integration is recorded on the
  // existing head without a new revision.
  EXPECT_TRUE(sequence.IntegrateIfSame(newer, fileId));
  EXPECT_FALSE(sequence.IntegrateIfSame(older, fileId));  // other content
  VDB::TFileRevRecord head;
  head.ID = fileId;
  head.StreamID = m_child.ID;
  head.Revision = 1;
  // Read through the sequence's own iterator, because the changed head is not committed and a
  // reader outside the transaction need not see it.
  ASSERT_TRUE(sequence.FileRevIter.GetEqual(head));
  // A second entry here would mean that the newer revision was appended instead of merged into the
  // existing one.
  ASSERT_EQ(head.Integrations.GetCount(), 1);
  EXPECT_EQ(head.Integrations[0].File, newer.ID);
  EXPECT_TRUE(VCM::ContainsIntegration(head.Integrations, VDB::MakeIntegration(newer)));
}

// Files copied from a common file are related, by their first revision's single integration.
TEST_P(SubmitAddTest, FileOriginsAreFoundThroughTheFilesTheyWereCopiedFrom) {
  const VDB::TFileRevRecord a = FileRevision(m_main, "src/a.txt", 3);
  VDB::TFolderRevRecord src;
  FolderAt(m_main, "src", &src);
  VDB::TFileRevRecord gone;
  // The file was deleted in m2, but its id remains in the folder's list of deleted files. Only the
  // ID of this record is filled, which is enough for the match by file id.
  ASSERT_TRUE(src.DeletedFiles.Find("gone.txt", gone.ID));
  CSubmitSequence& sequence = Begin(m_child);
  CArray<TFileOrigin> none;
  ASSERT_TRUE(sequence.CopyFileRevision(a, Path("docs/x.txt"), none));
  const std::uint32_t x = sequence.ChangeItem.FileID;
  ASSERT_TRUE(sequence.CopyFileRevision(a, Path("docs/y.txt"), none));
  const VDB::TFileRevRecord y = sequence.FileRev;

  // The ancestor comes from the integration of x's first revision, which names a.txt.
  const TFileOrigin xOrigin = sequence.MakeFileOrigin(x, Path("docs/x.txt"));
  EXPECT_EQ(std::vector<std::uint32_t>(xOrigin.Ancestors.begin(), xOrigin.Ancestors.end()),
            std::vector<std::uint32_t>{a.ID});
  CArray<TFileOrigin> origins;
  // The position in the list is what FindFileOrigin returns: gone.txt is 0 and x.txt is 1.
  origins.Add(sequence.MakeFileOrigin(gone.ID, Path("src/gone.txt")));
  origins.Add(xOrigin);
  VDB::TFileRevRecord unknown;
  // An id well above those handed out so far, so no file has it and no ancestor can be found for
  // it.
  unknown.ID = y.ID + 1000;
  // The rows cover the ways to match: the same file id (gone), the source being an ancestor of an
  // origin (a), and both having a common ancestor (y with x, through a). With no match the index
  // is -1.
  struct Case {
    const char* Name;
    const VDB::TFileRevRecord& Source;
    std::int32_t Index;
  } const cases[] = {
      {"the same file", gone, 0},
      {"the file a copy was made from", a, 1},
      {"another copy of the same file", y, 1},
      {"an unrelated file", unknown, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(sequence.FindFileOrigin(c.Source, origins), c.Index);
  }
}

// A folder whose access list withholds the add rights (file 0x8, folder 0x40): each add variant
// refuses with its event and failure kind, and leaves the item state its variant gives.
TEST_P(SubmitAddTest, AddsIntoAFolderWithoutTheRightAreRefused) {
  VDB::TFolderPermissionsRecord denied;
  denied.StreamID = m_main.ID;
  denied.FolderID = FolderAt(m_main, "docs");
  denied.AccessUsers.Add(0);
  // ~0x48 is 0xFFFFFFB7: every right is granted except 0x08 and 0x40. A refusal can thus come only
  // from the missing add rights, not from a folder the user cannot see.
  denied.AccessPermissions.Add(~std::uint32_t{0x48});
  Add(m_repository->GetFolderPermissionsTable(), denied);
  const TSha1 hash = Sha1("x");
  // Three of the messages name the user this way. The direct file add uses GetClientName()
  // instead, so its expected text is built separately.
  const std::string user = m_connection->GetClientUserName();
  struct Case {
    const char* Name;
    bool Review;
    // The start call of one variant. The refusal has to come here, before any content is sent.
    std::function<bool(CSubmitSequence&)> Start;
    std::uint32_t Event;
    std::string Text;
    SubmitFailureKind Kind;
    // The variants differ on purpose in this table: a direct folder add goes back to idle, a
    // direct file add ends refused, and both review adds end failed. Code that continues after a
    // refusal depends on it.
    std::uint32_t State;
  } const cases[] = {
      {"folder", false,
       [&](CSubmitSequence& q) { return q.AddFolder(0, Path("docs/x"), nullptr, true, nullptr); },
       VSM::Event::W0139,
       "Failed to add folder '\\docs\\x' to stream 'Main'. User '" + user +
           "' does not have sufficient permissions.",
       SubmitFailureKind::AddFolderDenied, CSubmitSequence::kItemIdle},
      {"file", false,
       [&](CSubmitSequence& q) {
         return q.AddFileStart(0, Path("docs/y"), &hash, wxDateTime(), kSubmitAddFileType, {},
                               false, nullptr, nullptr);
       },
       VSM::Event::W0138,
       "Failed to add file '\\docs\\y' to stream 'Main'. User '" + m_connection->GetClientName() +
           "' does not have sufficient permissions.",
       SubmitFailureKind::AddFileDenied, CSubmitSequence::kItemAddRefused},
      {"review folder", true,
       [&](CSubmitSequence& q) { return q.ReviewAddFolder(0, Path("docs/x"), false); },
       VSM::Event::W0110,
       "Failed to add folder '\\docs\\x'. User '" + user +
           "' does not have sufficient permissions.",
       SubmitFailureKind::AddFolderDenied, CSubmitSequence::kItemFailed},
      {"review file", true,
       [&](CSubmitSequence& q) {
         return q.ReviewAddFileStart(0, Path("docs/y"), &hash, wxDateTime(), kSubmitAddFileType, {},
                                     false);
       },
       VSM::Event::W0100,
       "Failed to add file '\\docs\\y' to stream 'Main'. User '" + user +
           "' does not have sufficient permissions.",
       SubmitFailureKind::AddFileDenied, CSubmitSequence::kItemFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The handler outlives the sequences, so without this the count of 1 below would hold for the
    // first row only.
    m_handler.Failures.clear();
    CSubmitSequence& sequence = Begin(m_main, c.Review);
    EXPECT_FALSE(c.Start(sequence));
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.Event});
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Text, c.Text);
    ASSERT_EQ(m_handler.Failures.size(), 1u);
    EXPECT_EQ(m_handler.Failures[0].Kind, c.Kind);
    EXPECT_EQ(sequence.ItemState, c.State);
    m_sequence.reset();
  }
  // Below a folder that does not exist yet nothing is checked until the folder comes.
  CSubmitSequence& sequence = Begin(m_main);
  // The direct parent "docs/new" is missing, so the item is left pending and is accepted even
  // though "docs" itself denies adds.
  EXPECT_TRUE(sequence.AddFolder(0, Path("docs/new/x"), nullptr, true, nullptr));
}

// The fast-copy by store: a native store keeps no shared fragments, so the copy refers to its
// source; SQLite shares a full text's fragments and rebuilds a delta as a full text.
TEST_P(SubmitAddTest, AFastCopyHoldsTheSourceContentAsTheStoreAllows) {
  // Nonzero store options identify the back end that keeps content in shareable fragments; the
  // check below ties that to SQLite, so the branches further down may test this flag alone.
  const bool fragments = m_repository->GetRevisionStoreOptions() != 0;
  EXPECT_EQ(fragments, GetParam() == CRepositoryBuilder::EBackEnd::kSQLite);
  // Revision 3 is a full text and revision 2 a reverse delta, the two stored forms a fast-copy has
  // to deal with.
  struct Case {
    std::uint32_t Revision;
    const char* Text;
    bool Delta;  // the source is stored as a reverse delta
  } const cases[] = {
      {3, "alpha three, the first text of a", false},
      {2, "alpha two, the first text of a", true},
  };
  CSubmitSequence& sequence = Begin(m_main);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Revision);
    const VDB::TFileRevRecord source = FileRevision(m_main, "src/a.txt", c.Revision);
    EXPECT_EQ((source.Options & kSubmitAddReverseDelta) != 0, c.Delta);
    // FastCopyRevision writes to whatever FileRev names, so the target is set by hand here without
    // an item. The keys are revisions 13 and 12 of the file in Child, which do not exist, so
    // nothing stored is overwritten.
    sequence.FileRev = VDB::TFileRevRecord();
    sequence.FileRev.ID = source.ID;
    sequence.FileRev.StreamID = m_child.ID;
    sequence.FileRev.Revision = c.Revision + 10;
    ASSERT_TRUE(sequence.FastCopyRevision(source));
    if (!fragments) {
      EXPECT_EQ(sequence.FileRev.Options, kSubmitAddByReference);
      // No bytes were copied, so opening the copy's own data gives no stream.
      EXPECT_EQ(StoredText(sequence.FileRev), "<none>");
    } else {
      // A shared full text must keep the source's 0x180 bits, since its fragments are stored in
      // that form. A delta is rebuilt and written anew, so it gets the options the store uses for
      // new content.
      const std::uint32_t layout =
          c.Delta ? m_repository->GetRevisionStoreOptions() : (source.Options & 0x180);
      EXPECT_EQ(sequence.FileRev.Options, layout | kSubmitAddFullText);
      // Read inside the open transaction, as this sequence is never committed.
      EXPECT_EQ(StoredText(sequence.FileRev), c.Text);
    }
  }
  // E0659 is what a fast-copy reports when it cannot generate the revision. It and E0658 must be
  // absent, while other events are tolerated.
  for (std::uint32_t row : EventRows()) {
    EXPECT_NE(row, VSM::Event::E0658);
    EXPECT_NE(row, VSM::Event::E0659);
  }
}

// Runs the tests above once per back end. The choice arrives through GetParam(), on which the
// fast-copy tests base their expectations.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitAddTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
