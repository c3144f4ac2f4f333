/*
 * Creates streams and stream folders inside the caller's transaction, and removes the merge paths
 * that touch a given stream. Creation checks the rights, writes the stream record, gives a stream
 * either its base's root folder or a new empty one, records a change, and then adds access lists,
 * merge paths and a plug-in notification. A branch copies no file data: it sees through its base
 * streams, and only a branch at another change than the base's latest has folders and files pinned
 * to older revisions. Stream records go to the table and to the transaction's cache layer
 * together, because later steps read them back through the cache. Nothing is committed here, so a
 * caller that gets anything but kCreated has to roll back.
 */
#include "serverobjects/streams/CStreamProxy.h"

#include <algorithm>
#include <vector>

#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/components/CComponentChecker.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/streams/StreamListEntry.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CArray.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {
namespace {

// Merge-path option bits (stream property 6).
constexpr std::uint32_t kOptionInherit = 0x1;
// These two bits each open one direction of merging between a new stream and its base. The type of
// the path comes from further bits of the same value, see AddMergePaths.
constexpr std::uint32_t kOptionFromBase = 0x2;
constexpr std::uint32_t kOptionToBase = 0x4;

// Properties of a shared-folder link besides its copy RefNo.
constexpr std::uint16_t kLinkPropFlag = 1;  // one byte, 0 or 1
// Carried over to the copy of a link as it is, and written as 0 when the link does not have it.
constexpr std::uint16_t kLinkProp2 = 2;

// A copied file revision names its source through its one integration entry and holds no data
// of its own: the storage bits go, the copy bit comes.
constexpr std::uint32_t kRevisionStorageBits =
    SubmitItem::kRevFullText | SubmitItem::kRevReverseDelta | SubmitItem::kRevForwardDelta;

// Kind of the plug-in notification of a new stream (property 0), and its other properties.
constexpr std::uint16_t kNotifyStreamCreated = 4;
constexpr std::uint16_t kNotifyStreamPath = 2;

// Reads the stream with a lock and writes it back with the change applied, also to the
// transaction's layer of the stream cache.
template <typename Change>
bool UpdateStream(VSM::CRepository& repository, VDB::CIterator& streams,
                  VDB::CTransaction& transaction, std::uint32_t id, Change change) {
  // The record is read afresh, so a copy the caller still holds does not overwrite fields changed
  // since. The change must therefore set every field that is to be stored. When the stream is not
  // there, nothing is written and the callers give up the creation.
  VDB::TStreamRecord stream;
  stream.ID = id;
  if (!streams.GetEqual(stream, true)) return false;
  change(stream);
  streams.Update(stream);
  repository.UpdateCachedStream(stream, transaction);
  return true;
}

// The callers treat the two failures differently: kNone leaves the item as the stream sees it,
// while kMissing ends the whole creation.
enum class EAtChange { kFound, kNone, kMissing };

// The revision of an item that stood at the change as a stream sees it: from the stream's head
// back through the holder's older revisions, then on in the holder's first base stream, and so
// on. `head` receives the revision the stream sees now. kNone when no revision is at or before
// the change, kMissing when a revision record cannot be read.
template <typename Record, typename Item>
EAtChange FindRevisionAtChange(const Item& item, const VDB::TStreamRecord& stream,
                               std::uint32_t change, VSM::CRepository& repository,
                               VDB::CIterator& revisions, std::uint32_t Record::*streamField,
                               Record& head, Record& taken) {
  // The field is passed as a member pointer because folder revisions call it Stream and file
  // revisions StreamID. A failed read leaves `taken` at the last revision that was read.
  const auto read = [&](std::uint32_t holder, std::uint32_t number) {
    Record key;
    key.ID = item.ID;
    key.*streamField = holder;
    key.Revision = number;
    if (!revisions.GetEqual(key)) return false;
    taken = key;
    return true;
  };
  std::uint32_t holder = 0;
  std::uint32_t revision = 0;
  if (item.FindStreamHead(stream, holder, revision) < 0 || !read(holder, revision))
    return EAtChange::kMissing;
  head = taken;
  std::vector<std::uint32_t> visited{holder};
  // With change 60 and a head at revision 5 of change 90, revision 4 of change 72 is passed over
  // and revision 3 of change 55 is taken. A revision made exactly at the change counts as present.
  while (taken.ChangeRef > change) {
    if (taken.Revision > 1) {
      if (!read(taken.*streamField, taken.Revision - 1)) return EAtChange::kMissing;
      continue;
    }
    // The holder's first revision is still too new, so the item came to the holder from its base.
    // The search goes on from the first base stream of that holder, not of the stream asked about,
    // and FindStreamHead may answer with a holder further down the line.
    VDB::TStreamRecord current;
    VDB::TStreamRecord base;
    if (!repository.FindStream(taken.*streamField, current) || current.BaseStreams.IsEmpty() ||
        !repository.FindStream(current.BaseStreams[0], base) ||
        item.FindStreamHead(base, holder, revision) < 0)
      return EAtChange::kNone;
    // Each holder may be entered once. Without this check, bases that lead back to an earlier
    // holder would keep the loop running for ever.
    for (std::uint32_t seen : visited)
      if (seen == holder) return EAtChange::kNone;  // a damaged chain of bases
    visited.push_back(holder);
    if (!read(holder, revision)) return EAtChange::kMissing;
  }
  return EAtChange::kFound;
}

}  // namespace

