// Merge-path bookkeeping of a submit. Every merge path leaving the stream (Type bit 0: merge
// automatically, bit 1: merge by hand; a path with neither is not used) gets one record of the
// change in "mergepathchanges":
//   state 2 (not affected): no item of the change lies on the path; written inside the
//     submit's transaction, so a rolled-back submit leaves none;
//   state 1 (pending): written after the commit, in a transaction of its own, and counted in
//     the path's property 0;
//   state 4 (due for an automatic merge): as 1, for a path that merges automatically while no
//     change is pending on it. Such a change is merged at once by a quick merge instead
//     (AutoMergeChange): merged, it needs no record; failed, it is recorded pending. Only
//     where the merge cannot run now (in a caller's transaction) is state 4 written.
// A change already fully present in the destination is recorded on no path. All of it is
// gated by policy 45 "Enable Merge Rules"; a submit never fails because of it.

#include <string>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/merge/CQuickMergeProxy.h"
#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSO {

namespace {

// The plug-in notification of a change left pending on a merge path: kind (property 0, 16
// bits), repository name (1), source stream path (2), time (6), ChangeID (7) and destination
// stream path (15).
constexpr std::uint16_t kNotifyMergePending = 14;
constexpr std::uint16_t kNotifySourceStream = 2;
constexpr std::uint16_t kNotifyChangeID = 7;
constexpr std::uint16_t kNotifyDestinationStream = 15;

// Type bits of a merge path that put it to use.
constexpr std::uint16_t kMergePathInUse = 0x3;
constexpr std::uint16_t kMergePathAutomatic = 0x1;

}  // namespace

bool HasPendingMergePathChange(VSM::CRepository& repository, std::uint32_t srcStreamId,
                               std::uint32_t dstStreamId, VDB::CTransaction* transaction) {
  VDB::CTable* table = repository.GetMergePathChangeTable();
  VDB::CIterator rows(table, VDB::CMergePathChangeTable::kProcedureSrcDstState, transaction);
  VDB::TMergePathChangeRecord row;
  row.SrcStreamID = srcStreamId;
  row.DstStreamID = dstStreamId;
  row.State = MergePathChangeState::kPending;
  const std::int32_t parameters =
      table->GetIndexes()[VDB::CMergePathChangeTable::kProcedureSrcDstState].FieldCount;
  return rows.Execute(row, parameters);
}

void AdjustPendingChangeCount(VSM::CRepository& repository, std::uint32_t srcStreamId,
                              std::uint32_t dstStreamId, bool raise,
                              VDB::CTransaction* transaction) {
  VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexSrcDst,
                       transaction);
  VDB::TMergePathRecord path;
  path.SrcStreamID = srcStreamId;
  path.DstStreamID = dstStreamId;
  paths.SetKeyFilter(path, 2, VDB::KeyFilterMode::Prefix);
  for (bool more = paths.GetFirst(path, true); more; more = paths.GetNext(path, true)) {
    const std::uint32_t count = path.GetPendingChangeCount();
    if (!raise && count == 0) continue;
    path.SetPendingChangeCount(raise ? count + 1 : count - 1);
    paths.Update(path);
  }
}

void CSubmitSequence::LoadMergePaths() {
  if (View == nullptr || !View->HasPolicy(VSM::Policy::kEnableMergeRules, Change.StreamID)) return;
  VDB::CIterator paths(View->GetRepository().GetMergePathTable(),
                       VDB::CMergePathTable::kIndexSrcDst, Transaction);
  VDB::TMergePathRecord path;
  path.SrcStreamID = Change.StreamID;
  paths.SetKeyFilter(path, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = paths.GetFirst(path); more; more = paths.GetNext(path)) {
    if ((path.Type & kMergePathInUse) == 0) continue;
    auto filter = std::make_unique<TMergePathFilter>();
    filter->Record = path;
    filter->ParsePatterns();
    MergePaths.Add(std::move(filter));
  }
}

void CSubmitSequence::CountMergePathItem(const VCM::CFilePath& path) {
  for (const std::unique_ptr<TMergePathFilter>& filter : MergePaths) {
    if (filter->Matches(path)) ++filter->MatchCount;
  }
}

void CSubmitSequence::QueueMergePathChanges() {
  if (View == nullptr || !View->HasPolicy(VSM::Policy::kEnableMergeRules, Change.StreamID)) return;
  const bool sharing = !SourceFolderSubmits.IsEmpty() || !TargetFolderSubmits.IsEmpty();
  VDB::CIterator streams(View->GetRepository().GetStreamTable(), 0, Transaction);
  for (const std::unique_ptr<TMergePathFilter>& filter : MergePaths) {
    const VDB::TMergePathRecord& path = filter->Record;
    VDB::TStreamRecord destination;
    destination.ID = path.DstStreamID;
    if (!streams.GetEqual(destination)) continue;
    bool partial = false;
    if (View->IsChangeInStream(Change, destination, partial, Transaction, true) && !partial) {
      continue;
    }
    TMergePathChangeEntry entry{Change.StreamID, path.DstStreamID,   Change.ChangeID,
                                Change.RefNo,    Change.Description, false};
    if (filter->MatchCount > 0) {
      entry.AutoMerge = (path.Type & kMergePathAutomatic) != 0 && !sharing;
      MergePathChanges.Add(std::move(entry));
    } else {
      entry.SrcStreamID = path.SrcStreamID;
      SetMergePathChangeState(entry, *View, MergePathChangeState::kNotAffected, Transaction);
    }
  }
}

