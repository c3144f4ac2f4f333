// Shared folders end to end on built repositories, SQLite and native: a shared folder made
// through its target's create request copies the source folder into the destination in a
// changeset of its own, later submits into the source are mirrored there, and a delete with
// content takes the copy away again.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"

namespace KORVAN::VSO::Test {
namespace {

// Main holds lib (with a sub-folder) and app; Other holds only its own notes.
const char* const kSharedFolderHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add lib/x.txt \"x one\\n\"\n  add lib/sub/y.txt \"y one\\n\"\n  add app/main.c \"main\\n\"\n"
    "end\n"
    "stream Other\n"
    "change Other alice 2024-01-02T00:00:00Z o1\n"
    "  add notes.txt \"notes\\n\"\n"
    "end\n";

class SharedFolderSubmitTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Open(kSharedFolderHistory);
  }
  // The script's repository with the shared-folder target on the view's connection.
  void Open(const std::string& script) {
    Build(script);
    Request(7, HelloBody(2011, 1, 0, VCM::TIdentity()));
    Output();
    m_target = new CComponentEnum(m_connection.get(), *m_view);
    Output();
    m_events.clear();
    m_recorder->Calls.clear();
  }

  // The create request (5) of the target: Other:shared (or another destination) from Main:lib;
  // its result byte.
  std::uint8_t CreateShared(const VCM::CFilePath& destination = Path("shared")) {
    return CreateShared("Other", destination, "Main", Path("lib"));
  }
  std::uint8_t CreateShared(const std::string& destinationStream,
                            const VCM::CFilePath& destination, const std::string& sourceStream,
                            const VCM::CFilePath& source) {
    VCM::CBuffer body;
    body.WriteUInt32(Stream(destinationStream).ID);
    body.WriteFilePath(destination);
    body.WriteUInt32(Stream(sourceStream).ID);
    body.WriteFilePath(source);
    Request(ComponentRequest::kCreate, BodyOf(body), m_target->GetTargetId());
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    if (frames.size() != 1) return 0xFF;
    const std::vector<std::uint8_t> reply = frames[0].Body();
    return reply.size() == 1 ? reply[0] : 0xFF;
  }

  // The descriptions of the stream's changes, oldest first.
  std::vector<std::string> ChangesOf(const std::string& stream) {
    std::vector<std::string> descriptions;
    VDB::CIterator changes(m_repository->GetChangeTable(), 0);
    VDB::TChangeRecord change;
    for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change))
      if (change.StreamID == Stream(stream).ID) descriptions.push_back(change.Description);
    return descriptions;
  }

  // One submit into Main; `items` sends the items.
  template <typename Items>
  void SubmitToMain(Items items) {
    CSubmitSequence sequence(m_view, nullptr, nullptr, m_connection.get(), false, false);
    ASSERT_FALSE(sequence.Begin("source work", Stream("Main").ID, 0, "Main", VCM::TIdentity(),
                                VCM::CFilePath(), VCM::MakeDateTime(1800000000), "", 0,
                                CArray<std::uint32_t>()));
    items(sequence);
    bool empty = false;
    ASSERT_TRUE(sequence.Commit(true, &empty));
    sequence.Finish();
    EXPECT_FALSE(sequence.Failed);
  }
  static bool Edit(CSubmitSequence& sequence, const std::string& path, const std::string& text,
                   const std::string& renameTo = "") {
    VCM::CSHA1Hash hash;
    hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const TSha1 sha1 = hash.Finish();
    VCM::CByteBuffer chunk;
    chunk.Append(text.data(), static_cast<std::uint32_t>(text.size()));
    return sequence.EditFileStart(0, Path(path), renameTo.empty() ? VCM::CFilePath() : Path(renameTo),
                                  &sha1, VCM::MakeDateTime(1800000000), "text/plain",
                                  CArray<VCM::TIntegration>(), false, false, false, nullptr) &&
           sequence.EditFileData(chunk) && sequence.EditFileEnd(nullptr);
  }

  CComponentEnum* m_target = nullptr;  // owned by the connection
};

