// Stream creation through the stream list target, on a built repository (SQLite and native):
// a new line of development, streams branched at the base's latest and at an older change, stream
// folders, change references, refusals, and the caches after a creation that is rolled back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/streams/StreamListEntry.h"
#include "serverobjects/view/AccessList.h"
#include "streams/CReadStream.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main's second change edits a, adds b and a file in d, and makes folder e.
const char* const kCreationHistory =
    "user alice\n"
    "stream Projects/Main\n"
    "change Projects/Main alice 2024-01-01T00:00:00Z c1\n"
    "  add a \"1\"\n  add d/x \"x\"\n  add k \"k\"\nend\n"
    "change Projects/Main alice 2024-01-02T00:00:00Z c2\n"
    "  edit a \"2\"\n  add b \"b\"\n  add d/y \"y\"\n  add e/z \"z\"\nend\n"
    "stream Other\n";

// One create request, with its fields in the order Create writes them. The defaults describe a
// stream at the top level without a base, so a test names only what it varies. Designated
// initializers have to keep the order of declaration, so a field inserted here must fit the
// existing calls.
struct TCreate {
  bool Folder = false;
  std::uint32_t Parent = 0;
  std::uint32_t Base = 0;
  std::uint32_t Change = 0;
  std::string Name{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> RootAccess{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> StreamAccess{};
  int KeepLinks = 0;  // -1: not sent (clients before 2009.1)
};

// Most tests create streams by request through Create. Those that need an item or an open
// transaction call CStreamProxy themselves and then have to end the transaction on their own.
class StreamCreationTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kCreationHistory);
    m_main = Stream("Projects/Main").ID;
    m_projects = Stream("Projects/Main").ParentID;
    Request(0, {}, m_view->GetTargetId());  // opens the stream list target
    ASSERT_NE(m_view->GetStreamList(), nullptr);
    m_list = m_view->GetStreamList()->GetTargetId();
    // Create sends the keep-links byte by default, which belongs to clients from 2009.1 on, so the
    // session has to be one of those.
    Client(2009, 1);
    m_events.clear();
    m_recorder->Calls.clear();
  }

  // A hello of that client version; the session keeps its user.
  void Client(std::uint16_t major, std::uint8_t minor) {
    // The hello carries a default identity. The access lists in these tests name this user id, so
    // it has to outlast the hello.
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    m_connection->GetUserContext().GetRecord().ID = user;
    Output();
  }
  std::uint32_t User() const { return m_connection->GetUserContext().GetRecord().ID; }

  static Bytes Text(const std::string& text) {
    return Cat({U16(static_cast<std::uint32_t>(text.size())), Bytes(text.begin(), text.end())});
  }
  // A 32-bit count followed by eight bytes for each pair. An empty list is four zero bytes, a list
  // of one pair twelve bytes.
  static Bytes List(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    Bytes bytes = U32(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& [id, bits] : pairs) bytes = Cat({bytes, U32(id), U32(bits)});
    return bytes;
  }
  // Sends request 1; {result, new id}, {-1, 0} without a single well-formed reply.
  std::pair<int, std::uint32_t> Create(const TCreate& c) {
    // The description is derived from the name, "about Top" for "Top". The root folder's access
    // list goes before the stream's own.
    Bytes body = Cat({Bytes{static_cast<std::uint8_t>(c.Folder ? 1 : 0)}, U32(c.Parent),
                      U32(c.Base), U32(c.Change), Text(c.Name), Text("about " + c.Name),
                      List(c.RootAccess), List(c.StreamAccess)});
    // A negative value leaves the byte out altogether, which is not the same as sending 0.
    if (c.KeepLinks >= 0) body.push_back(static_cast<std::uint8_t>(c.KeepLinks));
    Output();
    Request(StreamListRequest::kCreateStream, body, m_list);
    const std::vector<KORVAN::Test::TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1U);
    // 0x8001 answers request 1. The length is that of the whole frame, so a reply with missing or
    // additional bytes counts as malformed. The result byte comes first and the new stream's id
    // after it.
    if (frames.size() != 1 || frames[0].Message != 0x8001 || frames[0].Bytes.size() != 15)
      return {-1, 0};
    VCM::CBuffer reply = frames[0].AsBuffer();
    const int result = reply.ReadUInt8();
    return {result, reply.ReadUInt32()};
  }

  // Goes to the table and past the cache, so that the two can be compared.
  VDB::TStreamRecord Read(std::uint32_t id) {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    stream.ID = id;
    EXPECT_TRUE(streams.GetEqual(stream)) << id;
    return stream;
  }
  // 0xDEAD means that the property is absent, as opposed to a stored 0.
  static std::uint32_t Prop(const VDB::TStreamRecord& stream, std::uint16_t id) {
    std::uint32_t value = 0;
    return stream.Props.GetUInt32(id, value) ? value : 0xDEAD;
  }
  // Reads the table and not the cached configuration. With an empty table at(0) throws, which
  // fails the test instead of reading past the end.
  VDB::TReposConfigRecord StoredConfig() {
    return VSM::Test::ReadAll<VDB::TReposConfigRecord>(m_repository->GetConfigTable()).at(0);
  }
  void SetChangeRefFormat(const std::string& format) {
    VDB::TReposConfigRecord config = StoredConfig();
    config.ChangeRefFormat = format;
    UpdateConfig(config);
  }
  void UpdateConfig(VDB::TReposConfigRecord config) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator configs(m_repository->GetConfigTable(), 0, &transaction);
    // Two records are needed: GetEqual fills this one with what is stored, while config keeps the
    // changed fields that Update then writes.
    VDB::TReposConfigRecord current = config;
    ASSERT_TRUE(configs.GetEqual(current, true));
    configs.Update(config);
    configs.Close();
    transaction.Commit();
    // The cache still holds the configuration from before this write. It is dropped after the
    // commit, so the next creation loads the new formats.
    m_repository->ClearConfigCache();
  }
  std::vector<VDB::TChangeRecord> ChangesOf(std::uint32_t streamId) {
    std::vector<VDB::TChangeRecord> found;
    for (VDB::TChangeRecord& change :
         VSM::Test::ReadAll<VDB::TChangeRecord>(m_repository->GetChangeTable()))
      if (change.StreamID == streamId) found.push_back(change);
    return found;
  }
  // The table pointer does not tell its record type, so the caller has to name the type that
  // belongs to the table.
  template <typename Record>
  std::size_t Count(VDB::CTable* table) {
    return VSM::Test::ReadAll<Record>(table).size();
  }
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>> MergePaths() {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>> paths;
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      paths.emplace_back(path.SrcStreamID, path.DstStreamID, path.Type);
    return paths;
  }
  // The catalogue rows of the events reported through the view.
  std::vector<std::uint32_t> EventRows() const {
    // These are catalogue rows, to be compared with the VSM::Event constants and not with event
    // ids.
    return RowsOf(ReportedEvents());
  }

  // What a stream shows below a folder path at a change (0: its latest): "path" -> the first
  // bytes of the content hash of the file revision it sees; folders as "path/" -> 0.
  using Tree = std::map<std::string, std::uint32_t>;
  // Fills the tree through the view's lookups by path, so it shows what a reader of the stream
  // would get and not which rows exist. The recursion has no guard against a folder listed below
  // itself, so it is only for undamaged trees. A failed ASSERT ends the current level, and the
  // levels above go on.
  void Walk(std::uint32_t streamId, std::uint32_t change, const std::string& path, Tree& tree) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    ASSERT_NE(m_view->GetFolderRevision(folders, revisions, folder, revision, Path(path), streamId,
                                        change, true, false, false, false, nullptr, permissions),
              0U)
        << path;
    const std::string prefix = path.empty() ? "" : path + "/";
    std::string name;
    std::uint32_t id = 0;
    for (std::uint32_t at = revision.Files.GetFirst(); revision.Files.GetNext(at, name, id);) {
      VDB::TFileRecord file;
      VDB::TFileRevRecord seen;
      bool permitted = false;
      // The id that the path lookup finds must be the one the folder lists under this name, so the
      // folder revision and the file lookup are checked against each other.
      ASSERT_EQ(m_view->GetFileRevision(folders, revisions, file, seen, Path(prefix + name),
                                        streamId, change, 0, false, permitted, false),
                id);
      // Packs the first four hash bytes with the first one on top: 01 02 03 04 gives 0x01020304.
      // That is enough to tell the small contents of this history apart.
      tree[prefix + name] = static_cast<std::uint32_t>(
          seen.RevHash[0] << 24 | seen.RevHash[1] << 16 | seen.RevHash[2] << 8 | seen.RevHash[3]);
    }
    // The names are gathered first, so the recursion starts only when the cursor is done with this
    // revision.
    std::vector<std::string> subFolders;
    for (std::uint32_t at = revision.SubFolders.GetFirst();
         revision.SubFolders.GetNext(at, name, id);)
      subFolders.push_back(prefix + name);
    for (const std::string& sub : subFolders) {
      // The folder is entered before it is walked, so an empty one shows up in the tree as well.
      tree[sub + "/"] = 0;
      Walk(streamId, change, sub, tree);
    }
  }
  Tree TreeOf(std::uint32_t streamId, std::uint32_t change) {
    Tree tree;
    Walk(streamId, change, "", tree);
    return tree;
  }

  // Whether the cached configuration is the stored one in the fields a creation changes.
  void ExpectConfigCacheMatchesStore() {
    VDB::TReposConfigRecord cached;
    m_repository->GetConfigRecord(cached);
    const VDB::TReposConfigRecord stored = StoredConfig();
    EXPECT_EQ(cached.NextChangeRef, stored.NextChangeRef);
    EXPECT_EQ(cached.NextChangeNo, stored.NextChangeNo);
  }

  std::uint32_t m_main = 0;
  std::uint32_t m_projects = 0;
  std::uint16_t m_list = 0;
};

