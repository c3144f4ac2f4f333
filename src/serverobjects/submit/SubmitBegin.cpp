// The submit sequence: Begin and the stream root of a workspace.
//
// Begin takes the transaction (its own unless the driver gave one) and the iterators, reads
// the stream and the configuration for update, completes the tasks given with the submit, and
// then writes either the new change with its reference (direct submit) or the review
// workspace change (review mode). Every failure reports one event and answers true; the
// records written before it stay in the uncommitted transaction.
//
// Cache rule: the updated stream and configuration records are written in the transaction
// only; the repository's caches take them when the commit empties them (SubmitCommit.cpp), so
// no other session sees a change number that may never be committed.

#include <algorithm>
#include <cctype>
#include <string>

#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/streams/ProjectItemLookups.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "tdb/EDatabaseError.h"
#include "vcm/DateTime.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VSO {

namespace {

// Policies read by Begin.

// Split points of the ignore patterns.
constexpr const char* kPatternSeparators = ";,";

// Works byte by byte. The unsigned char parameter matters because std::toupper is undefined for
// negative values, which a plain char above 127 can become.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The session user as the project item rules see him: id, groups and the roles his policies
// give in this repository.
VRO::TStreamDataUser ProjectUser(CReposView& view) {
  VRO::TStreamDataUser user;
  const VDB::TUserRecord& record = view.GetUser();
  user.UserID = record.ID;
  user.MemberOf = record.UserGroupMap;
  const auto has = [&](std::uint32_t policy) { return view.HasPolicy(policy, 0); };
  const bool projectsAdministrator = has(VSM::Policy::kProjectsAdministrator);
  const bool taskAdministrator = has(VSM::Policy::kTaskAdministrator);
  const bool taskUser = has(VSM::Policy::kTaskUser);
  // Policies widen into roles here. If only kTaskAdministrator answers true, the user gets the
  // task administrator, task user and task creator roles but not the projects user role, which
  // needs kProjectsUser, kProjectsAdministrator or kTaskUser.
  if (has(VSM::Policy::kProjectsUser) || projectsAdministrator || taskUser)
    user.Roles |= VRO::TStreamDataUser::kRoleProjectsUser;
  if (projectsAdministrator) user.Roles |= VRO::TStreamDataUser::kRoleProjectsAdministrator;
  if (taskUser || taskAdministrator) user.Roles |= VRO::TStreamDataUser::kRoleTaskUser;
  if (taskAdministrator) user.Roles |= VRO::TStreamDataUser::kRoleTaskAdministrator;
  if (has(VSM::Policy::kTaskCreator) || taskAdministrator)
    user.Roles |= VRO::TStreamDataUser::kRoleTaskCreator;
  return user;
}

// What a submit's event texts and change records name the client by.
struct TClientNames {
  std::string User;
  std::string Host;
  // "user@host"
  std::string Joined() const { return User + "@" + Host; }
};

// Without a connection both names are empty, so Joined() then gives just "@".
TClientNames ClientNames(const VSM::CConnection* connection) {
  if (connection == nullptr) return {};
  return {connection->GetClientUserName(), connection->GetClientHost()};
}

}  // namespace

// Reports the event and answers true, because Begin and its helpers CompleteTasks and BeginReview
// use true for failure. This is the reverse of FailItem, so the two can't be swapped in a return
// statement.
bool CSubmitSequence::FailBegin(VSM::TEventRow row, std::string_view p1, std::string_view p2,
                                std::string_view p3) {
  View->ReportEvent(row, p1, p2, p3);
  return true;
}

// Besides reporting, this leaves ItemState at kItemFailed. AddFolder and ReviewAddFolder start
// only from kItemIdle, so they refuse further items while that state lasts.
bool CSubmitSequence::FailItem(VSM::TEventRow row, std::string_view p1, std::string_view p2,
                               std::string_view p3, std::string_view p4) {
  View->ReportEvent(row, p1, p2, p3, p4);
  ItemState = kItemFailed;
  return false;
}

