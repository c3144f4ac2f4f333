#pragma once
// CConnectBase: the byte and target half of a client connection. It holds the connection's
// input and output queues, defines the frame every message travels in, keeps the registry of
// the connection's message targets and the one target that hands out work in steps, and
// carries the logged-on user's context and the client's address text. CConnection adds the
// protocol on top.
//
// The frame, in both directions (integers big-endian):
//
//   OFFSET SIZE DESCRIPTION
//      0     2  frame length L: the number of bytes that follow (8..65535)
//      2     4  request tag      } MessageHeader (vcm/MessageHeader.h): the first 8 bytes
//      6     2  target id        } of the message; target id 0 addresses the connection,
//      8     2  message id       } other ids the targets in the target map
//     10  L-8  message body
//
// A data message of SendStream (one chunk of a stream):
//
//   OFFSET SIZE DESCRIPTION
//      0     2  frame length = 10 + n (uncompressed field)
//      2     4  request tag 0
//      6     2  target id, as asked
//      8     2  message id, as asked
//     10     2  byte-field word: n with bit 15 clear, or the word of a compressed field
//     12     n  the stream's bytes (or their compressed form)
//
// Output compression only moves forward: a pending mode (1 = with sync flushes, 2 = a finished
// deflate stream per flush) set by the link timing is taken up by the next FlushOutput, which
// sends message 17 uncompressed and then switches deflate on for good. Input decompression is
// switched on once by the client's message 20.
//
// Invariants (CheckInvariants):
//   1. No registered target has id 0; each target in the map holds the id it is filed under
//      and designates this connection.
//   2. The idle target, when set, is registered or is the connection itself.
//   3. Output compression, once on, stays on; the pending mode is 0 once it is on.
//   4. Every deadline belongs to a registered target, one deadline per target.
//
// There is no lock here: everything runs on the thread that holds the connection (see
// CConnection), or on the only thread of an in-process connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/CMsgTarget.h"
#include "server/CUserContext.h"
#include "vcm/CDataQueue.h"
#include "vcm/CMap.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VFH {
class CReadStream;
}

namespace KORVAN::VSM {

namespace Frame {
inline constexpr std::int32_t kLengthOffset = 0;
inline constexpr std::int32_t kLengthSize = 2;
inline constexpr std::int32_t kMessageOffset = 2;
inline constexpr std::uint32_t kMaxMessageLength = 0xFFFF;
// Data messages of SendStream: header, then the byte field's word.
inline constexpr std::int32_t kDataWordOffset = 10;
inline constexpr std::int32_t kDataBytesOffset = 12;
static_assert(kLengthOffset + kLengthSize == kMessageOffset &&
              kMessageOffset + 8 + 2 == kDataBytesOffset &&
              kDataWordOffset + 2 == kDataBytesOffset);
// A chunk must fit the 15 bits of the byte field's word.
inline constexpr std::uint32_t kMaxChunkSize = 0x7FFF;
}  // namespace Frame

// Connection message 17: every byte after it on the output is deflated.
inline constexpr std::uint16_t kMsgOutputCompressed = 17;

// Every id of the connection is taken by a registered target.
class ETargetIdsExhausted : public EBaseException {
 public:
  std::string GetMessageText() const override {
    return "No free message target id on the connection";
  }
};

// The transport's side of a connection: told of every block FlushOutput takes from the output
// queue. A connection without a socket has none, and its output stays in the queue.
class CTLSChannel;

class IOutputSink {
 public:
  virtual ~IOutputSink() = default;
  virtual void OnOutputBlock(const std::uint8_t* bytes, std::uint32_t size) = 0;
  // Whether the transport encrypts what it carries both ways (a TLS channel after its
  // handshake). Logon decisions that depend on encryption ask this, never the client.
  virtual bool IsEncrypted() const { return false; }
  // The TLS channel the transport runs, for the check of the client's certificate; null for a
  // plain transport.
  virtual const CTLSChannel* GetTLSChannel() const { return nullptr; }
  // Output a thread other than the transport's queued on the connection (under its lock): the
  // transport flushes it on its own thread, as its next event for the connection, so that the
  // client gets it whatever it does meanwhile. False when the transport has no thread of its
  // own: the caller flushes.
  virtual bool RequestFlush() { return false; }
  // Runs `work` away from the threads that serve connections (a check that may take seconds
  // must stall only its own connection), then `done` on the connection as the transport's next
  // event for it, under its lock; `done` is dropped when the connection ends first, `work` when
  // the transport stops first. False when the transport has no such place: the caller runs both
  // itself.
  virtual bool RunAside(std::function<void()> work, std::function<void(CConnectBase&)> done) {
    static_cast<void>(work);
    static_cast<void>(done);
    return false;
  }
  // For a request that waits for a repository's opening without holding the transport's thread:
  // a function any thread may call once the opening ended, after which the transport serves
  // the connection again as its next event (CConnection::OnOpeningEnded, then its requests,
  // under its lock); it does nothing once the connection ended. Empty when the transport has
  // no thread of its own: the request waits where it is.
  virtual std::function<void()> MakeOpeningWakeUp() { return {}; }
  // Whether the connection (logged on or not) may serve another request, with `queued` bytes
  // still in its output queue: false while the transport holds more unsent output for it than
  // it lets such a connection hold.
  virtual bool HasRoomForOutput(std::size_t queued, bool loggedOn) {
    static_cast<void>(queued);
    static_cast<void>(loggedOn);
    return true;
  }
  // Counts the connection as logged on for the account (an administrator's: `administrator`);
  // refused when the account has as many connections as the transport admits, or when the
  // logon of somebody else than an administrator would take one of the places the transport
  // keeps for administrators. The count ends with the connection, or with ReleaseAccount when
  // the logon does not complete after all.
  enum class EAdmission { kAdmitted, kAccountBound, kReservedPlace };
  virtual EAdmission AdmitAccount(std::uint32_t userId, bool administrator) {
    static_cast<void>(userId);
    static_cast<void>(administrator);
    return EAdmission::kAdmitted;
  }
  virtual void ReleaseAccount() {}
  // Whether the client has gone (its connection reset or closed both ways): what it asked for
  // and is not yet served would be answered to nobody.
  virtual bool IsPeerGone() { return false; }
  // Counts `bytes` of an answer about to be built against the memory the transport allows all
  // connections together, until the request that builds it has ended (its output is counted
  // as queued then); false, counting nothing, when that would pass the bound.
  virtual bool ReserveOutput(std::size_t bytes) {
    static_cast<void>(bytes);
    return true;
  }
  // The output queue holds `queued` bytes (of every queue of its chain) while a request is
  // still building its answer: the transport counts them before the request ends.
  virtual void OnOutputGrown(std::size_t queued) { static_cast<void>(queued); }
};

class CConnectBase : public CMsgTarget {
 public:
  enum class PendingCompression : std::int32_t { kNone = 0, kSyncFlush = 1, kFullFlush = 2 };

