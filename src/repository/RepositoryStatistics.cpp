// CRepository: the project item statistics ("streamdata_stats2").
//
// A row holds, for one project or version item and one day (Date, the ISO date text in local
// time), 24 counters of the features and tasks in each category (the numbers of
// TStreamDataRecord::GetStatsCategory; 6, 12, 18 and 24 count items moved out of a version).
// Live changes (UpdateStreamDataStats) all go to the rows dated 2011-01-02: the date the
// project item operations stamp on the history entries they write, so that the live rows and a
// rebuild from that history meet on one row per item.
//
// The rebuild (RebuildStreamDataStats) drops the table and recomputes it from the project item
// history, oldest entry first: one row per item and day on which a count changed, each new
// day's row starting from the totals of the item's row before it. It also stamps on every
// item the time and version of its first history entry (properties 2 and 3). All of it is
// written in the caller's transaction, so a failure is handed to the caller, who must abort
// that transaction: committing it would keep a partial table (and the caller's own changes,
// such as a raised upgrade level that would never rebuild the table again).
//
// The rebuild keeps one "outside" flag for the whole walk, not one per item: it is set from the
// version of the most recently first-seen item and by every move out of a version, whichever
// item the entry belongs to. The counts follow that single flag.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VSM {

namespace {

using VDB::TStreamDataHistoryRecord;
using VDB::TStreamDataRecord;
using VDB::TStreamDataStatsRecord;

// The statistics table could not be opened, or made again after it was dropped.
constexpr const char* kTableNotMade = "the table cannot be opened or made";

// The date of every live row: that of the fixed time 2 January 2011 00:00 local time.
constexpr const char* kLiveStatsDate = "2011-01-02";

// Change flags of a history entry (property 3, 32-bit).
constexpr std::uint16_t kPropHistoryFlags = 3;
constexpr std::uint32_t kFlagState = 0x80;
constexpr std::uint32_t kFlagActive = 0x200;
constexpr std::uint32_t kFlagCreated = 0x400;
constexpr std::uint32_t kFlagMoved = 0x800;  // parent, project or version changed
constexpr std::uint32_t kFlagChangeRef = 0x2000;
constexpr std::uint32_t kFlagsChangeRefKind = 0x6000;

// Counters of the statistics row, as offsets from the first of features (0) or tasks (12).
constexpr std::uint32_t kTaskCounters = 12;
constexpr std::uint32_t kOpen = 1;
constexpr std::uint32_t kAssigned = 2;
constexpr std::uint32_t kRejected = 3;
constexpr std::uint32_t kCompleted = 4;
constexpr std::uint32_t kClosed = 5;
constexpr std::uint32_t kMovedOut = 6;
constexpr std::uint32_t kFromHere = 6;  // added for the counters "from here"

// The working state of one rebuild.
class CStatsRebuild {
 public:
  CStatsRebuild(VDB::CStreamDataTable& items, VDB::CTransaction& transaction)
      : m_items(&items, VDB::CStreamDataTable::kIndexID, &transaction) {}

  // Counts one history entry; entries come in ascending time.
  void Apply(const TStreamDataHistoryRecord& history);
  // Adds the rows, by ascending item id and each item's days in order, leaving out a row that
  // equals the one before it of the same item.
  void Write(VDB::CIterator& rows);

 private:
  // The item of the id, read from "streamdata" on its first request; null for an id the table
  // lacks. `loaded` tells whether this call read it.
  const TStreamDataRecord* FindStatsItem(std::uint32_t id, bool& loaded);
  // The row of the id for the day of the time, made when missing from the item's last row.
  TStreamDataStatsRecord& GetDayStatsRecord(std::uint32_t id, const wxDateTime& time);
  // Stores the time and version of the item's first history entry on the item.
  void StampItem(const TStreamDataHistoryRecord& history);
  // Counts the entry into the row by the flags; the item's category moves with it.
  void Classify(const TStreamDataHistoryRecord& history, std::uint32_t flags, bool task,
                TStreamDataStatsRecord& row, bool fromHere);

  std::uint32_t VersionOf(std::uint32_t id) const {
    const auto found = m_versions.find(id);
    return found == m_versions.end() ? 0 : found->second;
  }
  std::uint32_t CategoryOf(std::uint32_t id) const {
    const auto found = m_categories.find(id);
    return found == m_categories.end() ? 0 : found->second;
  }

