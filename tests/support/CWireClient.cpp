/*
 * Speaks the server's framed protocol as a client, over a loopback socket and optionally through
 * TLS. Send wraps fields into a frame; Receive turns incoming bytes into frames, keeps the
 * repository list and the user list's target in members, and queues the rest in m_frames, where
 * Take removes the oldest frame that a condition accepts. Methods therefore pick out their own
 * answers while frames for other targets wait in the queue. The usual order is a logon, then
 * OpenView, whose target number the stream, folder, submit and read methods need. Unexpected
 * refusals, time-outs and a closed connection surface as EWireError.
 */
#include "support/CWireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/LogonProof.h"
#include "support/SubmitRequests.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"

namespace KORVAN::Test {

namespace {

using Clock = std::chrono::steady_clock;

// Connection messages and requests (target 0).
constexpr std::uint16_t kHello = 7;
constexpr std::uint16_t kPasswordLogon = 9;
constexpr std::uint16_t kLogonComplete = 10;
constexpr std::uint16_t kOpenRepository = 4;
constexpr std::uint16_t kCreateRepository = 5;
constexpr std::uint16_t kFileTypes = 29;
// Codes from the server are numbered apart from the client's requests: 10 is the logon's
// completion when sent and the user policies when received.
constexpr std::uint16_t kPasswordLogonReply = 1;
constexpr std::uint16_t kLogonCompleteReply = 2;
constexpr std::uint16_t kUserPolicies = 10;
constexpr std::uint16_t kRepositoryList = 11;
constexpr std::uint16_t kUnixLogon = 36;
constexpr std::uint16_t kUnixLogonReply = 23;
constexpr std::uint8_t kUnixPasswordChecked = 4;
constexpr std::uint16_t kUserListTarget = 8;
constexpr std::uint16_t kCreateUser = 1;
// A direct reply repeats the request's code with the top bit set, so the reply to request 1 is
// message 0x8001 and cannot be confused with message 1 of the same target.
constexpr std::uint16_t kReplyBit = 0x8000;
// Requests of the view, the stream list, the file types, the submit and the sync proxy.
constexpr std::uint16_t kViewStreamList = 0;
// Codes mean something only together with their target: 0 asks a view for its stream list, starts
// a submit, and closes a sync proxy.
constexpr std::uint16_t kViewSubmit = 21;
constexpr std::uint16_t kViewSyncProxy = 72;
constexpr std::uint16_t kViewFolderList = 22;
constexpr std::uint16_t kStreamListRequest = 0;
constexpr std::uint16_t kCreateStream = 1;
constexpr std::uint16_t kCreateFileType = 0;
constexpr std::uint16_t kSubmitInit = 0;
constexpr std::uint16_t kAddFileStart = 1;
constexpr std::uint16_t kAddFileData = 2;
constexpr std::uint16_t kAddFileEnd = 3;
constexpr std::uint16_t kAddFolder = 4;
constexpr std::uint16_t kEditFileStart = 5;
constexpr std::uint16_t kEditFileData = 6;
constexpr std::uint16_t kEditFileEnd = 7;
constexpr std::uint16_t kDeleteFile = 8;
constexpr std::uint16_t kCommit = 10;
constexpr std::uint16_t kFinish = 11;
constexpr std::uint16_t kSyncClose = 0;
constexpr std::uint16_t kSyncQueue = 1;
constexpr std::uint16_t kFolderListRelease = 0;
// Messages of the list targets, the submit target and the sync proxy.
constexpr std::uint16_t kListBegin = 0;
constexpr std::uint16_t kListItem = 1;
constexpr std::uint16_t kListEnd = 2;
// Same value as kListBegin, which is why every condition given to Take compares the target as
// well.
constexpr std::uint16_t kFileAdded = 0;
constexpr std::uint16_t kCommitted = 2;
constexpr std::uint16_t kSubmitFailed = 3;
constexpr std::uint16_t kContentBegin = 1;
constexpr std::uint16_t kContentChunk = 2;
constexpr std::uint16_t kContentEnd = 3;
constexpr std::uint16_t kContentUnavailable = 4;
constexpr std::uint16_t kContentNotReadable = 5;
constexpr std::uint16_t kContentElsewhere = 6;
constexpr std::uint16_t kFolderListFile = 3;
constexpr std::uint16_t kFolderListEnd = 4;
constexpr std::uint16_t kFolderListNoStream = 6;

// The client's hello: version 2016.1.0, no flags, a zero workspace identity, no client text.
constexpr std::uint16_t kClientMajor = 2016;
constexpr std::uint8_t kClientMinor = 1;
// Bytes of file content per data request, as client programs send them.
constexpr std::size_t kUploadChunk = 16384;
// The most that one recv takes, not a limit on frames; a frame may be spread over several blocks,
// and a block may hold several frames.
constexpr std::size_t kReceiveBlock = 65536;

// The buffer keeps room for a message header in front of its fields. MakeFrame is given a body
// without it, so those first kSize bytes are left out.
std::vector<std::uint8_t> BodyOf(const VCM::CBuffer& fields) {
  return std::vector<std::uint8_t>(fields.GetData() + VCM::MessageHeader::kSize,
                                   fields.GetData() + fields.GetLength());
}

// Splits at slashes: "a/b/c" becomes three components, and an empty text leaves the path empty. A
// trailing slash passes an empty last component on, so callers give paths without one.
VCM::CFilePath PathOf(const std::string& text) {
  VCM::CFilePath path;
  std::size_t from = 0;
  while (from <= text.size() && !text.empty()) {
    const std::size_t slash = text.find('/', from);
    // For the last component slash is npos, and substr cuts the oversized length down to the end
    // of the text.
    path.AppendComponent(text.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return path;
}

VCM::CSHA1Hash::Digest HashOf(const std::string& content) {
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return hash.Finish();
}

std::string Describe(const TFrame& frame) {
  return "target " + std::to_string(frame.Target) + " message " + std::to_string(frame.Message);
}

}  // namespace

CWireClient::CWireClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : m_timeout(timeout) {
  Connect(port);
}

CWireClient::CWireClient(std::uint16_t port, const TWireTls& tls, std::chrono::milliseconds timeout)
    : m_timeout(timeout) {
  Connect(port);
  m_tls = std::make_unique<Platform::CTlsSession>(std::make_shared<Platform::CTlsContext>(
      Platform::CTlsContext::Role::kClient,
      Platform::TTlsCredentials{tls.CertificatePem, tls.KeyPem, tls.CaPem, ""}));
  // The time-out covers the whole handshake, not each round of it.
  const Clock::time_point deadline = Clock::now() + m_timeout;
  std::vector<std::uint8_t> bytes;
  // Handshake answers false while it needs more from the server. What it has produced must be sent
  // before waiting, or both sides would wait for each other.
  while (!m_tls->Handshake()) {
    SendRaw(m_tls->TakeOutgoing());
    if (!ReceiveRaw(deadline, bytes)) throw EWireError("the server ended the TLS handshake");
    m_tls->PutIncoming(bytes.data(), bytes.size());
  }
  // The step that completes the handshake can leave bytes of its own to send; the loop has ended
  // by then, so they go out here.
  SendRaw(m_tls->TakeOutgoing());
}

void CWireClient::Connect(std::uint16_t port) {
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) throw EWireError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The reason is taken before the socket is closed, as close may change errno.
    const std::string reason = std::strerror(errno);
    ::close(m_socket);
    m_socket = -1;
    throw EWireError("connect to port " + std::to_string(port) + ": " + reason,
                     EWireError::Kind::kEnded);
  }
  // Requests are small and often wait for an answer; without this option the kernel could hold one
  // back until earlier data is acknowledged.
  const int on = 1;
  ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

CWireClient::~CWireClient() {
  if (m_socket >= 0) ::close(m_socket);
}

// ---- frames ---------------------------------------------------------------------------------

void CWireClient::Send(std::uint16_t target, std::uint16_t code, const VCM::CBuffer& fields,
                       std::uint32_t tag) {
  const std::vector<std::uint8_t> frame = MakeFrame(tag, target, code, BodyOf(fields));
  if (!m_tls) return SendRaw(frame);
  // The session only encrypts into its own outgoing buffer; nothing reaches the socket until those
  // bytes are taken and sent.
  m_tls->Write(frame.data(), frame.size());
  SendRaw(m_tls->TakeOutgoing());
}

void CWireClient::SendRaw(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may accept only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL turns a
    // connection closed by the server into an error, where SIGPIPE would end the whole test
    // program.
    const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EWireError(std::string("send: ") + std::strerror(errno), EWireError::Kind::kEnded);
    sent += static_cast<std::size_t>(n);
  }
}

// Has three outcomes besides exceptions: true with bytes, true with none when a signal interrupted
// the call, and false when the stream ended or recv failed. Callers loop with the same deadline,
// so an interruption does not lengthen the wait.
bool CWireClient::ReceiveRaw(Clock::time_point deadline, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The rest is cut to whole milliseconds, so less than one millisecond left already counts as
  // timed out.
  if (left <= 0) throw EWireError("no answer within the time-out", EWireError::Kind::kTimeout);
  pollfd polled{m_socket, POLLIN, 0};
  const int ready = ::poll(&polled, 1, static_cast<int>(left));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) throw EWireError("no answer within the time-out", EWireError::Kind::kTimeout);
  bytes.resize(kReceiveBlock);
  const ssize_t n = ::recv(m_socket, bytes.data(), bytes.size(), 0);
  if (n < 0 && errno == EINTR) {
    bytes.clear();
    return true;
  }
  if (n <= 0) return false;
  bytes.resize(static_cast<std::size_t>(n));
  return true;
}

