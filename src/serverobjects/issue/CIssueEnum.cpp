// CIssueEnum: the issue lists of a repository (the message layouts are in CIssueEnum.h).

#include "serverobjects/issue/CIssueEnum.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "issues/CIssuePropBag.h"
#include "issues/FieldValueCheck.h"
#include "issues/IExpression.h"
#include "issues/IssueQuery.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// Merge-test kinds of SendMergedIssues: 1 merged (and failed) issues, 2 every issue whose test
// did not fail; any other kind sends every issue.
constexpr std::uint16_t kMergedKind = 1;
constexpr std::uint16_t kNotFailedKind = 2;

// Logical entries of an issue type's ValidChildIssueUsers.
constexpr std::uint32_t kChildUsersAll = 0;
constexpr std::uint32_t kChildUsersIssueOwner = 0xFFFFFFFE;  // -2
constexpr std::uint32_t kChildUsersNone = 0xFFFFFFFD;        // -3

}  // namespace

CIssueEnum::CIssueEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kIssueEnum), m_view(view) {}

// Picks the method for a request by its code. Codes without a case get no reply, and neither does
// a close. The methods that send lists are not reached from here.
void CIssueEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    // Close may delete this object, so nothing may touch a member after it returns.
    case IssueEnumRequest::kClose: Close(); return;
    case IssueEnumRequest::kDeleteIssue: Answer(request, reply, DeleteIssue(request)); return;
    case IssueEnumRequest::kChangeFieldValues:
      Answer(request, reply, ChangeFieldValues(request));
      return;
    case IssueEnumRequest::kPerformAction: PerformAction(request, reply); return;
    case IssueEnumRequest::kAddChildren:
    case IssueEnumRequest::kRemoveChildren: {
      const bool add = request.GetMessageId() == IssueEnumRequest::kAddChildren;
      std::uint8_t status = CReposView::kFailed;
      // AddChildIssues and RemoveChildIssues catch nothing themselves, unlike the other request
      // methods, so reading the body and doing the work share this try. An exception is reported
      // under the event of the request at hand and leaves the status at kFailed.
      try {
        const std::uint32_t parentId = request.ReadUInt32();
        CArray<std::uint32_t> children;
        request.ReadUInt32Array(children);
        status = add ? AddChildIssues(parentId, children) : RemoveChildIssues(parentId, children);
      } catch (const EBaseException& exception) {
        m_view.ReportEvent(add ? VSM::Event::W0353 : VSM::Event::W0354, exception.GetMessageText());
        status = CReposView::kFailed;
      }
      reply.WriteUInt8(status);
      Answer(request, reply, 1);
      return;
    }
    default: return;
  }
}

void CIssueEnum::Answer(const VCM::CBuffer& request, VCM::CBuffer& reply, std::uint8_t status) {
  reply.WriteUInt8(status);
  SendReply(request, reply);
}

// The issue is looked up before the right is checked, so kFailed with W0073 means that there is no
// such issue, while kRefused means that it exists but the user lacks the right.
std::uint8_t CIssueEnum::DeleteIssue(VCM::CBuffer& request) {
  try {
    const std::uint32_t id = request.ReadUInt32();
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
    VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID, &transaction);
    VDB::TIssueRecord issue;
    issue.ID = id;
    // In this file a lookup passes true as its second argument where the record found is then
    // updated or deleted; lookups that only read pass false or leave it out.
    if (!issues.GetEqual(issue, true)) {
      m_view.ReportEvent(VSM::Event::W0073, std::to_string(id));
      return CReposView::kFailed;
    }
    if (!HasIssueUse()) {
      m_view.ReportEvent(VSM::Event::W0074, std::to_string(id));
      return CReposView::kRefused;
    }
    // Links, history and attachments of the issue stay as they are.
    issues.Delete(issue);
    // The iterator works within the transaction and is closed before the commit. The early returns
    // above never reach Commit, so only this path makes the delete final.
    issues.Close();
    transaction.Commit();
    return CReposView::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0292, exception.GetMessageText());
    return CReposView::kFailed;
  }
}

