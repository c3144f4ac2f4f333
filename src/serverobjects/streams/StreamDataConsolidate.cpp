// Consolidating the streams of a project (request 12 of the item target). Over time the streams
// of a project's items end up in folders made at different times, or in none. Consolidation
// lets go of the project's folder tree and files the streams of its open items afresh:
//
//   1. the project item, each Folder item below it that has a stream folder, and each Folder
//      below such a folder lose their StreamID (CreateNewStream set, "streamxref" row deleted);
//      the Version items met on that walk lose their version, feature and release folders
//      (keyed properties 1, 2 and 4);
//   2. for every open Version, Feature and Release of the project that has a stream,
//      CreateItemStreamFolder makes the folders again, from the project's down, and the stream
//      is re-parented into its folder.
//
// Each re-parenting is a move of the stream list: the user must be allowed to move the stream
// into its new folder (CReposView::MayMoveStream), else the consolidation is refused whole.
//
// The old folders and the streams of closed items stay where they were. Everything happens in
// one transaction: a failure anywhere keeps nothing.

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/streams/CStreamDataEnum.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace Event = VSM::Event;
using ConsolidatedItem = VDB::TStreamDataRecord;

namespace {

// The rows an iterator with a one-field prefix filter finds for `key`, read out before any of
// them is changed. `matches` tells whether a row still has the prefix.
template <typename Matches>
std::vector<ConsolidatedItem> ReadPrefixRows(VDB::CIterator& rows, const ConsolidatedItem& key,
                                             Matches matches) {
  ConsolidatedItem row = key;
  rows.SetKeyFilter(row, 1, VDB::KeyFilterMode::Prefix);
  std::vector<ConsolidatedItem> found;
  for (bool more = rows.GetFirst(row); more && matches(row); more = rows.GetNext(row))
    found.push_back(row);
  rows.ClearKeyFilter();
  return found;
}

bool IsStreamOwner(const ConsolidatedItem& item) {
  return item.Type == ConsolidatedItem::kTypeVersion ||
         item.Type == ConsolidatedItem::kTypeFeature || item.Type == ConsolidatedItem::kTypeRelease;
}

}  // namespace

std::uint8_t ResetProjectFolders(const ConsolidatedItem& parent, VDB::CIterator& children,
                                 VDB::CIterator& items, VDB::CIterator& links) {
  ConsolidatedItem key;
  key.ParentID = parent.ID;
  std::vector<ConsolidatedItem> folders;
  for (const ConsolidatedItem& child : ReadPrefixRows(
           children, key, [&](const ConsolidatedItem& row) { return row.ParentID == parent.ID; })) {
    const bool version = child.Type == ConsolidatedItem::kTypeVersion;
    if (!version && !(child.Type == ConsolidatedItem::kTypeFolder && child.StreamID != 0)) continue;
    ConsolidatedItem record(child.ID);
    if (!items.GetEqual(record, true)) continue;
    if (version) {
      record.SetKeyedValue(VRO::kFolderKeyVersion, 0);
      record.SetKeyedValue(VRO::kFolderKeyFeature, 0);
      record.SetKeyedValue(VRO::kFolderKeyRelease, 0);
    } else {
      record.StreamID = 0;
      record.CreateNewStream = 1;
      SetItemStreamLink(links, record.ID, 0);
      folders.push_back(record);
    }
    items.Update(record);
  }
  for (const ConsolidatedItem& folder : folders) {
    const std::uint8_t result = ResetProjectFolders(folder, children, items, links);
    if (result != 0) return result;
  }
  return 0;
}

std::uint8_t MoveChildStreams(CReposView& view, const ConsolidatedItem& project,
                              VDB::CIterator& projectItems, VDB::CIterator& items,
                              VDB::CIterator& streams, CStreamProxy& proxy,
                              VDB::CTransaction& transaction) {
  VDB::CIterator permissions(view.GetRepository().GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);
  ConsolidatedItem key;
  key.ProjectID = project.ID;
  for (const ConsolidatedItem& item :
       ReadPrefixRows(projectItems, key,
                      [&](const ConsolidatedItem& row) { return row.ProjectID == project.ID; })) {
    if (item.StreamID == 0 || item.State != ConsolidatedItem::kStateOpen || !IsStreamOwner(item))
      continue;
    std::uint32_t folder = 0;
    const std::uint8_t result =
        CreateItemStreamFolder(VRO::TStreamData(item), items, view, proxy, transaction, folder);
    if (result != 0 || folder == 0) {
      view.ReportEvent(Event::E0655, project.Name, item.Name);
      return result != 0 ? result : std::uint8_t{1};
    }
    VDB::TStreamRecord stream;
    stream.ID = item.StreamID;
    // A stream that is gone has nothing to move.
    if (!streams.GetEqual(stream)) continue;
    VDB::TStreamRecord parent;
    parent.ID = folder;
    streams.GetEqual(parent);
    parent.ID = folder;
    VSM::TEventRow refusal = Event::W0238;
    if (!view.MayMoveStream(stream, parent, permissions, streams, refusal)) {
      view.ReportEvent(refusal);
      return std::uint8_t{4};
    }
    stream.ID = item.StreamID;
    if (!streams.GetEqual(stream, true)) continue;
    stream.ParentID = folder;
    streams.Update(stream);
  }
  return 0;
}

std::uint8_t ConsolidateProjectStreams(CReposView& view, std::uint32_t itemId) {
  return RunItemStreamRequest(
      view,
      [&](VDB::CIterator& items, CStreamProxy& proxy, VDB::CTransaction& transaction) {
        VSM::CRepository& repository = view.GetRepository();
        ConsolidatedItem record(itemId);
        // An item out of the user's sight is one that is not there.
        if (!items.GetEqual(record, true) || !CSight(view).MaySeeItem(record)) {
          view.ReportEvent(Event::E0652, std::to_string(itemId));
          return std::uint8_t{1};
        }
        record.StreamID = 0;
        record.CreateNewStream = 1;
        items.Update(record);
        VDB::CIterator links(repository.GetStreamXRefTable(),
                             VDB::CStreamXRefTable::kIndexStreamDataID, &transaction);
        SetItemStreamLink(links, itemId, 0);
        VDB::CIterator children(repository.GetStreamDataTable(),
                                VDB::CStreamDataTable::kIndexParentPriority, &transaction);
        std::uint8_t result = ResetProjectFolders(record, children, items, links);
        if (result != 0) {
          view.ReportEvent(Event::E0653, record.Name);
          return result;
        }
        VDB::CIterator projectItems(repository.GetStreamDataTable(),
                                    VDB::CStreamDataTable::kIndexProjectVersionActive,
                                    &transaction);
        VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID,
                               &transaction);
        result = MoveChildStreams(view, record, projectItems, items, streams, proxy, transaction);
        if (result != 0) view.ReportEvent(Event::E0654, record.Name);
        return result;
      },
      [&](const std::string& failure) { view.ReportEvent(Event::E0650, failure); });
}

}  // namespace KORVAN::VSO
