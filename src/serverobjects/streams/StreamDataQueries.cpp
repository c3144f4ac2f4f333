// CStreamDataEnum: construction, the request switch, the wire form of items and changes, and the
// query with its readers.
//
// Query properties (VCM::CPropertyList, big-endian; an absent integer reads as 0):
//
//   ID  SIZE  MEANING
//    1    2   kind (the table in RunQuery)
//    0    4   count limit (kind 8)
//    5    4   a stream (kinds 6 and 8)
//   12    4   an item (kinds 3 to 6, 9, 11, 12, 14)
//   13    4   a change number (kind 2)
//   14  2+n   an item name (kind 9)
//   15    2   an item Type (kind 10); absent reads as 6
//   16    4   filter word F, or a flag or mode (kinds 3, 6, 7, 10)
//   17    4   second filter word V (kinds 3, 10)
//   18    4   seconds since 1970 UTC (kind 12)
//
// A filter word combines the type bits, the state bits and kFilterOwnItems / kFilterGroupItems
// (repository/ProjectItemValues.h). In the subtree readers F selects the items that are sent and
// V the items that are walked through.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

constexpr std::uint32_t kHighestNumber = 0x7FFFFFFF;
// The state bits a subtree filter word may hold.
constexpr std::uint32_t kFilterStateBits = 0x1FC0;
constexpr std::uint32_t kNoType = VDB::TStreamDataRecord::kTypeNone;

namespace QueryProperty {
constexpr std::uint16_t kLimit = 0;
constexpr std::uint16_t kKind = 1;
constexpr std::uint16_t kStream = 5;
constexpr std::uint16_t kItem = 12;
constexpr std::uint16_t kChange = 13;
constexpr std::uint16_t kName = 14;
constexpr std::uint16_t kType = 15;
constexpr std::uint16_t kFilter = 16;
constexpr std::uint16_t kDescend = 17;
constexpr std::uint16_t kTime = 18;
}  // namespace QueryProperty

// Reads item `id` by its key; false when it is missing.
bool ReadItemById(VDB::CIterator& items, std::uint32_t id, VDB::TStreamDataRecord& record) {
  record = VDB::TStreamDataRecord(id);
  return items.GetEqual(record) && record.ID == id;
}

bool ReadStreamRecord(VDB::CIterator& streams, std::uint32_t id, VDB::TStreamRecord& record) {
  record = VDB::TStreamRecord();
  record.ID = id;
  return streams.GetEqual(record) && record.ID == id;
}

bool ReadChangeByNumber(VDB::CIterator& changes, std::uint32_t refNo, VDB::TChangeRecord& change) {
  change = VDB::TChangeRecord();
  change.RefNo = refNo;
  return changes.GetEqual(change) && change.RefNo == refNo;
}

// The children of an item in index order (ParentID, Priority), read out before the caller works
// on them, so that a recursion can use the table again.
std::vector<VDB::TStreamDataRecord> ReadChildren(VSM::CRepository& repository,
                                                 std::uint32_t parent) {
  VDB::CIterator children(repository.GetStreamDataTable(),
                          VDB::CStreamDataTable::kIndexParentPriority);
  VDB::TStreamDataRecord child;
  child.ParentID = parent;
  children.SetKeyFilter(child, 1, VDB::KeyFilterMode::Prefix);
  std::vector<VDB::TStreamDataRecord> rows;
  for (bool found = children.GetFirst(child); found && child.ParentID == parent;
       found = children.GetNext(child))
    rows.push_back(child);
  return rows;
}

// The change number a derived stream branches at: its creation change when recorded, else its
// base change.
std::uint32_t BasePoint(const VDB::TStreamRecord& stream) { return stream.GetCreateChangeRefNo(); }

}  // namespace

// ---- the target ------------------------------------------------------------------------------

CStreamDataEnum::CStreamDataEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<VRO::TStreamData>(connection, VSM::ObjectKind::kStreamDataEnum),
      m_view(view),
      m_streamProxy(view),
      m_sight(view) {}

CStreamDataEnum::~CStreamDataEnum() {
  // The iterator belongs to the transaction: it goes first, then the transaction rolls back.
  m_itemIterator.Close();
  m_transaction.reset();
}

void CStreamDataEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Exceptions of these requests (a short request, a failed lookup) pass to the connection: the
  // request stays unanswered.
  const std::uint16_t code = request.GetMessageId();
  m_sight.Forget();
  switch (code) {
    case StreamDataRequest::kMove: {
      const std::uint32_t id = request.ReadUInt32();
      reply.WriteUInt8(Move(id, request.ReadUInt32()));
      break;
    }
    case StreamDataRequest::kConsolidate:
      reply.WriteUInt8(ConsolidateProjectStreams(m_view, request.ReadUInt32()));
      break;
    case StreamDataRequest::kCreateDataStream: {
      const std::uint32_t id = request.ReadUInt32();
      std::uint32_t baseChange = 0;
      if (ClientAtLeast(2014, 2, 0) && request.GetReadPosition() < request.GetLength())
        baseChange = request.ReadUInt32();
      std::uint32_t stream = 0;
      reply.WriteUInt8(CreateItemDataStream(m_view, id, stream, baseChange));
      reply.WriteUInt32(stream);
      break;
    }
    case StreamDataRequest::kCreateFolders:
      reply.WriteUInt8(CreateItemFolderStreams(m_view, request.ReadUInt32()));
      break;
    case StreamDataRequest::kLinkChangeset: {
      const std::uint32_t id = request.ReadUInt32();
      reply.WriteUInt8(LinkItemChangeset(m_view, id, request.ReadUInt32()));
      break;
    }
    case StreamDataRequest::kItemStream: {
      VSM::CRepository& repository = m_view.GetRepository();
      VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
      VDB::TStreamDataRecord record;
      const std::uint32_t id = request.ReadUInt32();
      // An item out of the user's sight lives nowhere for him; nor does one whose stream is.
      std::uint32_t stream = 0;
      if (m_sight.ReadItem(items, id, record)) {
        stream = GetItemStream(VRO::TStreamData(record), items);
        if (!m_sight.MaySeeStream(stream)) stream = 0;
      }
      reply.WriteUInt32(stream);
      break;
    }
    case StreamDataRequest::kStreamItem: {
      VSM::CRepository& repository = m_view.GetRepository();
      VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
      VDB::CIterator links(repository.GetStreamXRefTable(),
                           VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
      VRO::TStreamData item;
      const std::uint32_t stream = request.ReadUInt32();
      // A stream out of the user's sight has no item for him.
      if (m_sight.MaySeeStream(stream)) FindPrimaryItemOfStream(item, stream, items, links);
      reply.WriteUInt32(item.ID);
      break;
    }
    case StreamDataRequest::kIsSourceEmpty:
      reply.WriteUInt8(IsItemSourceEmpty(m_view, request.ReadUInt32()) ? 1 : 0);
      break;
    default: CEnumBase<VRO::TStreamData>::OnMessage(request, reply); return;
  }
  SendReply(request, reply);
}

bool CStreamDataEnum::ClientAtLeast(std::uint16_t major, std::uint8_t minor,
                                    std::uint8_t build) const {
  const VSM::CConnection* connection = m_view.GetClientConnection();
  return connection == nullptr || connection->ClientVersionAtLeast(major, minor, build);
}

std::uint32_t GetClientFormatLevel(const CReposView& view) {
  const VSM::CConnection* connection = view.GetClientConnection();
  if (connection == nullptr) return VRO::GetStreamDataFormatLevel(0xFFFF, 0xFF, 0xFF);
  const VSM::CConnection::TClientVersion& version = connection->GetClientVersion();
  return VRO::GetStreamDataFormatLevel(version.Major, version.Minor, version.Build);
}

namespace {

std::vector<VDB::TStreamDataHistoryRecord> ReadHistory(VSM::CRepository& repository,
                                                       std::int32_t index,
                                                       VDB::TStreamDataHistoryRecord& key) {
  VDB::CIterator history(repository.GetStreamDataHistoryTable(), index);
  const VDB::TStreamDataHistoryRecord filter = key;
  history.SetKeyFilter(filter, 1, VDB::KeyFilterMode::Prefix);
  std::vector<VDB::TStreamDataHistoryRecord> entries;
  for (bool found = history.GetFirst(key); found; found = history.GetNext(key)) {
    const bool same = index == VDB::CStreamDataHistoryTable::kIndexItem
                          ? key.StreamDataID == filter.StreamDataID
                          : key.ChangeRef == filter.ChangeRef;
    if (!same) break;
    entries.push_back(key);
  }
  return entries;
}

}  // namespace

std::vector<VDB::TStreamDataHistoryRecord> ReadItemHistory(VSM::CRepository& repository,
                                                           std::uint32_t item) {
  VDB::TStreamDataHistoryRecord key;
  key.StreamDataID = item;
  return ReadHistory(repository, VDB::CStreamDataHistoryTable::kIndexItem, key);
}

std::vector<VDB::TStreamDataHistoryRecord> ReadChangeHistory(VSM::CRepository& repository,
                                                             std::uint32_t changeRef) {
  VDB::TStreamDataHistoryRecord key;
  key.ChangeRef = changeRef;
  return ReadHistory(repository, VDB::CStreamDataHistoryTable::kIndexChange, key);
}

std::uint32_t CStreamDataEnum::GetFormatLevel() const { return GetClientFormatLevel(m_view); }

void CStreamDataEnum::ReadItem(VCM::CBuffer& request, VRO::TStreamData& item) {
  item.Read(request, GetFormatLevel());
}

void CStreamDataEnum::WriteItem(VCM::CBuffer& message, const VRO::TStreamData& item) {
  item.Write(message, GetFormatLevel());
  if (!ClientAtLeast(2010, 2, 0)) return;
  // The flags tell of the merges of the item's stream: none of a stream out of sight.
  const bool hidden = item.StreamID != 0 && !m_sight.MaySeeStream(item.StreamID);
  VSM::CRepository& repository = m_view.GetRepository();
  bool pending = false;
  if (item.StreamID != 0 && !hidden) {
    VDB::CIterator changes(repository.GetMergePathChangeTable(),
                           VDB::CMergePathChangeTable::kProcedureDstState);
    m_pendingKey = VDB::TMergePathChangeRecord();
    m_pendingKey.DstStreamID = item.StreamID;
    m_pendingKey.State = VDB::kMergePathChangePending;
    for (bool found = changes.Execute(m_pendingKey, 2); found && !pending;
         found = changes.GetNext(m_pendingKey))
      pending = m_pendingKey.DstStreamID == item.StreamID &&
                m_pendingKey.State == VDB::kMergePathChangePending;
  }
  message.WriteUInt8(pending ? 1 : 0);
  if (!ClientAtLeast(2013, 1, 0)) return;
  // Whether a merge path leaves (index 1) or reaches (index 2) the item's stream.
  for (const std::int32_t index :
       {VDB::CMergePathTable::kIndexSrcDst, VDB::CMergePathTable::kIndexDstSrc}) {
    VDB::CIterator paths(repository.GetMergePathTable(), index);
    VDB::TMergePathRecord path;
    const bool bySource = index == VDB::CMergePathTable::kIndexSrcDst;
    (bySource ? path.SrcStreamID : path.DstStreamID) = item.StreamID;
    paths.SetKeyFilter(path, 1, VDB::KeyFilterMode::Prefix);
    const bool found = !hidden && paths.GetFirst(path) &&
                       (bySource ? path.SrcStreamID : path.DstStreamID) == item.StreamID;
    message.WriteUInt8(found ? 1 : 0);
  }
}