bool CSubmitSequence::Begin(const std::string& description, std::uint32_t streamId,
                            std::uint32_t mappingId, const std::string& streamName,
                            const VCM::TIdentity& workspaceIdentity, const VCM::CFilePath& rootPath,
                            const wxDateTime& timestamp, const std::string& clientName,
                            std::uint32_t excludedSharedFolderId,
                            const CArray<std::uint32_t>& taskIds) {
  // Checked before a transaction or iterator exists, so this exit has nothing to release. A client
  // name alone is enough to go on with an empty description.
  if (description.empty() && clientName.empty()) return FailBegin(VSM::Event::E0540, streamName);
  StreamName = streamName;

  const std::string ignored = View->GetPolicyValue(VSM::Policy::kIgnoreFilePaths, streamId);
  // Splits the policy text at either separator and drops empty pieces. For "a;,b" the ends are 1,
  // 2 and 4: "A" is added, the empty piece at 2 is skipped, "B" is added, and start becomes 5,
  // past the size of 4, which ends the loop. Patterns are kept in upper case, so a comparison has
  // to fold the path in the same way.
  for (std::size_t start = 0; start <= ignored.size();) {
    const std::size_t end =
        std::min(ignored.find_first_of(kPatternSeparators, start), ignored.size());
    if (end > start) IgnorePatterns.Add(Upper(ignored.substr(start, end - start)));
    start = end + 1;
  }

  VSM::CRepository& repository = View->GetRepository();
  try {
    // A transaction set beforehand belongs to the driver and is used as it is. If the constructor
    // throws, the pointer stays null and OwnsTransaction is untouched, so the two catch blocks can
    // return without a release.
    if (Transaction == nullptr) {
      try {
        Transaction = new VDB::CTransaction(*repository.GetDatabase(), kTransactionTimeoutMs);
      } catch (const TDB::ELockTimeout&) {
        return FailBegin(VSM::Event::W0497, StreamName);
      } catch (const VDB::ETimoutError&) {
        // The SQL back ends wait for their write lock when the transaction begins.
        return FailBegin(VSM::Event::W0497, StreamName);
      }
      // Set only once the transaction exists, since ReleaseFailedBegin decides by this flag
      // whether it may abandon it.
      OwnsTransaction = true;
    }
    const bool failed =
        BeginInTransaction(description, streamId, mappingId, workspaceIdentity, rootPath,
                           timestamp, clientName, excludedSharedFolderId, taskIds);
    m_begun = !failed;
    if (failed) ReleaseFailedBegin();
    return failed;
  } catch (const VDB::ETimoutError& error) {
    // A time-out in the work after the transaction started gets its own event, apart from W0497
    // for one while starting it. The release comes before the report on both exception paths, and
    // m_begun is not set on them.
    ReleaseFailedBegin();
    return FailBegin(VSM::Event::E0665, error.GetMessageText());
  } catch (const EBaseException& error) {
    ReleaseFailedBegin();
    return FailBegin(VSM::Event::E0666, error.GetMessageText());
  }
}

void CSubmitSequence::ReleaseFailedBegin() {
  // Nothing follows a failed begin but the end of the submit, which its client may send late
  // or never: an own transaction is not held for it (with the iterators and the lock proxy in
  // it, and what the begin stored in the caches ahead of a commit).
  if (!OwnsTransaction || Transaction == nullptr) return;
  // The iterators were opened on this transaction, so they are closed before it goes. With a
  // driver's transaction neither step runs, and what to do with the records written so far is left
  // to the driver.
  CloseIterators();
  AbandonTransaction();
}

