/*
 * Serves a client's requests to list, add, change and delete rows that tie a change to a source
 * and a destination stream with a state. Add, Modify and DeleteRecord each hand a small piece of
 * work to Edit, which checks policy and rights, opens the transaction and turns exceptions into a
 * status. A row write that alters whether a row is pending also adjusts the pending count for the
 * stream pair in the same transaction, so the two must stay together. Query only reads, and sends
 * each matching change as its own message before it returns its status.
 */
#include "serverobjects/merge/CMergePathChangeEnum.h"

#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/Messages.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

CMergePathChangeEnum::CMergePathChangeEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase(connection, VSM::ObjectKind::kMergePathChangeEnum), m_view(view) {}

void CMergePathChangeEnum::AdjustPendingCount(VSM::CRepository& repository,
                                              std::uint32_t srcStreamId, std::uint32_t dstStreamId,
                                              bool increase, VDB::CTransaction* transaction) {
  AdjustPendingChangeCount(repository, srcStreamId, dstStreamId, increase, transaction);
}

// Add and delete build their reply here and leave the switch to reach SendReply. Other requests
// return early, so SendReply below is not run a second time for what the base class handles.
void CMergePathChangeEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case EnumRequest::kAdd: {
      VDB::TMergePathChangeRecord record;
      ReadItem(request, record);
      const std::uint8_t status = Add(record);
      reply.WriteUInt8(status);
      // A failed add is still followed by the change entry; only a refusal, or a change that has
      // no row, leaves the status byte alone in the reply.
      if (status != EnumStatus::kRefused) {
        VDB::CIterator changes(m_view.GetRepository().GetChangeTable(),
                               VDB::CChangeTable::kIndexRefNo);
        VDB::TChangeRecord change;
        change.RefNo = record.ChangeRef;
        if (changes.GetEqual(change)) WriteChangeEntry(reply, change, std::string(), kNoItemKind);
      }
      break;
    }
    case MergePathChangeRequest::kDeleteRecord: {
      VDB::TMergePathChangeRecord record;
      ReadItem(request, record);
      reply.WriteUInt8(DeleteRecord(record));
      break;
    }
    // The view holds this target until it replaces it: a close would leave it a dangling one.
    case EnumRequest::kClose: return;
    default: CEnumBase::OnMessage(request, reply); return;
  }
  SendReply(request, reply);
}

// The reads consume the buffer in sequence, so their order and widths are the request's layout:
// four 32-bit values, one 16-bit state, then the properties. Add and delete requests share it.
void CMergePathChangeEnum::ReadItem(VCM::CBuffer& request, VDB::TMergePathChangeRecord& record) {
  record.ID = request.ReadUInt32();
  record.ChangeRef = request.ReadUInt32();
  record.SrcStreamID = request.ReadUInt32();
  record.DstStreamID = request.ReadUInt32();
  record.State = request.ReadUInt16();
  request.ReadPropertyList(record.Props);
}

void CMergePathChangeEnum::WriteChangeEntry(VCM::CBuffer& message, const VDB::TChangeRecord& change,
                                            const std::string& itemText,
                                            std::uint8_t itemKind) const {
  CSight(m_view).WriteChange(message, change);
  const VSM::CConnection* connection = m_view.GetClientConnection();
  // The two trailing fields go only to clients from 2011.1.0 on, and an older one gets an entry
  // that ends after the change. Without a client connection the longer form is written.
  if (connection == nullptr || connection->ClientVersionAtLeast(2011, 1, 0)) {
    message.WriteString(itemText);
    message.WriteUInt8(itemKind);
  }
}

// Tests the policy and, when it is off, reports the caller's event before returning false, so
// callers only return the refusal. Query has no single change to name and passes an empty
// changeRef, which drops that argument from the event.
bool CMergePathChangeEnum::MayUse(VSM::TEventRow refusedRow, const std::string& changeRef) {
  if (m_view.HasPolicy(VSM::Policy::kEnableMergeRules, 0)) return true;
  const std::string policy = VSM::FindPolicy(VSM::Policy::kEnableMergeRules)->Name;
  if (changeRef.empty()) {
    m_view.ReportEvent(refusedRow, policy);
  } else {
    m_view.ReportEvent(refusedRow, changeRef, policy);
  }
  return false;
}

