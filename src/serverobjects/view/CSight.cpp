/*
 * Decides what a view's user may be shown and writes change records with withheld text blanked.
 * Stream, change and item checks by id go through one map each, and change and item answers are
 * built on the stream answer, so one request reads the access lists of a stream once. With an
 * exception set, the checks pass at once and leave the maps untouched. The Read methods also
 * demand that the record exists, whereas the MaySee methods pass an id that finds no record.
 */
#include "serverobjects/view/CSight.h"

#include "repository/CRepository.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

// Reads the answer of `ask` for `key` once into `known`.
template <typename Ask>
bool Remembered(std::map<std::uint32_t, bool>& known, std::uint32_t key, Ask ask) {
  // The answer is stored only after ask returns, and ask may itself fill another map: a change's
  // question asks for its stream. It must not ask for the same key again, which would recurse.
  const auto found = known.find(key);
  if (found != known.end()) return found->second;
  const bool answer = ask();
  known.emplace(key, answer);
  return answer;
}

}  // namespace

bool CSight::MaySeeStream(std::uint32_t streamId) {
  if (m_exception != nullptr) return true;
  // Negating IsHiddenStream, rather than calling the free MaySeeStream, is what lets a missing
  // stream pass.
  return Remembered(m_streams, streamId, [&] { return !IsHiddenStream(m_view, streamId); });
}

bool CSight::ReadStream(std::uint32_t streamId, VDB::TStreamRecord& stream) {
  // The record is filled before the sight is asked, so on false the caller must not use what
  // stream holds.
  return m_view.GetRepository().FindStream(streamId, stream) && MaySeeStream(streamId);
}

bool CSight::MaySeeChange(std::uint32_t refNo) {
  if (m_exception != nullptr) return true;
  return Remembered(m_changes, refNo, [&] {
    VDB::CIterator changes(m_view.GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
    VDB::TChangeRecord change;
    change.RefNo = refNo;
    // The number is compared again after the lookup, so a record with another number counts as no
    // such change.
    return !changes.GetEqual(change) || change.RefNo != refNo || MaySeeStream(change.StreamID);
  });
}

bool CSight::ReadChange(std::uint32_t refNo, VDB::TChangeRecord& change) {
  VDB::CIterator changes(m_view.GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  change = VDB::TChangeRecord();
  change.RefNo = refNo;
  return changes.GetEqual(change) && change.RefNo == refNo && MaySeeStream(change.StreamID);
}

std::string CSight::DescriptionOf(const VDB::TChangeRecord& change) {
  if (m_exception != nullptr) return change.Description;
  // The stream is asked first because its answer is remembered; the walk over the change's items
  // is repeated at each call.
  return MaySeeStream(change.StreamID) && MayReadSomeItem(m_view, change) ? change.Description
                                                                           : std::string();
}

void CSight::WriteChange(VCM::CBuffer& buffer, const VDB::TChangeRecord& change) {
  buffer.WriteUInt32(change.ID);
  buffer.WriteString(change.ChangeID);
  buffer.WriteUInt32(change.ClientID);
  buffer.WriteUInt32(change.RefNo);
  buffer.WriteUInt32(change.StreamID);
  buffer.WriteUInt32(change.MappingID);
  VCM::WriteDateTimeToBuffer(change.Timestamp, buffer);
  // A withheld description still goes out as an empty string, so the fields after it keep their
  // place.
  buffer.WriteString(DescriptionOf(change));
  buffer.WriteString(change.Client);
}

bool CSight::ItemInSight(const VDB::TStreamDataRecord& item) {
  // The streams the item names: its own, and the one its link names (they are the same but
  // where a link was made by hand or left behind).
  VDB::CIterator links(m_view.GetRepository().GetStreamXRefTable(),
                       VDB::CStreamXRefTable::kIndexStreamDataID);
  VDB::TStreamXRefRecord link;
  link.StreamDataID = item.ID;
  const std::uint32_t linked =
      item.ID != 0 && links.GetEqual(link) && link.StreamDataID == item.ID ? link.StreamID : 0;
  // Example: own stream 5 hidden and link to 7 visible gives true; both hidden gives false; both 0
  // leaves names false and gives true.
  bool names = false;
  for (const std::uint32_t stream : {item.StreamID, linked}) {
    if (stream == 0) continue;
    if (MaySeeStream(stream)) return true;
    names = true;
  }
  return !names;
}

bool CSight::MaySeeItem(const VDB::TStreamDataRecord& item) {
  if (m_exception != nullptr) return true;
  return ItemInSight(item);
}

bool CSight::MaySeeItem(std::uint32_t itemId) {
  if (m_exception != nullptr) return true;
  return Remembered(m_items, itemId, [&] {
    VDB::CIterator items(m_view.GetRepository().GetStreamDataTable(),
                         VDB::CStreamDataTable::kIndexID);
    VDB::TStreamDataRecord item(itemId);
    return !items.GetEqual(item) || item.ID != itemId || ItemInSight(item);
  });
}

bool CSight::ReadItem(VDB::CIterator& items, std::uint32_t itemId, VDB::TStreamDataRecord& item) {
  item = VDB::TStreamDataRecord(itemId);
  // Asking by id uses the remembered answer, which the overload taking a record does not.
  return items.GetEqual(item) && item.ID == itemId && MaySeeItem(itemId);
}

bool CSight::MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry) {
  return MaySeeItem(entry.StreamDataID) && (entry.StreamID == 0 || MaySeeStream(entry.StreamID)) &&
         (entry.ChangeRef == 0 || MaySeeChange(entry.ChangeRef));
}

bool CSight::MayReadPath(std::uint32_t streamId, const VCM::CFilePath& path, bool pathNamesFolder) {
  // The VSO qualifier is needed, as the member of the same name hides the free function.
  return m_exception != nullptr ||
         (MaySeeStream(streamId) && VSO::MayReadPath(m_view, streamId, path, pathNamesFolder));
}

bool CSight::MaySeeIssueEntry(const VDB::TIssueHistoryRecord& entry) {
  return entry.ChangeRef == 0 || MaySeeChange(entry.ChangeRef);
}

bool CSight::MaySeeWorkspaceChange(const VDB::TWSChangeRecord& change) {
  if (m_exception != nullptr) return true;
  return (change.StreamID == 0 || MaySeeStream(change.StreamID)) && MayReadSomeItem(m_view, change);
}

void CSight::Forget() {
  // All three go together: change and item answers were derived from stream answers and would be
  // stale without them.
  m_streams.clear();
  m_changes.clear();
  m_items.clear();
}

}  // namespace KORVAN::VSO
