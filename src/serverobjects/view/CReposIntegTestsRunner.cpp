#include "serverobjects/view/CReposIntegTestsRunner.h"

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO {

CReposIntegTestsRunner::CReposIntegTestsRunner(VDB::CDatabase& repository, VDB::CDatabase* server,
                                               CReposView& view, std::uint16_t messageId)
    : CReposIntegTests(repository, server), m_view(view), m_messageId(messageId) {}

void CReposIntegTestsRunner::WriteLine(const std::string& line, bool /*error*/) {
  // The base counts error lines; the client tells them apart by their text. Out of sight by
  // right (SightException::kIntegrityCheck, CSight.h): a line names what it found damaged, in
  // whatever stream or folder it lies.
  VCM::CBuffer message;
  message.WriteString(line);
  m_view.Send(m_messageId, message);
}

void CReposIntegTestsRunner::Answer(CReposView& view, VCM::CBuffer& reply) {
  if (!view.HasPolicy(kBackupAdministrationPolicy, 0)) {
    view.ReportEvent(VSM::Event::W0510);
    reply.WriteUInt8(kDenied);
    return;
  }
  CReposIntegTestsRunner runner(*view.GetRepository().GetDatabase(),
                                view.GetApplication().GetDatabase(), view);
  runner.Run();
  reply.WriteUInt8(kRan);
  reply.WriteUInt32(static_cast<std::uint32_t>(runner.ErrorCount));
}

}  // namespace KORVAN::VSO