CStreamProxy::CStreamProxy(CReposView& view) : m_view(view) {}

// Runs the creation with the transaction's own cache records in view and turns an EBaseException
// into a reported kFailed. Rows written before a failure stay in the transaction until the caller
// rolls it back. The request is not constant because a base change of 0 is replaced in it by the
// real one.
std::uint8_t CStreamProxy::CreateStream(VDB::CTransaction& transaction, TNewStream& request,
                                        const TAccessList& rootFolderAccess,
                                        const TAccessList& streamAccess,
                                        std::uint32_t& newStreamId) {
  newStreamId = 0;
  // The creation reads back through the caches what it wrote (the new stream as a place of its
  // own, a folder made earlier in the transaction as its parent); nobody else sees it before
  // the caller commits.
  const VSM::CRepository::CTransactionScope ownRecords(m_view.GetRepository(), transaction);
  try {
    return Create(transaction, request, rootFolderAccess, streamAccess, newStreamId);
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0142, request.Name, error.GetMessageText());
    newStreamId = 0;
    return StreamProxyResult::kFailed;
  }
}

// The order of the steps matters: the stream is added first, since its root folder, change, links
// and permissions all refer to its id. The change follows, because the copied links and pinned
// revisions carry its number. The new id is handed out only at the very end, so each early return
// leaves it at 0.
std::uint8_t CStreamProxy::Create(VDB::CTransaction& transaction, TNewStream& request,
                                  const TAccessList& rootFolderAccess,
                                  const TAccessList& streamAccess, std::uint32_t& newStreamId) {
  if (VCM::CharacterCount(request.Name) > kMaxStreamNameLength) {
    m_view.ReportEvent(VSM::Event::W0381, request.Name);
    return StreamProxyResult::kFailed;
  }
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID, &transaction);
  VDB::CIterator permissions(repository.GetFolderPermissionsTable(),
                             VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);

  // The right to create below the parent (with the sight of it), on the parent's effective
  // stream-level list; at the top level the repository's defaults.
  {
    // The id is set again after the lookup so that the rights are judged for the requested parent
    // even when no record was found. For ParentID 0 no lookup is made, and the otherwise blank
    // record stands for the top level.
    VDB::TStreamRecord parent;
    parent.ID = request.ParentID;
    if (request.ParentID != 0) streams.GetEqual(parent);
    parent.ID = request.ParentID;
    const std::uint32_t needed = request.IsFolder ? Access::kCreateFolder : Access::kCreateStream;
    if (!m_view.HoldsStreamRights(parent, needed, permissions, streams) ||
        (!request.IsFolder && !MayBranchFrom(request, rootFolderAccess, streamAccess,
                                             permissions, streams))) {
      m_view.ReportEvent(request.IsFolder ? VSM::Event::W0175 : VSM::Event::W0174);
      return StreamProxyResult::kNoRight;
    }
  }
  if (!VDB::TStreamRecord::IsValidName(request.Name)) {
    m_view.ReportEvent(VSM::Event::W0210, request.Name);
    return StreamProxyResult::kFailed;
  }

  VDB::TStreamRecord stream;
  stream.ParentID = request.ParentID;
  stream.Name = request.Name;
  stream.Description = request.Description;
  stream.IsFolder = request.IsFolder ? 1 : 0;
  std::string path;
  BuildStreamPath(path, stream, &streams);

  if (request.IsFolder) {
    // A stored 0 and an absent property mean different things: GetMergePathOptions reads an absent
    // one as 1, which inherits from the parent, while a stored 0 ends the search with no options.
    // A 0 is therefore written only when it is forced.
    if (request.MergePathOptions != 0 || request.ForceMergePathOptions)
      stream.Props.SetUInt32(kStreamPropMergePathOptions, request.MergePathOptions);
    streams.Add(stream);
    repository.UpdateCachedStream(stream, transaction);
  } else {
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID,
                           &transaction);
    VDB::CIterator configs(repository.GetConfigTable(), VDB::CReposConfigTable::kIndexID,
                           &transaction);
    VDB::TReposConfigRecord config;
    // The row is read with a lock because the next change number is taken from it and written back
    // further down. Two creations reading it at once could otherwise give out the same number.
    if (!configs.GetFirst(config, true)) {
      m_view.ReportEvent(VSM::Event::W0143, request.Name);
      return StreamProxyResult::kFailed;
    }

    bool linksDone = true;
    VDB::TStreamRecord base;
    if (request.BaseStreamID != 0) {
      base.ID = request.BaseStreamID;
      if (!streams.GetEqual(base)) {
        m_view.ReportEvent(VSM::Event::W0143, request.Name);
        return StreamProxyResult::kFailed;
      }
      // A folder cannot serve as a base, as it has no tree to see through. MayBranchFrom lets this
      // case pass so that it is reported here with its own event.
      if (base.IsFolder != 0) {
        m_view.ReportEvent(VSM::Event::W0377, request.Name, base.Name);
        return StreamProxyResult::kFailed;
      }
      // The new stream starts on the base's root folder and sees through its whole line.
      stream.RootFolderID = base.RootFolderID;
      // The direct base comes first, followed by the base's own line: a base 7 with the bases 3
      // and 1 gives 7, 3, 1. FindRevisionAtChange relies on this order when it takes entry 0 as
      // the next stream to search.
      stream.BaseStreams.Add(base.ID);
      for (std::uint32_t id : base.BaseStreams) stream.BaseStreams.Add(id);
      streams.Add(stream);
      repository.UpdateCachedStream(stream, transaction);
      // The real number is written back into the request, because the comparisons below and the
      // stored BaseChangeRefNo need it instead of 0.
      if (request.BaseChange == 0) request.BaseChange = base.LastChangeRefNo;
      // A stream branched at an older change gets the base's tree as it was, without the
      // shared folders the base has now.
      linksDone = request.KeepLinks || request.BaseChange != base.LastChangeRefNo;
    } else {
      // A new line of development: its own root folder, revision 1, empty.
      streams.Add(stream);
      repository.UpdateCachedStream(stream, transaction);
      VDB::CIterator folders(repository.GetFolderTable(), VDB::CFolderTable::kIndexID,
                             &transaction);
      VDB::CIterator folderRevisions(repository.GetFolderRevTable(),
                                     VDB::CFolderRevTable::kIndexFolderStreamRevision,
                                     &transaction);
      // Stream and root folder refer to each other, so neither record can be complete when it is
      // first added. The stream goes in without a root, the folder is made with the stream's id,
      // and the stream is then updated with the folder's id.
      VDB::TFolderRecord root;
      root.Streams.Add(stream.ID);
      root.HeadRevisions.Add(1);
      folders.Add(root);
      VDB::TFolderRevRecord revision;
      revision.ID = root.ID;
      revision.Stream = stream.ID;
      revision.Revision = 1;
      folderRevisions.Add(revision);
      const std::uint32_t rootId = root.ID;
      if (!UpdateStream(repository, streams, transaction, stream.ID,
                        [&](VDB::TStreamRecord& s) { s.RootFolderID = rootId; })) {
        m_view.ReportEvent(VSM::Event::W0143, request.Name);
        return StreamProxyResult::kFailed;
      }
      // UpdateStream changed the stored record only, so the local copy has to be brought in line
      // for the permissions written at the end.
      stream.RootFolderID = rootId;
    }

    VDB::TChangeRecord change;
    change.ChangeID = MakeChangeID(transaction, stream, path, request, changes, config);
    change.StreamID = stream.ID;
    VCM::Printf(change.Description, "Created stream %s", request.Name.c_str());
    const VSM::CConnection* client = m_view.GetClientConnection();
    change.Client = client != nullptr ? client->GetClientName() : VSM::kServerClientName;
    change.Timestamp = m_view.GetApplication().GetClock().Now();
    // The change takes the current number and the configuration keeps the next: with NextChangeRef
    // 41 the change becomes 41 and 42 is stored. Both rows are written in the same transaction, so
    // a rollback takes back the number together with the change.
    change.RefNo = config.NextChangeRef++;
    change.ClientID = m_view.GetClientID();
    change.MappingID = 0;
    changes.Add(change);
    configs.Update(config);
    repository.SetConfigRecord(config, transaction);

    const std::uint32_t baseChange = request.BaseChange;
    // MakeChangeID raised the counter in the local record only. UpdateStream reads the stored
    // record again, so the raised value has to be carried into it by hand.
    const std::uint32_t counter = stream.GetChangeCounter();
    if (!UpdateStream(repository, streams, transaction, stream.ID, [&](VDB::TStreamRecord& s) {
          s.BaseChangeRefNo = baseChange;
          s.LastChangeRefNo = change.RefNo;
          s.SetCreateChangeRefNo(change.RefNo);
          s.Props.SetUInt32(VDB::TStreamRecord::kPropChangeCounter, counter);
          // The local record takes over what was stored. The steps below need its creation change
          // number and its list of base streams.
          stream = s;
        })) {
      m_view.ReportEvent(VSM::Event::W0143, request.Name);
      return StreamProxyResult::kFailed;
    }

    if (request.BaseStreamID != 0) {
      const std::uint32_t newId = stream.ID;
      // Every stream of the line learns of the new one, not just the direct base. With the bases 7
      // and 3, both get the new id among their children.
      for (std::uint32_t id : stream.BaseStreams) {
        if (!UpdateStream(repository, streams, transaction, id,
                          [&](VDB::TStreamRecord& s) { s.ChildStreams.Add(newId); })) {
          m_view.ReportEvent(VSM::Event::W0144, request.Name);
          return StreamProxyResult::kFailed;
        }
      }
      changes.Close();
      if (!linksDone) CopySharedFolderLinks(transaction, stream.ID, base.ID, change.RefNo);
      std::vector<std::uint32_t> above;
      // The walk is needed only when the branch does not start at the base's latest change. It has
      // to follow the update above, since pinned revisions are stamped with the stream's creation
      // change number.
      if (request.BaseChange != base.LastChangeRefNo &&
          !RestoreFolderAtChange(transaction, request.BaseChange, stream, stream.RootFolderID,
                                 above)) {
        m_view.ReportEvent(VSM::Event::W0177);
        return StreamProxyResult::kFailed;
      }
    }
  }

  for (const auto& [list, folderId] : {std::pair{&rootFolderAccess, stream.RootFolderID},
                                       std::pair{&streamAccess, kStreamLevelFolderID}}) {
    // An empty list writes no record, which leaves the new stream with the list inherited from its
    // parent. MayBranchFrom judges the rights on the same assumption.
    if (list->GetEntryCount() == 0) continue;
    VDB::TFolderPermissionsRecord record;
    record.StreamID = stream.ID;
    record.FolderID = folderId;
    record.AccessUsers = list->Users;
    record.AccessPermissions = list->Permissions;
    permissions.Add(record);
  }

  if (!request.IsFolder) {
    if (request.BaseStreamID != 0)
      AddMergePaths(transaction, stream, request.BaseStreamID, streams);
    VSM::CApplication& application = m_view.GetApplication();
    VCM::CPropertyList notification;
    notification.SetUInt16Prop0(kNotifyStreamCreated);
    notification.SetString(CReposView::kNotifyRepository, repository.GetRepositoryName());
    notification.SetString(kNotifyStreamPath, path);
    notification.SetTimeProp6(application.GetClock().Now());
    application.QueuePluginNotification(notification, false);
  }
  newStreamId = stream.ID;
  return StreamProxyResult::kCreated;
}

