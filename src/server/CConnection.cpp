// CConnection: construction, destruction, references and the dispatch of connection messages.

#include "server/CConnection.h"

#include <atomic>
#include <cstring>
#include <new>

#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/Exceptions.h"
#include "vcm/Messages.h"
#include "vcm/RequestOwner.h"

namespace KORVAN::VSM {

namespace {

namespace Msg = ConnectionMessage;

std::atomic<std::uint32_t> g_nextConnectionId{1};

std::uint32_t NewConnectionId() {
  std::uint32_t id = g_nextConnectionId.fetch_add(1);
  // 0 marks "no connection" in completions; a wrap after four billion connections skips it.
  if (id == 0) id = g_nextConnectionId.fetch_add(1);
  return id;
}

// What a connection serves before its user has logged on: anything else would act for the
// empty user record, which every right check accepts.
bool ServedBeforeLogon(std::uint16_t messageId) {
  switch (messageId) {
    case Msg::kCloseUserList:
    case Msg::kHello:
    case Msg::kClose:
    case Msg::kPasswordLogon:
    case Msg::kLogonComplete:
    case Msg::kSSPILogon:
    case Msg::kCertificateLogon:
    case Msg::kUnixLogon: return true;
    default: return false;
  }
}

// Hello versions from which the identity and the trailing text are present.
constexpr std::uint16_t kIdentityMajor = 2006;
constexpr std::uint8_t kIdentityMinor = 1;
constexpr std::uint16_t kHelloTextMajor = 2007;
constexpr std::uint8_t kHelloTextMinor = 3;
// Clients from this version take a finished deflate block per flush.
constexpr std::uint16_t kFullFlushMajor = 2006;
constexpr std::uint8_t kFullFlushMinor = 4;
constexpr std::uint8_t kFullFlushBuild = 2;

}  // namespace

CConnection::CConnection(CApplication& application, IOutputSink* socket,
                         const std::optional<VCM::CIPRangeList::Address>& clientAddress,
                         std::string addressText)
    : CConnectBase(std::move(addressText)),
      m_application(application),
      m_linkStopwatch(application.GetClock()),
      m_socket(socket),
      m_connectionId(NewConnectionId()) {
  SetOutputSink(socket);
  if (m_socket != nullptr) m_application.RegisterConnection(*this);
  SetConnection(this);
  try {
    std::string host;
    std::uint16_t port = 0;
    if (clientAddress && m_application.GetProxyReferral(*clientAddress, host, port)) {
      VCM::CBuffer message;
      message.WriteString(host);
      message.WriteUInt16(port);
      Send(Msg::kProxyReferral, message);
    }
  } catch (...) {
    // The destructor does not run for a half-built object: leave the registry before the
    // object goes, then let the failure continue.
    m_application.UnregisterConnection(*this);
    throw;
  }
}

CConnection::~CConnection() {
  m_application.UnregisterConnection(*this);
  for (auto& slot : m_slots) slot.reset();
  // Each target removes itself from the map as it goes; a target may take others with it.
  while (CMsgTarget* target = GetLowestTarget()) delete target;
  m_application.RemovePendingCustomActions(*this);
  if (m_customActionListener) m_application.RemoveCustomActionListener();
  if (m_connectedClient)
    m_application.RemoveConnectedClient(m_connectedClient->first, m_connectedClient->second);
  if (m_connectHook)
    m_application.OnClientDisconnect(m_connectHook->UserName, m_connectHook->Host,
                                     m_connectHook->Address);
  // The sink still gets the messages 7 of the targets that went.
  try {
    DrainOutput();
  } catch (const EBaseException& error) {
    ReportConnectionEvent(Event::E0011, error.GetMessageText());
  }
}

// The connection's lock travels with the handle from AcquireConnection to here, which the
// lock analysis cannot follow across functions.
void CConnection::ReleaseHandle(CConnection** handle) KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  if (handle == nullptr || *handle == nullptr) return;
  CConnection* connection = *handle;
  *handle = nullptr;
  if (--connection->m_referenceCount <= 0) {
    // Leave the registry while still holding the lock, so that no other thread can find and
    // lock the connection between the unlock and the delete; the lock must be free when the
    // object goes.
    connection->m_application.UnregisterConnection(*connection);
    connection->m_lock.Unlock();
    delete connection;
  } else {
    connection->m_lock.Unlock();
  }
}

