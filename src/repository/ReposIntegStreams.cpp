// The integrity checker's steps on the tables around the file and folder tables: stored
// workspace changes and their items, shared folders, merge rules with their pending changes,
// and project items with their history. Each step reports an exception of the database layer
// as one line and ends; what it repaired before stays in the repair transaction.
//
// A shared folder ties the folder at SrcStreamPath of its source stream to DstStreamPath of its
// destination. Following shared folders from one stream's folder to the folders they show it
// in, or take it from, must never lead back to the destination the search began at: a submit
// that mirrors changes along them would go round for ever.

#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VDB {

namespace {

using Integ::AsInt;

}  // namespace

// ---- workspace changes ----------------------------------------------------------------------

void CReposIntegTests::TestWSChanges() {
  try {
    CTransaction* const transaction = m_transaction.get();
    CIterator changes(&m_wsChanges, CWSChangeTable::kIndexID, transaction);
    CIterator items(&m_wsChangeItems, CWSChangeItemTable::kIndexID, transaction);
    CIterator streams(&m_streams, CStreamTable::kIndexID, transaction);
    CIterator clients(&m_clientIdentities, CClientIdentityTable::kIndexIdentity, transaction);
    Info(IntegMessage::kCheckingWSChanges);

    TWSChangeRecord change;
    for (bool more = changes.GetFirst(change, Repair); more;
         more = changes.GetNext(change, Repair)) {
      const int id = AsInt(change.ID);
      // In repair mode the first finding deletes the change; nothing more is checked of it.
      if (change.StreamID != 0) {
        TStreamRecord stream;
        stream.ID = change.StreamID;
        if (!streams.GetEqual(stream)) {
          if (Repair) {
            changes.Delete(change);
            InfoF(IntegMessage::kWSChangeStreamMissingFixed, AsInt(change.StreamID), id);
            continue;
          }
          InfoF(IntegMessage::kWSChangeStreamMissing, AsInt(change.StreamID), id);
        }
      }
      // Without the identity table there is nothing to look identities up in: that is no
      // finding about the change, and must never delete it.
      if (!change.Client.IsNull() && m_clientIdentities.IsOpen()) {
        TClientIdentityRecord client;
        client.Identity = change.Client;
        if (!clients.GetEqual(client, Repair)) {
          if (Repair) {
            changes.Delete(change);
            InfoF(IntegMessage::kWSChangeClientMissingFixed, id);
          } else {
            InfoF(IntegMessage::kWSChangeClientMissing, id, id);
          }
        }
      }
    }

    Info(IntegMessage::kCheckingWSChangeItems);
    TWSChangeItemRecord item;
    for (bool more = items.GetFirst(item, Repair); more; more = items.GetNext(item, Repair)) {
      TWSChangeRecord owner;
      owner.ID = item.WSChange;
      if (changes.GetEqual(owner)) continue;
      if (Repair) {
        items.Delete(item);
        InfoF(IntegMessage::kWSItemChangeMissingFixed, AsInt(item.WSChange));
      } else {
        ErrorF(IntegMessage::kWSItemChangeMissing, AsInt(item.WSChange));
      }
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kStepException, e.GetMessageText());
  }
}

// ---- shared folders -------------------------------------------------------------------------

void CReposIntegTests::TestSharedFolders() {
  try {
    CIterator folders(&m_sharedFolders, CStreamComponentTable::kIndexID, m_transaction.get());
    Info(IntegMessage::kCheckingSharedFolders);

    TStreamComponentRecord shared;
    for (bool more = folders.GetFirst(shared, Repair); more;
         more = folders.GetNext(shared, Repair)) {
      const int id = AsInt(shared.ID);
      // In repair mode the first finding deletes the record; nothing more is checked of it.
      const std::pair<std::uint32_t, std::pair<const char*, const char*>> ends[] = {
          {shared.SrcStreamID,
           {IntegMessage::kSharedSourceMissing, IntegMessage::kSharedSourceMissingFixed}},
          {shared.DstStreamID,
           {IntegMessage::kSharedDestinationMissing,
            IntegMessage::kSharedDestinationMissingFixed}}};
      bool deleted = false;
      for (const auto& [streamId, lines] : ends) {
        TStreamRecord stream;
        stream.ID = streamId;
        if (m_streamIterator.GetEqual(stream)) continue;
        if (Repair) {
          folders.Delete(shared);
          InfoF(lines.second, AsInt(streamId), id);
          deleted = true;
          break;
        }
        ErrorF(lines.first, AsInt(streamId), id);
      }
      if (deleted) continue;

      // Another shared folder into the same stream at or below this one's destination.
      CIterator sameStream(&m_sharedFolders, CStreamComponentTable::kIndexDstStreamID,
                           m_transaction.get());
      TStreamComponentRecord other;
      other.DstStreamID = shared.DstStreamID;
      sameStream.SetKeyFilter(other, 1, KeyFilterMode::Prefix);
      for (bool found = sameStream.GetFirst(other, Repair);
           found && other.DstStreamID == shared.DstStreamID; found = sameStream.GetNext(other)) {
        if (other.ID != shared.ID && other.DstStreamPath.StartsWith(shared.DstStreamPath))
          ErrorF(IntegMessage::kSharedMultipleDestinations, AsInt(shared.DstStreamID),
                 shared.DstStreamPath.ToWindowsString(), AsInt(other.SrcStreamID),
                 AsInt(shared.SrcStreamID));
      }

      TSharedFolderView view;
      view.ID = shared.ID;
      view.SecondStreamID = shared.SrcStreamID;
      view.SecondPath = shared.SrcStreamPath;
      std::int32_t calls = 0;
      if (FindSharedFolderLoop(view, shared.DstStreamID, shared.DstStreamPath, calls))
        ErrorF(IntegMessage::kSharedLoop, id, AsInt(shared.SrcStreamID), AsInt(shared.DstStreamID));
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kStepException, e.GetMessageText());
  }
}

