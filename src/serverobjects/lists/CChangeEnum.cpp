/*
 * Sends a client the lists of a repository's changes and workspace changes, and rewrites a
 * change's description on request. A list goes out as kBegin, its entries and kEnd, each entry
 * shaped by the client's version and by what the user may see. Stream lists pass each change
 * through PassesFilter, then SendChange, then SendChangeLinks, which follows merges recursively
 * through SendLinkedChange. Reviews, current changes and shelvesets share SendWorkspaceChanges,
 * which sends kEnd but leaves kBegin to its callers. The project item looked up for the links is
 * kept in members, so each list resets it before its first entry.
 */
#include "serverobjects/lists/CChangeEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "repository/CVisitedChanges.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {
namespace {

// The largest signed 32-bit value, used as the starting key of a downward walk so that it begins
// at a stream's newest change.
constexpr std::uint32_t kHighestChangeNumber = 0x7FFFFFFF;

// Change property 5 (a merge made the change) and property 6 (its number of file changes).
constexpr std::uint16_t kChangeMergeFlag = 5;
constexpr std::uint16_t kChangeFileChanges = 6;
// Workspace change flag word bits and the merge path change state that means "merged".
constexpr std::uint32_t kWSChangeShelveset = 0x1;
constexpr std::uint32_t kWSChangeCurrent = 0x2;
constexpr std::uint16_t kMergePathChangeDone = 2;

// The visibility kinds of a change entry.
constexpr std::uint8_t kNotVisible = 0;
constexpr std::uint8_t kPartlyVisible = 1;
constexpr std::uint8_t kVisible = 2;

// A property that is missing or has no bytes reads as "not a merge"; the length is tested before
// the first byte is touched.
bool MergeFlag(const VDB::TChangeRecord& change) {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  return change.Props.FindProperty(kChangeMergeFlag, value, length) && length >= 1 && value[0] != 0;
}

// Whether the merge counted all of the linked change's file changes (a change without the
// count counts as 0).
bool MergedFully(const VDB::TChangeXRefRecord& xref, const VDB::TChangeRecord& linked) {
  std::uint32_t count = 0;
  linked.Props.GetUInt32(kChangeFileChanges, count);
  return xref.IntegFileChanges >= count;
}

std::string ClientText(const VDB::TClientIdentityRecord& identity) {
  return identity.UserName + "@" + identity.HostName;
}

}  // namespace

// The base must be constructed with the connection before Send can be used. Sending from the
// constructor puts the view's target id ahead of any list this object sends.
CChangeEnum::CChangeEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kChangeEnum), m_view(view) {
  VCM::CBuffer message;
  message.WriteUInt16(view.GetTargetId());
  Send(ChangeListMessage::kViewId, message);
}

// A request with an unknown code gets no reply, and neither does kClose. Because kClose deletes
// the object, instances must be created with new, and a caller must not use the pointer after
// passing that message on.
void CChangeEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case ChangeListRequest::kNothing: return SendReply(request, reply);
    case ChangeListRequest::kUpdateDescription: {
      // The number has to be read before the text, since both come from the same buffer in that
      // order. The one-byte reply is the status from UpdateDescription.
      const std::uint32_t number = request.ReadUInt32();
      const std::string description = request.ReadString();
      reply.WriteUInt8(UpdateDescription(number, description));
      return SendReply(request, reply);
    }
    case ChangeListRequest::kClose:
      // The connection's registry loses the target with it; nothing may touch it after this.
      delete this;
      return;
    default: return;
  }
}

// A view without a client connection counts as the newest client, so every version-dependent field
// is written for it.
bool CChangeEnum::ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const {
  const VSM::CConnection* connection = m_view.GetClientConnection();
  return connection == nullptr || connection->ClientVersionAtLeast(major, minor, build);
}

// Both members are cleared together: the flag makes SendChangeLinks look the item up again, and ID
// 0 stands for "no item", so a result from the previous list cannot leak into the next one.
void CChangeEnum::ResetProjectItem() {
  m_projectItem.ID = 0;
  m_projectItemLooked = false;
}

// On refusal this sends kEnd itself, so a caller must already have sent kBegin and must return
// without sending another kEnd.
bool CChangeEnum::MayViewArchived(VSM::TEventRow refusedRow) {
  if (m_view.HasPolicy(VSM::Policy::kViewArchived, 0)) return true;
  m_view.ReportEvent(refusedRow);
  SendEmpty(ChangeListMessage::kEnd);
  return false;
}

