// CIssueHistoryEnum: the issue history lists and the late link of an entry to a change (the
// message layouts are in CIssueHistoryEnum.h).

#include "serverobjects/issue/CIssueHistoryEnum.h"

#include <cstdlib>
#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

// A review's history entries: while its property 34464 + i (an associated issue) exists,
// property 10000 + i (u32) names the history entry of that association, when present.
constexpr std::uint16_t kFirstAssociatedEntry = 10000;

// What clients older than 2007.3 get for the completion time: the decimal number the text
// starts with, 0 when it starts with none.
std::uint32_t CompletionNumber(const std::string& text) {
  // "1500 min" gives 1500 and "soon" gives 0. The cast keeps the low 32 bits, so "-1" becomes
  // 4294967295.
  return static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

CIssueHistoryEnum::CIssueHistoryEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kIssueHistoryEnum), m_view(view) {}

void CIssueHistoryEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // The tag is copied into each entry and the end message, which lets the client match them to its
  // request.
  const std::uint32_t tag = request.GetRequestId();
  switch (request.GetMessageId()) {
    case IssueHistoryRequest::kByIssue: {
      const std::uint32_t issueId = request.ReadUInt32();
      // A user without the policy skips the search but still reaches the end message below, so a
      // refused list looks the same as an empty one.
      if (MayUseIssues()) SendByKey(VDB::CIssueHistoryTable::kIndexIssueID, issueId, tag);
      break;
    }
    case IssueHistoryRequest::kByChange: {
      const std::uint32_t changeRef = request.ReadUInt32();
      if (MayUseIssues()) SendByKey(VDB::CIssueHistoryTable::kIndexChangeRef, changeRef, tag);
      break;
    }
    case IssueHistoryRequest::kByWorkspaceChange: {
      const std::uint32_t workspaceChangeId = request.ReadUInt32();
      if (MayUseIssues()) SendByWorkspaceChange(workspaceChangeId, tag);
      break;
    }
    case IssueHistoryRequest::kLinkChange: {
      const std::uint32_t historyId = request.ReadUInt32();
      const std::string changeId = request.ReadString();
      reply.WriteUInt8(LinkChange(historyId, changeId));
      SendReply(request, reply);
      // A link has its own reply with a status byte and must not fall through to the list end
      // below.
      return;
    }
    default: return;
  }
  VCM::CBuffer end;
  end.SetRequestId(tag);
  Send(IssueHistoryMessage::kListEnd, end);
  SendReply(request, reply);
}

bool CIssueHistoryEnum::MayUseIssues() {
  return m_view.HasPolicy(VSM::Policy::kIssueUse, 0);
}

void CIssueHistoryEnum::SendHistoryRecord(const VDB::TIssueHistoryRecord& record) {
  SendEntry(record, 0);
}

void CIssueHistoryEnum::SendEntry(const VDB::TIssueHistoryRecord& record, std::uint32_t tag) {
  VCM::CBuffer message;
  message.SetRequestId(tag);
  message.WriteUInt32(record.ID);
  message.WriteUInt32(record.IssueID);
  message.WriteUInt32(record.ChangeRef);
  message.WriteUInt32(record.ActionID);
  message.WriteUInt32(record.OperatorID);
  message.WriteUInt32(record.UserID);
  message.WriteCompressedBytes(record.RevDelta, false);
  message.WriteString(record.Description);
  const std::string completion = VDB::GetCompletionTime(record);
  // With no client connection to ask, the current text form is used.
  const VSM::CConnection* client = m_view.GetClientConnection();
  if (client == nullptr || client->ClientVersionAtLeast(2007, 3, 0)) {
    message.WriteString(completion);
  } else {
    // The two forms differ in length: "1500" takes 6 bytes as text and 4 as a number. The version
    // test must therefore match what the client expects, or it would misread the time stamp that
    // follows.
    message.WriteUInt32(CompletionNumber(completion));
  }
  VCM::WriteDateTimeToBuffer(record.TimeStamp, message);
  Send(IssueHistoryMessage::kEntry, message);
}