// Keeps a user from gaining rights by branching: a new stream shows the base's content, so its
// access lists must not give the creator more than the base's do. The root folder's list and the
// stream-level list are each compared with their counterpart, and both must pass.
bool CStreamProxy::MayBranchFrom(const TNewStream& request, const TAccessList& rootFolderAccess,
                                 const TAccessList& streamAccess, VDB::CIterator& permissions,
                                 VDB::CIterator& streams) {
  if (request.BaseStreamID == 0) return true;
  VDB::TStreamRecord base;
  base.ID = request.BaseStreamID;
  // A base that is not there, or is a folder, is reported where the creation reads it.
  if (!streams.GetEqual(base) || base.IsFolder != 0) return true;
  // No particular right is asked for with 0, which leaves the sight of the base as the only
  // condition.
  if (!m_view.HoldsStreamRights(base, 0, permissions, streams)) return false;
  // The lists the new stream will have: its own, else those it inherits from its parent (not
  // from its base). What they give the creator must lie within what the base's give him. The
  // lists are compared as granted, without any stream lock's withholding.
  TAccessList baseRoot;
  TAccessList baseStream;
  m_view.GetRootFolderPermissions(base.ID, baseRoot, permissions);
  m_view.GetFolderPermissions(base.ID, baseStream, permissions, streams);
  TAccessList newRoot = rootFolderAccess;
  TAccessList newStream = streamAccess;
  if (newRoot.GetEntryCount() == 0)
    m_view.GetRootFolderPermissions(request.ParentID, newRoot, permissions);
  if (newStream.GetEntryCount() == 0)
    m_view.GetFolderPermissions(request.ParentID, newStream, permissions, streams);
  const VDB::TStreamRecord unlocked;
  const VDB::TUserRecord& user = m_view.GetUser();
  // The test passes when no right is left over after those of the base are taken away. If the base
  // gives 0x3 and the new list 0x7, then 0x7 & ~0x3 leaves 0x4 and the branch is refused; a new
  // list giving 0x1 leaves 0 and passes.
  const auto narrows = [&](const TAccessList& made, const TAccessList& from) {
    return (GetAccessRights(user, made, unlocked) & ~GetAccessRights(user, from, unlocked)) == 0;
  };
  return narrows(newRoot, baseRoot) && narrows(newStream, baseStream);
}