void RecordMergePathChanges(CReposView& view, const CArray<TMergePathChangeEntry>& entries,
                            VDB::CTransaction* transaction) {
  VSM::CRepository& repository = view.GetRepository();
  for (const TMergePathChangeEntry& entry : entries) {
    try {
      VDB::CIterator streams(repository.GetStreamTable(), 0, transaction);
      VDB::TStreamRecord destination;
      destination.ID = entry.DstStreamID;
      if (!streams.GetEqual(destination)) continue;
      VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                             transaction);
      VDB::TChangeRecord change;
      change.ChangeID = entry.ChangeID;
      if (!changes.GetEqual(change)) continue;
      bool partial = false;
      const bool visible = view.IsChangeInStream(change, destination, partial, transaction, true);
      if (visible && !partial) continue;
      std::uint16_t state = MergePathChangeState::kPending;
      if (entry.AutoMerge && !visible &&
          !HasPendingMergePathChange(repository, entry.SrcStreamID, entry.DstStreamID,
                                     transaction)) {
        state = MergePathChangeState::kAutoMerge;
      }
      // Due for an automatic merge: merged at once, or left pending when that fails. In a
      // caller's transaction it stays due: the merge's own transaction would wait for it.
      if (state == MergePathChangeState::kAutoMerge && transaction == nullptr) {
        AutoMergeChange(view, view.GetClientConnection(), entry);
        continue;
      }
      SetMergePathChangeState(entry, view, state, transaction);
    } catch (const EBaseException& e) {
      view.ReportEvent(VSM::Event::E0472, entry.ChangeID, e.GetMessageText());
    }
  }
}

void SetMergePathChangeState(const TMergePathChangeEntry& entry, CReposView& view,
                             std::uint16_t state, VDB::CTransaction* transaction) {
  try {
    VSM::CRepository& repository = view.GetRepository();
    std::unique_ptr<VDB::CTransaction> own;
    if (transaction == nullptr) {
      own = std::make_unique<VDB::CTransaction>(*repository.GetDatabase(),
                                                CSubmitSequence::kTransactionTimeoutMs);
      transaction = own.get();
    }
    {
      VDB::CIterator records(repository.GetMergePathChangeTable(),
                             VDB::CMergePathChangeTable::kIndexChangeSrcDst, transaction);
      VDB::TMergePathChangeRecord record;
      record.ChangeRef = entry.RefNo;
      record.SrcStreamID = entry.SrcStreamID;
      record.DstStreamID = entry.DstStreamID;
      record.State = state;
      records.Add(record);
    }
    if (state == MergePathChangeState::kPending) {
      AdjustPendingChangeCount(repository, entry.SrcStreamID, entry.DstStreamID, true, transaction);
    }
    if (own) own->Commit();
  } catch (const EBaseException& e) {
    view.ReportEvent(VSM::Event::E0473, entry.ChangeID, e.GetMessageText());
  }
}

bool AutoMergeChange(CReposView& view, VSM::CConnection* connection,
                     const TMergePathChangeEntry& entry) {
  try {
    CQuickMergeProxy proxy(connection, &view, nullptr, false);
    std::string reference;
    if (proxy.Setup(entry.SrcStreamID, entry.ChangeID, entry.DstStreamID, entry.Description,
                    reference, 0)) {
      while (proxy.Run()) {
      }
      const std::uint8_t result = proxy.Finish();
      if (result == CQuickMergeProxy::kCommitted || result == CQuickMergeProxy::kNothingToCommit)
        return true;
    }
  } catch (const EBaseException& e) {
    view.ReportEvent(VSM::Event::E0471, entry.ChangeID, e.GetMessageText());
  }
  // The proxy is gone with its transaction: the pending record has its own.
  SetMergePathChangeState(entry, view, MergePathChangeState::kPending, nullptr);

  VSM::CRepository& repository = view.GetRepository();
  VSM::CApplication& application = view.GetApplication();
  VCM::CPropertyList notification;
  notification.SetUInt16Prop0(kNotifyMergePending);
  notification.SetString(CReposView::kNotifyRepository, repository.GetRepositoryName());
  notification.SetString(kNotifyChangeID, entry.ChangeID);
  notification.SetTimeProp6(application.GetClock().Now());
  std::string path;
  VDB::TStreamRecord stream;
  if (repository.FindStream(entry.SrcStreamID, stream)) {
    notification.SetString(kNotifySourceStream, view.GetStreamPath(path, stream));
  }
  path.clear();
  if (repository.FindStream(entry.DstStreamID, stream)) view.GetStreamPath(path, stream);
  notification.SetString(kNotifyDestinationStream, path);
  application.QueuePluginNotification(notification, false);
  return false;
}

void CMergeInterface::CollectMergePathChanges(CArray<TMergePathChangeEntry>& entries) {
  const CSubmitSequence* sequence = GetSubmitSequence();
  if (sequence == nullptr) return;
  for (const TMergePathChangeEntry& entry : sequence->MergePathChanges) entries.Add(entry);
}

}  // namespace KORVAN::VSO
