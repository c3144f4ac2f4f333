// The submit's items that need no earlier content of their own: the revision fast-copy; on built repositories, SQLite and native. A
// sequence owns its transaction, as the client's submit target drives it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BuiltRepositoryTest.h"
#include "server/EventRows.h"
#include "serverobjects/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "vcm/DateTime.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main: src/a.txt has three revisions (1 a checkpoint, 2 a reverse delta, 3 the head); "old" was
// deleted in m2. Child branches from Main after m3 and has no revisions of its own.
const char* const kSubmitAddHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add src/a.txt \"alpha one, the first text of a\"\n  folder docs\n  folder old\nend\n"
    "change Main alice 2024-01-02T00:00:00Z m2\n"
    "  edit src/a.txt \"alpha two, the first text of a\"\n  rmfolder old\nend\n"
    "change Main alice 2024-01-03T00:00:00Z m3\n"
    "  edit src/a.txt \"alpha three, the first text of a\"\nend\n"
    "stream Child base Main\n";

constexpr std::uint32_t kFullText = 0x2;
constexpr std::uint32_t kReverseDelta = 0x4;
constexpr std::uint32_t kByReference = 0x10;

class SubmitAddTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kSubmitAddHistory);
    Request(7, HelloBody(2011, 1, 0, VCM::TIdentity()));
    Output();
    m_main = Stream("Main");
    m_child = Stream("Child");
  }
  void TearDown() override {
    m_sequence.reset();
    BuiltRepositoryTest::TearDown();
  }

  // A sequence begun on the stream (in review mode when asked); the test fails when Begin does.
  CSubmitSequence& Begin(const VDB::TStreamRecord& stream, bool review = false) {
    m_sequence = std::make_unique<CSubmitSequence>(m_view, &m_handler, nullptr, m_connection.get(),
                                                   false, false);
    if (review) m_sequence->Mode = CSubmitSequence::kModeReview;
    EXPECT_FALSE(m_sequence->Begin("work", stream.ID, 0, stream.Name, VCM::TIdentity(), Path(""),
                                   VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()));
    m_recorder->Calls.clear();
    m_events.clear();
    return *m_sequence;
  }
  // Commits and finishes the begun sequence; true when the change was committed.
  bool CommitAndFinish() {
    bool empty = false;
    const bool committed = m_sequence->Commit(true, &empty);
    m_sequence->Finish();
    return committed;
  }

  // Records read back outside any transaction.
  template <typename Record>
  bool Read(VDB::CTable* table, Record& record) {
    VDB::CIterator iterator(table, 0);
    return iterator.GetEqual(record);
  }
  // The folder a path names in a stream (0 when there is none) with its revision there.
  std::uint32_t FolderAt(const VDB::TStreamRecord& stream, const std::string& path,
                         VDB::TFolderRevRecord* revision = nullptr) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord found;
    const std::uint32_t id =
        m_view->GetFolderRevision(folders, revisions, folder, found, Path(path), stream.ID, 0, true,
                                  false, false, false, nullptr, permissions);
    if (revision != nullptr) *revision = found;
    return id;
  }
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
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord head;
    bool permitted = false;
    EXPECT_NE(m_view->GetFileRevision(folders, revisions, file, head, Path(path), stream.ID, 0, 0,
                                      false, permitted, false),
              0u)
        << path;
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
    for (std::uint32_t n; (n = stream->Read(block, sizeof block)) != 0;) text.append(block, n);
    return text;
  }
  std::vector<std::uint32_t> EventRows() const {
    std::vector<std::uint32_t> rows;
    for (const TEventCall& call : ReportedEvents()) rows.push_back(call.Row);
    return rows;
  }
  bool Listed(VCM::CDirectoryData& listing, const std::string& name, std::uint32_t id) {
    std::uint32_t found = 0;
    return listing.Find(name, found) && found == id;
  }

  VDB::TStreamRecord m_main;
  VDB::TStreamRecord m_child;
  CRecordingHandler m_handler;
  std::unique_ptr<CSubmitSequence> m_sequence;
};

// The fast-copy by store: a native store keeps no shared fragments, so the copy refers to its
// source; SQLite shares a full text's fragments and rebuilds a delta as a full text.
TEST_P(SubmitAddTest, AFastCopyHoldsTheSourceContentAsTheStoreAllows) {
  const bool fragments = m_repository->GetRevisionStoreOptions() != 0;
  EXPECT_EQ(fragments, GetParam() == CRepositoryBuilder::EBackEnd::kSQLite);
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
    EXPECT_EQ((source.Options & kReverseDelta) != 0, c.Delta);
    sequence.FileRev = VDB::TFileRevRecord();
    sequence.FileRev.ID = source.ID;
    sequence.FileRev.StreamID = m_child.ID;
    sequence.FileRev.Revision = c.Revision + 10;
    ASSERT_TRUE(sequence.FastCopyRevision(source));
    if (!fragments) {
      EXPECT_EQ(sequence.FileRev.Options, kByReference);
      EXPECT_EQ(StoredText(sequence.FileRev), "<none>");
    } else {
      const std::uint32_t layout =
          c.Delta ? m_repository->GetRevisionStoreOptions() : (source.Options & 0x180);
      EXPECT_EQ(sequence.FileRev.Options, layout | kFullText);
      EXPECT_EQ(StoredText(sequence.FileRev), c.Text);
    }
  }
  for (std::uint32_t row : EventRows()) {
    EXPECT_NE(row, VSM::Event::E0658);
    EXPECT_NE(row, VSM::Event::E0659);
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SubmitAddTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
