#pragma once
// CConnection: the server side of one client's connection, and message target 0 of it: every
// request addressed to target id 0 lands in OnMessage, which dispatches on the message id.
// The listener makes one per accepted socket; the exporter makes one without a socket as its
// in-process connection ("Fast Import").
//
// States and transitions:
//   new (no user) --OnMessage 7 (OnHello)--> new, version known
//   new --9 (OnPasswordLogon)--> candidate found, salt issued
//   candidate --10 with the salt's proof (OnLogonComplete), account admitted (AdmitAccount),
//                connect gate passed--> logged on (user record ID != 0)
//   new --36 over an encrypted channel, an attempt and the network's share of the checks'
//         pool reserved (OnUnixLogon)--> checking: the PAM
//                                         check runs aside (IOutputSink::RunAside), no request
//                                         is served
//   checking --check passed (FinishUnixLogon)--> candidate checked; --failed--> new
//   candidate checked --10 (empty body), account admitted, connect gate passed--> logged on
//   candidate --10 without a valid proof--> new (salt spent, candidate kept for a new 9)
//   logged on --9, 10, 11, 12 or 36--> logged on: the message's failure answer, nothing changed
//   Every refused logon message holds the input for a while (GetInputHoldMs): the next
//   request is served only after it.
//   any --message 0 or 8, unknown id, request before logon, handler exception--> closing
//                                         (IsCloseRequested; the transport ends it)
//   Before logon only the hello, the logon messages and the close messages are served: any
//   other request would act for the empty user record, which every right check accepts.
//
// Ownership: the connection owns the targets in its slots and every target still in its
// target map; the destructor deletes the slot targets first, then the map's lowest id again
// and again, so each sends its message 7.
//
// References and lock (socket connections): registration holds one reference, each
// CApplication::AcquireConnection one more and the lock; ReleaseHandle drops one and
// ReleaseHandleAndRegistry two, deleting the connection at 0 or below, unlocking it
// otherwise. A connection without a socket is never registered nor locked: it belongs to the
// one thread that made it, which deletes it.
//
// Invariants (CheckInvariants, besides those of CConnectBase):
//   1. Each slot target is registered with this connection.
//   2. The reference count is not negative; a connection without a socket has count 0.
//   3. A record found by a logon message stays the candidate until the logon completes: the
//      user context (and so IsLoggedOn) holds only a proven user, and the client user name and
//      host are those of the attempt that proved it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "server/CConnectBase.h"
#include "server/CPasswordLockout.h"
#include "server/CUserContext.h"
#include "server/EventRow.h"
#include "server/PolicyTable.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CCriticalSection.h"
#include "vcm/CIPRangeList.h"
#include "vcm/EBaseException.h"
#include "vcm/RequestOwner.h"
#include "vcm/TIdentity.h"

