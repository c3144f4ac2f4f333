/*
 * Lists and replaces the issue permission entries of one stream. A list sends the stream's own
 * entries and then the inherited ones through a single iterator, which FirstOfStream positions
 * anew at each step. A replace deletes the old entries and adds the sent ones in one transaction,
 * after a policy test on the stream. Both directions ask ClientHasFlags, because the flag bytes of
 * an entry depend on the client version and the two layouts must agree.
 */
#include "serverobjects/issue/CIssuePermissionEnum.h"

#include "repository/CRepository.h"
#include "repository/CVisitedStreams.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

using VDB::TIssuePermissionRecord;

constexpr std::uint32_t kIssuePermissionTimeoutMs = 60000;
constexpr std::uint16_t kIssuePermissionFlagItem0 = 0;
constexpr std::uint16_t kIssuePermissionFlagItem1 = 1;

// Positions the iterator at the first entry of the stream; false when it has none.
bool FirstOfStream(VDB::CIterator& permissions, std::uint32_t streamId,
                   TIssuePermissionRecord& record, bool lock = false) {
  // UserID 0 sorts ahead of the stream's entries, so the search starts at its front. It can land
  // on a record of another stream, hence the second look at StreamID; after false the record must
  // not be used.
  record.StreamID = streamId;
  record.UserID = 0;
  return permissions.GetEqual(record, lock, true) && record.StreamID == streamId;
}

}  // namespace

CIssuePermissionEnum::CIssuePermissionEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kIssuePermissionEnum), m_view(view) {}

void CIssuePermissionEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case IssuePermissionRequest::kList: SendPermissions(request.ReadUInt32()); return;
    case IssuePermissionRequest::kReplace:
      reply.WriteUInt8(ReplacePermissions(request));
      SendReply(request, reply);
      return;
    default: return;
  }
}

// Without a client connection the answer is false, which selects the short entry without flag
// bytes.
bool CIssuePermissionEnum::ClientHasFlags() const {
  const VSM::CConnection* client = m_view.GetClientConnection();
  return client != nullptr && client->ClientVersionAtLeast(2004, 4, 0);
}

void CIssuePermissionEnum::SendStreamEntries(VDB::CIterator& permissions, std::uint32_t streamId,
                                             std::uint16_t messageId, VCM::CBuffer& message) {
  const bool flags = ClientHasFlags();
  TIssuePermissionRecord record;
  for (bool more = FirstOfStream(permissions, streamId, record);
       more && record.StreamID == streamId; more = permissions.GetNext(record)) {
    // The caller's buffer is reused, so it is emptied first; otherwise a message would also carry
    // the entries before it.
    message = VCM::CBuffer();
    message.WriteUInt32(record.UserID);
    message.WriteUInt16(static_cast<std::uint16_t>(record.TypeIDs.GetCount()));
    for (std::uint32_t typeId : record.TypeIDs) message.WriteUInt32(typeId);
    if (flags) {
      message.WriteUInt8(VDB::GetFlagProperty(record.Properties, kIssuePermissionFlagItem0, true));
      message.WriteUInt8(VDB::GetFlagProperty(record.Properties, kIssuePermissionFlagItem1, true));
    }
    Send(messageId, message);
  }
}

// Climbs ParentID and probes each ancestor for an entry. With parents 9 to 5 to 2 and entries at 2
// but not at 5, stream 9 gives 2. The probes move the iterator, so the caller has to position it
// again.
std::uint32_t CIssuePermissionEnum::FindInheritedStream(std::uint32_t streamId,
                                                        VDB::CIterator& permissions) {
  CVisitedStreams passed;
  passed.Enter(streamId);
  for (std::uint32_t current = streamId;;) {
    VDB::TStreamRecord stream;
    if (!m_view.GetRepository().FindStream(current, stream)) return 0;
    const std::uint32_t parent = stream.ParentID;
    // A ParentID loop ends the walk as a missing stream does.
    if (parent == 0 || !passed.Enter(parent)) return 0;
    TIssuePermissionRecord record;
    if (FirstOfStream(permissions, parent, record)) return parent;
    current = parent;
  }
}

void CIssuePermissionEnum::SendPermissions(std::uint32_t streamId) {
  VDB::CIterator permissions(m_view.GetRepository().GetIssuePermissionTable(), 0);
  VCM::CBuffer message;
  Send(IssuePermissionMessage::kBegin, message);
  SendStreamEntries(permissions, streamId, IssuePermissionMessage::kOwn, message);
  // Stream 0 holds the repository-wide entries that the search falls back to, so it has nothing to
  // inherit itself.
  if (streamId != 0)
    SendStreamEntries(permissions, FindInheritedStream(streamId, permissions),
                      IssuePermissionMessage::kInherited, message);
  message = VCM::CBuffer();
  Send(IssuePermissionMessage::kEnd, message);
}

std::uint8_t CIssuePermissionEnum::ReplacePermissions(VCM::CBuffer& request) {
  // The request is read inside the try as well, so an EBaseException from reading it also ends as
  // status kFailed.
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssuePermissionTimeoutMs);
    VDB::CIterator permissions(m_view.GetRepository().GetIssuePermissionTable(), 0, &transaction);
    const std::uint32_t streamId = request.ReadUInt32();
    if (!m_view.HasPolicy(VSM::Policy::kRepositoryAdministration, streamId)) {
      m_view.ReportEvent(VSM::Event::W0295);
      return EnumStatus::kRefused;
    }
    // Each pass searches from the front again, because the entry just found is deleted. When the
    // request then brings 0 entries, the stream is left with none and later lists show only what
    // it inherits.
    TIssuePermissionRecord record;
    while (FirstOfStream(permissions, streamId, record, true)) permissions.Delete(record);
    const bool flags = ClientHasFlags();
    // An entry: u32 user, u16 type count, the types, the two flag bytes (when sent).
    const std::uint16_t count = request.ReadUInt16Count(flags ? 8 : 6);
    for (std::uint16_t i = 0; i < count; ++i) {
      TIssuePermissionRecord entry;
      entry.StreamID = streamId;
      entry.UserID = request.ReadUInt32();
      const std::uint16_t types = request.ReadUInt16Count(VCM::MessageField::kUInt32Size);
      for (std::uint16_t t = 0; t < types; ++t) entry.TypeIDs.Add(request.ReadUInt32());
      if (flags) {
        VDB::SetFlagProperty(entry.Properties, kIssuePermissionFlagItem0, request.ReadUInt8() != 0);
        VDB::SetFlagProperty(entry.Properties, kIssuePermissionFlagItem1, request.ReadUInt8() != 0);
      }
      permissions.Add(entry);
    }
    permissions.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException&) {
    // The transaction is dropped: the stream keeps its old entries.
    m_view.ReportEvent(VSM::Event::E0073);
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