// The kind byte is present for every client, but those before 2005.1 get 0 in it. The merge byte
// is appended only from 2010.2.2 on; an older client would not expect the extra byte, so new
// fields belong at the end behind a version test.
void CChangeEnum::SendChange(const VDB::TChangeRecord& change, std::uint8_t kind) {
  VCM::CBuffer entry;
  CSight(m_view).WriteChange(entry, change);
  entry.WriteUInt8(ClientAtLeast(2005, 1, 0) ? kind : 0);
  if (ClientAtLeast(2010, 2, 2)) entry.WriteUInt8(MergeFlag(change) ? 1 : 0);
  Send(ChangeListMessage::kEntry, entry);
}

// Announces a stream branched from the listed one, in the same field order as a workspace change
// entry. The path and description are those of the child stream, while client, number, mapping and
// time come from the first change numbered after the branch point. The leading 0 stands where
// other entries carry their ID.
void CChangeEnum::SendBranchEntry(const VDB::TStreamRecord& child) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator byNumber(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  VDB::TChangeRecord change;
  // For a child based on change 41 the search starts at 42 and goes upward, taking one record. The
  // number found may be higher than 42, and the change need not belong to the child stream.
  change.RefNo = child.BaseChangeRefNo + 1;
  byNumber.SetKeyFilter(change, 1, VDB::KeyFilterMode::Upward);
  byNumber.SetMaxRecords(1);
  // A change of a stream the user may not see counts as none found.
  if (!byNumber.GetFirst(change) || IsHiddenStream(m_view, change.StreamID)) {
    // Nothing found: the entry carries the searched number and otherwise empty values.
    change = VDB::TChangeRecord();
    change.RefNo = child.BaseChangeRefNo + 1;
  }
  std::string path;
  m_view.GetStreamPath(path, child);
  VCM::CBuffer entry;
  entry.WriteUInt32(0);
  entry.WriteString(path);
  entry.WriteUInt32(change.ClientID);
  entry.WriteUInt32(change.RefNo);
  entry.WriteUInt32(child.ID);
  entry.WriteUInt32(change.MappingID);
  VCM::WriteDateTimeToBuffer(change.Timestamp, entry);
  entry.WriteString(child.Description);
  entry.WriteString(change.Client);
  entry.WriteUInt8(0);
  if (ClientAtLeast(2010, 2, 2)) entry.WriteUInt8(MergeFlag(change) ? 1 : 0);
  Send(ChangeListMessage::kEntry, entry);
}