void CStreamDataEnum::WriteChange(VCM::CBuffer& buffer, const VDB::TChangeRecord& change) {
  m_sight.WriteChange(buffer, change);
}

void CStreamDataEnum::SendFailureNotice() {
  if (m_failureSent) return;
  m_failureSent = true;
  VCM::CBuffer message;
  message.WriteString(kFailureNoticeText);
  Send(StreamDataMessage::kFailureNotice, message);
}

void CStreamDataEnum::SendValue(const VRO::TStreamData& item) {
  // Every item a query sends passes the sight here: one out of it is left out, as one that is
  // not there. The empty item of a change and the placeholder of a base stream name no item.
  if (item.ID != 0 && !m_sight.MaySeeItem(item.ID)) return;
  CEnumBase<VRO::TStreamData>::SendItem(m_message, item);
}

// ---- the query -------------------------------------------------------------------------------

std::uint8_t CStreamDataEnum::Query(const VCM::CPropertyList& criteria) {
  if (!m_view.HasPolicy(VSM::Policy::kProjectsUser, 0)) {
    m_view.ReportEvent(VSM::Event::E0528);
    SendFailureNotice();
    return EnumStatus::kFailed;
  }
  auto u32 = [&criteria](std::uint16_t id) {
    std::uint32_t value = 0;
    return criteria.GetUInt32(id, value) ? value : 0;
  };
  bool failed = true;
  try {
    std::uint16_t kind = 0;
    if (!criteria.GetUInt16(QueryProperty::kKind, kind)) kind = 0;
    const std::uint32_t item = u32(QueryProperty::kItem);
    const std::uint32_t filter = u32(QueryProperty::kFilter);
    const std::uint32_t descend = u32(QueryProperty::kDescend);
    switch (kind) {
      case 2: failed = SendChangeItems(u32(QueryProperty::kChange)); break;
      case 3: failed = SendDescendants(item, filter, descend); break;
      case 4: failed = item != 0 ? SendUnmergedItems(item) : SendPendingMerges(); break;
      case 5: failed = SendAncestors(item); break;
      case 6:
        failed = item != 0 ? SendItem(item, filter)
                           : SendStreamItems(u32(QueryProperty::kStream), filter);
        break;
      case 7: failed = SendMyTasks(filter); break;
      case 8:
        failed = SendStreamTimeline(u32(QueryProperty::kStream), u32(QueryProperty::kLimit));
        break;
      case 9: {
        std::string name;
        if (!criteria.GetString(QueryProperty::kName, name)) {
          m_view.ReportEvent(VSM::Event::E0609);
          break;
        }
        failed = SendNamedChildren(name, item);
        break;
      }
      case 10: {
        std::uint16_t type = kNoType;
        if (!criteria.GetUInt16(QueryProperty::kType, type)) type = kNoType;
        failed = SendItemsOfType(type, filter, descend);
        break;
      }
      case 11: failed = SendReleasesOfItem(item); break;
      case 12: {
        std::uint32_t time = 0;
        if (!criteria.GetUInt32(QueryProperty::kTime, time)) {
          m_view.ReportEvent(VSM::Event::E0608);
          break;
        }
        failed = SendUpdatedItems(item, time);
        break;
      }
      case 14: failed = SendCreationHistory(item); break;
      default: break;  // no reader: the list ends as failed
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0476, exception.GetMessageText());
    SendFailureNotice();
    failed = true;
  }
  return failed ? EnumStatus::kFailed : EnumStatus::kDone;
}

// ---- kind 2: the items linked to a change ---------------------------------------------------

bool CStreamDataEnum::SendChangeItems(std::uint32_t changeRef) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    // A change of a stream out of the user's sight has no items for him; of the entries that
    // name the change (or, for 0, none), those out of his sight are not there.
    if (!m_sight.MaySeeChange(changeRef)) return false;
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    for (const VDB::TStreamDataHistoryRecord& entry : ReadChangeHistory(repository, changeRef)) {
      if (!m_sight.MaySeeItemEntry(entry)) continue;
      VDB::TStreamDataRecord record;
      if (!ReadItemById(items, entry.StreamDataID, record)) {
        SendFailureNotice();
        m_view.ReportEvent(VSM::Event::E0534, std::to_string(changeRef),
                           std::to_string(entry.StreamDataID));
        continue;
      }
      VRO::TStreamData value;
      if (!value.Assign(record)) {
        SendFailureNotice();
        m_view.ReportEvent(VSM::Event::E0533, std::to_string(entry.StreamDataID));
        continue;
      }
      value.ChangeRef = changeRef;
      SendValue(value);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0535, std::to_string(changeRef), exception.GetMessageText());
    return true;
  }
}

// ---- kind 3: a subtree ------------------------------------------------------------------------

