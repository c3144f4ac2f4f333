// Fuzz target of a whole client session: an in-process connection (no socket) logged on to a
// server with one small SQLite repository, the input's requests sent to the connection, its
// repository view and every target those make (ConnectionFuzz.h gives the input's layout).
//
// The repository is built once per process from kHistory through the server's own stream
// creation and submit (support/CRepositoryBuilder.h), then given access lists that keep bob out
// of "hushfolder" and of the marked places of DeniedPlaces.h (a folder of Main, and a stream he
// may not see), policies (alice holds the administration ones, everyone is a developer with
// issue use) and two linked issues. That data folder stays as built; each input works on
// a copy, made again only when an input changed a file of it (what a request committed) or
// left a backup begun, so that every input starts from the same server. A new connection serves
// each input.
//
// What must hold for any input: no sanitizer report, no assertion, no exception other than
// those the connection turns into a closed connection, no allocation beyond libFuzzer's limit;
// and nothing bob is sent names, holds or describes what the marked places hold (the search of
// DeniedPlaces.h over every frame of his sessions; a find aborts with what leaked, and where).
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
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/ObjectKind.h"
#include "server/CUserContext.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "support/CFrameReader.h"
#include "support/CManualClock.h"
#include "support/CRepositoryBuilder.h"
#include "support/TempDir.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CPropertyList.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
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
    // The marked places (DeniedPlaces.h): a folder of Main only alice may read, touched alone
    // by one change, and a stream only alice may see.
    "change Main alice 2024-01-05T00:00:00Z QZKMARKcomment1\n"
    "  add QZKMARKdenied/QZKMARKfile1.txt \"QZKMARKcontent1 in the denied folder\\n\"\n"
    "  add QZKMARKdenied/QZKMARKfolder1/QZKMARKfile2.txt "
    "\"QZKMARKcontent2 deeper in the denied folder\\n\"\n"
    "end\n"
    "stream QZKMARKstream base Main\n"
    "change QZKMARKstream alice 2024-01-06T00:00:00Z QZKMARKcomment2\n"
    "  add QZKMARKfile3.txt \"QZKMARKcontent3 in the hidden stream\\n\"\n"
    "  add QZKMARKfolder2/QZKMARKfile4.txt \"QZKMARKcontent4 deeper in the hidden stream\\n\"\n"
    "  add QZKMARKfolder2/QZKMARKfile5.txt \"") +
         std::string(kPlantedContents[kCompressedContent].substr(
             0, kPlantedContents[kCompressedContent].size() - 1)) +
         "\\n\"\nend\n";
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