  explicit CConnectBase(std::string addressText);
  ~CConnectBase() override;

  // ---- targets ----
  // Files the target under a free id (never 0) and returns it. The search starts at the low
  // 16 bits of the target's address (1 when they are 0) and steps upward, from 65535 to 1.
  // Throws ETargetIdsExhausted when all 65535 ids are taken.
  std::uint16_t RegisterTarget(CMsgTarget* target);
  // The id RegisterTarget would choose when starting at `start`.
  std::uint16_t ChooseTargetId(std::uint16_t start) const;
  // RegisterTarget with the search starting at `start` (the transport's and the tests' way to
  // file a target under a chosen id).
  std::uint16_t RegisterTargetFrom(std::uint16_t start, CMsgTarget* target);
  // Virtual so that an owner of targets learns of one that deleted itself.
  virtual void UnregisterTarget(std::uint16_t targetId);
  // The registered target of an id; null when none.
  CMsgTarget* FindTarget(std::uint16_t targetId) const;
  std::int32_t GetTargetCount() const { return m_targets.GetCount(); }
  // The registered target with the lowest id; null when the map is empty.
  CMsgTarget* GetLowestTarget() const;

  void SetIdleTarget(CMsgTarget* target) { m_idleTarget = target; }
  CMsgTarget* GetIdleTarget() const { return m_idleTarget; }
  // Clears the idle target when it is this target; otherwise nothing changes.
  void ClearIdleTarget(CMsgTarget* target);

  // ---- deadlines ----
  // A target that holds something other sessions wait for on its client's behalf (a write
  // transaction of a repository, between two requests) asks to be woken once that has lasted
  // long enough: its OnDeadline runs when the application's monotonic clock reaches `atMs`,
  // whether or not the client sends anything meanwhile. The transport arms a timer for the
  // earliest deadline after each pass over the connection; an in-process driver calls
  // ServeDeadlines itself. Setting a target's deadline again replaces it; a target that leaves
  // the connection takes its deadline along.
  void SetDeadline(const CMsgTarget* target, std::int64_t atMs);
  void ClearDeadline(const CMsgTarget* target);
  // The earliest deadline; none when no target asked for one.
  std::optional<std::int64_t> GetNextDeadline() const;
  // Runs OnDeadline of every target whose deadline is at or before `nowMs`, in deadline order,
  // each deadline cleared before its target hears of it.
  void ServeDeadlines(std::int64_t nowMs);