bool CStreamDataEnum::SendDescendants(std::uint32_t parent, std::uint32_t filter,
                                      std::uint32_t descend) {
  try {
    // The parent the client names must be there and in his sight; the walk below it passes
    // through every item, and sends those in his sight (SendValue).
    if (parent != 0) {
      VDB::CIterator items(m_view.GetRepository().GetStreamDataTable(),
                           VDB::CStreamDataTable::kIndexID);
      VDB::TStreamDataRecord record;
      if (!m_sight.ReadItem(items, parent, record)) {
        m_view.ReportEvent(VSM::Event::E0508, std::to_string(parent));
        return true;
      }
    }
    SendSubtree(parent, filter, descend);
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0477, std::to_string(parent), exception.GetMessageText());
    return true;
  }
}

void CStreamDataEnum::SendSubtree(std::uint32_t parent, std::uint32_t filter,
                                  std::uint32_t descend) {
  VSM::CRepository& repository = m_view.GetRepository();
  const std::uint32_t user = m_view.GetUser().ID;
  const bool ownOnly = (filter & VRO::kFilterOwnItems) != 0;
  VDB::CIterator rows(repository.GetStreamDataHistViewTable(),
                      VDB::CStreamDataHistViewTable::kProcedureItems);
  VDB::TStreamDataHistView row;
  row.ParentID = parent;
  row.FilterOwnerID = ownOnly ? user : 0;
  row.FilterType = filter | descend;
  std::vector<std::uint32_t> descents;
  std::uint32_t previous = 0;
  for (bool found = rows.Execute(row, 3); found && row.ParentID == parent;
       found = rows.GetNext(row)) {
    if (row.ID == previous) continue;
    previous = row.ID;
    VRO::TStreamData value;
    if (!value.Assign(row)) {
      m_view.ReportEvent(VSM::Event::W0407, std::to_string(row.ID));
      SendFailureNotice();
      continue;
    }
    const std::uint32_t typeBit = value.GetTypeBit();
    const std::uint32_t stateBit = value.GetStateFlag();
    if (!(ownOnly && value.OwnerID != user) && (typeBit & filter) != 0) {
      // A selected type is a leaf of the walk.
      if ((stateBit & filter & kFilterStateBits) != 0) {
        value.Date = row.Timestamp;
        SendValue(value);
      }
      continue;
    }
    if (((descend & VRO::kFilterOwnItems) == 0 || value.OwnerID == user) &&
        (typeBit & descend) != 0 && (stateBit & descend) != 0)
      descents.push_back(value.ID);
  }
  // A level that fails is reported and left; the walk goes on with the next.
  for (const std::uint32_t child : descents) {
    try {
      SendSubtree(child, filter, descend);
    } catch (const EBaseException& exception) {
      m_view.ReportEvent(VSM::Event::E0477, std::to_string(child), exception.GetMessageText());
    }
  }
}

// ---- kind 4: unmerged work and pending merges ------------------------------------------------

bool CStreamDataEnum::SendUnmergedItems(std::uint32_t itemId) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
    VDB::TStreamDataRecord item;
    VDB::TStreamDataRecord base;
    if (!m_sight.ReadItem(items, itemId, item) || item.StreamID == 0 ||
        !ReadItemById(items, item.CreateFromID, base))
      return true;
    VDB::TStreamRecord baseStream;
    // Both streams are compared change by change: each must be in the user's sight.
    if (!ReadStreamRecord(streams, GetItemStream(VRO::TStreamData(base), items), baseStream) ||
        !m_sight.MaySeeStream(item.StreamID) || !m_sight.MaySeeStream(baseStream.ID))
      return true;
    CollectUnmergedItems(itemId, item.StreamID, baseStream);
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0572, std::to_string(itemId), exception.GetMessageText());
    return true;
  }
}

void CStreamDataEnum::CollectUnmergedItems(std::uint32_t itemId, std::uint32_t stream,
                                           const VDB::TStreamRecord& base) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  std::vector<std::uint32_t> kept;
  for (const VDB::TStreamDataRecord& record : ReadChildren(repository, itemId)) {
    VRO::TStreamData child;
    if (!child.Assign(record)) continue;
    const bool finished = child.State == VDB::TStreamDataRecord::kStateCompleted ||
                          child.State == VDB::TStreamDataRecord::kStateClosed;
    const bool worksInStream =
        (VRO::GetStreamDataType(child.Type).LinkMask & VRO::kLinkWorkThroughChangesets) != 0 ||
        (child.Type == VDB::TStreamDataRecord::kTypeFeature && child.StreamID != 0);
    if (worksInStream && finished) {
      for (const VDB::TStreamDataHistoryRecord& entry : ReadItemHistory(repository, child.ID)) {
        VDB::TChangeRecord change;
        if (entry.ChangeRef == 0 || entry.StreamID != stream ||
            !ReadChangeByNumber(changes, entry.ChangeRef, change))
          continue;
        bool partial = false;
        if (!m_view.IsChangeInStream(change, base, partial, nullptr, true)) SendValue(child);
      }
    } else if (child.State != VDB::TStreamDataRecord::kStateRejected && !child.CreateNewStream &&
               child.CreateFromID == 0 && (child.StreamID == 0 || child.StreamID == stream)) {
      kept.push_back(child.ID);
    }
  }
  for (const std::uint32_t child : kept) CollectUnmergedItems(child, stream, base);
}