bool CWireClient::Receive(Clock::time_point deadline) {
  std::vector<std::uint8_t> bytes;
  if (!ReceiveRaw(deadline, bytes)) return false;
  // A block may end inside a TLS record, in which case Read can give fewer bytes than came in, or
  // none; the next call goes on from there.
  if (m_tls) {
    m_tls->PutIncoming(bytes.data(), bytes.size());
    bytes = m_tls->Read();
  }
  m_input.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // One block can complete no frame or several. The user list's target is two bytes with the high
  // one first, so 0x01 0x02 is target 258. Frames kept in members do not enter the queue, and
  // waiting for them with Take would time out.
  for (TFrame& frame : m_reader.Read(m_input)) {
    // The repository list comes after a logon and after every creation or deletion.
    if (frame.Target == 0 && frame.Message == kRepositoryList)
      KeepRepositoryList(frame);
    else if (frame.Target == 0 && frame.Message == kUserListTarget && frame.Body().size() == 2)
      m_userList = static_cast<std::uint16_t>(frame.Body()[0] << 8 | frame.Body()[1]);
    else
      m_frames.push_back(std::move(frame));
  }
  return true;
}

// The queue is searched before the socket is read, so an answer that arrived during an earlier
// wait is found at once. The deadline is set once per call, however many unrelated frames arrive
// meanwhile.
TFrame CWireClient::Take(const std::function<bool(const TFrame&)>& wanted) {
  const Clock::time_point deadline = Clock::now() + m_timeout;
  for (;;) {
    const auto found = std::find_if(m_frames.begin(), m_frames.end(), wanted);
    if (found != m_frames.end()) {
      // Moved out first, because erase invalidates the iterator. Taking the oldest match keeps the
      // list items and content chunks of one target in the order sent.
      TFrame frame = std::move(*found);
      m_frames.erase(found);
      return frame;
    }
    if (!Receive(deadline))
      throw EWireError("the server ended the connection", EWireError::Kind::kEnded);
  }
}