TEST_P(SharedFolderSubmitTest, ACreatedSharedFolderIsCopiedAndLaterSubmitsAreMirrored) {
  ASSERT_EQ(CreateShared(), 0);
  // The copy's changeset is submitted (I0012), then the shared folder is made (I0029).
  EXPECT_EQ(RowsOf(ReportedEvents()),
            (std::vector<std::uint32_t>{VSM::Event::I0012, VSM::Event::I0029}));
  // The copy is a changeset of the destination that brings the source's tree.
  EXPECT_EQ(ChangesOf("Other").size(), 3u);
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/x.txt"), "x one\n");
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/sub/y.txt"), "y one\n");
  EXPECT_EQ(HeadContent(Stream("Other").ID, "notes.txt"), "notes\n");
  // Other's new head is what every session sees once the copy is committed.
  VDB::TStreamRecord cached;
  ASSERT_TRUE(m_repository->FindStream(Stream("Other").ID, cached));
  VDB::CIterator streams(m_repository->GetStreamTable(), 0);
  VDB::TStreamRecord stored;
  stored.ID = cached.ID;
  ASSERT_TRUE(streams.GetEqual(stored));
  streams.Close();
  EXPECT_GT(stored.LastChangeRefNo, Stream("Other").LastChangeRefNo);
  EXPECT_EQ(cached.LastChangeRefNo, stored.LastChangeRefNo);

  // An edit and a move out of the shared folder in the source.
  SubmitToMain([](CSubmitSequence& sequence) {
    EXPECT_TRUE(Edit(sequence, "lib/x.txt", "x two\n"));
    EXPECT_TRUE(Edit(sequence, "lib/sub/y.txt", "y one\n", "app/y.txt"));
  });
  EXPECT_EQ(ChangesOf("Other").size(), 4u);
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/x.txt"), "x two\n");
  // Moved out of the source folder: gone from the copy.
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/sub/y.txt"), "<none>");
  EXPECT_EQ(HeadContent(Stream("Main").ID, "app/y.txt"), "y one\n");
}

// A destination path with a name the server refuses in new paths makes neither the copy nor the
// shared folder.
TEST_P(SharedFolderSubmitTest, ADestinationWithAnUnsafeNameIsRefused) {
  VCM::CFilePath destination;
  destination.AppendComponent("..");
  destination.AppendComponent("shared");
  EXPECT_NE(CreateShared(destination), 0);
  const std::vector<std::uint32_t> rows = RowsOf(ReportedEvents());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], VSM::Event::E0399);
  // The destination's folders are made one by one: the first is refused.
  EXPECT_EQ(ReportedEvents()[0].P1, "\\..");
  EXPECT_EQ(ChangesOf("Other").size(), 2u);
  VDB::TStreamComponentRecord record;
  EXPECT_FALSE(VDB::CIterator(m_repository->GetStreamComponentTable(), 0).GetFirst(record));
}

// A source read at its head sees what the copy adds to it: a destination inside the source
// folder (directly, deeper, or below the root) is refused with E0427 naming the destination as
// the copy finds it in its source, where the copy went on into itself without end; nothing is
// stored. A destination beside the source is copied.
TEST_P(SharedFolderSubmitTest, ADestinationInsideItsSourceIsRefused) {
  struct TCase {
    const char* Destination;
    const char* Source;
    const char* Refused;  // the source folder named by E0427; none: the copy is made
  };
  const TCase cases[] = {
      {"lib/inner", "lib", "\\lib\\inner"},
      {"lib/sub/inner", "lib", "\\lib\\sub\\inner"},
      {"app/inner", "", "\\app\\inner"},
      {"app/lib", "lib", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Destination);
    m_recorder->Calls.clear();
    const std::size_t before = ChangesOf("Main").size();
    const std::uint8_t answer = CreateShared("Main", Path(c.Destination), "Main", Path(c.Source));
    if (c.Refused == nullptr) {
      EXPECT_EQ(answer, 0);
      EXPECT_EQ(HeadContent(Stream("Main").ID, std::string(c.Destination) + "/sub/y.txt"),
                "y one\n");
      continue;
    }
    EXPECT_EQ(answer, 1);
    const std::vector<TEventCall>& events = ReportedEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(RowsOf(events)[0], VSM::Event::E0427);
    EXPECT_EQ(events[0].P1, c.Refused);
    EXPECT_EQ(ChangesOf("Main").size(), before);
    EXPECT_EQ(HeadContent(Stream("Main").ID, std::string(c.Destination) + "/x.txt"), "<none>");
  }
}

TEST_P(SharedFolderSubmitTest, ADeleteWithContentRemovesTheCopyAndTheRecord) {
  ASSERT_EQ(CreateShared(), 0);
  VDB::CIterator records(m_repository->GetStreamComponentTable(), 0);
  VDB::TStreamComponentRecord record;
  ASSERT_TRUE(records.GetFirst(record));
  records.Close();
  m_recorder->Calls.clear();
  VCM::CBuffer body;
  body.WriteUInt32(record.ID);
  body.WriteBool(false);  // the destination side
  body.WriteBool(true);   // with its content
  Request(ComponentRequest::kDelete, BodyOf(body), m_target->GetTargetId());
  const std::vector<KORVAN::Test::TFrame> frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Body(), std::vector<std::uint8_t>{0});
  // The deletion's changeset, then the shared folder's removal.
  EXPECT_EQ(RowsOf(ReportedEvents()),
            (std::vector<std::uint32_t>{VSM::Event::I0012, VSM::Event::I0028}));
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/x.txt"), "<none>");
  EXPECT_EQ(ChangesOf("Other").size(), 4u);
  EXPECT_EQ(HeadContent(Stream("Main").ID, "lib/x.txt"), "x one\n");
  VDB::CIterator after(m_repository->GetStreamComponentTable(), 0);
  EXPECT_FALSE(after.GetFirst(record));
}

