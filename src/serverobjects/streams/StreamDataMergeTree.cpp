// CStreamDataEnum: the changes merged into a listed change, and the project items of a change.
//
// A "cxref" row {ChangeID, LinkChangeID, IntegFileChanges} says that ChangeID took in
// LinkChangeID; the merge is complete when IntegFileChanges reaches the linked change's file
// change count (change property 6, u32; 0 when absent). The tree goes out depth first, parents
// before their children, as messages 4 (CStreamDataEnum.h); below one direct merge the change
// of each stream is sent at most once, so the recursion is bounded by the number of streams.
// Changes of streams out of the user's sight are left out with the merges below them.

#include <vector>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ServerTables.h"

namespace KORVAN::VSO {
namespace {

// A merge row with the change it took in (Exists false when that change is missing).
struct TMergedChange {
  VDB::TChangeXRefRecord Link;
  VDB::TChangeRecord Change;
  bool Exists = false;
};

// The merge rows of `changeId` in index order, read out first so that the caller may recurse.
std::vector<TMergedChange> ReadMergedChanges(VSM::CRepository& repository, std::uint32_t changeId) {
  VDB::CIterator links(repository.GetChangeXRefTable(), VDB::CChangeXRefTable::kIndexChangeLink);
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID);
  VDB::TChangeXRefRecord link;
  link.ChangeID = changeId;
  links.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
  std::vector<TMergedChange> merged;
  for (bool found = links.GetFirst(link); found && link.ChangeID == changeId;
       found = links.GetNext(link)) {
    TMergedChange entry{link, {}, false};
    entry.Change.ID = link.LinkChangeID;
    entry.Exists = changes.GetEqual(entry.Change) && entry.Change.ID == link.LinkChangeID;
    merged.push_back(entry);
  }
  return merged;
}

}  // namespace

void CStreamDataEnum::SendChangeMerges(const VDB::TChangeRecord& change) {
  const bool sendsSummary = ClientAtLeast(2011, 1, 0);
  std::uint8_t featureMerged = 0;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    bool first = true;
    for (const TMergedChange& merged : ReadMergedChanges(repository, change.ID)) {
      // A change of a stream out of the user's sight is as one that is missing.
      const bool shown = merged.Exists && m_sight.MaySeeStream(merged.Change.StreamID);
      if (shown) {
        std::uint32_t fileChanges = 0;
        merged.Change.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, fileChanges);
        CArray<std::uint32_t> visited;
        visited.Add(change.StreamID);
        SendMergedChange(0, merged.Change, merged.Link.IntegFileChanges >= fileChanges, visited);
      }
      // The first merge alone decides whether a feature's work came into a version's stream.
      if (first && shown && sendsSummary && m_streamItem.ID != 0 &&
          m_streamItem.Type == VDB::TStreamDataRecord::kTypeVersion) {
        VDB::CIterator byStream(repository.GetStreamDataTable(),
                                VDB::CStreamDataTable::kProcedureStreamID);
        VDB::TStreamDataRecord source;
        source.StreamID = merged.Change.StreamID;
        if (byStream.Execute(source, 1) && source.Type == VDB::TStreamDataRecord::kTypeFeature)
          featureMerged = 1;
      }
      first = false;
    }
  } catch (const EBaseException&) {
    // The change stays listed without the rest of its merges; the summary still follows.
  }
  if (!sendsSummary) return;
  VCM::CBuffer summary;
  summary.WriteUInt8(featureMerged);
  Send(StreamDataMessage::kMergeSummary, summary);
}

void CStreamDataEnum::SendMergedChange(std::uint32_t parent, const VDB::TChangeRecord& change,
                                       bool complete, CArray<std::uint32_t>& visited) {
  if (visited.Contains(change.StreamID)) return;
  visited.Add(change.StreamID);
  VCM::CBuffer message;
  message.WriteUInt32(change.ID);
  message.WriteUInt32(parent);
  message.WriteUInt32(change.StreamID);
  message.WriteString(change.ChangeID);
  message.WriteUInt8(complete ? 1 : 0);
  Send(StreamDataMessage::kMergedChange, message);
  for (const TMergedChange& merged : ReadMergedChanges(m_view.GetRepository(), change.ID)) {
    if (!merged.Exists || !m_sight.MaySeeStream(merged.Change.StreamID)) continue;
    std::uint32_t fileChanges = 0;
    const bool counted =
        merged.Change.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, fileChanges);
    SendMergedChange(change.ID, merged.Change,
                     complete && (!counted || merged.Link.IntegFileChanges >= fileChanges),
                     visited);
  }
}

bool CStreamDataEnum::CollectChangeItems(const VDB::TChangeRecord& change,
                                         CArray<VRO::TStreamData>& items) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator records(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  VDB::CIterator users(repository.GetApplication().GetUserTable(), VDB::CUserTable::kIndexID);
  for (const VDB::TStreamDataHistoryRecord& entry : ReadChangeHistory(repository, change.RefNo)) {
    bool listed = false;
    for (const VRO::TStreamData& item : items) listed = listed || item.ID == entry.StreamDataID;
    if (listed) continue;
    VDB::TStreamDataRecord record(entry.StreamDataID);
    if (!records.GetEqual(record) || record.ID != entry.StreamDataID) continue;
    VRO::TStreamData value(record);
    value.Date = entry.Timestamp;
    VDB::TUserRecord user;
    user.ID = entry.UserID;
    if (entry.UserID != 0 && users.GetEqual(user) && user.ID == entry.UserID)
      value.UserName = user.UserName;
    if (value.Type == VDB::TStreamDataRecord::kTypeTask) {
      items.Add(value);
    } else if (value.Type == VDB::TStreamDataRecord::kTypeFeature) {
      // A feature's change stands for the feature alone.
      items.RemoveAll();
      items.Add(value);
      return true;
    } else {
      SendFailureNotice();
    }
  }
  return items.GetCount() != 0;
}

}  // namespace KORVAN::VSO