CArray<CReposIntegTests::TSharedFolderView> CReposIntegTests::FindSharedFoldersAt(
    const TSharedFolderView& view) {
  // Those whose destination is the stream first, then those whose source is.
  CArray<TSharedFolderView> found;
  for (const bool streamIsSource : {false, true}) {
    CIterator records(&m_sharedFolders, streamIsSource ? CStreamComponentTable::kIndexSrcStreamID
                                                       : CStreamComponentTable::kIndexDstStreamID);
    TStreamComponentRecord record;
    (streamIsSource ? record.SrcStreamID : record.DstStreamID) = view.SecondStreamID;
    records.SetKeyFilter(record, 1, KeyFilterMode::Prefix);
    for (bool more = records.GetFirst(record); more; more = records.GetNext(record)) {
      // A record without an id or a stream on either side ties nothing together.
      if (record.ID == view.ID || record.ID == 0 || record.SrcStreamID == 0 ||
          record.DstStreamID == 0)
        continue;
      const VCM::CFilePath& here = streamIsSource ? record.SrcStreamPath : record.DstStreamPath;
      if (!here.StartsWith(view.SecondPath)) continue;
      TSharedFolderView next;
      next.ID = record.ID;
      next.SecondStreamID = streamIsSource ? record.DstStreamID : record.SrcStreamID;
      next.SecondPath = streamIsSource ? record.DstStreamPath : record.SrcStreamPath;
      found.Add(next);
    }
  }
  return found;
}

bool CReposIntegTests::FindSharedFolderLoop(const TSharedFolderView& view, std::uint32_t stream,
                                            const VCM::CFilePath& path, std::int32_t& calls) {
  // The count is never lowered: every view visited, on every branch, spends one call.
  if (calls >= kMaxLoopSearch) return true;
  ++calls;
  for (const TSharedFolderView& next : FindSharedFoldersAt(view)) {
    if (next.SecondStreamID == stream && path.StartsWith(next.SecondPath)) return true;
    if (FindSharedFolderLoop(next, stream, path, calls)) return true;
  }
  return false;
}

// ---- merge rules ----------------------------------------------------------------------------

