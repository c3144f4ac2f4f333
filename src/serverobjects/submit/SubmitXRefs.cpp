// Change cross-references of a submit and the required-issue check.
//
// A file revision that integrates revisions of other streams makes the new change merge the
// changes that made those revisions. Each merged change gets one "cxref" row (ChangeID = the
// new change, LinkChangeID = the merged change, IntegFileChanges = how many integrated
// revisions it made). A merged change is completely merged when IntegFileChanges reaches its
// file item count (change property 6, none counts as complete).
//
// The required-issue check walks the merged changes, and the changes they merged in turn,
// gathering their issues and tasks; a cycle of cross-references (which only damage or a
// hand-made table gives) ends where a change comes round again on the walk.

#include <algorithm>
#include <string>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {

namespace {

// Change property 6: the number of file items of the change.
constexpr std::uint16_t kChangeFileItemCount = 6;
// Right bit that lets its holder submit without a task where the stream's policy asks for one;
// PassesTaskRule tests it.
constexpr std::uint32_t kRightTaskExempt = 0x2000;
constexpr const char kUnknownIssueType[] = "[Unknown]";

// Whether `count` integrated revisions merge the change completely.
bool MergesCompletely(const VDB::TChangeRecord& change, std::uint32_t count) {
  std::uint32_t items = 0;
  // With a stored item count of 3, two integrated revisions make a partial merge and three a
  // complete one. The short circuit keeps items from being compared when the property is missing.
  return !change.Props.GetUInt32(kChangeFileItemCount, items) || count >= items;
}

void AddUnique(CArray<std::uint32_t>& list, std::uint32_t value) {
  if (!list.Contains(value)) list.Add(value);
}

// The highest revision of the file stored in the stream, 0 when it has none there.
std::uint32_t LastStoredRevision(VDB::CIterator& fileRevisions, std::uint32_t fileId,
                                 std::uint32_t streamId) {
  VDB::TFileRevRecord last;
  last.ID = fileId;
  last.StreamID = streamId;
  // Filtering on the first two key fields, file and stream, leaves the revision as the part that
  // varies, so GetLast lands on the highest one.
  fileRevisions.SetKeyFilter(last, 2, VDB::KeyFilterMode::Prefix);
  const bool found = fileRevisions.GetLast(last);
  // The iterator belongs to the caller, who goes on to look up other files and streams with it; a
  // filter left in place would restrict those lookups.
  fileRevisions.ClearKeyFilter();
  return found ? last.Revision : 0;
}

}  // namespace

void CSubmitSequence::RecordIntegrations(const CArray<VCM::TIntegration>& integrations) {
  VSM::CRepository& repository = View->GetRepository();
  for (const VCM::TIntegration& entry : integrations) {
    // The try stands inside the loop so that a failing entry is reported and the remaining entries
    // are still recorded.
    try {
      VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                             Transaction);
      VDB::CIterator revisions(repository.GetFileRevTable(), 0, Transaction);
      // A quiet submit links just the base revision of an entry: neither the revisions below it
      // nor the single ones listed above it are looked at.
      if (Quiet) {
        if (entry.BaseRevision != 0) {
          AddIntegrationXRef(entry.File, entry.Stream, entry.BaseRevision, revisions, changes);
        }
        continue;
      }
      // The base revision is the client's number: the walk starts no higher than the stream
      // holds revisions of the file (above that there is nothing to link, and a number near
      // 2^32 would keep the server walking through lookups that find nothing).
      const std::uint32_t start =
          std::min(entry.BaseRevision, LastStoredRevision(revisions, entry.File, entry.Stream));
      // The counter is unsigned, so the loop has to end at 1; a start of 0, for a file with no
      // stored revision, runs it not at all.
      for (std::uint32_t revision = start; revision >= 1; --revision) {
        AddIntegrationXRef(entry.File, entry.Stream, revision, revisions, changes);
      }
      // Listed revisions up to the base belong to the range of the walk above, and taking them
      // again would count them twice in IntegFileChanges. With base 3 and the list {2, 5}, the
      // walk takes 3, 2 and 1, and this loop adds 5 alone.
      for (std::uint32_t revision : entry.Revisions) {
        if (revision > entry.BaseRevision) {
          AddIntegrationXRef(entry.File, entry.Stream, revision, revisions, changes);
        }
      }
    } catch (const EBaseException& e) {
      View->ReportEvent(VSM::Event::E0258, e.GetMessageText());
    }
  }
}