// Replaces the field values of one issue, provided that it still has the type, state and user the
// client saw. The lookup needs only the ID, so the rest of the body is read once the issue is
// known to exist.
std::uint8_t CIssueEnum::ChangeFieldValues(VCM::CBuffer& request) {
  try {
    const std::uint32_t id = request.ReadUInt32();
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
    VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID, &transaction);
    VDB::TIssueRecord issue;
    issue.ID = id;
    if (!issues.GetEqual(issue, true)) {
      m_view.ReportEvent(VSM::Event::W0075, std::to_string(id));
      return CReposView::kFailed;
    }
    const std::uint32_t type = request.ReadUInt32();
    const std::uint32_t state = request.ReadUInt32();
    const std::uint32_t user = request.ReadUInt32();
    VCM::CPropertyList fieldValues;
    request.ReadPropertyList(fieldValues);
    if (!HasIssueUse()) {
      m_view.ReportEvent(VSM::Event::W0076, issue.Ref);
      return CReposView::kRefused;
    }
    // The client edited the values of the issue as it saw it; an action since then wins.
    if (issue.Type != type || issue.State != state || issue.User != user) {
      m_view.ReportEvent(VSM::Event::W0341, issue.Ref);
      return CReposView::kRefused;
    }
    // An empty text means that the values fit the issue type. The type of the stored record is
    // used, which the test above has shown to equal the one sent.
    if (const std::string fault =
            VDB::FieldValuesFault(*m_view.GetApplication().GetDatabase(), issue.Type, fieldValues);
        !fault.empty()) {
      m_view.ReportEvent(VSM::Event::W0293, fault);
      return CReposView::kFailed;
    }
    // The whole list is replaced, not merged: a value the client leaves out of its list is gone
    // after the update.
    issue.FieldValues = fieldValues;
    issues.Update(issue);
    issues.Close();
    transaction.Commit();
    return CReposView::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0293, exception.GetMessageText());
    return CReposView::kFailed;
  }
}

// Runs a workflow action for the client. The request's type, state, user and field values go to
// PerformIssueAction as the client sent them, and this method loads no stored record to compare
// them with. Only a status of kDone is committed and followed by the issue's data in the reply;
// another status goes back with no commit.
void CIssueEnum::PerformAction(VCM::CBuffer& request, VCM::CBuffer& reply) {
  std::uint8_t status = CReposView::kFailed;
  try {
    VDB::TIssueRecord issue;
    issue.ID = request.ReadUInt32();
    issue.Type = request.ReadUInt32();
    issue.State = request.ReadUInt32();
    issue.User = request.ReadUInt32();
    request.ReadPropertyList(issue.FieldValues);
    const std::uint32_t actionId = request.ReadUInt32();
    const std::uint32_t changeRefNo = request.ReadUInt32();
    const std::string description = request.ReadString();
    const VSM::CConnection* client = m_view.GetClientConnection();
    // Clients from 2007.3 on send the completion time as text, older ones as a number that is
    // turned into text here, so 90 becomes "90". Without a client connection the newer form is
    // assumed, as in SendIssue. Reading the wrong form would misplace whatever follows in the
    // body.
    const std::string completionTime = client == nullptr || client->ClientVersionAtLeast(2007, 3, 0)
                                           ? request.ReadString()
                                           : std::to_string(request.ReadUInt32());
    // The action's entry names the change the client gives: one out of his sight is no change
    // to tie an issue to, as one that is not there.
    if (changeRefNo != 0 && !CSight(m_view).MaySeeChange(changeRefNo)) {
      m_view.ReportEvent(VSM::Event::W0350, std::to_string(changeRefNo));
      Answer(request, reply, CReposView::kFailed);
      return;
    }
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
    bool wakeWorker = false;
    status = m_view.PerformIssueAction(&transaction, issue, actionId, issue.User, completionTime,
                                       description, wakeWorker, changeRefNo, 0, nullptr);
    if (status == CReposView::kDone) {
      transaction.Commit();
      reply.WriteUInt8(status);
      reply.WriteUInt32(issue.ID);
      // Ref is not part of the request; the text sent is what PerformIssueAction left in the
      // record.
      reply.WriteString(issue.Ref);
      reply.WriteUInt32(issue.State);
      reply.WriteUInt32(issue.User);
      // A review the action accepted is submitted by the worker, on its own thread.
      if (wakeWorker) repository.WakeWorker();
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0294, exception.GetMessageText());
    status = CReposView::kFailed;
  }
  Answer(request, reply, status);
}