TEST_P(StreamCreationTest, TopLevelStreamGetsItsRootFolderAndCreationChange) {
  // Taken before the creation, because the creation spends the next change reference and advances
  // the stored one.
  const VDB::TReposConfigRecord before = StoredConfig();
  const auto [result, id] = Create({.Name = "Top", .StreamAccess = {{User(), 0xFFFF}}});
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(m_events.empty());
  const VDB::TStreamRecord stream = Read(id);
  EXPECT_EQ(stream.Name, "Top");
  EXPECT_EQ(stream.Description, "about Top");
  EXPECT_EQ(stream.IsFolder, 0);
  EXPECT_TRUE(stream.BaseStreams.IsEmpty());
  ASSERT_NE(stream.RootFolderID, 0U);

  VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
  VDB::TFolderRevRecord root;
  root.ID = stream.RootFolderID;
  root.Stream = id;
  // The root folder starts at revision 1 under the new stream's own id. GetFirst answering 0 means
  // that it lists no files.
  root.Revision = 1;
  EXPECT_TRUE(folderRevisions.GetEqual(root));
  EXPECT_EQ(root.Files.GetFirst(), 0U);

  const std::vector<VDB::TChangeRecord> changes = ChangesOf(id);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].Description, "Created stream Top");
  // With a next reference of 5, for example, the creation change gets 5 and the configuration then
  // holds 6. The stream names the same change twice, as its last change and as the one that
  // created it.
  EXPECT_EQ(changes[0].RefNo, before.NextChangeRef);
  EXPECT_EQ(StoredConfig().NextChangeRef, before.NextChangeRef + 1);
  EXPECT_EQ(stream.LastChangeRefNo, changes[0].RefNo);
  EXPECT_EQ(Prop(stream, VDB::TStreamRecord::kPropCreateChangeRefNo), changes[0].RefNo);
  EXPECT_EQ(Prop(stream, VDB::TStreamRecord::kPropChangeCounter), 2U);

  // The access lists as requested: none for the root folder, the stream's own.
  const auto lists =
      VSM::Test::ReadAll<VDB::TFolderPermissionsRecord>(m_repository->GetFolderPermissionsTable());
  std::vector<std::uint32_t> folders;
  for (const auto& list : lists)
    if (list.StreamID == id) folders.push_back(list.FolderID);
  // The empty root folder list left no row at all, rather than an empty one.
  EXPECT_EQ(folders, std::vector<std::uint32_t>{kStreamLevelFolderID});

  VDB::TStreamRecord cached;
  ASSERT_TRUE(m_repository->FindStream(id, cached));
  EXPECT_EQ(cached.RootFolderID, stream.RootFolderID);
  ExpectConfigCacheMatchesStore();
}