namespace KORVAN::VSM {

class CApplication;
class IRepository;

// The client name of the server itself: what a change or an event shows when no user acts.
inline constexpr char kServerClientName[] = "Korvan";

// The requests of the connection (client to server, target id 0) and the messages it sends.
namespace ConnectionMessage {
inline constexpr std::uint16_t kCloseUserList = 0;
inline constexpr std::uint16_t kEventList = 1;
inline constexpr std::uint16_t kPolicySets = 3;
inline constexpr std::uint16_t kOpenRepository = 4;
inline constexpr std::uint16_t kCreateRepository = 5;
inline constexpr std::uint16_t kDeleteRepository = 6;
inline constexpr std::uint16_t kHello = 7;
inline constexpr std::uint16_t kClose = 8;
inline constexpr std::uint16_t kPasswordLogon = 9;
inline constexpr std::uint16_t kLogonComplete = 10;
inline constexpr std::uint16_t kSSPILogon = 11;
inline constexpr std::uint16_t kCertificateLogon = 12;
inline constexpr std::uint16_t kNothing13 = 13;
inline constexpr std::uint16_t kBeginBackup = 14;
inline constexpr std::uint16_t kEndBackup = 15;
inline constexpr std::uint16_t kScriptList = 16;
inline constexpr std::uint16_t kConnectionList = 17;
inline constexpr std::uint16_t kNothing18 = 18;
inline constexpr std::uint16_t kInputCompressed = 20;
inline constexpr std::uint16_t kIgnored21 = 21;
inline constexpr std::uint16_t kIssueTypes = 22;
inline constexpr std::uint16_t kIssueStates = 23;
inline constexpr std::uint16_t kIssueActions = 24;
inline constexpr std::uint16_t kIssueForms = 25;
inline constexpr std::uint16_t kIssueFormCtrls = 26;
inline constexpr std::uint16_t kIssueFields = 27;
inline constexpr std::uint16_t kIssueTemplates = 28;
inline constexpr std::uint16_t kFileTypes = 29;
inline constexpr std::uint16_t kCustomActionListener = 30;
inline constexpr std::uint16_t kCustomActions = 31;
inline constexpr std::uint16_t kRunCustomAction = 32;
inline constexpr std::uint16_t kGlobalPermissions = 33;
inline constexpr std::uint16_t kGlobalStreamPermissions = 34;
inline constexpr std::uint16_t kCustomActionAnswer = 35;
inline constexpr std::uint16_t kUnixLogon = 36;
inline constexpr std::uint16_t kLatencyAnswer = 37;
inline constexpr std::uint16_t kServerConfig = 38;
inline constexpr std::uint16_t kPluginList = 39;
inline constexpr std::uint16_t kPluginTaskState = 40;
inline constexpr std::uint16_t kDatabaseStatistics = 41;
inline constexpr std::uint16_t kResetStatistics = 42;

// Server to client.
inline constexpr std::uint16_t kPasswordLogonReply = 1;
inline constexpr std::uint16_t kLogonCompleteReply = 2;
inline constexpr std::uint16_t kUserListTarget = 8;
inline constexpr std::uint16_t kGroupListTarget = 9;
inline constexpr std::uint16_t kUserPolicies = 10;
inline constexpr std::uint16_t kRepositoryList = 11;
inline constexpr std::uint16_t kSSPILogonReply = 3;
inline constexpr std::uint16_t kCertificateLogonReply = 4;
inline constexpr std::uint16_t kConnectRefused = 13;
inline constexpr std::uint16_t kGlobalPermissionList = 20;
inline constexpr std::uint16_t kGlobalStreamPermissionList = 21;
inline constexpr std::uint16_t kCustomActionResult = 22;
inline constexpr std::uint16_t kUnixLogonReply = 23;
inline constexpr std::uint16_t kLatencyProbe = 24;
inline constexpr std::uint16_t kProxyReferral = 25;
}  // namespace ConnectionMessage

// The status byte of the connection's whole-request replies.
namespace ConnectionStatus {
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kFailure = 1;
inline constexpr std::uint8_t kRefused = 4;
}  // namespace ConnectionStatus

class CConnection : public CConnectBase {
 public:
  // The protocol version of the client's hello.
  struct TClientVersion {
    std::uint16_t Major = 0;
    std::uint8_t Minor = 0;
    std::uint8_t Build = 0;
  };
  // The connection-owned targets, in the order the destructor deletes them.
  enum class Slot : std::uint8_t {
    kUsers,
    kGroups,
    kConnections,
    kEvents,
    kPolicySets,
    kScripts,
    kIssueTypes,
    kIssueStates,
    kIssueActions,
    kIssueForms,
    kIssueFormCtrls,
    kIssueFields,
    kIssueTemplates,
    kFileTypes,
    kCustomActions,
    kCount
  };
  // Hello client flags.
  static constexpr std::uint32_t kClientAcceptsCompression = 0x2;
  static constexpr std::uint32_t kClientAnswersLatencyProbe = 0x4;
  // A link slower than this (ms) gets compressed output.
  static constexpr std::int64_t kSlowLinkMs = 30;
  // The input hold after the first refused logon of a connection, doubling with each further
  // one up to the longest.
  static constexpr std::int64_t kFirstLogonHoldMs = 500;
  static constexpr std::int64_t kLongestLogonHoldMs = 8000;