// Tells whether an earlier revision of the submitted file in the submitted stream already
// integrated this source revision. It wraps the source as an integration entry of one revision and
// tests it against the stored entries of each own revision, from the first on, until one contains
// it.
bool CSubmitSequence::IsIntegratedBefore(std::uint32_t fileId, std::uint32_t streamId,
                                         std::uint32_t revision, VDB::CIterator& fileRevisions) {
  VCM::TIntegration source;
  source.Stream = streamId;
  source.File = fileId;
  source.Revisions.Add(revision);
  VDB::TFileRevRecord own;
  own.ID = FileRev.ID;
  own.StreamID = Stream.ID;
  fileRevisions.SetKeyFilter(own, 2, VDB::KeyFilterMode::Prefix);
  bool found = false;
  for (bool more = fileRevisions.GetFirst(own); more && !found; more = fileRevisions.GetNext(own)) {
    // The walk ends at a revision made by the change being submitted, so that the submit's own
    // integrations do not pass for earlier ones and suppress their cross-reference.
    if (own.ChangeRef == Change.RefNo) break;
    found = VCM::ContainsIntegration(own.Integrations, source);
  }
  // AddIntegrationXRef uses the same iterator for its next exact lookup, which may concern another
  // file and stream.
  fileRevisions.ClearKeyFilter();
  return found;
}

// Follows one source revision to the change that made it and counts it in ChangeXRefs, which stays
// in memory until WriteChangeXRefs stores it. A revision that is not stored, was integrated
// earlier or has no change record adds nothing.
void CSubmitSequence::AddIntegrationXRef(std::uint32_t fileId, std::uint32_t streamId,
                                         std::uint32_t revision, VDB::CIterator& fileRevisions,
                                         VDB::CIterator& changesByRefNo) {
  VDB::TFileRevRecord source;
  source.ID = fileId;
  source.StreamID = streamId;
  source.Revision = revision;
  if (!fileRevisions.GetEqual(source)) return;
  if (IsIntegratedBefore(fileId, streamId, revision, fileRevisions)) return;

  VDB::TChangeRecord merged;
  merged.RefNo = source.ChangeRef;
  if (!changesByRefNo.GetEqual(merged)) return;
  VDB::TStreamRecord mergedStream;
  // The change that created its own stream is not linked as a merged change.
  if (View->GetRepository().FindStream(merged.StreamID, mergedStream) &&
      mergedStream.GetCreateChangeRefNo() == merged.RefNo) {
    return;
  }

  bool linked = false;
  // One row stands for each merged change: if it made three integrated revisions, the first adds
  // the row and the next two raise IntegFileChanges to 3. A change that already has its row skips
  // the stream test below.
  for (const std::unique_ptr<VDB::TChangeXRefRecord>& xref : ChangeXRefs) {
    if (xref->LinkChangeID == merged.ID) {
      ++xref->IntegFileChanges;
      linked = true;
    }
  }
  if (linked) return;

  bool partial = false;
  // A change that already lies wholly in the target stream gets no row, while one that is there
  // only in part does. Quiet and AlwaysLinkIntegrations come first and so spare the lookup.
  if (Quiet || AlwaysLinkIntegrations ||
      !View->IsChangeInStream(merged, Stream, partial, Transaction, true) || partial) {
    auto xref = std::make_unique<VDB::TChangeXRefRecord>();
    xref->ChangeID = Change.ID;
    xref->LinkChangeID = merged.ID;
    xref->IntegFileChanges = 1;
    ChangeXRefs.Add(std::move(xref));
  }
}

bool CSubmitSequence::WriteChangeXRefs() {
  try {
    VDB::CIterator xrefs(View->GetRepository().GetChangeXRefTable(), 0, Transaction);
    for (const std::unique_ptr<VDB::TChangeXRefRecord>& xref : ChangeXRefs) {
      // The lookup reads the stored row into its argument, so it works on a copy; the gathered
      // count in *xref stays intact and replaces the stored one.
      VDB::TChangeXRefRecord stored = *xref;
      if (xrefs.GetEqual(stored, true)) {
        xrefs.Update(*xref);
      } else {
        xrefs.Add(*xref);
      }
    }
    return true;
  } catch (const EBaseException& e) {
    View->ReportEvent(VSM::Event::E0259, e.GetMessageText());
    return false;
  }
}