// Decides whether a change belongs in a filtered list and sets the kind its entry carries. Filters
// 1, 2, 4 and 13 compare the change with the second stream; any other value lets everything
// through as kVisible. `kind` is written only when the result is true, so the caller must not rely
// on it after a refusal.
bool CChangeEnum::PassesFilter(const VDB::TChangeRecord& change, std::uint32_t filter,
                               const VDB::TStreamRecord& stream, const VDB::TStreamRecord* second,
                               std::uint8_t& kind) {
  const bool filtered = filter == 1 || filter == 2 || filter == 4 || filter == 13;
  if (!filtered) {
    kind = kVisible;
    return true;
  }
  // The change that created the stream is left out of the four comparing filters; without such a
  // filter it is listed, as the return above comes first.
  if (change.RefNo == stream.GetCreateChangeRefNo()) return false;
  VDB::TStreamRecord target;
  // Without a second stream the target stays an empty record, and the comparisons below run
  // against that.
  if (second != nullptr) target = *second;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), 0);
  CVisitedChanges visited;
  bool partial = false;
  const bool visible = m_view.IsChangeInStreamEx(change, target, partial, streams, visited, nullptr,
                                                 true, filter != 2);
  // The merge path change of this change from the stream into the second one, if any.
  auto mergePathState = [&](std::uint16_t& state) {
    // Several rows may exist for the same change and pair of streams. Once one of them is in the
    // done state, later rows no longer overwrite it, so the result does not depend on their order.
    // The value 0xFFFF remains when there is no row, which makes the return value mean "a row
    // exists".
    VDB::CIterator rows(repository.GetMergePathChangeTable(),
                        VDB::CMergePathChangeTable::kIndexChangeSrcDst);
    VDB::TMergePathChangeRecord row;
    row.ChangeRef = change.RefNo;
    row.SrcStreamID = stream.ID;
    row.DstStreamID = target.ID;
    rows.SetKeyFilter(row, 3, VDB::KeyFilterMode::Prefix);
    for (bool found = rows.GetFirst(row); found; found = rows.GetNext(row))
      if (state != kMergePathChangeDone) state = row.State;
    return state != 0xFFFF;
  };
  std::uint16_t state = 0xFFFF;
  switch (filter) {
    case 1:
      // Filter 1 takes changes that have not wholly reached the second stream and have no finished
      // merge path row. Those that arrived in part are marked kPartlyVisible, the others
      // kNotVisible.
      if (visible && !partial) return false;
      mergePathState(state);
      if (state == kMergePathChangeDone) return false;
      kind = visible ? kPartlyVisible : kNotVisible;
      return true;
    case 2:
      // Filter 2 is the opposite view: whatever has reached the second stream, wholly or in part.
      // Merge path rows play no role here.
      if (!visible) return false;
      kind = partial ? kPartlyVisible : kVisible;
      return true;
    case 4: {
      // Filter 4 is stricter than filter 1, as a merge path row in any state excludes the change.
      // A partly merged change is dropped for clients from 2012.2 on, while a 2012.1 client still
      // gets it, marked kPartlyVisible. For the newer clients filter 13 lists such changes.
      const bool newClient = ClientAtLeast(2012, 2, 0);
      if (newClient ? visible : (visible && !partial)) return false;
      if (mergePathState(state)) return false;
      kind = !newClient && visible ? kPartlyVisible : kNotVisible;
      return true;
    }
    default:  // 13: the partly merged changes
      // Together with filter 4, this covers separately what filter 1 mixes: only changes that are
      // visible in part, unless a merge path row says the merge is done.
      if (!visible || !partial) return false;
      mergePathState(state);
      if (state == kMergePathChangeDone) return false;
      kind = kPartlyVisible;
      return true;
  }
}

