#include "serverobjects/admin/CConnectionEnum.h"

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

namespace {
constexpr std::uint16_t kRequestList = 0;
}  // namespace

CConnectionEnum::CConnectionEnum(VSM::CConnection& connection)
    : CMsgTarget(&connection, VSM::ObjectKind::kConnectionEnum), m_owner(connection) {}

void CConnectionEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (request.GetMessageId() != kRequestList) return;
  VCM::CBuffer message;
  Send(VSM::TargetMessage::kListBegin, message);
  for (const auto& entry : m_owner.GetApplication().GetConnectedClients()) {
    message = VCM::CBuffer();
    message.WriteString(entry.UserName);
    message.WriteString(entry.Address);
    message.WriteString(entry.Host);
    message.WriteUInt32(entry.LogonTime);
    message.WriteUInt16(entry.Count);
    Send(VSM::TargetMessage::kListItem, message);
  }
  message = VCM::CBuffer();
  Send(VSM::TargetMessage::kListEnd, message);
  reply.WriteUInt8(0);
  SendReply(request, reply);
}

}  // namespace KORVAN::VSO