// The tag is not compared: with two equal requests open on one target, the older reply is taken
// first.
TFrame CWireClient::TakeReply(std::uint16_t target, std::uint16_t code) {
  const std::uint16_t reply = code | kReplyBit;
  return Take(
      [&](const TFrame& frame) { return frame.Target == target && frame.Message == reply; });
}

// Reads the common form of an opening reply, a status byte and then the new target's number. The
// number is read only after status 0; what names the request in the error.
std::uint16_t CWireClient::TargetOf(const TFrame& reply, const char* what) {
  VCM::CBuffer fields = reply.AsBuffer();
  const std::uint8_t status = fields.ReadUInt8();
  if (status != 0) throw EWireError(std::string(what) + " refused with " + std::to_string(status));
  return fields.ReadUInt16();
}

// ---- session --------------------------------------------------------------------------------

void CWireClient::Hello() {
  // Nothing is awaited after the hello; both logon methods send their request right behind it.
  VCM::CBuffer hello;
  for (int i = 0; i < 8; ++i) hello.WriteUInt8(0);
  hello.WriteUInt16(kClientMajor);
  hello.WriteUInt16(kClientMinor);
  hello.WriteUInt16(0);                              // build
  hello.WriteUInt32(0);                              // flags
  for (int i = 0; i < 20; ++i) hello.WriteUInt8(0);  // workspace identity
  hello.WriteString("");
  Send(0, kHello, hello);
}