// Stream 0 means a search over all streams, which uses the text but neither the filter nor the
// second stream; any other stream uses those two and ignores the text. The result is false only
// when the policy check refused the list, while a hidden stream gives true and an empty list.
bool CChangeEnum::SendStreamChanges(std::uint32_t streamId, std::uint32_t maximum,
                                    std::uint32_t filter, std::uint32_t secondStreamId,
                                    const std::string& text) {
  ResetProjectItem();
  SendEmpty(ChangeListMessage::kBegin);
  if (!MayViewArchived(VSM::Event::W0091)) return false;
  VSM::CRepository& repository = m_view.GetRepository();
  // The count names the next entry to send, so with a maximum of 2 the loop runs for 1 and 2 and
  // stops at 3. A maximum of 0 sets no limit. Entries that are skipped do not use it up, and
  // neither do branch entries or links.
  std::uint32_t count = 1;
  if (streamId == 0) {
    VDB::CIterator search(repository.GetChangeTable(), VDB::CChangeTable::kProcedureAllChanges);
    VDB::TChangeRecord change;
    if (!text.empty()) change.Description = "%" + text + "%";
    // The parameter count is taken from the procedure's own definition, so it follows that
    // definition if it changes.
    const std::int32_t parameters = repository.GetChangeTable()
                                        ->GetIndexes()[VDB::CChangeTable::kProcedureAllChanges]
                                        .FieldCount;
    CSight sight(m_view);
    for (bool found = search.Execute(change, parameters);
         found && (maximum == 0 || count <= maximum); found = search.GetNext(change)) {
      // The changes of streams the user may not see are not there for him; nor, when a text
      // chose them, are changes whose description he may not read: that they matched it would
      // tell him what they say.
      if (!sight.MaySeeStream(change.StreamID)) continue;
      if (!text.empty() && !MayReadSomeItem(m_view, change)) continue;
      SendChange(change, kNotVisible);
      ++count;
    }
    SendEmpty(ChangeListMessage::kEnd);
    return true;
  }

  VDB::TStreamRecord stream;
  // A stream the user may not see lists nothing, as one that is not there; a second stream he
  // may not see is not there for the filters either (they would tell what reached it).
  if (repository.FindStream(streamId, stream) && !MaySeeStream(m_view, stream)) {
    SendEmpty(ChangeListMessage::kEnd);
    return true;
  }
  VDB::TStreamRecord second;
  const bool hasSecond = secondStreamId != 0 && repository.FindStream(secondStreamId, second) &&
                         MaySeeStream(m_view, second);
  // The streams branched from this one, in ascending id, for their branch entries.
  CArray<VDB::TStreamRecord> children;
  // From 2007.2 on any non-zero filter collects the branches, for older clients only filter 3.
  // Since the entries need 2006.3 to be sent, a client older than that gets none in either case.
  if (filter != 0 && (ClientAtLeast(2007, 2, 0) || filter == 3)) {
    VDB::TStreamRecord cached;
    for (std::uint32_t cursor = repository.LoadStreamCache(); cursor != 0;) {
      repository.GetNextCachedStream(cursor, cached);
      // Only the first base stream decides whose child a stream is; streams without any base are
      // passed over.
      if (cached.BaseStreams.GetCount() != 0 && cached.BaseStreams[0] == streamId &&
          MaySeeStream(m_view, cached))
        children.Add(cached);
    }
  }
  const bool sendsBranches = ClientAtLeast(2006, 3, 0);
  const bool sendsLinks = ClientAtLeast(2004, 4, 0);

  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
  VDB::TChangeRecord change;
  change.StreamID = streamId;
  change.RefNo = kHighestChangeNumber;
  // Stream and number together form the key, walked from the highest number down, so the newest
  // change comes first. The loop tests StreamID itself to stop at the first row of another stream.
  changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Downward);
  for (bool found = changes.GetFirst(change);
       found && change.StreamID == streamId && (maximum == 0 || count <= maximum);
       found = changes.GetNext(change)) {
    if (change.RefNo == 0) continue;
    if (sendsBranches)
      for (const VDB::TStreamRecord& child : children)
        if (child.BaseChangeRefNo == change.RefNo) SendBranchEntry(child);
    std::uint8_t kind = kVisible;
    if (!PassesFilter(change, filter, stream, hasSecond ? &second : nullptr, kind)) continue;
    SendChange(change, kind);
    if (sendsLinks) SendChangeLinks(change);
    ++count;
  }
  SendEmpty(ChangeListMessage::kEnd);
  return true;
}

