// CReposView: where a change has gone (the tree of changes that merged it onward, with their
// issues), and the project item a path of item names leads to.
//
// The tree is walked depth first from the requested change. A change x merged y when a "cxref"
// row (ChangeID x, LinkChangeID y) exists; the walk below x does not follow merges into the
// streams met on the way down from the requested change, so merging back and forth between two
// streams ends after one step. Streams the user may not see (view/ReadRights.h) are not there
// for the walk: a change of one is unknown, a merge into one is left out with what followed.

#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/lists/CFileEnum.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

constexpr std::uint16_t kMergingChange = 9;
constexpr std::uint16_t kMergingChangeIssue = 10;
constexpr std::uint16_t kMergeTreeEnd = 11;
constexpr std::uint8_t kMergeTreeDone = 0;
constexpr std::uint8_t kUnknownChange = 1;
constexpr std::uint8_t kMergeTreeFailed = 2;

constexpr const char kUnknownStreamName[] = "[UNKNOWN]";

// Status of request 84.
constexpr std::uint8_t kPathResolved = 0;
constexpr std::uint8_t kPathFailed = 2;
constexpr std::uint8_t kPathNotResolved = 5;

}  // namespace

void CReposView::SendMergeDescendants(std::uint32_t changeRefNo) {
  std::uint8_t status = kUnknownChange;
  try {
    VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
    VDB::TChangeRecord change;
    change.RefNo = changeRefNo;
    // A change of a stream the user may not see is as unknown as a missing one.
    if (changes.GetEqual(change) && change.RefNo == changeRefNo &&
        !IsHiddenStream(*this, change.StreamID)) {
      CArray<std::uint32_t> streams;
      streams.Add(change.StreamID);
      if (SendMergeDescendantsOf(change, 0, streams)) status = kMergeTreeDone;
    }
  } catch (const EBaseException& /*exception*/) {
    status = kMergeTreeFailed;
  }
  VCM::CBuffer end;
  end.WriteUInt8(status);
  Send(kMergeTreeEnd, end);
}

bool CReposView::SendMergeDescendantsOf(const VDB::TChangeRecord& change, std::uint32_t parentId,
                                        const CArray<std::uint32_t>& streams) {
  VDB::CIterator xrefs(m_repository.GetChangeXRefTable(), VDB::CChangeXRefTable::kIndexLinkChange);
  VDB::CIterator changes(m_repository.GetChangeTable(), VDB::CChangeTable::kIndexID);
  VDB::CIterator issueLinks(m_repository.GetIssueXRefTable(),
                            VDB::CIssueXRefTable::kIndexChangeIDIssueID);
  VDB::CIterator issues(m_repository.GetIssueTable(), 0);
  CArray<std::uint32_t> below = streams;
  std::uint32_t fileChanges = 0;
  change.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, fileChanges);

  VDB::TChangeXRefRecord xref;
  xref.LinkChangeID = change.ID;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = xrefs.GetFirst(xref); found && xref.LinkChangeID == change.ID;
       found = xrefs.GetNext(xref)) {
    VDB::TChangeRecord merging;
    merging.ID = xref.ChangeID;
    if (!changes.GetEqual(merging) || merging.ID != xref.ChangeID) continue;
    if (streams.Contains(merging.StreamID)) continue;
    // A merge into a stream the user may not see is left out, with where it went from there.
    if (IsHiddenStream(*this, merging.StreamID)) continue;
    const std::uint8_t full = xref.IntegFileChanges >= fileChanges ? 1 : 0;
    VDB::TStreamRecord stream;
    const std::string name =
        m_repository.FindStream(merging.StreamID, stream) ? stream.Name : kUnknownStreamName;

    VCM::CBuffer message;
    message.WriteUInt32(merging.ID);
    message.WriteUInt32(parentId);
    message.WriteString(name);
    message.WriteUInt32(merging.StreamID);
    message.WriteString(merging.ChangeID);
    message.WriteUInt8(full);
    Send(kMergingChange, message);

    VDB::TIssueXRefRecord link;
    link.ChangeID = merging.ID;
    issueLinks.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    for (bool linked = issueLinks.GetFirst(link); linked && link.ChangeID == merging.ID;
         linked = issueLinks.GetNext(link)) {
      VDB::TIssueRecord issue;
      issue.ID = link.IssueID;
      if (!issues.GetEqual(issue) || issue.ID != link.IssueID) continue;
      VCM::CBuffer issueMessage;
      issueMessage.WriteUInt32(issue.ID);
      issueMessage.WriteUInt32(merging.ID);
      issueMessage.WriteString(issue.Ref);
      issueMessage.WriteUInt8(full);
      Send(kMergingChangeIssue, issueMessage);
    }

    below.Add(change.StreamID);
    if (!SendMergeDescendantsOf(merging, merging.ID, below)) return false;
    below.RemoveAt(below.GetCount() - 1);
  }
  return true;
}

void CReposView::ResolveProjectPath(VCM::CBuffer& request, VCM::CBuffer& reply) {
  try {
    VCM::CFilePath path;
    request.ReadFilePath(path);
    VDB::CIterator items(m_repository.GetStreamDataTable(),
                         VDB::CStreamDataTable::kProcedureParentName);
    VDB::TStreamDataRecord found;
    std::uint32_t parent = 0;
    VCM::CFilePath rest;
    // An item out of the user's sight is not there: the path is resolved up to it.
    CSight sight(*this);
    for (std::uint32_t i = 0; i < path.GetCount(); ++i) {
      VDB::TStreamDataRecord item;
      item.ParentID = parent;
      item.Name = path.GetComponent(i);
      if (!items.Execute(item, 2) || !sight.MaySeeItem(item)) {
        for (; i < path.GetCount(); ++i) rest.AppendComponent(path.GetComponent(i));
        break;
      }
      found = item;
      parent = item.ID;
    }

    std::uint8_t status = kPathNotResolved;
    std::uint32_t itemId = 0;
    std::uint32_t completeId = 0;
    std::uint16_t targetId = 0;
    const bool complete = rest.GetCount() == 0;
    if (found.ID != 0) {
      if (found.Type != VDB::TStreamDataRecord::kTypeVersion &&
          found.Type != VDB::TStreamDataRecord::kTypeFeature) {
        if (complete) {
          status = kPathResolved;
          itemId = completeId = found.ID;
        }
      } else {
        itemId = found.ID;
        completeId = complete ? found.ID : 0;
        status = complete ? kPathResolved : kPathNotResolved;
        if (found.StreamID != 0 && sight.MaySeeStream(found.StreamID)) {
          // The client owns the listing target; the view does not hand it out again.
          auto* listing = new CFileEnum(GetConnection(), *this);
          listing->SendFolderListing(rest, found.StreamID, false, false);
          targetId = listing->GetTargetId();
          status = kPathResolved;
        }
      }
    }
    reply.WriteUInt8(status);
    reply.WriteUInt32(itemId);
    reply.WriteUInt32(completeId);
    reply.WriteUInt16(targetId);
  } catch (const EBaseException& exception) {
    ReportEvent(VSM::Event::E0634, exception.GetMessageText());
    reply.WriteUInt8(kPathFailed);
  }
}

}  // namespace KORVAN::VSO
