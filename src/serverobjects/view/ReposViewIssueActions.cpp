// CReposView: issue actions. An action moves an issue to the action's end state and end user,
// creating the issue first when it has no ID yet, and decides the review the issue is linked to.
//
// Order of an action (each refusal returns before anything is written in the caller's
// transaction T):
//   1. checks: policy 9 "Issue Use" (4 when missing), the field values (UTF-8 texts, whole
//      numbers in integer fields; W0294 naming the field), the action exists, a change or review
//      when the action requires one, the end user and the operator by the action's lists, the
//      mandatory fields;
//   2. a new issue: under a server transaction S (60000 ms) that locks the issue type, its Ref
//      from the repository's counters (config property 7, the type's issue_type_repos row) and
//      the type's server-wide number, all advanced; S is committed whatever becomes of T;
//      an existing issue: refused when its state is inactive (with a change) or when both its
//      state and its user changed under the caller; the history keeps a reverse delta that
//      rebuilds the previous field values from the new ones;
//   3. the review (workspace change, state 0) the issue is linked to: a reject action sets it
//      to 3 and applies the same action to the other linked issues of the issue's type; an
//      action into a state that accepts changes sets it to 1 once every linked issue is in such
//      a state. Either way the linked issues lose their link;
//   4. the history entry (handed to the view's history target when one is open), its link to
//      the change, the issue action trigger.
//
// Linked issues of a review: workspace change properties 34464, 34465, ... (u32 issue ids) up
// to the first one missing.

#include <memory>
#include <string>
#include <vector>

#include "issues/FieldValueCheck.h"
#include "issues/IssueReference.h"
#include "platform/DeltaCodec.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/issue/CIssueHistoryEnum.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/Assert.h"
#include "vcm/CByteBuffer.h"
#include "vcm/Exceptions.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

// Logical user ids of the action lists.
constexpr std::uint32_t kSessionUser = 0xFFFFFFFE;
constexpr std::uint32_t kLogicalUser = 0xFFFFFFFD;
// Bit 0 of a user record's nAccess: the record is a group.
constexpr std::uint32_t kGroupBit = 0x1;
// The server transaction of a new issue.
constexpr std::uint32_t kServerTransactionTimeoutMs = 60000;
// Properties item 1 of a history entry: the completion time text.
constexpr std::uint16_t kHistoryPropCompletionTime = 1;

bool Contains(const CArray<std::uint32_t>& list, std::uint32_t value) {
  for (std::int32_t i = 0; i < list.GetCount(); ++i)
    if (list[i] == value) return true;
  return false;
}

bool IsGroup(const VDB::TUserRecord& user) { return (user.nAccess & kGroupBit) != 0; }

// The issues linked to a review, in property order.
std::vector<std::uint32_t> LinkedIssues(const VDB::TWSChangeRecord& review) {
  std::vector<std::uint32_t> ids;
  std::uint32_t id = 0;
  for (std::uint32_t item = VDB::WSChangeProperty::kFirstIssue;
       item <= 0xFFFF && review.Props.GetUInt32(static_cast<std::uint16_t>(item), id); ++item)
    ids.push_back(id);
  return ids;
}

// The delta that rebuilds `target` from `reference`.
void MakeValuesDelta(const VCM::CPropertyList& reference, const VCM::CPropertyList& target,
                     VCM::CByteBuffer& delta) {
  std::uint8_t* block = nullptr;
  std::size_t length = 0;
  if (Platform::zd_compress1(reference.GetData(), static_cast<std::size_t>(reference.GetLength()),
                             target.GetData(), static_cast<std::size_t>(target.GetLength()), &block,
                             &length) != Platform::kDeltaOk)
    throw VCM::EBufferSizeError();  // out of memory, or values beyond the kit's limit
  delta.SetData(block, static_cast<std::uint32_t>(length));
  Platform::zd_free(block);
}

}  // namespace