// Puts a target that the client has finished with on the view's idle list for reuse, or deletes it
// when kIdleListSize targets are parked there. The view's own target is left alone, as the view
// goes on using it.
void CIssueEnum::Close() {
  if (m_view.m_ownIssueEnum == this) return;
  std::vector<CIssueEnum*>& idle = m_view.m_idleIssueEnums;
  // A target is parked at most once: a close of a parked one is refused. Parked twice, it would
  // be handed out twice, and deleted by a later close while still parked.
  if (std::find(idle.begin(), idle.end(), this) != idle.end()) return;
  if (idle.size() >= kIdleListSize) {
    // The object is gone after this line, so the return must follow with no member touched in
    // between.
    delete this;
    return;
  }
  idle.push_back(this);
}

// Tells whether the session user may edit the child links of the parent, as the
// ValidChildIssueUsers list of the parent's issue type decides. A missing parent, a missing type
// or a list in which no entry admits the user all give false.
bool CIssueEnum::CanManageChildIssues(std::uint32_t parentId) {
  VDB::TIssueRecord parent;
  parent.ID = parentId;
  if (!VDB::CIterator(m_view.GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexID)
           .GetEqual(parent))
    return false;
  VSM::CApplication& application = m_view.GetApplication();
  VDB::TIssueTypeRecord type;
  type.ID = parent.Type;
  if (!VDB::CIterator(application.GetIssueTypeTable(), 0).GetEqual(type)) return false;
  const VDB::TUserRecord& session = m_view.GetUser();
  VDB::CIterator users(application.GetUserTable(), 0);
  // A user or group of the server that is the session user or one of the user's groups.
  const auto admits = [&](std::uint32_t id) {
    // A fresh record for each call keeps the lookup from starting with columns filled by the entry
    // before. The ID has to be found in the server's user table; being in the session's group map
    // is not enough.
    VDB::TUserRecord user;
    user.ID = id;
    return users.GetEqual(user) && (user.ID == session.ID || session.UserGroupMap.Contains(id));
  };
  // The first entry that decides wins, so the order counts. For user 12 the list {12,
  // kChildUsersNone} admits, while {kChildUsersNone, 12} refuses before 12 is looked at.
  for (const std::uint32_t entry : type.ValidChildIssueUsers) {
    if (entry == kChildUsersAll) return true;
    if (entry == kChildUsersNone) return false;
    // The owner entry is replaced by the user of the parent issue, which may also be a group: then
    // each member of that group is admitted.
    if (admits(entry == kChildUsersIssueOwner ? parent.User : entry)) return true;
  }
  return false;
}