// Does the work of Begin once a transaction is there, and answers true on failure. Tasks are
// completed before the mode is looked at, so a review submit completes them as well; only a direct
// submit goes on to draw a reference number and store a change.
bool CSubmitSequence::BeginInTransaction(const std::string& description, std::uint32_t streamId,
                                         std::uint32_t mappingId,
                                         const VCM::TIdentity& workspaceIdentity,
                                         const VCM::CFilePath& rootPath,
                                         const wxDateTime& timestamp, const std::string& clientName,
                                         std::uint32_t excludedSharedFolderId,
                                         const CArray<std::uint32_t>& taskIds) {
  VSM::CRepository& repository = View->GetRepository();
  OpenIterators(streamId);
  ScratchWSChange.ID = 0;
  WorkspaceIdentity = workspaceIdentity;

  // The record is emptied first so that only the ID acts as the search key. The read locks the
  // record, because StoreNewChange updates it later through the same iterator.
  Stream = VDB::TStreamRecord();
  Stream.ID = streamId;
  if (!StreamIter.GetEqual(Stream, true))
    return FailBegin(VSM::Event::E0019, std::to_string(streamId), StreamName);
  // The stream folders of the path are read on an iterator of their own: StreamIter keeps its
  // lock on the stream record, which Begin updates (an engine that checks locks refuses the
  // update once the iterator has moved on).
  VDB::CIterator pathStreams(repository.GetStreamTable(), 0, Transaction);
  if (StreamName.empty()) BuildStreamPath(StreamName, Stream, &pathStreams);

  CollectSharedFolders(streamId, excludedSharedFolderId);

  if (!ConfigIter.GetFirst(Config)) return FailBegin(VSM::Event::E0020);
  if (Failed) return false;

  if (CompleteTasks(streamId, taskIds)) return true;

  if (Mode == kModeReview) return BeginReview(description, streamId, mappingId, rootPath);

  // The earlier read took no lock, so a review or a failed task never holds the configuration
  // record. Here it is read again under lock: NextChangeRef must be the current value and stay so
  // until the update, or two submits could draw the same number.
  if (!ConfigIter.GetFirst(Config, true)) return FailBegin(VSM::Event::E0020);

  const TClientNames client = ClientNames(Connection);
  const std::uint32_t userId = View->GetUser().ID;
  std::string streamPath;
  if (Config.ChangeRefFormat.find("$S") != std::string::npos)
    BuildStreamPath(streamPath, Stream, &pathStreams);
  // The reference is formatted with the counter as it stands, and the stream keeps the next value.
  // With a counter of 7 the reference gets 7 and the record is set to 8.
  const std::uint32_t counter = Stream.GetChangeCounter();
  std::string reference =
      Config.FormatChangeRef(client.User, client.Host, userId, Stream.Name, streamPath, counter);
  // The item format replaces the reference only if the stream's item is a version and its project
  // record is found. Otherwise the reference built from the plain format stays.
  if (!Config.GetItemChangeRefFormat().empty()) {
    VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kProcedureStreamID,
                         Transaction);
    VDB::TStreamDataRecord version;
    version.StreamID = streamId;
    if (items.Execute(version, 1) && version.ID != 0 &&
        version.Type == VDB::TStreamDataRecord::kTypeVersion) {
      VDB::CIterator byId(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                          Transaction);
      VDB::TStreamDataRecord project(version.ProjectID);
      if (byId.GetEqual(project))
        reference = Config.FormatItemChangeRef(client.User, client.Host, userId, Stream.Name,
                                               streamPath, counter, project.Name, version.Name);
    }
  }
  Stream.Props.SetUInt32(VDB::TStreamRecord::kPropChangeCounter, counter + 1);

  Change = VDB::TChangeRecord();
  Change.ChangeID = UniqueChangeID(reference);
  Change.StreamID = streamId;
  Change.Description = description;
  Change.Client = clientName.empty() ? client.Joined() : clientName;
  Change.Timestamp =
      VCM::IsNullDateTime(timestamp) ? View->GetApplication().GetClock().Now() : timestamp;
  // Takes the number and advances the configuration in one step: with NextChangeRef at 120 the
  // change gets 120 and the record holds 121. StoreNewChange writes it back.
  Change.RefNo = Config.NextChangeRef++;
  Change.ClientID = View->GetClientID();
  Change.MappingID = mappingId;
  SetProperty(Change.Props, kChangePropWorkspace, workspaceIdentity.GetData(),
              VCM::TIdentity::kLength);

  // Must come before the stream root is made, since AddFolder puts Change.ID and Change.RefNo into
  // the change items and folder revisions it writes.
  StoreNewChange();

  if (rootPath.GetCount() > 0 && !EnsureStreamRoot(rootPath)) return FailBegin(VSM::Event::E0205);
  return false;
}

// Opens the iterators on the current transaction, so Begin must have set it before. The lookups of
// the other methods depend on the index chosen here.
void CSubmitSequence::OpenIterators(std::uint32_t streamId) {
  VSM::CRepository& repository = View->GetRepository();
  StreamIter.Open(repository.GetStreamTable(), 0, Transaction);
  ConfigIter.Open(repository.GetConfigTable(), 0, Transaction);
  // Opened on the reference text rather than the numeric key, because UniqueChangeID searches by
  // ChangeID.
  ChangeIter.Open(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID, Transaction);
  ChangeItemIter.Open(repository.GetChangeItemTable(), 0, Transaction);
  FileIter.Open(repository.GetFileTable(), 0, Transaction);
  FileRevIter.Open(repository.GetFileRevTable(), 0, Transaction);
  FilePermIter.Open(repository.GetFilePermissionsTable(), 0, Transaction);
  FolderIter.Open(repository.GetFolderTable(), 0, Transaction);
  FolderRevIter.Open(repository.GetFolderRevTable(), 0, Transaction);
  FolderPermIter.Open(repository.GetFolderPermissionsTable(), 0, Transaction);
  ComponentIter.Open(repository.GetStreamComponentTable(),
                     VDB::CStreamComponentTable::kIndexSrcStreamID, Transaction);
  // The proxy is bound to a stream and a transaction, so one left from before can't be reused.
  // Deleting a null pointer does nothing.
  delete LockProxy;
  LockProxy = new CLockProxy(*View, streamId, Transaction, 0);
}

