#pragma once
// CMsgTarget: the base of everything a client addresses on a connection (the connection
// itself, repository views, lists, submit and merge states, ...). A target registered with a
// connection has a 16-bit id unique within it; the client addresses the target by that id in
// the MessageHeader of its requests, and the connection hands each such request to OnMessage.
//
// Messages that belong to targets as such; they always travel with target id 0 (the
// connection), whatever target they describe. Bodies big-endian:
//
//   MESSAGE  OFFSET SIZE DESCRIPTION
//   6          0     2  target id            a target was created for the client
//              2     1  ObjectKind
//   7          0     2  target id            a target was destroyed; its id may be reused
//
// Reply convention: a target answers a request with the request's message id | 0x8000 and its
// own target id. A request that creates or opens a target answers {uint8 0, uint16 new id},
// after the new target has announced itself with message 6. A request that succeeds or fails
// as a whole answers one status byte. Lists go out with the sender's target id as message 0
// (begin), one message 1 per item and message 2 (end).
//
// Lifecycle: construction with a connection registers the target (id != 0) and sends message
// 6; destruction sends message 7 and removes the id. A target without a connection has id 0,
// sends nothing and touches no map. All of this runs on the thread that holds the owning
// connection, so targets take no lock of their own.

#include <cstdint>

#include "server/ObjectKind.h"

namespace KORVAN::VCM {
class CBuffer;
}

namespace KORVAN::VSM {

class CConnectBase;

namespace TargetMessage {
inline constexpr std::uint16_t kListBegin = 0;
inline constexpr std::uint16_t kListItem = 1;
inline constexpr std::uint16_t kListEnd = 2;
inline constexpr std::uint16_t kTargetCreated = 6;
inline constexpr std::uint16_t kTargetDestroyed = 7;
// Set in the message id of a reply.
inline constexpr std::uint16_t kReplyFlag = 0x8000;
}  // namespace TargetMessage

class CMsgTarget {
 public:
  CMsgTarget(const CMsgTarget&) = delete;
  CMsgTarget& operator=(const CMsgTarget&) = delete;
  // Sends message 7 and leaves the connection's target map when the id is not 0.
  virtual ~CMsgTarget();

  // Handles one request addressed to this target. The request's read position is just after
  // its header; the reply is an empty message buffer that the handler fills and sends itself.
  virtual void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) = 0;
  // One more step of pending work; false when nothing is pending.
  virtual bool Continue() { return false; }
  // The deadline the target asked its connection for (CConnectBase::SetDeadline) has come; the
  // connection has cleared it.
  virtual void OnDeadline() {}

  std::uint16_t GetTargetId() const { return m_targetId; }
  CConnectBase* GetConnection() const { return m_connection; }

  // Stamps this target's id and the message id into the buffer's header and queues it as one
  // frame on the connection's output. Dropped silently without a connection. A message longer
  // than 65535 bytes throws EBufferSizeError and queues nothing.
  void Send(std::uint16_t messageId, VCM::CBuffer& message);
  // Sends a message without a body (a list's begin and end, and the like).
  void SendEmpty(std::uint16_t messageId);
  // Sends the reply to a request: the request's message id with the reply flag.
  void SendReply(const VCM::CBuffer& request, VCM::CBuffer& reply);
  // Sends message 6 {id, kind} through the connection (target id 0).
  void SendCreated(std::uint8_t kind, std::uint16_t targetId);

 protected:
  // A target without a connection, or the connection object itself (which sets itself as
  // owner later and keeps id 0).
  CMsgTarget() = default;
  // Registers with the connection and announces the target; a null connection gives id 0.
  CMsgTarget(CConnectBase* connection, ObjectKind kind);

  void SetConnection(CConnectBase* connection) { m_connection = connection; }

 private:
  CConnectBase* m_connection = nullptr;
  std::uint16_t m_targetId = 0;
};

}  // namespace KORVAN::VSM
