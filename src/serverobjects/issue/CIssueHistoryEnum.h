#pragma once
// CIssueHistoryEnum (ObjectKind 21): the history of the issues of one repository, one entry per
// action performed on an issue. The repository view makes one per view (request 10) and hands it
// every entry an issue action of the view writes, which goes to the client at once.
//
// Message 0, one history entry (integers big-endian, text = u16 byte count + UTF-8):
//   OFFSET SIZE DESCRIPTION
//      0     4  ID
//      4     4  IssueID
//      8     4  ChangeRef: RefNo of the linked change, 0 when none
//     12     4  ActionID
//     16     4  OperatorID: who performed the action
//     20     4  UserID: the issue's user after the action
//     24   2+n  RevDelta: u16 word with bit 15 clear (never compressed), then the bytes
//      .   2+n  Description
//      .   2+n  completion time as text; clients older than 2007.3 get a u32 instead: the
//               decimal number the text starts with, 0 when it starts with none
//      .    14  TimeStamp (PackedDateTime)
// Message 1 (empty) ends a list.
//
// Requests (the message id is the code):
//   0  u32 IssueID             the issue's entries       } each entry as message 0, then
//   1  u32 ChangeRef           the change's entries      } message 1, both with the request's
//   2  u32 workspace change    the review's entries      } tag, then an empty reply
//   3  u32 entry ID, text ChangeID: link the entry to the change | reply: u8 0 done, 1 failed,
//      4 refused (policy 8 "Issue Administration" lacking at server level)
// Every code needs policy 9 "Issue Use" in the repository, as the issues and their attachments
// do: without it the lists are empty and a link is refused. An entry that names a change out of
// the user's sight (its stream out of sight, CSight) is left out of every list, a review out of
// his sight lists nothing, and a link to such a change fails as one to a missing change.
// Any other request is ignored without reply. The target has no state between requests.

#include <cstdint>
#include <string>

#include "server/CMsgTarget.h"

namespace KORVAN::VDB {
struct TIssueHistoryRecord;
}

namespace KORVAN::VSO {

class CReposView;

namespace IssueHistoryRequest {
inline constexpr std::uint16_t kByIssue = 0;
inline constexpr std::uint16_t kByChange = 1;
inline constexpr std::uint16_t kByWorkspaceChange = 2;
inline constexpr std::uint16_t kLinkChange = 3;
}  // namespace IssueHistoryRequest

namespace IssueHistoryMessage {
inline constexpr std::uint16_t kEntry = 0;
inline constexpr std::uint16_t kListEnd = 1;
}  // namespace IssueHistoryMessage

class CIssueHistoryEnum : public VSM::CMsgTarget {
 public:
  CIssueHistoryEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Sends one entry (message 0, tag 0); the view calls it for every entry an action adds.
  void SendHistoryRecord(const VDB::TIssueHistoryRecord& record);
  // Links the entry to the change named by its ChangeID: 0 done, 1 failed (unknown change or
  // entry, or an exception), 4 refused; each failure is reported, and nothing is written then.
  std::uint8_t LinkChange(std::uint32_t historyId, const std::string& changeId);

 private:
  // Whether the session's user has policy 9 ("Issue Use") in the view's repository.
  bool MayUseIssues();
  // Message 0 of the entry, stamped with `tag`.
  void SendEntry(const VDB::TIssueHistoryRecord& record, std::uint32_t tag);
  // The entries whose key field (IssueID on index 1, ChangeRef on index 2) equals `key`.
  void SendByKey(std::int32_t index, std::uint32_t key, std::uint32_t tag);
  // The entries a review (workspace change) names.
  void SendByWorkspaceChange(std::uint32_t workspaceChangeId, std::uint32_t tag);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