// Builds the change's text id from the repository's configured format and makes it unique in the
// change table. It also raises the change counter in the caller's stream record, which Create has
// to store afterwards.
std::string CStreamProxy::MakeChangeID(VDB::CTransaction& transaction, VDB::TStreamRecord& stream,
                                       const std::string& path, const TNewStream& request,
                                       VDB::CIterator& changes, VDB::TReposConfigRecord& config) {
  VSM::CRepository& repository = m_view.GetRepository();
  const VSM::CConnection* connection = m_view.GetClientConnection();
  const std::string userName = connection != nullptr ? connection->GetClientUserName() : "";
  const std::string hostName = connection != nullptr ? connection->GetClientHost() : "";
  const std::uint32_t userId = m_view.GetUser().ID;
  const std::uint32_t counter = stream.GetChangeCounter();

  std::string reference;
  VDB::TStreamDataRecord version;
  // The item format is used only for an item of the version type and only when the repository has
  // such a format. Other creations get the general format.
  if (request.Item != nullptr && request.Item->Type == VDB::TStreamDataRecord::kTypeVersion &&
      !config.GetItemChangeRefFormat().empty()) {
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                         &transaction);
    version.ID = request.Item->ID;
    // The stored record is preferred, as the caller's copy may be out of date. If the item is no
    // longer found, the caller's copy is used whole.
    if (!items.GetEqual(version)) version = *request.Item;
    VDB::TStreamDataRecord project;
    project.ID = version.ProjectID;
    // A version without a project, or with one that cannot be read, is formatted with an empty
    // project name and does not fail the creation.
    if (version.ProjectID == 0 || !items.GetEqual(project)) project.Name.clear();
    reference = config.FormatItemChangeRef(userName, hostName, userId, stream.Name, path, counter,
                                           project.Name, version.Name);
  } else {
    reference = config.FormatChangeRef(userName, hostName, userId, stream.Name, path, counter);
  }
  stream.Props.SetUInt32(VDB::TStreamRecord::kPropChangeCounter, counter + 1);

  // The plain reference is tried first, then numbered ones: if "ref" and "ref-1" are taken, the
  // answer is "ref-2". The suffix is always added to the plain reference, so suffixes do not pile
  // up.
  std::string unique = reference;
  for (std::uint32_t n = 1;; ++n) {
    VDB::TChangeRecord taken;
    taken.ChangeID = unique;
    if (!changes.GetEqual(taken)) return unique;
    VCM::Printf(unique, "%s-%d", reference.c_str(), static_cast<int>(n));
  }
}