  // `socket` is the transport's side of the connection; null for an in-process connection,
  // which is not registered with the application. With a client address, a proxy referral
  // for it is sent as message 25.
  CConnection(CApplication& application, IOutputSink* socket,
              const std::optional<VCM::CIPRangeList::Address>& clientAddress,
              std::string addressText);
  ~CConnection() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // A slot target that deletes itself (the client's close request) leaves its slot empty, so
  // that it is deleted once and the next request for the slot makes a new one.
  void UnregisterTarget(std::uint16_t targetId) override;

  // ---- transport ----
  // Appends bytes received from the client to the input queue. Bytes that cannot be taken
  // (a corrupt deflate stream after message 20) report event 658 and end the connection.
  void ReceiveBytes(const std::uint8_t* bytes, std::uint32_t n);
  // Dispatches every whole frame of the input queue, by target id, until none is left or the
  // next may not be served now (MayServeRequest); after each message the idle target continues
  // while the output has room. A frame for an id no target holds reports event 657 and is
  // dropped; a frame shorter than its header ends the connection with event 658. Once the
  // transport finds the client gone (IOutputSink::IsPeerGone), the frames still waiting are
  // dropped and the connection closes. What was consumed leaves the queue's storage.
  void ProcessInput();
  // Whether the next request may be served now: not when the connection is to be closed, its
  // input is held after a refused logon or during a logon check, or the transport holds as
  // much unsent output for it as it allows (IOutputSink::HasRoomForOutput). The transport
  // calls ProcessInput again once that has changed.
  bool MayServeRequest();
  // Milliseconds until the input is served again after a refused logon (RefuseLogon); 0 when
  // it is served now. The transport calls ProcessInput again when the time has passed.
  std::int64_t GetInputHoldMs() const;
  // Whether a logon check runs aside (IOutputSink::RunAside): the input waits until it ended.
  bool IsCheckingLogon() const { return m_logonCheckRunning; }
  // The opening a request waits for aside (OnOpenRepository, IOutputSink::MakeOpeningWakeUp)
  // ended: that request is served first by the next ProcessInput, without waiting again.
  void OnOpeningEnded();
  // Whether a request of this connection left something held for its next ones (a submit's
  // transaction): a client that then falls silent keeps it from everybody else, so the
  // transport bounds its silence.
  bool HoldsWorkAcrossRequests() const { return VCM::CountOwnerHolds(m_connectionId) != 0; }
  // Where the client connects from, as the lockout tells sources apart; the transport sets it
  // before the first request. An in-process connection keeps the empty network.
  void SetLogonSource(TLogonSource source) { m_logonSource = std::move(source); }
  const TLogonSource& GetLogonSource() const { return m_logonSource; }

  // ---- references and lock (socket connections) ----
  // Never reused within the process; the key of the registry. 0 is never an id.
  std::uint32_t GetConnectionId() const { return m_connectionId; }
  bool HasSocket() const { return m_socket != nullptr; }
  VCM::CCriticalSection& GetLock() { return m_lock; }
  std::int32_t GetReferenceCount() const { return m_referenceCount; }
  void AddReference() { ++m_referenceCount; }
  static void ReleaseHandle(CConnection** handle);
  static void ReleaseHandleAndRegistry(CConnection** handle);

  // ---- client ----
  std::string GetClientUserName() const override { return m_clientUserName; }
  void SetClientUserName(std::string name) { m_clientUserName = std::move(name); }
  const std::string& GetClientHost() const { return m_clientHost; }
  void SetClientHost(std::string host) { m_clientHost = std::move(host); }
  bool IsLoggedOn() const { return GetUserContext().GetRecord().ID != 0; }
  const TClientVersion& GetClientVersion() const { return m_clientVersion; }
  std::uint32_t GetClientFlags() const { return m_clientFlags; }
  const VCM::TIdentity& GetClientIdentity() const { return m_clientIdentity; }
  bool ClientVersionAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;
  bool IsCustomActionListener() const { return m_customActionListener; }
  // Whether the logged-on user may submit changes: policy 13 at server level, judged at logon.
  bool CanSubmit() const { return m_canSubmit; }
  void SetCanSubmit(bool canSubmit) { m_canSubmit = canSubmit; }
  CApplication& GetApplication() const { return m_application; }