void CConnection::ReleaseHandleAndRegistry(CConnection** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  --(*handle)->m_referenceCount;
  ReleaseHandle(handle);
}

bool CConnection::ClientVersionAtLeast(std::uint16_t major, std::uint8_t minor,
                                       std::uint8_t build) const {
  if (m_clientVersion.Major != major) return m_clientVersion.Major > major;
  if (m_clientVersion.Minor != minor) return m_clientVersion.Minor > minor;
  return m_clientVersion.Build >= build;
}

std::string CConnection::GetClientName() const {
  if (!IsLoggedOn()) return kServerClientName;
  return m_clientUserName + "@" + m_clientHost;
}

bool CConnection::HasServerPolicy(std::uint32_t policy) {
  return m_application.HasPolicy(policy, GetUserContext().GetRecord(), 0, 0);
}

void CConnection::UnregisterTarget(std::uint16_t targetId) {
  for (auto& slot : m_slots) {
    // The target is being deleted by someone else: give up ownership without deleting. A slot
    // emptied by reset() is null by the time its target unregisters.
    if (slot && slot->GetTargetId() == targetId) static_cast<void>(slot.release());
  }
  CConnectBase::UnregisterTarget(targetId);
}

CMsgTarget* CConnection::GetSlotTarget(Slot slot) const {
  return m_slots[static_cast<std::size_t>(slot)].get();
}

CMsgTarget* CConnection::OpenSlotTarget(Slot slot, ObjectKind kind) {
  std::unique_ptr<CMsgTarget>& target = m_slots[static_cast<std::size_t>(slot)];
  if (!target) target = m_application.MakeConnectionTarget(*this, kind);
  return target.get();
}

void CConnection::ReportConnectionEvent(TEventRow row, const std::string& detail) {
  // Before a logon anybody may cause these as often as he likes: once a minute per source.
  if (!IsLoggedOn()) return ReportRefusal(row, 0, SourceKey(), GetAddressText(), detail);
  m_application.ReportEvent(0, 0, 0, row, GetAddressText(), detail);
}

bool CConnection::MayServeRequest() {
  if (IsCloseRequested() || m_logonCheckRunning || m_openingRunning || GetInputHoldMs() != 0)
    return false;
  if (m_socket == nullptr) return true;
  return m_socket->HasRoomForOutput(GetQueuedOutput(), IsLoggedOn());
}

void CConnection::ReceiveBytes(const std::uint8_t* bytes, std::uint32_t n) {
  // Arriving bytes are inflated at once once input decompression is on; a client's corrupt
  // deflate stream ends the connection like any other corrupt input.
  try {
    if (!GetInputQueue().Write(bytes, n)) throw VCM::EBufferSizeError();
  } catch (const EBaseException& error) {
    ReportConnectionEvent(Event::E0011, error.GetMessageText());
    RequestClose();
  }
}

void CConnection::DispatchRequest(VCM::CBuffer& request) {
  const std::uint16_t targetId =
      static_cast<std::uint16_t>((request.GetData()[VCM::MessageHeader::kTargetIdOffset] << 8) |
                                 request.GetData()[VCM::MessageHeader::kTargetIdOffset + 1]);
  VCM::CBuffer reply;
  if (targetId == 0) {
    OnMessage(request, reply);
  } else if (CMsgTarget* target = FindTarget(targetId)) {
    target->OnMessage(request, reply);
  } else {
    ReportConnectionEvent(Event::E0010, {});
  }
  ServeIdleTarget();
}

