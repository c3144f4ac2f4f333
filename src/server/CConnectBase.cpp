// CConnectBase: frames, target registry, stream data and the in-process flush.

#include "server/CConnectBase.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "streams/CReadStream.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VSM {

namespace {

constexpr int kIdleWorkMaxFillLevel = 1;

void PutUInt16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The header of a data message: frame length, request tag 0, target id, message id, word n.
void PutDataHeader(std::uint8_t* at, std::uint16_t targetId, std::uint16_t messageId,
                   std::uint32_t n) {
  PutUInt16(at + Frame::kLengthOffset, Frame::kDataBytesOffset - Frame::kMessageOffset + n);
  std::memset(at + Frame::kMessageOffset, 0, 4);
  PutUInt16(at + Frame::kMessageOffset + VCM::MessageHeader::kTargetIdOffset, targetId);
  PutUInt16(at + Frame::kMessageOffset + VCM::MessageHeader::kMessageIdOffset, messageId);
  PutUInt16(at + Frame::kDataWordOffset, n);
}

// The bytes unread in a queue and the queues chained to it.
std::size_t UnreadInChain(const VCM::CDataQueue& first) {
  std::size_t unread = 0;
  for (const VCM::CDataQueue* queue = &first; queue != nullptr; queue = queue->GetChainedQueue())
    unread += queue->GetUnreadCount();
  return unread;
}

}  // namespace

CConnectBase::CConnectBase(std::string addressText) : m_addressText(std::move(addressText)) {}

CConnectBase::~CConnectBase() {
  // The connection deletes its targets before the base goes; one left here would point at a
  // connection that no longer exists.
  VCM_ASSERT(m_targets.IsEmpty());
}

std::uint16_t CConnectBase::ChooseTargetId(std::uint16_t start) const {
  std::uint16_t id = start == 0 ? 1 : start;
  for (std::uint32_t tried = 0; tried < 0xFFFF; ++tried) {
    if (m_targets.Find(id) == nullptr) return id;
    id = id == 0xFFFF ? 1 : static_cast<std::uint16_t>(id + 1);
  }
  throw ETargetIdsExhausted();
}

std::uint16_t CConnectBase::RegisterTarget(CMsgTarget* target) {
  VCM_ASSERT(target != nullptr && target != this);
  return RegisterTargetFrom(static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(target)),
                            target);
}

std::uint16_t CConnectBase::RegisterTargetFrom(std::uint16_t start, CMsgTarget* target) {
  const std::uint16_t id = ChooseTargetId(start);
  m_targets.SetAt(id, target);
  return id;
}

void CConnectBase::UnregisterTarget(std::uint16_t targetId) {
  std::erase_if(m_deadlines, [targetId](const auto& entry) { return entry.first == targetId; });
  m_targets.RemoveKey(targetId);
}

void CConnectBase::SetDeadline(const CMsgTarget* target, std::int64_t atMs) {
  VCM_ASSERT(target != nullptr && FindTarget(target->GetTargetId()) == target);
  ClearDeadline(target);
  m_deadlines.emplace_back(target->GetTargetId(), atMs);
}

void CConnectBase::ClearDeadline(const CMsgTarget* target) {
  const std::uint16_t id = target->GetTargetId();
  std::erase_if(m_deadlines, [id](const auto& entry) { return entry.first == id; });
}

std::optional<std::int64_t> CConnectBase::GetNextDeadline() const {
  std::optional<std::int64_t> next;
  for (const auto& [id, at] : m_deadlines)
    if (!next || at < *next) next = at;
  return next;
}

void CConnectBase::ServeDeadlines(std::int64_t nowMs) {
  // The due ones are taken out first: a target woken may set a new deadline, or end another.
  std::vector<std::pair<std::int64_t, std::uint16_t>> due;
  for (const auto& [id, at] : m_deadlines)
    if (at <= nowMs) due.emplace_back(at, id);
  std::sort(due.begin(), due.end());
  std::erase_if(m_deadlines, [nowMs](const auto& entry) { return entry.second <= nowMs; });
  for (const auto& [at, id] : due)
    if (CMsgTarget* target = FindTarget(id)) target->OnDeadline();
}