  // ---- output ----
  // Appends one frame: the message's length, then its bytes. A message longer than 65535
  // bytes throws EBufferSizeError and appends nothing.
  void SendBuffer(const VCM::CBuffer& message);
  // Sends a message from the connection itself (target id 0).
  void SendFromConnection(std::uint16_t messageId, VCM::CBuffer& message);
  // Sends the next part of a stream as data messages; non-zero while anything was sent, 0 once
  // the stream is exhausted. A stored piece (GetChunk) goes out whole, in chunks; otherwise one
  // Read of up to chunkSize bytes makes one message.
  std::uint32_t SendStream(std::uint16_t targetId, std::uint16_t messageId,
                           VFH::CReadStream& stream, std::uint32_t chunkSize, bool compress);
  // Takes up a pending compression mode, lets the idle target work while the output is at most
  // at fill level 1, hands the output blocks to the sink (none: they stay queued), compacts.
  bool FlushOutput();
  // Lets the idle target continue while the output has room (fill level at most 1).
  void ServeIdleTarget();
  // Hands every output block to the sink (without a sink the compression layer only
  // processes what is pending and the bytes stay queued), then compacts the queue.
  void DrainOutput();
  // The bytes waiting in the output queue and the queues chained to it (the deflated ones).
  std::size_t GetQueuedOutput() const;
  // The bytes waiting in the input queue and the queues chained to it (the inflated ones).
  std::size_t GetQueuedInput() const;
  // Counts an answer of `bytes` about to be built against the memory of all connections
  // (IOutputSink::ReserveOutput); false when the transport has no room for it now: the request
  // is refused instead of built. A connection without a sink always has room.
  bool ReserveOutput(std::size_t bytes);

  void SetOutputSink(IOutputSink* sink) { m_outputSink = sink; }
  VCM::CDataQueue& GetInputQueue() { return m_inputQueue; }
  VCM::CDataQueue& GetOutputQueue() { return m_outputQueue; }
  bool IsOutputCompressed() const { return m_outputCompressed; }
  bool IsInputDecompressed() const { return m_inputDecompressed; }
  void EnableInputDecompression();
  PendingCompression GetPendingCompression() const { return m_pendingCompression; }
  void SetPendingCompression(PendingCompression mode) { m_pendingCompression = mode; }

  // ---- state ----
  CUserContext& GetUserContext() { return m_userContext; }
  const CUserContext& GetUserContext() const { return m_userContext; }
  const std::string& GetAddressText() const { return m_addressText; }
  bool IsCloseRequested() const { return m_closeRequested; }
  void RequestClose() { m_closeRequested = true; }
  std::uint32_t GetLogonAuditSwitch() const { return m_logonAudit; }
  void SetLogonAuditSwitch(std::uint32_t value) { m_logonAudit = value; }
  // The name of the user logged on; CConnection keeps it.
  virtual std::string GetClientUserName() const = 0;

  void CheckInvariants() const;

 private:
  // Writes one data message of n bytes; in place in the output queue's free block when the
  // whole frame fits there and output compression is off.
  void SendDataMessage(std::uint16_t targetId, std::uint16_t messageId, const std::uint8_t* bytes,
                       std::uint32_t n, bool compress);
  // Copies a whole frame into the output queue.
  void WriteFrame(const std::uint8_t* bytes, std::uint32_t n);
  // Tells the sink of the output queue's growth each time it has grown by kOutputReportStep
  // more since the last report (or the last drain).
  void NoteOutputGrowth();

  // An answer being built is reported to the sink in steps of this many bytes.
  static constexpr std::size_t kOutputReportStep = 65536;

  IOutputSink* m_outputSink = nullptr;
  // The queued output at the last report of growth to the sink.
  std::size_t m_reportedOutput = 0;
  VCM::CDataQueue m_inputQueue;
  VCM::CDataQueue m_outputQueue;
  CMap<std::uint16_t, CMsgTarget*> m_targets;
  CMsgTarget* m_idleTarget = nullptr;
  // {target id, deadline} per target that asked for one.
  std::vector<std::pair<std::uint16_t, std::int64_t>> m_deadlines;
  CUserContext m_userContext;
  std::string m_addressText;
  bool m_closeRequested = false;
  std::uint32_t m_logonAudit = 0;
  PendingCompression m_pendingCompression = PendingCompression::kNone;
  bool m_outputCompressed = false;
  bool m_inputDecompressed = false;
};

}  // namespace KORVAN::VSM
