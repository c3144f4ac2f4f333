// The default content of a new repository, on SQLite and on the native engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repository/BackEndRepositoryTest.h"
#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

using RepositoryDefaultsTest = BackEndRepositoryTest;

// The three folders come first in creation order and own no root folder. The stream follows as the
// fourth record, sits under the first folder and is the only one with a root folder of its own.
TEST_P(RepositoryDefaultsTest, ThreeFoldersAndAStreamUnderDevelopment) {
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = "Main";
  defaults.CreateDevelopment = defaults.CreateRelease = defaults.CreateTesting = true;
  CRepository* repository = Create("alpha", defaults);
  ASSERT_NE(repository, nullptr);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(m_events.empty()) << m_events.front().Text;

  const auto streams = Streams(*repository);
  ASSERT_EQ(streams.size(), 4u);
  const char* const folders[][2] = {{"Development", "Streams/Projects in Development"},
                                    {"Release", "Releases of Streams/Projects"},
                                    {"Testing", "Streams/Projects for Testing"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(streams[i].Name, folders[i][0]);
    EXPECT_EQ(streams[i].Description, folders[i][1]);
    EXPECT_EQ(streams[i].IsFolder, 1);
    EXPECT_EQ(streams[i].ParentID, 0u);
    EXPECT_EQ(streams[i].RootFolderID, 0u);
  }
  const VDB::TStreamRecord& main = streams[3];
  EXPECT_EQ(main.Name, "Main");
  EXPECT_EQ(main.IsFolder, 0);
  EXPECT_EQ(main.ParentID, streams[0].ID);

  // One folder record for four stream records: only the real stream got a root folder.
  const auto roots = ReadAll<VDB::TFolderRecord>(repository->GetFolderTable());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(main.RootFolderID, roots[0].ID);
  // Streams and HeadRevisions run in parallel, so entry 0 of one belongs to entry 0 of the other:
  // the stream is at revision 1 of its root folder. The folder revision read next must agree with
  // that.
  ASSERT_EQ(roots[0].Streams.GetCount(), 1);
  EXPECT_EQ(roots[0].Streams[0], main.ID);
  ASSERT_EQ(roots[0].HeadRevisions.GetCount(), 1);
  EXPECT_EQ(roots[0].HeadRevisions[0], 1u);
  const auto revisions = FolderRevisions(*repository);
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].ID, roots[0].ID);
  EXPECT_EQ(revisions[0].Stream, main.ID);
  EXPECT_EQ(revisions[0].Revision, 1u);

  const auto configs = ReadAll<VDB::TReposConfigRecord>(repository->GetConfigTable());
  ASSERT_EQ(configs.size(), 1u);
  const VDB::TReposConfigRecord& config = configs[0];
  // No format was given in the defaults, so the repository name becomes the front part of the
  // change reference.
  EXPECT_EQ(config.ChangeRefFormat, "alpha/$n");
  EXPECT_EQ(config.NextChangeNo, 1u);
  EXPECT_EQ(config.NextChangeRef, 1u);
  EXPECT_EQ(config.LastIntegChangeRef, 0u);
  const std::uint8_t* level = nullptr;
  std::uint16_t length = 0;
  ASSERT_TRUE(config.Props.FindProperty(17, level, length));
  // The bytes are the number 102 with the highest byte first (0x66 = 6 * 16 + 6). Comparing raw
  // bytes pins the stored layout as well as the value. A new repository thus starts at the level
  // to which the server raises old ones, and needs no upgrade.
  EXPECT_EQ(std::vector<std::uint8_t>(level, level + length),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x66}));
  EXPECT_EQ(config.GetItemChangeRefFormat(), "$p/$v/$t");
  // Property 16, the version that an old database may carry, is not written for a new one.
  EXPECT_FALSE(config.Props.FindProperty(16, level, length));
  // No access lists were given.
  EXPECT_TRUE(
      ReadAll<VDB::TFolderPermissionsRecord>(repository->GetFolderPermissionsTable()).empty());
  EXPECT_TRUE(ReadAll<VDB::TStreamDataRecord>(repository->GetStreamDataTable()).empty());
}