bool CReposView::IsUserInList(std::uint32_t userId, const CArray<std::uint32_t>& list,
                              std::uint8_t kind) {
  if (userId == kLogicalUser) return Contains(list, kLogicalUser);
  VDB::CIterator users(GetApplication().GetUserTable(), 0);
  VDB::TUserRecord user;
  user.ID = userId;
  if (!users.GetEqual(user)) return false;
  if (kind == VDB::TIssueActionRecord::kGroup && !IsGroup(user)) return false;
  if (kind == VDB::TIssueActionRecord::kUser && IsGroup(user)) return false;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) {
    const std::uint32_t entry = list[i];
    if (entry == userId || entry == 0 || (entry == kSessionUser && userId == GetUser().ID))
      return true;
    if (IsGroup(user)) continue;
    VDB::TUserRecord group;
    group.ID = entry;
    if (users.GetEqual(group) && IsGroup(group) && Contains(group.UserGroupMap, userId))
      return true;
  }
  return false;
}

bool CReposView::HasMandatoryFields(const CArray<std::uint32_t>& fieldIds,
                                    const VDB::TIssueRecord& issue) {
  std::string value;
  for (std::int32_t i = 0; i < fieldIds.GetCount(); ++i)
    if (!issue.FieldValues.GetString(static_cast<std::uint16_t>(fieldIds[i]), value) ||
        value.empty())
      return false;
  return true;
}

