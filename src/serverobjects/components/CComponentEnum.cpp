/*
 * Serves a client's requests on shared folders: listing them, creating, re-basing and deleting
 * one, and asking whether the user may change them. OnMessage decodes a changing request, hands it
 * to one method and replies with that method's status byte; Query picks a listing from the
 * criteria and sends the hits as items, after the checker's test that the user may see the places.
 * A change does its work on content, locks and record in one transaction, and any return before
 * CommitWith drops it whole. Merge path changes gathered on the way are recorded, and success
 * reported, only after the transaction's block has ended.
 */
#include "serverobjects/components/CComponentEnum.h"

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/components/CComponentProxy.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/streams/CStreamCacheInvalidator.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// Property items 1 and 2 of a shared-folder record: written as 0 by a create, kept otherwise.
constexpr std::uint16_t kComponentProp1 = 1;
constexpr std::uint16_t kComponentProp2 = 2;

// Clears the record first, so that nothing but the id is left in it as the key. Callers later hand
// the record to Update or Delete of this same iterator, so they must keep it open until then.
bool ReadForUpdate(VDB::CIterator& byId, std::uint32_t id, VDB::TStreamComponentRecord& record) {
  record = VDB::TStreamComponentRecord();
  record.ID = id;
  return byId.GetEqual(record, true);
}

}  // namespace

CComponentEnum::CComponentEnum(VSM::CConnection* connection, CReposView& view)
    : CEnumBase(connection, VSM::ObjectKind::kComponentEnum), m_view(view), m_checker(view) {}

void CComponentEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case ComponentRequest::kCreate: {
      // Each field is read in a statement of its own because the buffer has to be read in the
      // order it was written, while C++ does not fix the order in which the arguments of a call
      // are evaluated.
      const std::uint32_t dstStreamId = request.ReadUInt32();
      VCM::CFilePath dstPath;
      request.ReadFilePath(dstPath);
      const std::uint32_t srcStreamId = request.ReadUInt32();
      VCM::CFilePath srcPath;
      request.ReadFilePath(srcPath);
      reply.WriteUInt8(CreateSharedFolder(dstStreamId, dstPath, srcStreamId, srcPath));
      return SendReply(request, reply);
    }
    case ComponentRequest::kDelete: {
      const std::uint32_t id = request.ReadUInt32();
      const bool sourceSide = request.ReadBool();
      const bool deleteContent = request.ReadBool();
      reply.WriteUInt8(DeleteSharedFolder(id, sourceSide, deleteContent));
      return SendReply(request, reply);
    }
    case ComponentRequest::kUpdate: {
      const std::uint32_t id = request.ReadUInt32();
      const bool swap = request.ReadBool();
      const std::uint32_t srcStreamId = request.ReadUInt32();
      VCM::CFilePath srcPath;
      request.ReadFilePath(srcPath);
      reply.WriteUInt8(UpdateSharedFolder(id, swap, srcStreamId, srcPath));
      return SendReply(request, reply);
    }
    case ComponentRequest::kCanModify: {
      const std::uint32_t streamId = request.ReadUInt32();
      reply.WriteUInt8(CanModifySharedFolders(streamId));
      return SendReply(request, reply);
    }
    default: return CEnumBase::OnMessage(request, reply);
  }
}

// The order and widths of the fields must match WriteItem; a field added to one has to be added at
// the same place in the other.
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
  // Set before the sending: should Send throw an EBaseException during a query, the handler in
  // Query calls this method again and must find the flag set.
  m_failureSent = true;
  VCM::CBuffer message;
  message.WriteString(kQueryFailedText);
  Send(kComponentQueryFailedMessage, message);
}

// The narrowest criteria win. A component id counts only together with a side; with one of them
// missing, the path is tried next. A path that is absent or that SetPath turns down leaves the
// choice to the stream, and a missing stream or stream 0 means the list of all shared folders.
// Only a usable path without a stream is an error, since a path names a place only within a
// stream.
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
    // With flag 0 the destination becomes the first side and the source the second. A record that
    // Assign turns down is left out, and the listing goes on.
    if (component.Assign(record, 0) && MaySee(component)) SendItem(m_item, component);
  }
  return EnumStatus::kDone;
}