void CIssueHistoryEnum::SendByKey(std::int32_t index, std::uint32_t key, std::uint32_t tag) {
  // Any index other than the IssueID one is treated as the ChangeRef index, so the caller must
  // pass one of these two.
  const bool byIssue = index == VDB::CIssueHistoryTable::kIndexIssueID;
  VDB::CIterator entries(m_view.GetRepository().GetIssueHistoryTable(), index);
  VDB::TIssueHistoryRecord record;
  (byIssue ? record.IssueID : record.ChangeRef) = key;
  CSight sight(m_view);
  // GetNext moves on in index order past the wanted key, so the comparison ends the loop. With
  // IssueIDs 5, 5, 8 and key 5, two entries are considered and the 8 stops it. An entry out of
  // sight is skipped without ending the list.
  for (bool more = entries.GetEqual(record, false, true);
       more && (byIssue ? record.IssueID : record.ChangeRef) == key; more = entries.GetNext(record))
    if (sight.MaySeeIssueEntry(record)) SendEntry(record, tag);
}

void CIssueHistoryEnum::SendByWorkspaceChange(std::uint32_t workspaceChangeId, std::uint32_t tag) {
  VDB::TWSChangeRecord review;
  review.ID = workspaceChangeId;
  {
    CLockProxy proxy(m_view, 0, nullptr);
    // The caller sends the list end after this return too, so an unknown review gives an empty
    // list. The block limits the proxy to this one read.
    if (!proxy.ReadWSChangeById(review, false)) return;
  }
  // A review out of the user's sight has no entries for him, as one that is not there.
  CSight sight(m_view);
  if (!sight.MaySeeWorkspaceChange(review)) return;
  VDB::CIterator entries(m_view.GetRepository().GetIssueHistoryTable(),
                         VDB::CIssueHistoryTable::kIndexID);
  std::uint32_t value = 0;
  // The issue properties are walked without gaps: if those for i = 0, 1 and 3 exist, the loop
  // stops at 2. The sum is tested in 32 bits before the cast, so the property number cannot wrap
  // round to 0. The value read is not used, only its presence.
  for (std::uint32_t i = 0;
       VDB::WSChangeProperty::kFirstIssue + i <= 0xFFFF &&
       review.Props.GetUInt32(static_cast<std::uint16_t>(VDB::WSChangeProperty::kFirstIssue + i),
                              value);
       ++i) {
    std::uint32_t historyId = 0;
    // An association without a history entry is passed over, and the later ones are still looked
    // at.
    if (!review.Props.GetUInt32(static_cast<std::uint16_t>(kFirstAssociatedEntry + i), historyId))
      continue;
    VDB::TIssueHistoryRecord record;
    record.ID = historyId;
    if (entries.GetEqual(record) && sight.MaySeeIssueEntry(record)) SendEntry(record, tag);
  }
}

std::uint8_t CIssueHistoryEnum::LinkChange(std::uint32_t historyId, const std::string& changeId) {
  // Linking rewrites what the history says: an administrator's operation, decided for the
  // whole server, of a user who may use the repository's issues.
  if (!m_view.GetApplication().ResolvePolicyFlag(VSM::Policy::kIssueAdministration,
                                                 m_view.GetUser(), 0, 0) ||
      !MayUseIssues()) {
    m_view.ReportEvent(VSM::Event::W0352, changeId);
    return CReposView::kRefused;
  }
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    // One transaction covers finding the change and rewriting the entry. The early returns below
    // leave it without a commit.
    VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
    VDB::TChangeRecord change;
    // The client names the change by its text ChangeID, but the entry stores the number RefNo, so
    // the change must be found first.
    change.ChangeID = changeId;
    // A change out of the user's sight is linked to nothing, as one that is not there.
    if (!VDB::CIterator(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                        &transaction)
             .GetEqual(change) ||
        !CSight(m_view).MaySeeStream(change.StreamID)) {
      m_view.ReportEvent(VSM::Event::W0350, changeId);
      return CReposView::kFailed;
    }
    VDB::CIterator entries(repository.GetIssueHistoryTable(), VDB::CIssueHistoryTable::kIndexID,
                           &transaction);
    VDB::TIssueHistoryRecord record;
    record.ID = historyId;
    if (!entries.GetEqual(record, true)) {
      m_view.ReportEvent(VSM::Event::W0351, changeId, std::to_string(historyId));
      return CReposView::kFailed;
    }
    // A link the entry already had is replaced; its other fields are written back as read.
    record.ChangeRef = change.RefNo;
    entries.Update(record);
    // The iterator works within the transaction and is closed before the commit.
    entries.Close();
    transaction.Commit();
    return CReposView::kDone;
  } catch (const EBaseException& exception) {
    // The transaction is already destroyed when this handler runs, as it is local to the try
    // block. The client gets status 1 instead of the exception.
    m_view.ReportEvent(VSM::Event::W0349, changeId, exception.GetMessageText());
    return CReposView::kFailed;
  }
}

}  // namespace KORVAN::VSO