TEST_P(StreamCreationTest, TakenChangeReferenceGetsANumberedSuffix) {
  // A format without placeholders gives the same reference every time, so from the second creation
  // on it is taken. The number is put behind the plain text: the third stream gets "Rel-2", not
  // "Rel-1-1".
  SetChangeRefFormat("Rel");
  std::vector<std::string> references;
  for (const char* name : {"S1", "S2", "S3"}) {
    const auto [result, id] = Create({.Name = name});
    ASSERT_EQ(result, 0) << name;
    const std::vector<VDB::TChangeRecord> changes = ChangesOf(id);
    ASSERT_EQ(changes.size(), 1U);
    references.push_back(changes[0].ChangeID);
  }
  EXPECT_EQ(references, (std::vector<std::string>{"Rel", "Rel-1", "Rel-2"}));
}

TEST_P(StreamCreationTest, StreamOfAVersionItemTakesTheItemReferenceFormat) {
  // "$s" yields the stream's name, as the case "Plain" shows. The item format set below yields the
  // project's and the version's name.
  SetChangeRefFormat("$s");
  {
    VDB::TReposConfigRecord config = StoredConfig();
    config.Props.SetString(VDB::ReposConfigProperty::kItemChangeRefFormat, "$p/$v");
    UpdateConfig(config);
  }
  VDB::TStreamDataRecord project;
  project.Name = "Apollo";
  project.Type = VDB::TStreamDataRecord::kTypeProject;
  Add(m_repository->GetStreamDataTable(), project);  // gives it its id
  VDB::TStreamDataRecord version;
  version.Name = "V1";
  version.Type = VDB::TStreamDataRecord::kTypeVersion;
  // Needs the id that Add gave the project, so the project has to be stored first.
  version.ProjectID = project.ID;
  Add(m_repository->GetStreamDataTable(), version);  // gives it its id
  VDB::TStreamDataRecord task;
  task.Name = "T1";
  task.Type = VDB::TStreamDataRecord::kTypeTask;
  Add(m_repository->GetStreamDataTable(), task);  // gives it its id

  struct TCase {
    const char* Name;
    const VDB::TStreamDataRecord* Item;
    std::string Reference;
  };
  // Only the version takes the item format. The task gets the repository's format, just like a
  // stream without an item.
  for (const TCase& c : {TCase{"ForVersion", &version, "Apollo/V1"},
                         TCase{"ForTask", &task, "ForTask"}, TCase{"Plain", nullptr, "Plain"}}) {
    std::uint32_t id = 0;
    // The request body has no field for an item, so the proxy is called directly. It writes into
    // this transaction, and nothing is kept without the commit below.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    TNewStream request;
    request.Name = c.Name;
    request.Item = c.Item;
    ASSERT_EQ(CStreamProxy(*m_view).CreateStream(transaction, request, {}, {}, id), 0) << c.Name;
    transaction.Commit();
    const std::vector<VDB::TChangeRecord> changes = ChangesOf(id);
    ASSERT_EQ(changes.size(), 1U) << c.Name;
    EXPECT_EQ(changes[0].ChangeID, c.Reference) << c.Name;
  }
}