void CConnection::ProcessInput() {
  // What requests hold across requests (a submit's open transaction, a sync's exclusive use) is
  // this connection's: a later request of it that would wait for such a hold fails at once.
  const VCM::CRequestOwnerScope owner(m_connectionId);
  VCM::CDataQueue& input = GetInputQueue();
  while (MayServeRequest()) {
    try {
      VCM::CBuffer request;
      if (m_requestAwaitingOpening) {
        // The request that waited for an opening comes first, once it ended.
        request = std::move(*m_requestAwaitingOpening);
        m_requestAwaitingOpening.reset();
        DispatchRequest(request);
        continue;
      }
      const std::uint8_t* block = nullptr;
      std::uint32_t size = 0;
      if (!input.GetReadBlock(block, size)) break;
      // A frame not yet whole is left where it is (a read block given back unused), so that
      // the queue may compact and inflate behind it.
      if (size < Frame::kLengthSize) {
        input.CommitRead(0);
        break;
      }
      const std::uint32_t length = (std::uint32_t{block[0]} << 8) | block[1];
      if (length < static_cast<std::uint32_t>(VCM::MessageHeader::kSize)) {
        input.CommitRead(0);
        throw VCM::EBufferCorruption();
      }
      if (size < Frame::kLengthSize + length) {  // the rest has not arrived yet
        input.CommitRead(0);
        break;
      }
      // A client that has gone is answered no more: what it still asked for goes with it.
      if (m_socket != nullptr && m_socket->IsPeerGone()) {
        input.CommitRead(0);
        RequestClose();
        break;
      }
      std::memcpy(request.Allocate(static_cast<std::int32_t>(length)),
                  block + Frame::kMessageOffset, length);
      input.CommitRead(Frame::kLengthSize + length);
      DispatchRequest(request);
    } catch (const EBaseException& error) {
      ReportConnectionEvent(Event::E0011, error.GetMessageText());
      RequestClose();
    } catch (const std::bad_alloc&) {
      // A target's request that ran out of memory fails as any other failed request here.
      ReportConnectionEvent(Event::E0011, VCM::Messages::kOutOfMemory);
      RequestClose();
    }
  }
  // What was consumed leaves the storage: the bytes still waiting move down, an emptied queue
  // starts again at its front.
  input.Compact();
}

void CConnection::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    Dispatch(request.GetMessageId(), request, reply);
  } catch (const EBaseException& error) {
    ReportConnectionEvent(Event::E0011, error.GetMessageText());
    RequestClose();
  } catch (const std::bad_alloc&) {
    ReportConnectionEvent(Event::E0011, VCM::Messages::kOutOfMemory);
    RequestClose();
  }
}

void CConnection::ReplyStatus(VCM::CBuffer& request, VCM::CBuffer& reply, std::uint8_t status) {
  reply.WriteUInt8(status);
  SendReply(request, reply);
}

void CConnection::AnswerLogon(std::uint16_t messageId, std::uint8_t code) {
  VCM::CBuffer message;
  message.WriteUInt8(code);
  Send(messageId, message);
}