// A destination file that already holds the source file's content is kept: the copy records
// the source revision as integrated into it and writes no item for it.
class SharedFolderOntoFileTest : public SharedFolderSubmitTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Open(std::string(kSharedFolderHistory) +
         "change Other alice 2024-01-03T00:00:00Z o2\n"
         "  add shared/x.txt \"x one\\n\"\n"
         "end\n");
  }
};

TEST_P(SharedFolderOntoFileTest, AFileWithTheSameContentGetsAnIntegrationAndNoItem) {
  const std::uint32_t before = m_model.FindFile(Stream("Other"), {"shared", "x.txt"});
  const std::uint32_t source = m_model.FindFile(Stream("Main"), {"lib", "x.txt"});
  ASSERT_NE(before, 0u);
  ASSERT_EQ(CreateShared(), 0);
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/sub/y.txt"), "y one\n");

  VDB::CIterator folders(m_repository->GetFolderTable(), 0);
  VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
  VDB::TFileRecord file;
  VDB::TFileRevRecord head;
  bool permitted = false;
  ASSERT_EQ(m_view->GetFileRevision(folders, folderRevisions, file, head, Path("shared/x.txt"),
                                    Stream("Other").ID, 0, 0, false, permitted, false),
            before);
  bool integrated = false;
  for (const VCM::TIntegration& entry : head.Integrations)
    integrated = integrated || (entry.Stream == Stream("Main").ID && entry.File == source);
  EXPECT_TRUE(integrated);
  // The copy's change (the destination's latest) holds an item for the sub-folder's file and
  // none for x.txt.
  VDB::CIterator changes(m_repository->GetChangeTable(), 0);
  VDB::TChangeRecord change;
  std::uint32_t copy = 0;
  for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change))
    if (change.StreamID == Stream("Other").ID) copy = change.ID;
  bool copiedY = false;
  bool copiedX = false;
  VDB::CIterator items(m_repository->GetChangeItemTable(), 0);
  VDB::TChangeItemRecord item;
  for (bool found = items.GetFirst(item); found; found = items.GetNext(item)) {
    if (item.ChangeID != copy) continue;
    copiedY = copiedY || item.Path.IsEqual(Path("shared/sub/y.txt"));
    copiedX = copiedX || item.Path.IsEqual(Path("shared/x.txt"));
  }
  EXPECT_TRUE(copiedY);
  EXPECT_FALSE(copiedX);
}

// The destination folder holds a file the source lacks: the copy deletes it.
class SharedFolderLeftoverTest : public SharedFolderSubmitTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Open(std::string(kSharedFolderHistory) +
         "change Other alice 2024-01-03T00:00:00Z o2\n"
         "  add shared/extra.txt \"extra\\n\"\n"
         "end\n");
  }
};

TEST_P(SharedFolderLeftoverTest, ALeftoverIsDeletedByTheCopy) {
  ASSERT_EQ(CreateShared(), 0);
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/extra.txt"), "<none>");
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/x.txt"), "x one\n");
}

// A leftover whose deletion fails after it started writing (the store refuses the delete
// delta) fails the whole copy: no shared folder, no changeset, the leftover as it was.
TEST_P(SharedFolderLeftoverTest, ALeftoverWhoseDeletionFailsFailsTheCopy) {
  const std::size_t changes = ChangesOf("Other").size();
  m_repository->GetRevDeltaTable()->Close();
  EXPECT_NE(CreateShared(), 0);
  // The refused delete delta, then the failed shared folder.
  EXPECT_EQ(RowsOf(ReportedEvents()),
            (std::vector<std::uint32_t>{VSM::Event::E0023, VSM::Event::E0425}));
  EXPECT_EQ(ChangesOf("Other").size(), changes);
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/extra.txt"), "extra\n");
  EXPECT_EQ(HeadContent(Stream("Other").ID, "shared/x.txt"), "<none>");
  VDB::CIterator records(m_repository->GetStreamComponentTable(), 0);
  VDB::TStreamComponentRecord record;
  EXPECT_FALSE(records.GetFirst(record));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(SharedFolderSubmitTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SharedFolderLeftoverTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SharedFolderOntoFileTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