// The number is tried first, then the ID, and the name only when both are 0. The result tells
// whether there was anything to search by, not whether a change was found: a missing or hidden
// change gives an empty list and true. It is false after a policy refusal or when all three
// arguments are empty.
bool CChangeEnum::SendChangeByNumber(std::uint32_t number, std::uint32_t changeId,
                                     const std::string& name) {
  ResetProjectItem();
  SendEmpty(ChangeListMessage::kBegin);
  if (!MayViewArchived(VSM::Event::W0190)) return false;
  VSM::CRepository& repository = m_view.GetRepository();
  bool result = false;
  bool found = false;
  VDB::TChangeRecord change;
  if (number != 0 || changeId != 0) {
    result = true;
    if (number != 0) {
      VDB::CIterator byNumber(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
      change.RefNo = number;
      found = byNumber.GetEqual(change) && change.RefNo == number;
    }
    if (!found) {
      VDB::CIterator byId(repository.GetChangeTable(), VDB::CChangeTable::kIndexID);
      // A fresh record keeps values of the failed number search out of the ID search.
      change = VDB::TChangeRecord();
      change.ID = changeId;
      found = changeId != 0 && byId.GetEqual(change) && change.ID == changeId;
    }
  } else if (!name.empty()) {
    result = true;
    VDB::CIterator byName(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
    change.ChangeID = name;
    found = byName.GetEqual(change) && change.ChangeID == name;
  }
  // A change of a stream the user may not see is not there for him.
  if (found && !IsHiddenStream(m_view, change.StreamID)) {
    SendChange(change, kNotVisible);
    const VSM::CConnection* connection = m_view.GetClientConnection();
    if (connection == nullptr || connection->GetClientVersion().Major > 2004 ||
        connection->GetClientVersion().Minor > 3)
      SendChangeLinks(change);
  }
  SendEmpty(ChangeListMessage::kEnd);
  return result;
}

// Sends the merges behind one change, each direct link as the root of its own tree with parent 0.
// Failures to read are confined to this change.
void CChangeEnum::SendChangeLinks(const VDB::TChangeRecord& change) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator xrefs(repository.GetChangeXRefTable(), VDB::CChangeXRefTable::kIndexChangeLink);
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID);
    VDB::TChangeXRefRecord xref;
    xref.ChangeID = change.ID;
    xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
    // The rows are read first: the recursion reads the same table through the iterator.
    CSight sight(m_view);
    CArray<VDB::TChangeXRefRecord> rows;
    for (bool found = xrefs.GetFirst(xref); found; found = xrefs.GetNext(xref)) rows.Add(xref);
    bool featureLinked = false;
    bool first = true;
    for (const VDB::TChangeXRefRecord& row : rows) {
      VDB::TChangeRecord linked;
      linked.ID = row.LinkChangeID;
      const bool exists = changes.GetEqual(linked) && linked.ID == row.LinkChangeID &&
                          sight.MaySeeStream(linked.StreamID);
      if (exists) {
        // Each direct link starts with its own list holding just the listed change's stream. The
        // tree therefore cannot lead back to that stream, but another stream may appear under two
        // different links.
        CArray<std::uint32_t> visited;
        visited.Add(change.StreamID);
        SendLinkedChange(0, linked, MergedFully(row, linked), visited, xrefs, changes, sight);
      }
      // Only the first link row is examined for a feature stream, whether or not its change
      // exists, because `first` is cleared either way.
      if (first && ClientAtLeast(2011, 1, 0)) {
        // The lookup runs once per list, and a failed one is remembered through ID 0. That
        // suffices because the changes of a stream list share one stream.
        if (!m_projectItemLooked) {
          m_projectItemLooked = true;
          m_projectItem.StreamID = change.StreamID;
          VDB::CIterator items(repository.GetStreamDataTable(),
                               VDB::CStreamDataTable::kProcedureStreamID);
          if (!items.Execute(m_projectItem, 1)) m_projectItem.ID = 0;
        }
        if (exists && m_projectItem.ID != 0 &&
            m_projectItem.Type == VDB::TStreamDataRecord::kTypeVersion) {
          VDB::CIterator items(repository.GetStreamDataTable(),
                               VDB::CStreamDataTable::kProcedureStreamID);
          VDB::TStreamDataRecord item;
          item.StreamID = linked.StreamID;
          if (items.Execute(item, 1) && item.Type == VDB::TStreamDataRecord::kTypeFeature)
            featureLinked = true;
        }
      }
      first = false;
    }
    // Sent once, after all the links of the change, when the change's stream holds a version item
    // and the first linked change's stream a feature item.
    if (featureLinked) SendEmpty(ChangeListMessage::kFeatureLinked);
  } catch (const EBaseException&) {
    // A change whose links cannot be read is still listed; the list goes on.
  }
}