// Checks the whole list before anything is changed: one child that does not exist, or whose type
// the parent's type does not allow, fails it all. An empty list passes once the parent and its
// type are found.
bool CIssueEnum::AreValidChildTypes(std::uint32_t parentId, const CArray<std::uint32_t>& children) {
  VDB::CIterator issues(m_view.GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexID);
  VDB::TIssueRecord issue;
  issue.ID = parentId;
  if (!issues.GetEqual(issue)) return false;
  VDB::TIssueTypeRecord type;
  type.ID = issue.Type;
  if (!VDB::CIterator(m_view.GetApplication().GetIssueTypeTable(), 0).GetEqual(type)) return false;
  for (const std::uint32_t child : children) {
    // The record still holds the parent or the previous child; it is reset so that only the ID is
    // set for the lookup. The parent's type is already kept in type.
    issue = VDB::TIssueRecord();
    issue.ID = child;
    if (!issues.GetEqual(issue) || !type.ValidChildIssueTypes.Contains(issue.Type)) return false;
  }
  return true;
}

// Climbs from the parent towards the root and tells whether one of the future children is met on
// the way, for linking it below the parent would close a loop. Say 7 is the parent of 5 and 9 the
// parent of 7: adding 9 below 5 meets 7, then 9, and gives true.
bool CIssueEnum::IsAncestorListed(std::uint32_t parentId, const CArray<std::uint32_t>& children,
                                  VDB::CTransaction& transaction) {
  VDB::CIterator byChild(m_view.GetRepository().GetIssueChildTable(),
                         VDB::CIssueChildTable::kIndexChildIDParentID, &transaction);
  // Stored links may already form a loop above the parent: the walk stops where it was before.
  std::set<std::uint32_t> passed{parentId};
  for (std::uint32_t current = parentId;;) {
    VDB::TIssueChildRecord link;
    link.ChildID = current;
    // Only ChildID is set, so the lookup may stop at a link of another child; the comparison takes
    // that as no parent, which means the top is reached.
    if (!byChild.GetEqual(link, false, true) || link.ChildID != current) return false;
    if (children.Contains(link.ParentID)) return true;
    // The insert fails for an issue that was passed before. Without this test a stored loop such
    // as 5, 7, 5 would keep the walk running for ever.
    if (!passed.insert(link.ParentID).second) return false;
    current = link.ParentID;
  }
}

// Makes the listed issues children of the parent, taking each away from the parent it had. All
// tests come first, and the deletes and adds share one transaction, so a child is not left without
// a parent if an add fails after its old link was deleted.
std::uint8_t CIssueEnum::AddChildIssues(std::uint32_t parentId,
                                        const CArray<std::uint32_t>& children) {
  if (!CanManageChildIssues(parentId)) {
    m_view.ReportEvent(VSM::Event::W0356);
    return CReposView::kRefused;
  }
  if (!AreValidChildTypes(parentId, children)) {
    m_view.ReportEvent(VSM::Event::W0358);
    return CReposView::kFailed;
  }
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
  // IsAncestorListed looks only at issues above the parent. With no link above 5, adding 5 below
  // itself would pass that walk, so this case needs its own test.
  if (children.Contains(parentId)) {
    m_view.ReportEvent(VSM::Event::W0364);
    return CReposView::kFailed;
  }
  if (IsAncestorListed(parentId, children, transaction)) {
    m_view.ReportEvent(VSM::Event::W0355);
    return CReposView::kFailed;
  }
  VDB::CIssueChildTable* table = repository.GetIssueChildTable();
  {
    // A child has one parent: its other links go first.
    VDB::CIterator byChild(table, VDB::CIssueChildTable::kIndexChildIDParentID, &transaction);
    for (const std::uint32_t child : children) {
      VDB::TIssueChildRecord link;
      link.ChildID = child;
      // Each round looks the child up anew after the delete, with a clean record, until the link
      // found belongs to another child or none is found. A link to the same parent is deleted too
      // and added again below.
      while (byChild.GetEqual(link, true, true) && link.ChildID == child) {
        byChild.Delete(link);
        link = VDB::TIssueChildRecord();
        link.ChildID = child;
      }
    }
  }
  VDB::CIterator byParent(table, VDB::CIssueChildTable::kIndexParentIDChildID, &transaction);
  for (const std::uint32_t child : children) {
    VDB::TIssueChildRecord link;
    link.ParentID = parentId;
    link.ChildID = child;
    // A child listed twice is added once: for {8, 8} the second round finds the link that the
    // first one made.
    if (!byParent.GetEqual(link)) byParent.Add(link);
  }
  byParent.Close();
  transaction.Commit();
  return CReposView::kDone;
}