// The parent is the first folder actually made, in the order Development, Release, Testing. With
// only Release and Testing asked for, "Main" goes under Release.
TEST_P(RepositoryDefaultsTest, TheStreamGoesUnderTheFirstFolderMade) {
  // Parent has three meanings: a folder name, "" for a stream at the top level, and null when no
  // stream is made because its name is empty.
  struct Case {
    bool Development, Release, Testing;
    const char* Name;
    std::vector<std::string> Streams;  // in order of creation
    const char* Parent;                // of the first stream; "" for the top level
  } const cases[] = {
      {false, false, true, "Main", {"Testing", "Main"}, "Testing"},
      {false, true, true, "Main", {"Release", "Testing", "Main"}, "Release"},
      {false, false, false, "Main", {"Main"}, ""},
      {true, false, false, "", {"Development"}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    TRepositoryDefaults defaults;
    defaults.FirstStreamName = c.Name;
    defaults.CreateDevelopment = c.Development;
    defaults.CreateRelease = c.Release;
    defaults.CreateTesting = c.Testing;
    // The repositories of all rows live side by side in one application, so each gets its own
    // name, r1 to r4.
    const std::string name = "r" + std::to_string(++n);
    CRepository* repository = Create(name, defaults);
    ASSERT_NE(repository, nullptr);
    const auto streams = Streams(*repository);
    std::vector<std::string> names;
    for (const auto& stream : streams) names.push_back(stream.Name);
    EXPECT_EQ(names, c.Streams) << name;
    // A folder revision comes with the stream's root folder, so a repository holding just folders
    // has none.
    EXPECT_EQ(FolderRevisions(*repository).size(), c.Parent != nullptr ? 1u : 0u) << name;
    if (c.Parent != nullptr) {
      // The stream is made after the folders and is therefore the last record.
      const VDB::TStreamRecord& main = streams.back();
      // A top-level stream has parent 0, which matches no record, so the name stays empty and
      // equals the "" of the row.
      std::string parent;
      for (const auto& stream : streams)
        if (stream.ID == main.ParentID) parent = stream.Name;
      EXPECT_EQ(parent, c.Parent) << name;
      EXPECT_NE(main.RootFolderID, 0u) << name;
    }
    // The configuration record is written in every case.
    EXPECT_EQ(ReadAll<VDB::TReposConfigRecord>(repository->GetConfigTable()).size(), 1u) << name;
  }
  EXPECT_TRUE(m_events.empty());
}

// In project mode the first stream name becomes the name of a project item. No stream, folder or
// folder revision is written, although folders are asked for as well.
TEST_P(RepositoryDefaultsTest, ProjectModeMakesTheProjectAndItsFirstHistoryEntry) {
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = "Apollo";
  defaults.ProjectMode = true;
  defaults.CreateDevelopment = defaults.CreateTesting = true;  // ignored in project mode
  defaults.UserId = 12;
  defaults.ChangeRefFormat = "$u-$n";
  CRepository* repository = Create("alpha", defaults);
  ASSERT_NE(repository, nullptr);
  EXPECT_TRUE(m_events.empty());

  EXPECT_TRUE(Streams(*repository).empty());
  EXPECT_TRUE(FolderRevisions(*repository).empty());
  const auto items = ReadAll<VDB::TStreamDataRecord>(repository->GetStreamDataTable());
  ASSERT_EQ(items.size(), 1u);
  const VDB::TStreamDataRecord& project = items[0];
  EXPECT_NE(project.ID, 0u);
  EXPECT_EQ(project.Name, "Apollo");
  EXPECT_EQ(project.Type, VDB::TStreamDataRecord::kTypeProject);
  EXPECT_EQ(project.CreateNewStream, 1);
  EXPECT_EQ(project.ParentID, 0u);

  const auto entries =
      ReadAll<VDB::TStreamDataHistoryRecord>(repository->GetStreamDataHistoryTable());
  ASSERT_EQ(entries.size(), 1u);
  const VDB::TStreamDataHistoryRecord& entry = entries[0];
  // The history entry points back at the item by ID, so the item must have received its ID before
  // the entry was written.
  EXPECT_EQ(entry.StreamDataID, project.ID);
  EXPECT_EQ(entry.UserID, 12u);
  EXPECT_EQ(entry.Name, "Apollo");
  EXPECT_EQ(entry.Type, VDB::TStreamDataRecord::kTypeProject);
  EXPECT_EQ(entry.CreateNewStream, 1);
  // The constructor takes day, month and year and leaves the time at midnight, so the entry must
  // carry exactly that moment.
  EXPECT_TRUE(entry.Timestamp.IsEqualTo(wxDateTime(2, wxDateTime::Jan, 2011)));
  // Against an empty record of the same item: name, type and stream flag changed.
  std::uint32_t flags = 0;
  EXPECT_TRUE(entry.Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags));
  // Compared as a whole, so a flag for a field that stayed empty, such as the description, would
  // fail the test.
  EXPECT_EQ(flags, VRO::kChangeName | VRO::kChangeType | VRO::kChangeCreateNewStream);

  const auto configs = ReadAll<VDB::TReposConfigRecord>(repository->GetConfigTable());
  ASSERT_EQ(configs.size(), 1u);
  // A format given in the defaults is stored as it is and replaces the one built from the
  // repository name.
  EXPECT_EQ(configs[0].ChangeRefFormat, "$u-$n");
}