void CConnection::Dispatch(std::uint16_t messageId, VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (!IsLoggedOn() && !ServedBeforeLogon(messageId)) {
    ReportConnectionEvent(Event::E0012, std::to_string(messageId));
    RequestClose();
    return;
  }
  switch (messageId) {
    case Msg::kCloseUserList:
      m_slots[static_cast<std::size_t>(Slot::kUsers)].reset();
      RequestClose();
      return;
    case Msg::kClose: RequestClose(); return;
    case Msg::kHello: OnHello(request); return;

    // The logon methods answer with their own messages. Those without a way to prove a user
    // yet answer their failure code and log nobody on.
    case Msg::kPasswordLogon: return OnPasswordLogon(request);
    case Msg::kLogonComplete: return OnLogonComplete(request);
    case Msg::kSSPILogon: return OnSSPILogon();
    case Msg::kCertificateLogon: return OnCertificateLogon();
    case Msg::kUnixLogon: return OnUnixLogon(request);

    case Msg::kEventList:
      return OnSlotRequest(Slot::kEvents, ObjectKind::kEventEnum, request, reply);
    case Msg::kPolicySets:
      return OnSlotRequest(Slot::kPolicySets, ObjectKind::kPolicySetEnum, request, reply);
    case Msg::kScriptList:
      return OnSlotRequest(Slot::kScripts, ObjectKind::kScriptEnum, request, reply);
    case Msg::kConnectionList:
      return OnSlotRequest(Slot::kConnections, ObjectKind::kConnectionEnum, request, reply);
    case Msg::kIssueTypes:
      return OnSlotRequest(Slot::kIssueTypes, ObjectKind::kIssueTypeEnum, request, reply);
    case Msg::kIssueStates:
      return OnSlotRequest(Slot::kIssueStates, ObjectKind::kIssueStateEnum, request, reply);
    case Msg::kIssueActions:
      return OnSlotRequest(Slot::kIssueActions, ObjectKind::kIssueActionEnum, request, reply);
    case Msg::kIssueForms:
      return OnSlotRequest(Slot::kIssueForms, ObjectKind::kIssueFormEnum, request, reply);
    case Msg::kIssueFormCtrls:
      return OnSlotRequest(Slot::kIssueFormCtrls, ObjectKind::kIssueFormCtrlEnum, request, reply);
    case Msg::kIssueFields:
      return OnSlotRequest(Slot::kIssueFields, ObjectKind::kIssueFieldEnum, request, reply);
    case Msg::kIssueTemplates:
      return OnSlotRequest(Slot::kIssueTemplates, ObjectKind::kIssueTemplateEnum, request, reply);
    case Msg::kFileTypes:
      return OnSlotRequest(Slot::kFileTypes, ObjectKind::kMIMEEnum, request, reply);
    case Msg::kCustomActions:
      return OnSlotRequest(Slot::kCustomActions, ObjectKind::kCustomActionEnum, request, reply);

    // The connection-level requests (CConnectionRequests.cpp).
    case Msg::kOpenRepository: return OnOpenRepository(request, reply);
    case Msg::kCreateRepository: return ReplyStatus(request, reply, OnCreateRepository(request));
    case Msg::kDeleteRepository: return ReplyStatus(request, reply, OnDeleteRepository(request));
    case Msg::kBeginBackup: return ReplyStatus(request, reply, BeginBackup());
    case Msg::kEndBackup: return ReplyStatus(request, reply, EndBackup());
    case Msg::kRunCustomAction: return ReplyStatus(request, reply, RunCustomAction(request));
    case Msg::kGlobalPermissions: return ReplyStatus(request, reply, SetGlobalPermissions(request));
    case Msg::kGlobalStreamPermissions:
      return ReplyStatus(request, reply, SetGlobalStreamPermissions(request));
    case Msg::kServerConfig:
      reply.WriteUInt8(MarkDatabaseNotNew() ? 1 : 0);
      return SendReply(request, reply);
    case Msg::kPluginList: return OnPluginList(request, reply);
    case Msg::kPluginTaskState: return ReplyStatus(request, reply, OnPluginTaskState(request));
    case Msg::kDatabaseStatistics: return ReplyStatus(request, reply, WriteStatistics());
    case Msg::kResetStatistics: return ReplyStatus(request, reply, ClearStatistics());

    case Msg::kNothing13:
    case Msg::kNothing18: return ReplyStatus(request, reply, ConnectionStatus::kFailure);
    case Msg::kInputCompressed: EnableInputDecompression(); return SendReply(request, reply);
    case Msg::kIgnored21: request.ReadUInt32(); return;
    case Msg::kCustomActionListener: return OnCustomActionListener(request);
    case Msg::kCustomActionAnswer: return OnCustomActionAnswer(request, reply);
    case Msg::kLatencyAnswer: return OnLatencyAnswer(request, reply);
    default:
      ReportConnectionEvent(Event::E0012, std::to_string(messageId));
      RequestClose();
      return;
  }
}

