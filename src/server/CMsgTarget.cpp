// CMsgTarget: registration, announcement and sending of message targets.

#include "server/CMsgTarget.h"

#include "server/CConnectBase.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSM {

CMsgTarget::CMsgTarget(CConnectBase* connection, ObjectKind kind) : m_connection(connection) {
  if (m_connection == nullptr) return;
  m_targetId = m_connection->RegisterTarget(this);
  SendCreated(static_cast<std::uint8_t>(kind), m_targetId);
}

CMsgTarget::~CMsgTarget() {
  if (m_targetId == 0 || m_connection == nullptr) return;
  m_connection->ClearIdleTarget(this);
  try {
    VCM::CBuffer message;
    message.WriteUInt16(m_targetId);
    m_connection->SendFromConnection(TargetMessage::kTargetDestroyed, message);
  } catch (const EBaseException&) {
    // The output is broken (its deflate stream failed): the client cannot hear of this target
    // any more, so the connection must end.
    m_connection->RequestClose();
  }
  m_connection->UnregisterTarget(m_targetId);
}

void CMsgTarget::Send(std::uint16_t messageId, VCM::CBuffer& message) {
  if (m_connection == nullptr) return;
  message.SetTargetId(m_targetId);
  message.SetMessageId(messageId);
  m_connection->SendBuffer(message);
}

void CMsgTarget::SendEmpty(std::uint16_t messageId) {
  VCM::CBuffer message;
  Send(messageId, message);
}

void CMsgTarget::SendReply(const VCM::CBuffer& request, VCM::CBuffer& reply) {
  Send(static_cast<std::uint16_t>(request.GetMessageId() | TargetMessage::kReplyFlag), reply);
}

void CMsgTarget::SendCreated(std::uint8_t kind, std::uint16_t targetId) {
  if (m_connection == nullptr) return;
  VCM::CBuffer message;
  message.WriteUInt16(targetId);
  message.WriteUInt8(kind);
  m_connection->SendFromConnection(TargetMessage::kTargetCreated, message);
}

}  // namespace KORVAN::VSM