bool CStreamDataEnum::SendPendingMerges() {
  try {
    for (std::uint32_t type = 0; type < static_cast<std::uint32_t>(VRO::kStreamDataTypeCount);
         ++type)
      if ((VRO::StreamDataTypeTable[type].LinkMask & VRO::kLinkOwnStream) != 0)
        SendPendingMergesOfType(type);
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0543, std::to_string(m_view.GetUser().ID),
                       exception.GetMessageText());
    return true;
  }
}

void CStreamDataEnum::SendPendingMergesOfType(std::uint32_t type) {
  VSM::CRepository& repository = m_view.GetRepository();
  const VDB::TUserRecord& user = m_view.GetUser();
  std::vector<std::uint32_t> owners(user.UserGroupMap.begin(), user.UserGroupMap.end());
  owners.push_back(user.ID);
  VDB::CIterator items(repository.GetStreamDataTable(),
                       VDB::CStreamDataTable::kIndexTypeOwnerPriority);
  VDB::CIterator changes(repository.GetMergePathChangeTable(),
                         VDB::CMergePathChangeTable::kProcedureDstState);
  for (const std::uint32_t owner : owners) {
    VDB::TStreamDataRecord record;
    record.Type = static_cast<std::uint8_t>(type);
    record.OwnerID = owner;
    items.SetKeyFilter(record, 2, VDB::KeyFilterMode::Prefix);
    for (bool found = items.GetFirst(record);
         found && record.Type == type && record.OwnerID == owner; found = items.GetNext(record)) {
      VRO::TStreamData value;
      if (!value.Assign(record)) {
        m_view.ReportEvent(VSM::Event::E0544, std::to_string(owner), std::to_string(record.ID));
        SendFailureNotice();
        continue;
      }
      if (value.StreamID == 0 || !value.IsOpenState() || !m_sight.MaySeeStream(value.StreamID))
        continue;
      VDB::TMergePathChangeRecord key;
      key.DstStreamID = value.StreamID;
      key.State = VDB::kMergePathChangePending;
      for (bool pending = changes.Execute(key, 2); pending; pending = changes.GetNext(key)) {
        if (key.State == VDB::kMergePathChangePending) {
          SendValue(value);
          break;
        }
      }
    }
  }
}

// ---- kind 5: the parent chain -----------------------------------------------------------------

bool CStreamDataEnum::SendAncestors(std::uint32_t itemId) {
  try {
    VDB::CIterator items(m_view.GetRepository().GetStreamDataTable(),
                         VDB::CStreamDataTable::kIndexID);
    VDB::TStreamDataRecord record;
    if (!m_sight.ReadItem(items, itemId, record)) {
      m_view.ReportEvent(VSM::Event::E0493, std::to_string(itemId));
      SendFailureNotice();
      return true;
    }
    for (std::uint32_t parent = record.ParentID; parent != 0; parent = record.ParentID) {
      if (!ReadItemById(items, parent, record)) {
        m_view.ReportEvent(VSM::Event::E0493, std::to_string(parent));
        SendFailureNotice();
        break;
      }
      VRO::TStreamData value;
      if (value.Assign(record)) {
        SendValue(value);
      } else {
        m_view.ReportEvent(VSM::Event::W0408, std::to_string(parent));
        SendFailureNotice();
      }
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0531, std::to_string(itemId), exception.GetMessageText());
    return true;
  }
}

// ---- kind 6: one item, or the items of a stream -----------------------------------------------

bool CStreamDataEnum::SendItem(std::uint32_t itemId, std::uint32_t flag) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    VDB::TStreamDataRecord record;
    if (!m_sight.ReadItem(items, itemId, record)) {
      m_view.ReportEvent(VSM::Event::E0529, std::to_string(itemId));
      SendFailureNotice();
      return true;
    }
    VRO::TStreamData value;
    if (!value.Assign(record)) {
      m_view.ReportEvent(VSM::Event::W0427, std::to_string(itemId));
      SendFailureNotice();
      return false;
    }
    if (flag == 1) {
      // The change of the latest entry that names one, of those in the user's sight.
      for (const VDB::TStreamDataHistoryRecord& entry : ReadItemHistory(repository, itemId))
        if (entry.ChangeRef != 0 && m_sight.MaySeeItemEntry(entry))
          value.ChangeRef = entry.ChangeRef;
    }
    SendValue(value);
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0530, std::to_string(itemId), exception.GetMessageText());
    return true;
  }
}