// Deletes the links between this parent and the listed children. A child that is not linked to it
// is passed over, and the answer is still kDone, so repeating the request does no harm.
std::uint8_t CIssueEnum::RemoveChildIssues(std::uint32_t parentId,
                                           const CArray<std::uint32_t>& children) {
  if (!CanManageChildIssues(parentId)) {
    m_view.ReportEvent(VSM::Event::W0357);
    return CReposView::kRefused;
  }
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CTransaction transaction(*repository.GetDatabase(), CReposView::kTransactionTimeoutMs);
  VDB::CIterator byParent(repository.GetIssueChildTable(),
                          VDB::CIssueChildTable::kIndexParentIDChildID, &transaction);
  for (const std::uint32_t child : children) {
    VDB::TIssueChildRecord link;
    link.ParentID = parentId;
    link.ChildID = child;
    if (byParent.GetEqual(link, true)) byParent.Delete(link);
  }
  byParent.Close();
  transaction.Commit();
  return CReposView::kDone;
}

// The one test of the right to use issues. List methods answer its failure with a list without
// items, while requests that change an issue report an event and refuse.
bool CIssueEnum::HasIssueUse() { return m_view.HasPolicy(VSM::Policy::kIssueUse, 0); }

// Sends one issue as a list item; the callers put the begin and end messages around it. The order
// of the writes is the layout the client reads.
void CIssueEnum::SendIssue(const VDB::TIssueRecord& issue, bool withLinks) {
  VCM::CBuffer message;
  message.WriteUInt32(issue.ID);
  message.WriteString(issue.Ref);
  message.WriteUInt32(issue.Type);
  message.WriteUInt32(issue.State);
  message.WriteUInt32(issue.User);
  message.WriteUInt32(issue.GetReviewChange());
  message.WritePropertyList(issue.FieldValues);
  const VSM::CConnection* client = m_view.GetClientConnection();
  // Clients before 2007.1 do not get the two link flags, so the item ends with the field values
  // for them. Newer ones always get both bytes, as false when withLinks is off, for the layout
  // must not depend on what the caller asked for.
  if (client == nullptr || client->ClientVersionAtLeast(2007, 1, 0)) {
    bool hasChildren = false;
    bool hasParents = false;
    if (withLinks) {
      VDB::CIssueChildTable* table = m_view.GetRepository().GetIssueChildTable();
      VDB::TIssueChildRecord link;
      VDB::CIterator byParent(table, VDB::CIssueChildTable::kIndexParentIDChildID);
      link.ParentID = issue.ID;
      // One link is enough to answer the question. Since only ParentID is set, the link found may
      // belong to another parent, which the comparison rules out.
      hasChildren = byParent.GetEqual(link, false, true) && link.ParentID == issue.ID;
      VDB::CIterator byChild(table, VDB::CIssueChildTable::kIndexChildIDParentID);
      link = VDB::TIssueChildRecord();
      link.ChildID = issue.ID;
      hasParents = byChild.GetEqual(link, false, true) && link.ChildID == issue.ID;
    }
    message.WriteBool(hasChildren);
    message.WriteBool(hasParents);
  }
  Send(VSM::TargetMessage::kListItem, message);
}

// An issue waits for review when it names a review change and its state is not an accepting one. A
// state that is no longer in the table counts as not waiting.
bool CIssueEnum::IsPendingReview(const VDB::TIssueRecord& issue) {
  if (issue.GetReviewChange() == 0) return false;
  VDB::CIterator states(m_view.GetApplication().GetIssueStateTable(), 0);
  VDB::TIssueStateRecord state;
  state.ID = issue.State;
  return states.GetEqual(state) && !state.IsChangeAcceptState();
}