void CConnection::OnHello(VCM::CBuffer& request) {
  const std::uint32_t value1 = request.ReadUInt32();
  const std::uint32_t value2 = request.ReadUInt32();
  TClientVersion version;
  version.Major = request.ReadUInt16();
  version.Minor = static_cast<std::uint8_t>(request.ReadUInt16());
  version.Build = static_cast<std::uint8_t>(request.ReadUInt16());
  const std::uint32_t flags = request.ReadUInt32();
  // The version gates of the hello compare major and minor only.
  auto atLeast = [&version](std::uint16_t major, std::uint8_t minor) {
    return version.Major > major || (version.Major == major && version.Minor >= minor);
  };
  VCM::TIdentity identity;
  if (atLeast(kIdentityMajor, kIdentityMinor)) identity = VCM::TIdentity(request.ReadSHA1().data());
  if (atLeast(kHelloTextMajor, kHelloTextMinor)) request.ReadString();
  // Stored only once the whole hello was read: a short hello changes nothing.
  m_clientValue1 = value1;
  m_clientValue2 = value2;
  m_clientVersion = version;
  m_clientFlags = flags;
  m_clientIdentity = identity;
}

void CConnection::OnSlotRequest(Slot slot, ObjectKind kind, VCM::CBuffer& request,
                                VCM::CBuffer& reply) {
  // Later requests answer the same id.
  CMsgTarget* target = OpenSlotTarget(slot, kind);
  if (target == nullptr) return ReplyStatus(request, reply, ConnectionStatus::kFailure);
  reply.WriteUInt8(ConnectionStatus::kSuccess);
  reply.WriteUInt16(target->GetTargetId());
  SendReply(request, reply);
}

void CConnection::OnCustomActionListener(VCM::CBuffer& request) {
  const bool listener = request.ReadUInt8() != 0;
  // Counted once per connection, so that the destructor's single decrease balances it.
  if (listener && !m_customActionListener) m_application.AddCustomActionListener();
  if (!listener && m_customActionListener) m_application.RemoveCustomActionListener();
  m_customActionListener = listener;
}

void CConnection::OnCustomActionAnswer(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::string text = request.ReadString();
  const std::uint16_t key = request.ReadUInt16();
  const bool final = request.ReadUInt8() != 0;
  const bool flag = request.ReadUInt8() != 0;
  m_application.CompletePendingCustomAction(text, key, final, flag);
  SendReply(request, reply);
}

void CConnection::OnLatencyAnswer(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (m_linkStopwatch.ElapsedMilliseconds() > kSlowLinkMs)
    SetPendingCompression(PendingCompression::kFullFlush);
  SendReply(request, reply);
}

void CConnection::MeasureLinkAfterLogon() {
  const std::int64_t elapsed = m_linkStopwatch.ElapsedMilliseconds();
  if ((m_clientFlags & kClientAnswersLatencyProbe) != 0) {
    m_linkStopwatch.Restart();
    VCM::CBuffer probe;
    Send(Msg::kLatencyProbe, probe);
    return;
  }
  if ((m_clientFlags & kClientAcceptsCompression) != 0 && elapsed > kSlowLinkMs) {
    SetPendingCompression(ClientVersionAtLeast(kFullFlushMajor, kFullFlushMinor, kFullFlushBuild)
                              ? PendingCompression::kFullFlush
                              : PendingCompression::kSyncFlush);
  }
}

void CConnection::SendCustomActionResult(const std::string& result, const std::string& text,
                                         bool final, bool flag) {
  VCM::CBuffer message;
  message.WriteString(result);
  message.WriteString(text);
  message.WriteUInt8(final ? 1 : 0);
  message.WriteUInt8(flag ? 1 : 0);
  Send(Msg::kCustomActionResult, message);
  // The result comes from another connection's thread or a plug-in's: the bytes go out on the
  // transport's own thread, which alone touches what it has not yet written.
  if (m_socket == nullptr || !m_socket->RequestFlush()) FlushOutput();
}

void CConnection::CheckInvariants() const {
  CConnectBase::CheckInvariants();
  for (const auto& slot : m_slots)
    VCM_ASSERT(!slot || FindTarget(slot->GetTargetId()) == slot.get());
  VCM_ASSERT(m_referenceCount >= 0);
  VCM_ASSERT(m_socket != nullptr || m_referenceCount == 0);
}

}  // namespace KORVAN::VSM