  VDB::CIterator m_items;
  std::map<std::uint32_t, std::optional<TStreamDataRecord>> m_itemMap;
  std::map<std::uint32_t, std::uint32_t> m_versions;    // item -> version last recorded
  std::map<std::uint32_t, std::uint32_t> m_categories;  // item -> counter it is counted in
  std::map<std::uint32_t, std::vector<TStreamDataStatsRecord>> m_days;  // in creation order
  bool m_outside = false;
};

const TStreamDataRecord* CStatsRebuild::FindStatsItem(std::uint32_t id, bool& loaded) {
  loaded = false;
  auto found = m_itemMap.find(id);
  if (found == m_itemMap.end()) {
    loaded = true;
    TStreamDataRecord item(id);
    std::optional<TStreamDataRecord> entry;
    if (m_items.GetEqual(item)) entry = std::move(item);
    found = m_itemMap.emplace(id, std::move(entry)).first;
  }
  return found->second ? &*found->second : nullptr;
}

TStreamDataStatsRecord& CStatsRebuild::GetDayStatsRecord(std::uint32_t id, const wxDateTime& time) {
  const std::string date = VCM::FormatISODateTime(time, true);
  std::vector<TStreamDataStatsRecord>& days = m_days[id];
  for (TStreamDataStatsRecord& row : days)
    if (row.Date == date) return row;
  TStreamDataStatsRecord row;
  if (!days.empty()) row = days.back();
  row.ID = 0;
  row.ProjectOrVersionID = id;
  row.Date = date;
  days.push_back(std::move(row));
  return days.back();
}

void CStatsRebuild::StampItem(const TStreamDataHistoryRecord& history) {
  TStreamDataRecord item(history.StreamDataID);
  if (!m_items.GetEqual(item, true)) return;
  item.SetTimeProp2(history.Timestamp);
  item.Props.SetUInt32(TStreamDataRecord::kPropCountedFromVersion, history.VersionID);
  m_items.Update(item);
}

void CStatsRebuild::Apply(const TStreamDataHistoryRecord& history) {
  const std::uint32_t id = history.StreamDataID;
  bool loaded = false;
  const TStreamDataRecord* item = FindStatsItem(id, loaded);
  if (item == nullptr) return;
  if (loaded) {
    StampItem(history);
    m_outside = history.VersionID == 0;
  }
  const bool task = item->Type == TStreamDataRecord::kTypeTask;
  const bool feature = item->Type == TStreamDataRecord::kTypeFeature &&
                       (item->CreateNewStream != 0 || item->StreamID != 0);
  if (!task && !feature) return;
  const std::uint32_t projectId = item->ProjectID;

  std::uint32_t flags = 0;
  if (!history.Props.GetUInt32(kPropHistoryFlags, flags)) flags = 0;
  const std::uint32_t version = history.VersionID;
  const std::uint32_t previous = VersionOf(id);
  const std::uint32_t category = CategoryOf(id);
  const std::uint32_t counters = task ? kTaskCounters : 0;

  if ((flags & kFlagMoved) != 0 && version != previous && (!task || category != 0)) {
    // Moved out of its version: it leaves its category there and counts as moved out.
    TStreamDataStatsRecord& row =
        GetDayStatsRecord(previous != 0 ? previous : projectId, history.Timestamp);
    VDB::AdjustStatsCounter(row, category, -1);
    VDB::AdjustStatsCounter(row, counters + kMovedOut + (m_outside ? 0 : kFromHere), 1);
    m_outside = true;
    m_versions[id] = version;
    m_categories[id] = 0;
  } else if (category == 0 && (version != 0 || previous != 0)) {
    // Reads the version item into the map; no count changes.
    bool ignored = false;
    FindStatsItem(version != 0 ? version : previous, ignored);
  }

  std::uint32_t target = version;
  if (target == 0) target = history.ProjectID;
  if (target == 0) target = previous;
  if (target == 0) return;
  Classify(history, flags, task, GetDayStatsRecord(target, history.Timestamp), !m_outside);
  if (task && target == version) m_versions[id] = version;
}

void CStatsRebuild::Classify(const TStreamDataHistoryRecord& history, std::uint32_t flags,
                             bool task, TStreamDataStatsRecord& row, bool fromHere) {
  const std::uint32_t id = history.StreamDataID;
  const std::uint32_t previous = CategoryOf(id);
  const std::uint32_t counters = task ? kTaskCounters : 0;
  const std::uint32_t here = fromHere ? kFromHere : 0;
  const bool assigned = (flags & kFlagActive) != 0 && history.IsActive != 0;
  const bool stateChanged =
      (flags & kFlagState) != 0 ||
      (task ? (flags & kFlagChangeRef) != 0 : (flags & kFlagsChangeRefKind) == kFlagChangeRef);

  std::uint32_t category = 0;
  if ((flags & kFlagCreated) != 0 && previous == 0 && (task || fromHere)) {
    // Created here: always counted from here.
    category = counters + kFromHere + (assigned ? kAssigned : kOpen);
  } else if ((flags & kFlagMoved) != 0) {
    category = counters + (assigned ? kAssigned : kOpen);
  } else if (stateChanged) {
    switch (history.State) {
      case TStreamDataRecord::kStateCompleted: category = kCompleted; break;
      case TStreamDataRecord::kStateClosed: category = kClosed; break;
      case TStreamDataRecord::kStateRejected: category = kRejected; break;
      default: return;
    }
    category += counters + here;
  } else if ((flags & kFlagActive) != 0) {
    category = counters + (history.IsActive != 0 ? kAssigned : kOpen) + here;
  } else {
    return;
  }
  // A creation line never meets this: its item has no category yet.
  if (category == previous) return;
  VDB::AdjustStatsCounter(row, category, 1);
  m_categories[id] = category;
  if (previous != 0) VDB::AdjustStatsCounter(row, previous, -1);
}

void CStatsRebuild::Write(VDB::CIterator& rows) {
  for (auto& [id, days] : m_days) {
    const TStreamDataStatsRecord* before = nullptr;
    for (TStreamDataStatsRecord& row : days) {
      const bool same = before != nullptr && row.IsEqual(*before);
      before = &row;
      if (same) continue;
      TStreamDataStatsRecord added = row;
      added.ID = 0;
      rows.Add(added);
    }
  }
}

}  // namespace