// Walks the issue table in the order of the given index and sends what passes both tests. The
// limit counts issues sent, not issues read, and 0 means no limit: with a limit of 2 and matches
// at the 1st, 4th and 7th record, the walk ends after the 4th has been sent.
void CIssueEnum::SendMatching(std::int32_t index, std::uint32_t limit, bool reviewOnly,
                              bool withLinks,
                              const std::function<bool(const VDB::TIssueRecord&)>& accept) {
  std::uint32_t sent = 0;
  VDB::CIterator issues(m_view.GetRepository().GetIssueTable(), index);
  VDB::TIssueRecord issue;
  for (bool more = issues.GetFirst(issue); more && (limit == 0 || sent < limit);
       more = issues.GetNext(issue)) {
    // The caller's test runs first, as the review test may need a lookup in the state table for
    // each issue.
    if (!accept(issue) || (reviewOnly && !IsPendingReview(issue))) continue;
    SendIssue(issue, withLinks);
    ++sent;
  }
}

void CIssueEnum::SendIssuesByExpression(const std::string& text, std::uint32_t limit,
                                        bool reviewOnly, bool withLinks) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse() && !text.empty()) {
    VDB::TIssueRecord issue;
    // The condition reads its values through bag, and bag reads them from issue, the record that
    // the walk fills for each match. All three must live until the walk is over, and issue has to
    // be the record passed to it.
    VDB::CIssuePropBag bag(issue);
    std::unique_ptr<VCE::IExpression> condition = VCE::IExpression::CreateFromText(text, &bag);
    // Text that cannot be turned into a condition gives an empty list, with no event reported.
    if (condition != nullptr) {
      std::uint32_t sent = 0;
      VCE::ForEachMatchingIssue(*m_view.GetRepository().GetIssueTable(), nullptr, *condition, issue,
                                [&]() {
                                  // Returning false ends the walk, true goes on. The limit is
                                  // tested before sending, so with a limit of 2 the third match
                                  // stops it. An issue that fails the review test does not count.
                                  if (limit != 0 && sent >= limit) return false;
                                  if (reviewOnly && !IsPendingReview(issue)) return true;
                                  SendIssue(issue, withLinks);
                                  ++sent;
                                  return true;
                                });
    }
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
}

void CIssueEnum::SendUserIssues(std::uint32_t limit, bool reviewOnly, bool withLinks) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) {
    // The condition "User is the session user or one of the user's groups": no key of the
    // issue indexes covers User alone, so the walk reads every issue in ID order.
    const VDB::TUserRecord& user = m_view.GetUser();
    // For user 4 in groups 10 and 11 the owners are {4, 10, 11}, and an issue assigned to any of
    // the three is sent.
    std::vector<std::uint32_t> owners{user.ID};
    for (std::uint32_t group : user.UserGroupMap) owners.push_back(group);
    SendMatching(VDB::CIssueTable::kIndexID, limit, reviewOnly, withLinks,
                 [&owners](const VDB::TIssueRecord& issue) {
                   return std::find(owners.begin(), owners.end(), issue.User) != owners.end();
                 });
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
}

// Takes no type: the test accepts every issue, and kIndexType only sets the order of the walk. It
// needs the administration right as well as the right to use issues.
void CIssueEnum::SendIssuesOfType(std::uint32_t limit, bool withLinks) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (m_view.HasPolicy(VSM::Policy::kIssueAdministration, 0) && HasIssueUse())
    SendMatching(VDB::CIssueTable::kIndexType, limit, false, withLinks,
                 [](const VDB::TIssueRecord&) { return true; });
  SendEmpty(VSM::TargetMessage::kListEnd);
}