void CWireClient::LogOn(const std::string& user, const std::string& password) {
  const std::pair<int, int> codes = TryLogOn(user, password);
  if (codes.first != 0) throw EWireError("logon of " + user + " refused");
  if (codes.second != 0) throw EWireError("password of " + user + " refused");
  // Waiting for the policies makes sure that everything the server sent ahead of them has passed
  // through Receive, so a repository list among it is already kept when LogOn returns.
  Take([](const TFrame& frame) { return frame.Target == 0 && frame.Message == kUserPolicies; });
}

// Answers the two status codes instead of throwing on a refusal, so a test can look at them: {0,
// 0} is a full logon, {n, -1} a refusal of the name before any proof was sent, and {0, -2} a
// completion message with an empty body.
std::pair<int, int> CWireClient::TryLogOn(const std::string& user, const std::string& password) {
  Hello();
  VCM::CBuffer logon;
  logon.WriteString("wire-test");
  logon.WriteString(user);
  logon.WriteUInt8(0);
  Send(0, kPasswordLogon, logon);
  VCM::CBuffer answer = Take([](const TFrame& frame) {
                          return frame.Target == 0 && frame.Message == kPasswordLogonReply;
                        }).AsBuffer();
  const int found = answer.ReadUInt8();
  if (found != 0) return {found, -1};
  // The salt follows the status byte in the same answer, and the proof needs it; that is why the
  // logon takes two exchanges.
  VCM::CByteBuffer salt;
  answer.ReadCompressedBytes(salt);
  Send(0, kLogonComplete, LogonProofFields(user, password, salt));
  const TFrame done = Take([](const TFrame& frame) {
    return frame.Target == 0 && frame.Message == kLogonCompleteReply;
  });
  return {found, done.Body().empty() ? -2 : done.Body()[0]};
}

// Here the password itself goes into the first request. The first code of a successful logon is 4
// and not 0 as in TryLogOn, so success is the pair {4, 0}.
std::pair<int, int> CWireClient::UnixLogOn(const std::string& user, const std::string& password) {
  Hello();
  VCM::CBuffer logon;
  logon.WriteString("wire-test");
  logon.WriteString(user);
  logon.WriteString(password);
  logon.WriteUInt8(0);
  Send(0, kUnixLogon, logon);
  const TFrame checked = Take(
      [](const TFrame& frame) { return frame.Target == 0 && frame.Message == kUnixLogonReply; });
  const int code = checked.Body().empty() ? -2 : checked.Body()[0];
  if (code != kUnixPasswordChecked) return {code, -1};
  // The completion carries no fields, since the password was checked in the exchange before.
  Send(0, kLogonComplete, VCM::CBuffer());
  const TFrame done = Take([](const TFrame& frame) {
    return frame.Target == 0 && frame.Message == kLogonCompleteReply;
  });
  return {code, done.Body().empty() ? -2 : done.Body()[0]};
}

void CWireClient::CreateUser(const std::string& name, const std::string& password, bool unixLogon) {
  // The target comes from a message that Receive picks up; 0 means that none has arrived on this
  // connection.
  if (m_userList == 0) throw EWireError("no user list target: not logged on");
  VCM::CBuffer fields;
  fields.WriteUInt32(0);
  fields.WriteString(name);
  fields.WriteString("");  // description
  fields.WriteString("");  // e-mail address
  // The flag tells whether a password is given; the password field is written in both cases, so
  // the fields after it keep their place.
  fields.WriteUInt8(password.empty() ? 0 : 1);
  fields.WriteString(password);
  fields.WriteString("");  // NT credentials
  fields.WriteString("");  // certificate name
  fields.WriteUInt16(0);   // groups
  fields.WriteUInt8(0);    // disabled
  fields.WriteUInt8(unixLogon ? 1 : 0);
  Send(m_userList, kCreateUser, fields);
  const std::vector<std::uint8_t> reply = TakeReply(m_userList, kCreateUser).Body();
  // An empty reply counts as a refusal and is tested first, because reading its first byte would
  // go past the end.
  if (reply.empty() || reply[0] != 0) throw EWireError("creation of user " + name + " refused");
}

