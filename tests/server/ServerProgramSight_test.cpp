// The built korvan-server with two users, on SQLite and on the native engine: alice, and bob
// whom access lists keep out of the folder "deny" of Main and the stream Hidden (a fresh server's
// default policies for both). Over TCP bob is told nothing of them, and writes nothing there,
// where alice is answered as before: a project item whose one stream is Hidden (by id, its
// history), alice's shelveset that adds a file to "deny" (unshelve), the latest-change question
// and the merged issues of Hidden, the link of Hidden's change to an item, and an exclusion of a
// path in "deny" (alice's allowed one on native too, where every exclusion once failed).
//
// The repository is built beforehand by the repository builder, and given its access lists,
// passwords, item, shelveset and linked issue in-process before the program starts on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "server/CApplication.h"
#include "server/CUserContext.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "streams/CWriteStream.h"
#include "support/BuildScript.h"
#include "support/CHistoryModel.h"
#include "support/CRepositoryBuilder.h"
#include "support/CServerProgram.h"
#include "support/CWireClient.h"
#include "support/RecordWrites.h"
#include "support/TempDir.h"
#include "vcm/CBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

// A namespace of its own: the other server program tests of a unity batch name their
// constants alike.
namespace KORVAN::Test::SightProgram {
namespace {

using Backing = CRepositoryBuilder::EBackEnd;

constexpr char kRepository[] = "Alpha";
constexpr char kPassword[] = "sight password";
constexpr std::uint32_t kAll = 0xFFFFFFFF;
constexpr std::uint32_t kStreamLevel = 0xFFFFFFFF;

const char* const kHistory =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add open/o.txt \"open\"\n"
    "  add deny/d.txt \"denied\"\n"
    "end\n"
    "stream Hidden\n"
    "change Hidden alice 2024-01-02T00:00:00Z h1\n"
    "  add hiddenfile.txt \"hidden text\"\n"
    "end\n";

// What the preparation planted, by id.
struct TPlanted {
  std::uint32_t Repository = 0;
  std::uint32_t Main = 0;
  std::uint32_t Hidden = 0;
  std::uint32_t HiddenChange = 0;  // h1's number
  std::uint32_t Project = 0;       // an item everyone sees
  std::uint32_t Version = 0;       // an item whose one stream is Hidden, named as it
  std::uint32_t Shelveset = 0;     // alice's, adding deny/parked.txt
};

class ServerProgramSight : public ::testing::TestWithParam<Backing> {
 protected:
  void SetUp() override {
    m_folders = {m_temp / "base", m_temp / "data", m_temp / "data"};
    const CHistoryModel model = CRepositoryBuilder(m_folders.Data, kRepository, GetParam())
                                    .Build(ParseBuildScript(kHistory, m_temp.Path()));
    for (const VDB::TStreamRecord& stream : model.GetStreams()) {
      if (stream.Name == "Main") m_planted.Main = stream.ID;
      if (stream.Name == "Hidden") m_planted.Hidden = stream.ID;
    }
    for (const VDB::TChangeRecord& change : model.GetChanges())
      if (change.Description == "h1") m_planted.HiddenChange = change.RefNo;
    ASSERT_NE(m_planted.HiddenChange, 0u);
    Prepare(model);
  }

  // The server as the program finds it: the lists, the passwords, the item, the shelveset and
  // the issue, written in-process; the application is stopped again before the program starts.
  void Prepare(const CHistoryModel& model) {
    VSM::CApplication application(Platform::GetSystemClock());
    application.SetBasePath(m_folders.Base.string());
    application.SetDataPath(m_folders.Data.string());
    application.SetLogPath(m_folders.Log.string());
    application.SetEventEcho(false);
    VSM::InstallRepositoryFactory(application);
    VSO::InstallConnectionTargets(application);
    ASSERT_TRUE(application.OnStart());
    // The application opens the repository it registered, and deletes it at its stop.
    auto* repository =
        dynamic_cast<VSM::CRepository*>(application.FindRepositoryByName(kRepository));
    ASSERT_NE(repository, nullptr);
    m_planted.Repository = repository->GetId();
    Plant(application, *repository, model);
    application.OnStop();
  }

