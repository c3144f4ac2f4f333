// Fuzz target of a whole client session: an in-process connection (no socket) logged on to a
// server with one small SQLite repository, the input's requests sent to the connection, its
// repository view and every target those make (ConnectionFuzz.h gives the input's layout).
//
// The repository is built once per process from kHistory through the server's own stream
// creation and submit (support/CRepositoryBuilder.h), then given access lists that keep bob out
// of "hushfolder" and of the marked places of DeniedPlaces.h (a folder of Main, and two streams
// he may not see), alice's workspace changes and project items there, policies (alice holds
// the administration ones, everyone is a developer with issue use), two linked issues and a
// third linked to the hidden stream's change. That data folder stays as built; each input works on
// a copy, made again only when an input changed a file of it (what a request committed) or
// left a backup begun, so that every input starts from the same server. A new connection serves
// each input.
//
// What must hold for any input: no sanitizer report, no assertion, no exception other than
// those the connection turns into a closed connection, no allocation beyond libFuzzer's limit;
// and nothing bob is sent names, holds or describes what the marked places hold (the search of
// DeniedPlaces.h over every frame of his sessions; a find aborts with what leaked, and where);
// a read of his that names a stream out of his sight is answered as the same read naming the
// other such stream (CheckHiddenTwin); and what his session wrote leaves the records that name
// the marked places as they were (CServer::CountMarked).
// Requests run until the connection is to be closed; each one's pending work (an idle target)
// is served up to kIdleRounds steps, its output read as the client reads it: the frames taken,
// then the queue compacted as the server's output flush does, so that its fill level lets the
// idle target go on and long answers arrive whole.
//
// Before the first input the search checks itself (SelfCheck): a fixed session that lists,
// reads, updates, exports, merges and rolls back the marked places must show alice every
// planted token and digest, and show bob none.
//
// KORVAN_CONNECTION_FUZZ_TRACE=1 prints each request and the frames it brought to stderr.

#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>
#include <sys/stat.h>
#include <wx/filefn.h>
#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ConnectionFuzz.h"
#include "DeniedPlaces.h"
#include "backends/BackEnds.h"
#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/CUserContext.h"
#include "server/ObjectKind.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "streams/CWriteStream.h"
#include "support/CFrameReader.h"
#include "support/CManualClock.h"
#include "support/CRepositoryBuilder.h"
#include "support/RecordWrites.h"
#include "support/TempDir.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CPropertyList.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::Fuzz::Connection {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Main: readme.txt, "hushfolder" with plan.txt and "innerhush/deepfile.txt", a binary file;
// Dev branches from Main after c2, and each stream changes on after it; then the marked places.
// The planted texts are those of DeniedPlaces.h.
std::string History() {
  return std::string(
             "user alice\n"
             "user bob\n"
             "user carol\n"
             "stream Main\n"
             "change Main alice 2024-01-01T00:00:00Z c1\n"
             "  add readme.txt \"open text\\nsecond line\\n\"\n"
             "  add hushfolder/plan.txt \"SECRET PLAN one\\n\"\n"
             "  add hushfolder/innerhush/deepfile.txt \"DEEP SECRET\\n\"\n"
             "  add data.bin random:300:7\n"
             "end\n"
             "change Main bob 2024-01-02T00:00:00Z c2\n"
             "  edit readme.txt \"open text\\nsecond line changed\\nthird\\n\"\n"
             "  folder docs\n"
             "end\n"
             "stream Dev base Main\n"
             "change Main alice 2024-01-03T00:00:00Z c3\n"
             "  edit hushfolder/plan.txt \"SECRET PLAN two\\n\"\n"
             "  rename readme.txt docs/readme.txt\n"
             "end\n"
             "change Dev bob 2024-01-04T00:00:00Z d1\n"
             "  edit readme.txt \"open text in Dev\\nsecond line\\n\"\n"
             "  add dev.txt \"only in Dev\\n\"\n"
             "end\n"
             // The marked places (DeniedPlaces.h): a folder of Main only alice may read, touched
             // alone by one change, and a stream only alice may see.
             "change Main alice 2024-01-05T00:00:00Z QZKMARKcomment1\n"
             "  add QZKMARKdenied/QZKMARKfile1.txt \"QZKMARKcontent1 in the denied folder\\n\"\n"
             "  add QZKMARKdenied/QZKMARKfolder1/QZKMARKfile2.txt "
             "\"QZKMARKcontent2 deeper in the denied folder\\n\"\n"
             "end\n"
             "stream QZKMARKstream base Main\n"
             "change QZKMARKstream alice 2024-01-06T00:00:00Z QZKMARKcomment2\n"
             "  add QZKMARKfile3.txt \"QZKMARKcontent3 in the hidden stream\\n\"\n"
             "  add QZKMARKfolder2/QZKMARKfile4.txt \"QZKMARKcontent4 deeper in the hidden "
             "stream\\n\"\n"
             "  add QZKMARKfolder2/QZKMARKfile5.txt \"") +
         std::string(kPlantedContents[kCompressedContent].substr(
             0, kPlantedContents[kCompressedContent].size() - 1)) +
         "\\n\"\nend\n"
         // The own stream of the marked Version item, named as the item (kItemStream).
         "stream " +
         kItemStream + " base Main\n";
}

constexpr char kRepositoryName[] = "Alpha";
// Both users log on with this password.
constexpr char kPassword[] = "fuzz password";
constexpr std::uint32_t kAllRights = 0xFFFFFFFF;
// Idle-target steps served after each request; a list longer than that is left unsent.
constexpr int kIdleRounds = 256;
// The longest body a frame carries (its u16 length counts the 8-byte header too).
constexpr std::size_t kMaxBody = 0xFFFF - VCM::MessageHeader::kSize;
constexpr std::uint16_t kIssueTitleField = 5;

// alice's administration policies; everyone's developer and issue policies.
constexpr std::uint32_t kAdministratorPolicies[] = {
    VSM::Policy::kUserAdministration,         VSM::Policy::kPolicyAdministration,
    VSM::Policy::kRepositoryAdministration,   VSM::Policy::kEventAdministration,
    VSM::Policy::kIssueAdministration,        VSM::Policy::kViewArchived,
    VSM::Policy::kFileTypeAdministration,     VSM::Policy::kChangesetAdministration,
    VSM::Policy::kViewLocalChangesets,        VSM::Policy::kBackupAdministration,
    VSM::Policy::kConnectionAdministration,   VSM::Policy::kScriptAdministration,
    VSM::Policy::kCustomActionAdministration, VSM::Policy::kCustomActionUser,
    VSM::Policy::kFileLockAdministration,     VSM::Policy::kMergeRuleAdministration,
    VSM::Policy::kPluginAdministration,       VSM::Policy::kTaskReports,
};
constexpr std::uint32_t kEveryonePolicies[] = {VSM::Policy::kDeveloperUser, VSM::Policy::kIssueUse};
// The administration policies a new server's default set gives everyone, taken back from bob
// (alice holds them by her own set, carol by the default one).
constexpr std::uint32_t kAdministrationOnly[] = {
    VSM::Policy::kUserAdministration,         VSM::Policy::kPolicyAdministration,
    VSM::Policy::kRepositoryAdministration,   VSM::Policy::kEventAdministration,
    VSM::Policy::kIssueAdministration,        VSM::Policy::kFileTypeAdministration,
    VSM::Policy::kChangesetAdministration,    VSM::Policy::kViewLocalChangesets,
    VSM::Policy::kBackupAdministration,       VSM::Policy::kConnectionAdministration,
    VSM::Policy::kScriptAdministration,       VSM::Policy::kCustomActionAdministration,
    VSM::Policy::kFileLockAdministration,     VSM::Policy::kMergeRuleAdministration,
    VSM::Policy::kPluginAdministration,
};

bool Tracing() {
  static const bool trace = std::getenv("KORVAN_CONNECTION_FUZZ_TRACE") != nullptr;
  return trace;
}

