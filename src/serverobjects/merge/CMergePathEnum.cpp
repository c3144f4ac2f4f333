/*
 * Lists and edits the stored merge paths for one client connection. OnMessage leaves the protocol
 * to CEnumBase, while the overrides here supply the item layout, the query and the three edits.
 * Each edit checks the policies, then reads and writes inside one transaction whose Commit is the
 * last step before kDone, so an early return or an exception leaves without committing. The
 * pending count written with an item is never taken from the client: Add and Modify set it from
 * the stored data through CountPendingChanges or the stored record.
 */
#include "serverobjects/merge/CMergePathEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/Messages.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

CMergePathEnum::CMergePathEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase(connection, VSM::ObjectKind::kMergePathEnum), m_view(view) {}

void CMergePathEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // The view holds this target until it replaces it: a close would leave it a dangling one.
  if (request.GetMessageId() == EnumRequest::kClose) return;
  CEnumBase::OnMessage(request, reply);
}

// A filter stream of 0 is written like any other value; Query treats a destination of 0 as no
// filter.
void CMergePathEnum::SetFilterProperty(VCM::CPropertyList& properties) const {
  properties.SetUInt32(MergePathFilter::kDestination, m_filterStreamId);
}

// ReadItem and WriteItem both ask this, so the two directions agree on the layout. Without a
// client connection the answer is false and the item carries no name.
bool CMergePathEnum::ItemHasName() const {
  const VSM::CConnection* connection = m_view.GetClientConnection();
  return connection != nullptr && !connection->ClientVersionAtLeast(2009, 1, 0);
}

void CMergePathEnum::ReadItem(VCM::CBuffer& request, VDB::TMergePathRecord& record) {
  record.ID = request.ReadUInt32();
  // The text has to be consumed although its value is dropped; otherwise the bytes of the name
  // would be read as SrcStreamID and every later field would be shifted.
  if (ItemHasName()) request.ReadString();
  record.SrcStreamID = request.ReadUInt32();
  record.DstStreamID = request.ReadUInt32();
  record.Type = request.ReadUInt16();
  request.ReadPropertyList(record.Props);
}

void CMergePathEnum::WriteItem(VCM::CBuffer& message, const VDB::TMergePathRecord& record) {
  message.WriteUInt32(record.ID);
  if (ItemHasName()) message.WriteString(std::string());
  message.WriteUInt32(record.SrcStreamID);
  message.WriteUInt32(record.DstStreamID);
  message.WriteUInt16(record.Type);
  message.WritePropertyList(record.Props);
  message.WriteUInt32(record.GetPendingChangeCount());
}

std::uint32_t CMergePathEnum::CountPendingChanges(VSM::CRepository& repository,
                                                  std::uint32_t srcStreamId,
                                                  std::uint32_t dstStreamId,
                                                  VDB::CTransaction* transaction) {
  // Passing the caller's transaction lets Add and Modify count and then store the result within
  // the same transaction.
  VDB::CTable* table = repository.GetMergePathChangeTable();
  VDB::CIterator rows(table, VDB::CMergePathChangeTable::kProcedureSrcDstState, transaction);
  VDB::TMergePathChangeRecord row;
  row.SrcStreamID = srcStreamId;
  row.DstStreamID = dstStreamId;
  row.State = MergePathChangeState::kPending;
  const std::int32_t parameters =
      table->GetIndexes()[VDB::CMergePathChangeTable::kProcedureSrcDstState].FieldCount;
  std::uint32_t count = 0;
  // Each fetch overwrites row, so the pair is compared with the arguments and not with an earlier
  // row. The loop ends at the first row of another pair; the state is left to the parameters of
  // the procedure.
  for (bool more = rows.Execute(row, parameters);
       more && row.SrcStreamID == srcStreamId && row.DstStreamID == dstStreamId;
       more = rows.GetNext(row))
    ++count;
  return count;
}

// The stream has to be found first, so a merge path that names a stream no longer in the
// repository is left out of the list.
bool CMergePathEnum::MayList(std::uint32_t streamId) {
  VDB::TStreamRecord stream;
  return m_view.GetRepository().FindStream(streamId, stream) &&
         m_view.HasStreamRights(kListRight, streamId);
}