void CReposIntegTests::TestMergeRules() {
  try {
    CTransaction* const transaction = m_transaction.get();
    if (m_mergeRules.IsOpen()) {
      Info(IntegMessage::kCheckingMergeRules);
      CIterator rules(&m_mergeRules, CMergePathTable::kIndexID, transaction);
      CIterator pending(&m_mergeRuleChanges, CMergePathChangeTable::kProcedureSrcDstState,
                        transaction);
      const std::int32_t parameters =
          m_mergeRuleChanges.GetIndexes()[CMergePathChangeTable::kProcedureSrcDstState].FieldCount;

      TMergePathRecord rule;
      for (bool more = rules.GetFirst(rule, true); more; more = rules.GetNext(rule, true)) {
        TMergePathChangeRecord row;
        row.SrcStreamID = rule.SrcStreamID;
        row.DstStreamID = rule.DstStreamID;
        row.State = kMergePathChangePending;
        std::uint32_t counted = 0;
        for (bool found = pending.Execute(row, parameters); found; found = pending.GetNext(row))
          ++counted;

        const std::uint32_t stored = rule.GetPendingChangeCount();
        if (counted == stored) continue;
        if (Repair) {
          InfoF(IntegMessage::kMergeRuleCountFixed, AsInt(rule.ID), AsInt(rule.SrcStreamID),
                AsInt(rule.DstStreamID), AsInt(stored), AsInt(counted));
          rule.SetPendingChangeCount(counted);
          rules.Update(rule, false, false);
        } else {
          ErrorF(IntegMessage::kMergeRuleCount, AsInt(rule.ID), AsInt(rule.SrcStreamID),
                 AsInt(rule.DstStreamID), AsInt(stored), AsInt(counted));
        }
      }
    }

    Info(IntegMessage::kCheckingMergeRuleChanges);
    CIterator changes(&m_mergeRuleChanges, CMergePathChangeTable::kIndexChangeSrcDst, transaction);
    // A record with id 0 is added again, after the walk, so that the table numbers it.
    CArray<TMergePathChangeRecord> readd;
    TMergePathChangeRecord change;
    for (bool more = changes.GetFirst(change, Repair); more;
         more = changes.GetNext(change, Repair)) {
      if (change.ID != 0) continue;
      if (Repair) readd.Add(change);
      InfoF(Repair ? IntegMessage::kMergeChangeZeroIDFixed : IntegMessage::kMergeChangeZeroID,
            AsInt(change.ChangeRef), AsInt(change.SrcStreamID), AsInt(change.DstStreamID));
    }
    for (TMergePathChangeRecord& copy : readd) {
      // Other records may share the key; the one to replace is the one with id 0.
      TMergePathChangeRecord stored = copy;
      changes.SetKeyFilter(stored, 3, KeyFilterMode::Prefix);
      bool found = changes.GetFirst(stored, true);
      while (found && stored.ID != 0) found = changes.GetNext(stored, true);
      if (found) {
        // Replaced whole or not at all: a record deleted and not added again would be lost.
        const Integ::CRewriteScope scope(m_repairFailed);
        changes.Delete(stored);
        changes.Add(copy);
      } else {
        InfoF(IntegMessage::kMergeChangeReAddFailed, AsInt(copy.ChangeRef), AsInt(copy.SrcStreamID),
              AsInt(copy.DstStreamID));
      }
      changes.ClearKeyFilter();
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kStepException, e.GetMessageText());
  }
}

// ---- project items --------------------------------------------------------------------------

void CReposIntegTests::TestStreamData() {
  try {
    CTransaction* const transaction = m_transaction.get();
    Info(IntegMessage::kCheckingStreamData);
    CIterator items(&m_projectItems, CStreamDataTable::kIndexID, transaction);
    CIterator history(&m_projectItemHistory, CStreamDataHistoryTable::kIndexItem, transaction);
    CIterator historyById(&m_projectItemHistory, CStreamDataHistoryTable::kIndexID, transaction);

    TStreamDataRecord item;
    for (bool more = items.GetFirst(item); more; more = items.GetNext(item, Repair)) {
      TStreamDataHistoryRecord entry;
      entry.StreamDataID = item.ID;
      history.SetKeyFilter(entry, 1, KeyFilterMode::Upward);
      if (!history.GetFirst(entry) || entry.StreamDataID != item.ID) continue;

      // Features and tasks carry the version they were created in (property 3). Without it,
      // a history that names one version throughout shows the value that went missing.
      const std::uint32_t created = item.GetUInt32Prop3();
      bool missing = false;
      std::uint32_t expected = 0;
      if ((entry.Type == TStreamDataRecord::kTypeFeature ||
           entry.Type == TStreamDataRecord::kTypeTask) &&
          created != entry.VersionID) {
        if (created != 0) {
          ErrorF(IntegMessage::kItemWrongCreationVersion, AsInt(item.ID));
        } else {
          expected = entry.VersionID;
          missing = true;
        }
      }
      TStreamDataHistoryRecord last;
      do {
        if (entry.VersionID != expected) missing = false;
        last = entry;
      } while (history.GetNext(entry) && entry.StreamDataID == item.ID);
      if (missing) ErrorF(IntegMessage::kItemNoCreationVersion, AsInt(item.ID));

      if (last.State == item.State) continue;
      if (!Repair) {
        ErrorF(IntegMessage::kItemStateMismatch, AsInt(item.ID), AsInt(item.State),
               AsInt(last.State));
        continue;
      }
      TStreamDataHistoryRecord stored;
      stored.ID = last.ID;
      if (historyById.GetEqual(stored, true)) {
        InfoF(IntegMessage::kItemStateMismatchFixed, AsInt(item.ID), AsInt(item.State),
              AsInt(stored.ID), AsInt(stored.State));
        stored.State = item.State;
        historyById.Update(stored, false, false);
      } else {
        ErrorF(IntegMessage::kItemStateMismatchUnfixed, AsInt(item.ID), AsInt(item.State),
               AsInt(last.ID), AsInt(last.State));
      }
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kStepException, e.GetMessageText());
  }
}

}  // namespace KORVAN::VDB