CMsgTarget* CConnectBase::FindTarget(std::uint16_t targetId) const {
  CMsgTarget* const* target = m_targets.Find(targetId);
  return target != nullptr ? *target : nullptr;
}

CMsgTarget* CConnectBase::GetLowestTarget() const {
  return m_targets.IsEmpty() ? nullptr : m_targets.GetValueAt(0);
}

void CConnectBase::ClearIdleTarget(CMsgTarget* target) {
  if (m_idleTarget == target) m_idleTarget = nullptr;
}

void CConnectBase::WriteFrame(const std::uint8_t* bytes, std::uint32_t n) {
  // Only when the storage cannot grow within 32 bits; the connection is unusable then.
  if (!m_outputQueue.Write(bytes, n)) {
    RequestClose();
    throw VCM::EBufferSizeError();
  }
  NoteOutputGrowth();
}

void CConnectBase::NoteOutputGrowth() {
  if (m_outputSink == nullptr) return;
  const std::size_t queued = GetQueuedOutput();
  if (queued < m_reportedOutput + kOutputReportStep) return;
  m_reportedOutput = queued;
  m_outputSink->OnOutputGrown(queued);
}

std::size_t CConnectBase::GetQueuedOutput() const { return UnreadInChain(m_outputQueue); }

std::size_t CConnectBase::GetQueuedInput() const { return UnreadInChain(m_inputQueue); }

bool CConnectBase::ReserveOutput(std::size_t bytes) {
  return m_outputSink == nullptr || m_outputSink->ReserveOutput(bytes);
}