  void Plant(VSM::CApplication& application, VSM::CRepository& repository,
             const CHistoryModel& model) {
    VDB::CDatabase& database = *repository.GetDatabase();
    std::uint32_t alice = 0;
    for (const auto& user : model.GetUsers())
      if (user.Name == "alice") alice = user.UserID;
    std::uint32_t deny = 0;
    for (const auto& [key, revision] : model.GetFolderRevisions()) {
      VCM::CDirectoryData listing = revision.SubFolders;
      listing.Find("deny", deny);
    }
    ASSERT_NE(deny, 0u);
    VDB::TStreamRecord hidden;
    ASSERT_TRUE(repository.FindStream(m_planted.Hidden, hidden));
    const std::pair<std::uint32_t, std::uint32_t> aliceAlone[] = {
        {m_planted.Main, deny},
        {m_planted.Hidden, kStreamLevel},
        {m_planted.Hidden, hidden.RootFolderID}};
    for (const auto& [stream, folder] : aliceAlone) {
      VDB::TFolderPermissionsRecord list;
      list.StreamID = stream;
      list.FolderID = folder;
      list.AccessUsers.Add(alice);
      list.AccessPermissions.Add(kAll);
      AddRecord(database, repository.GetFolderPermissionsTable(), list);
    }
    repository.ClearStreamCache();
    {
      VDB::CTransaction transaction(*application.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator users(application.GetUserTable(), 0, &transaction);
      for (const auto& user : model.GetUsers()) {
        VDB::TUserRecord stored;
        stored.ID = user.UserID;
        ASSERT_TRUE(users.GetEqual(stored, true));
        const VSM::CUserContext::Digest digest =
            VSM::CUserContext::ComputeDigest(user.Name, kPassword);
        stored.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
        users.Update(stored);
      }
      users.Close();
      transaction.Commit();
    }
    // The items: a project, and a version whose own stream is Hidden.
    VDB::TStreamDataRecord project;
    project.Name = "Apollo";
    project.Type = VDB::TStreamDataRecord::kTypeProject;
    project.OwnerID = alice;
    AddRecord(database, repository.GetStreamDataTable(), project);
    m_planted.Project = project.ID;
    VDB::TStreamDataRecord version;
    version.Name = "Hidden";
    version.Description = "the hidden version";
    version.Type = VDB::TStreamDataRecord::kTypeVersion;
    version.ParentID = project.ID;
    version.ProjectID = project.ID;
    version.StreamID = m_planted.Hidden;
    version.OwnerID = alice;
    AddRecord(database, repository.GetStreamDataTable(), version);
    m_planted.Version = version.ID;
    VDB::TStreamXRefRecord link;
    link.StreamDataID = version.ID;
    link.StreamID = m_planted.Hidden;
    AddRecord(database, repository.GetStreamXRefTable(), link);
    VDB::TStreamDataHistoryRecord created =
        VRO::MakeStreamDataHistory(version, alice, VDB::TStreamDataRecord());
    AddRecord(database, repository.GetStreamDataHistoryTable(), created);
    // alice's shelveset of Main, adding deny/parked.txt.
    VDB::TWSChangeRecord shelveset;
    shelveset.StreamID = m_planted.Main;
    shelveset.Change = "parked work";
    shelveset.SetFlags(VDB::kWSChangeShelveset);
    AddRecord(database, repository.GetWSChangeTable(), shelveset);
    m_planted.Shelveset = shelveset.ID;
    VDB::TWSChangeItemRecord item;
    item.WSChange = shelveset.ID;
    item.Item = 1;
    item.Stream = m_planted.Main;
    item.LockFlags = VDB::kItemShelved;
    item.Path.SetPath("deny/parked.txt");
    item.MIME = "text";
    AddRecord(database, repository.GetWSChangeItemTable(), item);
    {
      VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
      std::unique_ptr<VFH::CWriteStream> data =
          repository.CreateChangeItemWriteStream(&transaction, item);
      ASSERT_NE(data, nullptr);
      const std::string text = "parked text\n";
      data->Write(text.data(), static_cast<std::uint32_t>(text.size()));
      data->Close();
      transaction.Commit();
    }
    // An issue linked to h1.
    VDB::TIssueRecord issue;
    issue.Ref = "BUG-1";
    issue.User = alice;
    AddRecord(database, repository.GetIssueTable(), issue);
    VDB::TIssueXRefRecord fixed;
    fixed.IssueID = issue.ID;
    for (const VDB::TChangeRecord& change : model.GetChanges())
      if (change.RefNo == m_planted.HiddenChange) fixed.ChangeID = change.ID;
    AddRecord(database, repository.GetIssueXRefTable(), fixed);
  }

  TempDir m_temp;
  TServerFolders m_folders;
  TPlanted m_planted;
};

// One user's session with a view of the repository.
class CSession {
 public:
  CSession(std::uint16_t port, const std::string& user, std::uint32_t repository) : m_client(port) {
    m_client.LogOn(user, kPassword);
    const std::optional<std::uint16_t> view = m_client.OpenView(repository, kRepository);
    if (!view) throw EWireError("the view was refused");
    m_view = *view;
  }

  // A request that has no reply (a list query).
  void Send(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& fields) {
    m_client.Send(target, code, fields, ++m_tag);
  }
  // A request of the target; the frames until its reply, the reply last.
  std::vector<TFrame> Ask(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& fields) {
    m_client.Send(target, code, fields, ++m_tag);
    std::vector<TFrame> frames;
    for (;;) {
      frames.push_back(m_client.Take([](const TFrame&) { return true; }));
      if (frames.back().Target == target && frames.back().Message == (code | 0x8000)) break;
    }
    return frames;
  }
  std::vector<TFrame> AskView(std::uint16_t code, const VCM::CBuffer& fields) {
    return Ask(m_view, code, fields);
  }
  // The frames of a target until one of the messages comes (that one included).
  std::vector<TFrame> Until(std::uint16_t target, std::vector<std::uint16_t> last) {
    std::vector<TFrame> frames;
    for (;;) {
      frames.push_back(m_client.Take([target](const TFrame& f) { return f.Target == target; }));
      for (const std::uint16_t message : last)
        if (frames.back().Message == message) return frames;
    }
  }
  // A target the view makes: {u8 0, u16 id}.
  std::uint16_t Open(std::uint16_t code, const VCM::CBuffer& fields = VCM::CBuffer()) {
    VCM::CBuffer reply = AskView(code, fields).back().AsBuffer();
    if (reply.ReadUInt8() != 0) throw EWireError("request " + std::to_string(code) + " refused");
    return reply.ReadUInt16();
  }

