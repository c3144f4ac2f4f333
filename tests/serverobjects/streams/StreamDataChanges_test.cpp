// The data streams and stream folders of project items, on a built repository (SQLite and
// native): the folders made from an item up to its project, unique folder names, the access
// lists of a Release folder, and the items that get no stream of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using ItemStreamsRecord = VDB::TStreamDataRecord;

const char* const kItemStreamsScript =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n  add a \"1\"\nend\n"
    "stream Empty\n";

class ItemStreamsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(Script());
  }
  virtual const char* Script() const { return kItemStreamsScript; }

  std::uint32_t AddItem(const std::string& name, std::uint8_t type, std::uint32_t parent,
                        std::uint32_t project, std::uint32_t version, std::uint32_t stream = 0,
                        bool newStream = false) {
    ItemStreamsRecord item;
    item.Name = name;
    item.Description = "about " + name;
    item.Type = type;
    item.ParentID = parent;
    item.ProjectID = project;
    item.VersionID = version;
    item.StreamID = stream;
    item.CreateNewStream = newStream ? 1 : 0;
    Add(m_repository->GetStreamDataTable(), item);
    return item.ID;
  }
  ItemStreamsRecord ReadItemRecord(std::uint32_t id) {
    VDB::CIterator items(m_repository->GetStreamDataTable(), 0);
    ItemStreamsRecord item(id);
    EXPECT_TRUE(items.GetEqual(item)) << id;
    return item;
  }
  VDB::TStreamRecord ReadStream(std::uint32_t id) {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = id;
    EXPECT_TRUE(streams.GetEqual(stream)) << id;
    return stream;
  }
  std::vector<VDB::TStreamRecord> Streams() {
    return VSM::Test::ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable());
  }

  // Runs one of the operations in a transaction of its own, committed when it answers 0.
  template <typename Operation>
  std::uint8_t InTransaction(Operation operation) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator items(m_repository->GetStreamDataTable(), 0, &transaction);
    CStreamProxy proxy(*m_view);
    const std::uint8_t result = operation(items, proxy, transaction);
    items.Close();
    if (result == 0) transaction.Commit();
    m_repository->ClearStreamCache();
    return result;
  }
  std::uint8_t MakeItemStream(std::uint32_t item, std::uint32_t& stream) {
    const VRO::TStreamData value(ReadItemRecord(item));
    return InTransaction([&](VDB::CIterator& items, CStreamProxy& proxy, VDB::CTransaction& t) {
      return CreateItemStream(value, items, *m_view, proxy, t, stream, 0);
    });
  }
  std::vector<std::uint32_t> EventRows() const {
    return RowsOf(ReportedEvents());
  }
};

TEST_P(ItemStreamsTest, FeatureStreamMakesTheFoldersFromItsProjectDown) {
  // The project names a stream that is gone; the version has neither stream nor folders.
  const std::uint32_t project = AddItem("Apollo", ItemStreamsRecord::kTypeProject, 0, 0, 0, 9999);
  const std::uint32_t version =
      AddItem("1.0", ItemStreamsRecord::kTypeVersion, project, project, 0);
  const std::uint32_t feature =
      AddItem("Landing", ItemStreamsRecord::kTypeFeature, version, project, version, 0, true);
  const std::uint32_t streamsBefore = static_cast<std::uint32_t>(Streams().size());

  std::uint32_t featureStream = 0;
  ASSERT_EQ(MakeItemStream(feature, featureStream), 0) << ::testing::PrintToString(EventRows());
  EXPECT_TRUE(EventRows().empty());

  const ItemStreamsRecord projectRecord = ReadItemRecord(project);
  const ItemStreamsRecord versionRecord = ReadItemRecord(version);
  const ItemStreamsRecord featureRecord = ReadItemRecord(feature);
  std::uint32_t versionFolder = 0;
  std::uint32_t featuresFolder = 0;
  ASSERT_TRUE(versionRecord.GetKeyedValue(VRO::kFolderKeyVersion, versionFolder));
  ASSERT_TRUE(versionRecord.GetKeyedValue(VRO::kFolderKeyFeature, featuresFolder));
  EXPECT_EQ(featureRecord.StreamID, featureStream);
  EXPECT_EQ(featureRecord.CreateNewStream, 0);

  // Project folder (top level) > version folder > {version stream, "Features" > feature}.
  struct TExpected {
    std::uint32_t Stream;
    const char* Name;
    std::uint32_t Parent;
    bool Folder;
  };
  const TExpected expected[] = {
      {projectRecord.StreamID, "Apollo", 0, true},
      {versionFolder, "1.0", projectRecord.StreamID, true},
      {versionRecord.StreamID, "1.0", versionFolder, false},
      {featuresFolder, "Features", versionFolder, true},
      {featureStream, "Landing", featuresFolder, false},
  };
  for (const TExpected& e : expected) {
    const VDB::TStreamRecord stream = ReadStream(e.Stream);
    EXPECT_EQ(stream.Name, e.Name) << e.Name;
    EXPECT_EQ(stream.ParentID, e.Parent) << e.Name;
    EXPECT_EQ(stream.IsFolder != 0, e.Folder) << e.Name;
  }
  EXPECT_EQ(Streams().size(), streamsBefore + 5);

  // Every item tied to its new stream has its link row and one history entry.
  const auto links = VSM::Test::ReadAll<VDB::TStreamXRefRecord>(m_repository->GetStreamXRefTable());
  const auto history =
      VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(m_repository->GetStreamDataHistoryTable());
  for (const ItemStreamsRecord& item : {projectRecord, versionRecord, featureRecord}) {
    int linked = 0;
    for (const VDB::TStreamXRefRecord& link : links)
      if (link.StreamDataID == item.ID) linked += link.StreamID == item.StreamID ? 1 : 100;
    EXPECT_EQ(linked, 1) << item.Name;
    int entries = 0;
    for (const VDB::TStreamDataHistoryRecord& entry : history)
      if (entry.StreamDataID == item.ID && entry.StreamID == item.StreamID) ++entries;
    EXPECT_EQ(entries, 1) << item.Name;
  }

  // A second feature of the version goes into the same "Features" folder.
  const std::uint32_t second =
      AddItem("Radar", ItemStreamsRecord::kTypeFeature, version, project, version, 0, true);
  std::uint32_t secondStream = 0;
  ASSERT_EQ(MakeItemStream(second, secondStream), 0);
  EXPECT_EQ(ReadStream(secondStream).ParentID, featuresFolder);
  EXPECT_EQ(Streams().size(), streamsBefore + 6);
}