bool CStreamDataEnum::SendStreamItems(std::uint32_t stream, std::uint32_t mode) {
  try {
    // A stream out of the user's sight has no items for him.
    if (!m_sight.MaySeeStream(stream)) return false;
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    if (mode == 1) {
      // The open tasks of others in the stream that the user may take.
      VSM::CConnection* connection = m_view.GetClientConnection();
      const VRO::TStreamDataUser user = connection != nullptr
                                            ? connection->GetStreamDataUser<VRO::TStreamDataUser>()
                                            : VRO::TStreamDataUser();
      VDB::CIterator lookups(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
      VDB::TStreamDataRecord record;
      for (bool found = items.GetFirst(record); found; found = items.GetNext(record)) {
        if (record.OwnerID == user.UserID) continue;
        VRO::TStreamData value;
        if (!value.Assign(record)) {
          m_view.ReportEvent(VSM::Event::W0423, std::to_string(stream), std::to_string(record.ID));
          SendFailureNotice();
          continue;
        }
        if (value.State != VDB::TStreamDataRecord::kStateOpen ||
            (VRO::GetStreamDataType(value.Type).LinkMask & VRO::kLinkWorkThroughChangesets) == 0 ||
            !user.IsAllowed(value.Type, value.OwnerID, VRO::kActionAssign))
          continue;
        std::uint32_t bits = 0;
        if (GetChangeStreamWalk(value, lookups, bits) == stream &&
            (bits & VRO::kStatesFinished) == 0)
          SendValue(value);
      }
      return false;
    }
    VDB::CIterator links(repository.GetStreamXRefTable(),
                         VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
    VDB::TStreamXRefRecord link;
    link.StreamID = stream;
    links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    for (bool found = links.GetFirst(link); found && link.StreamID == stream;
         found = links.GetNext(link)) {
      VDB::TStreamDataRecord record;
      if (!ReadItemById(items, link.StreamDataID, record)) continue;
      VRO::TStreamData value;
      if (!value.Assign(record)) {
        m_view.ReportEvent(VSM::Event::W0423, std::to_string(stream), std::to_string(record.ID));
        SendFailureNotice();
        continue;
      }
      SendValue(value);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0505, std::to_string(stream), exception.GetMessageText());
    return true;
  }
}

// ---- kind 7: the user's tasks -----------------------------------------------------------------

bool CStreamDataEnum::SendMyTasks(std::uint32_t filter) {
  try {
    const VDB::TUserRecord& user = m_view.GetUser();
    if ((filter & VRO::kFilterOwnItems) != 0) {
      SendTasksOfOwner(user.ID);
    } else if ((filter & VRO::kFilterGroupItems) != 0) {
      const CArray<std::uint32_t> groups = user.UserGroupMap;
      for (const std::uint32_t group : groups) SendTasksOfOwner(group);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0506, exception.GetMessageText());
    return true;
  }
}

void CStreamDataEnum::SendTasksOfOwner(std::uint32_t owner) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator tasks(repository.GetStreamDataTable(),
                       VDB::CStreamDataTable::kIndexTypeOwnerPriority);
  VDB::CIterator lookups(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  VDB::TStreamDataRecord record;
  record.Type = VDB::TStreamDataRecord::kTypeTask;
  record.OwnerID = owner;
  tasks.SetKeyFilter(record, 2, VDB::KeyFilterMode::Prefix);
  for (bool found = tasks.GetFirst(record);
       found && record.Type == VDB::TStreamDataRecord::kTypeTask && record.OwnerID == owner;
       found = tasks.GetNext(record)) {
    VRO::TStreamData value;
    if (!value.Assign(record)) {
      m_view.ReportEvent(VSM::Event::W0426, std::to_string(record.ID));
      SendFailureNotice();
      continue;
    }
    if (value.VersionID == 0) continue;
    std::uint32_t bits = 0;
    value.StreamID = GetChangeStreamWalk(value, lookups, bits);
    if ((bits & VRO::kStatesFinished) == 0) SendValue(value);
  }
}

// ---- kind 8: the timeline of a stream ---------------------------------------------------------

bool CStreamDataEnum::SendStreamTimeline(std::uint32_t streamId, std::uint32_t limit) {
  try {
    // A stream out of the user's sight has no changes and no releases for him.
    if (!m_sight.MaySeeStream(streamId)) return false;
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
    VDB::TStreamRecord stream;
    ReadStreamRecord(streams, streamId, stream);
    m_streamItem = VDB::TStreamDataRecord();
    m_streamItem.StreamID = streamId;
    {
      VDB::CIterator byStream(repository.GetStreamDataTable(),
                              VDB::CStreamDataTable::kProcedureStreamID);
      if (!byStream.Execute(m_streamItem, 1)) m_streamItem.ID = 0;
    }

    // The releases made from the stream: their streams and items, in the order of the child list.
    std::vector<VDB::TStreamRecord> releaseStreams;
    std::vector<VRO::TStreamData> releases;
    for (const std::uint32_t childId : stream.ChildStreams) {
      VDB::CIterator byStream(repository.GetStreamDataTable(),
                              VDB::CStreamDataTable::kProcedureStreamID);
      VDB::TStreamDataRecord item;
      item.StreamID = childId;
      VDB::TStreamRecord child;
      if (!byStream.Execute(item, 1) || item.Type != VDB::TStreamDataRecord::kTypeRelease ||
          !ReadStreamRecord(streams, childId, child) || child.BaseStreams.GetCount() == 0 ||
          child.BaseStreams[0] != streamId || !m_sight.MaySeeStream(childId))
        continue;
      releaseStreams.push_back(child);
      releases.emplace_back(item);
    }

    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
    VDB::TChangeRecord change;
    change.StreamID = streamId;
    change.RefNo = kHighestNumber;
    changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Downward);
    const bool sendsMerges = ClientAtLeast(2010, 1, 4);
    std::uint32_t sent = 1;
    for (bool found = changes.GetFirst(change); found && change.StreamID == streamId;
         found = changes.GetNext(change)) {
      if (change.RefNo == stream.BaseChangeRefNo + 1) break;
      if (change.RefNo == 0) continue;
      while (!releaseStreams.empty() && releaseStreams.back().BaseChangeRefNo >= change.RefNo) {
        SendValue(releases.back());
        releaseStreams.pop_back();
        releases.pop_back();
      }
      VCM::CBuffer message;
      WriteChange(message, change);
      Send(StreamDataMessage::kChange, message);
      if (sendsMerges) SendChangeMerges(change);
      CArray<VRO::TStreamData> items;
      if (!CollectChangeItems(change, items)) items.Add(VRO::TStreamData());
      for (VRO::TStreamData& item : items) {
        item.ChangeRef = change.RefNo;
        SendValue(item);
        ++sent;
      }
      if (limit != 0 && sent > limit) break;
    }
    while (!releases.empty()) {
      SendValue(releases.back());
      releases.pop_back();
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0509, exception.GetMessageText());
    return true;
  }
}

// ---- kind 9: children by name -----------------------------------------------------------------

bool CStreamDataEnum::SendNamedChildren(const std::string& name, std::uint32_t parent) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    if (parent != 0) {
      VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
      VDB::TStreamDataRecord record;
      if (!m_sight.ReadItem(items, parent, record)) {
        m_view.ReportEvent(VSM::Event::E0508, std::to_string(parent));
        return true;
      }
    }
    for (const VDB::TStreamDataRecord& record : ReadChildren(repository, parent)) {
      VRO::TStreamData value;
      if (!value.Assign(record)) {
        m_view.ReportEvent(VSM::Event::W0462, name, std::to_string(record.ID));
        SendFailureNotice();
        continue;
      }
      if (value.Name == name) SendValue(value);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0560, name, exception.GetMessageText());
    return true;
  }
}

