/*
 * Answers a client's query for history entries, picking one of two readers by the kind in the
 * criteria. Both readers turn table records into entries, drop those that do not convert or that
 * m_sight hides, and hand the rest to SendEntry, which sends one message per entry. The sight
 * belongs to the target and is forgotten at the start of Query, so the readers judge by what the
 * current query learns. A reader reports its own failure and returns true, which Query turns into
 * the failed status.
 */
#include "serverobjects/streams/CStreamDataHistoryEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/view/CReposView.h"
#include "tdb/EDatabaseError.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

constexpr std::uint16_t kHistoryQueryKind = 1;
constexpr std::uint16_t kHistoryQueryVersion = 5;
constexpr std::uint16_t kHistoryQueryItem = 12;
constexpr std::uint16_t kHistoryKindRecent = 0;
constexpr std::uint16_t kHistoryKindItem = 6;
constexpr std::uint16_t kHistoryFailureNotice = 200;
// Start key of the downward scan in SendRecentHistory: the largest positive signed 32-bit number,
// so the scan begins at the newest entry as long as IDs do not exceed it.
constexpr std::uint32_t kHighestHistoryID = 0x7FFFFFFF;

// Whether the entry belongs to the project (or version): by its ProjectID (VersionID), or, for
// the entry of a Project (Version) item itself, by its own ID. 0 matches every entry.
bool BelongsTo(const VRO::TStreamDataHistory& entry, std::uint32_t project, std::uint32_t version) {
  // With project 7, an entry with ProjectID 7 passes, and so does one with ProjectID 0, the
  // project type and ID 7; an entry with ProjectID 9 fails whatever its own ID is.
  const bool inProject =
      project == 0 || entry.ProjectID == project ||
      (entry.ProjectID == 0 && entry.Type == VDB::TStreamDataRecord::kTypeProject &&
       entry.ID == project);
  // Both tests must hold. With project 7 and version 3, the entry of project item 7 with VersionID
  // 0 passes the first test but fails this one, because it is not of the version type.
  const bool inVersion =
      version == 0 || entry.VersionID == version ||
      (entry.VersionID == 0 && entry.Type == VDB::TStreamDataRecord::kTypeVersion &&
       entry.ID == version);
  return inProject && inVersion;
}

}  // namespace

CStreamDataHistoryEnum::CStreamDataHistoryEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<VRO::TStreamDataHistory>(connection, VSM::ObjectKind::kStreamDataHistoryEnum),
      m_view(view),
      m_sight(view) {}

std::uint8_t CStreamDataHistoryEnum::Query(const VCM::CPropertyList& criteria) {
  // What the user may see can change between two queries on one target, so answers kept from an
  // earlier query must not decide this one.
  m_sight.Forget();
  // Starts as true so that a kind handled by neither branch, such as 3, ends as kFailed without
  // any read.
  bool failed = true;
  try {
    std::uint16_t kind = 0;
    if (!criteria.GetUInt16(kHistoryQueryKind, kind)) kind = 0;
    std::uint32_t item = 0;
    if (!criteria.GetUInt32(kHistoryQueryItem, item)) item = 0;
    if (kind == kHistoryKindRecent) {
      std::uint32_t version = 0;
      if (!criteria.GetUInt32(kHistoryQueryVersion, version)) version = 0;
      failed = SendRecentHistory(item, version);
    } else if (kind == kHistoryKindItem) {
      failed = SendItemHistory(item);
    }
  } catch (const TDB::EDatabaseError& exception) {
    // Within Query only this path sends the failure notice; a reader that returns true leads to
    // kFailed without it.
    m_view.ReportEvent(VSM::Event::E0536, "", exception.GetMessageText());
    SendFailureNotice();
    failed = true;
  }
  return failed ? EnumStatus::kFailed : EnumStatus::kDone;
}

bool CStreamDataHistoryEnum::SendRecentHistory(std::uint32_t project, std::uint32_t version) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator history(repository.GetStreamDataHistoryTable(),
                           VDB::CStreamDataHistoryTable::kIndexID);
    VDB::CIterator links(repository.GetStreamXRefTable(),
                         VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
    VDB::TStreamDataHistoryRecord record;
    record.ID = kHighestHistoryID;
    history.SetKeyFilter(record, 1, VDB::KeyFilterMode::Downward);
    std::uint32_t sent = 0;
    // Only entries that went out are counted, so hidden or filtered ones make the scan read
    // further. If 180 of 250 records are skipped, all 250 are read and 70 are sent.
    for (bool found = history.GetFirst(record); found && sent < kRecentLimit;
         found = history.GetNext(record)) {
      VRO::TStreamDataHistory entry;
      // Assign must come first, since BelongsTo reads the entry it fills.
      if (!entry.Assign(record) || !BelongsTo(entry, project, version) ||
          !m_sight.MaySeeItemEntry(record))
        continue;
      SendEntry(entry, links);
      ++sent;
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0571, std::to_string(project), std::to_string(version),
                       exception.GetMessageText());
    return true;
  }
}

bool CStreamDataHistoryEnum::SendItemHistory(std::uint32_t item) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator links(repository.GetStreamXRefTable(),
                         VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
    for (const VDB::TStreamDataHistoryRecord& record : ReadItemHistory(repository, item)) {
      VRO::TStreamDataHistory entry;
      if (entry.Assign(record) && m_sight.MaySeeItemEntry(record)) SendEntry(entry, links);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0537, std::to_string(item), exception.GetMessageText());
    return true;
  }
}

void CStreamDataHistoryEnum::SendFailureNotice() {
  if (m_failureSent) return;
  // Set before sending and not reset, so a Send that throws or a later failing query does not lead
  // to a second notice.
  m_failureSent = true;
  VCM::CBuffer message;
  message.WriteString(kFailureNoticeText);
  Send(kHistoryFailureNotice, message);
}

void CStreamDataHistoryEnum::ReadItem(VCM::CBuffer& request, VRO::TStreamDataHistory& entry) {
  entry.Read(request, GetClientFormatLevel(m_view));
}

void CStreamDataHistoryEnum::WriteEntry(VCM::CBuffer& buffer, const VRO::TStreamDataHistory& entry,
                                        VDB::CIterator& links) {
  // The write works on a copy because the entry is const here, while the StreamItemID is looked up
  // only as the entry is written.
  VRO::TStreamDataHistory copy = entry;
  copy.WriteWithStreamItem(buffer, links, GetClientFormatLevel(m_view));
}

void CStreamDataHistoryEnum::SendEntry(const VRO::TStreamDataHistory& entry,
                                       VDB::CIterator& links) {
  VCM::CBuffer message;
  WriteEntry(message, entry, links);
  Send(EnumMessage::kItem, message);
}

}  // namespace KORVAN::VSO