void CConnectBase::SendBuffer(const VCM::CBuffer& message) {
  const auto length = static_cast<std::uint32_t>(message.GetLength());
  // The 16-bit frame length cannot describe a longer message: refuse it whole rather than
  // put an inconsistent frame on the wire.
  if (length > Frame::kMaxMessageLength) throw VCM::EBufferSizeError();
  std::vector<std::uint8_t> frame(Frame::kLengthSize + length);
  PutUInt16(frame.data(), length);
  std::memcpy(frame.data() + Frame::kLengthSize, message.GetData(), length);
  WriteFrame(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

void CConnectBase::SendFromConnection(std::uint16_t messageId, VCM::CBuffer& message) {
  message.SetTargetId(0);
  message.SetMessageId(messageId);
  SendBuffer(message);
}

void CConnectBase::SendDataMessage(std::uint16_t targetId, std::uint16_t messageId,
                                   const std::uint8_t* bytes, std::uint32_t n, bool compress) {
  if (compress) {
    VCM::CBuffer message;
    VCM::CByteBuffer field;
    field.Attach(bytes, n);
    message.WriteCompressedBytes(field, true);
    message.SetTargetId(targetId);
    message.SetMessageId(messageId);
    SendBuffer(message);
    return;
  }
  const std::uint32_t frameSize = Frame::kDataBytesOffset + n;
  std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  if (!m_outputCompressed && m_outputQueue.GetWriteBlock(block, size) && size >= frameSize) {
    PutDataHeader(block, targetId, messageId, n);
    std::memcpy(block + Frame::kDataBytesOffset, bytes, n);
    m_outputQueue.CommitWrite(frameSize);
    NoteOutputGrowth();
    return;
  }
  if (block != nullptr) m_outputQueue.CommitWrite(0);
  std::vector<std::uint8_t> frame(frameSize);
  PutDataHeader(frame.data(), targetId, messageId, n);
  std::memcpy(frame.data() + Frame::kDataBytesOffset, bytes, n);
  WriteFrame(frame.data(), frameSize);
}

std::uint32_t CConnectBase::SendStream(std::uint16_t targetId, std::uint16_t messageId,
                                       VFH::CReadStream& stream, std::uint32_t chunkSize,
                                       bool compress) {
  VCM_ASSERT(chunkSize > 0 && chunkSize <= Frame::kMaxChunkSize);
  const std::uint8_t* piece = nullptr;
  std::uint32_t pieceLength = 0;
  if (stream.GetChunk(piece, pieceLength)) {
    for (std::uint32_t offset = 0; offset < pieceLength;) {
      const std::uint32_t n = std::min(chunkSize, pieceLength - offset);
      SendDataMessage(targetId, messageId, piece + offset, n, compress);
      offset += n;
    }
    return pieceLength > 0 ? pieceLength : 1;
  }

  // Read straight into the queue's free block when the frame fits there.
  const std::uint32_t frameSize = Frame::kDataBytesOffset + chunkSize;
  std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  if (!compress && !m_outputCompressed && m_outputQueue.GetWriteBlock(block, size) &&
      size >= frameSize) {
    std::uint32_t n = 0;
    try {
      n = stream.Read(block + Frame::kDataBytesOffset, chunkSize);
    } catch (const EBaseException&) {
      m_outputQueue.CommitWrite(0);
      throw;
    }
    if (n > 0) PutDataHeader(block, targetId, messageId, n);
    m_outputQueue.CommitWrite(n > 0 ? Frame::kDataBytesOffset + n : 0);
    NoteOutputGrowth();
    return n;
  }
  if (block != nullptr) m_outputQueue.CommitWrite(0);
  std::vector<std::uint8_t> bytes(chunkSize);
  const std::uint32_t n = stream.Read(bytes.data(), chunkSize);
  if (n > 0) SendDataMessage(targetId, messageId, bytes.data(), n, compress);
  return n;
}

void CConnectBase::ServeIdleTarget() {
  while (m_outputQueue.GetFillLevel() <= kIdleWorkMaxFillLevel && m_idleTarget != nullptr &&
         m_idleTarget->Continue()) {
  }
}

bool CConnectBase::FlushOutput() {
  if (m_pendingCompression != PendingCompression::kNone) {
    const bool syncFlush = m_pendingCompression == PendingCompression::kSyncFlush;
    m_pendingCompression = PendingCompression::kNone;
    if (!m_outputCompressed) {
      // Message 17 goes out before deflate starts, so the client reads it as it is and knows
      // that every byte after it is deflated.
      VCM::CBuffer message;
      SendFromConnection(kMsgOutputCompressed, message);
      m_outputQueue.EnableCompression(syncFlush);
      m_outputCompressed = true;
    }
  }
  ServeIdleTarget();
  DrainOutput();
  return true;
}

void CConnectBase::DrainOutput() {
  // Reading a block makes the compression layer process what is pending. Without a sink (a
  // connection without a socket) the bytes stay queued for whoever reads the queue.
  const std::uint8_t* block = nullptr;
  std::uint32_t size = 0;
  if (m_outputSink == nullptr) {
    m_outputQueue.GetReadBlock(block, size);
  } else {
    while (m_outputQueue.GetReadBlock(block, size)) {
      m_outputSink->OnOutputBlock(block, size);
      m_outputQueue.CommitRead(size);
    }
    m_reportedOutput = 0;
  }
  // The fill level follows the write position until the queue is compacted: a drained queue
  // left uncompacted would look full to the idle target, which then never goes on.
  m_outputQueue.Compact();
}

void CConnectBase::EnableInputDecompression() {
  if (m_inputDecompressed) return;
  m_inputQueue.EnableDecompression();
  m_inputDecompressed = true;
}

void CConnectBase::CheckInvariants() const {
  for (std::int32_t i = 0; i < m_targets.GetCount(); ++i) {
    const std::uint16_t id = m_targets.GetKeyAt(i);
    const CMsgTarget* target = m_targets.GetValueAt(i);
    VCM_ASSERT(id != 0 && target != nullptr && target->GetTargetId() == id);
    VCM_ASSERT(target->GetConnection() == this);
  }
  VCM_ASSERT(m_idleTarget == nullptr || m_idleTarget == this ||
             FindTarget(m_idleTarget->GetTargetId()) == m_idleTarget);
  VCM_ASSERT(!m_outputCompressed || m_pendingCompression == PendingCompression::kNone);
  for (std::size_t i = 0; i < m_deadlines.size(); ++i) {
    VCM_ASSERT(FindTarget(m_deadlines[i].first) != nullptr);
    for (std::size_t j = i + 1; j < m_deadlines.size(); ++j)
      VCM_ASSERT(m_deadlines[i].first != m_deadlines[j].first);
  }
}

}  // namespace KORVAN::VSM