// ---- kind 10: the items of a type -------------------------------------------------------------

bool CStreamDataEnum::SendItemsOfType(std::uint32_t type, std::uint32_t filter,
                                      std::uint32_t descend) {
  const VDB::TUserRecord& user = m_view.GetUser();
  bool failed = false;
  if ((filter & VRO::kFilterOwnItems) != 0)
    failed = SendItemsOfTypeAndOwner(type, user.ID, filter, descend);
  if ((filter & VRO::kFilterGroupItems) != 0 && !failed) {
    const CArray<std::uint32_t> groups = user.UserGroupMap;
    for (const std::uint32_t group : groups)
      if ((failed = SendItemsOfTypeAndOwner(type, group, filter, descend))) break;
  }
  if ((filter & (VRO::kFilterOwnItems | VRO::kFilterGroupItems)) == 0)
    failed = SendItemsOfTypeAndOwner(type, 0, filter, descend);
  return failed;
}

bool CStreamDataEnum::SendItemsOfTypeAndOwner(std::uint32_t type, std::uint32_t owner,
                                              std::uint32_t filter, std::uint32_t descend) {
  const VRO::TStreamDataTypeEntry& row = VRO::GetStreamDataType(type);
  try {
    VDB::CIterator items(m_view.GetRepository().GetStreamDataTable(),
                         VDB::CStreamDataTable::kIndexTypeOwnerPriority);
    VDB::TStreamDataRecord record;
    record.Type = static_cast<std::uint8_t>(type);
    record.OwnerID = owner;
    items.SetKeyFilter(record, owner == 0 ? 1 : 2, VDB::KeyFilterMode::Prefix);
    for (bool found = items.GetFirst(record);
         found && record.Type == type && (owner == 0 || record.OwnerID == owner);
         found = items.GetNext(record)) {
      VRO::TStreamData value;
      if (!value.Assign(record)) {
        m_view.ReportEvent(VSM::Event::W0463, row.Name, std::to_string(record.ID));
        SendFailureNotice();
        continue;
      }
      if (value.VersionID == 0 || (value.GetTypeBit() & filter) == 0 ||
          (value.GetStateFlag() & filter) == 0)
        continue;
      if (descend == 0 || (row.Flags & VRO::kTypeNoSubtreeTest) != 0 ||
          SubtreeMatches(value, descend))
        SendValue(value);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0570, row.Name, std::to_string(filter),
                       exception.GetMessageText());
    return true;
  }
}

bool CStreamDataEnum::SubtreeMatches(const VRO::TStreamData& item, std::uint32_t descend) {
  try {
    for (const VDB::TStreamDataRecord& record : ReadChildren(m_view.GetRepository(), item.ID)) {
      VRO::TStreamData child;
      if (!child.Assign(record)) continue;
      const bool passes = (child.GetTypeBit() & descend) != 0
                              ? SubtreeMatches(child, descend)
                              : (child.GetStateFlag() & descend) != 0;
      if (!passes) return false;
    }
    return true;
  } catch (const EBaseException&) {
    // A subtree that cannot be read does not match; the list goes on without the item.
    return false;
  }
}

// ---- kind 11: the releases holding an item's changes ------------------------------------------

bool CStreamDataEnum::SendReleasesOfItem(std::uint32_t itemId) {
  // An item out of the user's sight has no releases for him, as one that is not there.
  if (!m_sight.MaySeeItem(itemId)) return false;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  CArray<std::uint32_t> collected;
  for (const VDB::TStreamDataHistoryRecord& entry : ReadItemHistory(repository, itemId)) {
    VDB::TChangeRecord change;
    VDB::TStreamRecord stream;
    if (entry.ChangeRef == 0 || !m_sight.MaySeeItemEntry(entry) ||
        !ReadChangeByNumber(changes, entry.ChangeRef, change) ||
        !ReadStreamRecord(streams, change.StreamID, stream) || !m_sight.MaySeeStream(stream.ID))
      continue;
    collected.Add(stream.ID);
    CollectDerivedStreams(stream, change.RefNo, collected);
  }
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  VDB::CIterator links(repository.GetStreamXRefTable(),
                       VDB::CStreamXRefTable::kIndexStreamIDStreamDataID);
  std::vector<VRO::TStreamData> taken;
  for (const std::uint32_t streamId : collected) {
    VDB::TStreamRecord stream;
    if (!ReadStreamRecord(streams, streamId, stream)) continue;
    VDB::TStreamXRefRecord link;
    link.StreamID = streamId;
    links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    for (bool found = links.GetFirst(link); found && link.StreamID == streamId;
         found = links.GetNext(link)) {
      VDB::TStreamDataRecord record;
      if (!ReadItemById(items, link.StreamDataID, record) ||
          record.Type != VDB::TStreamDataRecord::kTypeRelease ||
          std::any_of(taken.begin(), taken.end(),
                      [&](const VRO::TStreamData& release) { return release.ID == record.ID; }))
        continue;
      VDB::TChangeRecord basePoint;
      if (!ReadChangeByNumber(changes, BasePoint(stream), basePoint)) continue;
      VRO::TStreamData release(record);
      release.Date = basePoint.Timestamp;
      taken.push_back(release);
    }
  }
  std::sort(taken.begin(), taken.end(),
            [](const VRO::TStreamData& a, const VRO::TStreamData& b) { return a.ID > b.ID; });
  for (const VRO::TStreamData& release : taken) SendValue(release);
  return false;
}