TEST_P(StreamCreationTest, RefusalsWriteNothing) {
  // The user may only see the streams below Projects.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_projects, kStreamLevelFolderID, {User()}, {0x2}));
  struct TCase {
    const char* Label;
    TCreate Request;
    int Result;
    std::uint32_t EventRow;
    std::string Text;
  };
  const std::string longName(129, 'n');
  // Refusals for a missing right answer 4, the others 1. The cases about names and bases leave the
  // parent at 0, so the list on Projects cannot be what stops them.
  const std::vector<TCase> cases = {
      {"name of 129 characters",
       {.Name = longName},
       1,
       VSM::Event::W0381,
       "Failed to create stream '" + longName +
           "'. The stream name must be less than 128 characters long."},
      {"folder as base",
       {.Base = m_projects, .Name = "B"},
       1,
       VSM::Event::W0377,
       "Failed to create stream 'B', the selected parent stream 'Projects' is a folder."},
      {"stream without the right",
       {.Parent = m_projects, .Name = "S"},
       4,
       VSM::Event::W0174,
       "Failed to create stream. The user does not have the required stream permissions."},
      {"folder without the right",
       {.Folder = true, .Parent = m_projects, .Name = "F"},
       4,
       VSM::Event::W0175,
       "Failed to create stream folder. The user does not have the required stream permissions."},
      {"invalid name",
       {.Name = "a:b"},
       1,
       VSM::Event::W0210,
       "Failed to create stream 'a:b'. The name is an invalid stream name."},
  };
  // Counts and the next reference are taken once and compared after the last case, so a row
  // written by any case would show.
  const std::size_t streams = Count<VDB::TStreamRecord>(m_repository->GetStreamTable());
  const std::size_t changes = Count<VDB::TChangeRecord>(m_repository->GetChangeTable());
  const std::uint32_t next = StoredConfig().NextChangeRef;
  for (const TCase& c : cases) {
    m_events.clear();
    m_recorder->Calls.clear();
    // A refusal has to answer 0 as the new id.
    EXPECT_EQ(Create(c.Request), std::make_pair(c.Result, 0U)) << c.Label;
    EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{c.EventRow}) << c.Label;
    ASSERT_EQ(m_events.size(), 1U) << c.Label;
    EXPECT_EQ(m_events[0].Text, c.Text) << c.Label;
  }
  EXPECT_EQ(Count<VDB::TStreamRecord>(m_repository->GetStreamTable()), streams);
  EXPECT_EQ(Count<VDB::TChangeRecord>(m_repository->GetChangeTable()), changes);
  // A refused creation does not spend a change reference.
  EXPECT_EQ(StoredConfig().NextChangeRef, next);
  ExpectConfigCacheMatchesStore();
}