void CWireClient::KeepRepositoryList(const TFrame& frame) {
  VCM::CBuffer list = frame.AsBuffer();
  // Each list is complete and replaces the one before, so a repository missing from the new list
  // disappears from the map.
  m_repositories.clear();
  const std::uint16_t count = list.ReadUInt16();
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint32_t id = list.ReadUInt32();
    const std::string name = list.ReadString();
    // Read although the value is not used: without it the next entry would start four bytes too
    // early.
    list.ReadUInt32();  // the user's flags for it
    m_repositories[name] = id;
  }
}

// Looks only into the last list received and sends nothing; 0 means that the name is not in it.
std::uint32_t CWireClient::GetRepositoryId(const std::string& name) const {
  const auto found = m_repositories.find(name);
  return found == m_repositories.end() ? 0 : found->second;
}

void CWireClient::CreateFileType(const std::string& type, const std::string& description,
                                 const std::string& filters, const std::string& flags) {
  // Takes two steps: target 0 opens the file types and answers with their target, and the creation
  // then goes to that one.
  Send(0, kFileTypes, VCM::CBuffer());
  const std::uint16_t target = TargetOf(TakeReply(0, kFileTypes), "file types");
  VCM::CBuffer fields;
  fields.WriteString(type);
  fields.WriteString(description);
  fields.WriteString(filters);
  fields.WriteString(flags);
  fields.WriteUInt16(0);  // no properties
  Send(target, kCreateFileType, fields);
  // The body must be exactly one zero byte; a longer or empty reply is treated as a failure as
  // well.
  const std::vector<std::uint8_t> status = TakeReply(target, kCreateFileType).Body();
  if (status != std::vector<std::uint8_t>{0})
    throw EWireError("file type " + type + " was not created");
}

std::uint32_t CWireClient::CreateRepository(const std::string& name) {
  VCM::CBuffer fields;
  fields.WriteString(name);
  fields.WriteString("");  // no first stream
  fields.WriteUInt8(0);    // no development, release or testing folders
  fields.WriteUInt8(0);
  fields.WriteUInt8(0);
  fields.WriteString("");  // the default change reference format
  fields.WriteUInt32(0);   // no access lists
  fields.WriteUInt32(0);
  Send(0, kCreateRepository, fields);
  if (TakeReply(0, kCreateRepository).Body() != std::vector<std::uint8_t>{0})
    throw EWireError("repository " + name + " was not created");
  // The reply holds a status and no id, so the id comes from the repository list. The lookup
  // relies on that list having come in by the time the reply is taken.
  const std::uint32_t id = GetRepositoryId(name);
  if (id == 0) throw EWireError("repository " + name + " is not in the repository list");
  return id;
}

std::optional<std::uint16_t> CWireClient::OpenView(std::uint32_t repositoryId,
                                                   const std::string& name) {
  VCM::CBuffer fields;
  fields.WriteUInt32(repositoryId);
  fields.WriteString(name);
  Send(0, kOpenRepository, fields);
  VCM::CBuffer reply = TakeReply(0, kOpenRepository).AsBuffer();
  // A refusal is an ordinary answer here and gives no value instead of an exception, so a test can
  // check that a repository stays closed to a user.
  if (reply.ReadUInt8() != 0) return std::nullopt;
  return reply.ReadUInt16();
}

// ---- a repository view ----------------------------------------------------------------------

std::uint32_t CWireClient::CreateStream(std::uint16_t view, const std::string& name) {
  // The stream list's target is asked for anew on each call, so no state of the view has to be
  // kept in the client.
  Send(view, kViewStreamList, VCM::CBuffer());
  const std::uint16_t list = TargetOf(TakeReply(view, kViewStreamList), "stream list");
  VCM::CBuffer fields;
  fields.WriteUInt8(0);   // a stream, not a folder
  fields.WriteUInt32(0);  // at the top level
  fields.WriteUInt32(0);  // a new line of development
  fields.WriteUInt32(0);
  fields.WriteString(name);
  fields.WriteString("");
  fields.WriteUInt32(0);  // the default access lists
  fields.WriteUInt32(0);
  fields.WriteUInt8(0);  // links are not kept
  Send(list, kCreateStream, fields);
  VCM::CBuffer reply = TakeReply(list, kCreateStream).AsBuffer();
  const std::uint8_t result = reply.ReadUInt8();
  const std::uint32_t id = reply.ReadUInt32();
  // An id of 0 is taken as a failure even when the status byte is 0, so the caller gets a usable
  // id or an exception.
  if (result != 0 || id == 0)
    throw EWireError("stream " + name + " refused with " + std::to_string(result));
  return id;
}