bool CSubmitSequence::CheckRequiredIssues() {
  // Leaving here also skips the walk, so no tasks are gathered from merged changes and no pending
  // merge-path rows are removed.
  if (SkipIssueCheck) return true;
  try {
    VSM::CRepository& repository = View->GetRepository();
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID, Transaction);
    CArray<std::uint32_t> fullIssues;
    CArray<std::uint32_t> partialIssues;
    for (const std::unique_ptr<VDB::TChangeXRefRecord>& xref : ChangeXRefs) {
      VDB::TChangeRecord merged;
      merged.ID = xref->LinkChangeID;
      if (!changes.GetEqual(merged)) continue;
      CArray<std::uint32_t> walk;
      // Tasks of merged changes join the submit's own TaskIds, which is why this loop has to run
      // before PassesTaskRule.
      CollectMergedLinks(merged.ID, merged.RefNo, Change.ID,
                         MergesCompletely(merged, xref->IntegFileChanges), fullIssues,
                         partialIssues, TaskIds, walk);
      RemoveMergedPending(merged, Change.ID);
    }

    CArray<std::uint32_t> types;
    bool mergedIssuesCount = true;
    bool completeOnly = true;
    if (!View->GetPermittedIssueTypes(Stream.ID, types, mergedIssuesCount, completeOnly,
                                      Transaction)) {
      View->ReportEvent(VSM::Event::E0074);
      // Without the permitted types the submit is refused; the empty list means the handler gets
      // no failure for a particular type.
      return ReportMissingIssue({});
    }
    // An empty type list means that the stream requires no issue, and just the task rule remains.
    if (!types.IsEmpty() &&
        !HasPermittedIssue(types, mergedIssuesCount, completeOnly, fullIssues, partialIssues)) {
      return ReportMissingIssue(types);
    }
    return PassesTaskRule();
  } catch (const EBaseException& e) {
    View->ReportEvent(VSM::Event::E0260, e.GetMessageText());
    return false;
  }
}

bool CSubmitSequence::HasPermittedIssue(const CArray<std::uint32_t>& types, bool mergedIssuesCount,
                                        bool completeOnly, const CArray<std::uint32_t>& fullIssues,
                                        const CArray<std::uint32_t>& partialIssues) {
  // The submit's own issues are tried first, since their types are at hand without reading the
  // issue table.
  for (std::uint32_t type : IssueTypes) {
    if (types.Contains(type)) return true;
  }
  if (!mergedIssuesCount) return false;
  VDB::CIterator issues(View->GetRepository().GetIssueTable(), 0, Transaction);
  const auto anyOfListedType = [&](const CArray<std::uint32_t>& ids) {
    for (std::uint32_t id : ids) {
      VDB::TIssueRecord issue;
      issue.ID = id;
      if (issues.GetEqual(issue) && types.Contains(issue.Type)) return true;
    }
    return false;
  };
  // Issues of partly merged changes count only where completeOnly is off. An id whose issue record
  // is gone satisfies nothing.
  return anyOfListedType(fullIssues) || (!completeOnly && anyOfListedType(partialIssues));
}

bool CSubmitSequence::PassesTaskRule() {
  // One task is enough, whether the submit's own or gathered from a merged change. These tests
  // come before the access list is built, which takes table reads.
  if (!TaskIds.IsEmpty() || Quiet || !View->HasPolicy(VSM::Policy::kTaskUser, Stream.ID)) {
    return true;
  }
  TAccessList access;
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(), 0, Transaction);
  VDB::CIterator streams(repository.GetStreamTable(), 0, Transaction);
  View->GetFolderPermissions(Stream.ID, access, permissions, streams);
  if ((GetAccessRights(View->GetUser(), access, Stream) & kRightTaskExempt) != 0) return true;
  if (Handler != nullptr) {
    TSubmitFailure failure;
    failure.Kind = SubmitFailureKind::TaskRequired;
    Handler->OnFailure(failure);
  }
  View->ReportEvent(VSM::Event::W0499, StreamName);
  return false;
}