template <typename Record>
void AddRecord(VDB::CDatabase& database, VDB::CTable* table, Record& record) {
  VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator iterator(table, 0, &transaction);
  iterator.Add(record);
  iterator.Close();
  transaction.Commit();
}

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
      if (frame.Target != 0) continue;
      VCM::CBuffer message = frame.AsBuffer();
      if (frame.Message == VSM::TargetMessage::kTargetCreated) {
        m_made.push_back(message.ReadUInt16());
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
  // The references of the change in the denied folder and of the hidden stream's change.
  std::string DeniedChange;
  std::string HiddenChange;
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
      if (change.Description == "QZKMARKcomment2") m_places.HiddenChange = change.ChangeID;
    }
    VCM_ASSERT(main != 0 && hush != 0 && m_places.Hidden != 0 && m_places.DeniedFolder != 0 &&
               m_places.Readme != 0);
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
    m_repository->ClearStreamCache();
    PlantWorkspaceChanges();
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
  // the next input starts on a server opened again.
  void AfterInput() {
    const FolderState now = StateOf(m_work);
    m_dirty = now != m_state || m_application->GetBackupUser().ID != 0;
    if (Tracing() && m_dirty)
      for (const auto& [path, value] : now)
        if (m_state.count(path) == 0 || m_state.at(path) != value)
          std::fprintf(stderr, "  changed %s\n", path.c_str());
  }

  std::uint32_t UserId(const std::string& name) const { return m_userIds.at(name); }
  const TMarkedPlaces& Places() const { return m_places; }
  // The next input starts on a fresh copy of the data (the self-check writes).
  void MarkDirty() { m_dirty = true; }
  std::uint32_t RepositoryId() const { return m_repositoryId; }
  Test::CManualClock& Clock() { return m_clock; }

 private:
  // alice's workspace changes in the marked places (DeniedPlaces.h): a shelveset in the hidden
  // stream with its planted file, and in Main a current changeset that is a shelveset too,
  // whose item, locked, is in the denied folder. Their names and descriptions are planted.
  void PlantWorkspaceChanges() {
    VDB::CDatabase& database = *m_repository->GetDatabase();
    std::uint8_t client[VCM::TIdentity::kLength];
    for (std::uint8_t i = 0; i < VCM::TIdentity::kLength; ++i)
      client[i] = static_cast<std::uint8_t>('a' + i);
    const struct {
      std::uint32_t Stream;
      const char* Name;
      const char* Description;
      std::uint32_t Flags;
      std::uint32_t File;
      const char* Path;
      std::uint32_t LockFlags;
    } planted[] = {
        {m_places.Hidden, "QZKMARKshelf1", "QZKMARKnote1 parked", VDB::kWSChangeShelveset,
         m_places.Files[2], "QZKMARKfile3.txt", VDB::kItemShelved},
        {m_places.Main, "QZKMARKshelf2", "QZKMARKnote2 in progress",
         VDB::kWSChangeShelveset | VDB::kWSChangeCurrent, m_places.Files[0],
         "QZKMARKdenied/QZKMARKfile1.txt", VDB::kItemShelved | VDB::kItemCurrent | VDB::kItemLocked},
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
      item.Type = 1;
      item.Stream = work.Stream;
      item.File = work.File;
      item.LockFlags = work.LockFlags;
      item.Path.SetPath(work.Path);
      AddRecord(database, m_repository->GetWSChangeItemTable(), item);
    }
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

// The session's user the input's flags name (ConnectionFuzz.h).
const char* UserOf(std::uint8_t flags) {
  if ((flags & kFlagUserCarol) != 0) return "carol";
  return (flags & kFlagUserBob) != 0 ? "bob" : "alice";
}
// Whether the input's user is one the marked places are denied to, whose answers are searched.
bool IsDenied(std::uint8_t flags) { return (flags & (kFlagUserBob | kFlagUserCarol)) != 0; }

// Runs the input's session; the observer (when given) sees every frame the connection wrote,
// from the logon on.
void RunSession(const std::uint8_t* data, std::size_t size, const FrameObserver& observer) {
  if (size <= kFlagsOffset) return;
  const std::uint8_t flags = data[kFlagsOffset];
  CServer& server = Server();
  VSM::CApplication& application = server.Ready();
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
      if (!session.Send(session.Target(header[0]), message, body)) break;
    }
  }
  server.AfterInput();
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
    RunSession(data, size, nullptr);
    return;
  }
  CMarkerSearch search;
  search.SetInput(data, size);
  const bool carol = (data[kFlagsOffset] & kFlagUserCarol) != 0;
  std::set<std::uint16_t> byRight;
  RunSession(data, size,
             [&, data](const Test::TFrame& frame, std::uint16_t target, std::uint16_t message) {
               if (carol && frame.Target == 0 &&
                   frame.Message == VSM::TargetMessage::kTargetCreated) {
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
                              UserOf(data[kFlagsOffset]), leak->c_str(), frame.Message,
                              frame.Target, message, target);
                 std::abort();
               }
             });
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
  // The project item target: the hidden stream's timeline, the items linked to it.
  reads.Request(kView, 76)
      .Request(made(), 0, CBody().Properties(ItemQuery(8, {{5, places.Hidden}})))
      .Request(made(), 0, CBody().Properties(ItemQuery(6, {{5, places.Hidden}})));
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
    RunSession(input.data(), input.size(),
               [&alice](const Test::TFrame& frame, std::uint16_t, std::uint16_t) {
                 alice.insert(alice.end(), frame.Bytes.begin(), frame.Bytes.end());
               });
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
      RunSession(input.data(), input.size(),
                 [&](const Test::TFrame& frame, std::uint16_t target, std::uint16_t message) {
                   if (const std::optional<std::string> leak = userSearch.FindLeak(frame.Bytes))
                     leaks += "\n  " + *leak + " in message " + std::to_string(frame.Message) +
                              " of target " + std::to_string(frame.Target) + " (request " +
                              std::to_string(message) + " to target " + std::to_string(target) +
                              ")";
                 });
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