std::map<std::string, std::uint32_t> CWireClient::ListStreams(std::uint16_t view) {
  Send(view, kViewStreamList, VCM::CBuffer());
  const std::uint16_t list = TargetOf(TakeReply(view, kViewStreamList), "stream list");
  Send(list, kStreamListRequest, VCM::CBuffer());
  std::map<std::string, std::uint32_t> streams;
  Take([&](const TFrame& frame) { return frame.Target == list && frame.Message == kListBegin; });
  for (;;) {
    // Waiting for an item or the end in one condition lets the loop handle an empty list, where
    // the end follows the beginning directly.
    const TFrame frame = Take([&](const TFrame& f) {
      return f.Target == list && (f.Message == kListItem || f.Message == kListEnd);
    });
    if (frame.Message == kListEnd) break;
    VCM::CBuffer entry = frame.AsBuffer();
    const std::uint32_t id = entry.ReadUInt32();
    entry.ReadUInt32();  // the parent
    // The map is keyed by the bare name: of two streams with the same name under different
    // parents, the one listed later remains.
    streams[entry.ReadString()] = id;
  }
  // The reply is taken out although its content is not needed. Left in the queue, it could answer
  // a later request if the server gives the same target number again.
  TakeReply(list, kStreamListRequest);
  return streams;
}

void CWireClient::SubmitWithoutCommit(std::uint16_t view, std::uint32_t stream,
                                      const std::string& description, std::int64_t time,
                                      const std::vector<TWireItem>& items) {
  // The references are needed only to match file ids after a commit, so they are dropped here. The
  // submit stays open on the server with its items sent and neither commit nor finish requested.
  std::map<std::uint32_t, std::string> references;
  SendSubmit(view, stream, description, time, items, references);
}

std::vector<TWireFolderFile> CWireClient::ListFolder(std::uint16_t view, std::uint32_t stream,
                                                     const std::string& path) {
  VCM::CBuffer fields;
  fields.WriteUInt32(stream);
  fields.WriteFilePath(PathOf(path));
  fields.WriteUInt8(0);  // files too, not folders only
  fields.WriteUInt8(0);  // no deleted entries
  Send(view, kViewFolderList, fields);
  const std::uint16_t list = TargetOf(TakeReply(view, kViewFolderList), "folder listing");
  std::vector<TWireFolderFile> files;
  Take([&](const TFrame& frame) { return frame.Target == list && frame.Message == kListBegin; });
  for (bool more = true; more;) {
    // Any frame of the listing is accepted, so entries of other kinds, such as subfolders, are
    // taken out of the queue as well and then skipped below.
    const TFrame frame = Take([&](const TFrame& f) { return f.Target == list; });
    if (frame.Message == kFolderListNoStream)
      throw EWireError("no stream " + std::to_string(stream));
    // Set before the skip, because the end message is itself not a file and has to stop the loop
    // through the continue.
    more = frame.Message != kFolderListEnd;
    if (frame.Message != kFolderListFile) continue;
    VCM::CBuffer entry = frame.AsBuffer();
    TWireFolderFile& file = files.emplace_back();
    file.Id = entry.ReadUInt32();
    file.Name = entry.ReadString();
    file.Revision = entry.ReadUInt32();
  }
  // Tells the server that the listing is done with; no reply is awaited.
  Send(list, kFolderListRelease, VCM::CBuffer());
  return files;
}