// Returns false in every case, so that callers can return its result directly. The handler hears
// of each permitted type separately, while the event is reported once, even without a handler.
bool CSubmitSequence::ReportMissingIssue(const CArray<std::uint32_t>& types) {
  if (Handler != nullptr) {
    VDB::CIterator typeRecords(View->GetApplication().GetIssueTypeTable(), 0);
    for (std::uint32_t type : types) {
      VDB::TIssueTypeRecord record;
      record.ID = type;
      TSubmitFailure failure;
      failure.Kind = SubmitFailureKind::TaskRequired;
      failure.TaskText = typeRecords.GetEqual(record) ? record.Name : kUnknownIssueType;
      Handler->OnFailure(failure);
    }
  }
  View->ReportEvent(VSM::Event::W0500, StreamName);
  return false;
}

// Gathers issues and tasks of one merged change, then calls itself for the changes that one
// merged. Issue links are found by change id, but task history by reference number, so both must
// belong to the same change.
void CSubmitSequence::CollectMergedLinks(std::uint32_t mergedId, std::uint32_t refNo,
                                         std::uint32_t newId, bool complete,
                                         CArray<std::uint32_t>& fullIssues,
                                         CArray<std::uint32_t>& partialIssues,
                                         CArray<std::uint32_t>& tasks,
                                         CArray<std::uint32_t>& walk) {
  // A change already on the walk merges itself through a cycle: it has been gathered.
  if (walk.Contains(mergedId)) return;
  walk.Add(mergedId);
  VSM::CRepository& repository = View->GetRepository();

  VDB::CIterator links(repository.GetIssueXRefTable(), VDB::CIssueXRefTable::kIndexChangeIDIssueID,
                       Transaction);
  VDB::TIssueXRefRecord link;
  link.ChangeID = mergedId;
  links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = links.GetFirst(link); more; more = links.GetNext(link)) {
    (complete ? fullIssues : partialIssues).Add(link.IssueID);
  }

  VDB::CIterator history(repository.GetStreamDataHistoryTable(),
                         VDB::CStreamDataHistoryTable::kIndexChange, Transaction);
  VDB::TStreamDataHistoryRecord entry;
  entry.ChangeRef = refNo;
  history.SetKeyFilter(entry, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = history.GetFirst(entry); more; more = history.GetNext(entry)) {
    // A change can be reached along several branches, so its tasks are added without duplicates.
    AddUnique(tasks, entry.StreamDataID);
  }

  VDB::CIterator xrefs(repository.GetChangeXRefTable(), VDB::CChangeXRefTable::kIndexChangeLink,
                       Transaction);
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID, Transaction);
  VDB::TChangeXRefRecord xref;
  xref.ChangeID = mergedId;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = xrefs.GetFirst(xref); more; more = xrefs.GetNext(xref)) {
    VDB::TChangeRecord linked;
    linked.ID = xref.LinkChangeID;
    if (!changes.GetEqual(linked)) continue;
    // Completeness holds only if every link on the way is complete. If a change of 4 items is
    // linked with 1 integrated revision, its issues go to partialIssues, and so do those of
    // everything below it, however complete the deeper links are.
    CollectMergedLinks(linked.ID, linked.RefNo, newId,
                       complete && MergesCompletely(linked, xref.IntegFileChanges), fullIssues,
                       partialIssues, tasks, walk);
    RemoveMergedPending(linked, newId);
  }
  // The walk holds just the path down to the current change, not all changes seen. A change merged
  // partly through one branch and completely through another is therefore gathered on both, and
  // its issues still reach fullIssues.
  walk.RemoveAt(walk.GetCount() - 1);
}

void CSubmitSequence::RemoveMergedPending(const VDB::TChangeRecord& merged, std::uint32_t newId) {
  VSM::CRepository& repository = View->GetRepository();
  VDB::TChangeRecord created;
  created.ID = newId;
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID, Transaction);
  // The new change is read for its stream, the destination in the key below, so its record must
  // already be visible in this transaction.
  if (!changes.GetEqual(created)) return;
  VDB::CIterator pending(repository.GetMergePathChangeTable(),
                         VDB::CMergePathChangeTable::kIndexSrcDstChange, Transaction);
  VDB::TMergePathChangeRecord record;
  record.SrcStreamID = merged.StreamID;
  record.DstStreamID = created.StreamID;
  record.ChangeRef = merged.RefNo;
  if (!pending.GetEqual(record, true)) return;
  pending.Delete(record);
  // Only a row that was still pending affects the count for the stream pair; rows in another state
  // are deleted without touching it.
  if (record.State == MergePathChangeState::kPending) {
    AdjustPendingChangeCount(repository, record.SrcStreamID, record.DstStreamID, false,
                             Transaction);
  }
}

}  // namespace KORVAN::VSO
