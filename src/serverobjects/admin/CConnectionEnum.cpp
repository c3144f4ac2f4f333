/*
 * Sends the connected-client table as a list, one message per entry, and replies to the request
 * only after the list has gone out. The callback handed to SendPlainList fills one message per
 * call and ends the list by returning false.
 */
#include "serverobjects/admin/CConnectionEnum.h"

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "serverobjects/admin/ServerAdmin.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

namespace {
constexpr std::uint16_t kRequestList = 0;
}  // namespace

CConnectionEnum::CConnectionEnum(VSM::CConnection& connection)
    : CMsgTarget(&connection, VSM::ObjectKind::kConnectionEnum), m_owner(connection) {}

void CConnectionEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (request.GetMessageId() != kRequestList) return;
  // Held by value for the whole call, so the iterator the callback captures stays valid.
  const auto clients = m_owner.GetApplication().GetConnectedClients();
  auto entry = clients.begin();
  ServerAdmin::SendPlainList(*this, [&](VCM::CBuffer& message) {
    if (entry == clients.end()) return false;
    message.WriteString(entry->UserName);
    message.WriteString(entry->Address);
    message.WriteString(entry->Host);
    message.WriteUInt32(entry->LogonTime);
    message.WriteUInt16(entry->Count);
    ++entry;
    return true;
  });
  reply.WriteUInt8(0);
  SendReply(request, reply);
}

}  // namespace KORVAN::VSO