// Users and permissions are parallel lists: user 3 gets 0x1F and user 4 gets 0x3. The first pair
// of lists becomes the record for folder 0 and the second the one for folder 0xFFFFFFFF, both with
// stream 0.
TEST_P(RepositoryDefaultsTest, AccessListsBecomeTheTwoRepositoryWidePermissionRecords) {
  TRepositoryDefaults defaults;
  defaults.RepositoryUsers.Add(3);
  defaults.RepositoryUsers.Add(4);
  defaults.RepositoryPermissions.Add(0x1F);
  defaults.RepositoryPermissions.Add(0x3);
  defaults.SecondUsers.Add(5);
  defaults.SecondPermissions.Add(0x7);
  CRepository* repository = Create("alpha", defaults);
  ASSERT_NE(repository, nullptr);
  auto records = ReadAll<VDB::TFolderPermissionsRecord>(repository->GetFolderPermissionsTable());
  // Sorted so that the checks do not depend on the order in which a back end returns the records.
  // The IDs are unsigned, so 0xFFFFFFFF comes last.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.FolderID < b.FolderID; });
  ASSERT_EQ(records.size(), 2u);
  // Copies the array into a vector, which can be compared with a literal list in one step.
  const auto values = [](const CArray<std::uint32_t>& list) {
    return std::vector<std::uint32_t>(list.begin(), list.end());
  };
  EXPECT_EQ(records[0].StreamID, 0u);
  EXPECT_EQ(records[0].FolderID, 0u);
  EXPECT_EQ(values(records[0].AccessUsers), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(values(records[0].AccessPermissions), (std::vector<std::uint32_t>{0x1F, 0x3}));
  EXPECT_EQ(records[1].StreamID, 0u);
  EXPECT_EQ(records[1].FolderID, 0xFFFFFFFFu);
  EXPECT_EQ(values(records[1].AccessUsers), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(values(records[1].AccessPermissions), (std::vector<std::uint32_t>{0x7}));
}

TEST_P(RepositoryDefaultsTest, AFailureStoresNothing) {
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = "Main";
  defaults.CreateDevelopment = true;
  CRepository* repository = Create("alpha", defaults);
  ASSERT_NE(repository, nullptr);
  ASSERT_TRUE(m_events.empty());
  // A second run meets the streams of the first: the stream table refuses the same name
  // under the same parent, and the whole second run is undone.
  repository->CreateDefaults(defaults);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0053"});
  EXPECT_EQ(GetEventCatalogueRow(Event::E0053).Id, 700u);
  // Development and Main from the first run. The unchanged counts of folders and configuration
  // records below show that the second run left nothing in the other tables either.
  EXPECT_EQ(Streams(*repository).size(), 2u);
  EXPECT_EQ(ReadAll<VDB::TFolderRecord>(repository->GetFolderTable()).size(), 1u);
  EXPECT_EQ(ReadAll<VDB::TReposConfigRecord>(repository->GetConfigTable()).size(), 1u);
}

TEST_P(RepositoryDefaultsTest, ATaskMovedToAnotherProjectDrawsThatProjectsNextNumber) {
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = "Apollo";
  defaults.ProjectMode = true;
  CRepository* repository = Create("alpha", defaults);
  ASSERT_NE(repository, nullptr);
  // The whole test works inside this one transaction and does not commit it. It is declared before
  // the iterator, so the iterator is destroyed first.
  VDB::CTransaction transaction(*repository->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator items(repository->GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                       &transaction);
  VDB::TStreamDataRecord apollo;
  // The project made by Create is the only item so far, so the first record is Apollo.
  ASSERT_TRUE(items.GetFirst(apollo));
  VDB::TStreamDataRecord gemini;
  gemini.Name = "Gemini";
  gemini.Type = VDB::TStreamDataRecord::kTypeProject;
  gemini.SetUInt32Prop0(6);  // the last task number Gemini gave out
  // Add also puts the new ID into gemini, and the parent checks and the lookup at the end depend
  // on it.
  items.Add(gemini);

  VRO::TStreamData task("t", "", VDB::TStreamDataRecord::kTypeTask, 0);
  task.ID = 50;
  // Moving into another project raises that project's counter through the iterator and gives the
  // task the new value. Apollo has given out no number yet, so the task gets 1.
  task.SetParent(VRO::TStreamData(apollo), items);
  EXPECT_EQ(task.ProjectID, apollo.ID);
  EXPECT_EQ(task.Number, 1u);
  EXPECT_FALSE(task.CreateNewStream);
  // Gemini's counter stands at 6, so the task becomes number 7 and its old number 1 is dropped.
  task.SetParent(VRO::TStreamData(gemini), items);
  EXPECT_EQ(task.ParentID, gemini.ID);
  EXPECT_EQ(task.Number, 7u);
  // Within its project it keeps its number.
  VDB::TStreamDataRecord version;
  version.ID = 70;
  version.Name = "1.0";
  version.Type = VDB::TStreamDataRecord::kTypeVersion;
  version.ProjectID = gemini.ID;
  // The version is not stored in the table, but it names Gemini as its project. Since the project
  // does not change, no new number is drawn.
  task.SetParent(VRO::TStreamData(version), items);
  EXPECT_EQ(task.VersionID, 70u);
  EXPECT_EQ(task.Number, 7u);
  // Reads the project again, because the gemini object in memory still holds 6. The stored 7 shows
  // that the counter was written back, and that the move to the version did not raise it.
  VDB::TStreamDataRecord stored(gemini.ID);
  ASSERT_TRUE(items.GetEqual(stored));
  EXPECT_EQ(stored.GetUInt32Prop0(), 7u);
  // A folder under the root becomes one that owns a stream folder.
  VRO::TStreamData folder("f", "", VDB::TStreamDataRecord::kTypeFolder, 0);
  // A default-constructed parent stands for the root.
  folder.SetParent(VRO::TStreamData(), items);
  EXPECT_TRUE(folder.CreateNewStream);
  EXPECT_EQ(folder.ProjectID, 0u);
}

// Runs each test of the suite once per back end, with BackEndName supplying the suffix of the test
// name. The tests must therefore hold for SQLite and the native engine alike.
INSTANTIATE_TEST_SUITE_P(BackEnds, RepositoryDefaultsTest,
                         ::testing::Values(EBackEnd::kSQLite, EBackEnd::kNative), BackEndName);

}  // namespace
}  // namespace KORVAN::VSM::Test