std::uint8_t CReposView::PerformIssueAction(VDB::CTransaction* transaction,
                                            VDB::TIssueRecord& issue, std::uint32_t actionId,
                                            std::uint32_t endUserId,
                                            const std::string& completionTime,
                                            const std::string& description, bool& reviewAccepted,
                                            std::uint32_t changeRefNo, std::uint32_t reviewChangeId,
                                            std::uint32_t* historyId) {
  // Every write of an action belongs to the caller's transaction.
  VCM_ASSERT(transaction != nullptr);
  reviewAccepted = false;
  VSM::CApplication& application = GetApplication();
  if (!HasPolicy(VSM::Policy::kIssueUse, 0)) {
    ReportEvent(VSM::Event::W0078, std::to_string(issue.ID));
    return kRefused;
  }
  if (const std::string fault =
          VDB::FieldValuesFault(*application.GetDatabase(), issue.Type, issue.FieldValues);
      !fault.empty()) {
    ReportEvent(VSM::Event::W0294, fault);
    return kFailed;
  }
  // Read in place: copies of an action record drop its Properties, which hold its flags.
  VDB::TIssueActionRecord action;
  action.ID = actionId;
  if (!VDB::CIterator(application.GetIssueActionTable(), 0).GetEqual(action)) {
    ReportEvent(VSM::Event::W0187, issue.Ref, std::to_string(actionId));
    return kFailed;
  }
  if (action.RequiresChangeset() && changeRefNo == 0 && reviewChangeId == 0) {
    ReportEvent(VSM::Event::W0242, issue.Ref, action.Name);
    return kFailed;
  }
  if (!IsUserInList(endUserId, action.InvalidEndUsers, action.EndUserType)) {
    ReportEvent(VSM::Event::W0189, std::to_string(issue.ID), action.Name);
    return kFailed;
  }
  if (!IsUserInList(GetUser().ID, action.InvalidOperators, VDB::TIssueActionRecord::kUserOrGroup)) {
    ReportEvent(VSM::Event::W0188, std::to_string(issue.ID), action.Name);
    return kFailed;
  }
  if (!HasMandatoryFields(action.MandatoryFields, issue)) {
    ReportEvent(VSM::Event::W0204, issue.Ref, action.Name);
    return kFailed;
  }

  VDB::CIterator issues(m_repository.GetIssueTable(), 0, transaction);
  VDB::CIterator states(application.GetIssueStateTable(), 0);
  VCM::CByteBuffer revDelta;
  if (issue.ID == 0) {
    VDB::CTransaction server(*application.GetDatabase(), kServerTransactionTimeoutMs);
    VDB::CIterator types(application.GetIssueTypeTable(), 0, &server);
    VDB::TIssueTypeRecord type;
    type.ID = issue.Type;
    if (!types.GetEqual(type, true)) {
      ReportEvent(VSM::Event::W0181, std::to_string(issue.ID));
      types.Close();
      server.Commit();
      return kFailed;
    }
    VDB::CIterator configs(m_repository.GetConfigTable(), 0, transaction);
    VDB::TReposConfigRecord config;
    if (!configs.GetFirst(config, true)) {
      ReportEvent(VSM::Event::W0241, std::to_string(issue.ID));
      types.Close();
      server.Commit();
      return kFailed;
    }
    VDB::CIterator counters(m_repository.GetIssueTypeReposTable(), 0, transaction);
    VDB::TIssueTypeReposRecord typeCounters;
    typeCounters.ID = issue.Type;
    if (!counters.GetEqual(typeCounters, true)) {
      typeCounters = VDB::TIssueTypeReposRecord();
      typeCounters.ID = issue.Type;
      typeCounters.NextIssueNo = 1;
      counters.Add(typeCounters, true);
    }
    issue.PrevFieldValues = issue.FieldValues;
    {
      VDB::CIssueFieldTable fields(*application.GetDatabase());
      fields.Open({}, &server);
      VDB::CIterator fieldsByType(&fields, VDB::CIssueFieldTable::kIndexType, &server);
      const VSM::CConnection* client = m_clientConnection;
      issue.Ref = VDB::FormatIssueReference(
          typeCounters, type, client != nullptr ? client->GetClientUserName() : std::string(),
          client != nullptr ? client->GetClientHost() : std::string(), GetUser().ID,
          config.GetNextIssueNo(), issue.FieldValues, &fieldsByType, application.GetClock().Now());
    }
    config.SetNextIssueNo(config.GetNextIssueNo() + 1);
    type.SetNextIssueNo(type.GetNextIssueNo() + 1);
    configs.Update(config);
    m_repository.SetConfigRecord(config, *transaction);
    types.Update(type);
    issue.State = action.EndState;
    issue.User = endUserId;
    if (reviewChangeId != 0 && reviewChangeId != issue.GetReviewChange())
      issue.SetReviewChange(reviewChangeId);
    issues.Add(issue);
    counters.Update(typeCounters);
    types.Close();
    // The server's numbers are spent here, whatever becomes of the repository's transaction.
    server.Commit();
  } else {
    VDB::TIssueRecord stored;
    stored.ID = issue.ID;
    if (!issues.GetEqual(stored, true)) {
      ReportEvent(VSM::Event::W0077, std::to_string(issue.ID));
      return kFailed;
    }
    if (changeRefNo != 0) {
      VDB::TIssueStateRecord state;
      state.ID = stored.State;
      if (states.GetEqual(state) && !state.IsActiveState()) {
        ReportEvent(VSM::Event::W0205, issue.Ref);
        return kFailed;
      }
    }
    if (issue.State != stored.State && issue.User != stored.User) {
      ReportEvent(VSM::Event::W0186, issue.Ref);
      return kFailed;
    }
    issue.Ref = stored.Ref;
    issue.State = action.EndState;
    issue.User = endUserId;
    issue.Properties = stored.Properties;
    MakeValuesDelta(issue.FieldValues, issue.PrevFieldValues, revDelta);
    issue.PrevFieldValues = issue.FieldValues;
    if (reviewChangeId != 0 && reviewChangeId != issue.GetReviewChange())
      issue.SetReviewChange(reviewChangeId);
    issues.Update(issue);
  }

  if (issue.GetReviewChange() >= 1) {
    if (action.IsChangeRejectAction())
      RejectReview(transaction, issue, action, endUserId, completionTime, description, changeRefNo);
    else
      reviewAccepted = AcceptReview(transaction, issue, description, states);
  }

  VDB::TIssueHistoryRecord history;
  history.IssueID = issue.ID;
  history.ChangeRef = changeRefNo;
  history.ActionID = actionId;
  history.OperatorID = GetUser().ID;
  history.UserID = issue.User;
  history.Description = description;
  history.Properties.SetString(kHistoryPropCompletionTime, completionTime);
  history.TimeStamp = application.GetClock().Now();
  history.RevDelta = revDelta;
  VDB::CIterator(m_repository.GetIssueHistoryTable(), 0, transaction).Add(history);
  if (historyId != nullptr) *historyId = history.ID;
  // A client that has the history open hears of the entry at once.
  if (m_issueHistoryId != 0 && GetConnection() != nullptr) {
    auto* target = dynamic_cast<CIssueHistoryEnum*>(GetConnection()->FindTarget(m_issueHistoryId));
    if (target != nullptr) target->SendHistoryRecord(history);
  }

  if (changeRefNo != 0) {
    VDB::TChangeRecord change;
    change.RefNo = changeRefNo;
    if (VDB::CIterator(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo, transaction)
            .GetEqual(change)) {
      VDB::TIssueXRefRecord link;
      link.IssueID = issue.ID;
      link.ChangeID = change.ID;
      link.IssueHistoryID = history.ID;
      VDB::CIterator(m_repository.GetIssueXRefTable(), 0, transaction).Add(link);
    }
  }

  VDB::TIssueTypeRecord type;
  type.ID = issue.Type;
  if (VDB::CIterator(application.GetIssueTypeTable(), 0).GetEqual(type))
    m_repository.RunIssueActionTrigger(issue, type, action, description, GetUser().ID);
  else
    ReportEvent(VSM::Event::W0331, action.Name, issue.Ref, std::to_string(issue.Type));
  return kDone;
}