// Finds the options in force for a stream by climbing through its parents while the inherit bit is
// set. If stream 12 has no property and its parent 5 stores 0x6, then 12 reads as 1, the walk
// moves on to 5, and 0x6 is returned. A stream or parent without a record gives 0, which opens no
// merge path.
std::uint32_t CStreamProxy::GetMergePathOptions(VDB::CIterator& streams, std::uint32_t streamId) {
  std::vector<std::uint32_t> visited;
  for (;;) {
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!streams.GetEqual(stream)) return 0;
    std::uint32_t options = 1;
    if (!stream.Props.GetUInt32(kStreamPropMergePathOptions, options)) options = 1;
    if ((options & kOptionInherit) == 0 || stream.ParentID == 0) return options;
    // A chain of parents that comes back to a stream met before is damaged: its options stand.
    for (std::uint32_t seen : visited)
      if (seen == stream.ParentID) return options;
    // The current stream is noted only after its parent was checked, so a stream that is its own
    // parent is read twice before the walk stops.
    visited.push_back(streamId);
    streamId = stream.ParentID;
  }
}

void CStreamProxy::AddMergePaths(VDB::CTransaction& transaction, const VDB::TStreamRecord& stream,
                                 std::uint32_t baseId, VDB::CIterator& streams) {
  VSM::CRepository& repository = m_view.GetRepository();
  if (!m_view.GetApplication().HasPolicy(VSM::Policy::kEnableMergeRules, VDB::TUserRecord(),
                                         repository.GetId(), stream.ID))
    return;
  // The options are taken from the parent, since Create stores options of their own for folders
  // only.
  const std::uint32_t options = GetMergePathOptions(streams, stream.ParentID);
  VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                       &transaction);
  // Type bit 0 and bit 1 come from two option bits per direction.
  const auto add = [&](std::uint32_t src, std::uint32_t dst, std::uint32_t bit0,
                       std::uint32_t bit1) {
    // With options 0x1E, bits 0x2, 0x4, 0x8 and 0x10 are set: the path from the base gets type 3,
    // and the path to the base gets type 0 because neither 0x40 nor 0x80 is set. A path of type 0
    // is still added.
    VDB::TMergePathRecord path;
    path.SrcStreamID = src;
    path.DstStreamID = dst;
    path.Type = static_cast<std::uint16_t>(((options & bit0) != 0 ? 1 : 0) |
                                           ((options & bit1) != 0 ? 2 : 0));
    paths.Add(path);
  };
  if ((options & kOptionFromBase) != 0) add(baseId, stream.ID, 0x8, 0x10);
  if ((options & kOptionToBase) != 0) add(stream.ID, baseId, 0x40, 0x80);
}

