/*
 * Finds the changes that one stream sees and another lacks, even through merges. Identify builds
 * the ranges of both streams, trims them at their common stream, then walks what is left of the
 * second list and keeps each change for which the cross-reference search finds no link into the
 * first list. Issues are collected for kept changes only. Results and table iterators are members,
 * while ranges and visited sets are local to a call.
 */
#include "xmlexport/CMergedChangesIdentifier.h"

#include <algorithm>
#include <vector>

#include "repository/CVisitedChanges.h"
#include "repository/CVisitedStreams.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

bool IsExcluded(const VDB::TChangeRecord& change) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  // A missing or empty property counts as not excluded; the length is tested before the byte is
  // read.
  return change.Props.FindProperty(CMergedChangesIdentifier::kChangePropExcluded, value, length) &&
         length >= 1 && value[0] != 0;
}

void Truncate(CArray<TStreamRange>& ranges, std::int32_t count) {
  while (ranges.GetCount() > count) ranges.RemoveAt(ranges.GetCount() - 1);
}

}  // namespace

// Two iterators run over the change table because the search looks changes up by ID while Identify
// is still walking a stream's changes; a shared one would lose its place.
CMergedChangesIdentifier::CMergedChangesIdentifier(VDB::CStreamTable* streams,
                                                   VDB::CChangeTable* changes,
                                                   VDB::CChangeXRefTable* changeXRefs,
                                                   VDB::CIssueXRefTable* issueXRefs)
    : m_xrefTable(changeXRefs),
      m_streamIterator(streams, VDB::CStreamTable::kIndexID),
      m_changeIterator(changes, VDB::CChangeTable::kIndexID),
      m_streamChangeIterator(changes, VDB::CChangeTable::kIndexStreamRefNo),
      m_issueXRefIterator(issueXRefs, VDB::CIssueXRefTable::kIndexChangeIDIssueID) {}

CMergedChangesIdentifier::~CMergedChangesIdentifier() = default;

void CMergedChangesIdentifier::StreamRanges(std::uint32_t streamId, CArray<TStreamRange>& ranges) {
  VDB::TStreamRecord stream;
  stream.ID = streamId;
  if (!m_streamIterator.GetEqual(stream)) return;
  ranges.Add({stream.ID, stream.BaseChangeRefNo, stream.LastChangeRefNo});
  CVisitedStreams passed;
  passed.Enter(stream.ID);
  while (!stream.BaseStreams.IsEmpty()) {
    VDB::TStreamRecord base;
    base.ID = stream.BaseStreams[0];
    if (!passed.Enter(base.ID) || !m_streamIterator.GetEqual(base)) break;
    // Here stream is still the branch below, so the ancestor's range ends where that branch left
    // it. Stream 3 (base 40, last 60) on stream 2 (base 10) gives {3, 40, 60}, {2, 10, 40}.
    ranges.Add({base.ID, base.BaseChangeRefNo, stream.BaseChangeRefNo});
    stream = std::move(base);
  }
}

void CMergedChangesIdentifier::TrimRanges(CArray<TStreamRange>& second,
                                          CArray<TStreamRange>& first) {
  for (std::int32_t i = 0; i < second.GetCount(); ++i) {
    for (std::int32_t j = 0; j < first.GetCount(); ++j) {
      if (second[i].StreamID != first[j].StreamID) continue;
      Truncate(second, i + 1);
      Truncate(first, j + 1);
      // The smaller end counts, since the first stream sees the shared one only that far. Ends 50
      // (second) and 30 (first) give First 31, leaving 31 to 50 as candidates; ends 50 and 70 give
      // First 51, a range that holds nothing.
      second[i].First = std::min(second[i].Last, first[j].Last) + 1;
      return;
    }
  }
}

bool CMergedChangesIdentifier::InRanges(const VDB::TChangeRecord& change,
                                        const CArray<TStreamRange>& ranges) {
  for (const TStreamRange& range : ranges)
    if (range.StreamID == change.StreamID)
      return range.First <= change.RefNo && change.RefNo <= range.Last;
  return false;
}

CArray<std::uint32_t> CMergedChangesIdentifier::LinkedChanges(EDirection direction,
                                                              std::uint32_t changeId) {
  const bool forward = direction == EDirection::kForward;
  // The iterator is local and the links are copied out before returning, so the recursive search
  // can call this again while its caller is still going through an earlier list.
  VDB::CIterator xrefs(m_xrefTable, forward ? VDB::CChangeXRefTable::kIndexChangeLink
                                            : VDB::CChangeXRefTable::kIndexLinkChange);
  VDB::TChangeXRefRecord xref;
  (forward ? xref.ChangeID : xref.LinkChangeID) = changeId;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  CArray<std::uint32_t> linked;
  for (bool more = xrefs.GetFirst(xref); more; more = xrefs.GetNext(xref))
    linked.Add(forward ? xref.LinkChangeID : xref.ChangeID);
  return linked;
}