// The list holds one issue or none, and a missing issue is not reported. The link flags are not
// looked up here, so newer clients get both as false.
void CIssueEnum::SendIssueById(std::uint32_t id) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) {
    VDB::CIterator issues(m_view.GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexID);
    VDB::TIssueRecord issue;
    issue.ID = id;
    if (issues.GetEqual(issue)) SendIssue(issue, false);
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
}

void CIssueEnum::SendIssueByRef(const std::string& ref) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) {
    VDB::CIterator issues(m_view.GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexRef);
    VDB::TIssueRecord issue;
    issue.Ref = ref;
    // The index may compare references without regard to case: only the exact one is sent.
    if (issues.GetEqual(issue) && issue.Ref == ref) SendIssue(issue, false);
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
}

void CIssueEnum::SendIssuesByFieldText(const std::string& text, bool caseSensitive,
                                       const std::vector<std::uint32_t>& typeIds) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) {
    SendMatching(VDB::CIssueTable::kIndexID, 0, false, false, [&](const VDB::TIssueRecord& issue) {
      // An empty typeIds lets every type through. With {3}, an issue of type 4 is turned down
      // before its field values are searched.
      if (!typeIds.empty() &&
          std::find(typeIds.begin(), typeIds.end(), issue.Type) == typeIds.end())
        return false;
      return issue.FieldValues.ContainsText(text, caseSensitive);
    });
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
}

// Goes through the changes linked to the issue and stops at the first one found in the stream or
// the first whose test throws. The order therefore matters: if change 10 throws and change 20 is
// in the stream, the result is kFailed. An issue without links is kNotMerged.
CIssueEnum::EMerged CIssueEnum::TestMerged(const VDB::TIssueRecord& issue,
                                           const VDB::TStreamRecord& stream) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator links(repository.GetIssueXRefTable(), VDB::CIssueXRefTable::kIndexIssueIDChangeID);
  VDB::CIterator changes(repository.GetChangeTable(), 0);
  VDB::TIssueXRefRecord link;
  link.IssueID = issue.ID;
  for (bool more = links.GetEqual(link, false, true); more && link.IssueID == issue.ID;
       more = links.GetNext(link)) {
    VDB::TChangeRecord change;
    change.ID = link.ChangeID;
    // A link to a change that is not in the table says nothing about the stream and is passed
    // over.
    if (!changes.GetEqual(change)) continue;
    bool partial = false;
    try {
      // The value returned in partial is not looked at; the result of the call alone decides.
      if (m_view.IsChangeInStream(change, stream, partial, nullptr, true)) return EMerged::kMerged;
    } catch (const EBaseException&) {
      return EMerged::kFailed;
    }
  }
  return EMerged::kNotMerged;
}

void CIssueEnum::SendIssueIfMerged(const VDB::TIssueRecord& issue, const VDB::TStreamRecord& stream,
                                   std::uint16_t kind) {
  const EMerged merged = TestMerged(issue, stream);
  bool send = true;
  // An issue with no linked change tests as kNotMerged, so kind 1 leaves it out and kind 2 sends
  // it. One whose test failed goes the other way round.
  if (kind == kMergedKind) send = merged != EMerged::kNotMerged;
  if (kind == kNotFailedKind) send = merged != EMerged::kFailed;
  if (send) SendIssue(issue, false);
}