TEST_P(ItemStreamsTest, ItemsWithoutAStreamOfTheirOwn) {
  const std::uint32_t project = AddItem("Apollo", ItemStreamsRecord::kTypeProject, 0, 0, 0);
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t version =
      AddItem("1.0", ItemStreamsRecord::kTypeVersion, project, project, 0, main);
  struct TCase {
    const char* Name;
    std::uint8_t Type;
    std::uint32_t Parent;
    std::uint32_t Version;
    bool NewStream;
    std::uint8_t Result;
    std::uint32_t Stream;
    std::vector<std::uint32_t> Events;
  };
  const TCase cases[] = {
      // A task shares its version's stream, asked for a stream of its own or not.
      {"shared", ItemStreamsRecord::kTypeTask, version, version, false, 0, main, {}},
      {"own", ItemStreamsRecord::kTypeTask, version, version, true, 0, main, {VSM::Event::W0420}},
      // Outside a version nothing is made.
      {"loose", ItemStreamsRecord::kTypeTask, project, 0, true, 1, 0, {VSM::Event::W0459}},
      // A base item that does not exist.
      {"orphan", ItemStreamsRecord::kTypeFeature, 7777, version, true, 1, 0, {VSM::Event::E0482}},
  };
  const std::size_t streamsBefore = Streams().size();
  for (const TCase& c : cases) {
    m_recorder->Calls.clear();
    const std::uint32_t item =
        AddItem(c.Name, c.Type, c.Parent, project, c.Version, 0, c.NewStream);
    std::uint32_t stream = 0;
    EXPECT_EQ(MakeItemStream(item, stream), c.Result) << c.Name;
    EXPECT_EQ(stream, c.Stream) << c.Name;
    EXPECT_EQ(EventRows(), c.Events) << c.Name;
    EXPECT_EQ(ReadItemRecord(item).StreamID, 0U) << c.Name;
  }
  EXPECT_EQ(Streams().size(), streamsBefore);
}

TEST_P(ItemStreamsTest, UniqueNamesUnderOneParent) {
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t parent = ReadStream(main).ParentID;
  for (const char* name : {"Features", "Features_1"}) {
    VDB::TStreamRecord folder;
    folder.ParentID = parent;
    folder.IsFolder = 1;
    folder.Name = name;
    Add(m_repository->GetStreamTable(), folder);
  }
  const std::string longName(300, 'n');
  struct TCase {
    std::string Given;
    std::uint8_t Result;
    std::string Unique;
  };
  const TCase cases[] = {
      {"Features", 0, "Features_2"},
      {"Main", 0, "Main_1"},
      {"Free", 0, "Free"},
      {"  a:b?  ", 0, "a_b_"},
      {longName, 0, std::string(252, 'n')},
      {"   ", 1, ""},
  };
  for (const TCase& c : cases) {
    std::string unique;
    const std::uint8_t result =
        InTransaction([&](VDB::CIterator&, CStreamProxy&, VDB::CTransaction& t) {
          return MakeUniqueStreamName(c.Given, parent, *m_view, t, unique);
        });
    EXPECT_EQ(result, c.Result) << c.Given;
    EXPECT_EQ(unique, c.Unique) << c.Given;
  }
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(ItemStreamsTest, ReleaseFolderAccessDependsOnTheAdministratorsGroup) {
  const VRO::TStreamDataTypeEntry& release =
      VRO::GetStreamDataType(ItemStreamsRecord::kTypeRelease);
  const VRO::TStreamDataTypeEntry& project =
      VRO::GetStreamDataType(ItemStreamsRecord::kTypeProject);
  auto makeFolder = [&](const VRO::TStreamDataTypeEntry& type, const std::string& name) {
    std::uint32_t folder = 0;
    EXPECT_EQ(InTransaction([&](VDB::CIterator&, CStreamProxy& proxy, VDB::CTransaction& t) {
                return CreateFolderStream(*m_view, proxy, t, type, 0, name, "d", folder);
              }),
              0);
    return folder;
  };
  auto accessOf = [&](std::uint32_t folder) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (const VDB::TFolderPermissionsRecord& record :
         VSM::Test::ReadAll<VDB::TFolderPermissionsRecord>(
             m_repository->GetFolderPermissionsTable()))
      if (record.StreamID == folder)
        for (std::int32_t i = 0; i < record.AccessUsers.GetCount(); ++i)
          entries.emplace_back(record.AccessUsers[i], record.AccessPermissions[i]);
    return entries;
  };
  using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  const std::uint32_t plain = makeFolder(release, "R1");
  EXPECT_EQ(accessOf(plain), (Entries{{0, 0x23}}));
  // A project folder carries its merge-path options and no access list.
  const std::uint32_t projectFolder = makeFolder(project, "P1");
  EXPECT_TRUE(accessOf(projectFolder).empty());
  std::uint32_t options = 0;
  EXPECT_TRUE(ReadStream(projectFolder).Props.GetUInt32(6, options));
  EXPECT_EQ(options, 0x96U);

  // A user named "Administrators" is not the group; the group is.
  VDB::TUserRecord administrators;
  administrators.UserName = "Administrators";
  Add(m_application->GetUserTable(), administrators, true);
  EXPECT_EQ(accessOf(makeFolder(release, "R2")), (Entries{{0, 0x23}}));
  administrators.nAccess = 0x1;
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
    VDB::TUserRecord stored;
    stored.ID = administrators.ID;
    ASSERT_TRUE(users.GetEqual(stored, true));
    stored.nAccess = 0x1;
    users.Update(stored);
    users.Close();
    transaction.Commit();
  }
  EXPECT_EQ(accessOf(makeFolder(release, "R3")), (Entries{{0, 0x3}, {administrators.ID, 0x23}}));
}

// Add, modify and delete as the item target's requests run them, for a session user with the
// projects and task administrator roles; plug-in notifications read from a test worker.
class ItemChangesTest : public ItemStreamsTest {
 protected:
  void SetUp() override {
    ItemStreamsTest::SetUp();
    SetPolicies({{44, true}, {48, true}, {47, true}});
    m_application->SetPluginWorker(&m_worker);
    m_project = AddItem("Apollo", ItemStreamsRecord::kTypeProject, 0, 0, 0);
    m_version =
        AddItem("1.0", ItemStreamsRecord::kTypeVersion, m_project, m_project, 0, Stream("Main").ID);
    ItemStreamsRecord done;
    done.Name = "0.9";
    done.Type = ItemStreamsRecord::kTypeVersion;
    done.ParentID = done.ProjectID = m_project;
    done.State = ItemStreamsRecord::kStateCompleted;
    Add(m_repository->GetStreamDataTable(), done);
    m_completed = done.ID;
  }
  void TearDown() override {
    m_application->SetPluginWorker(nullptr);
    ItemStreamsTest::TearDown();
  }
  static VRO::TStreamData NewItem(const std::string& name, std::uint8_t type,
                                  std::uint32_t parent) {
    VRO::TStreamData item;
    item.Name = name;
    item.Type = type;
    item.ParentID = parent;
    return item;
  }
  std::uint32_t User() const { return m_connection->GetUserContext().GetRecord().ID; }
  // Kind, 19 and 20 of every notification queued since the last call.
  std::vector<std::vector<std::uint32_t>> Notifications() {
    std::vector<std::vector<std::uint32_t>> kinds;
    for (std::int32_t i = 0; i < m_worker.Notifications.GetCount(); ++i) {
      const VCM::CPropertyList& list = m_worker.Notifications[i];
      std::uint16_t kind = 0;
      list.GetUInt16(0, kind);
      std::uint32_t oldValue = 0xDEAD;
      std::uint32_t newValue = 0xDEAD;
      list.GetUInt32(19, oldValue);
      list.GetUInt32(20, newValue);
      kinds.push_back({kind, oldValue, newValue});
    }
    m_worker.Notifications.RemoveAll();
    return kinds;
  }