void CStreamDataEnum::CollectDerivedStreams(const VDB::TStreamRecord& stream,
                                            std::uint32_t changeRef,
                                            CArray<std::uint32_t>& streams) {
  VDB::CIterator records(m_view.GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID);
  for (std::int32_t i = stream.ChildStreams.GetCount() - 1; i >= 0; --i) {
    VDB::TStreamRecord child;
    if (!ReadStreamRecord(records, stream.ChildStreams[i], child) ||
        child.BaseStreams.GetCount() == 0 || child.BaseStreams[0] != stream.ID ||
        BasePoint(child) < changeRef || !m_sight.MaySeeStream(child.ID))
      continue;
    streams.Add(child.ID);
    CollectDerivedStreams(child, changeRef, streams);
  }
}

// ---- kind 12: items changed since a time ------------------------------------------------------

bool CStreamDataEnum::SendUpdatedItems(std::uint32_t project, std::uint32_t time) {
  VSM::CRepository& repository = m_view.GetRepository();
  const wxDateTime since(static_cast<time_t>(time));
  VDB::CIterator history(repository.GetStreamDataHistoryTable(),
                         VDB::CStreamDataHistoryTable::kProcedureFromTime);
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  VDB::TStreamDataHistoryRecord entry;
  entry.Timestamp = since;
  std::vector<VRO::TStreamData> updated;
  for (bool found = history.Execute(entry, 1); found; found = history.GetNext(entry)) {
    if (!entry.Timestamp.IsValid() || entry.Timestamp.IsEarlierThan(since)) continue;
    const bool names = entry.Type == VDB::TStreamDataRecord::kTypeTask ||
                       (entry.Type == VDB::TStreamDataRecord::kTypeFeature &&
                        (entry.CreateNewStream != 0 || entry.StreamID != 0));
    if (!names || std::any_of(updated.begin(), updated.end(), [&](const VRO::TStreamData& item) {
          return item.ID == entry.StreamDataID;
        }))
      continue;
    VDB::TStreamDataRecord record;
    if (ReadItemById(items, entry.StreamDataID, record)) updated.emplace_back(record);
  }
  for (const VRO::TStreamData& item : updated)
    if (project == 0 || item.ProjectID == project) SendValue(item);
  return false;
}

// ---- kind 14: the items of the streams an item's stream came from -----------------------------

bool CStreamDataEnum::SendCreationHistory(std::uint32_t itemId) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
    VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
    VDB::TStreamDataRecord record;
    if (!m_sight.ReadItem(items, itemId, record)) {
      m_view.ReportEvent(VSM::Event::E0673, std::to_string(itemId));
      return true;
    }
    if (record.StreamID == 0) {
      m_view.ReportEvent(VSM::Event::E0669, std::to_string(itemId));
      return true;
    }
    VDB::TStreamRecord stream;
    // The item's stream out of the user's sight is as one that is not there.
    if (!ReadStreamRecord(streams, record.StreamID, stream) || !m_sight.MaySeeStream(stream.ID)) {
      m_view.ReportEvent(VSM::Event::E0670, std::to_string(record.StreamID));
      SendFailureNotice();
      return true;
    }
    for (const std::uint32_t baseId : stream.BaseStreams) {
      VDB::TStreamRecord base;
      if (!ReadStreamRecord(streams, baseId, base)) {
        m_view.ReportEvent(VSM::Event::E0671, std::to_string(baseId));
        SendFailureNotice();
        return true;
      }
      // A base out of the user's sight is left out, placeholder and all.
      if (!m_sight.MaySeeStream(baseId)) continue;
      VDB::CIterator byStream(repository.GetStreamDataTable(),
                              VDB::CStreamDataTable::kProcedureStreamID);
      VDB::TStreamDataRecord linked;
      linked.StreamID = baseId;
      if (!byStream.Execute(linked, 1)) {
        VRO::TStreamData placeholder("", "", kNoType, 0);
        placeholder.StreamID = baseId;
        SendValue(placeholder);
        continue;
      }
      VRO::TStreamData value;
      if (!value.Assign(linked)) {
        m_view.ReportEvent(VSM::Event::E0672, std::to_string(baseId));
        SendFailureNotice();
        return true;
      }
      SendValue(value);
    }
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0674, std::to_string(itemId), exception.GetMessageText());
    SendFailureNotice();
    return true;
  }
}

}  // namespace KORVAN::VSO