bool CMergedChangesIdentifier::ReachesAlong(EDirection direction, const VDB::TChangeRecord& change,
                                            CVisitedChanges& visited,
                                            const CArray<TStreamRange>& ranges) {
  // The set holds the changes on the current path; meeting one again ends this branch without a
  // match.
  if (!visited.Enter(change.ID)) return false;
  for (std::uint32_t linkedId : LinkedChanges(direction, change.ID)) {
    VDB::TChangeRecord linked;
    linked.ID = linkedId;
    if (!m_changeIterator.GetEqual(linked)) continue;
    if (InRanges(linked, ranges) || Reaches(linked, visited, ranges)) return true;
  }
  return false;
}

bool CMergedChangesIdentifier::Reaches(const VDB::TChangeRecord& change,
                                       const CVisitedChanges& visited,
                                       const CArray<TStreamRange>& ranges) {
  // Each direction gets its own copy. ReachesAlong enters the change in the set it is given, so a
  // set shared by both would make the backward search stop at its first line.
  CVisitedChanges forward = visited;
  if (ReachesAlong(EDirection::kForward, change, forward, ranges)) return true;
  CVisitedChanges backward = visited;
  return ReachesAlong(EDirection::kBackward, change, backward, ranges);
}

void CMergedChangesIdentifier::Identify(std::uint32_t firstStreamId, std::uint32_t secondStreamId,
                                        bool collectIssues) {
  CArray<TStreamRange> first;
  CArray<TStreamRange> second;
  StreamRanges(firstStreamId, first);
  StreamRanges(secondStreamId, second);
  TrimRanges(second, first);

  // Runs backwards, so changes of the furthest remaining ancestor are listed first and those of
  // the second stream itself last.
  for (std::int32_t i = second.GetCount() - 1; i >= 0; --i) {
    const TStreamRange range = second[i];
    VDB::TChangeRecord change;
    change.StreamID = range.StreamID;
    change.RefNo = range.First;
    // No key filter limits this iterator, so stream and upper end are checked on every record;
    // without that the walk would run on into other streams.
    for (bool more = m_streamChangeIterator.GetEqual(change, false, true);
         more && change.StreamID == range.StreamID && change.RefNo <= range.Last;
         more = m_streamChangeIterator.GetNext(change)) {
      if (IsExcluded(change) || Reaches(change, CVisitedChanges(), first)) continue;
      m_changeNumbers.Add(change.RefNo);
      if (!m_streamIds.Contains(change.StreamID)) m_streamIds.Add(change.StreamID);
      if (collectIssues) CollectIssues(change.ID);
    }
  }
}

void CMergedChangesIdentifier::AddIssuesOf(std::uint32_t changeId) {
  VDB::TIssueXRefRecord xref;
  xref.ChangeID = changeId;
  m_issueXRefIterator.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = m_issueXRefIterator.GetFirst(xref); more;
       more = m_issueXRefIterator.GetNext(xref))
    if (!m_issueIds.Contains(xref.IssueID)) m_issueIds.Add(xref.IssueID);
  // The iterator is a member used again for the next change, so the filter must not outlast this
  // call.
  m_issueXRefIterator.ClearKeyFilter();
}

void CMergedChangesIdentifier::CollectIssues(std::uint32_t changeId) {
  AddIssuesOf(changeId);
  CollectIssuesAlong(EDirection::kForward, changeId);
  CollectIssuesAlong(EDirection::kBackward, changeId);
}

// Depth first in index order, each change once per direction: damaged data may link changes in
// a cycle, and a change reached again has had its issues and those beyond it collected already.
void CMergedChangesIdentifier::CollectIssuesAlong(EDirection direction, std::uint32_t changeId) {
  CVisitedChanges visited;
  visited.Enter(changeId);
  std::vector<std::uint32_t> pending;
  auto push = [&](std::uint32_t id) {
    const CArray<std::uint32_t> linked = LinkedChanges(direction, id);
    // Pushed in reverse because the stack pops from the back: links 4 and 9 go on as 9, 4 and come
    // off as 4, 9, which keeps index order.
    for (std::int32_t i = linked.GetCount() - 1; i >= 0; --i) pending.push_back(linked[i]);
  };
  push(changeId);
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    // An id can be pending more than once, as it is marked on leaving the stack and not on
    // entering it.
    if (!visited.Enter(id)) continue;
    AddIssuesOf(id);
    push(id);
  }
}

}  // namespace KORVAN::VSO