  VSM::CApplication::TPluginWorker m_worker;
  std::uint32_t m_project = 0;
  std::uint32_t m_version = 0;
  std::uint32_t m_completed = 0;
};

TEST_P(ItemChangesTest, AddRefusesBadNamesAndParents) {
  // The native record form holds at most 255 bytes of a name: a longer name that passes the
  // checks fails as the record is written, and nothing is stored.
  const bool native = GetParam() == CRepositoryBuilder::EBackEnd::kNative;
  struct TCase {
    std::string Name;
    std::uint8_t Type;
    std::uint32_t Parent;
    std::string Code;
    std::string Text;
  };
  const std::string longest(256, 'x');
  const TCase cases[] = {
      {"Zeus", ItemStreamsRecord::kTypeProject, 0, "", ""},
      {std::string(255, 'y'), ItemStreamsRecord::kTypeFolder, 0, "", ""},
      {longest, ItemStreamsRecord::kTypeFolder, 0, native ? "E0478" : "", ""},
      {longest + "x", ItemStreamsRecord::kTypeFolder, 0, "W0410",
       "Failed to add new Folder '" + longest +
           "x'. Folder name needs to be less than 128 characters."},
      {"a/b", ItemStreamsRecord::kTypeFolder, 0, "W0411",
       "Failed to add new Folder 'a/b'. Folder name is not valid."},
      {"loose", ItemStreamsRecord::kTypeTask, 0, "W0409",
       "Failed to add new Task 'loose'. '' is not a valid parent."},
      {"late", ItemStreamsRecord::kTypeTask, m_completed, "W0465",
       "Failed to add new Task 'late'. '0.9' is not active."},
  };
  for (const TCase& c : cases) {
    m_events.clear();
    const std::size_t before =
        VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable()).size();
    VRO::TStreamData item = NewItem(c.Name, c.Type, c.Parent);
    const std::uint8_t expected = c.Code.empty() ? 0 : 1;
    EXPECT_EQ(AddProjectItem(*m_view, item), expected) << c.Code;
    EXPECT_EQ(Codes(),
              c.Code.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Code});
    if (!c.Text.empty()) {
      EXPECT_EQ(TextOf(c.Code), c.Text);
    }
    EXPECT_EQ(VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable()).size(),
              before + (expected == 0 ? 1 : 0))
        << c.Code;
  }
}

TEST_P(ItemChangesTest, AddedItemTakesItsParentsPlaceAFixedDateAndNotifies) {
  VRO::TStreamData item = NewItem("Fix", ItemStreamsRecord::kTypeTask, m_version);
  item.OwnerID = User();
  item.Date = wxDateTime(static_cast<time_t>(1700000000));
  item.ProjectID = 4242;
  ASSERT_EQ(AddProjectItem(*m_view, item), 0) << ::testing::PrintToString(Codes());
  ASSERT_NE(item.ID, 0U);
  EXPECT_EQ(item.ProjectID, m_project);
  EXPECT_EQ(item.VersionID, m_version);
  const ItemStreamsRecord stored = ReadItemRecord(item.ID);
  EXPECT_EQ(stored.ParentID, m_version);
  EXPECT_EQ(stored.ProjectID, m_project);
  EXPECT_EQ(stored.GetUInt32Prop3(), m_version);
  std::uint32_t seconds = 0;
  EXPECT_TRUE(stored.Props.GetUInt32(ItemStreamsRecord::kPropTime, seconds));
  EXPECT_EQ(seconds, 1293840000U);  // 2011-01-01 00:00 in the test's zone, UTC
  EXPECT_EQ(Notifications(),
            (std::vector<std::vector<std::uint32_t>>{{16, 0xDEAD, 0xDEAD}, {17, 0, User()}}));
  int entries = 0;
  for (const auto& entry :
       VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(m_repository->GetStreamDataHistoryTable()))
    entries += entry.StreamDataID == item.ID ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST_P(ItemChangesTest, ModifyRefusesAMoveAndClosingDropsTheStreamsMergePaths) {
  const std::uint32_t main = Stream("Main").ID;
  VDB::TMergePathRecord path;
  path.Name = "into main";
  path.SrcStreamID = main;
  path.DstStreamID = main + 100;
  Add(m_repository->GetMergePathTable(), path);

  VRO::TStreamData item(ReadItemRecord(m_version));
  item.ParentID = m_completed;
  EXPECT_EQ(ModifyProjectItem(*m_view, item), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0484"});
  EXPECT_EQ(ReadItemRecord(m_version).ParentID, m_project);
  EXPECT_TRUE(Notifications().empty());

  m_events.clear();
  item = VRO::TStreamData(ReadItemRecord(m_version));
  item.State = ItemStreamsRecord::kStateClosed;
  ASSERT_EQ(ModifyProjectItem(*m_view, item), 0) << ::testing::PrintToString(Codes());
  EXPECT_EQ(ReadItemRecord(m_version).State, ItemStreamsRecord::kStateClosed);
  EXPECT_TRUE(VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()).empty());
  EXPECT_EQ(Notifications(),
            (std::vector<std::vector<std::uint32_t>>{{20, 0xDEAD, 0xDEAD}, {18, 0, 2}}));
}

TEST_P(ItemChangesTest, ModifyKeepsTheStreamLinkInStep) {
  const std::uint32_t main = Stream("Main").ID;
  VDB::TStreamXRefRecord tie;
  tie.StreamDataID = m_version;
  tie.StreamID = main;
  Add(m_repository->GetStreamXRefTable(), tie);
  auto linkOf = [&]() {
    std::uint32_t linked = 0;
    for (const auto& link :
         VSM::Test::ReadAll<VDB::TStreamXRefRecord>(m_repository->GetStreamXRefTable()))
      if (link.StreamDataID == m_version) linked = link.StreamID;
    return linked;
  };
  // Cleared, the row goes; set again, it comes back; changed, it follows.
  for (const std::uint32_t stream : {0U, main, Stream("Empty").ID}) {
    m_events.clear();
    VRO::TStreamData item(ReadItemRecord(m_version));
    item.StreamID = stream;
    ASSERT_EQ(ModifyProjectItem(*m_view, item), 0) << ::testing::PrintToString(Codes());
    EXPECT_EQ(ReadItemRecord(m_version).StreamID, stream);
    EXPECT_EQ(linkOf(), stream);
  }
}

// Renaming an item renames the stream of the same name with it. Until that commits, another
// session still finds the stream under its old name in the repository's caches: here the
// modification, on a thread of its own, waits after the rename for a transaction that holds
// the item history it writes next.
TEST_P(ItemChangesTest, RenamedStreamIsSeenOnlyOnceTheRenameCommits) {
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t id =
      AddItem("Main", ItemStreamsRecord::kTypeVersion, m_project, m_project, 0, main);
  VRO::TStreamData item(ReadItemRecord(id));
  item.Name = "Trunk";

  auto holder = std::make_unique<VDB::CTransaction>(*m_repository->GetDatabase(), 60000);
  {
    VDB::CIterator history(m_repository->GetStreamDataHistoryTable(), 0, holder.get());
    VDB::TStreamDataHistoryRecord entry;
    entry.StreamDataID = id;
    history.Add(entry);
  }
  std::atomic<bool> done = false;
  std::uint8_t result = 0xFF;
  std::thread other([&] {
    result = ModifyProjectItem(*m_view, item);
    done = true;
  });
  const bool reached = WaitFor([&] { return done || SomeSessionWaits(); });
  VDB::TStreamRecord seen;
  EXPECT_TRUE(m_repository->FindStream(main, seen));
  const std::string nameWhileOpen = seen.Name;
  holder->Abort();
  other.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(nameWhileOpen, "Main");

  EXPECT_EQ(result, 0) << ::testing::PrintToString(Codes());
  EXPECT_TRUE(m_repository->FindStream(main, seen));
  EXPECT_EQ(seen.Name, "Trunk");
  EXPECT_EQ(ReadStream(main).Name, "Trunk");
}

TEST_P(ItemChangesTest, EveryDeleteIsRefusedAndChangesNothing) {
  struct TCase {
    std::uint32_t Item;
    std::string Code;
    std::string Text;
  };
  const TCase cases[] = {
      {m_version, "W0454",
       "Failed to delete Version '1.0'. You do not have permission to delete this item."},
      {9999, "E0487", "Failed to delete stream (9999). This stream does not exist."}};
  const auto before = VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable());
  for (const TCase& c : cases) {
    m_events.clear();
    EXPECT_EQ(DeleteProjectItem(*m_view, c.Item), 1) << c.Code;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
    EXPECT_EQ(TextOf(c.Code), c.Text);
  }
  EXPECT_EQ(VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable()).size(),
            before.size());
}