// At eight bytes a pair the announced list would take 2^31 bytes, more than a signed 32-bit size
// can hold, while one pair and five more bytes follow. The count has to be held against what is
// left of the request before it is used to read or allocate.
TEST_P(StreamCreationTest, AccessListLongerThanTheRequestLeavesItUnanswered) {
  const std::size_t streams = Count<VDB::TStreamRecord>(m_repository->GetStreamTable());
  // Root folder list: a count of 2^28 pairs with one pair behind it.
  const Bytes body = Cat({Bytes{0}, U32(0), U32(0), U32(0), Text("Lying"), Text(""),
                          U32(0x10000000), U32(User()), U32(0xFFFF), U32(0), Bytes{0}});
  Output();
  Request(StreamListRequest::kCreateStream, body, m_list);
  // Frames of other targets may still arrive; what must not come is an answer from the stream
  // list.
  for (const KORVAN::Test::TFrame& frame : Output()) EXPECT_NE(frame.Target, m_list);
  EXPECT_EQ(Count<VDB::TStreamRecord>(m_repository->GetStreamTable()), streams);
}

TEST_P(StreamCreationTest, FolderGetsNoChangeRootFolderMergePathOrNotification) {
  // Projects asks for merge paths both ways for the streams below it.
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator streams(m_repository->GetStreamTable(), 0, &transaction);
    VDB::TStreamRecord projects;
    projects.ID = m_projects;
    ASSERT_TRUE(streams.GetEqual(projects, true));
    // Set on the parent folder and not on a stream, so the creations below have to take the
    // options from the folder they are placed in.
    projects.Props.SetUInt32(kStreamPropMergePathOptions, 0x2 | 0x8 | 0x4 | 0x80);
    streams.Update(projects);
    streams.Close();
    transaction.Commit();
    // The options were written past the cache, so a cached Projects would still be without them.
    m_repository->ClearStreamCache();
  }
  VSM::CApplication::TPluginWorker worker;
  m_application->SetPluginWorker(&worker);
  const std::size_t changes = Count<VDB::TChangeRecord>(m_repository->GetChangeTable());
  const std::size_t folders = Count<VDB::TFolderRecord>(m_repository->GetFolderTable());
  const auto [result, id] = Create({.Folder = true, .Parent = m_projects, .Name = "Group"});
  ASSERT_EQ(result, 0);
  const VDB::TStreamRecord folder = Read(id);
  EXPECT_EQ(folder.IsFolder, 1);
  EXPECT_EQ(folder.ParentID, m_projects);
  // A stream folder has no tree of files, so it has neither a root folder nor a change of its own,
  // and both counts stay.
  EXPECT_EQ(folder.RootFolderID, 0U);
  EXPECT_EQ(Count<VDB::TChangeRecord>(m_repository->GetChangeTable()), changes);
  EXPECT_EQ(Count<VDB::TFolderRecord>(m_repository->GetFolderTable()), folders);
  EXPECT_TRUE(MergePaths().empty());
  EXPECT_TRUE(worker.Notifications.IsEmpty());

  // A stream in the same place gets both, typed by the options.
  const auto [streamResult, stream] = Create({.Parent = m_projects, .Base = m_main, .Name = "Dev"});
  ASSERT_EQ(streamResult, 0);
  using Paths = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t>>;
  // One path each way: type 1 leads from the base to the new stream, type 2 back.
  EXPECT_EQ(MergePaths(), (Paths{{m_main, stream, 1}, {stream, m_main, 2}}));
  // The plug-ins hear of the stream, not of the folder.
  ASSERT_EQ(worker.Notifications.GetCount(), 1);
  std::uint16_t kind = 0;
  std::string repository;
  std::string path;
  // The fields are read by position: the kind at 0, the repository's name at 1, the stream's path
  // at 2.
  EXPECT_TRUE(worker.Notifications[0].GetUInt16(0, kind));
  EXPECT_TRUE(worker.Notifications[0].GetString(1, repository));
  EXPECT_TRUE(worker.Notifications[0].GetString(2, path));
  EXPECT_EQ(kind, 4);
  EXPECT_EQ(repository, "Alpha");
  EXPECT_EQ(path, "Projects/Dev");
  // The worker is a local of this test, so the application may not keep its address any longer.
  m_application->SetPluginWorker(nullptr);
}