void CReposView::RejectReview(VDB::CTransaction* transaction, VDB::TIssueRecord& issue,
                              const VDB::TIssueActionRecord& action, std::uint32_t endUserId,
                              const std::string& completionTime, const std::string& description,
                              std::uint32_t changeRefNo) {
  CLockProxy proxy(*this, 0, transaction);
  VDB::TWSChangeRecord review;
  review.ID = issue.GetReviewChange();
  if (!proxy.ReadWSChangeById(review, true) || review.GetReviewState() != VDB::kReviewAwaiting)
    return;
  VDB::CIterator issues(m_repository.GetIssueTable(), 0, transaction);
  // Takes the issue's link to the review away in the table (refreshing the caller's record).
  auto unlink = [&issues](VDB::TIssueRecord& record) {
    if (!issues.GetEqual(record, true)) return false;
    record.SetReviewChange(0);
    issues.Update(record);
    return true;
  };
  unlink(issue);
  for (const std::uint32_t id : LinkedIssues(review)) {
    if (id == issue.ID) continue;
    VDB::TIssueRecord linked;
    linked.ID = id;
    if (!issues.GetEqual(linked, true) || linked.GetReviewChange() == 0) continue;
    linked.SetReviewChange(0);
    issues.Update(linked);
    if (linked.Type != issue.Type) continue;
    // With no review passed on: the linked issue stays unlinked and does not reject the
    // review a second time from inside its own action.
    bool unused = false;
    PerformIssueAction(transaction, linked, action.ID, endUserId, completionTime, description,
                       unused, changeRefNo, 0, nullptr);
  }
  review.Props.SetString(VDB::WSChangeProperty::kActionDescription, description);
  review.Props.SetString(VDB::WSChangeProperty::kReviewIssueRef, issue.Ref);
  m_repository.RunReviewRejectedTrigger(*transaction, review);
  review.SetReviewState(VDB::kReviewRejected);
  proxy.UpdateWSChangeById(review);
  m_repository.DeleteWorkspaceChangeFolders(review.ID, *transaction);
  unlink(issue);
}

bool CReposView::AcceptReview(VDB::CTransaction* transaction, const VDB::TIssueRecord& issue,
                              const std::string& description, VDB::CIterator& states) {
  VDB::TIssueStateRecord state;
  state.ID = issue.State;
  if (!states.GetEqual(state) || !state.IsChangeAcceptState()) return false;
  CLockProxy proxy(*this, 0, transaction);
  VDB::TWSChangeRecord review;
  review.ID = issue.GetReviewChange();
  if (!proxy.ReadWSChangeById(review, true) || review.GetReviewState() != VDB::kReviewAwaiting)
    return true;
  const std::vector<std::uint32_t> linked = LinkedIssues(review);
  VDB::CIterator issues(m_repository.GetIssueTable(), 0, transaction);
  for (const std::uint32_t id : linked) {
    VDB::TIssueRecord other;
    other.ID = id;
    if (id == issue.ID || !issues.GetEqual(other)) continue;
    VDB::TIssueStateRecord otherState;
    otherState.ID = other.State;
    if (states.GetEqual(otherState) && !otherState.IsChangeAcceptState()) return false;
  }
  for (const std::uint32_t id : linked) {
    VDB::TIssueRecord other;
    other.ID = id;
    if (!issues.GetEqual(other, true)) continue;
    other.SetReviewChange(0);
    issues.Update(other);
  }
  review.SetReviewState(VDB::kReviewAccepted);
  review.Props.SetString(VDB::WSChangeProperty::kActionDescription, description);
  review.Props.SetString(VDB::WSChangeProperty::kReviewIssueRef, issue.Ref);
  proxy.UpdateWSChangeById(review);
  return true;
}

}  // namespace KORVAN::VSO