TEST_P(ItemChangesTest, DataStreamAndFolderRequests) {
  const std::uint32_t feature =
      AddItem("Landing", ItemStreamsRecord::kTypeFeature, m_version, m_project, m_version, 0, true);
  const std::uint32_t task =
      AddItem("Fix", ItemStreamsRecord::kTypeTask, m_version, m_project, m_version);
  struct TCase {
    const char* Label;
    std::uint32_t Item;
    bool Folders;
    std::uint8_t Result;
    std::vector<std::string> Codes;
    std::string Text;
  };
  const TCase cases[] = {
      {"linked",
       m_version,
       false,
       1,
       {"W0419"},
       "Failed to create data stream for stream '1.0'. This stream is already linked to data "
       "stream 'Main'."},
      {"missing", 9999, false, 1, {"E0490"}, ""},
      {"feature", feature, false, 0, {}, ""},
      {"task folders",
       task,
       true,
       1,
       {"E0532", "W0422"},
       "Failed to create folders for Task 'Fix'."},
      {"project folders", m_project, true, 0, {}, ""},
  };
  for (const TCase& c : cases) {
    m_events.clear();
    std::uint32_t stream = 0;
    const std::uint8_t result = c.Folders ? CreateItemFolderStreams(*m_view, c.Item)
                                          : CreateItemDataStream(*m_view, c.Item, stream, 0);
    EXPECT_EQ(result, c.Result) << c.Label;
    EXPECT_EQ(Codes(), c.Codes) << c.Label;
    if (!c.Text.empty()) {
      EXPECT_EQ(TextOf(c.Codes.back()), c.Text) << c.Label;
    }
    if (c.Result == 0 && !c.Folders) {
      EXPECT_NE(stream, 0U) << c.Label;
      EXPECT_EQ(ReadItemRecord(c.Item).StreamID, stream) << c.Label;
      EXPECT_EQ(ReadStream(stream).Name, "Landing");
    }
  }
  EXPECT_NE(ReadItemRecord(m_project).StreamID, 0U);
  EXPECT_TRUE(ReadStream(ReadItemRecord(m_project).StreamID).IsFolder);
}

TEST_P(ItemChangesTest, ChangesetLinkAddsOneHistoryEntry) {
  const std::uint32_t task =
      AddItem("Fix", ItemStreamsRecord::kTypeTask, m_version, m_project, m_version);
  const ItemStreamsRecord before = ReadItemRecord(task);
  const VDB::TChangeRecord& change = Change("first");
  auto entriesOf = [&]() {
    std::vector<VDB::TStreamDataHistoryRecord> entries;
    for (auto& entry : VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(
             m_repository->GetStreamDataHistoryTable()))
      if (entry.StreamDataID == task) entries.push_back(entry);
    return entries;
  };

  EXPECT_EQ(LinkItemChangeset(*m_view, task, change.RefNo + 50), 1);
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0549"});
  EXPECT_EQ(TextOf("E0549"),
            "Failed to link Task 'Fix' to changeset. Cannot find record for "
            "changeset '" +
                std::to_string(change.RefNo + 50) + "'.");
  EXPECT_TRUE(entriesOf().empty());

  m_events.clear();
  ASSERT_EQ(LinkItemChangeset(*m_view, task, change.RefNo), 0) << ::testing::PrintToString(Codes());
  const auto entries = entriesOf();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].ChangeRef, change.RefNo);
  EXPECT_EQ(entries[0].StreamID, change.StreamID);
  std::uint32_t flags = 0;
  EXPECT_TRUE(entries[0].Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, VRO::kChangeChangeset);
  const ItemStreamsRecord after = ReadItemRecord(task);
  EXPECT_EQ(after.StreamID, before.StreamID);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.State, before.State);
}