  // The name a change or an event shows for the client: "<user>@<host>" while a user is logged
  // on, otherwise kServerClientName.
  std::string GetClientName() const;
  // Whether the logged-on user has the policy at server level (repository 0, stream 0).
  bool HasServerPolicy(std::uint32_t policy);
  // The user as the project items see him: his ID, a copy of his groups and his roles. User is
  // the project items' user type, which lives above this library; its role bits are its own.
  template <typename User>
  User GetStreamDataUser() {
    User user;
    const VDB::TUserRecord& record = GetUserContext().GetRecord();
    user.UserID = record.ID;
    user.MemberOf = record.UserGroupMap;
    const std::uint32_t roles[][2] = {
        {Policy::kProjectsUser, User::kRoleProjectsUser},
        {Policy::kProjectsAdministrator, User::kRoleProjectsAdministrator},
        {Policy::kTaskUser, User::kRoleTaskUser},
        {Policy::kTaskAdministrator, User::kRoleTaskAdministrator},
        {Policy::kTaskCreator, User::kRoleTaskCreator},
    };
    user.Roles = 0;
    for (const auto& [policy, role] : roles)
      if (HasServerPolicy(policy)) user.Roles |= role;
    return user;
  }

  // The target of a slot; null while not created.
  CMsgTarget* GetSlotTarget(Slot slot) const;
  // The target of a slot, made through the application's target factory on first use (it
  // sends its list, where it has one, when it is made); null when none can be made.
  CMsgTarget* OpenSlotTarget(Slot slot, ObjectKind kind);

  // Sends the client its repository list (message 11) and its user policies (message 10)
  // anew, after a change of the policy sets.
  void ResendRepositoryListAndPolicies() {
    SendRepositoryList();
    SendUserPolicies();
  }

  // Link timing after a logon: with the latency flag, restarts the stopwatch and sends the
  // probe (message 24); otherwise, for a client that accepts compression over a link slower
  // than 30 ms, sets the pending compression (full flushes from version 2006.4.2, sync
  // flushes before).
  void MeasureLinkAfterLogon();

  // Message 22 {result, entry text, final, flag}, flushed at once.
  void SendCustomActionResult(const std::string& result, const std::string& text, bool final,
                              bool flag);

  // ---- connection-level requests (CConnectionRequests.cpp) ----
  // The repository that message 4 opens, while the view on it (ObjectKind 1) is being made:
  // the target factory builds the view on it. Null at any other time.
  IRepository* GetRepositoryBeingOpened() const { return m_repositoryBeingOpened; }
  // The issue schema targets of this connection, shared by its messages 22 to 28 and by the
  // repository views' requests for them: made on first use (each but the form control target
  // sends its list then), the same target afterwards. Null when it cannot be made.
  CMsgTarget* GetIssueTemplateEnum();
  CMsgTarget* GetIssueTypeEnum();
  CMsgTarget* GetIssueStateEnum();
  CMsgTarget* GetIssueActionEnum();
  CMsgTarget* GetIssueFieldEnum();
  CMsgTarget* GetIssueFormEnum();
  CMsgTarget* GetIssueFormCtrlEnum();

  void CheckInvariants() const;