void CRepository::UpdateStreamDataStats(VDB::CTransaction& transaction, std::uint32_t counter,
                                        std::uint32_t projectId, std::uint32_t versionId,
                                        std::int32_t amount) {
  try {
    VDB::CIterator rows(m_streamDataStatsTable.get(), VDB::CStreamDataStatsTable::kIndexItemDate,
                        &transaction);
    for (const std::uint32_t id : {versionId, projectId}) {
      if (id == 0) continue;
      TStreamDataStatsRecord row;
      row.ProjectOrVersionID = id;
      row.Date = kLiveStatsDate;
      const bool found = rows.GetEqual(row, true);
      if (!found) {
        row = TStreamDataStatsRecord();
        row.ProjectOrVersionID = id;
        row.Date = kLiveStatsDate;
      }
      VDB::AdjustStatsCounter(row, counter, amount);
      if (found)
        rows.Update(row);
      else
        rows.Add(row);
    }
  } catch (const EBaseException& error) {
    // The caller's transaction is the caller's to end.
    ReportEvent(Event::E0631, error.GetMessageText());
  }
}

bool CRepository::RebuildStreamDataStats(VDB::CTransaction& transaction) {
  ReportEvent(Event::I0045);
  VDB::CStreamDataStatsTable& table = *m_streamDataStatsTable;
  try {
    // An empty table, whatever the old one held.
    for (int pass = 0; pass < 2; ++pass) {
      if (!table.Open({}, &transaction))
        throw VDB::EDatabaseError(VDB::CStreamDataStatsTable::kName, kTableNotMade);
      if (pass == 0) {
        table.GetPeer()->Drop(&transaction);
        table.Close();
      }
    }

    CStatsRebuild rebuild(*m_streamDataTable, transaction);
    {
      VDB::CIterator history(m_streamDataHistoryTable.get(),
                             VDB::CStreamDataHistoryTable::kProcedureFromTime, &transaction);
      TStreamDataHistoryRecord entry;
      entry.Timestamp = VCM::MakeDateTime(1);
      for (bool found = history.Execute(entry, 1); found; found = history.GetNext(entry))
        rebuild.Apply(entry);
    }
    VDB::CIterator rows(&table, 0, &transaction);
    rebuild.Write(rows);
    return true;
  } catch (const EBaseException& error) {
    ReportEvent(Event::E0630, error.GetMessageText());
    // The table may have been dropped and made again in the transaction the caller now
    // aborts; a peer opened in it must not be used after that.
    table.Close();
    return false;
  }
}

}  // namespace KORVAN::VSM