TEST_P(ItemChangesTest, SourceIsEmptyAtTheEndOfTheCreateFromChain) {
  auto item = [&](const std::string& name, std::uint32_t stream, std::uint32_t createFrom) {
    ItemStreamsRecord record;
    record.Name = name;
    record.Type = ItemStreamsRecord::kTypeFeature;
    record.ParentID = m_version;
    record.ProjectID = m_project;
    record.VersionID = m_version;
    record.StreamID = stream;
    record.CreateFromID = createFrom;
    Add(m_repository->GetStreamDataTable(), record);
    return record.ID;
  };
  const std::uint32_t bare = item("bare", 0, 0);
  const std::uint32_t onEmpty = item("on empty", Stream("Empty").ID, 0);
  struct TCase {
    const char* Label;
    std::uint32_t Item;
    bool Empty;
  };
  const TCase cases[] = {
      {"own stream", m_version, false},
      {"neither stream nor base", bare, false},
      {"base without either", item("from bare", 0, bare), true},
      {"base on a stream with files", item("from main", 0, m_version), false},
      {"base on an empty stream", item("from empty", 0, onEmpty), true},
      {"missing", 9999, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsItemSourceEmpty(*m_view, c.Item), c.Empty) << c.Label;
}

// What consolidation may change: per item its stream, CreateNewStream and folder properties
// 1001 to 1004; per stream its parent; the "streamxref" rows.
std::vector<std::string> ConsolidationState(VSM::CRepository& repository) {
  std::vector<std::string> rows;
  for (const ItemStreamsRecord& item :
       VSM::Test::ReadAll<ItemStreamsRecord>(repository.GetStreamDataTable())) {
    std::string row = "item " + std::to_string(item.ID) + " " + std::to_string(item.StreamID) +
                      " " + std::to_string(item.CreateNewStream);
    for (std::uint8_t key = VRO::kFolderKeyVersion; key <= VRO::kFolderKeyRelease; ++key) {
      std::uint32_t folder = 0;
      item.GetKeyedValue(key, folder);
      row += " " + std::to_string(folder);
    }
    rows.push_back(row);
  }
  for (const VDB::TStreamRecord& stream :
       VSM::Test::ReadAll<VDB::TStreamRecord>(repository.GetStreamTable()))
    rows.push_back("stream " + std::to_string(stream.ID) + " " + std::to_string(stream.ParentID) +
                   " " + stream.Name);
  for (const VDB::TStreamXRefRecord& link :
       VSM::Test::ReadAll<VDB::TStreamXRefRecord>(repository.GetStreamXRefTable()))
    rows.push_back("link " + std::to_string(link.StreamDataID) + " " +
                   std::to_string(link.StreamID));
  return rows;
}

TEST_P(ItemChangesTest, ConsolidationFilesTheOpenStreamsInNewFolders) {
  // Apollo > 1.0 (Main) > Landing gets the folders Apollo > 1.0 > Features; the folder item
  // Archive gets its own folder, with the version 0.5 (folder properties, no stream) below it.
  const std::uint32_t landing =
      AddItem("Landing", ItemStreamsRecord::kTypeFeature, m_version, m_project, m_version, 0, true);
  std::uint32_t landingStream = 0;
  ASSERT_EQ(MakeItemStream(landing, landingStream), 0);
  const std::uint32_t archive =
      AddItem("Archive", ItemStreamsRecord::kTypeFolder, m_project, m_project, 0);
  ASSERT_EQ(CreateItemFolderStreams(*m_view, archive), 0);
  ItemStreamsRecord old;
  old.Name = "0.5";
  old.Type = ItemStreamsRecord::kTypeVersion;
  old.ParentID = archive;
  old.ProjectID = m_project;
  for (std::uint8_t key = VRO::kFolderKeyVersion; key <= VRO::kFolderKeyRelease; ++key)
    old.SetKeyedValue(key, 70 + key);
  Add(m_repository->GetStreamDataTable(), old);
  // A closed feature's stream, and a folder item without a folder, are left alone.
  const std::uint32_t empty = Stream("Empty").ID;
  ItemStreamsRecord closed;
  closed.Name = "Shelved";
  closed.Type = ItemStreamsRecord::kTypeFeature;
  closed.ParentID = closed.VersionID = m_version;
  closed.ProjectID = m_project;
  closed.StreamID = empty;
  closed.State = ItemStreamsRecord::kStateClosed;
  Add(m_repository->GetStreamDataTable(), closed);
  const std::uint32_t loose =
      AddItem("Loose", ItemStreamsRecord::kTypeFolder, m_project, m_project, 0);

  const ItemStreamsRecord projectBefore = ReadItemRecord(m_project);
  const ItemStreamsRecord versionBefore = ReadItemRecord(m_version);
  const std::uint32_t archiveFolder = ReadItemRecord(archive).StreamID;
  ASSERT_NE(archiveFolder, 0U);
  const std::uint32_t emptyParent = ReadStream(empty).ParentID;
  const std::size_t streamsBefore = Streams().size();

  auto* target = new CStreamDataEnum(m_connection.get(), *m_view);  // owned by the connection
  Output();
  m_events.clear();
  Request(StreamDataRequest::kConsolidate, U32(m_project), target->GetTargetId());
  const auto replies = Output();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Body(), Bytes{0}) << ::testing::PrintToString(Codes());
  EXPECT_TRUE(Codes().empty());
  m_repository->ClearStreamCache();

  // A new project folder (the old one keeps its name), holding a new version folder with Main
  // and a new "Features" folder with Landing.
  const ItemStreamsRecord project = ReadItemRecord(m_project);
  const ItemStreamsRecord version = ReadItemRecord(m_version);
  std::uint32_t versionFolder = 0;
  std::uint32_t featuresFolder = 0;
  std::uint32_t oldVersionFolder = 0;
  ASSERT_TRUE(version.GetKeyedValue(VRO::kFolderKeyVersion, versionFolder));
  ASSERT_TRUE(version.GetKeyedValue(VRO::kFolderKeyFeature, featuresFolder));
  ASSERT_TRUE(versionBefore.GetKeyedValue(VRO::kFolderKeyVersion, oldVersionFolder));
  EXPECT_NE(project.StreamID, projectBefore.StreamID);
  EXPECT_NE(versionFolder, oldVersionFolder);
  EXPECT_EQ(project.CreateNewStream, 0);
  struct TExpected {
    std::uint32_t Stream;
    const char* Name;
    std::uint32_t Parent;
  };
  const TExpected expected[] = {
      {project.StreamID, "Apollo_1", 0},
      {versionFolder, "1.0", project.StreamID},
      {featuresFolder, "Features", versionFolder},
      {Stream("Main").ID, "Main", versionFolder},
      {landingStream, "Landing", featuresFolder},
      {projectBefore.StreamID, "Apollo", 0},
      {empty, "Empty", emptyParent},
  };
  for (const TExpected& e : expected) {
    const VDB::TStreamRecord stream = ReadStream(e.Stream);
    EXPECT_EQ(stream.Name, e.Name) << e.Name;
    EXPECT_EQ(stream.ParentID, e.Parent) << e.Name;
  }
  EXPECT_EQ(Streams().size(), streamsBefore + 3);

  // The folder item lost its folder and wants a new one; the version below it its folders but
  // the tasks'.
  const ItemStreamsRecord archived = ReadItemRecord(archive);
  EXPECT_EQ(archived.StreamID, 0U);
  EXPECT_EQ(archived.CreateNewStream, 1);
  const ItemStreamsRecord reset = ReadItemRecord(old.ID);
  for (std::uint8_t key = VRO::kFolderKeyVersion; key <= VRO::kFolderKeyRelease; ++key) {
    std::uint32_t folder = 0;
    reset.GetKeyedValue(key, folder);
    EXPECT_EQ(folder, key == VRO::kFolderKeyTask ? 70U + key : 0U) << int{key};
  }
  EXPECT_EQ(ReadItemRecord(loose).CreateNewStream, 0);
  EXPECT_EQ(ReadItemRecord(closed.ID).StreamID, empty);
  // Each "streamxref" row follows its item's stream.
  std::map<std::uint32_t, std::uint32_t> links;
  for (const auto& link :
       VSM::Test::ReadAll<VDB::TStreamXRefRecord>(m_repository->GetStreamXRefTable()))
    links[link.StreamDataID] = link.StreamID;
  EXPECT_EQ(links.count(archive), 0U);
  EXPECT_EQ(links[m_project], project.StreamID);
}

