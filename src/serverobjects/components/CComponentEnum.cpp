#include "serverobjects/components/CComponentEnum.h"

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/AccessList.h"
#include "serverobjects/CReposView.h"
#include "serverobjects/components/CComponentList.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

CComponentEnum::CComponentEnum(VSM::CConnection* connection, CReposView& view)
    : CEnumBase(connection, VSM::ObjectKind::kComponentEnum), m_view(view), m_checker(view) {}

void CComponentEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case ComponentRequest::kCanModify: {
      const std::uint32_t streamId = request.ReadUInt32();
      reply.WriteUInt8(CanModifySharedFolders(streamId));
      return SendReply(request, reply);
    }
    default: return CEnumBase::OnMessage(request, reply);
  }
}

void CComponentEnum::ReadItem(VCM::CBuffer& request, VRO::TComponent& component) {
  component.ID = request.ReadUInt32();
  component.FirstStreamID = request.ReadUInt32();
  request.ReadFilePath(component.FirstPath);
  component.SecondStreamID = request.ReadUInt32();
  request.ReadFilePath(component.SecondPath);
  component.CopyRefNo = request.ReadUInt32();
  component.Flags = request.ReadUInt32();
}

void CComponentEnum::WriteItem(VCM::CBuffer& message, const VRO::TComponent& component) {
  message.WriteUInt32(component.ID);
  message.WriteUInt32(component.FirstStreamID);
  message.WriteFilePath(component.FirstPath);
  message.WriteUInt32(component.SecondStreamID);
  message.WriteFilePath(component.SecondPath);
  message.WriteUInt32(component.CopyRefNo);
  message.WriteUInt32(component.Flags);
}

void CComponentEnum::SendFailureText() {
  if (m_failureSent) return;
  m_failureSent = true;
  VCM::CBuffer message;
  message.WriteString(kQueryFailedText);
  Send(kComponentQueryFailedMessage, message);
}

std::uint8_t CComponentEnum::Query(const VCM::CPropertyList& criteria) {
  try {
    std::uint32_t streamId = 0;
    const bool hasStream = criteria.GetUInt32(ComponentQuery::kStream, streamId);
    std::uint32_t id = 0;
    std::uint8_t side = 0;
    if (criteria.GetUInt32(ComponentQuery::kComponent, id) &&
        criteria.GetProperty(ComponentQuery::kSide, &side, 1))
      return ListForComponent(id, side != 0);
    VCM::CFilePath path;
    std::string text;
    if (criteria.GetString(ComponentQuery::kPath, text) && path.SetPath(text)) {
      if (!hasStream || streamId == 0) return EnumStatus::kFailed;
      return ListLinkedLocations(path, streamId);
    }
    if (hasStream && streamId != 0) return ListForStream(streamId);
    return ListAll();
  } catch (const EBaseException&) {
    m_view.ReportEvent(VSM::Event::E0435, "", "", "", "");
    SendFailureText();
    return EnumStatus::kFailed;
  }
}

std::uint8_t CComponentEnum::ListAll() {
  VDB::CIterator records(m_view.GetRepository().GetStreamComponentTable(),
                         VDB::CStreamComponentTable::kIndexDstStreamID);
  VDB::TStreamComponentRecord record;
  for (bool found = records.GetFirst(record); found; found = records.GetNext(record)) {
    VRO::TComponent component;
    if (component.Assign(record, 0)) SendItem(m_item, component);
  }
  return EnumStatus::kDone;
}

std::uint8_t CComponentEnum::ListForStream(std::uint32_t streamId) {
  CComponentList list(m_view.GetRepository());
  list.Find(streamId, VCM::CFilePath(), kMatchAll, false, 0, nullptr);
  for (const VRO::TComponent& component : list.GetComponents()) SendItem(m_item, component);
  return EnumStatus::kDone;
}

std::uint8_t CComponentEnum::ListForComponent(std::uint32_t id, bool sourceSide) {
  VDB::CIterator records(m_view.GetRepository().GetStreamComponentTable(),
                         VDB::CStreamComponentTable::kIndexID);
  VDB::TStreamComponentRecord record;
  record.ID = id;
  if (!records.GetEqual(record)) {
    m_view.ReportEvent(VSM::Event::E0436, std::to_string(id));
    SendFailureText();
    return EnumStatus::kFailed;
  }
  const std::uint32_t streamId = sourceSide ? record.SrcStreamID : record.DstStreamID;
  const VCM::CFilePath& path = sourceSide ? record.SrcStreamPath : record.DstStreamPath;
  // The record itself with the searched side second, then the shared folders that overlap
  // the searched side, each with the other stream first.
  VRO::TComponent component;
  if (component.Assign(record, sourceSide ? 0 : VRO::kComponentSourceFirst))
    SendItem(m_item, component);
  CComponentList list(m_view.GetRepository());
  list.Find(streamId, path, kMatchOverlap, true, record.ID, nullptr);
  for (const VRO::TComponent& overlapping : list.GetComponents()) SendItem(m_item, overlapping);
  return EnumStatus::kDone;
}

void CComponentEnum::CollectLinkedLocations(const VCM::CFilePath& path, std::uint32_t streamId,
                                            TLocations& locations, std::uint32_t& visits) {
  // A shared folder nested in its own source (or a ring of them that goes deeper each turn)
  // maps the path to a new, longer one on every turn; the bound ends such a walk as the
  // creation check's chain bound does.
  if (visits > kMaxLinkVisits) return;
  ++visits;
  std::string key = std::to_string(streamId) + "-" + VRO::PathTextOrRoot(path);
  if (!locations.emplace(std::move(key), std::make_pair(streamId, path)).second) return;
  CComponentList list(m_view.GetRepository());
  list.Find(streamId, path, kMatchContaining, false, 0, nullptr);
  for (const VRO::TComponent& component : list.GetComponents())
    CollectLinkedLocations(MapPathThroughComponent(component, path), component.SecondStreamID,
                           locations, visits);
}

std::uint8_t CComponentEnum::ListLinkedLocations(const VCM::CFilePath& path,
                                                 std::uint32_t streamId) {
  TLocations collected;
  std::uint32_t visits = 0;
  CollectLinkedLocations(path, streamId, collected, visits);
  std::vector<std::pair<std::uint32_t, VCM::CFilePath>> locations;
  for (auto& [key, location] : collected) {
    if (location.first == streamId && location.second.IsEqual(path)) continue;
    locations.push_back(std::move(location));
  }
  // Each stream keeps only its topmost locations: one at or below another remaining location of
  // the same stream goes.
  for (std::size_t i = 0; i < locations.size();) {
    bool covered = false;
    for (std::size_t j = 0; j < locations.size() && !covered; ++j)
      covered = j != i && locations[j].first == locations[i].first &&
                locations[i].second.StartsWith(locations[j].second);
    if (covered)
      locations.erase(locations.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  for (const auto& [stream, location] : locations) {
    VRO::TComponent component;
    component.FirstStreamID = stream;
    component.FirstPath = location;
    SendItem(m_item, component);
  }
  return EnumStatus::kDone;
}

std::uint8_t CComponentEnum::CanModifySharedFolders(std::uint32_t streamId) {
  VDB::TStreamRecord stream;
  if (!m_view.GetRepository().FindStream(streamId, stream)) return EnumStatus::kFailed;
  return (m_checker.StreamRights(stream) & Access::kModifySharedFolders) != 0
             ? EnumStatus::kDone
             : EnumStatus::kRefused;
}

}  // namespace KORVAN::VSO
