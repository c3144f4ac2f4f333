/*
 * Sends a client the registered plug-in tasks in one pass, each copied from the application into a
 * message of its own. After that the object only waits for kClose, on which OnMessage deletes it
 * without writing a reply.
 */
#include "serverobjects/lists/CPluginEnum.h"

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

CPluginEnum::CPluginEnum(VSM::CConnection& connection)
    : CMsgTarget(&connection, VSM::ObjectKind::kPluginEnum), m_owner(connection) {}

void CPluginEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& /*reply*/) {
  if (request.GetMessageId() != PluginList::kClose) return;
  // The connection's registry loses the target with it; nothing may touch it after this.
  delete this;
}

bool CPluginEnum::SendPluginList() {
  SendEmpty(PluginList::kBegin);
  VSM::CApplication& application = m_owner.GetApplication();
  VSM::CApplication::TPluginTask task;
  // The loop ends at the first number GetPluginTask turns down; with no tasks, only kBegin is
  // sent.
  for (std::int32_t number = 1; application.GetPluginTask(number, task); ++number) {
    VCM::CBuffer message;
    message.WriteUInt32(static_cast<std::uint32_t>(number));
    message.WriteString(task.Text1);
    message.WriteString(task.Text2);
    message.WriteString(task.Text3);
    message.WriteUInt16(static_cast<std::uint16_t>(task.State));
    message.WriteUInt16(static_cast<std::uint16_t>(task.Value));
    Send(PluginList::kTask, message);
  }
  return false;
}

}  // namespace KORVAN::VSO