TEST_P(ItemChangesTest, FailedConsolidationKeepsNothing) {
  const std::uint32_t landing =
      AddItem("Landing", ItemStreamsRecord::kTypeFeature, m_version, m_project, m_version, 0, true);
  std::uint32_t landingStream = 0;
  ASSERT_EQ(MakeItemStream(landing, landingStream), 0);
  // An open feature whose version is gone: it comes last in the project's walk, after the
  // folders of 1.0 and Landing were made again.
  ItemStreamsRecord orphan;
  orphan.Name = "Orphan";
  orphan.Type = ItemStreamsRecord::kTypeFeature;
  orphan.ParentID = m_version;
  orphan.ProjectID = m_project;
  orphan.VersionID = 9999;
  orphan.StreamID = Stream("Empty").ID;
  Add(m_repository->GetStreamDataTable(), orphan);
  struct TCase {
    const char* Label;
    std::uint32_t Item;
    std::vector<std::string> Codes;
    std::string Text;
  };
  const TCase cases[] = {
      {"missing item",
       9999,
       {"E0652"},
       "Failed to consolidate streams for record with id '9999'. Failed to find stream data "
       "record."},
      {"child without a folder",
       m_project,
       {"E0554", "E0655", "E0654"},
       "Failed to consolidate streams for 'Apollo'. Failed to create stream folder for child "
       "'Orphan'."},
  };
  const std::vector<std::string> before = ConsolidationState(*m_repository);
  for (const TCase& c : cases) {
    m_events.clear();
    EXPECT_EQ(ConsolidateProjectStreams(*m_view, c.Item), 1) << c.Label;
    EXPECT_EQ(Codes(), c.Codes) << c.Label;
    EXPECT_EQ(TextOf(c.Codes[c.Codes.size() == 1 ? 0 : 1]), c.Text) << c.Label;
    EXPECT_EQ(ConsolidationState(*m_repository), before) << c.Label;
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ItemStreamsTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ItemChangesTest);

// A version stream "Main" with a feature stream "Feat" branched from it (two changes, the first
// merged back into Main), and a second version stream "Two".
const char* const kItemMovesScript =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z first\n  add a \"1\"\nend\n"
    "stream Feat base Main\n"
    "change Feat alice 2024-01-02T00:00:00Z feat one\n  add f \"1\"\nend\n"
    "change Feat alice 2024-01-03T00:00:00Z feat two\n  edit f \"2\"\nend\n"
    "change Main alice 2024-01-04T00:00:00Z merge feat\n  add f \"1\"\nend\n"
    "stream Empty\n"
    "stream Two\n";

// Moves through the item target: the project Apollo with versions 1.0 (stream Main, the
// feature Landing on Feat below it) and 2.0 (stream Two).
class ItemMovesTest : public ItemChangesTest {
 protected:
  void SetUp() override {
    ItemChangesTest::SetUp();
    m_two =
        AddItem("2.0", ItemStreamsRecord::kTypeVersion, m_project, m_project, 0, Stream("Two").ID);
    m_feature = AddItem("Landing", ItemStreamsRecord::kTypeFeature, m_version, m_project, m_version,
                        Stream("Feat").ID);
    AddXRef("merge feat", "feat one", 1);
    m_target = new CStreamDataEnum(m_connection.get(), *m_view);  // owned by the connection
    Output();
  }
  const char* Script() const override { return kItemMovesScript; }

  // Adds an item as the add request does: counted, with its history and property 3.
  std::uint32_t AddCounted(const std::string& name, std::uint8_t type, std::uint32_t parent) {
    VRO::TStreamData item = NewItem(name, type, parent);
    EXPECT_EQ(AddProjectItem(*m_view, item), 0) << ::testing::PrintToString(Codes());
    return item.ID;
  }
  // ParentID of every item, and the number of history entries: what a refused move keeps.
  std::pair<std::map<std::uint32_t, std::uint32_t>, std::size_t> Snapshot() {
    std::map<std::uint32_t, std::uint32_t> parents;
    for (const auto& item :
         VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable()))
      parents[item.ID] = item.ParentID;
    return {parents, VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(
                         m_repository->GetStreamDataHistoryTable())
                         .size()};
  }
  std::vector<VDB::TStreamDataHistoryRecord> HistoryOf(std::uint32_t item) {
    std::vector<VDB::TStreamDataHistoryRecord> entries;
    for (auto& entry : VSM::Test::ReadAll<VDB::TStreamDataHistoryRecord>(
             m_repository->GetStreamDataHistoryTable()))
      if (entry.StreamDataID == item) entries.push_back(entry);
    return entries;
  }
  // Counter `counter` of the live statistics row of a version or project.
  std::uint32_t Counted(std::uint32_t versionId, std::uint32_t counter) {
    std::uint32_t total = 0;
    for (auto& row :
         VSM::Test::ReadAll<VDB::TStreamDataStatsRecord>(m_repository->GetStreamDataStatsTable()))
      if (row.ProjectOrVersionID == versionId) total += *row.Counter(counter);
    return total;
  }
  // Source, destination and type of every merge path.
  std::vector<std::vector<std::uint32_t>> Paths() {
    std::vector<std::vector<std::uint32_t>> paths;
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      paths.push_back({path.SrcStreamID, path.DstStreamID, path.Type});
    return paths;
  }

  // Change, source, destination and state of every merge-path change, sorted.
  std::vector<std::vector<std::uint32_t>> HandedOver() {
    std::vector<std::vector<std::uint32_t>> handed;
    for (const auto& row :
         VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable()))
      handed.push_back({row.ChangeRef, row.SrcStreamID, row.DstStreamID, row.State});
    std::sort(handed.begin(), handed.end());
    return handed;
  }

  CStreamDataEnum* m_target = nullptr;
  std::uint32_t m_two = 0;
  std::uint32_t m_feature = 0;
};