// Gives a new stream its own copies of the links that touch its base. The new stream is the
// destination of each copy, so a link that leads out of the base is turned round. A link with both
// ends in the base is met by both walks and yields two copies.
void CStreamProxy::CopySharedFolderLinks(VDB::CTransaction& transaction, std::uint32_t streamId,
                                         std::uint32_t baseId, std::uint32_t changeRef) {
  VSM::CRepository& repository = m_view.GetRepository();
  // The copies are gathered in memory first, so that no added row turns up in a walk over the same
  // table.
  CArray<VDB::TStreamComponentRecord> copies;
  const auto copyOf = [&](const VDB::TStreamComponentRecord& link, std::uint32_t srcStream,
                          const VCM::CFilePath& srcPath, const VCM::CFilePath& dstPath) {
    VDB::TStreamComponentRecord copy;
    copy.SrcStreamID = srcStream;
    copy.SrcStreamPath = srcPath;
    copy.DstStreamID = streamId;
    copy.DstStreamPath = dstPath;
    std::uint8_t flag = 0;
    // The stored value may be longer than one byte. A single non-zero byte anywhere in it makes
    // the flag 1, and a missing or empty value leaves it 0.
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    if (link.Props.FindProperty(kLinkPropFlag, value, length))
      for (std::uint16_t i = 0; i < length; ++i) flag = value[i] != 0 ? 1 : flag;
    copy.Props.AddProperty(kLinkPropFlag, &flag, 1);
    copy.Props.SetUInt32(VRO::kComponentPropCopyRefNo, changeRef);
    std::uint32_t prop2 = 0;
    if (!link.Props.GetUInt32(kLinkProp2, prop2)) prop2 = 0;
    copy.Props.SetUInt32(kLinkProp2, prop2);
    copies.Add(copy);
  };
  {
    VDB::CIterator byDestination(repository.GetStreamComponentTable(),
                                 VDB::CStreamComponentTable::kIndexDstStreamID, &transaction);
    VDB::TStreamComponentRecord link;
    link.DstStreamID = baseId;
    byDestination.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    for (bool found = byDestination.GetFirst(link); found; found = byDestination.GetNext(link))
      copyOf(link, link.SrcStreamID, link.SrcStreamPath, link.DstStreamPath);
    VDB::CIterator bySource(repository.GetStreamComponentTable(),
                            VDB::CStreamComponentTable::kIndexSrcStreamID, &transaction);
    // The record still holds the last row read, so it is cleared before it serves as the key of
    // the second walk.
    link = VDB::TStreamComponentRecord();
    link.SrcStreamID = baseId;
    bySource.SetKeyFilter(link, 1, VDB::KeyFilterMode::Prefix);
    for (bool found = bySource.GetFirst(link); found; found = bySource.GetNext(link))
      copyOf(link, link.DstStreamID, link.DstStreamPath, link.SrcStreamPath);
  }
  CComponentChecker checker(m_view);
  // All copies are checked before the first one is added, so none is judged against another. A
  // copy that the checker refuses is left out without failing the creation.
  std::vector<bool> kept;
  for (const VDB::TStreamComponentRecord& copy : copies)
    kept.push_back(checker.CheckCreate(copy.DstStreamID, copy.DstStreamPath, copy.SrcStreamID,
                                       copy.SrcStreamPath) == 0);
  VDB::CIterator links(repository.GetStreamComponentTable(), VDB::CStreamComponentTable::kIndexID,
                       &transaction);
  for (std::int32_t i = 0; i < copies.GetCount(); ++i)
    if (kept[static_cast<std::size_t>(i)]) links.Add(copies[i]);
}