std::uint8_t CMergePathEnum::Query(const VCM::CPropertyList& criteria) {
  if (!m_view.HasPolicy(VSM::Policy::kEnableMergeRules, 0)) {
    m_view.ReportEvent(VSM::Event::W0430);
    return EnumStatus::kRefused;
  }
  try {
    // Zero stands for "no filter" on either side. With both at 0 the whole table is walked by ID.
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    criteria.GetUInt32(MergePathFilter::kSource, source);
    criteria.GetUInt32(MergePathFilter::kDestination, destination);
    VDB::TMergePathRecord path;
    VDB::CIterator paths;
    VSM::CRepository& repository = m_view.GetRepository();
    // The destination decides the index when both filters are given, and the source is then
    // compared row by row. With source 7 and destination 9, all paths into 9 are read and those
    // whose source is not 7 are skipped in the loop.
    if (destination != 0) {
      paths.Open(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexDstSrc);
      path.DstStreamID = destination;
      paths.SetKeyFilter(path, 1, VDB::KeyFilterMode::Prefix);
    } else if (source != 0) {
      paths.Open(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexSrcDst);
      path.SrcStreamID = source;
      paths.SetKeyFilter(path, 1, VDB::KeyFilterMode::Prefix);
    } else {
      paths.Open(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID);
    }
    VCM::CBuffer message;
    for (bool more = paths.GetFirst(path); more; more = paths.GetNext(path)) {
      if (destination != 0 && source != 0 && path.SrcStreamID != source) continue;
      // Both ends are checked for each path, because the filter names at most the streams asked
      // for and says nothing about the user's rights on them.
      if (!MayList(path.SrcStreamID) || !MayList(path.DstStreamID)) continue;
      SendItem(message, path);
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0388, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Both policies are required. The caller passes the event row, so the report tells which of the
// three edits was refused.
bool CMergePathEnum::MayAdminister(VSM::TEventRow refusedRow) {
  if (m_view.HasPolicy(VSM::Policy::kEnableMergeRules, 0) &&
      m_view.HasPolicy(VSM::Policy::kMergeRuleAdministration, 0))
    return true;
  m_view.ReportEvent(refusedRow);
  return false;
}

namespace {

// Whether a merge path from the source to the destination exists, read in the transaction.
bool PairHasMergePath(VSM::CRepository& repository, std::uint32_t srcStreamId,
                      std::uint32_t dstStreamId, VDB::CTransaction& transaction) {
  VDB::CIterator pairs(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexSrcDst,
                       &transaction);
  VDB::TMergePathRecord existing;
  existing.SrcStreamID = srcStreamId;
  existing.DstStreamID = dstStreamId;
  // Both key fields are set, so the direction counts: a path from 7 to 9 is no match for the pair
  // 9 to 7.
  return pairs.GetEqual(existing);
}

}  // namespace

std::uint8_t CMergePathEnum::Add(VDB::TMergePathRecord& record) {
  if (!MayAdminister(VSM::Event::W0401)) return EnumStatus::kRefused;
  // The pair comes with the request, so it can be checked before a transaction is opened. Modify
  // and Delete have to read the stored record first.
  if (!m_view.MayRouteMerges(record.SrcStreamID, record.DstStreamID)) {
    m_view.ReportEvent(VSM::Event::W0389, Messages::kMergeStreamsNotPermitted);
    return EnumStatus::kRefused;
  }
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
    // The duplicate test runs in the transaction that also inserts, and returning here leaves that
    // transaction uncommitted.
    if (PairHasMergePath(repository, record.SrcStreamID, record.DstStreamID, transaction)) {
      m_view.ReportEvent(VSM::Event::W0405);
      return MergePathStatus::kExists;
    }
    // Replaces any count in the client's property list, so it must come before the record is
    // added. If three changes from 7 to 9 are already pending when the path is created, the path
    // starts with 3.
    record.SetPendingChangeCount(
        CountPendingChanges(repository, record.SrcStreamID, record.DstStreamID, &transaction));
    VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                         &transaction);
    paths.Add(record);
    // Closing comes before Commit, so an exception from it reaches the handler while nothing has
    // been committed.
    paths.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0389, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CMergePathEnum::Modify(VDB::TMergePathRecord& record) {
  if (!MayAdminister(VSM::Event::W0402)) return EnumStatus::kRefused;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                         &transaction);
    // The stored record is loaded by ID and later updated in place. The request's record serves
    // only as the source of new values.
    VDB::TMergePathRecord stored;
    stored.ID = record.ID;
    if (!paths.GetEqual(stored, true)) {
      m_view.ReportEvent(VSM::Event::W0390, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // Both pairs must be allowed. Checking only the new one would let a user take a path away from
    // streams he may not route merges between; checking only the stored one would let him point it
    // at such streams.
    if (!m_view.MayRouteMerges(stored.SrcStreamID, stored.DstStreamID) ||
        !m_view.MayRouteMerges(record.SrcStreamID, record.DstStreamID)) {
      m_view.ReportEvent(VSM::Event::W0391, Messages::kMergeStreamsNotPermitted);
      return EnumStatus::kRefused;
    }
    // The pending count is the server's: the stored one, or the new pair's.
    std::uint32_t pending = stored.GetPendingChangeCount();
    // The duplicate test is made only when the pair changes. For an unchanged pair it would find
    // this very record and answer kExists to a plain change of Type or Props.
    if (record.SrcStreamID != stored.SrcStreamID || record.DstStreamID != stored.DstStreamID) {
      if (PairHasMergePath(repository, record.SrcStreamID, record.DstStreamID, transaction)) {
        m_view.ReportEvent(VSM::Event::W0405);
        return MergePathStatus::kExists;
      }
      // The old count belongs to the old pair. A path from 7 to 9 with 4 pending changes that is
      // moved to 7 and 12 gets the number pending from 7 to 12, which may be 0.
      pending =
          CountPendingChanges(repository, record.SrcStreamID, record.DstStreamID, &transaction);
    }
    stored.Name = record.Name;
    stored.SrcStreamID = record.SrcStreamID;
    stored.DstStreamID = record.DstStreamID;
    stored.Type = record.Type;
    stored.Props = record.Props;
    // Must follow the assignment of Props: the count is a property of that list, and the client's
    // list would otherwise replace it.
    stored.SetPendingChangeCount(pending);
    paths.Update(stored);
    paths.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0391, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Removes the path together with the change records of its pair. Since Add and Modify refuse a
// second path for a pair, no other path created through them relies on those records.
std::uint8_t CMergePathEnum::Delete(std::uint32_t id) {
  if (!MayAdminister(VSM::Event::W0403)) return EnumStatus::kRefused;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                         &transaction);
    VDB::TMergePathRecord path;
    path.ID = id;
    if (!paths.GetEqual(path, true)) {
      m_view.ReportEvent(VSM::Event::W0392, std::to_string(id));
      return EnumStatus::kFailed;
    }
    // The streams are those of the stored path, as the request carries only an ID.
    if (!m_view.MayRouteMerges(path.SrcStreamID, path.DstStreamID)) {
      m_view.ReportEvent(VSM::Event::W0393, std::to_string(id),
                         Messages::kMergeStreamsNotPermitted);
      return EnumStatus::kRefused;
    }
    VDB::CIterator changes(repository.GetMergePathChangeTable(),
                           VDB::CMergePathChangeTable::kIndexSrcDstChange, &transaction);
    VDB::TMergePathChangeRecord change;
    change.SrcStreamID = path.SrcStreamID;
    change.DstStreamID = path.DstStreamID;
    // The prefix covers source and destination but not the change, so records of every state are
    // removed, not only pending ones. The loop asks for the first remaining record after each
    // deletion instead of stepping on from a deleted one, and ends when the pair has none left.
    changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Prefix);
    while (changes.GetFirst(change, true)) changes.Delete(change);
    changes.Close();
    paths.Delete(path);
    paths.Close();
    // One commit covers both deletions, so the path cannot disappear while its change records
    // stay, or the reverse.
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0393, std::to_string(id), exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

}  // namespace KORVAN::VSO