TEST_P(StreamCreationTest, BranchAtLatestChangeCopiesSharedFolderLinksUnlessKept) {
  const std::uint32_t other = Stream("Other").ID;
  // One link in each direction: Main shows Other's lib as ext/lib, and Other shows Main's d as
  // from/main.
  for (const auto& [src, dst] : {std::pair{other, m_main}, {m_main, other}}) {
    VDB::TStreamComponentRecord link;
    link.SrcStreamID = src;
    link.SrcStreamPath = Path(src == other ? "lib" : "d");
    link.DstStreamID = dst;
    link.DstStreamPath = Path(src == other ? "ext/lib" : "from/main");
    Add(m_repository->GetStreamComponentTable(), link);
  }
  struct TCase {
    const char* Label;
    std::uint16_t Major;
    std::uint8_t Minor;
    int KeepLinks;
    bool Copied;
  };
  for (const TCase& c : {TCase{"2009.1, links wanted", 2009, 1, 0, true},
                         TCase{"2009.1, links kept", 2009, 1, 1, false},
                         TCase{"2005.1 sends no flag", 2005, 1, -1, true}}) {
    Client(c.Major, c.Minor);
    // Gives each case a name of its own: 0 becomes B1, 1 becomes B2 and -1 becomes B0. The streams
    // of earlier cases stay in the repository.
    const std::string name = std::string("B") + std::to_string(c.KeepLinks + 1);
    const auto [result, id] = Create({.Base = m_main, .Name = name, .KeepLinks = c.KeepLinks});
    ASSERT_EQ(result, 0) << c.Label;
    const VDB::TStreamRecord stream = Read(id);
    std::vector<std::tuple<std::uint32_t, std::string, std::string, std::uint32_t>> links;
    for (const auto& link :
         VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable()))
      if (link.DstStreamID == id) {
        // Stays 0 if the link has no property 0, which then fails against the creation change
        // expected below.
        std::uint32_t refNo = 0;
        link.Props.GetUInt32(0, refNo);
        links.emplace_back(link.SrcStreamID, link.SrcStreamPath.ToWindowsString(),
                           link.DstStreamPath.ToWindowsString(), refNo);
      }
    using Links = decltype(links);
    const std::uint32_t created = stream.GetCreateChangeRefNo();
    // The new stream is the target of both copies. The link into Main is repeated with the new
    // stream in Main's place. The link out of Main is turned round: Other shows Main's d as
    // from/main, so the branch now gets its d from there. Both carry the creation change.
    EXPECT_EQ(links, c.Copied ? (Links{{other, "\\lib", "\\ext\\lib", created},
                                       {other, "\\from\\main", "\\d", created}})
                              : Links{})
        << c.Label;
  }
}

TEST_P(StreamCreationTest, BranchAtOlderChangeShowsTheBaseAsItWasThen) {
  const VDB::TStreamRecord main = Read(m_main);
  // c1 is Main's first change and c2 came after it, so the branch has to leave out everything c2
  // did.
  const std::uint32_t c1 = Change("c1").RefNo;
  // A link of Main that a branch at an older change does not get.
  VDB::TStreamComponentRecord link;
  link.SrcStreamID = Stream("Other").ID;
  link.SrcStreamPath = Path("lib");
  link.DstStreamID = m_main;
  link.DstStreamPath = Path("ext/lib");
  Add(m_repository->GetStreamComponentTable(), link);

  const auto [result, id] = Create({.Base = m_main, .Change = c1, .Name = "Old", .KeepLinks = 0});
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(m_events.empty());
  const VDB::TStreamRecord stream = Read(id);
  EXPECT_EQ(stream.BaseChangeRefNo, c1);
  // The branch uses Main's root folder id and not a copy of the folder. What sets it apart is the
  // revisions stored under its own stream id.
  EXPECT_EQ(stream.RootFolderID, main.RootFolderID);
  EXPECT_EQ(stream.BaseStreams.GetCount(), 1);

  // Exactly Main's tree at c1: nothing Main added later is seen.
  const Tree old = TreeOf(id, 0);
  // Change 0 asks for the branch's latest state, which must equal Main's state at c1 in paths as
  // well as in contents.
  EXPECT_EQ(old, TreeOf(m_main, c1));
  std::vector<std::string> paths;
  for (const auto& [path, seen] : old) paths.push_back(path);
  // b, d/y and e came with c2, so none of them is listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "d/", "d/x", "k"}));
  EXPECT_EQ(HeadContent(id, "a"), "1");
  // Main still shows the later content: branching has not changed the base.
  EXPECT_EQ(HeadContent(m_main, "a"), "2");

  // Own revision 1 for what changed since (the root, d and a), none for what did not (x, k).
  const std::uint32_t created = stream.GetCreateChangeRefNo();
  std::vector<std::uint32_t> ownFolders;
  for (const auto& revision :
       VSM::Test::ReadAll<VDB::TFolderRevRecord>(m_repository->GetFolderRevTable()))
    if (revision.Stream == id) {
      EXPECT_EQ(revision.Revision, 1U);
      EXPECT_EQ(revision.ChangeRef, created);
      ownFolders.push_back(revision.ID);
    }
  // c2 put b and e into the root and y into d, so these two folders need a revision that lists the
  // older contents.
  EXPECT_EQ(ownFolders.size(), 2U);
  std::vector<VDB::TFileRevRecord> ownFiles;
  for (auto& revision : VSM::Test::ReadAll<VDB::TFileRevRecord>(m_repository->GetFileRevTable()))
    if (revision.StreamID == id) ownFiles.push_back(revision);
  // Only a was edited by c2. The files that c2 added need no revision here, because the branch's
  // folder revisions do not list them.
  ASSERT_EQ(ownFiles.size(), 1U);
  EXPECT_EQ(ownFiles[0].Revision, 1U);
  EXPECT_EQ(ownFiles[0].ChangeRef, created);
  // Of the bits from 0x02 to 0x10 only 0x10 may be set; the rest of the options are not compared.
  EXPECT_EQ(ownFiles[0].Options & 0x1E, 0x10U);
  ASSERT_EQ(ownFiles[0].Integrations.GetCount(), 1);
  EXPECT_EQ(ownFiles[0].Integrations[0].Stream, m_main);
  // Points back to Main's revision 1 of a, the one with content "1" that the branch shows.
  EXPECT_EQ(ownFiles[0].Integrations[0].BaseRevision, 1U);

  for (const auto& copied :
       VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable()))
    EXPECT_NE(copied.DstStreamID, id);
}