TEST_P(ItemMovesTest, RefusedMovesChangeNothing) {
  // Folders may stand under folders, so a folder moved below itself passes the type rules.
  const std::uint32_t top = AddItem("top", ItemStreamsRecord::kTypeFolder, m_project, m_project, 0);
  const std::uint32_t mid = AddItem("mid", ItemStreamsRecord::kTypeFolder, top, m_project, 0);
  const std::uint32_t low = AddItem("low", ItemStreamsRecord::kTypeFolder, mid, m_project, 0);
  struct TCase {
    const char* Label;
    std::uint32_t Item;
    std::uint32_t Parent;
    std::string Code;
    std::string Text;
  };
  const TCase cases[] = {
      {"same parent", m_feature, m_version, "W0460",
       "Cannot move Feature 'Landing'. The Feature already belongs to that parent."},
      {"below itself", top, low, "W0418",
       "Failed to change parent of stream 'top'. 'Folder' is not a valid parent stream."},
      {"under itself", mid, mid, "W0418",
       "Failed to change parent of stream 'mid'. 'Folder' is not a valid parent stream."},
      {"missing", 9999, m_two, "E0491",
       "Failed to change parent of stream (9999). Cannot find stream with this ID."},
      {"closed parent", m_feature, m_completed, "W0467",
       // The text names the parent's type where the item's name belongs: clients match codes.
       "Failed to move 'Version' to Version '0.9'. Version '0.9' is Completed."},
  };
  const auto before = Snapshot();
  for (const TCase& c : cases) {
    m_events.clear();
    EXPECT_EQ(m_target->Move(c.Item, c.Parent), 1) << c.Label;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code}) << c.Label;
    EXPECT_EQ(TextOf(c.Code), c.Text) << c.Label;
    EXPECT_EQ(Snapshot(), before) << c.Label;
  }
}

TEST_P(ItemMovesTest, TaskMovesWithinItsStreamAndToAnotherVersion) {
  const std::uint32_t docs = AddCounted("Docs", ItemStreamsRecord::kTypeFeature, m_version);
  const std::uint32_t task = AddCounted("Fix", ItemStreamsRecord::kTypeTask, m_version);
  const ItemStreamsRecord added = ReadItemRecord(task);
  ASSERT_EQ(added.GetUInt32Prop3(), m_version);
  const std::uint32_t category = static_cast<std::uint32_t>(added.GetStatsCategory());
  ASSERT_EQ(Counted(m_version, category), 1U);
  const std::size_t streams = Streams().size();
  const auto paths = Paths();

  // Within the stream of 1.0: the record, its statistics and one history entry change.
  ASSERT_EQ(m_target->Move(task, docs), 0) << ::testing::PrintToString(Codes());
  ItemStreamsRecord moved = ReadItemRecord(task);
  EXPECT_EQ(moved.ParentID, docs);
  EXPECT_EQ(moved.VersionID, m_version);
  EXPECT_EQ(moved.GetUInt32Prop3(), m_version);
  EXPECT_EQ(Counted(m_version, category), 1U);
  EXPECT_EQ(Counted(m_version, 18), 1U);  // a task moved while in the version it was raised in
  const auto entries = HistoryOf(task);
  ASSERT_EQ(entries.size(), 2U);
  std::uint32_t flags = 0;
  EXPECT_TRUE(entries[1].Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags));
  EXPECT_EQ(flags, VRO::kChangeParent);
  EXPECT_EQ(Streams().size(), streams);
  EXPECT_EQ(Paths(), paths);
  EXPECT_TRUE(
      VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable())
          .empty());

  // To another version: no longer counted from the version it was raised in.
  ASSERT_EQ(m_target->Move(task, m_two), 0) << ::testing::PrintToString(Codes());
  moved = ReadItemRecord(task);
  EXPECT_EQ(moved.ParentID, m_two);
  EXPECT_EQ(moved.VersionID, m_two);
  EXPECT_EQ(moved.GetUInt32Prop3(), 0U);
  EXPECT_EQ(Counted(m_version, category), 0U);
  EXPECT_EQ(Counted(m_two, static_cast<std::uint32_t>(moved.GetStatsCategory())), 1U);
  EXPECT_EQ(Counted(m_version, 18), 2U);
  EXPECT_EQ(Streams().size(), streams);
}

// A move that made a new stream and then failed leaves no trace of that stream, in the
// database or in the repository's caches that every session reads. The move fails on adding
// the merge path from the replaced stream into the new one: such a path is there already for
// each stream number the move can give out.
TEST_P(ItemMovesTest, FailedMoveLeavesNoNewStreamInTheCaches) {
  const std::uint32_t feat = Stream("Feat").ID;
  std::uint32_t highest = 0;
  for (const VDB::TStreamRecord& stream : Streams()) highest = std::max(highest, stream.ID);
  for (std::uint32_t id = highest + 1; id <= highest + 5; ++id) {
    VDB::TMergePathRecord taken;
    taken.SrcStreamID = feat;
    taken.DstStreamID = id;
    Add(m_repository->GetMergePathTable(), taken);
  }

  Request(StreamDataRequest::kMove, Cat({U32(m_feature), U32(m_two)}), m_target->GetTargetId());
  const auto replies = Output();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Body(), Bytes{1});
  EXPECT_EQ(ReadItemRecord(m_feature).StreamID, feat);
  for (const VDB::TStreamRecord& stream : Streams()) EXPECT_LE(stream.ID, highest);
  for (std::uint32_t id = highest + 1; id <= highest + 5; ++id) {
    VDB::TStreamRecord stream;
    EXPECT_FALSE(m_repository->FindStream(id, stream)) << id << " " << stream.Name;
  }
}

TEST_P(ItemMovesTest, FeatureMovedToAnotherVersionGetsANewStream) {
  const VDB::TStreamRecord feat = Stream("Feat");
  const std::uint32_t main = Stream("Main").ID;
  const std::uint32_t two = Stream("Two").ID;
  VDB::TMergePathRecord intoFeature;
  intoFeature.SrcStreamID = main;
  intoFeature.DstStreamID = feat.ID;
  Add(m_repository->GetMergePathTable(), intoFeature);

  // Through the wire: request 5 answers its result byte.
  Request(StreamDataRequest::kMove, Cat({U32(m_feature), U32(m_two)}), m_target->GetTargetId());
  const auto replies = Output();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Body(), Bytes{0}) << ::testing::PrintToString(Codes());
  m_repository->ClearStreamCache();

  const ItemStreamsRecord moved = ReadItemRecord(m_feature);
  EXPECT_EQ(moved.ParentID, m_two);
  EXPECT_EQ(moved.VersionID, m_two);
  ASSERT_NE(moved.StreamID, feat.ID);
  const VDB::TStreamRecord fresh = ReadStream(moved.StreamID);
  ASSERT_GT(fresh.BaseStreams.GetCount(), 0);
  EXPECT_EQ(fresh.BaseStreams[0], two);
  // The path from Main into the old stream is gone; the new stream gets the path from its
  // version's stream that every new stream gets, and the path from the stream it replaces.
  auto paths = Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::vector<std::uint32_t>>{{feat.ID, moved.StreamID, 1},
                                                            {two, moved.StreamID, 1}}));

  // The feature's changes after its creation: the one merged into Main is not affected, the
  // other waits on the new path, pending; nothing is merged.
  EXPECT_EQ(HandedOver(), (std::vector<std::vector<std::uint32_t>>{
                              {Change("feat one").RefNo, feat.ID, moved.StreamID, 2},
                              {Change("feat two").RefNo, feat.ID, moved.StreamID, 1}}));
  for (const auto& path :
       VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
    EXPECT_EQ(path.GetPendingChangeCount(), path.SrcStreamID == feat.ID ? 1U : 0U);
  EXPECT_EQ(ReadStream(Change("feat two").StreamID).ID, feat.ID);  // the old stream stays
}