std::string CSubmitSequence::UniqueChangeID(const std::string& reference) {
  VDB::TChangeRecord existing;
  existing.ChangeID = reference;
  // A hit fills the record with the stored change, so it is emptied before the next try. The
  // suffix goes on the original reference, not on the last candidate: if "R5" and "R5-1" exist,
  // the result is "R5-2".
  for (int suffix = 1; ChangeIter.GetEqual(existing); ++suffix) {
    existing = VDB::TChangeRecord();
    // A reference the change table already holds gets "-1", "-2", ... appended.
    existing.ChangeID = reference + "-" + std::to_string(suffix);
  }
  return existing.ChangeID;
}

void CSubmitSequence::StoreNewChange() {
  // Set before the update so that one write carries both the new counter and the last reference
  // number. Both updates rely on the locks taken when the records were read.
  Stream.LastChangeRefNo = Change.RefNo;
  StreamIter.Update(Stream);
  ConfigIter.Update(Config);
  ChangeIter.Add(Change);

  LoadMergePaths();

  // Follows the Add because it needs Change.ID. The item is only prepared here, not stored. It
  // uses up a number, so NewChangeItem continues with the one after it.
  ChangeItem = VDB::TChangeItemRecord();
  ChangeItem.ChangeID = Change.ID;
  ChangeItem.Item = Change.NextItem++;
}

// Answers true on failure, like Begin. Each task is first read without a lock and checked against
// its stream and ancestors, then read again under lock for the checks on right and state, so those
// two judge the values that get updated.
bool CSubmitSequence::CompleteTasks(std::uint32_t streamId, const CArray<std::uint32_t>& taskIds) {
  if (taskIds.GetCount() == 0) return false;
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID,
                       Transaction);
  const VRO::TStreamDataUser user = ProjectUser(*View);
  for (const std::uint32_t id : taskIds) {
    VDB::TStreamDataRecord record(id);
    if (!items.GetEqual(record)) return FailBegin(VSM::Event::W0426, std::to_string(id));
    VRO::TStreamData item(record);
    std::uint32_t ancestors = 0;
    // The lookup is handed the same iterator and may move it, which is why the locking read comes
    // after it. Nothing uses the iterator between that read and the update.
    if (GetChangeStreamOfItem(item, items, ancestors) != streamId)
      return FailBegin(VSM::Event::W0428, record.Name);
    if ((ancestors & VRO::kStatesFinished) != 0)
      return FailBegin(VSM::Event::W0464, VRO::GetStreamDataType(record.Type).Name, record.Name);
    record = VDB::TStreamDataRecord(id);
    // Gone since the first read (or locked past the wait): nothing to complete.
    if (!items.GetEqual(record, true)) continue;
    item = VRO::TStreamData(record);
    if (!item.IsValid()) return FailBegin(VSM::Event::E0552, std::to_string(id));
    if (!user.IsAllowed(record.Type, record.OwnerID, VRO::kActionSubmit)) {
      const std::string type = item.GetTypeName();
      return FailBegin(VSM::Event::W0458, type, record.Name, type);
    }
    if ((item.GetStateFlag() & VRO::kStatesOpen) == 0)
      return FailBegin(VSM::Event::W0447, item.GetTypeName(), record.Name);

    // The old values are needed after the change: the statistics lose one under the old category
    // and gain one under the new. For a move from category 2 to 3, row 2 drops by one and row 3
    // rises by one. Category 0 has no row, so that side is skipped.
    const VDB::TStreamDataRecord before = record;
    record.IsActive = 0;
    record.OwnerID = 0;
    record.State = VDB::TStreamDataRecord::kStateCompleted;
    const auto count = [&](const VDB::TStreamDataRecord& counted, std::int32_t amount) {
      const std::int32_t category = counted.GetStatsCategory();
      if (category != 0)
        repository.UpdateStreamDataStats(*Transaction, static_cast<std::uint32_t>(category),
                                         counted.ProjectID, counted.VersionID, amount);
    };
    count(before, -1);
    count(record, +1);
    items.Update(record);
    // Reached only by tasks that were really completed, so one skipped above appears neither in
    // the list nor in the count.
    TaskIds.Add(id);
    ++TaskCount;
    if (record.StreamID != 0) CStreamProxy(*View).DeleteMergePaths(*Transaction, record.StreamID);
  }
  return false;
}

