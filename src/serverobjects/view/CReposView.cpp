// CReposView: construction and destruction, the stream list target, the pending data transfer,
// event reporting and policy checks.

#include "serverobjects/view/CReposView.h"

#include <memory>
#include <string>
#include <utility>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSO {

namespace {

// Policy 13: the user may submit, and gets the stream list with a new view.

const VDB::TUserRecord& NoUser() {
  static const VDB::TUserRecord empty;
  return empty;
}

}  // namespace

CReposView::CReposView(VSM::CConnection* connection, VSM::CRepository& repository)
    : CMsgTarget(connection, VSM::ObjectKind::kReposView),
      m_clientConnection(connection),
      m_repository(repository) {
  if (connection != nullptr && HasPolicy(VSM::Policy::kDeveloperUser, 0)) OpenStreamList();
}

CReposView::~CReposView() = default;

VSM::CApplication& CReposView::GetApplication() const { return m_repository.GetApplication(); }

const VDB::TUserRecord& CReposView::GetUser() const {
  return m_clientConnection != nullptr ? m_clientConnection->GetUserContext().GetRecord()
                                       : NoUser();
}

CStreamEnum& CReposView::OpenStreamList() {
  if (m_streamList == nullptr) {
    // A list that fails takes its target with it: no target is left behind that has not sent
    // its list, and a later request makes a new one.
    auto streamList = std::make_unique<CStreamEnum>(m_clientConnection, *this);
    streamList->SendStreamList();
    // Owned by the connection's registry from here on.
    m_streamList = streamList.release();
  }
  return *m_streamList;
}

// ---- pending data ----------------------------------------------------------------------------

void CReposView::SetPendingData(std::unique_ptr<VFH::CReadStream> stream, bool singleBlock) {
  m_pendingData = std::move(stream);
  m_singleBlock = singleBlock;
  if (m_clientConnection != nullptr) m_clientConnection->SetIdleTarget(this);
}

bool CReposView::Continue() {
  try {
    if (m_pendingData != nullptr && m_clientConnection != nullptr &&
        m_clientConnection->SendStream(GetTargetId(), ReposViewMessage::kData, *m_pendingData,
                                       kDataChunkSize, false) != 0 &&
        !m_singleBlock)
      return true;
    m_pendingData.reset();
    EndDataTransfer();
  } catch (const EBaseException& exception) {
    // A failure inside SendStream leaves the stream as it was; the transfer ends all the same.
    ReportEvent(VSM::Event::E0357, exception.GetMessageText());
    EndDataTransfer();
  }
  return false;
}

void CReposView::EndDataTransfer() {
  // First, so that an output that cannot take message 2 does not call this view again.
  if (m_clientConnection != nullptr) m_clientConnection->ClearIdleTarget(this);
  VCM::CBuffer end;
  Send(ReposViewMessage::kDataEnd, end);
}

// ---- events and policies ---------------------------------------------------------------------

void CReposView::ReportEvent(VSM::TEventRow row, std::string_view p1, std::string_view p2,
                             std::string_view p3, std::string_view p4) {
  GetApplication().ReportEvent(GetUser().ID, m_repository.GetId(), m_clientId, row, p1, p2, p3, p4);
}

bool CReposView::HasPolicy(std::uint32_t policy, std::uint32_t streamId) {
  return GetApplication().HasPolicy(policy, GetUser(), m_repository.GetId(), streamId);
}

std::string CReposView::GetPolicyValue(std::uint32_t policy, std::uint32_t streamId) {
  return GetApplication().GetPolicyValue(policy, GetUser(), m_repository.GetId(), streamId);
}

// ---- MIME sync level -------------------------------------------------------------------------

std::uint16_t CReposView::GetMIMESyncLevel() {
  try {
    VDB::CIterator iterator(GetApplication().GetServerConfigTable(),
                            VDB::CServerConfigTable::kIndexID);
    VDB::TServerConfigRecord record;
    if (!iterator.GetFirst(record)) {
      ReportEvent(VSM::Event::E0324);
      return 0;
    }
    std::uint16_t level = 0;
    return record.Props.GetUInt16(0, level) ? level : 0;
  } catch (const EBaseException& exception) {
    ReportEvent(VSM::Event::E0325, exception.GetMessageText());
    return 0;
  }
}

}  // namespace KORVAN::VSO