TEST_P(StreamCreationTest, RolledBackCreationLeavesTheCachesAsTheDatabase) {
  // Damage: a file the older tree lists has lost its record, so the restore fails after the
  // stream, its change and the configuration were written.
  const VDB::TFileRecord lost =
      VSM::Test::ReadAll<VDB::TFileRecord>(m_repository->GetFileTable()).front();
  Remove(m_repository->GetFileTable(), lost);
  // Read through the cache on purpose: this loads the configuration before the failing creation,
  // so that a stale or advanced copy could be noticed afterwards.
  VDB::TReposConfigRecord before;
  m_repository->GetConfigRecord(before);
  const std::size_t streams = Count<VDB::TStreamRecord>(m_repository->GetStreamTable());

  // KeepLinks plays no part in the failure. What matters is the older base change, because it
  // makes the creation restore a tree, and the restore runs into the lost file.
  const auto created =
      Create({.Base = m_main, .Change = Change("c1").RefNo, .Name = "Broken", .KeepLinks = 0});
  EXPECT_EQ(created, std::make_pair(1, 0U));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0177});
  EXPECT_EQ(Count<VDB::TStreamRecord>(m_repository->GetStreamTable()), streams);

  // The cursor is passed on by GetNextCachedStream and becomes 0 after the last stream. The walk
  // looks for the name, because the failed request answers no id to search for.
  for (std::uint32_t cursor = m_repository->LoadStreamCache(); cursor != 0;) {
    VDB::TStreamRecord cached;
    m_repository->GetNextCachedStream(cursor, cached);
    EXPECT_NE(cached.Name, "Broken");
  }
  VDB::TStreamRecord main;
  ASSERT_TRUE(m_repository->FindStream(m_main, main));
  // The creation had added a child to Main. The rollback takes it out of the table, and the cached
  // Main must not keep it.
  EXPECT_EQ(main.ChildStreams.GetCount(), Read(m_main).ChildStreams.GetCount());
  ExpectConfigCacheMatchesStore();
  // The reference given to the failed creation change is free again.
  EXPECT_EQ(StoredConfig().NextChangeRef, before.NextChangeRef);
}