// Stores the review's workspace change instead of a numbered change, so the stream and
// configuration records are not updated. It has no failure of its own to report; database errors
// leave it as exceptions that Begin catches.
bool CSubmitSequence::BeginReview(const std::string& description, std::uint32_t streamId,
                                  std::uint32_t mappingId, const VCM::CFilePath& rootPath) {
  VSM::CRepository& repository = View->GetRepository();
  ReviewChange = VDB::TWSChangeRecord();
  ReviewChange.StreamID = streamId;
  ReviewChange.Description = description;
  ReviewChange.SetClientID(View->GetClientID());
  ReviewChange.SetMappingID(mappingId);
  VDB::CIterator identities(repository.GetClientIdentityTable(), 0, Transaction);
  VDB::TClientIdentityRecord identity;
  identity.ID = View->GetClientID();
  // If the client has no identity record, the name stays as the new record has it.
  if (identities.GetEqual(identity)) ReviewChange.Client = identity.Identity;
  ReviewChange.Timestamp = View->GetApplication().GetClock().Now();
  ReviewChange.Workspace = WorkspaceIdentity;
  // The root path is only noted as a property; unlike a direct submit, no folders are created for
  // it here.
  ReviewChange.Props.SetPathProperty(rootPath.ToWindowsString());
  // Issue i goes to property kFirstIssue + i, so the third one is at kFirstIssue + 2. The loop
  // stops at the smaller of IssueCount and the list's length, so a count larger than the list
  // can't read past its end.
  for (std::uint16_t i = 0; i < IssueCount && i < Issues.GetCount(); ++i)
    ReviewChange.Props.SetUInt32(static_cast<std::uint16_t>(VDB::WSChangeProperty::kFirstIssue + i),
                                 Issues[i].ID);
  ReviewChange.SetFlags(1);
  ReviewChange.SetReviewState(0);
  if (IssueCount > 0 && Issues.GetCount() > 0) ReviewChange.Change = Issues[0].Ref;

  VDB::CIterator reviews(repository.GetWSChangeTable(), 0, Transaction);
  // The add comes before the item is prepared, because the item refers to the change by its ID.
  reviews.Add(ReviewChange);
  ReviewItem = VDB::TWSChangeItemRecord();
  ReviewItem.WSChange = ReviewChange.ID;
  // Zero is the starting value in case the property supplies none. With 0 the prepared item is
  // number 0 and NewReviewItem hands out 1 next.
  std::uint32_t next = 0;
  ReviewChange.Props.GetUInt32(VDB::WSChangeProperty::kNextItem, next);
  ReviewItem.Item = next;
  NextReviewItem = next + 1;
  return false;
}

// Makes sure the workspace's root folder exists, adding the missing levels from the top down. If
// the whole path is already there, nothing is written and the handler is not told.
bool CSubmitSequence::EnsureStreamRoot(const VCM::CFilePath& path) {
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  const auto find = [&](const VCM::CFilePath& at) {
    return View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, at, Stream.ID,
                                   Change.RefNo, true, true, false, false, nullptr, FolderPermIter);
  };
  std::uint32_t folderId = find(path);
  if (folderId != 0) return true;
  VCM::CFilePath prefix;
  // For a/b/c with only a present, a is found and b, then c, are added. The order matters: a
  // folder added before its parent would be recorded as pending with FolderID 0.
  for (std::uint32_t n = 0; n < path.GetCount(); ++n) {
    prefix.AppendComponent(path.GetComponent(n));
    folderId = find(prefix);
    if (folderId != 0) continue;
    // The client reference 0 keeps AddFolder from sending OnFolderAdded for these folders. Its
    // result is not used; the lookup that follows decides, and also supplies the id.
    AddFolder(0, prefix, nullptr, false, nullptr);
    folderId = find(prefix);
    if (folderId == 0) return false;
  }
  // Sent once, after the loop, with the id of the deepest folder and not of each level that was
  // added.
  if (ShouldNotifyHandler()) Handler->OnStreamRootCreated(folderId);
  return true;
}

}  // namespace KORVAN::VSO
