/*
 * Reads the children and the history of project items through two index iterators and hands out
 * only the rows the export may show. Each first call fills a blank record with the key, limits the
 * iterator to that key and then skips rows until one passes the filter; each next call goes on
 * from the record the caller passes back. The child lists share one iterator, so one list must be
 * finished before another is begun.
 */
#include "xmlexport/CStreamDataCursor.h"

#include "repository/CRepository.h"
#include "xmlexport/CContext.h"
#include "xmlexport/ExportOptions.h"

namespace KORVAN::VSX {

namespace {

// An item marked to get a new stream counts as having one even while its StreamID is still 0.
bool HasStream(const VDB::TStreamDataRecord& item) {
  return item.StreamID != 0 || item.CreateNewStream != 0;
}

}  // namespace

CStreamDataCursor::CStreamDataCursor(CContext& context, std::uint32_t parentId)
    : m_context(context),
      m_parentId(parentId),
      m_children(context.GetRepository().GetStreamDataTable(),
                 VDB::CStreamDataTable::kIndexParentPriority),
      m_history(context.GetRepository().GetStreamDataHistoryTable(),
                VDB::CStreamDataHistoryTable::kIndexItem) {}

bool CStreamDataCursor::IsIncluded(const VDB::TStreamDataRecord& item, std::uint8_t type,
                                   bool hasStream) const {
  if (item.Type != type) return false;
  // hasStream matters for type-2 items only; for other types the argument is ignored.
  if (type == VDB::TStreamDataRecord::kTypeFeature && HasStream(item) != hasStream) return false;
  return m_context.IsItemStateIncluded(item.State) && m_context.MaySeeItem(item);
}

bool CStreamDataCursor::Walk(bool found, std::uint8_t type, bool hasStream,
                             VDB::TStreamDataRecord& item) {
  // The row in item has already been fetched by the caller, so it is tested before the iterator
  // moves on.
  for (; found && m_active; found = m_children.GetNext(item))
    if (IsIncluded(item, type, hasStream)) return true;
  return false;
}

bool CStreamDataCursor::GetFirst(std::uint8_t type, bool hasStream, VDB::TStreamDataRecord& item) {
  if (!m_active) return false;
  // Starting from a blank record keeps old field values out of the key; only the first key column,
  // ParentID, takes part in the filter.
  item = VDB::TStreamDataRecord();
  item.ParentID = m_parentId;
  m_children.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  return Walk(m_children.GetFirst(item), type, hasStream, item);
}

bool CStreamDataCursor::GetNext(std::uint8_t type, bool hasStream, VDB::TStreamDataRecord& item) {
  if (!m_active) return false;
  return Walk(m_children.GetNext(item), type, hasStream, item);
}

bool CStreamDataCursor::GetFirstOfKind(bool hasStream, VDB::TStreamDataRecord& item) {
  if (!m_context.HasFlag(ExportFlag::kFeatures)) return false;
  if (m_context.IsSelectedItemPending()) {
    const VDB::TStreamDataRecord& selected = m_context.GetSelectedItem();
    // The pending mark stays set on a mismatch, so a selected project folder refused by
    // GetFirstFeature is still there for GetFirstProjectFolder.
    if (HasStream(selected) != hasStream) return false;
    item = selected;
    m_context.ClearSelectedItemPending();
    // Makes the following GetNext return false, so the selected item stands alone.
    m_active = false;
    return true;
  }
  return GetFirst(VDB::TStreamDataRecord::kTypeFeature, hasStream, item);
}

bool CStreamDataCursor::GetFirstFeature(VDB::TStreamDataRecord& item) {
  return GetFirstOfKind(true, item);
}

bool CStreamDataCursor::GetFirstProjectFolder(VDB::TStreamDataRecord& item) {
  return GetFirstOfKind(false, item);
}

bool CStreamDataCursor::GetFirstHistory(std::uint32_t itemId, bool forced,
                                        VDB::TStreamDataHistoryRecord& entry) {
  // forced lifts the flag test for this call only. GetNextHistory tests the flag again, so without
  // it a forced history ends after its first visible entry.
  if (!forced && !m_context.HasFlag(ExportFlag::kTaskHistory)) return false;
  m_historyItemId = itemId;
  entry = VDB::TStreamDataHistoryRecord();
  entry.StreamDataID = itemId;
  m_history.SetKeyFilter(entry, 1, VDB::KeyFilterMode::Prefix);
  return NextHistory(m_history.GetFirst(entry), entry);
}

bool CStreamDataCursor::GetNextHistory(VDB::TStreamDataHistoryRecord& entry) {
  if (!m_context.HasFlag(ExportFlag::kTaskHistory) || m_historyItemId == 0) return false;
  return NextHistory(m_history.GetNext(entry), entry);
}

bool CStreamDataCursor::NextHistory(bool found, VDB::TStreamDataHistoryRecord& entry) {
  for (; found; found = m_history.GetNext(entry))
    if (m_context.MaySeeItemEntry(entry)) return true;
  return false;
}

}  // namespace KORVAN::VSX