// Walks the history rows of the change and joins the references of the items found with ", ". Two
// items giving A and B yield "A, B" with the kind of A; with no items the text stays empty and the
// kind is kNoItemKind.
void CMergePathChangeEnum::FindItemReferences(std::uint32_t changeRef, std::string& text,
                                              std::uint8_t& kind) {
  text.clear();
  kind = kNoItemKind;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator history(repository.GetStreamDataHistoryTable(),
                         VDB::CStreamDataHistoryTable::kIndexChange);
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  VDB::TStreamDataHistoryRecord entry;
  entry.ChangeRef = changeRef;
  history.SetKeyFilter(entry, 1, VDB::KeyFilterMode::Prefix);
  VDB::TStreamDataRecord project;
  bool first = true;
  for (bool more = history.GetFirst(entry); more; more = history.GetNext(entry)) {
    VDB::TStreamDataRecord item;
    item.ID = entry.StreamDataID;
    // A history row may name an item that is no longer stored; it adds nothing to the text.
    if (!items.GetEqual(item)) continue;
    // The last project read is kept, so a run of items from one project looks it up once.
    if (item.ProjectID != project.ID) {
      project = VDB::TStreamDataRecord();
      project.ID = item.ProjectID;
      if (!items.GetEqual(project)) project.Name.clear();
      // Set again after the lookup so that a project that was not found is remembered too, with
      // its empty name, and not searched for at the next item.
      project.ID = item.ProjectID;
    }
    const std::string reference = VRO::TStreamData(item).GetReference(project.Name);
    if (first) {
      text = reference;
      kind = item.Type;
      first = false;
    } else {
      text += ", " + reference;
    }
  }
}

