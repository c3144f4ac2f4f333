// Deleting a stream through the stream list target (request 2), on a built repository (SQLite
// and native): what the deleted stream keeps and loses, and the refusals that change nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "BuiltRepositoryTest.h"
#include "server/EventCatalogue.h"
#include "server/EventRows.h"
#include "serverobjects/CStreamEnum.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Builds three streams from a script, joins them with component links and merge paths, and deletes
// streams by sending requests to the stream list target and checking the reply frame. SetUp stores
// the stream ids and the target id that the helpers use. The table readers go straight to the
// stored rows, so a test can compare the state before and after a request. Reported events collect
// in the fixture, so a test must clear them before an action whose events it counts exactly.
const char* const kHistory =
    "user alice\n"
    "stream Projects/Main\n"
    "change Projects/Main alice 2024-01-01T00:00:00Z c1\n  add f \"1\"\nend\n"
    "stream Projects/Dev base Projects/Main\n"
    "change Projects/Dev alice 2024-01-02T00:00:00Z d1\n  edit f \"2\"\nend\n"
    "stream Other\n";

class StreamDeletionTest : public BuiltRepositoryTest {
 protected:
  // The order matters: the ids exist only once the script is built, the rows need the ids, and the
  // list target is opened last. The frames and events all this causes are dropped at the end, so a
  // test starts with none.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kHistory);
    m_main = Stream("Projects/Main").ID;
    m_dev = Stream("Projects/Dev").ID;
    m_other = Stream("Other").ID;
    // Dev shows a folder of Main and lends one to Other; Main lends one to Other.
    AddLink(m_main, m_dev);
    AddLink(m_dev, m_other);
    AddLink(m_main, m_other);
    // Merge paths both ways between Main and Dev, each with changes, and one Main to Other.
    for (const auto& [src, dst] : {std::pair{m_main, m_dev}, {m_dev, m_main}, {m_main, m_other}}) {
      // Three stream pairs give three paths and, with refs 1 and 2 on each, six changes. Two of
      // the paths touch Dev, so deleting it should leave one path and two changes.
      VDB::TMergePathRecord path;
      path.SrcStreamID = src;
      path.DstStreamID = dst;
      path.Name = "p";
      Add(m_repository->GetMergePathTable(), path);
      for (std::uint32_t ref : {1U, 2U}) {
        VDB::TMergePathChangeRecord change;
        change.SrcStreamID = src;
        change.DstStreamID = dst;
        change.ChangeRef = ref;
        change.State = VDB::kMergePathChangePending;
        Add(m_repository->GetMergePathChangeTable(), change);
      }
    }
    Request(0, {}, m_view->GetTargetId());  // opens the stream list target
    // A fatal check, because the next line dereferences the stream list.
    ASSERT_NE(m_view->GetStreamList(), nullptr);
    m_list = m_view->GetStreamList()->GetTargetId();
    Output();
    m_events.clear();
    m_recorder->Calls.clear();
  }

  // Every link uses the same two paths; only the stream ids differ, and those are what Links()
  // compares.
  void AddLink(std::uint32_t src, std::uint32_t dst) {
    VDB::TStreamComponentRecord link;
    link.SrcStreamID = src;
    link.SrcStreamPath = Path("lib");
    link.DstStreamID = dst;
    link.DstStreamPath = Path("ext/lib");
    Add(m_repository->GetStreamComponentTable(), link);
  }

  // Sends request 2 and answers the reply's result byte.
  int Delete(std::uint32_t streamId) {
    // Drops frames still waiting, so that the single frame counted below is the reply to this
    // request.
    Output();
    Request(StreamListRequest::kDeleteStream, U32(streamId), m_list);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1U);
    // EXPECT_EQ does not stop the function, so this keeps frames[0] from being read when there is
    // none. The -1 matches neither result the tests expect, 0 for success and 1 for refusal.
    if (frames.size() != 1) return -1;
    const std::uint8_t result = frames[0].AsBuffer().ReadUInt8();
    // The expected frame is built from the result just read, so this checks the target, the
    // message number and the length, but not the value; the callers check that.
    EXPECT_EQ(frames[0].Bytes, ExpectedFrame(m_list, 0x8002, {result}));
    return result;
  }

  // Reads a whole table in the iterator's order, outside any transaction. One record is refilled
  // for each row and copied into the result.
  template <typename Record>
  std::vector<Record> ReadAll(VDB::CTable* table) {
    std::vector<Record> records;
    VDB::CIterator iterator(table, 0);
    Record record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      records.push_back(record);
    return records;
  }
  // Looks the stream up by ID in the table itself, not in the repository's stream cache. A missing
  // row fails the test but does not end it.
  VDB::TStreamRecord Read(std::uint32_t id) {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = id;
    EXPECT_TRUE(streams.GetEqual(stream)) << id;
    return stream;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Links() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    for (const auto& link :
         ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable()))
      links.emplace_back(link.SrcStreamID, link.DstStreamID);
    return links;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> MergePaths() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> paths;
    for (const auto& path : ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      paths.emplace_back(path.SrcStreamID, path.DstStreamID);
    return paths;
  }
  // The change refs are left out, so a path with two changes shows up as the same pair twice.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> MergePathChanges() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    for (const auto& change :
         ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable()))
      changes.emplace_back(change.SrcStreamID, change.DstStreamID);
    return changes;
  }
  // The catalogue ids of the events reported through the view.
  std::vector<std::uint32_t> EventIds() const {
    std::vector<std::uint32_t> ids;
    for (const TEventCall& call : ReportedEvents()) ids.push_back(VSM::EventCatalogue[call.Row].Id);
    return ids;
  }
  // Asks the list target for its streams again and keeps the leading id of each message 1 frame;
  // frames for other targets or with other numbers are passed over.
  std::vector<std::uint32_t> Listed() {
    Output();
    Request(0, {}, m_list);
    std::vector<std::uint32_t> ids;
    for (const KORVAN::Test::TFrame& frame : Output())
      if (frame.Target == m_list && frame.Message == 1)
        ids.push_back(frame.AsBuffer().ReadUInt32());
    return ids;
  }

  // Big-endian, as request bodies carry it: 999 is 0x3E7 and becomes 00 00 03 E7.
  static std::vector<std::uint8_t> U32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_dev = 0;
  std::uint32_t m_other = 0;
  std::uint16_t m_list = 0;
};

