#pragma once
// CIssueEnum (ObjectKind 13): the issue lists of one repository. The repository view starts its
// queries (view requests 1, 2, 42, 50, 51, 54, 65 and 67) and answers with the target's id; the
// client closes the targets the view handed out of its pool with request 3.
//
// Messages of a list (integers big-endian, text = u16 byte count + UTF-8, property list = u16
// byte count + the list's bytes), sent on the target's id:
//   0  list begins (empty body, request tag 0)
//   1  one issue:
//        OFFSET SIZE DESCRIPTION
//           0     4  ID
//           4   2+n  Ref
//           .     4  Type
//           .     4  State
//           .     4  User (owner: a user id or a logical code)
//           .     4  ReviewChangeRef: Properties item 0; 0 when absent or negative
//           .   2+n  FieldValues
//           .     1  HasChildren  } clients from 2007.1 on only; 0 unless the
//           .     1  HasParents   } query was asked for links
//   2  list ends (empty body)
// Every query sends messages 0 and 2, also when it sends no issue or the user lacks the right
// (policy 9 "Issue Use"; listing every issue by type also needs policy 8).
//
// Requests to the target (the message id is the sub-code); the replies end with a status byte:
// 0 done, 1 failed (missing issue, short request, exception), 4 refused (policy 9 lacking, or
// the issue changed meanwhile).
//   0  delete issue: u32 id | reply: status
//   1  change field values: u32 id, u32 Type, u32 State, u32 User, property list FieldValues;
//      refused unless Type, State and User are still the stored ones | reply: status
//   2  perform issue action: u32 id (0: a new issue), u32 Type, u32 State, u32 User (the end
//      user), property list FieldValues, u32 action id, u32 change number, text description,
//      completion time (text from clients of 2007.3 on, else u32 sent as its decimal text)
//      | reply: status; when 0 then u32 ID, text Ref, u32 State, u32 User as stored, then the
//      status again. A change number of a change out of the user's sight fails (W0350), with
//      nothing stored.
//   3  close: the view's own target stays; a pooled one is parked in the view's idle list
//      while it holds at most two, else it is deleted (message 7); a close of a target already
//      parked is refused (nothing changes). No reply.
//   4  add child issues: u32 parent id, u32 count n, n x u32 child ids; each child gets the
//      parent as its only parent | reply: status, then the byte 1
//   5  remove child issues: the same body; unlinks those of the children linked to the parent
//      | reply: status, then the byte 1
// Who may change the children of an issue is its type's ValidChildIssueUsers, taken in order:
// 0 everyone, -3 no one, -2 the issue's owner, any other value a user or group; a user listed
// or a group the session user belongs to admits, the first deciding entry wins, and a list
// without one refuses. A child's type must be in the parent type's ValidChildIssueTypes.
// Any other request is ignored without reply. The target has no state between requests.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "vcm/CArray.h"

namespace KORVAN::VDB {
class CTransaction;
struct TIssueRecord;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CReposView;

namespace IssueEnumRequest {
inline constexpr std::uint16_t kDeleteIssue = 0;
inline constexpr std::uint16_t kChangeFieldValues = 1;
inline constexpr std::uint16_t kPerformAction = 2;
inline constexpr std::uint16_t kClose = 3;
inline constexpr std::uint16_t kAddChildren = 4;
inline constexpr std::uint16_t kRemoveChildren = 5;
}  // namespace IssueEnumRequest

class CIssueEnum : public VSM::CMsgTarget {
 public:
  // The view parks at most this many closed targets for reuse.
  static constexpr std::size_t kIdleListSize = 3;

  CIssueEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // The queries; each sends one list. The status-returning ones answer 0 done, 1 failed,
  // 4 refused.
  void SendIssuesByExpression(const std::string& text, std::uint32_t limit, bool reviewOnly,
                              bool withLinks);
  void SendUserIssues(std::uint32_t limit, bool reviewOnly, bool withLinks);
  void SendIssuesOfType(std::uint32_t limit, bool withLinks);
  void SendIssueById(std::uint32_t id);
  void SendIssueByRef(const std::string& ref);
  void SendIssuesByFieldText(const std::string& text, bool caseSensitive,
                             const std::vector<std::uint32_t>& typeIds);
  std::uint8_t SendMergedIssues(std::uint16_t kind, std::uint32_t streamId, std::uint32_t viewId);
  std::uint8_t SendChildIssues(std::uint32_t parentId, bool withLinks);
  std::uint8_t SendParentIssues(std::uint32_t childId);

 private:
  // The outcome of the merge test of one issue.
  enum class EMerged : std::uint8_t { kNotMerged, kMerged, kFailed };

  bool HasIssueUse();
  // Message 1 for the issue; the link bytes are computed only withLinks.
  void SendIssue(const VDB::TIssueRecord& issue, bool withLinks);
  // The issues of the table in the order of the index that `accept` takes, up to limit (0: no
  // limit), each also passing the review filter when reviewOnly.
  void SendMatching(std::int32_t index, std::uint32_t limit, bool reviewOnly, bool withLinks,
                    const std::function<bool(const VDB::TIssueRecord&)>& accept);
  // Whether the issue is under review in a state that does not accept changes.
  bool IsPendingReview(const VDB::TIssueRecord& issue);
  EMerged TestMerged(const VDB::TIssueRecord& issue, const VDB::TStreamRecord& stream);
  void SendIssueIfMerged(const VDB::TIssueRecord& issue, const VDB::TStreamRecord& stream,
                         std::uint16_t kind);
  // Sends the issues on the other side of the links of `id` (parents or children).
  void SendLinked(std::uint32_t id, bool parents, bool withLinks);
  // Requests 0 and 1 answer their status; 2 writes its whole reply. Each runs in a transaction
  // of its own, committed only when the status is 0.
  void Answer(const VCM::CBuffer& request, VCM::CBuffer& reply, std::uint8_t status);
  std::uint8_t DeleteIssue(VCM::CBuffer& request);
  std::uint8_t ChangeFieldValues(VCM::CBuffer& request);
  void PerformAction(VCM::CBuffer& request, VCM::CBuffer& reply);
  // Request 3.
  void Close();
  // Requests 4 and 5, and their checks on the parent issue and its type.
  std::uint8_t AddChildIssues(std::uint32_t parentId, const CArray<std::uint32_t>& children);
  std::uint8_t RemoveChildIssues(std::uint32_t parentId, const CArray<std::uint32_t>& children);
  bool CanManageChildIssues(std::uint32_t parentId);
  bool AreValidChildTypes(std::uint32_t parentId, const CArray<std::uint32_t>& children);
  // Whether the ancestry of the parent (its parent links, followed upwards) meets one of the
  // children; a walk that comes back to an issue it passed ends there.
  bool IsAncestorListed(std::uint32_t parentId, const CArray<std::uint32_t>& children,
                        VDB::CTransaction& transaction);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