// Sends the issues that pass the merge test for one stream, taken from the whole table when viewId
// is 0, else from the filters of that issue view. Refusals and missing records still send the
// begin and end messages, so the client gets a complete, empty list, and the returned status tells
// the difference.
std::uint8_t CIssueEnum::SendMergedIssues(std::uint16_t kind, std::uint32_t streamId,
                                          std::uint32_t viewId) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  std::uint8_t status = CReposView::kDone;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TStreamRecord stream;
  if (!HasIssueUse()) {
    m_view.ReportEvent(VSM::Event::W0286, std::to_string(viewId));
    status = CReposView::kRefused;
  } else if (!CSight(m_view).ReadStream(streamId, stream)) {
    // A stream out of the user's sight is answered as a missing one: which issues went into it
    // is not his to learn.
    m_view.ReportEvent(VSM::Event::W0288, std::to_string(streamId));
    status = CReposView::kFailed;
  } else if (viewId == 0) {
    VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID);
    VDB::TIssueRecord issue;
    for (bool more = issues.GetFirst(issue); more; more = issues.GetNext(issue))
      SendIssueIfMerged(issue, stream, kind);
  } else {
    VDB::CIterator views(repository.GetIssueViewTable(), 0);
    VDB::TIssueViewRecord view;
    view.ID = viewId;
    if (!views.GetEqual(view)) {
      m_view.ReportEvent(VSM::Event::W0285, std::to_string(viewId));
      status = CReposView::kFailed;
    } else {
      // Each type of the view has its own filter text, stored under the type's ID. Record, bag and
      // condition are built anew for each, as the condition is bound to that record.
      for (std::uint32_t typeId : view.FilterTypes) {
        std::string filter;
        view.Filters.GetString(static_cast<std::uint16_t>(typeId), filter);
        VDB::TIssueRecord issue;
        VDB::CIssuePropBag bag(issue);
        std::unique_ptr<VCE::IExpression> condition =
            VCE::IExpression::CreateFromText(filter, &bag);
        // A filter that cannot be read costs only its own type: the event names the view, the
        // other types are still sent and the status stays kDone.
        if (condition == nullptr) {
          m_view.ReportEvent(VSM::Event::W0287, view.Name);
          continue;
        }
        VCE::ForEachMatchingIssue(*repository.GetIssueTable(), nullptr, *condition, issue, [&]() {
          SendIssueIfMerged(issue, stream, kind);
          return true;
        });
      }
    }
  }
  SendEmpty(VSM::TargetMessage::kListEnd);
  return status;
}

// Follows the child links in either direction. With parents set, id is the child, the index starts
// with ChildID and the parents are sent; otherwise id is the parent and the children are sent. It
// sends items only, so the caller adds begin and end.
void CIssueEnum::SendLinked(std::uint32_t id, bool parents, bool withLinks) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator links(repository.GetIssueChildTable(),
                       parents ? VDB::CIssueChildTable::kIndexChildIDParentID
                               : VDB::CIssueChildTable::kIndexParentIDChildID);
  VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID);
  VDB::TIssueChildRecord link;
  (parents ? link.ChildID : link.ParentID) = id;
  // The links of one issue lie together in the index, so the walk ends at the first link with
  // another key.
  for (bool more = links.GetEqual(link, false, true);
       more && (parents ? link.ChildID : link.ParentID) == id; more = links.GetNext(link)) {
    VDB::TIssueRecord issue;
    issue.ID = parents ? link.ParentID : link.ChildID;
    // DeleteIssue leaves the links of an issue in place, so a link may name an issue that is gone;
    // it is skipped.
    if (issues.GetEqual(issue)) SendIssue(issue, withLinks);
  }
}

// The status is kDone even when the right is missing: the client then sees an empty list, the same
// as for an issue without children.
std::uint8_t CIssueEnum::SendChildIssues(std::uint32_t parentId, bool withLinks) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) SendLinked(parentId, false, withLinks);
  SendEmpty(VSM::TargetMessage::kListEnd);
  return CReposView::kDone;
}

// Answers as SendChildIssues does, but the parents are sent without looking up their own links, so
// their flags are false.
std::uint8_t CIssueEnum::SendParentIssues(std::uint32_t childId) {
  SendEmpty(VSM::TargetMessage::kListBegin);
  if (HasIssueUse()) SendLinked(childId, true, false);
  SendEmpty(VSM::TargetMessage::kListEnd);
  return CReposView::kDone;
}

}  // namespace KORVAN::VSO