TEST_P(StreamDeletionTest, DeletedStreamKeepsItsRecordAndLosesLinksAndMergePaths) {
  const VDB::TStreamRecord before = Read(m_dev);
  // Shows that Dev is listed before the delete, so that its absence afterwards means something;
  // this is checked on SQLite only.
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
    const std::vector<std::uint32_t> listed = Listed();
    ASSERT_NE(std::find(listed.begin(), listed.end(), m_dev), listed.end());
  }
  ASSERT_EQ(Delete(m_dev), 0);
  EXPECT_TRUE(m_events.empty());

  const VDB::TStreamRecord after = Read(m_dev);
  // The id makes the new name unique: a stream with id 5 would become \pendingdeletion$$5. The
  // former full path moves to the description.
  EXPECT_EQ(after.Name, "\\pendingdeletion$$" + std::to_string(m_dev));
  EXPECT_EQ(after.ParentID, 0xFFFFFFFFU);
  EXPECT_EQ(after.Description, "Projects/Dev");
  EXPECT_EQ(after.RootFolderID, before.RootFolderID);
  EXPECT_EQ(after.LastChangeRefNo, before.LastChangeRefNo);
  EXPECT_EQ(after.BaseChangeRefNo, before.BaseChangeRefNo);
  // The stream cache holds the deleted form.
  VDB::TStreamRecord cached;
  ASSERT_TRUE(m_repository->FindStream(m_dev, cached));
  EXPECT_EQ(cached.Name, after.Name);

  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Main to Dev and Dev to Other both touch the deleted stream, one as destination and one as
  // source, so only Main to Other is left.
  EXPECT_EQ(Links(), (Pairs{{m_main, m_other}}));
  EXPECT_EQ(MergePaths(), (Pairs{{m_main, m_other}}));
  EXPECT_EQ(MergePathChanges(), (Pairs{{m_main, m_other}, {m_main, m_other}}));
  const std::vector<std::uint32_t> listed = Listed();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), m_dev), listed.end());
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite)
    EXPECT_NE(std::find(listed.begin(), listed.end(), m_main), listed.end());
}

TEST_P(StreamDeletionTest, RefusalsChangeNothing) {
  struct TCase {
    const char* Label;
    std::uint32_t Stream;
    std::uint32_t EventId;
    std::string Text;
  };
  // A stream folder has a stream record of its own, so the parent id of Projects/Main is a valid
  // id that must still be refused.
  const std::vector<TCase> cases = {
      {"unknown", 999, 466, "Failed to delete stream.  A stream with ID '999' doesn't exist."},
      {"folder", Stream("Projects/Main").ParentID, 467,
       "Failed to delete stream.  The stream 'Projects' is a stream folder."},
  };
  // Taken before the refusals and compared before Other is deleted below, since that delete
  // succeeds and changes the repository.
  const auto links = Links();
  const auto paths = MergePaths();
  for (const TCase& c : cases) {
    m_events.clear();
    m_recorder->Calls.clear();
    EXPECT_EQ(Delete(c.Stream), 1) << c.Label;
    EXPECT_EQ(EventIds(), std::vector<std::uint32_t>{c.EventId}) << c.Label;
    ASSERT_EQ(m_events.size(), 1U) << c.Label;
    EXPECT_EQ(m_events[0].Text, c.Text) << c.Label;
  }
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(MergePaths(), paths);

  // A stream already deleted.
  ASSERT_EQ(Delete(m_other), 0);
  // Drops what the successful delete reported, so the single event counted next belongs to the
  // second attempt.
  m_events.clear();
  EXPECT_EQ(Delete(m_other), 1);
  ASSERT_EQ(m_events.size(), 1U);
  EXPECT_EQ(m_events[0].Code, "W0516");
  // The text carries the name the first delete gave the stream, not "Other".
  EXPECT_EQ(m_events[0].Text, "Unable to delete stream \\pendingdeletion$$" +
                                  std::to_string(m_other) +
                                  " - stream is already pending deletion.");
}

TEST_P(StreamDeletionTest, WithoutTheDeleteRightNothingChanges) {
  const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
  // Gives the connected user an explicit entry on Dev whose bits do not include the right to
  // delete, so the request is refused although the stream exists.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_dev, 0xFFFFFFFF, {user}, {0x2 | 0x400}));
  const VDB::TStreamRecord before = Read(m_dev);
  const auto links = Links();
  const auto paths = MergePaths();
  const auto changes = MergePathChanges();

  EXPECT_EQ(Delete(m_dev), 1);
  EXPECT_EQ(EventIds(), std::vector<std::uint32_t>{371});
  EXPECT_EQ(m_events.back().Text,
            "Failed to delete stream. The user does not have the required stream permissions.");
  const VDB::TStreamRecord after = Read(m_dev);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.ParentID, before.ParentID);
  EXPECT_EQ(Links(), links);
  EXPECT_EQ(MergePaths(), paths);
  EXPECT_EQ(MergePathChanges(), changes);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamDeletionTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