TWireCommit CWireClient::Submit(std::uint16_t view, std::uint32_t stream,
                                const std::string& description, std::int64_t time,
                                const std::vector<TWireItem>& items) {
  std::map<std::uint32_t, std::string> references;  // client reference -> path of an add
  // No answers to single items are read while sending; they collect in the queue until the
  // commit's outcome has arrived.
  const std::uint16_t submit = SendSubmit(view, stream, description, time, items, references);
  VCM::CBuffer proceed;
  proceed.WriteUInt8(1);
  Send(submit, kCommit, proceed);
  // Both outcomes are accepted at once, so a failed submit is reported immediately instead of
  // after a time-out.
  const TFrame outcome = Take([&](const TFrame& frame) {
    return frame.Target == submit &&
           (frame.Message == kCommitted || frame.Message == kSubmitFailed);
  });
  VCM::CBuffer committed = outcome.AsBuffer();
  // The status byte is read only from a commit message, thanks to the order of the two tests; a
  // failure message has a form of its own.
  if (outcome.Message != kCommitted || committed.ReadUInt8() != 1) {
    std::string failures;
    for (const TFrame& frame : m_frames)
      if (frame.Target == submit) failures += " " + Describe(frame);
    throw EWireError("submit '" + description + "' failed;" + failures);
  }
  committed.ReadUInt8();  // direct
  TWireCommit commit;
  commit.ChangeReference = committed.ReadString();
  // The ids of the added files came before the commit's answer.
  for (auto frame = m_frames.begin(); frame != m_frames.end();) {
    // Frames of other targets and other messages of this submit stay in the queue.
    if (frame->Target != submit || frame->Message != kFileAdded) {
      ++frame;
      continue;
    }
    VCM::CBuffer added = frame->AsBuffer();
    const std::uint32_t reference = added.ReadUInt32();
    const std::uint32_t fileId = added.ReadUInt32();
    // With a folder as the first item and "a.txt" as the second, the file has reference 2, and a
    // message of 2 and 57 gives AddedFiles["a.txt"] = 57. A reference not recorded for a file is
    // passed over.
    if (references.count(reference) != 0) commit.AddedFiles[references[reference]] = fileId;
    // erase answers the position after the removed frame, which is why this path does not advance
    // the iterator itself.
    frame = m_frames.erase(frame);
  }
  Send(submit, kFinish, VCM::CBuffer());
  if (TakeReply(submit, kFinish).Body() != std::vector<std::uint8_t>{0})
    throw EWireError("submit '" + description + "' did not finish");
  return commit;
}

std::uint16_t CWireClient::OpenSubmit(std::uint16_t view) {
  Send(view, kViewSubmit, VCM::CBuffer());
  const std::uint16_t submit = TargetOf(TakeReply(view, kViewSubmit), "submit");
  // A new submit says nothing before its start: frames queued under its number are an earlier
  // target's of that number, and its message 0 would pass for an added file's id.
  std::erase_if(m_frames, [&](const TFrame& frame) { return frame.Target == submit; });
  return submit;
}

// Sends the start and returns without taking the reply; SendSubmit does that before it sends any
// item.
void CWireClient::SendSubmitStart(std::uint16_t submit, std::uint32_t stream,
                                  const std::string& description, std::int64_t time) {
  const std::array<std::uint8_t, kSha1Size> workspace{};  // no workspace
  Send(submit, kSubmitInit,
       SubmitInitFields(description, stream, wxDateTime(static_cast<time_t>(time)), workspace));
}