// Walks the tree as it stood at the change and pins to the new stream each folder and file whose
// visible revision is a later one. `above` holds the folders from the root down to the current one
// and must be empty on the first call. A false result means an unreadable record or a damaged
// tree, and the creation fails as a whole.
bool CStreamProxy::RestoreFolderAtChange(VDB::CTransaction& transaction, std::uint32_t change,
                                         const VDB::TStreamRecord& stream, std::uint32_t folderId,
                                         std::vector<std::uint32_t>& above) {
  // A folder listed below itself (a damaged tree) would make the walk endless.
  if (std::find(above.begin(), above.end(), folderId) != above.end()) return false;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TFolderRevRecord taken;
  {
    // The block closes both iterators before the walk goes deeper, so a deep tree does not keep a
    // pair open for each level.
    VDB::CIterator folders(repository.GetFolderTable(), VDB::CFolderTable::kIndexID, &transaction);
    VDB::CIterator revisions(repository.GetFolderRevTable(),
                             VDB::CFolderRevTable::kIndexFolderStreamRevision, &transaction);
    VDB::TFolderRecord folder;
    folder.ID = folderId;
    if (!folders.GetEqual(folder)) return false;
    VDB::TFolderRevRecord head;
    const EAtChange found = FindRevisionAtChange(folder, stream, change, repository, revisions,
                                                 &VDB::TFolderRevRecord::Stream, head, taken);
    if (found == EAtChange::kMissing) return false;
    // A folder that did not exist at the change is not reached through an older listing.
    if (found == EAtChange::kNone) return true;
    if (taken.Stream != head.Stream || taken.Revision != head.Revision) {
      // The pinned revision keeps the old listings but becomes revision 1 of the new stream under
      // its creation change. The stream then finds it as its own head before it looks into the
      // base.
      VDB::TFolderRevRecord pinned = taken;
      pinned.Stream = stream.ID;
      pinned.Revision = 1;
      pinned.ChangeRef = stream.GetCreateChangeRefNo();
      pinned.ChangeItem = 0;
      revisions.Add(pinned);
      // The first read took no lock, so the folder is read again with one before its lists are
      // extended. Otherwise an entry added by another writer in between could be lost. Both lists
      // must grow together.
      if (!folders.GetEqual(folder, true)) return false;
      folder.Streams.Add(stream.ID);
      folder.HeadRevisions.Add(1);
      folders.Update(folder);
    }
  }
  // The listings come from the revision taken, not from the head, so entries added after the
  // change are not visited. A folder that needed no pin is still walked, because its files and
  // subfolders are judged by their own revisions.
  for (const VCM::CDirectoryData* listing : {&taken.Files, &taken.DeletedFiles}) {
    VCM::CDirectoryData entries = *listing;
    std::string name;
    std::uint32_t id = 0;
    for (std::uint32_t at = entries.GetFirst(); entries.GetNext(at, name, id);)
      if (!RestoreFileAtChange(transaction, change, stream, id)) return false;
  }
  above.push_back(folderId);
  for (const VCM::CDirectoryData* listing : {&taken.SubFolders, &taken.DeletedSubFolders}) {
    VCM::CDirectoryData entries = *listing;
    std::string name;
    std::uint32_t id = 0;
    for (std::uint32_t at = entries.GetFirst(); entries.GetNext(at, name, id);)
      if (!RestoreFolderAtChange(transaction, change, stream, id, above)) return false;
  }
  // Removed once the subtree is done, so that only a folder below itself counts as a loop, not one
  // that is listed in two separate places.
  above.pop_back();
  return true;
}

