// The submit sequence: mirroring a submit into the streams linked through shared folders.
//
// Begin collects the shared folders of the stream on either side. The first item inside one
// starts a mirrored submit for it (a CComponentProxy, taken off the list, so that a shared
// folder is started at most once); after the items the mirrored submits replay this change in
// the linked streams, inside this submit's transaction. The proxies are freed in every case.

#include <string>

#include "repository/CRepository.h"
#include "serverobjects/components/CComponentList.h"
#include "serverobjects/components/CComponentProxy.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

// The stream name of a shared folder whose other stream cannot be read.
constexpr const char* kUnknownStream = "UNKNOWN";

// Moves every record whose folder holds either path off the list into a started mirror.
void StartMatching(CArray<VDB::TStreamComponentRecord>& folders, CArray<CComponentProxy*>& started,
                   const VCM::CFilePath& path, const VCM::CFilePath& secondPath,
                   bool targetIsDestination, CReposView& view, VDB::CTransaction* transaction,
                   ISubmitProxyMsgHandler* handler) {
  for (std::int32_t i = 0; i < folders.GetCount();) {
    const VCM::CFilePath& folder =
        targetIsDestination ? folders[i].SrcStreamPath : folders[i].DstStreamPath;
    if (!path.StartsWith(folder) && !secondPath.StartsWith(folder)) {
      ++i;
      continue;
    }
    started.Add(new CComponentProxy(view, transaction, folders[i], handler, targetIsDestination));
    folders.RemoveAt(i);
  }
}

}  // namespace

void CSubmitSequence::CollectSharedFolders(std::uint32_t streamId, std::uint32_t excludedId) {
  VDB::TStreamComponentRecord record;
  VDB::CIterator destinations(View->GetRepository().GetStreamComponentTable(),
                              VDB::CStreamComponentTable::kIndexDstStreamID, Transaction);
  record.DstStreamID = streamId;
  destinations.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = destinations.GetFirst(record); found; found = destinations.GetNext(record))
    if (record.ID != excludedId) TargetSharedFolders.Add(record);
  destinations.Close();

  record = VDB::TStreamComponentRecord();
  record.SrcStreamID = streamId;
  ComponentIter.SetKeyFilter(record, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = ComponentIter.GetFirst(record); found; found = ComponentIter.GetNext(record))
    if (record.ID != excludedId) SourceSharedFolders.Add(record);
  ComponentIter.ClearKeyFilter();
}

bool CSubmitSequence::StartSharedFolderSubmits(const VCM::CFilePath& path,
                                               const VCM::CFilePath& secondPath) {
  StartMatching(SourceSharedFolders, SourceFolderSubmits, path, secondPath, true, *View,
                Transaction, Handler);
  StartMatching(TargetSharedFolders, TargetFolderSubmits, path, secondPath, false, *View,
                Transaction, Handler);
  return true;
}

bool CSubmitSequence::CommitSharedFolderSubmits() {
  for (CArray<CComponentProxy*>* proxies : {&SourceFolderSubmits, &TargetFolderSubmits}) {
    for (CComponentProxy* proxy : *proxies) {
      if (Failed) break;
      if (!proxy->SubmitChange(Change.ChangeID, WorkspaceIdentity)) {
        Failed = true;
        break;
      }
      proxy->CollectMergePathChanges(MergePathChanges);
    }
  }
  for (CArray<CComponentProxy*>* proxies : {&SourceFolderSubmits, &TargetFolderSubmits}) {
    for (CComponentProxy* proxy : *proxies) delete proxy;
    proxies->RemoveAll();
  }
  return !Failed;
}

bool CSubmitSequence::FindSharedFolderAt(const VCM::CFilePath& path, std::string& pathText,
                                         std::string& streamName, std::uint32_t excludedId) {
  VSM::CRepository& repository = View->GetRepository();
  CComponentList list(repository);
  list.Find(Stream.ID, path, kMatchFirstOnly | kMatchInside, false, excludedId, Transaction);
  VRO::TComponent component;
  std::int32_t position = 0;
  if (!list.GetNext(component, position)) return false;
  pathText = component.GetSecondPath();
  VDB::TStreamRecord other;
  other.ID = component.SecondStreamID;
  VDB::CIterator streams(repository.GetStreamTable(), 0, Transaction);
  streamName = streams.GetEqual(other) ? other.Name : kUnknownStream;
  return true;
}

}  // namespace KORVAN::VSO