 private:
  CWireClient m_client;
  std::uint16_t m_view = 0;
  std::uint32_t m_tag = 0;
};

bool Holds(const std::vector<TFrame>& frames, const std::string& text) {
  for (const TFrame& frame : frames)
    if (std::string(frame.Bytes.begin(), frame.Bytes.end()).find(text) != std::string::npos)
      return true;
  return false;
}
std::uint8_t FirstByte(const TFrame& frame) {
  const std::vector<std::uint8_t> body = frame.Body();
  return body.empty() ? 0xFF : body[0];
}

TEST_P(ServerProgramSight, BobIsToldNothingOfWhatHeMayNotSeeAndWritesNothingThere) {
  CServerProgram server(KORVAN_SERVER_PROGRAM, m_temp / "server", m_folders);
  const std::uint16_t port = server.Start();
  for (const std::string user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    const bool bob = user == "bob";
    CSession session(port, user, m_planted.Repository);

    // The item whose one stream is Hidden, by id (request 76, kind 6), and its history (78).
    VCM::CPropertyList byId;
    byId.SetUInt16(1, 6);
    byId.SetUInt32(12, m_planted.Version);
    VCM::CBuffer query;
    query.WritePropertyList(byId);
    const std::uint16_t items = session.Open(76);
    session.Send(items, 0, query);
    EXPECT_EQ(Holds(session.Until(items, {1, 2}), "hidden version"), !bob);
    const std::uint16_t history = session.Open(78);
    session.Send(history, 0, query);
    EXPECT_EQ(Holds(session.Until(history, {1, 2}), "hidden version"), !bob);

    // The unshelve of alice's shelveset in deny (62): refused for bob as a missing one, with
    // nothing of its path.
    const std::uint16_t unshelve = session.Open(62);
    VCM::CBuffer start;
    start.WriteUInt32(m_planted.Shelveset);
    const std::vector<TFrame> started = session.Ask(unshelve, 0, start);
    EXPECT_EQ(FirstByte(started.back()), bob ? 1 : 0);
    if (bob) {
      EXPECT_FALSE(Holds(started, "parked"));
    }
    if (!bob) {
      EXPECT_TRUE(Holds(session.Until(unshelve, {1}), "deny"));
    }

    // Is h1 - 1 Hidden's last change (66)? For bob every number is, as for a missing stream.
    VCM::CBuffer latest;
    latest.WriteUInt32(m_planted.Hidden);
    latest.WriteUInt32(m_planted.HiddenChange - 1);
    VCM::CBuffer answer = session.AskView(66, latest).back().AsBuffer();
    EXPECT_EQ(answer.ReadUInt8(), 0);
    EXPECT_EQ(answer.ReadBool(), bob);

    // The issues merged into Hidden (50): a missing stream's answer for bob.
    VCM::CPropertyList mergedQuery;
    mergedQuery.SetUInt16(1, 1);
    mergedQuery.SetUInt32(2, m_planted.Hidden);
    VCM::CBuffer merged;
    merged.WriteUInt32(0);
    merged.WritePropertyList(mergedQuery);
    const std::vector<TFrame> issues = session.AskView(50, merged);
    EXPECT_EQ(FirstByte(issues.back()), bob ? 1 : 0);
    EXPECT_EQ(Holds(issues, "BUG-1"), !bob);

    // h1 linked to the project (item target code 8): refused for bob.
    VCM::CBuffer link;
    link.WriteUInt32(m_planted.Project);
    link.WriteUInt32(m_planted.HiddenChange);
    EXPECT_EQ(FirstByte(session.Ask(items, 8, link).back()), bob ? 1 : 0);

    // An exclusion of a path in deny (79): refused for bob; alice's is stored.
    VCM::CBuffer exclude;
    exclude.WriteUInt32(m_planted.Main);
    VCM::CFilePath path;
    path.SetPath("deny/new.txt");
    exclude.WriteFilePath(path);
    EXPECT_EQ(FirstByte(session.AskView(79, exclude).back()), bob ? 4 : 0);
  }
  EXPECT_EQ(server.Stop(), 0) << server.GetErrors();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerProgramSight,
                         ::testing::Values(Backing::kSQLite, Backing::kNative),
                         [](const ::testing::TestParamInfo<Backing>& backEnd) {
                           return backEnd.param == Backing::kNative ? "Native" : "SQLite";
                         });

}  // namespace
}  // namespace KORVAN::Test::SightProgram