// A creation whose transaction is still open (a stream branched at an older change, which takes
// its time) is not seen by another reader: neither the stream, nor the base's new child, nor the
// advanced configuration. Its commit shows all three; its rollback none.
TEST_P(StreamCreationTest, AStreamIsSeenByOtherReadersOnlyOnceItsCreationCommits) {
  // The starting values are ones a successful read would not give: -1 children means that Main was
  // not found at all.
  struct TSeen {
    bool Found = false;
    bool Walked = false;
    std::int32_t MainChildren = -1;
    std::uint32_t NextChangeRef = 0;
  };
  const auto seenByAnotherReader = [&](std::uint32_t id, const std::string& name) {
    TSeen seen;
    // The reads run in a thread of their own, to play a reader other than the one that holds the
    // open transaction.
    std::thread reader([&] {
      VDB::TStreamRecord stream;
      seen.Found = m_repository->FindStream(id, stream);
      for (std::uint32_t cursor = m_repository->LoadStreamCache(); cursor != 0;) {
        // Looks by name as well as by id, since walking the cache and FindStream are two ways in,
        // and either could show the stream too early.
        m_repository->GetNextCachedStream(cursor, stream);
        seen.Walked = seen.Walked || stream.Name == name;
      }
      if (m_repository->FindStream(m_main, stream))
        seen.MainChildren = stream.ChildStreams.GetCount();
      VDB::TReposConfigRecord config;
      m_repository->GetConfigRecord(config);
      seen.NextChangeRef = config.NextChangeRef;
    });
    // The thread writes to a local of this function, so it has to end before the result is
    // returned. The join also makes its writes visible here.
    reader.join();
    return seen;
  };
  // The rollback goes first, so the second round also shows that the abandoned creation does not
  // disturb the next one.
  for (const bool commit : {false, true}) {
    const std::string name = commit ? "Kept" : "Dropped";
    SCOPED_TRACE(name);
    // Read anew in each round, because the expected values are counted from here: with two
    // children and next reference 5, a commit gives 3 and 6, a rollback 2 and 5.
    const std::int32_t children = Read(m_main).ChildStreams.GetCount();
    const std::uint32_t next = StoredConfig().NextChangeRef;
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    TNewStream request;
    request.ParentID = m_projects;
    request.BaseStreamID = m_main;
    request.BaseChange = Change("c1").RefNo;
    request.Name = name;
    std::uint32_t id = 0;
    ASSERT_EQ(CStreamProxy(*m_view).CreateStream(transaction, request, {}, {}, id),
              StreamProxyResult::kCreated);
    // The id is known before the commit, so another reader could ask for it. It stays usable for
    // the lookup after the rollback too.
    ASSERT_NE(id, 0U);

    const TSeen during = seenByAnotherReader(id, name);
    EXPECT_FALSE(during.Found);
    EXPECT_FALSE(during.Walked);
    EXPECT_EQ(during.MainChildren, children);
    // The creation has already advanced the reference inside its transaction, but others must go
    // on seeing the old one.
    EXPECT_EQ(during.NextChangeRef, next);

    if (commit)
      transaction.Commit();
    else
      transaction.Abort();
    const TSeen after = seenByAnotherReader(id, name);
    EXPECT_EQ(after.Found, commit);
    EXPECT_EQ(after.Walked, commit);
    EXPECT_EQ(after.MainChildren, children + (commit ? 1 : 0));
    EXPECT_EQ(after.NextChangeRef, next + (commit ? 1 : 0));
  }
  EXPECT_TRUE(m_events.empty());
}

TEST_P(StreamCreationTest, FolderListedBelowItselfEndsTheRestore) {
  // Damage: Main's first revision of d lists the root folder as a sub-folder.
  const VDB::TStreamRecord main = Read(m_main);
  // Works on a copy of each record, as the loop changes it. ReadAll has read the table to the end,
  // so the updates cannot disturb the walk.
  for (auto revision :
       VSM::Test::ReadAll<VDB::TFolderRevRecord>(m_repository->GetFolderRevTable())) {
    // Leaves out the root folder and Main's later revisions. Folder e was made by c2, so the tree
    // at c1 does not reach it.
    if (revision.Stream != m_main || revision.Revision != 1 || revision.ID == main.RootFolderID)
      continue;
    // Closes the circle: the root lists d, and d now lists the root again.
    revision.SubFolders.Add("loop", main.RootFolderID);
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0, &transaction);
    // GetEqual fills this copy with the stored revision, while the changed one is kept for Update.
    VDB::TFolderRevRecord current = revision;
    ASSERT_TRUE(revisions.GetEqual(current, true));
    revisions.Update(revision);
    revisions.Close();
    transaction.Commit();
  }
  const std::size_t streams = Count<VDB::TStreamRecord>(m_repository->GetStreamTable());
  // Going down root, d, root, d would not end, so the restore has to notice the circle and give
  // up. To the client this looks like the lost file: result 1, no id and the same event.
  EXPECT_EQ(Create({.Base = m_main, .Change = Change("c1").RefNo, .Name = "Loop"}),
            std::make_pair(1, 0U));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0177});
  // The stream had to be taken back with the failed restore, so the table has as many rows as
  // before.
  EXPECT_EQ(Count<VDB::TStreamRecord>(m_repository->GetStreamTable()), streams);
}

// Runs each test once for each back end. The suite has no branch on GetParam(), so both have to
// meet the same expectations.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(StreamCreationTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