std::uint16_t CWireClient::SendSubmit(std::uint16_t view, std::uint32_t stream,
                                      const std::string& description, std::int64_t time,
                                      const std::vector<TWireItem>& items,
                                      std::map<std::uint32_t, std::string>& references) {
  const std::uint16_t submit = OpenSubmit(view);
  SendSubmitStart(submit, stream, description, time);
  const wxDateTime when(static_cast<time_t>(time));
  if (TakeReply(submit, kSubmitInit).Body() != std::vector<std::uint8_t>{0})
    throw EWireError("submit '" + description + "' was refused at its start");

  // Content of 40000 bytes goes out in three requests of 16384, 16384 and 7232 bytes. Empty
  // content sends none, and the start and end requests alone describe the file.
  const auto upload = [&](std::uint16_t code, const std::string& content) {
    for (std::size_t at = 0; at < content.size(); at += kUploadChunk) {
      VCM::CByteBuffer chunk;
      chunk.Append(content.data() + at,
                   static_cast<std::uint32_t>(std::min(kUploadChunk, content.size() - at)));
      VCM::CBuffer data;
      data.WriteCompressedBytes(chunk, false);
      Send(submit, code, data);
    }
  };
  // Items are sent in the order given, and nothing is added for missing folders: the caller lists
  // a folder before the files in it.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TWireItem& item = items[i];
    // Counted over all items and from 1, so the numbers of added files can have gaps where
    // folders, edits or deletions lie between.
    const auto reference = static_cast<std::uint32_t>(i + 1);
    switch (item.What) {
      case TWireItem::Kind::kAddFolder:
        Send(submit, kAddFolder, AddFolderFields(reference, PathOf(item.Path)));
        break;
      case TWireItem::Kind::kAddFile: {
        references[reference] = item.Path;
        // The same hash goes into the start and the end request of an add, so it is worked out
        // once over the whole content before the upload.
        const VCM::CSHA1Hash::Digest hash = HashOf(item.Content);
        Send(submit, kAddFileStart,
             AddFileStartFields(reference, PathOf(item.Path), hash, when, item.FileType));
        upload(kAddFileData, item.Content);
        Send(submit, kAddFileEnd, AddFileEndFields(hash));
        break;
      }
      case TWireItem::Kind::kEditFile:
        // An empty NewPath is passed on as an empty path, so the file keeps its place; otherwise
        // the same request also carries the rename. The hash is in the start alone, and the end
        // has no fields.
        Send(submit, kEditFileStart,
             EditFileStartFields(PathOf(item.Path),
                                 item.NewPath.empty() ? VCM::CFilePath() : PathOf(item.NewPath),
                                 HashOf(item.Content), when, item.FileType, false));
        upload(kEditFileData, item.Content);
        Send(submit, kEditFileEnd, VCM::CBuffer());
        break;
      case TWireItem::Kind::kDeleteFile:
        Send(submit, kDeleteFile, DeleteFileFields(PathOf(item.Path)));
        break;
    }
  }
  return submit;
}

std::optional<std::string> CWireClient::ReadRevision(std::uint16_t view, std::uint32_t stream,
                                                     const std::string& path, std::uint32_t fileId,
                                                     std::uint32_t revision) {
  VCM::CBuffer open;
  open.WriteUInt32(stream);
  // The tag goes out with the request that opens the proxy and is repeated inside the read
  // request, so both must use this one value. The counter gives each read a new one.
  const std::uint32_t tag = m_nextTag++;
  Send(view, kViewSyncProxy, open, tag);
  const std::uint16_t proxy = TargetOf(TakeReply(view, kViewSyncProxy), "sync proxy");
  VCM::CBuffer request;
  request.WriteUInt32(tag);
  request.WriteFilePath(PathOf(path));
  request.WriteUInt32(revision);
  request.WriteUInt32(fileId);
  Send(proxy, kSyncQueue, request);
  // The first message decides: either content begins or one of three refusals comes. All four are
  // accepted, so a refusal does not end in a time-out.
  const TFrame first = Take([&](const TFrame& frame) {
    return frame.Target == proxy &&
           (frame.Message == kContentBegin || frame.Message == kContentUnavailable ||
            frame.Message == kContentNotReadable || frame.Message == kContentElsewhere);
  });
  std::optional<std::string> content;
  // Set on each read, so after a successful one the text is empty and does not show an earlier
  // refusal.
  m_lastReadRefusal = first.Message == kContentUnavailable   ? "unavailable"
                      : first.Message == kContentNotReadable ? "not readable"
                      : first.Message == kContentElsewhere   ? "elsewhere"
                                                             : "";
  if (first.Message == kContentBegin) {
    // Created before the first chunk, so an empty file gives an empty string, while no value is
    // left to mean a refusal.
    content.emplace();
    for (;;) {
      const TFrame frame = Take([&](const TFrame& f) {
        return f.Target == proxy && (f.Message == kContentChunk || f.Message == kContentEnd);
      });
      if (frame.Message == kContentEnd) break;
      VCM::CBuffer chunk = frame.AsBuffer();
      VCM::CByteBuffer bytes;
      chunk.ReadCompressedBytes(bytes);
      content->append(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
    }
  }
  // The proxy serves this one read and is closed after content and refusal alike; no reply is
  // awaited.
  Send(proxy, kSyncClose, VCM::CBuffer());
  return content;
}

}  // namespace KORVAN::Test