// Pins one file to the revision it had at the change, if that is not the one the stream sees
// already. The file row is locked from the start, as it may be extended at the end.
bool CStreamProxy::RestoreFileAtChange(VDB::CTransaction& transaction, std::uint32_t change,
                                       const VDB::TStreamRecord& stream, std::uint32_t fileId) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator files(repository.GetFileTable(), VDB::CFileTable::kIndexID, &transaction);
  VDB::CIterator revisions(repository.GetFileRevTable(),
                           VDB::CFileRevTable::kIndexFileStreamRevision, &transaction);
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!files.GetEqual(file, true)) return false;
  // A file the stream holds already (listed twice) keeps what it has.
  if (!file.IsAbsentFromStream(stream.ID)) return true;
  VDB::TFileRevRecord head;
  VDB::TFileRevRecord taken;
  const EAtChange found = FindRevisionAtChange(file, stream, change, repository, revisions,
                                               &VDB::TFileRevRecord::StreamID, head, taken);
  if (found == EAtChange::kMissing) return false;
  // Not there yet at the change, or unchanged since: seen through the base as it is.
  if (found == EAtChange::kNone ||
      (taken.StreamID == head.StreamID && taken.Revision == head.Revision))
    return true;
  VDB::TFileRevRecord pinned = taken;
  pinned.StreamID = stream.ID;
  pinned.Revision = 1;
  pinned.ChangeRef = stream.GetCreateChangeRefNo();
  pinned.ChangeItem = 0;
  pinned.Options = (taken.Options & ~kRevisionStorageBits) | SubmitItem::kRevByReference;
  // The old revision's own integration entries are dropped. The single entry left names the
  // revision taken, because a copy by reference has to point to where its content is found.
  pinned.Integrations.RemoveAll();
  pinned.Integrations.Add(VDB::MakeIntegration(taken));
  revisions.Add(pinned);
  file.Streams.Add(stream.ID);
  file.HeadRevisions.Add(1);
  files.Update(file);
  return true;
}

// Removes the merge paths that lead from or to the stream, together with the change rows kept for
// them. The whole path table is read, since the stream may stand at either end.
void CStreamProxy::DeleteMergePaths(VDB::CTransaction& transaction, std::uint32_t streamId) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator paths(repository.GetMergePathTable(), VDB::CMergePathTable::kIndexID,
                       &transaction);
  VDB::CIterator changes(repository.GetMergePathChangeTable(),
                         VDB::CMergePathChangeTable::kIndexSrcDstChange, &transaction);
  // The paths are collected first, so that no deletion moves the walk's position.
  std::vector<VDB::TMergePathRecord> doomed;
  VDB::TMergePathRecord path;
  for (bool found = paths.GetFirst(path, true); found; found = paths.GetNext(path, true))
    if (path.SrcStreamID == streamId || path.DstStreamID == streamId) doomed.push_back(path);
  for (const VDB::TMergePathRecord& gone : doomed) {
    VDB::TMergePathChangeRecord change;
    change.SrcStreamID = gone.SrcStreamID;
    change.DstStreamID = gone.DstStreamID;
    // The filter covers source and destination, so only the change rows of this one path and
    // direction are met. Deleting a row brings the next one to the front, which is why the loop
    // keeps asking for the first until none is left.
    changes.SetKeyFilter(change, 2, VDB::KeyFilterMode::Prefix);
    while (changes.GetFirst(change, true)) changes.Delete(change);
    changes.ClearKeyFilter();
    paths.Delete(gone);
  }
}

}  // namespace KORVAN::VSO