// Sends the change, then recursively the changes merged into it, then its issues, so a parent
// reaches the client before its children. `visited` is shared by the whole tree and nothing is
// taken out again: each stream appears at most once, which also ends the recursion when merges run
// in circles.
void CChangeEnum::SendLinkedChange(std::uint32_t parentId, const VDB::TChangeRecord& change,
                                   bool fully, CArray<std::uint32_t>& visited,
                                   VDB::CIterator& xrefs, VDB::CIterator& changes, CSight& sight) {
  if (visited.Contains(change.StreamID)) return;
  visited.Add(change.StreamID);
  VCM::CBuffer message;
  message.WriteUInt32(change.ID);
  message.WriteUInt32(parentId);
  message.WriteUInt32(change.StreamID);
  message.WriteString(change.ChangeID);
  message.WriteUInt8(fully ? 1 : 0);
  Send(ChangeListMessage::kLinkedChange, message);

  VDB::TChangeXRefRecord xref;
  xref.ChangeID = change.ID;
  xrefs.SetKeyFilter(xref, 1, VDB::KeyFilterMode::Prefix);
  // The recursion sets a new key filter on the same iterator, so the rows of this level must be
  // complete before the first descent.
  CArray<VDB::TChangeXRefRecord> rows;
  for (bool found = xrefs.GetFirst(xref); found; found = xrefs.GetNext(xref)) rows.Add(xref);
  for (const VDB::TChangeXRefRecord& row : rows) {
    VDB::TChangeRecord linked;
    linked.ID = row.LinkChangeID;
    // A change of a stream the user may not see is left out, and what it merged with it.
    if (!changes.GetEqual(linked) || linked.ID != row.LinkChangeID ||
        !sight.MaySeeStream(linked.StreamID))
      continue;
    std::uint32_t fileChanges = 0;
    const bool counted = linked.Props.GetUInt32(kChangeFileChanges, fileChanges);
    // A partial merge carries down the tree: once `fully` is false, it stays false for everything
    // below, even where a deeper link counted all file changes. For example, 5 of 5 below a link
    // with 3 of 5 is still sent as 0.
    SendLinkedChange(change.ID, linked, fully && (!counted || row.IntegFileChanges >= fileChanges),
                     visited, xrefs, changes, sight);
  }

  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator issueLinks(repository.GetIssueXRefTable(),
                            VDB::CIssueXRefTable::kIndexChangeIDIssueID);
  VDB::CIterator issues(repository.GetIssueTable(), 0);
  VDB::TIssueXRefRecord link;
  link.ChangeID = change.ID;
  issueLinks.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = issueLinks.GetFirst(link); found; found = issueLinks.GetNext(link)) {
    VDB::TIssueRecord issue;
    issue.ID = link.IssueID;
    // A link to an issue that no longer exists is skipped. The flag sent with an issue is that of
    // the change it is linked to.
    if (!issues.GetEqual(issue) || issue.ID != link.IssueID) continue;
    VCM::CBuffer issueMessage;
    issueMessage.WriteUInt32(issue.ID);
    issueMessage.WriteUInt32(change.ID);
    issueMessage.WriteString(issue.Ref);
    issueMessage.WriteUInt8(fully ? 1 : 0);
    Send(ChangeListMessage::kLinkedIssue, issueMessage);
  }
}

// Returns false when the policy refused the list; kEnd has then been sent already, so
// SendWorkspaceChanges must not run.
bool CChangeEnum::SendReviews(std::uint32_t streamId, std::uint32_t maximum) {
  ResetProjectItem();
  SendEmpty(ChangeListMessage::kBegin);
  if (!MayViewArchived(VSM::Event::W0091)) return false;
  SendWorkspaceChanges(0, streamId, maximum);
  return true;
}

void CChangeEnum::SendCurrentChanges(std::uint32_t streamId, std::uint32_t maximum) {
  SendEmpty(ChangeListMessage::kBegin);
  ResetProjectItem();
  SendWorkspaceChanges(1, streamId, maximum);
}

void CChangeEnum::SendShelvesets(std::uint32_t streamId, std::uint32_t maximum) {
  SendEmpty(ChangeListMessage::kBegin);
  ResetProjectItem();
  SendWorkspaceChanges(2, streamId, maximum);
}