// Only a stream branched from the old version's is replaced: a feature on a line of its own
// (a stream without a base) moves to another version with its stream.
TEST_P(ItemMovesTest, AFeatureOnALineOfItsOwnKeepsItsStreamWhenItMoves) {
  const std::uint32_t empty = Stream("Empty").ID;
  const std::uint32_t own = AddItem("Own", ItemStreamsRecord::kTypeFeature, m_version, m_project,
                                    m_version, empty);
  Request(StreamDataRequest::kMove, Cat({U32(own), U32(m_two)}), m_target->GetTargetId());
  const auto replies = Output();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Body(), Bytes{0}) << ::testing::PrintToString(Codes());
  const ItemStreamsRecord moved = ReadItemRecord(own);
  EXPECT_EQ(moved.ParentID, m_two);
  EXPECT_EQ(moved.StreamID, empty);
}

TEST_P(ItemMovesTest, ASubtreeWithAClosedTaskIsCopiedToTheOtherStream) {
  // Docs lives in the stream of 1.0; its closed task cannot follow it into the stream of 2.0.
  // Landing, with its stream Feat branched from Main, moves below Docs first (within Main).
  const std::uint32_t docs = AddCounted("Docs", ItemStreamsRecord::kTypeFeature, m_version);
  ASSERT_EQ(m_target->Move(m_feature, docs), 0) << ::testing::PrintToString(Codes());
  const std::uint32_t draft = AddCounted("Draft", ItemStreamsRecord::kTypeTask, docs);
  const std::uint32_t done = AddCounted("Done", ItemStreamsRecord::kTypeTask, docs);
  const std::uint32_t part =
      AddItem("Part", ItemStreamsRecord::kTypeFeature, docs, m_project, m_version);
  VRO::TStreamData closing(ReadItemRecord(done));
  closing.State = ItemStreamsRecord::kStateClosed;
  ASSERT_EQ(ModifyProjectItem(*m_view, closing), 0) << ::testing::PrintToString(Codes());
  const auto before = VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable());
  ASSERT_TRUE(Paths().empty());
  m_events.clear();

  ASSERT_EQ(m_target->Move(docs, m_two), 0) << ::testing::PrintToString(Codes());
  m_repository->ClearStreamCache();
  // The edit of "feat two" cannot be merged into the replacement stream, which has no revision
  // of its file: the quick merge reports it, and the change stays pending (below).
  EXPECT_EQ(Codes(), std::vector<std::string>{"W0495"});

  // One new record: the copy of Docs, with the fixed date of copies.
  const auto after = VSM::Test::ReadAll<ItemStreamsRecord>(m_repository->GetStreamDataTable());
  ASSERT_EQ(after.size(), before.size() + 1);
  const ItemStreamsRecord copy = after.back();
  EXPECT_EQ(copy.Name, "Docs");
  EXPECT_EQ(copy.Type, ItemStreamsRecord::kTypeFeature);
  EXPECT_EQ(copy.ProjectID, m_project);
  std::uint32_t seconds = 0;
  EXPECT_TRUE(copy.Props.GetUInt32(ItemStreamsRecord::kPropTime, seconds));
  EXPECT_EQ(seconds, 1293926400U);  // 2011-01-02 00:00 in the test's zone, UTC

  // The copy is counted from 2.0. The open children follow it (the task keeps the version it
  // was raised in), the closed task stays with Docs, which stays behind, completed.
  struct TExpected {
    const char* Name;
    std::uint32_t Item;
    std::uint32_t Parent;
    std::uint32_t Version;
    std::uint32_t State;
    std::uint32_t Prop3;
  };
  const TExpected expected[] = {
      {"copy", copy.ID, m_two, m_two, ItemStreamsRecord::kStateOpen, m_two},
      {"Docs", docs, m_version, m_version, ItemStreamsRecord::kStateCompleted, m_version},
      {"Draft", draft, copy.ID, m_two, ItemStreamsRecord::kStateOpen, m_version},
      {"Done", done, docs, m_version, ItemStreamsRecord::kStateClosed, m_version},
      {"Part", part, copy.ID, m_two, ItemStreamsRecord::kStateOpen, 0},
      {"Landing", m_feature, copy.ID, m_two, ItemStreamsRecord::kStateOpen, 0},
  };
  for (const TExpected& e : expected) {
    const ItemStreamsRecord item = ReadItemRecord(e.Item);
    EXPECT_EQ(item.ParentID, e.Parent) << e.Name;
    EXPECT_EQ(item.VersionID, e.Version) << e.Name;
    EXPECT_EQ(item.State, e.State) << e.Name;
    EXPECT_EQ(item.GetUInt32Prop3(), e.Prop3) << e.Name;
  }

  // The copy's first entry and Docs' last one name each other.
  auto linkOf = [](const VDB::TStreamDataHistoryRecord& entry) {
    std::uint32_t flags = 0;
    std::uint32_t linked = 0;
    entry.Props.GetUInt32(VRO::kHistoryPropChangeFlags, flags);
    entry.Props.GetUInt32(VRO::kHistoryPropLinkedItem, linked);
    return std::make_pair(flags & (VRO::kChangeLinkedItem | VRO::kChangeState), linked);
  };
  const auto copyHistory = HistoryOf(copy.ID);
  ASSERT_EQ(copyHistory.size(), 1U);
  EXPECT_EQ(linkOf(copyHistory[0]).second, docs);
  EXPECT_NE(linkOf(copyHistory[0]).first & VRO::kChangeLinkedItem, 0U);
  const auto docsHistory = HistoryOf(docs);
  ASSERT_FALSE(docsHistory.empty());
  EXPECT_EQ(linkOf(docsHistory.back()),
            std::make_pair(VRO::kChangeLinkedItem | VRO::kChangeState, copy.ID));
  EXPECT_EQ(HistoryOf(done).size(), 2U);  // added and closed; not moved

  // Below the copy Landing left the stream of 1.0: its stream is replaced by one branched from
  // Two, Feat's changes handed over as when Landing itself moves.
  const VDB::TStreamRecord feat = Stream("Feat");
  const std::uint32_t fresh = ReadItemRecord(m_feature).StreamID;
  ASSERT_NE(fresh, feat.ID);
  const VDB::TStreamRecord replacement = ReadStream(fresh);
  ASSERT_GT(replacement.BaseStreams.GetCount(), 0);
  EXPECT_EQ(replacement.BaseStreams[0], Stream("Two").ID);
  auto paths = Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::vector<std::uint32_t>>{{feat.ID, fresh, 1},
                                                            {Stream("Two").ID, fresh, 1}}));
  EXPECT_EQ(HandedOver(), (std::vector<std::vector<std::uint32_t>>{
                              {Change("feat one").RefNo, feat.ID, fresh, 2},
                              {Change("feat two").RefNo, feat.ID, fresh, 1}}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ItemMovesTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
