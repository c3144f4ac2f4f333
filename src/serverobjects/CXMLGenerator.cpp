/*
 * Exports repository data as XML to the client in small steps, run while the target is registered
 * as the connection's idle target. One request stores the options, and a later one checks the
 * user's policy, builds a fresh context from them and registers the target. Each call of Continue
 * then generates one step and sends the output once enough has gathered, until completion or a
 * failure ends the run. The context holds a plain pointer to the rights object, which must
 * therefore outlive it.
 */
#include "serverobjects/CXMLGenerator.h"

#include <string>

#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/ObjectKind.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/CXMLData.h"
#include "vcm/EBaseException.h"
#include "xmlexport/CContext.h"
#include "xmlexport/CKorvanGenerator.h"
#include "xmlexport/ExportSteps.h"
#include "xmlexport/IExportRights.h"

namespace KORVAN::VSO {

namespace {

// Clients before this version send an unused word before the issue view id and no option bag.
constexpr std::uint16_t kBagMajor = 2005;
constexpr std::uint8_t kBagMinor = 4;

// Version 2005.3 gives false, while 2005.4 and 2006.0 give true, as the minor number counts only
// within the same major one. Without a connection the newer layout is assumed.
bool SendsOptionBag(const VSM::CConnection* connection) {
  if (connection == nullptr) return true;
  const VSM::CConnection::TClientVersion& version = connection->GetClientVersion();
  return version.Major > kBagMajor || (version.Major == kBagMajor && version.Minor >= kBagMinor);
}

// The session user's rights as the export asks for them.
class CSessionExportRights : public VSX::IExportRights {
 public:
  explicit CSessionExportRights(CReposView& view) : m_view(view), m_sight(view) {}
  bool MaySeeStream(const VDB::TStreamRecord& stream) override {
    return m_sight.MaySeeStream(stream.ID);
  }
  bool MayReadChangeItem(std::uint32_t streamId, const VDB::TChangeItemRecord& item) override {
    return VSO::MayReadChangeItem(m_view, streamId, item, item.FileID);
  }
  bool MayReadChangeText(const VDB::TChangeRecord& change) override {
    return VSO::MayReadSomeItem(m_view, change);
  }
  bool MaySeeItem(const VDB::TStreamDataRecord& item) override { return m_sight.MaySeeItem(item); }
  bool MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry) override {
    return m_sight.MaySeeItemEntry(entry);
  }

 private:
  CReposView& m_view;
  CSight m_sight;
};

}  // namespace

CXMLGenerator::CXMLGenerator(CReposView& view)
    : CMsgTarget(view.GetClientConnection(), VSM::ObjectKind::kXMLGenerator),
      m_view(view),
      m_rights(std::make_unique<CSessionExportRights>(view)) {}

// The connection keeps a pointer to this target for its idle calls, so it must be withdrawn before
// the object goes.
CXMLGenerator::~CXMLGenerator() { StopIdle(); }

void CXMLGenerator::StopIdle() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
}

void CXMLGenerator::OnMessage(VCM::CBuffer& request, VCM::CBuffer& /*reply*/) {
  try {
    switch (request.GetMessageId()) {
      case XMLGeneratorRequest::kOptions: ReadOptions(request); break;
      case XMLGeneratorRequest::kStart: Start(); break;
      case XMLGeneratorRequest::kIgnored: break;
      default: m_view.ReportEvent(VSM::Event::E0252, std::to_string(request.GetMessageId())); break;
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0253, exception.GetMessageText());
  }
}

// Each value is stored as soon as it is read, so a short request keeps those read before it.
void CXMLGenerator::ReadOptions(VCM::CBuffer& request) {
  const bool bag = SendsOptionBag(m_view.GetClientConnection());
  m_schemaLocation = request.ReadString();
  // The unused word must still be consumed, or the view id and the flags would each be read four
  // bytes too early.
  if (!bag) request.ReadUInt32();
  m_issueViewId = request.ReadUInt32();
  m_flags = request.ReadUInt32();
  if (bag) request.ReadPropertyList(m_options);
}

// Uses the options stored last, so they must arrive before this request. A refusal leaves before
// any state changes; otherwise a running export is dropped and replaced.
void CXMLGenerator::Start() {
  if (!m_view.HasPolicy(kPolicyReports, 0)) {
    m_view.ReportEvent(VSM::Event::W0438);
    SendFailed();
    return;
  }
  if (m_generator == nullptr) m_generator = std::make_unique<VSX::CKorvanGenerator>();
  // Each export asks afresh: the lists may have changed since the last one.
  m_context.reset();
  // Replaced only after the old context is gone, since that context points to the old rights.
  m_rights = std::make_unique<CSessionExportRights>(m_view);
  auto context = std::make_unique<VSX::CContext>(m_view.GetRepository(), m_schemaLocation,
                                                 m_issueViewId, m_flags, m_options, m_rights.get());
  // Stored only once fully built: if the constructor throws, m_context stays null and the target
  // is not registered here.
  m_context = std::move(context);
  if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
}

void CXMLGenerator::SendFailed() {
  VCM::CBuffer message;
  Send(XMLGeneratorMessage::kFailed, message);
}

// Returns true while more steps remain and false when the target has nothing left to do.
bool CXMLGenerator::Continue() {
  if (m_context != nullptr) {
    try {
      VCM::CXMLData& output = m_context->GetOutput();
      if (m_context->GetStep() <= VSX::Step::kRootEnd) {
        m_generator->Generate(*m_context);
        // A stored text that is not UTF-8 went out mended; the export goes on.
        for (const VCM::CXMLData::TReplacedText& text : output.TakeReplacedTexts())
          m_view.ReportEvent(VSM::Event::W0463, text.Element, text.ItemId);
        // Smaller output stays in the buffer and goes out with a later step's.
        if (output.GetLength() > kChunkThreshold) {
          Send(XMLGeneratorMessage::kChunk, output);
          // Only the bytes go; the writer's element depth stays.
          static_cast<VCM::CBuffer&>(output) = VCM::CBuffer();
        }
        return true;
      }
      // Past the last step the remainder is sent whatever its size. The output belongs to the
      // context, so the reset has to come after the send.
      Send(XMLGeneratorMessage::kChunk, output);
      m_context.reset();
      VCM::CBuffer complete;
      Send(XMLGeneratorMessage::kComplete, complete);
    } catch (const EBaseException& exception) {
      m_view.ReportEvent(VSM::Event::E0254, exception.GetMessageText());
      SendFailed();
    }
  }
  StopIdle();
  return false;
}

}  // namespace KORVAN::VSO