 private:
  // Hands one whole request to its target (0: this connection), then lets the idle target go on.
  void DispatchRequest(VCM::CBuffer& request);
  // One handler per group of messages; each reads the request and answers.
  void Dispatch(std::uint16_t messageId, VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnHello(VCM::CBuffer& request);

  // ---- logon (ConnectionLogon.cpp) ----
  // Forgets what an earlier logon attempt left and takes the attempt's host (lower case) and
  // user name.
  void BeginLogonAttempt(const std::string& host, const std::string& name);
  // Message 9: finds the candidate user and answers message 1 with a new salt, or a code.
  void OnPasswordLogon(VCM::CBuffer& request);
  // Message 36: checks the Unix password of a user allowed to use it through PAM and answers
  // message 23; a passed check makes the user the candidate that message 10 logs on. Refused
  // on a plain channel, which carried the password in the clear.
  void OnUnixLogon(VCM::CBuffer& request);
  // Message 12: logs on the user the channel's verified client certificate names (enrolling
  // one under policy 19); answers message 4.
  void OnCertificateLogon();
  // The user of a certificate name: by user name (the name in lower case), else by the stored
  // certificate name, else enrolled. False when there is none or it is disabled (reported); a
  // failure to read or write the user table throws (OnCertificateLogon reports it).
  bool FindCertificateUser(const std::string& name, VDB::TUserRecord& user);
  // A new user for a certificate name when policy 19 allows it: an empty record named by the
  // name in lower case, with that certificate name (or the user of that name that an enrolment
  // on another connection made meanwhile). False when the policy refuses (reported).
  bool EnrolCertificateUser(const std::string& name, VDB::TUserRecord& user);
  // Checks the user's stored certificate name, runs the connect gate and logs the user on.
  bool CompleteCertificateLogon(const std::string& name, VDB::TUserRecord user);
  // Answers a logon message with its failure code and holds the connection's input: each
  // refusal longer than the one before (kFirstLogonHoldMs doubling, at most
  // kLongestLogonHoldMs), and at least `leastHoldMs` (the failure delay PAM asked for).
  void RefuseLogon(std::uint16_t messageId, std::uint8_t code, std::int64_t leastHoldMs = 0);
  // Refuses a logon of an account locked for this connection's source (code 10, as a disabled
  // account): the event `row` says where the lock holds and for how long still (once a minute
  // per account).
  void RefuseLocked(std::uint16_t messageId, TEventRow row, std::uint32_t userId,
                    const CPasswordLockout::TLock& lock);
  // Refuses a logon that was not judged on its password: message 13 with the reason, then the
  // logon's reply with the code.
  void RefuseWithReason(std::uint16_t messageId, std::uint8_t code, const std::string& reason);
  // Message 13 with the reason of a refusal, before the refused message's reply.
  void SendRefusalReason(const std::string& reason);
  // Answers a logon message on a logged-on connection: message 13 says so, then the reply with
  // the code (never the wrong password's); nothing changes and the input is not held.
  void AnswerLoggedOn(std::uint16_t messageId, std::uint8_t code);
  // Refuses a logon whose records could not be read: the event W0008 (or `row` with the error
  // and the peer as its one text), once a minute per source, and RefuseWithReason.
  void RefuseUnreadable(std::uint16_t messageId, std::uint8_t code, const EBaseException& error,
                        std::optional<TEventRow> row = std::nullopt);
  // "<host> (peer <address>; the account is <state> for <where> for <length>)": the host of an
  // event that reports a lock.
  std::string LockNote(const char* state, bool accountWide, std::int64_t lengthMs) const;
  // Policy 28 ("Maximum Password Attempts") for the user: the failures that lock the account.
  std::uint32_t PasswordAttemptLimit(const VDB::TUserRecord& user);
  // The PAM check of message 36, run aside, and its outcome on the connection.
  struct TUnixCheck;
  void FinishUnixLogon(TUnixCheck& check);
  // Reports a refused logon (or a request refused before logon) unless one like it, of the same
  // key, was reported within the minute (CReportThrottle): whoever has not logged on must not
  // write the system log at will. `key` is the source or the account the refusal concerns.
  void ReportRefusal(TEventRow row, std::uint32_t userId, const std::string& key,
                     const std::string& p1 = {}, const std::string& p2 = {},
                     const std::string& p3 = {});
  // The key of this connection's source among the refusal reports.
  std::string SourceKey() const { return "source " + m_logonSource.Network; }
  // What a refusal's event shows of where it came from: the text (a host, a name) followed by
  // " (peer <address>)"; WithPeerAfter adds "peer <address>" to a reason after a "; ". A
  // connection without a socket has no peer: the text stays as it is.
  std::string WithPeer(const std::string& text) const;
  std::string WithPeerAfter(const std::string& reason) const;
  // Reports the lock a failed password check of the attempt began (nothing when it began
  // none): event W0003 whose host names the peer, where the lock holds and for how long.
  void ReportLock(std::uint32_t userId, const CPasswordLockout::TFailure& failure);
  // Counts the connection for the logged-on user's account (IOutputSink::AdmitAccount); a
  // refusal sends message 13 with the reason, as the connect gate does.
  bool AdmitAccount(const VDB::TUserRecord& user);
  // The gate of every completed logon: the account's connections, then the connect hook.
  bool AdmitConnection(const VDB::TUserRecord& user);
  // Makes a proven user the connection's user, the attempt's name and host the client's, and
  // enters them in the connected-client table; the account's failures and the connection's
  // refusals are forgotten.
  void AdmitUser(VDB::TUserRecord user);
  // The backup user's record when the name is that user's (the application's record, read
  // once: a backup that ends meanwhile leaves this attempt as it found it).
  std::optional<VDB::TUserRecord> FindBackupUser(const std::string& name) const;
  // Message 11: this server has no Windows single sign-on; answers message 3 {1}.
  void OnSSPILogon();
  // Message 10 {byte field: proof}: completes the candidate's logon when the proof is that of
  // its digest over the salt; answers message 2.
  void OnLogonComplete(VCM::CBuffer& request);
  // The plug-in branch of message 9 for a name starting "plugin_"; false when it answered.
  bool FindPluginAccount(const std::string& name, VDB::TUserRecord& user);
  // The user of a name from the user table, read without a transaction.
  bool FindUserByName(const std::string& name, VDB::TUserRecord& user);
  // The connect gate of a completed logon; a refusal sends message 13 with the reason.
  bool CheckClientConnect(const VDB::TUserRecord& user);
  // What follows every completed logon: the link timing and the user's data
  // (ConnectionPostLogon.cpp). A failure reports event 845 and sends nothing more.
  void OnLoggedOn();
  // Makes the slot's list target (which announces itself) and sends its id as the message.
  void CreateListTarget(Slot slot, ObjectKind kind, std::uint16_t messageId);
  void SendUserPolicies();
  void SendRepositoryList();
  void SendGlobalPermissions();
  // The entries of the global (stream) permission record; {everyone, every right} without one.
  void ReadGlobalPermissions(CArray<std::uint32_t>& users, CArray<std::uint32_t>& rights);
  void ReadGlobalStreamPermissions(CArray<std::uint32_t>& users, CArray<std::uint32_t>& rights);
  void ReadFolderPermissions(std::uint32_t folderId, CArray<std::uint32_t>& users,
                             CArray<std::uint32_t>& rights);
  // The flags of message 11 for one repository and this connection's user.
  std::uint32_t RepositoryFlags(std::uint32_t repositoryId);
  // Whether the bytes of this connection travel encrypted: the transport's state; an in-process
  // connection has no channel and is plain.
  bool IsSecureChannel() const { return m_socket != nullptr && m_socket->IsEncrypted(); }
  // Creates the slot's target on first use; answers {0, id}, or {1} when it cannot be made.
  void OnSlotRequest(Slot slot, ObjectKind kind, VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnCustomActionListener(VCM::CBuffer& request);
  void OnCustomActionAnswer(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnLatencyAnswer(VCM::CBuffer& request, VCM::CBuffer& reply);
  void ReplyStatus(VCM::CBuffer& request, VCM::CBuffer& reply, std::uint8_t status);

  // ---- connection-level requests (CConnectionRequests.cpp) ----
  // Message 4: {0, view id} or {1}, under the request's tag.
  void OnOpenRepository(VCM::CBuffer& request, VCM::CBuffer& reply);
  // Keeps the request (read from `whole`) for the named repository when its opening runs aside
  // now; false when it is to be served at once.
  bool AwaitOpeningAside(const VCM::CBuffer& whole, const std::string& name);
  // `waited`: the request waited for the repository's opening aside; it is taken as that left
  // it, neither opened nor waited for again.
  bool OpenRepositoryView(std::uint32_t repositoryId, const std::string& name,
                          std::uint16_t& viewId, bool waited);
  // The handlers below answer the status byte of their reply.
  std::uint8_t OnCreateRepository(VCM::CBuffer& request);
  std::uint8_t OnDeleteRepository(VCM::CBuffer& request);
  std::uint8_t BeginBackup();
  std::uint8_t EndBackup();
  std::uint8_t SetGlobalPermissions(VCM::CBuffer& request);
  std::uint8_t SetGlobalStreamPermissions(VCM::CBuffer& request);
  // Replaces the server's folder permission record (0, folderId) by the request's pairs when
  // the user's rights under the stored list (or everyone's every right without one) include
  // the right to change it; otherwise reports `refusedRow`.
  std::uint8_t StoreServerPermissions(VCM::CBuffer& request, std::uint32_t folderId,
                                      TEventRow refusedRow, TEventRow failedRow);
  std::uint8_t RunCustomAction(VCM::CBuffer& request);
  // The custom action request's property list, without its key.
  VCM::CPropertyList BuildCustomActionProperties(const std::string& actionName,
                                                 std::uint32_t repositoryId, std::uint32_t streamId,
                                                 std::uint32_t change);
  std::uint8_t WriteStatistics();
  std::uint8_t ClearStatistics();
  // Message 38: whether the server database had been marked as no longer new; marks it.
  bool MarkDatabaseNotNew();
  void OnPluginList(VCM::CBuffer& request, VCM::CBuffer& reply);
  std::uint8_t OnPluginTaskState(VCM::CBuffer& request);
  // Reports an event for this connection's user, without repository or session.
  void ReportUserEvent(TEventRow row, const std::string& p1 = {}, const std::string& p2 = {});

  // Answers a logon message with its own message and code.
  void AnswerLogon(std::uint16_t messageId, std::uint8_t code);
  void ReportConnectionEvent(TEventRow row, const std::string& detail);

  CApplication& m_application;
  VCM::CCriticalSection m_lock;
  std::string m_clientUserName;
  std::string m_clientHost;
  std::array<std::unique_ptr<CMsgTarget>, static_cast<std::size_t>(Slot::kCount)> m_slots;
  std::uint32_t m_clientValue1 = 0;
  std::uint32_t m_clientValue2 = 0;
  TClientVersion m_clientVersion;
  std::uint32_t m_clientFlags = 0;
  VCM::TIdentity m_clientIdentity;
  Platform::CStopwatch m_linkStopwatch;
  // The user name and host (lower case) of the logon attempt under way: they become the
  // client's only when the logon completes.
  struct TLogonAttempt {
    std::string UserName;
    std::string Host;
    // The user record is the backup user's, taken from the application: the logon passes no
    // connect gate and its post-logon step sends no lists.
    bool Backup = false;
  };
  TLogonAttempt m_attempt;
  // The user a logon message found, with the salt it was given, until the logon completes.
  CUserContext m_candidate;
  // The candidate's Unix password passed the PAM check: message 10 completes without a proof.
  bool m_candidatePamChecked = false;
  // A PAM check of this connection runs aside; no request is served until it ended.
  bool m_logonCheckRunning = false;
  // A request for a repository whose opening runs aside, kept whole; no request is served
  // until the opening ended (m_openingRunning), then it is served first, once, with the
  // repository as that opening left it (m_openingEnded).
  std::optional<VCM::CBuffer> m_requestAwaitingOpening;
  bool m_openingRunning = false;
  bool m_openingEnded = false;
  TLogonSource m_logonSource;
  // Refused logon messages of this connection, and the monotonic time (ms) until which its
  // input is held after the last one; 0 while none was refused.
  std::uint32_t m_logonFailures = 0;
  std::int64_t m_inputHeldUntil = 0;
  std::uint32_t m_pluginAccount = 0;
  // The logged-on user is the backup user (the attempt's Backup, kept by AdmitUser).
  bool m_backupLogon = false;
  // The user name and host under which a completed logon entered this connection in the
  // connected-client table; the same pair leaves it.
  std::optional<std::pair<std::string, std::string>> m_connectedClient;
  // The user name, host and address a passed connect gate announced; the destructor announces
  // their disconnection.
  struct TConnectHook {
    std::string UserName;
    std::string Host;
    std::string Address;
  };
  std::optional<TConnectHook> m_connectHook;
  std::int32_t m_referenceCount = 0;
  IOutputSink* m_socket;
  std::uint32_t m_connectionId;
  bool m_customActionListener = false;
  bool m_canSubmit = false;
  IRepository* m_repositoryBeingOpened = nullptr;
};

}  // namespace KORVAN::VSM