// An unknown destination stream, or a stream the user has no rights to, gives kDone with no items,
// the same answer as an empty list. kRefused comes only from the policy check.
std::uint8_t CMergePathChangeEnum::Query(const VCM::CPropertyList& criteria) {
  if (!MayUse(VSM::Event::W0394, std::string())) return EnumStatus::kRefused;
  try {
    VDB::TMergePathChangeRecord key;
    criteria.GetUInt32(MergePathChangeFilter::kSource, key.SrcStreamID);
    criteria.GetUInt32(MergePathChangeFilter::kDestination, key.DstStreamID);
    criteria.GetUInt16(MergePathChangeFilter::kState, key.State);
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::TStreamRecord destination;
    if (!repository.FindStream(key.DstStreamID, destination)) return EnumStatus::kDone;
    // Changes between streams out of the user's sight are not his to list.
    if (!m_view.HoldsStreamRights(key.SrcStreamID, 0) ||
        !m_view.HoldsStreamRights(key.DstStreamID, 0))
      return EnumStatus::kDone;

    VDB::CTable* table = repository.GetMergePathChangeTable();
    VDB::CIterator rows(table, VDB::CMergePathChangeTable::kProcedureSrcDstState);
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
    // The number of parameters comes from the table's own index definition, so the call follows
    // that definition if it changes.
    const std::int32_t parameters =
        table->GetIndexes()[VDB::CMergePathChangeTable::kProcedureSrcDstState].FieldCount;
    // Execute takes its parameters from this record and the walk then overwrites it with each
    // result, so key stays untouched for the comparison below.
    VDB::TMergePathChangeRecord row = key;
    VCM::CBuffer message;
    for (bool more = rows.Execute(row, parameters); more; more = rows.GetNext(row)) {
      if (row.SrcStreamID != key.SrcStreamID || row.DstStreamID != key.DstStreamID ||
          row.State != key.State)
        continue;
      VDB::TChangeRecord change;
      change.RefNo = row.ChangeRef;
      if (!changes.GetEqual(change)) continue;
      std::string text;
      std::uint8_t kind = kNoItemKind;
      FindItemReferences(change.RefNo, text, kind);
      message = VCM::CBuffer();
      WriteChangeEntry(message, change, text, kind);
      // Items leave as they are found, so an exception later in the walk returns kFailed after
      // some have already been sent.
      Send(EnumMessage::kItem, message);
    }
    return EnumStatus::kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0394, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

// Runs work inside one transaction, with an iterator on the change and stream pair index bound to
// it. Only kDone commits; any other status, or an exception, leaves the block without Commit. The
// work reports its own failures, while exceptions are reported here under the event passed in.
template <typename Work>
std::uint8_t CMergePathChangeEnum::Edit(const VDB::TMergePathChangeRecord& record,
                                        VSM::TEventRow row, Work work) {
  const std::string changeRef = std::to_string(record.ChangeRef);
  if (!MayUse(row, changeRef)) return EnumStatus::kRefused;
  // The record (a request's, or the stored one of the same key) names a change and two streams:
  // they must be in the user's sight, and a merge it asks for must go where he may write.
  if (!m_view.MaySeeChange(record.ChangeRef) ||
      !m_view.MayRouteMerges(record.SrcStreamID, record.DstStreamID)) {
    m_view.ReportEvent(row, changeRef, Messages::kMergeStreamsNotPermitted);
    return EnumStatus::kRefused;
  }
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator rows(repository.GetMergePathChangeTable(),
                        VDB::CMergePathChangeTable::kIndexChangeSrcDst, &transaction);
    const std::uint8_t status = work(repository, rows, transaction, changeRef);
    // The iterator belongs to the transaction, so it is closed before the commit.
    rows.Close();
    if (status == EnumStatus::kDone) transaction.Commit();
    return status;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(row, changeRef, exception.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CMergePathChangeEnum::Add(VDB::TMergePathChangeRecord& record) {
  return Edit(record, VSM::Event::W0395,
              [&record](VSM::CRepository& repository, VDB::CIterator& rows,
                        VDB::CTransaction& transaction, const std::string&) {
                rows.Add(record);
                // Only pending rows are counted, so a row added in another state leaves the count
                // alone.
                if (record.State == MergePathChangeState::kPending)
                  AdjustPendingCount(repository, record.SrcStreamID, record.DstStreamID, true,
                                     &transaction);
                return EnumStatus::kDone;
              });
}

// Takes just the state and properties from the request; the other fields stay as stored.
std::uint8_t CMergePathChangeEnum::Modify(VDB::TMergePathChangeRecord& record) {
  return Edit(record, VSM::Event::W0397,
              [this, &record](VSM::CRepository& repository, VDB::CIterator& rows,
                              VDB::CTransaction& transaction, const std::string& changeRef) {
                VDB::TMergePathChangeRecord stored = record;
                // GetEqual fills the copy with the stored row, which gives the old state to
                // compare with, and positions the iterator for the Update.
                if (!rows.GetEqual(stored, true)) {
                  m_view.ReportEvent(VSM::Event::W0396, changeRef, std::to_string(record.ID));
                  return EnumStatus::kFailed;
                }
                const bool wasPending = stored.State == MergePathChangeState::kPending;
                const bool isPending = record.State == MergePathChangeState::kPending;
                stored.State = record.State;
                stored.Props = record.Props;
                rows.Update(stored);
                // The count moves only when the row crosses the pending border: from pending to
                // another state lowers it, the reverse raises it, and a change of properties alone
                // does nothing.
                if (wasPending != isPending)
                  AdjustPendingCount(repository, stored.SrcStreamID, stored.DstStreamID, isPending,
                                     &transaction);
                return EnumStatus::kDone;
              });
}

std::uint8_t CMergePathChangeEnum::DeleteRecord(const VDB::TMergePathChangeRecord& record) {
  return Edit(record, VSM::Event::W0399,
              [this, &record](VSM::CRepository& repository, VDB::CIterator& rows,
                              VDB::CTransaction& transaction, const std::string& changeRef) {
                VDB::TMergePathChangeRecord stored = record;
                if (!rows.GetEqual(stored, true)) {
                  m_view.ReportEvent(VSM::Event::W0398, changeRef);
                  return EnumStatus::kFailed;
                }
                rows.Delete(stored);
                // The stored state decides, not the one in the request, which may differ from what
                // the row held and would then put the count out of step.
                if (stored.State == MergePathChangeState::kPending)
                  AdjustPendingCount(repository, stored.SrcStreamID, stored.DstStreamID, false,
                                     &transaction);
                return EnumStatus::kDone;
              });
}

}  // namespace KORVAN::VSO