using Test::AddRecord;

// Turns the policies on (or off) in the server-level policy set of the user (0: everyone, the
// server's default set), made when there is none.
void GrantPolicies(VSM::CApplication& application, std::uint32_t user,
                   std::span<const std::uint32_t> policies, bool granted = true) {
  VDB::CTransaction transaction(*application.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
  VDB::TPolicySetRecord set;
  bool found = sets.GetFirst(set, true);
  while (found && !(set.User == user && set.Repos == 0 && set.Stream == 0))
    found = sets.GetNext(set, true);
  if (!found) {
    set = VDB::TPolicySetRecord();
    set.User = user;
  }
  const std::uint8_t on = granted ? 1 : 0;
  for (std::uint32_t policy : policies) {
    set.PolicySet.RemoveProperty(static_cast<std::uint16_t>(policy));
    set.PolicySet.AddProperty(static_cast<std::uint16_t>(policy), &on, 1);
  }
  if (found)
    sets.Update(set);
  else
    sets.Add(set);
  sets.Close();
  transaction.Commit();
  application.InvalidatePolicySets();
}

// The files of a folder with their sizes and change times: what tells whether an input wrote.
using FolderState = std::map<std::string, std::pair<std::uintmax_t, std::int64_t>>;

FolderState StateOf(const std::filesystem::path& folder) {
  FolderState state;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    const std::string path = entry.path().string();
    // SQLite's shared-memory index changes under every reader.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0) continue;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) continue;
    state[path] = {static_cast<std::uintmax_t>(status.st_size),
                   status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
  }
  return state;
}

void PutU16(Bytes& bytes, std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}
void PutU32(Bytes& bytes, std::uint32_t value) {
  PutU16(bytes, value >> 16);
  PutU16(bytes, value);
}
void PutText(Bytes& bytes, const std::string& text) {
  PutU16(bytes, static_cast<std::uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// The hello (message 7): two client values, the version, flags, the workspace identity (from
// 2006.1) and a text (from 2007.3).
// 2006.1, or 2019.1; each user and version has a workspace identity of its own.
Bytes HelloBody(bool oldClient, const std::string& user) {
  Bytes body;
  PutU32(body, 0);
  PutU32(body, 0);
  PutU16(body, oldClient ? 2006 : 2019);
  PutU16(body, 1);
  PutU16(body, 0);
  PutU32(body, 0);
  const std::uint8_t first = static_cast<std::uint8_t>(user.front() + (oldClient ? 1 : 0));
  for (std::uint8_t i = 0; i < 20; ++i) body.push_back(static_cast<std::uint8_t>(first + i));
  if (!oldClient) PutU16(body, 0);
  return body;
}

// What a session does with each frame its connection wrote (after the session's own use of
// it), with the request it answers.
using FrameObserver = std::function<void(const Test::TFrame&, std::uint16_t target,
                                         std::uint16_t message)>;

// One client session over a new connection.
class CSession {
 public:
  CSession(Test::CManualClock& clock, VSM::CApplication& application)
      : m_clock(clock),
        m_connection(
            std::make_unique<VSM::CConnection>(application, nullptr, std::nullopt, "fuzz")) {}

  void SetObserver(FrameObserver observer) { m_observer = std::move(observer); }

  // Sends one request; false once the connection is to be closed.
  bool Send(std::uint16_t target, std::uint16_t message, const Bytes& body) {
    if (Tracing())
      std::fprintf(stderr, "> target %u message %u, %zu bytes\n", target, message, body.size());
    m_clock.Advance(m_connection->GetInputHoldMs());
    m_request = {target, message};
    m_answer.clear();
    const Bytes frame = Test::MakeFrame(++m_tag, target, message, body);
    m_connection->ReceiveBytes(frame.data(), static_cast<std::uint32_t>(frame.size()));
    m_connection->ProcessInput();
    ReadOutput();
    for (int round = 0; round < kIdleRounds && !m_connection->IsCloseRequested() &&
                        m_connection->GetIdleTarget() != nullptr;
         ++round) {
      m_connection->ServeIdleTarget();
      ReadOutput();
    }
    return !m_connection->IsCloseRequested();
  }

  // Every frame the last request brought.
  const std::vector<Test::TFrame>& Answer() const { return m_answer; }
  // The kind a target was announced with; nullopt for one not (or no longer) known.
  std::optional<VSM::ObjectKind> KindOf(std::uint16_t target) const {
    const auto known = m_kinds.find(target);
    if (known == m_kinds.end()) return std::nullopt;
    return known->second;
  }

  // The target a request of the input names.
  std::uint16_t Target(std::uint8_t selector) const {
    if (selector == kTargetConnection) return 0;
    if (selector == kTargetView || m_made.empty()) return m_viewId;
    const std::size_t back = (selector - kTargetMadeBase) % m_made.size();
    return m_made[m_made.size() - 1 - back];
  }

  // The hello, the password logon of the user (messages 9 and 10) and the repository opened as
  // message 4; false when the logon failed or the view did not open.
  bool Start(bool oldClient, const std::string& user, std::uint32_t repositoryId) {
    Send(0, VSM::ConnectionMessage::kHello, HelloBody(oldClient, user));
    Bytes logon;
    PutText(logon, "fuzzhost");
    PutText(logon, user);
    logon.push_back(1);
    m_salt.clear();
    Send(0, VSM::ConnectionMessage::kPasswordLogon, logon);
    if (m_salt.empty()) return false;
    Send(0, VSM::ConnectionMessage::kLogonComplete, ProofBody(user));
    if (!m_connection->IsLoggedOn()) return false;
    Bytes open;
    PutU32(open, repositoryId);
    PutText(open, kRepositoryName);
    Send(0, VSM::ConnectionMessage::kOpenRepository, open);
    // The targets made so far (the user and group lists of the logon) stay addressable.
    std::erase(m_made, m_viewId);
    return m_viewId != 0;
  }

 private:
  // Reads what the connection wrote, keeping the ids of the targets it announced. The queue
  // is compacted after the read, as the server's output flush does once the socket took the
  // bytes: its fill level then falls again and lets the idle target go on.
  void ReadOutput() {
    const std::vector<Test::TFrame> frames = m_reader.Read(m_connection->GetOutputQueue());
    m_connection->GetOutputQueue().Compact();
    for (const Test::TFrame& frame : frames) {
      if (Tracing())
        std::fprintf(stderr, "  < target %u message %#x, %zu bytes\n", frame.Target, frame.Message,
                     frame.Bytes.size());
      if (m_observer) m_observer(frame, m_request.first, m_request.second);
      m_answer.push_back(frame);
      if (frame.Target != 0) continue;
      VCM::CBuffer message = frame.AsBuffer();
      if (frame.Message == VSM::TargetMessage::kTargetCreated) {
        const std::uint16_t id = message.ReadUInt16();
        m_made.push_back(id);
        m_kinds[id] = static_cast<VSM::ObjectKind>(message.ReadUInt8());
      } else if (frame.Message ==
                     (VSM::ConnectionMessage::kOpenRepository | VSM::TargetMessage::kReplyFlag) &&
                 message.ReadUInt8() == 0) {
        m_viewId = message.ReadUInt16();
      } else if (frame.Message == VSM::ConnectionMessage::kPasswordLogonReply &&
                 message.ReadUInt8() == 0) {
        VCM::CByteBuffer salt;
        message.ReadCompressedBytes(salt);
        m_salt.assign(salt.GetData(), salt.GetData() + salt.GetLength());
      }
    }
  }

  Test::CManualClock& m_clock;
  std::unique_ptr<VSM::CConnection> m_connection;
  Test::CFrameReader m_reader;
  // Message 10's body: the proof of the password over the salt, as an uncompressed byte field.
  Bytes ProofBody(const std::string& user) const {
    const VSM::CUserContext::Digest digest = VSM::CUserContext::ComputeDigest(user, kPassword);
    CryptoPP::HMAC<CryptoPP::SHA256> mac(digest.data(), digest.size());
    mac.Update(m_salt.data(), m_salt.size());
    Bytes proof(CryptoPP::SHA256::DIGESTSIZE);
    mac.Final(proof.data());
    VCM::CByteBuffer bytes;
    bytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
    VCM::CBuffer field;
    field.WriteCompressedBytes(bytes, false);
    return Bytes(field.GetData() + VCM::MessageHeader::kSize, field.GetData() + field.GetLength());
  }

  std::vector<std::uint16_t> m_made;
  std::map<std::uint16_t, VSM::ObjectKind> m_kinds;
  std::vector<Test::TFrame> m_answer;
  Bytes m_salt;
  std::uint16_t m_viewId = 0;
  std::uint32_t m_tag = 0;
  FrameObserver m_observer;
  // The request being answered: target and message id.
  std::pair<std::uint16_t, std::uint16_t> m_request{0, 0};
};

// Copies of the data folder that a signal interrupted and that are made again, at most.
constexpr int kCopyAttempts = 100;

// The ids of the marked places (DeniedPlaces.h) in the built repository.
struct TMarkedPlaces {
  std::uint32_t Main = 0;
  std::uint32_t Dev = 0;
  std::uint32_t Hidden = 0;
  std::uint32_t HiddenRoot = 0;
  std::uint32_t DeniedFolder = 0;
  // Main's readme.txt, which everyone may read; the hidden stream is among its child streams.
  std::uint32_t Readme = 0;
  // The planted files, in the order of kPlantedContents.
  std::uint32_t Files[kPlantedContents.size()] = {};
  // The references of the change in the denied folder and of the hidden stream's change; the
  // number and record ID of the latter.
  std::string DeniedChange;
  std::string HiddenChange;
  std::uint32_t HiddenChangeNumber = 0;
  std::uint32_t HiddenChangeRecord = 0;
  // The Version item's own stream, hidden as well, with its root folder.
  std::uint32_t ItemStream = 0;
  std::uint32_t ItemStreamRoot = 0;
  // The project items: the project everyone sees, the Version that owns ItemStream, the Feature
  // linked to the hidden stream.
  std::uint32_t Project = 0;
  std::uint32_t Version = 0;
  std::uint32_t Feature = 0;
  // alice's shelveset of Main whose item adds a file to the denied folder; the issue linked to
  // the hidden stream's change.
  std::uint32_t DeniedShelveset = 0;
  std::uint32_t LinkedIssue = 0;
  // A history entry of that issue linked to no change.
  std::uint32_t UnlinkedIssueEntry = 0;
};

// The id of the folder or file the name lists in any folder revision of the history; 0 when
// there is none.
std::uint32_t FindListed(const Test::CHistoryModel& model, const std::string& name, bool folder) {
  for (const auto& [key, revision] : model.GetFolderRevisions()) {
    VCM::CDirectoryData listing = folder ? revision.SubFolders : revision.Files;
    std::uint32_t id = 0;
    if (listing.Find(name, id)) return id;
  }
  return 0;
}

// Calls `visit` with every record of the table, in the order of its primary index.
template <typename Record, typename Visit>
void ForEachRecord(VDB::CTable* table, Visit visit) {
  VDB::CIterator records(table, 0);
  Record record;
  for (bool found = records.GetFirst(record); found; found = records.GetNext(record)) visit(record);
}

// The server the sessions log on to.
class CServer {
 public:
  CServer() {
    VDB::RegisterBackEnds();
    const Test::CHistoryModel model = Test::CRepositoryBuilder(m_pristine, kRepositoryName)
                                          .Build(Test::ParseBuildScript(History(), "."));
    for (const auto& user : model.GetUsers()) m_userIds[user.Name] = user.UserID;
    for (const VDB::TStreamRecord& stream : model.GetStreams()) {
      if (stream.Name == "Main") m_places.Main = stream.ID;
      if (stream.Name == "Dev") m_places.Dev = stream.ID;
      if (stream.Name == kHiddenStream) {
        m_places.Hidden = stream.ID;
        m_places.HiddenRoot = stream.RootFolderID;
      }
      if (stream.Name == kItemStream) {
        m_places.ItemStream = stream.ID;
        m_places.ItemStreamRoot = stream.RootFolderID;
      }
    }
    const std::uint32_t main = m_places.Main;
    const std::uint32_t hush = FindListed(model, "hushfolder", true);
    m_places.DeniedFolder = FindListed(model, kDeniedFolder, true);
    const char* const fileNames[] = {"QZKMARKfile1.txt", "QZKMARKfile2.txt", "QZKMARKfile3.txt",
                                     "QZKMARKfile4.txt", "QZKMARKfile5.txt"};
    for (std::size_t i = 0; i < kPlantedContents.size(); ++i)
      m_places.Files[i] = FindListed(model, fileNames[i], false);
    m_places.Readme = FindListed(model, "readme.txt", false);
    for (const VDB::TChangeRecord& change : model.GetChanges()) {
      if (change.Description == "QZKMARKcomment1") m_places.DeniedChange = change.ChangeID;
      if (change.Description == "QZKMARKcomment2") {
        m_places.HiddenChange = change.ChangeID;
        m_places.HiddenChangeNumber = change.RefNo;
        m_places.HiddenChangeRecord = change.ID;
      }
    }
    VCM_ASSERT(main != 0 && hush != 0 && m_places.Hidden != 0 && m_places.DeniedFolder != 0 &&
               m_places.Readme != 0 && m_places.ItemStream != 0 &&
               m_places.HiddenChangeNumber != 0);
    Open(m_pristine);
    // The access lists, the policies and the issues every session finds: hushfolder and the
    // denied folder are alice's alone, and so is the hidden stream (its stream-level list and
    // its root folder's).
    const auto aliceAlone = [this](std::uint32_t stream, std::uint32_t folder) {
      VDB::TFolderPermissionsRecord list;
      list.StreamID = stream;
      list.FolderID = folder;
      list.AccessUsers.Add(m_userIds.at("alice"));
      list.AccessPermissions.Add(kAllRights);
      AddRecord(*m_repository->GetDatabase(), m_repository->GetFolderPermissionsTable(), list);
    };
    aliceAlone(main, hush);
    aliceAlone(main, m_places.DeniedFolder);
    aliceAlone(m_places.Hidden, 0xFFFFFFFF);
    aliceAlone(m_places.Hidden, m_places.HiddenRoot);
    aliceAlone(m_places.ItemStream, 0xFFFFFFFF);
    aliceAlone(m_places.ItemStream, m_places.ItemStreamRoot);
    m_repository->ClearStreamCache();
    PlantWorkspaceChanges();
    PlantProjectItems();
    GrantPolicies(*m_application, 0, kEveryonePolicies);
    // A new server's default set gives everyone the administration policies: bob is to hold
    // none of them, so that what he may administer (the folder lists with their paths, say) does
    // not show him the denied places by right; carol holds them as the default set gives them.
    GrantPolicies(*m_application, m_userIds.at("bob"), kAdministrationOnly, false);
    GrantPolicies(*m_application, m_userIds.at("alice"), kAdministratorPolicies);
    // An issue type with two states, an action into each and a number field; two issues.
    VDB::CDatabase& server = *m_application->GetDatabase();
    VDB::TIssueTypeRecord type;
    type.Name = "Bug";
    type.IssueRefFormat = "BUG-$n";
    AddRecord(server, m_application->GetIssueTypeTable(), type);
    std::uint32_t stateIds[2] = {};
    for (int i = 0; i < 2; ++i) {
      VDB::TIssueStateRecord state;
      state.IssueTypeID = type.ID;
      state.Name = i == 0 ? "Open" : "Fixed";
      state.SetActiveState(i == 0);
      state.SetChangeAcceptState(true);
      AddRecord(server, m_application->GetIssueStateTable(), state);
      stateIds[i] = state.ID;
      VDB::TIssueActionRecord action;
      action.Type = type.ID;
      action.Name = i == 0 ? "Create" : "Fix";
      action.EndState = state.ID;
      action.InvalidEndUsers.Add(0);
      action.InvalidOperators.Add(0);
      AddRecord(server, m_application->GetIssueActionTable(), action);
    }
    {
      VDB::CIssueFieldTable fields(server);
      VCM_ASSERT(fields.Open());
      VDB::TIssueFieldRecord field;
      field.Type = type.ID;
      field.Name = "Count";
      field.ValueType = VDB::TIssueFieldRecord::kValueInteger;
      AddRecord(server, &fields, field);
    }
    std::uint32_t issueIds[2] = {};
    for (std::uint32_t& id : issueIds) {
      VDB::TIssueRecord issue;
      issue.Ref = "BUG-" + std::to_string(&id - issueIds + 1);
      issue.Type = type.ID;
      issue.State = stateIds[0];
      issue.User = m_userIds.at(&id == issueIds ? "alice" : "bob");
      const std::string title = "issue " + issue.Ref;
      issue.FieldValues.AddProperty(kIssueTitleField, title.c_str(),
                                    static_cast<std::uint32_t>(title.size() + 1));
      AddRecord(*m_repository->GetDatabase(), m_repository->GetIssueTable(), issue);
      id = issue.ID;
    }
    VDB::TIssueChildRecord link;
    link.ParentID = issueIds[0];
    link.ChildID = issueIds[1];
    AddRecord(*m_repository->GetDatabase(), m_repository->GetIssueChildTable(), link);
    PlantLinkedIssue(type.ID, stateIds[1]);
    {
      VDB::CTransaction transaction(*m_application->GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
      for (const auto& [name, id] : m_userIds) {
        VDB::TUserRecord user;
        user.ID = id;
        VCM_ASSERT(users.GetEqual(user, true));
        const VSM::CUserContext::Digest digest = VSM::CUserContext::ComputeDigest(name, kPassword);
        user.PwdHash.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
        users.Update(user);
      }
      users.Close();
      transaction.Commit();
    }
    // Each user's first session from each client version records its client identity; done
    // here, the sessions of the inputs find it recorded and write nothing.
    for (const char* user : {"alice", "bob", "carol"})
      for (bool oldClient : {false, true}) {
        CSession session(m_clock, *m_application);
        VCM_ASSERT(session.Start(oldClient, user, m_repositoryId));
      }
    m_pristineCounts = CountMarked();
    Close();
    m_dirty = true;
  }
  ~CServer() { Close(); }

  // The server on a fresh copy of the data when the last input changed its files.
  VSM::CApplication& Ready() {
    if (m_dirty) {
      Close();
      CopyPristine();
      Open(m_work);
      m_state = StateOf(m_work);
      m_dirty = false;
    }
    return *m_application;
  }
  // Notes whether the input that ended wrote to the data, or left the databases locked for a
  // backup (which outlives the connection that began it, as a backup tool needs): either way
  // the next input starts on a server opened again. What a denied user's input wrote must leave
  // the marked places as they were (CountMarked): a change there is answered as a finding,
  // which names the table. The exclusion patterns count for bob alone: carol administers the
  // policies by right.
  std::optional<std::string> AfterInput(bool denied, bool bob) {
    const FolderState now = StateOf(m_work);
    m_dirty = now != m_state || m_application->GetBackupUser().ID != 0;
    if (Tracing() && m_dirty)
      for (const auto& [path, value] : now)
        if (m_state.count(path) == 0 || m_state.at(path) != value)
          std::fprintf(stderr, "  changed %s\n", path.c_str());
    if (!m_dirty || !denied) return std::nullopt;
    const TMarkedCounts counts = CountMarked();
    for (const auto& [what, count] : counts) {
      if (what == kReachingPatterns && !bob) continue;
      const auto before = m_pristineCounts.find(what);
      const std::size_t was = before == m_pristineCounts.end() ? 0 : before->second;
      if (count != was)
        return what + ": " + std::to_string(was) + " before the session, " + std::to_string(count) +
               " after it";
    }
    return std::nullopt;
  }

  std::uint32_t UserId(const std::string& name) const { return m_userIds.at(name); }

  // The records of the repository that name a marked place, by kind: a hidden stream, a change
  // of one, a path in a denied folder; and (kReachingPatterns) the "Ignore File Paths" patterns
  // of the repository's streams that reach a denied folder, which would refuse alice's adds
  // there. Read on the open server, without a transaction.
  using TMarkedCounts = std::map<std::string, std::size_t>;
  static constexpr const char* kReachingPatterns = "exclusion patterns reaching a denied folder";
  TMarkedCounts CountMarked() {
    const std::set<std::uint32_t> hidden = {m_places.Hidden, m_places.ItemStream};
    const auto isHidden = [&hidden](std::uint32_t stream) { return hidden.count(stream) != 0; };
    const auto inDeniedFolder = [](const VCM::CFilePath& path) {
      if (path.GetCount() == 0) return false;
      std::string first = path.GetComponent(0);
      for (char& c : first)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return first == "hushfolder" || first == "qzkmarkdenied";
    };
    VSM::CRepository& repository = *m_repository;
    TMarkedCounts counts;
    std::set<std::uint32_t> refs;
    std::set<std::uint32_t> ids;
    // The descriptions of the marked changes (those of the hidden streams, and the planted ones
    // elsewhere, as the data was built: a session may write a marked text of its own), as a
    // digest: a rewrite changes it.
    const bool built = m_markedChanges.empty();
    std::string descriptions;
    ForEachRecord<VDB::TChangeRecord>(repository.GetChangeTable(), [&](const auto& change) {
      if (built && change.Description.find(kMarker) != std::string::npos)
        m_markedChanges.insert(change.ID);
      if (isHidden(change.StreamID) || m_markedChanges.count(change.ID) != 0)
        descriptions += change.Description + '\n';
      if (!isHidden(change.StreamID)) return;
      refs.insert(change.RefNo);
      ids.insert(change.ID);
      ++counts["changes of the hidden streams"];
    });
    counts["descriptions of the marked changes (a digest)"] =
        std::hash<std::string>{}(descriptions);
    const auto hiddenRef = [&refs](std::uint32_t ref) { return ref != 0 && refs.count(ref) != 0; };
    ForEachRecord<VDB::TStreamDataRecord>(repository.GetStreamDataTable(), [&](const auto& item) {
      if (isHidden(item.StreamID)) ++counts["project items of the hidden streams"];
    });
    ForEachRecord<VDB::TStreamDataHistoryRecord>(
        repository.GetStreamDataHistoryTable(), [&](const auto& entry) {
          if (isHidden(entry.StreamID) || hiddenRef(entry.ChangeRef))
            ++counts["project item history of the hidden streams and their changes"];
        });
    ForEachRecord<VDB::TStreamXRefRecord>(repository.GetStreamXRefTable(), [&](const auto& link) {
      if (isHidden(link.StreamID)) ++counts["project item links to the hidden streams"];
    });
    ForEachRecord<VDB::TIssueXRefRecord>(repository.GetIssueXRefTable(), [&](const auto& link) {
      if (ids.count(link.ChangeID) != 0) ++counts["issue links to the hidden changes"];
    });
    ForEachRecord<VDB::TIssueHistoryRecord>(repository.GetIssueHistoryTable(),
                                            [&](const auto& entry) {
                                              if (hiddenRef(entry.ChangeRef))
                                                ++counts["issue history of the hidden changes"];
                                            });
    ForEachRecord<VDB::TMergePathRecord>(repository.GetMergePathTable(), [&](const auto& path) {
      if (isHidden(path.SrcStreamID) || isHidden(path.DstStreamID))
        ++counts["merge paths of the hidden streams"];
    });
    ForEachRecord<VDB::TMergePathChangeRecord>(
        repository.GetMergePathChangeTable(), [&](const auto& change) {
          if (isHidden(change.SrcStreamID) || isHidden(change.DstStreamID) ||
              hiddenRef(change.ChangeRef))
            ++counts["pending merges of the hidden streams"];
        });
    ForEachRecord<VDB::TWSChangeRecord>(repository.GetWSChangeTable(), [&](const auto& change) {
      if (isHidden(change.StreamID)) ++counts["workspace changes of the hidden streams"];
    });
    ForEachRecord<VDB::TWSChangeItemRecord>(
        repository.GetWSChangeItemTable(), [&](const auto& item) {
          if (isHidden(item.Stream) || inDeniedFolder(item.Path) || inDeniedFolder(item.RenamePath))
            ++counts["workspace items of the marked places"];
        });
    ForEachRecord<VDB::TFolderPermissionsRecord>(repository.GetFolderPermissionsTable(),
                                                 [&](const auto& list) {
                                                   if (isHidden(list.StreamID))
                                                     ++counts["access lists of the hidden streams"];
                                                 });
    // The paths the patterns are tried on, as the submit tries them (upper case, "/").
    static const wxString kDeniedPaths[] = {
        "/HUSHFOLDER/PLAN.TXT", "/HUSHFOLDER/NEW.TXT", "/HUSHFOLDER/INNERHUSH/NEW.TXT",
        "/QZKMARKDENIED/NEW.TXT", "/QZKMARKDENIED/QZKMARKFOLDER1/NEW.TXT"};
    counts[kReachingPatterns] = 0;
    ForEachRecord<VDB::TPolicySetRecord>(
        m_application->GetPolicySetTable(), [&](const VDB::TPolicySetRecord& set) {
          std::string patterns;
          if (set.Repos != m_repositoryId ||
              !set.PolicySet.GetString(static_cast<std::uint16_t>(VSM::Policy::kIgnoreFilePaths),
                                       patterns))
            return;
          for (std::size_t start = 0; start <= patterns.size();) {
            const std::size_t end = std::min(patterns.find_first_of(";,", start), patterns.size());
            const wxString pattern =
                wxString::FromUTF8(patterns.substr(start, end - start)).Upper();
            start = end + 1;
            if (pattern.empty()) continue;
            for (const wxString& path : kDeniedPaths)
              if (wxMatchWild(pattern, path, false)) {
                ++counts[kReachingPatterns];
                break;
              }
          }
        });
    return counts;
  }
  const TMarkedPlaces& Places() const { return m_places; }
  // The next input starts on a fresh copy of the data (the self-check writes).
  void MarkDirty() { m_dirty = true; }
  std::uint32_t RepositoryId() const { return m_repositoryId; }
  Test::CManualClock& Clock() { return m_clock; }

 private:
  // alice's workspace changes in the marked places (DeniedPlaces.h): a shelveset in the hidden
  // stream with its planted file, in Main a current changeset that is a shelveset too, whose
  // item, locked, is in the denied folder, and a shelveset of Main whose item adds a file to
  // the denied folder, with its shelved content. Their names and descriptions are planted.
  void PlantWorkspaceChanges() {
    VDB::CDatabase& database = *m_repository->GetDatabase();
    std::uint8_t client[VCM::TIdentity::kLength];
    for (std::uint8_t i = 0; i < VCM::TIdentity::kLength; ++i)
      client[i] = static_cast<std::uint8_t>('a' + i);
    constexpr std::uint8_t kAdd = 0;
    constexpr std::uint8_t kEdit = 1;
    const struct {
      std::uint32_t Stream;
      const char* Name;
      const char* Description;
      std::uint32_t Flags;
      std::uint8_t Type;
      std::uint32_t File;
      const char* Path;
      std::uint32_t LockFlags;
      const char* Content;  // shelved content; null: none stored
    } planted[] = {
        {m_places.Hidden, "QZKMARKshelf1", "QZKMARKnote1 parked", VDB::kWSChangeShelveset, kEdit,
         m_places.Files[2], "QZKMARKfile3.txt", VDB::kItemShelved, nullptr},
        {m_places.Main, "QZKMARKshelf2", "QZKMARKnote2 in progress",
         VDB::kWSChangeShelveset | VDB::kWSChangeCurrent, kEdit, m_places.Files[0],
         "QZKMARKdenied/QZKMARKfile1.txt", VDB::kItemShelved | VDB::kItemCurrent | VDB::kItemLocked,
         nullptr},
        {m_places.Main, "QZKMARKshelf3", "QZKMARKnote3 parked", VDB::kWSChangeShelveset, kAdd, 0,
         "QZKMARKdenied/QZKMARKfile6.txt", VDB::kItemShelved,
         "QZKMARKcontent6 shelved for the denied folder\n"},
    };
    for (const auto& work : planted) {
      VDB::TWSChangeRecord change;
      change.StreamID = work.Stream;
      change.Client = VCM::TIdentity(client);
      change.Workspace = VCM::TIdentity(client);
      change.Change = work.Name;
      change.Description = work.Description;
      change.SetFlags(work.Flags);
      AddRecord(database, m_repository->GetWSChangeTable(), change);
      VDB::TWSChangeItemRecord item;
      item.WSChange = change.ID;
      item.Item = 1;
      item.Type = work.Type;
      item.Stream = work.Stream;
      item.File = work.File;
      item.LockFlags = work.LockFlags;
      item.Path.SetPath(work.Path);
      item.MIME = "text/plain";
      AddRecord(database, m_repository->GetWSChangeItemTable(), item);
      if (work.Content != nullptr) {
        VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
        std::unique_ptr<VFH::CWriteStream> data =
            m_repository->CreateChangeItemWriteStream(&transaction, item);
        VCM_ASSERT(data != nullptr);
        const std::string_view content(work.Content);
        data->Write(content.data(), static_cast<std::uint32_t>(content.size()));
        data->Close();
        transaction.Commit();
        m_places.DeniedShelveset = change.ID;
      }
    }
  }
  // The project items of the marked places, as the item target writes them (each with its
  // creation entry, and its stream link when it has a stream): a project everyone sees; a
  // Version owning the hidden kItemStream and bearing its name; a Feature under it linked to the
  // hidden stream, with the entry that links it to the hidden stream's change.
  void PlantProjectItems() {
    VDB::CDatabase& database = *m_repository->GetDatabase();
    const std::uint32_t alice = m_userIds.at("alice");
    const auto add = [&](const char* name, const char* description, std::uint8_t type,
                         std::uint32_t parent, std::uint32_t project, std::uint32_t version,
                         std::uint32_t stream) {
      VDB::TStreamDataRecord record;
      record.Name = name;
      record.Description = description;
      record.Type = type;
      record.ParentID = parent;
      record.ProjectID = project;
      record.VersionID = version;
      record.StreamID = stream;
      record.OwnerID = alice;
      AddRecord(database, m_repository->GetStreamDataTable(), record);
      VDB::TStreamDataHistoryRecord created =
          VRO::MakeStreamDataHistory(record, alice, VDB::TStreamDataRecord());
      AddRecord(database, m_repository->GetStreamDataHistoryTable(), created);
      if (stream != 0) {
        VDB::TStreamXRefRecord link;
        link.StreamDataID = record.ID;
        link.StreamID = stream;
        AddRecord(database, m_repository->GetStreamXRefTable(), link);
      }
      return record;
    };
    using Item = VDB::TStreamDataRecord;
    m_places.Project = add("Apollo", "the project", Item::kTypeProject, 0, 0, 0, 0).ID;
    m_places.Version = add(kItemStream, "QZKMARKitemnote1 of the version", Item::kTypeVersion,
                           m_places.Project, m_places.Project, 0, m_places.ItemStream)
                           .ID;
    const Item feature =
        add("QZKMARKfeature", "QZKMARKitemnote2 of the feature", Item::kTypeFeature,
            m_places.Version, m_places.Project, m_places.Version, m_places.Hidden);
    m_places.Feature = feature.ID;
    VDB::TStreamDataHistoryRecord linked = VRO::MakeStreamDataChangesetHistory(
        m_places.HiddenChangeNumber, m_places.Hidden, alice, VRO::kChangeChangeset, feature);
    AddRecord(database, m_repository->GetStreamDataHistoryTable(), linked);
  }
  // An issue everyone sees (its title is no secret), linked to the hidden stream's change as a
  // submit there links it, with the history entry of that change's action.
  void PlantLinkedIssue(std::uint32_t type, std::uint32_t state) {
    VDB::CDatabase& database = *m_repository->GetDatabase();
    VDB::TIssueRecord issue;
    issue.Ref = "BUG-3";
    issue.Type = type;
    issue.State = state;
    issue.User = m_userIds.at("alice");
    const std::string title = "issue BUG-3";
    issue.FieldValues.AddProperty(kIssueTitleField, title.c_str(),
                                  static_cast<std::uint32_t>(title.size() + 1));
    AddRecord(database, m_repository->GetIssueTable(), issue);
    m_places.LinkedIssue = issue.ID;
    VDB::TIssueHistoryRecord entry;
    entry.IssueID = issue.ID;
    entry.ChangeRef = m_places.HiddenChangeNumber;
    entry.OperatorID = issue.User;
    entry.UserID = issue.User;
    entry.Description = "QZKMARKaction1 fixed in the hidden stream";
    AddRecord(database, m_repository->GetIssueHistoryTable(), entry);
    VDB::TIssueXRefRecord link;
    link.IssueID = issue.ID;
    link.ChangeID = m_places.HiddenChangeRecord;
    link.IssueHistoryID = entry.ID;
    AddRecord(database, m_repository->GetIssueXRefTable(), link);
    // A later entry of no change, which a late link could tie to a hidden change.
    VDB::TIssueHistoryRecord later;
    later.IssueID = issue.ID;
    later.OperatorID = issue.User;
    later.UserID = issue.User;
    later.Description = "reopened";
    AddRecord(database, m_repository->GetIssueHistoryTable(), later);
    m_places.UnlinkedIssueEntry = later.ID;
  }
  // The work folder as a new copy of the pristine one. libFuzzer's time-out alarm can interrupt
  // the copy's system calls, which the standard library reports (EINTR) instead of retrying:
  // the copy then starts again.
  void CopyPristine() {
    for (int attempt = 1;; ++attempt) {
      std::error_code error;
      std::filesystem::remove_all(m_work, error);
      if (!error)
        std::filesystem::copy(m_pristine, m_work, std::filesystem::copy_options::recursive, error);
      if (!error) return;
      if (error != std::errc::interrupted || attempt == kCopyAttempts)
        throw std::filesystem::filesystem_error("cannot copy", m_pristine, m_work, error);
    }
  }
  void Open(const std::filesystem::path& data) {
    auto application = std::make_unique<VSM::CApplication>(m_clock);
    application->SetBasePath((data / "base").string());
    application->SetDataPath(data.string());
    application->SetLogPath(data.string());
    application->SetSnapshotPath((data / "snapshots").string());
    application->SetEventEcho(false);
    application->SetEventLogSink([](const VSM::TEventCatalogueRow& row, const std::string& text) {
      if (Tracing()) std::fprintf(stderr, "  event %s %s\n", row.Code, text.c_str());
    });
    VSM::InstallRepositoryFactory(*application);
    VSO::InstallConnectionTargets(*application);
    VCM_ASSERT(application->OnStart());
    VDB::TRepositoryRecord record;
    {
      VDB::CIterator repositories(application->GetRepositoryTable(), 0);
      for (bool found = repositories.GetFirst(record); found; found = repositories.GetNext(record))
        if (record.GetReposName() == kRepositoryName) break;
    }
    VCM_ASSERT(record.GetReposName() == kRepositoryName);
    m_repositoryId = record.ID;
    // The application owns the repository from here on and deletes it when it stops.
    auto* repository = new VSM::CRepository(*application, record);
    VCM_ASSERT(repository->OpenDatabase() && repository->Initialise(nullptr));
    application->AddRepository(repository);
    m_repository = repository;
    m_application = std::move(application);
  }
  void Close() {
    if (!m_application) return;
    m_application->OnStop();
    m_application.reset();
    m_repository = nullptr;
  }

  Test::TempDir m_temp;
  const std::filesystem::path m_pristine = m_temp.Path() / "pristine";
  const std::filesystem::path m_work = m_temp.Path() / "work";
  Test::CManualClock m_clock;
  std::unique_ptr<VSM::CApplication> m_application;
  VSM::CRepository* m_repository = nullptr;  // owned by the application
  std::uint32_t m_repositoryId = 0;
  std::map<std::string, std::uint32_t> m_userIds;
  TMarkedPlaces m_places;
  // CountMarked of the data as built, and the IDs of the changes planted with a marked
  // description there.
  TMarkedCounts m_pristineCounts;
  std::set<std::uint32_t> m_markedChanges;
  FolderState m_state;
  bool m_dirty = true;
};

CServer& Server() {
  static CServer server;
  return server;
}

std::uint16_t ReadU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t ReadU32(const std::uint8_t* bytes) {
  return (static_cast<std::uint32_t>(ReadU16(bytes)) << 16) | ReadU16(bytes + 2);
}

// The session's user the input's flags name (ConnectionFuzz.h).
const char* UserOf(std::uint8_t flags) {
  if ((flags & kFlagUserCarol) != 0) return "carol";
  return (flags & kFlagUserBob) != 0 ? "bob" : "alice";
}
// Whether the input's user is one the marked places are denied to, whose answers are searched.
bool IsDenied(std::uint8_t flags) { return (flags & (kFlagUserBob | kFlagUserCarol)) != 0; }

// ---- two streams out of sight answer alike ----
//
// A user may learn that a stream he may not see exists, nothing of what it holds; so a read that
// names one such stream must answer as the same read naming another (the hidden stream and the
// Version item's stream: one holds changes, a merged issue and a linked item, the other none).
// After such a request of a denied user the session asks it again with the other stream, and the
// two answers (frames without their tags, and without the announcement of a target the first
// made) must be equal.

// Where a request names a stream by id: the u32 at Offset of the body, or, with a Property, the
// u32 of that property in the property list (u16 byte count, then items {u16 id, u16 length,
// value}) at Offset.
struct TStreamField {
  VSM::ObjectKind Kind;
  std::uint16_t Message;
  std::size_t Offset;
  std::optional<std::uint16_t> Property;
};
// The reads that name one stream and answer on the view or on a target they keep: the policy and
// rights questions (44 to 46), the issues merged into a stream (50), the latest-change question
// (66), a folder by path (69); the project item target's item of a stream (code 10) and its
// queries of a stream (code 0, property 5: kinds 6 and 8).
const TStreamField kStreamFields[] = {
    {VSM::ObjectKind::kReposView, 44, 2, std::nullopt},
    {VSM::ObjectKind::kReposView, 45, 2, std::nullopt},
    {VSM::ObjectKind::kReposView, 46, 2, std::nullopt},
    {VSM::ObjectKind::kReposView, 50, 4, 2},
    {VSM::ObjectKind::kReposView, 66, 0, std::nullopt},
    {VSM::ObjectKind::kReposView, 69, 0, std::nullopt},
    {VSM::ObjectKind::kStreamDataEnum, 10, 0, std::nullopt},
    {VSM::ObjectKind::kStreamDataEnum, 0, 0, 5},
};

// The offset of the field's u32 in the body; nullopt when the body does not hold it.
std::optional<std::size_t> StreamFieldAt(const Bytes& body, const TStreamField& field) {
  if (!field.Property) {
    if (body.size() < field.Offset + 4) return std::nullopt;
    return field.Offset;
  }
  if (body.size() < field.Offset + 2) return std::nullopt;
  const std::size_t end =
      std::min(body.size(), field.Offset + 2 + ReadU16(body.data() + field.Offset));
  for (std::size_t at = field.Offset + 2; at + 4 <= end;) {
    const std::uint16_t id = ReadU16(body.data() + at);
    const std::uint16_t length = ReadU16(body.data() + at + 2);
    if (id == *field.Property && length == 4 && at + 8 <= end) return at + 4;
    at += 4 + length;
  }
  return std::nullopt;
}

// The failure notice of the project item targets, which each sends once.
constexpr std::uint16_t kOnceNotice = 200;

// What two answers are compared by: each frame's target, message and body, without what a
// target sends once whatever the request (its announcement, the failure notice).
std::vector<std::tuple<std::uint16_t, std::uint16_t, Bytes>> Comparable(
    const std::vector<Test::TFrame>& frames) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, Bytes>> kept;
  for (const Test::TFrame& frame : frames)
    if (!(frame.Target == 0 && frame.Message == VSM::TargetMessage::kTargetCreated) &&
        frame.Message != kOnceNotice)
      kept.emplace_back(frame.Target, frame.Message, frame.Body());
  return kept;
}

// After a denied user's request that names one of the two streams out of his sight: the same
// request with the other one must be answered alike; the finding otherwise.
std::optional<std::string> CheckHiddenTwin(CSession& session, std::uint16_t target,
                                           std::uint16_t message, const Bytes& body) {
  const std::optional<VSM::ObjectKind> kind = session.KindOf(target);
  if (!kind) return std::nullopt;
  const TMarkedPlaces& places = Server().Places();
  for (const TStreamField& field : kStreamFields) {
    if (field.Kind != *kind || field.Message != message) continue;
    const std::optional<std::size_t> at = StreamFieldAt(body, field);
    if (!at) return std::nullopt;
    const std::uint32_t named = ReadU32(body.data() + *at);
    std::uint32_t twin = 0;
    if (named == places.Hidden) twin = places.ItemStream;
    if (named == places.ItemStream) twin = places.Hidden;
    if (twin == 0) return std::nullopt;
    const auto first = Comparable(session.Answer());
    Bytes other = body;
    for (int i = 0; i < 4; ++i) other[*at + i] = static_cast<std::uint8_t>(twin >> (24 - 8 * i));
    session.Send(target, message, other);
    if (Comparable(session.Answer()) == first) return std::nullopt;
    return "different answers for the streams " + std::to_string(named) + " and " +
           std::to_string(twin) + ", both out of sight, to message " + std::to_string(message) +
           " of target " + std::to_string(target);
  }
  return std::nullopt;
}

// Runs the input's session; the observer (when given) sees every frame the connection wrote,
// from the logon on. For a denied user the answer is the first finding of the checks beside
// the search: two streams out of his sight answered apart, or a marked place his session wrote.
std::optional<std::string> RunSession(const std::uint8_t* data, std::size_t size,
                                      const FrameObserver& observer) {
  if (size <= kFlagsOffset) return std::nullopt;
  const std::uint8_t flags = data[kFlagsOffset];
  const bool denied = IsDenied(flags);
  CServer& server = Server();
  VSM::CApplication& application = server.Ready();
  std::optional<std::string> finding;
  {
    CSession session(server.Clock(), application);
    if (observer) session.SetObserver(observer);
    const bool started = session.Start((flags & kFlagOldClient) != 0, UserOf(flags),
                                       server.RepositoryId());
    VCM_ASSERT(started);
    std::size_t offset = kRequestsOffset;
    for (std::size_t sent = 0; sent < kMaxRequests && size - offset >= kRequestHeaderSize; ++sent) {
      const std::uint8_t* header = data + offset;
      const std::uint16_t message = ReadU16(header + 1);
      const std::size_t length = std::min<std::size_t>(
          {ReadU16(header + 3), size - offset - kRequestHeaderSize, kMaxBody});
      offset += kRequestHeaderSize;
      const Bytes body(data + offset, data + offset + length);
      offset += length;
      const std::uint16_t target = session.Target(header[0]);
      if (!session.Send(target, message, body)) break;
      if (denied && !finding) finding = CheckHiddenTwin(session, target, message, body);
    }
  }
  std::optional<std::string> written =
      server.AfterInput(denied, (flags & (kFlagUserBob | kFlagUserCarol)) == kFlagUserBob);
  if (!finding && written) finding = "a write to a marked place: " + *written;
  return finding;
}

// What carol's administration policies show her of the whole repository by right: every
// access list with the place it protects (policy 4 "User Administration", the view's request
// 85). The frames of such targets are not searched in her sessions; bob does not hold the
// policy. (The event log she may read holds only what her own session reported: each input
// starts on the pristine data, so a marked name there is a leak, and it is searched.)
constexpr VSM::ObjectKind kShownByRight[] = {VSM::ObjectKind::kFolderPermissionsEnum};

// Every frame of bob's and carol's sessions goes through the search; a leak ends the process
// with what leaked and which request it answered (libFuzzer keeps the input).
void Run(const std::uint8_t* data, std::size_t size) {
  if (size <= kFlagsOffset || !IsDenied(data[kFlagsOffset])) {
    static_cast<void>(RunSession(data, size, nullptr));
    return;
  }
  CMarkerSearch search;
  search.SetInput(data, size);
  const bool carol = (data[kFlagsOffset] & kFlagUserCarol) != 0;
  std::set<std::uint16_t> byRight;
  const std::optional<std::string> finding = RunSession(
      data, size,
      [&, data](const Test::TFrame& frame, std::uint16_t target, std::uint16_t message) {
        if (carol && frame.Target == 0 && frame.Message == VSM::TargetMessage::kTargetCreated) {
          VCM::CBuffer created = frame.AsBuffer();
          const std::uint16_t id = created.ReadUInt16();
          const auto kind = static_cast<VSM::ObjectKind>(created.ReadUInt8());
          byRight.erase(id);
          for (const VSM::ObjectKind shown : kShownByRight)
            if (kind == shown) byRight.insert(id);
        }
        if (byRight.count(frame.Target) != 0) return;
        if (const std::optional<std::string> leak = search.FindLeak(frame.Bytes)) {
          std::fprintf(stderr,
                       "connection_fuzz: %s was sent %s of a place denied to them, in "
                       "message %#x of target %u, answering message %u to target %u\n",
                       UserOf(data[kFlagsOffset]), leak->c_str(), frame.Message, frame.Target,
                       message, target);
          std::abort();
        }
      });
  if (finding) {
    std::fprintf(stderr, "connection_fuzz: %s's session: %s\n", UserOf(data[kFlagsOffset]),
                 finding->c_str());
    std::abort();
  }
}

// ---- the search's self-check ----

// Sessions over the marked places, the same for every user: they list, read and update them,
// list their changes, their workspace changes and a file history with its child streams, ask
// the project item target of the hidden stream, export the repository, merge and roll back
// their changes (from and into the hidden stream too). Shown to alice, they hold every planted
// token and digest. Each session stays within the requests an input may send.
std::vector<Bytes> ProbeInputs(std::uint8_t user) {
  const TMarkedPlaces& places = Server().Places();
  constexpr std::uint8_t kView = kTargetView;
  const auto made = [](std::uint8_t k = 0) { return CInputWriter::Made(k); };
  CInputWriter reads(user);
  // Listings of the streams' tops (folders and files, deleted ones too) and the planted
  // files' data by id: the session names no planted name itself, so that every token it is
  // sent back counts.
  for (const std::uint32_t stream : {places.Main, places.Hidden, places.Dev})
    reads.Request(kView, 22, CBody().U32(stream).Path("").U8(0).U8(1));
  for (std::size_t i = 0; i < kPlantedContents.size(); ++i)
    reads.Request(kView, 24,
                  CBody().U32(i < 2 ? places.Main : places.Hidden).U32(places.Files[i]).U32(1).U8(0));
  // The history of a file of Main with its child streams and its base.
  reads.Request(kView, 70, CBody().U32(places.Main).U32(places.Readme).U32(6))
      .Request(made(), 0, CBody().Properties());
  // Change lists: each stream's, all changes (a search without text), by reference, items.
  for (const std::uint32_t stream : {places.Main, places.Hidden, places.Dev, 0u})
    reads.Request(kView, 15, CBody().U32(stream).Properties());
  for (const std::string& change : {places.DeniedChange, places.HiddenChange}) {
    reads.Request(kView, 16, CBody().U32(0).U32(0).Text(change))
        .Request(kView, 17, CBody().Text(change).Properties());
  }
  // Workspace changes: every stream's shelvesets, Main's shelvesets and current changesets.
  reads.Request(kView, 58, CBody().U32(0).Properties())
      .Request(kView, 58, CBody().U32(places.Main).Properties())
      .Request(kView, 56, CBody().U32(places.Main).Properties());
  // The project item target: the hidden stream's timeline, the items linked to it, the marked
  // items by id, and the Version's history.
  reads.Request(kView, 76)
      .Request(made(), 0, CBody().Properties(ItemQuery(8, {{5, places.Hidden}})))
      .Request(made(), 0, CBody().Properties(ItemQuery(6, {{5, places.Hidden}})))
      .Request(made(), 0, CBody().Properties(ItemQuery(6, {{12, places.Version}})))
      .Request(made(), 0, CBody().Properties(ItemQuery(6, {{12, places.Feature}})))
      .Request(kView, 78)
      .Request(made(), 0, CBody().Properties(ItemQuery(6, {{12, places.Version}})));
  // The shelveset that adds a file to the denied folder, taken back; the issue history of the
  // hidden stream's change.
  reads.Request(kView, 62)
      .Request(made(), 0, CBody().U32(places.DeniedShelveset))
      .Request(made(), 2)
      .Request(kView, 10)
      .Request(made(), 1, CBody().U32(places.HiddenChangeNumber));
  // Full-tree updates of Main and of the hidden stream.
  for (const std::uint32_t stream : {places.Main, places.Hidden}) {
    reads.Request(kView, 20, CBody().U32(0).U32(stream).Sha(7).U32(0))
        .Request(made(), 0, CBody().Path("").U8(1).U32(0).U32(0))
        .Request(made(), 2);
  }
  // The export, all of it.
  reads.Request(kView, 48)
      .Request(made(), 0, CBody().Text("").U32(0).U32(0xFFEFFFFF).Properties())
      .Request(made(), 1);

  CInputWriter merges(user);
  // A client-driven merge of everything from Main into Dev, its change texts; the same from
  // the hidden stream, and into it.
  for (const auto& [source, destination] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {places.Main, places.Dev}, {places.Hidden, places.Dev}, {places.Main, places.Hidden}}) {
    merges.Request(kView, 36, CBody().U32(1).U32(destination))
        .Request(made(), 3, CBody().U32(source))
        .Request(made(), 4, CBody().Path("").Path("").U32(0).U8(1))
        .Request(made(), 7)
        .Request(made(), 0)
        .Request(made(), 15, CBody().U32(source))
        .Request(made(), 2);
  }
  // Quick and server-side merges of the marked changes, and a rollback.
  for (const auto& [source, change, destination] :
       std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>>{
           {places.Main, places.DeniedChange, places.Dev},
           {places.Hidden, places.HiddenChange, places.Main}}) {
    merges.Request(kView, 64)
        .Request(made(), 0,
                 CBody().U32(source).Text(change).U32(destination).Text("quick").U16(0))
        .Request(made(), 1)
        .Request(made(), 2);
    merges.Request(kView, 73)
        .Request(made(), 0,
                 CBody().U32(source).Text(change).U32(destination).U8(0).U8(0))
        .Request(made(), 1, CBody().Text("slow"))
        .Request(made(), 2)
        .Request(made(), 10);
  }
  merges.Request(kView, 73)
      .Request(made(), 0,
               CBody().U32(places.Main).Text(places.DeniedChange).U32(places.Main).U8(1).U8(0))
      .Request(made(), 1, CBody().Text("back"))
      .Request(made(), 2)
      .Request(made(), 10);
  return {reads.Bytes(), merges.Bytes()};
}

// Fails the process with the reason: the search does not work, or found a leak.
[[noreturn]] void SelfCheckFailed(const std::string& reason) {
  std::fprintf(stderr, "connection_fuzz: the search of the denied places fails its check: %s\n",
               reason.c_str());
  std::abort();
}

// The requests of an input, counted as RunSession reads them.
std::size_t CountRequests(const Bytes& input) {
  std::size_t count = 0;
  for (std::size_t offset = kRequestsOffset; offset + kRequestHeaderSize <= input.size();
       ++count)
    offset += kRequestHeaderSize + ReadU16(input.data() + offset + 3);
  return count;
}

void SelfCheck() {
  CServer& server = Server();
  const CMarkerSearch search;
  // A snappy byte field of the content that compression keeps no whole token of: its bytes
  // hold no token, the search decodes it and finds one.
  {
    const std::string_view content = kPlantedContents[kCompressedContent];
    VCM::CByteBuffer bytes;
    bytes.SetData(reinterpret_cast<const std::uint8_t*>(content.data()),
                  static_cast<std::uint32_t>(content.size()));
    VCM::CBuffer field;
    field.WriteCompressedBytes(bytes, true);
    const Bytes sent(field.GetData(), field.GetData() + field.GetLength());
    if (std::string(sent.begin(), sent.end()).find(kMarker) != std::string::npos)
      SelfCheckFailed("the compressed content keeps a whole token");
    const std::optional<std::string> leak = search.FindLeak(sent);
    if (!leak || leak->find("qzkmarkcontent5") == std::string::npos)
      SelfCheckFailed("a token in a snappy byte field is not found");
  }
  Bytes alice;
  for (const Bytes& input : ProbeInputs(0)) {
    if (CountRequests(input) > kMaxRequests) SelfCheckFailed("a probe sends too many requests");
    static_cast<void>(RunSession(input.data(), input.size(),
                                 [&alice](const Test::TFrame& frame, std::uint16_t, std::uint16_t) {
                                   alice.insert(alice.end(), frame.Bytes.begin(),
                                                frame.Bytes.end());
                                 }));
    server.MarkDirty();
  }
  for (const TPlantedToken& planted : kPlantedTokens)
    if (!search.Holds(alice, planted.Token))
      SelfCheckFailed(std::string("alice was not shown the ") + planted.Kind + " " + planted.Token);
  for (std::size_t content = 0; content < kPlantedContents.size(); ++content)
    if (!search.HoldsDigest(alice, content))
      SelfCheckFailed("alice was not shown the SHA-1 of planted content " +
                      std::to_string(content + 1));

  for (const std::uint8_t user : {kFlagUserBob, kFlagUserCarol}) {
    std::string leaks;
    for (const Bytes& input : ProbeInputs(user)) {
      CMarkerSearch userSearch;
      // The probe names the places itself: only what the requests did not carry counts.
      userSearch.SetInput(input.data(), input.size());
      const std::optional<std::string> finding = RunSession(
          input.data(), input.size(),
          [&](const Test::TFrame& frame, std::uint16_t target, std::uint16_t message) {
            if (const std::optional<std::string> leak = userSearch.FindLeak(frame.Bytes))
              leaks += "\n  " + *leak + " in message " + std::to_string(frame.Message) +
                       " of target " + std::to_string(frame.Target) + " (request " +
                       std::to_string(message) + " to target " + std::to_string(target) + ")";
          });
      if (finding) leaks += "\n  " + *finding;
      server.MarkDirty();
    }
    if (!leaks.empty())
      SelfCheckFailed(std::string(UserOf(user)) + " was sent what the places hide:" + leaks);
  }
}

void Prepare() {
  static_cast<void>(Server().Ready());
  SelfCheck();
}

}  // namespace
}  // namespace KORVAN::Fuzz::Connection

// The repository is built, and the server opened on its copy, before the first input: that
// takes seconds under the sanitizers, which would count against the first input's time-out.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  KORVAN::Fuzz::Connection::Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KORVAN::Fuzz::Connection::Run(data, size);
  return 0;
}
