/*
 * Gives the schema targets their common ground: access to the application and server database
 * through the owning connection, policy tests and events for its user, and the framing of lists
 * and status replies. A derived target supplies SendList, which AnswerList calls before it sends
 * the empty reply.
 */
#include "serverobjects/issue/CIssueSchemaEnum.h"

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "serverobjects/lists/UserTableEdits.h"
#include "vcm/Assert.h"

namespace KORVAN::VSO {

// The connection is kept by reference, so it must outlive the target.
CIssueSchemaEnum::CIssueSchemaEnum(VSM::CConnection& connection, VSM::ObjectKind kind)
    : VSM::CMsgTarget(&connection, kind), m_owner(connection) {}

VSM::CApplication& CIssueSchemaEnum::GetApplication() const { return m_owner.GetApplication(); }

VDB::CDatabase& CIssueSchemaEnum::GetServerDatabase() const {
  // An application without a database is a broken precondition here, not a failure reported to the
  // client as a status.
  VDB::CDatabase* database = GetApplication().GetDatabase();
  VCM_ASSERT(database != nullptr);
  return *database;
}

bool CIssueSchemaEnum::MayAdminister() const { return HasPolicy(kPolicyIssueAdministration); }

// The two zeros ask for the right at server level rather than for one repository.
bool CIssueSchemaEnum::HasPolicy(std::uint32_t policy) const {
  return GetApplication().HasPolicy(policy, m_owner.GetUserContext().GetRecord(), 0, 0);
}

void CIssueSchemaEnum::Report(VSM::TEventRow row, std::string_view p1, std::string_view p2) const {
  GetApplication().ReportEvent(m_owner.GetUserContext().GetRecord().ID, 0, 0, row, p1, p2);
}

void CIssueSchemaEnum::AnswerList(const VCM::CBuffer& request, VCM::CBuffer& reply) {
  SendList();
  SendReply(request, reply);
}

void CIssueSchemaEnum::ReplyStatus(const VCM::CBuffer& request, VCM::CBuffer& reply,
                                   std::uint8_t status) {
  reply.WriteUInt8(status);
  SendReply(request, reply);
}

void CIssueSchemaEnum::SendListBegin() {
  VCM::CBuffer message;
  Send(VSM::TargetMessage::kListBegin, message);
}

void CIssueSchemaEnum::SendListItem(VCM::CBuffer& item) {
  Send(VSM::TargetMessage::kListItem, item);
}

void CIssueSchemaEnum::SendListEnd() {
  VCM::CBuffer message;
  Send(VSM::TargetMessage::kListEnd, message);
}

bool CIssueSchemaEnum::ChangeMember(CArray<std::uint32_t>& list, std::uint32_t member, bool add) {
  return UserTable::ChangeLink(list, member, add);
}

bool CIssueSchemaEnum::ReadById(VDB::CIterator& byId, VDB::TRecordBase& record, bool lock) {
  return byId.GetEqual(record, lock);
}

}  // namespace KORVAN::VSO