std::uint8_t CComponentEnum::ListForStream(std::uint32_t streamId) {
  CComponentList list(m_view.GetRepository());
  list.Find(streamId, VCM::CFilePath(), kMatchAll, false, 0, nullptr);
  for (const VRO::TComponent& component : list.GetComponents())
    if (MaySee(component)) SendItem(m_item, component);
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
  // The side chosen here is the place that is searched for overlaps; the other side only shows in
  // the record's own item.
  const std::uint32_t streamId = sourceSide ? record.SrcStreamID : record.DstStreamID;
  const VCM::CFilePath& path = sourceSide ? record.SrcStreamPath : record.DstStreamPath;
  // The record itself with the searched side second, then the shared folders that overlap
  // the searched side, each with the other stream first.
  VRO::TComponent component;
  if (component.Assign(record, sourceSide ? 0 : VRO::kComponentSourceFirst) && MaySee(component))
    SendItem(m_item, component);
  CComponentList list(m_view.GetRepository());
  list.Find(streamId, path, kMatchOverlap, true, record.ID, nullptr);
  for (const VRO::TComponent& overlapping : list.GetComponents())
    if (MaySee(overlapping)) SendItem(m_item, overlapping);
  return EnumStatus::kDone;
}

// Walks depth first from one place through the shared folders that contain it and gathers each
// place reached. The map doubles as the list of visited places. When the bound is hit, the walk
// just stops and what was gathered so far stays, whereas IsLinkedTo turns the same bound into a
// positive answer.
void CComponentEnum::CollectLinkedLocations(const VCM::CFilePath& path, std::uint32_t streamId,
                                            TLocations& locations, std::uint32_t& visits) {
  // A shared folder nested in its own source (or a ring of them that goes deeper each turn)
  // maps the path to a new, longer one on every turn; the bound ends such a walk as the
  // creation check's chain bound does.
  if (visits > kMaxLinkVisits) return;
  ++visits;
  // An id consists of digits only, so the first dash ends it and two different streams cannot
  // share a key: stream 1 with the path 2-x gives 1-2-x, while a key of stream 12 starts with 12-.
  std::string key = std::to_string(streamId) + "-" + VRO::PathTextOrRoot(path);
  // A place that is already in the map ends this branch, so a ring that returns to the same path
  // stops after one turn, well before the bound.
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
    // The walk enters its own starting place first, so that has to be taken out again: the client
    // asks for the other places.
    if (location.first == streamId && location.second.IsEqual(path)) continue;
    // Moving out of the map is possible because nothing reads it after this loop.
    locations.push_back(std::move(location));
  }
  // Each stream keeps only its topmost locations: one at or below another remaining location of
  // the same stream goes.
  for (std::size_t i = 0; i < locations.size();) {
    bool covered = false;
    // The test j != i is needed because a path also starts with itself, and each entry would
    // otherwise count as covered.
    for (std::size_t j = 0; j < locations.size() && !covered; ++j)
      covered = j != i && locations[j].first == locations[i].first &&
                locations[i].second.StartsWith(locations[j].second);
    // After an erase, i stays, since the next entry has moved into its slot. With a, a/b and c in
    // one stream, a/b goes at i = 1 and c is then tested at the same index. Erasing at once also
    // matters if two entries cover each other: the first goes, and the second, no longer covered,
    // remains. Marking first and erasing later would lose both.
    if (covered)
      locations.erase(locations.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  for (const auto& [stream, location] : locations) {
    if (!m_checker.MaySeePlace(stream, location)) continue;
    // These items carry a place and no shared folder: only the first side is set, and the ID and
    // second side keep their defaults.
    VRO::TComponent component;
    component.FirstStreamID = stream;
    component.FirstPath = location;
    SendItem(m_item, component);
  }
  return EnumStatus::kDone;
}

bool CComponentEnum::MaySee(const VRO::TComponent& component) {
  return m_checker.MaySeePlace(component.FirstStreamID, component.FirstPath) &&
         m_checker.MaySeePlace(component.SecondStreamID, component.SecondPath);
}

bool CComponentEnum::CopySourceIn(VDB::TStreamComponentRecord& record,
                                  VDB::CTransaction& transaction,
                                  CArray<TMergePathChangeEntry>& mergePathChanges) {
  std::uint32_t refNo = 0;
  CComponentProxy proxy(m_view, &transaction, record, nullptr, true);
  // Create answers true on failure, the reverse of this method's own result and of
  // CComponentProxy::Delete.
  const bool failed = proxy.Create(refNo);
  proxy.CollectMergePathChanges(mergePathChanges);
  if (failed) return false;
  // The reference number of the copy is put only into the record in memory. Callers therefore have
  // to run this before they add or update the row, or the number would not be stored with it.
  record.Props.SetUInt32(VRO::kComponentPropCopyRefNo, refNo);
  return true;
}

// Runs after the block of the transaction has ended, so the stream's name is read outside it. The
// record has to carry its final places by then: after a swap, the folder named is the new
// destination.
void CComponentEnum::ReportDone(VSM::TEventRow row, const VDB::TStreamComponentRecord& record,
                                const CArray<TMergePathChangeEntry>& mergePathChanges) {
  RecordMergePathChanges(m_view, mergePathChanges, nullptr);
  m_checker.ReportFolder(row, record.DstStreamPath, record.DstStreamID);
}

std::uint8_t CComponentEnum::CreateSharedFolder(std::uint32_t dstStreamId,
                                                const VCM::CFilePath& dstPath,
                                                std::uint32_t srcStreamId,
                                                const VCM::CFilePath& srcPath) {
  // The checker's 0, 1 and 4 go to the client unchanged as status values, so both sets of numbers
  // must stay equal. Its events are already reported, and none is added here.
  const std::uint8_t allowed = m_checker.CheckCreate(dstStreamId, dstPath, srcStreamId, srcPath);
  if (allowed != EnumStatus::kDone) return allowed;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    CArray<TMergePathChangeEntry> mergePathChanges;
    VDB::TStreamComponentRecord record;
    record.SrcStreamID = srcStreamId;
    record.SrcStreamPath = srcPath;
    record.DstStreamID = dstStreamId;
    record.DstStreamPath = dstPath;
    record.Props.SetUInt32(kComponentProp2, 0);
    const std::uint8_t zero = 0;
    // Replacing fails where the property does not exist yet, and then it is added; either way the
    // record holds it once, as a single zero byte.
    if (!record.Props.ReplaceProperty(kComponentProp1, &zero, 1))
      record.Props.AddProperty(kComponentProp1, &zero, 1);
    {
      VDB::CTransaction transaction(*repository.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      if (!CopySourceIn(record, transaction, mergePathChanges)) {
        // The transaction goes without a commit: nothing of the copy stays.
        m_checker.ReportFolder(VSM::Event::E0425, dstPath, dstStreamId, &transaction);
        return EnumStatus::kFailed;
      }
      VDB::CIterator byDestination(repository.GetStreamComponentTable(),
                                   VDB::CStreamComponentTable::kIndexDstStreamID, &transaction);
      byDestination.Add(record);
      // Closed by hand, because the iterator object itself lives to the end of the block and so
      // would still be open during the commit.
      byDestination.Close();
      {
        // Follows the Add because the lock proxy takes record.ID, which this method never sets
        // itself. The inner block ends the proxy before the commit.
        CLockProxy locks(m_view, dstStreamId, &transaction, record.ID);
        locks.MirrorComponentLocks(record);
      }
      CStreamCacheInvalidator::CommitWith(transaction, repository);
    }
    ReportDone(VSM::Event::I0029, record, mergePathChanges);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0273, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CComponentEnum::DeleteSharedFolder(std::uint32_t id, bool sourceSide,
                                                bool deleteContent) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    CArray<TMergePathChangeEntry> mergePathChanges;
    // Declared outside the transaction's block, since ReportDone needs the record after the row is
    // gone.
    VDB::TStreamComponentRecord record;
    {
      VDB::CTransaction transaction(*repository.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator byId(repository.GetStreamComponentTable(),
                          VDB::CStreamComponentTable::kIndexID, &transaction);
      if (!ReadForUpdate(byId, id, record)) {
        m_view.ReportEvent(VSM::Event::E0422, std::to_string(id));
        return EnumStatus::kFailed;
      }
      const std::uint32_t streamId = sourceSide ? record.SrcStreamID : record.DstStreamID;
      const VCM::CFilePath& path = sourceSide ? record.SrcStreamPath : record.DstStreamPath;
      if (!m_checker.MaySeePlace(record.SrcStreamID, record.SrcStreamPath) ||
          !m_checker.MaySeePlace(record.DstStreamID, record.DstStreamPath)) {
        m_view.ReportEvent(VSM::Event::W0385, std::to_string(id), "");
        return EnumStatus::kRefused;
      }
      VDB::TStreamRecord stream;
      if (!repository.FindStream(streamId, stream)) return EnumStatus::kFailed;
      if ((m_checker.StreamRights(stream, &transaction) & Access::kModifySharedFolders) == 0) {
        m_view.ReportEvent(VSM::Event::W0385, VRO::PathTextOrRoot(path), stream.Name);
        return EnumStatus::kRefused;
      }
      {
        // Puts the side being removed first, to match the stream given to the lock proxy: source
        // first for sourceSide, else destination first. ListForComponent uses the flag the other
        // way round, with the searched side second.
        const VRO::TComponent component(record, sourceSide ? VRO::kComponentSourceFirst : 0);
        CLockProxy locks(m_view, streamId, &transaction, record.ID);
        locks.RemoveComponentLocks(component);
      }
      // Starts as true so that a request without deleteContent goes on to remove the locks and the
      // record while the folder's files stay.
      bool deleted = true;
      if (deleteContent) {
        CComponentProxy proxy(m_view, &transaction, record, nullptr, true);
        deleted = proxy.Delete(sourceSide);
        proxy.CollectMergePathChanges(mergePathChanges);
      }
      // The locks are already removed at this point, but inside the transaction; leaving without a
      // commit brings them back.
      if (!deleted) {
        m_checker.ReportFolder(VSM::Event::E0424, record.DstStreamPath, record.DstStreamID,
                               &transaction);
        return EnumStatus::kFailed;
      }
      byId.Delete(record);
      byId.Close();
      CStreamCacheInvalidator::CommitWith(transaction, repository);
    }
    ReportDone(VSM::Event::I0028, record, mergePathChanges);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0423, std::to_string(id), error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CComponentEnum::UpdateSharedFolder(std::uint32_t id, bool swap,
                                                std::uint32_t srcStreamId,
                                                const VCM::CFilePath& srcPath) {
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    CArray<TMergePathChangeEntry> mergePathChanges;
    VDB::TStreamComponentRecord record;
    {
      VDB::CTransaction transaction(*repository.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      VDB::CIterator byId(repository.GetStreamComponentTable(),
                          VDB::CStreamComponentTable::kIndexID, &transaction);
      if (!ReadForUpdate(byId, id, record)) {
        m_view.ReportEvent(VSM::Event::E0440, std::to_string(id));
        return EnumStatus::kFailed;
      }
      // The shared folder as it is, and the new source, must be in the user's sight; the
      // destination it will write into (with a swap, the old source) his to add to.
      const bool placesSeen =
          m_checker.MaySeePlace(record.SrcStreamID, record.SrcStreamPath, swap) &&
          m_checker.MaySeePlace(record.DstStreamID, record.DstStreamPath, !swap) &&
          m_checker.MaySeePlace(srcStreamId, srcPath);
      if (!placesSeen) {
        m_view.ReportEvent(VSM::Event::W0386, std::to_string(id), "");
        return EnumStatus::kRefused;
      }
      if (swap) {
        // Asked only for a swap, where the destination moves to the old source. Without one the
        // destination stays, and the search would find this very record there.
        if (m_checker.ExistsAtDestination(record.SrcStreamID, record.SrcStreamPath, &transaction)) {
          m_checker.ReportFolder(VSM::Event::E0438, record.SrcStreamPath, record.SrcStreamID,
                                 &transaction);
          return EnumStatus::kFailed;
        }
        // The old source has to be saved as the destination before the new source overwrites it. A
        // record with source A and destination B, swapped with the new source C, ends with source
        // C and destination A; B drops out of the record.
        record.DstStreamID = record.SrcStreamID;
        record.DstStreamPath = record.SrcStreamPath;
      }
      record.SrcStreamID = srcStreamId;
      record.SrcStreamPath = srcPath;

      // The row in the table still holds the old places, as only the record in memory has changed.
      // The chain is therefore followed from the new source, with the record's ID passed along,
      // and tested against the destination as it will be after a swap.
      VRO::TComponent rebased;
      rebased.ID = record.ID;
      rebased.SecondStreamID = srcStreamId;
      rebased.SecondPath = srcPath;
      std::uint32_t visits = 0;
      if (m_checker.IsLinkedTo(rebased, record.DstStreamID, record.DstStreamPath, visits,
                               &transaction)) {
        m_checker.ReportFolder(VSM::Event::E0446, record.DstStreamPath, record.DstStreamID,
                               &transaction);
        return EnumStatus::kFailed;
      }

      // With a swap the rights are asked of the new source first; the path named is the
      // one of that first stream.
      const std::uint32_t firstId = swap ? srcStreamId : record.DstStreamID;
      const std::uint32_t secondId = swap ? record.DstStreamID : srcStreamId;
      const std::string named = VRO::PathTextOrRoot(swap ? srcPath : record.DstStreamPath);
      VDB::TStreamRecord first;
      VDB::TStreamRecord second;
      if (!repository.FindStream(firstId, first) || !repository.FindStream(secondId, second))
        return EnumStatus::kFailed;
      if ((m_checker.StreamRights(first, &transaction) & Access::kModifySharedFolders) == 0) {
        m_view.ReportEvent(VSM::Event::W0386, named, first.Name);
        return EnumStatus::kRefused;
      }
      if ((m_checker.StreamRights(second, &transaction) & Access::kShareFrom) == 0) {
        m_view.ReportEvent(VSM::Event::W0387, named, first.Name, second.Name);
        return EnumStatus::kRefused;
      }

      // Must come after the new places are set, because the copy works from this record. Update
      // then writes the places and the copy's reference number in one go.
      if (!CopySourceIn(record, transaction, mergePathChanges)) {
        m_checker.ReportFolder(VSM::Event::E0439, record.DstStreamPath, record.DstStreamID,
                               &transaction);
        return EnumStatus::kFailed;
      }
      byId.Update(record);
      byId.Close();
      CStreamCacheInvalidator::CommitWith(transaction, repository);
    }
    ReportDone(VSM::Event::I0033, record, mergePathChanges);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::E0441, std::to_string(id), error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Only answers a question and reports no event. The stream is looked up first, so an unknown id
// gives failed, and refused means that the stream exists but the right is missing.
std::uint8_t CComponentEnum::CanModifySharedFolders(std::uint32_t streamId) {
  VDB::TStreamRecord stream;
  if (!m_view.GetRepository().FindStream(streamId, stream)) return EnumStatus::kFailed;
  return m_view.HoldsStreamRights(stream.ID, Access::kModifySharedFolders) ? EnumStatus::kDone
                                                                           : EnumStatus::kRefused;
}

}  // namespace KORVAN::VSO