// The list number selects reviews (0), current changes (1) or shelvesets (2). It decides which
// rows qualify, where the client identity comes from and how many bytes end an entry.
void CChangeEnum::SendWorkspaceChanges(int list, std::uint32_t streamId, std::uint32_t maximum) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator rows(repository.GetWSChangeTable(), 1);
  VDB::CIterator identitiesById(repository.GetClientIdentityTable(), 0);
  VDB::CIterator identitiesByIdentity(repository.GetClientIdentityTable(), 1);
  // Stream 0 means all streams for reviews and shelvesets. For current changes it is taken
  // literally and matches only rows whose StreamID is 0.
  const bool allStreams = streamId == 0 && list != 1;
  VDB::TWSChangeRecord row;
  row.StreamID = streamId;
  if (!allStreams) rows.SetKeyFilter(row, 1, VDB::KeyFilterMode::Prefix);
  std::uint32_t count = 1;
  CSight sight(m_view);
  for (bool found = rows.GetFirst(row);
       found && (allStreams || row.StreamID == streamId) && (maximum == 0 || count <= maximum);
       found = rows.GetNext(row)) {
    // The workspace changes of streams the user may not see are not there for him.
    if (!sight.MaySeeStream(row.StreamID)) continue;
    const std::uint32_t flags = row.GetFlags();
    const std::uint32_t review = row.GetReviewState();
    bool sent = false;
    switch (list) {
      // The lists do not overlap between reviews and shelvesets: a shelveset with any review state
      // is kept out of the shelveset list.
      case 0: sent = review == VDB::kReviewAwaiting; break;
      case 1: sent = (flags & kWSChangeCurrent) != 0; break;
      default: sent = (flags & kWSChangeShelveset) != 0 && review == VDB::kNoReview; break;
    }
    if (!sent) continue;
    VDB::TClientIdentityRecord identity;
    bool known = false;
    std::uint32_t mapping = 0;
    if (list == 0) {
      std::uint32_t identityId = 0;
      row.Props.GetUInt32(8, identityId);
      row.Props.GetUInt32(7, mapping);
      identity.ID = identityId;
      known = identitiesById.GetEqual(identity) && identity.ID == identityId;
      if (!known) identity = VDB::TClientIdentityRecord();
      // The stored ID is put back after the lookup, so a review whose identity row is gone still
      // carries its ID, with an empty client text.
      identity.ID = identityId;
    } else if (list == 1 || !row.Client.IsNull()) {
      // Here the identity is looked up by the row's client value instead of an ID. When it is not
      // found the record is emptied, so the key just searched for does not remain in it.
      identity.Identity = row.Client;
      known = identitiesByIdentity.GetEqual(identity) && identity.Identity == row.Client;
      if (!known) identity = VDB::TClientIdentityRecord();
    }
    // A workspace change whose every item lies where the user may not read goes out without
    // its name and description: both tell of those places.
    const bool readable = MayReadSomeItem(m_view, row);
    VCM::CBuffer entry;
    entry.WriteUInt32(row.ID);
    // Reviews go by a made-up name, such as "review/57" for row 57, which reveals nothing of the
    // change's own name and so needs no read check.
    entry.WriteString(list == 0 ? "review/" + std::to_string(row.ID)
                                : (readable ? row.Change : std::string()));
    entry.WriteUInt32(identity.ID);
    // The 0 stands in the place of the change number.
    entry.WriteUInt32(0);
    entry.WriteUInt32(row.StreamID);
    entry.WriteUInt32(mapping);
    VCM::WriteDateTimeToBuffer(row.Timestamp, entry);
    entry.WriteString(readable ? row.Description : std::string());
    entry.WriteString(known ? ClientText(identity) : std::string());
    entry.WriteUInt8(0);
    // The tail differs by list: a review ends with one byte, or two from 2010.2.2 on, the other
    // lists with two or three. The client has to know which list it asked for to read the entry to
    // its end.
    if (list == 0) {
      if (ClientAtLeast(2010, 2, 2)) entry.WriteUInt8(0);
    } else {
      entry.WriteUInt8(0);
      if (ClientAtLeast(2010, 2, 2)) entry.WriteUInt8(0);
    }
    Send(ChangeListMessage::kEntry, entry);
    ++count;
  }
  SendEmpty(ChangeListMessage::kEnd);
}

// Returns 0 when the text was stored, 4 without the administration policy, and 1 when the change
// is missing, unreadable for the user or the database failed. Each refusal or failure is also
// reported as an event in the view.
std::uint8_t CChangeEnum::UpdateDescription(std::uint32_t number, const std::string& description) {
  const std::string numberText = std::to_string(number);
  if (!m_view.HasPolicy(VSM::Policy::kChangesetAdministration, 0)) {
    m_view.ReportEvent(VSM::Event::W0366);
    return 4;
  }
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator byNumber(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                            &transaction);
    VDB::TChangeRecord change;
    change.RefNo = number;
    // A change whose description the user may not read (its stream out of his sight, or every
    // item of it where he may not read) is not his to rewrite: it answers as a missing one.
    if (!byNumber.GetEqual(change, true) || change.RefNo != number ||
        !MayReadChangeText(m_view, change)) {
      m_view.ReportEvent(VSM::Event::W0365, numberText);
      return 1;
    }
    // GetEqual filled the whole record, so replacing one field and updating keeps the other fields
    // as they were read.
    change.Description = description;
    byNumber.Update(change);
    // The iterator works within the transaction and is closed before the commit. Both the early
    // return and an exception leave without reaching Commit.
    byNumber.Close();
    transaction.Commit();
    return 0;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0354, numberText, error.GetMessageText());
    return 1;
  }
}

}  // namespace KORVAN::VSO
