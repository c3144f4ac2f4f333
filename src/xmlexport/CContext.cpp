/*
 * Supplies the records of an XML export as First/Next walks whose positions are kept in the
 * context. The constructor fixes the selection of projects and streams and, for merged changes,
 * the listed changes and issues. The caller then chooses a current stream or project by index, and
 * the change, issue type, issue, policy set or folder revision handed out last becomes the parent
 * of the walks below it. Several walks share an iterator or a position, so they have to be run one
 * after another. A rights object narrows what comes out; a null one narrows nothing.
 */
#include "xmlexport/CContext.h"

#include <algorithm>
#include <utility>

#include "issues/CIssuePropBag.h"
#include "issues/IExpression.h"
#include "repository/CRepository.h"
#include "repository/StreamPath.h"
#include "server/CApplication.h"
#include "vdb/tables/IssueTables.h"
#include "xmlexport/CMergedChangesIdentifier.h"
#include "xmlexport/CStreamDataCursor.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/IExportRights.h"

namespace KORVAN::VSX {

namespace {

// Bit 0 of a user record's nAccess: the record is a group.
constexpr std::uint32_t kUserGroupBit = 0x1;

// The server's issue fields, opened for this export alone. A table that does not open has no
// peer, and reading it raises the table layer's error.
std::unique_ptr<VDB::CTable> OpenIssueFieldTable(VDB::CDatabase& database) {
  auto table = std::make_unique<VDB::CIssueFieldTable>(database);
  table->Open();
  return table;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. The two iterators
// over the issue fields take the raw pointer out of m_issueFieldTable, so the table has to be
// declared before them.
CContext::CContext(VSM::CRepository& repository, std::string schemaLocation,
                   std::uint32_t issueViewId, std::uint32_t flags,
                   const VCM::CPropertyList& options, IExportRights* rights)
    : m_repository(repository),
      m_rights(rights),
      m_schemaLocation(std::move(schemaLocation)),
      m_flags(flags),
      m_options(options),
      m_window(CTimeWindow::FromOptions(options)),
      m_issueTypeIterator(repository.GetApplication().GetIssueTypeTable(),
                          VDB::CIssueTypeTable::kIndexID),
      m_issueFieldTable(OpenIssueFieldTable(*repository.GetApplication().GetDatabase())),
      m_issueFieldIterator(m_issueFieldTable.get(), VDB::CIssueFieldTable::kIndexType),
      m_fieldValueIterator(m_issueFieldTable.get(), VDB::CIssueFieldTable::kIndexType),
      m_issueActionIterator(repository.GetApplication().GetIssueActionTable(),
                            VDB::CIssueActionTable::kIndexType),
      m_issueStateIterator(repository.GetApplication().GetIssueStateTable(),
                           VDB::CIssueStateTable::kIndexIssueTypeID),
      m_issueIterator(GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexID),
      m_issueBag(std::make_unique<VDB::CIssuePropBag>(m_issue)),
      m_issueHistoryIterator(GetRepository().GetIssueHistoryTable(),
                             VDB::CIssueHistoryTable::kIndexIssueID),
      m_streamIterator(GetRepository().GetStreamTable(), VDB::CStreamTable::kIndexID),
      m_versionIterator(GetRepository().GetStreamDataTable(),
                        VDB::CStreamDataTable::kIndexTypeOwnerPriority),
      m_streamChangeIterator(GetRepository().GetChangeTable(),
                             VDB::CChangeTable::kIndexStreamRefNo),
      m_changeNumberIterator(GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexRefNo),
      m_changeItemIterator(GetRepository().GetChangeItemTable(),
                           VDB::CChangeItemTable::kIndexChangeItem),
      m_changeTaskIterator(GetRepository().GetStreamDataHistoryTable(),
                           VDB::CStreamDataHistoryTable::kIndexChange),
      m_fileWalk(GetRepository().GetFileTable()),
      m_folderWalk(GetRepository().GetFolderTable()),
      m_clientWalk(GetRepository().GetClientIdentityTable()),
      m_userWalk(repository.GetApplication().GetUserTable()),
      m_fileRevIterator(GetRepository().GetFileRevTable(),
                        VDB::CFileRevTable::kIndexFileStreamRevision),
      m_folderRevIterator(GetRepository().GetFolderRevTable(),
                          VDB::CFolderRevTable::kIndexFolderStreamRevision),
      m_fileTypeIterator(GetRepository().GetMIMETable(), 0),
      m_eventIterator(repository.GetApplication().GetEventTable(), 0),
      m_policySetIterator(repository.GetApplication().GetPolicySetTable(), 0) {
  // The order matters. SelectStreams adds to m_streams without clearing it, while
  // IdentifyMergedChanges clears it and fills it anew; the other way round the ordinary selection
  // would be appended to the merged streams. Of the issue view just the id is stored here;
  // GetFirstIssueType loads the record.
  if (HasFlag(ExportFlag::kProjects)) SelectProjects();
  if (HasFlag(ExportFlag::kIssueView)) m_issueView.ID = issueViewId;
  SelectStreams();
  if (HasFlag(ExportFlag::kMergedChanges)) IdentifyMergedChanges();
}

// The cursors are deleted before the iterators they read through.
CContext::~CContext() {
  // The condition was created with a raw pointer to m_issueBag, so it is dropped here, while the
  // bag still exists, whatever the order of the members.
  m_condition.reset();
  m_cursors.clear();
}

// ---- streams ---------------------------------------------------------------------------------

void CContext::SelectStreams() {
  VSM::CRepository& repository = GetRepository();
  VDB::TStreamRecord stream;
  // A requested stream that is missing, is a folder or is hidden from the user leaves the
  // selection empty. The return below keeps such a request from widening to all streams.
  if (const std::uint32_t only = ReadOption(m_options, ExportOption::kStream); only != 0) {
    if (repository.FindStream(only, stream) && stream.IsFolder == 0 && MaySee(stream))
      m_streams.Add(stream);
    return;
  }
  // The loop has no step of its own: GetNextCachedStream fills the record and moves the cursor on.
  // A cursor of 0 is the end, so an empty cache adds nothing.
  for (std::uint32_t cursor = repository.LoadStreamCache(); cursor != 0;) {
    repository.GetNextCachedStream(cursor, stream);
    if (stream.IsFolder == 0 && MaySee(stream)) m_streams.Add(stream);
  }
}

bool CContext::MaySee(const VDB::TStreamRecord& stream) const {
  return m_rights == nullptr || m_rights->MaySeeStream(stream);
}

// Uses m_streamIterator, which the walks over changes, versions and issues do not touch, so a path
// can be built in the middle of them without losing their place.
std::string CContext::GetStreamPath(const VDB::TStreamRecord& stream) {
  std::string path;
  return VSO::BuildStreamPath(path, stream, &m_streamIterator);
}

bool CContext::GetFirstChildStream(std::uint32_t& streamId) {
  m_childStreamPosition = 0;
  return GetNextChildStream(streamId);
}

// Hands out a child id at its first place in the list and skips repeats by searching the part
// before it. With children 4, 7, 4 the walk gives 4 and 7: at position 2 the search finds 4 at
// position 0. The position counts list entries, not ids handed out.
bool CContext::GetNextChildStream(std::uint32_t& streamId) {
  const CArray<std::uint32_t>& children = GetCurrentStream().ChildStreams;
  while (m_childStreamPosition < children.GetCount()) {
    const std::int32_t at = m_childStreamPosition++;
    if (std::find(children.begin(), children.begin() + at, children[at]) != children.begin() + at)
      continue;
    streamId = children[at];
    return true;
  }
  return false;
}

// Changes and policy sets are tested against this selection, so a stream left out by rights or by
// option takes its changes and policy sets out of the export too.
bool CContext::IsStreamIncluded(std::uint32_t streamId) const {
  return std::any_of(m_streams.begin(), m_streams.end(),
                     [streamId](const VDB::TStreamRecord& s) { return s.ID == streamId; });
}

// Moves the current stream but leaves the walks as they are. The child stream position and the
// change list still belong to the former stream until GetFirstChildStream and GetFirstChange are
// called again.
void CContext::SetStreamIndex(std::int32_t index) {
  if (index < 0 || index >= m_streams.GetCount()) throw EArrayIndexOutOfRange(index);
  m_streamIndex = index;
}

// The identified streams replace the selection; the identified changes are listed, and with
// flag 0x200000 the linked issues go into the issue map under their types.
void CContext::IdentifyMergedChanges() {
  VSM::CRepository& repository = GetRepository();
  VSO::CMergedChangesIdentifier identifier(repository.GetStreamTable(), repository.GetChangeTable(),
                                           repository.GetChangeXRefTable(),
                                           repository.GetIssueXRefTable());
  identifier.Identify(ReadOption(m_options, ExportOption::kFirstStream),
                      ReadOption(m_options, ExportOption::kStream),
                      HasFlag(ExportFlag::kMergedIssues));

  // The streams chosen by SelectStreams are discarded here. An identified stream is looked up in
  // the table and must be visible to the user; testing IsStreamIncluded first keeps an id that
  // comes twice from being added twice.
  m_streams.RemoveAll();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  for (std::uint32_t streamId : identifier.GetStreamIDs()) {
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!IsStreamIncluded(streamId) && streams.GetEqual(stream) && MaySee(stream))
      m_streams.Add(stream);
  }
  // Has to follow the stream loop, because AddChange refuses a change whose stream is not in
  // m_streams.
  for (std::uint32_t changeNumber : identifier.GetChangeNumbers()) AddChange(changeNumber);
  if (!HasFlag(ExportFlag::kMergedIssues)) return;
  VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID);
  for (std::uint32_t issueId : identifier.GetIssueIDs()) {
    VDB::TIssueRecord issue;
    issue.ID = issueId;
    // The identifier gives bare ids, while the issue map is keyed by type, so the record is read
    // to learn the type. An id without a record is dropped.
    if (issues.GetEqual(issue)) AddIssue(issue.Type, issue.ID);
  }
}

// ---- changes ---------------------------------------------------------------------------------

bool CContext::IsAllChangesMode() const {
  // In this mode changes are read straight from the change table and m_changeMap stays unused.
  // With merged changes or an issue view, just the changes passed to AddChange are exported.
  return HasFlag(ExportFlag::kChangesets) && !HasFlag(ExportFlag::kMergedChanges) &&
         m_issueView.ID == 0;
}

// Tells whether the change belongs to the export, and lists it under its stream when a list is
// needed. A false result means that the flag is off, the number is unknown, the stream is not
// selected or the time lies outside the window.
bool CContext::AddChange(std::uint32_t changeNumber) {
  if (!HasFlag(ExportFlag::kChangesets)) return false;
  VDB::TChangeRecord change;
  change.RefNo = changeNumber;
  // The lookup has to stand first, since it fills in the stream and the timestamp that the next
  // two tests read.
  if (!m_changeNumberIterator.GetEqual(change) || !IsStreamIncluded(change.StreamID) ||
      !m_window.Contains(change.Timestamp))
    return false;
  // The table walk will meet this change by itself, so nothing is listed.
  if (IsAllChangesMode()) return true;
  CArray<std::uint32_t>& listed = m_changeMap[change.StreamID];
  if (!listed.Contains(changeNumber)) listed.Add(changeNumber);
  return true;
}

// Remembers both keys of the change for the walks below it: GetFirstChangeItem goes by the id,
// GetFirstChangeTask by the number. Returning true lets the callers end with this call.
bool CContext::TakeChange(VDB::TChangeRecord& change) {
  m_changeId = change.ID;
  m_changeNumber = change.RefNo;
  m_changesEnded = false;
  return true;
}

// Starts the changes of the current stream. The state is set to "ended" first, and TakeChange
// undoes that, so after a false result in all-changes mode GetNextChange also returns false
// without moving the iterator.
bool CContext::GetFirstChange(VDB::TChangeRecord& change) {
  const std::uint32_t streamId = GetCurrentStream().ID;
  m_changeId = 0;
  m_changeNumber = 0;
  m_changesEnded = true;
  if (IsAllChangesMode()) {
    change.StreamID = streamId;
    change.RefNo = 0;
    // A prefix of one key field holds the walk to this stream, whatever the change number.
    m_streamChangeIterator.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
    if (!m_streamChangeIterator.GetFirst(change)) return false;
    for (;;) {
      // Changes before the window are passed over and the first one after it ends the walk. With a
      // window from day 10 to day 20 and changes on days 5, 12 and 25, day 5 is skipped, day 12 is
      // returned and day 25 stops GetNextChange. This relies on times rising with change numbers
      // within a stream.
      switch (m_window.Place(change.Timestamp)) {
        case CTimeWindow::EPlace::kInside: return TakeChange(change);
        case CTimeWindow::EPlace::kAfter: return false;
        case CTimeWindow::EPlace::kBefore:
          if (!m_streamChangeIterator.GetNext(change)) return false;
          break;
      }
    }
  }
  m_listedChanges.RemoveAll();
  m_listedPosition = 0;
  // Works on a sorted copy, so changes listed as 31, 12 come out as 12, 31. Using find instead of
  // the index operator avoids creating an empty list for a stream without changes.
  if (const auto entry = m_changeMap.find(streamId); entry != m_changeMap.end()) {
    m_listedChanges = entry->second;
    std::sort(m_listedChanges.begin(), m_listedChanges.end());
  }
  return GetNextChange(change);
}

bool CContext::GetNextChange(VDB::TChangeRecord& change) {
  if (IsAllChangesMode()) {
    // The key filter keeps the walk in the stream.
    if (m_changesEnded) return false;
    for (;;) {
      if (!m_streamChangeIterator.GetNext(change)) break;
      const CTimeWindow::EPlace place = m_window.Place(change.Timestamp);
      if (place == CTimeWindow::EPlace::kInside) return TakeChange(change);
      if (place == CTimeWindow::EPlace::kAfter) break;
    }
    // Marks the end, so a further call does not step the iterator beyond the change that closed
    // the window.
    m_changesEnded = true;
    return false;
  }
  const std::uint32_t streamId = GetCurrentStream().ID;
  while (m_listedPosition < m_listedChanges.GetCount()) {
    change.StreamID = streamId;
    change.RefNo = m_listedChanges[m_listedPosition++];
    // The key holds both stream and number. A listed change that is not found under that pair is
    // passed over, and the loop tries the next number.
    if (m_streamChangeIterator.GetEqual(change)) return TakeChange(change);
  }
  return false;
}

// ---- issue map -------------------------------------------------------------------------------

void CContext::AddIssue(std::uint32_t typeId, std::uint32_t issueId) {
  // The map finds the list of a type, and m_issueTypeIds keeps the types in the order of their
  // first issue. Adding issue 10 of type 2, 11 of type 5, 12 of type 2 and 10 of type 2 again
  // gives the types 2, 5 with the lists 10, 12 and 11.
  auto [entry, added] = m_issueMap.try_emplace(typeId);
  if (added) m_issueTypeIds.Add(typeId);
  if (!entry->second.Contains(issueId)) entry->second.Add(issueId);
}

// An unknown type gives a shared empty list; it is static because the method returns a reference
// that must outlive the call.
const CArray<std::uint32_t>& CContext::GetIssueIds(std::uint32_t typeId) const {
  static const CArray<std::uint32_t> kNone;
  const auto entry = m_issueMap.find(typeId);
  return entry == m_issueMap.end() ? kNone : entry->second;
}

// ---- referenced ids --------------------------------------------------------------------------

void CContext::AddClient(std::uint32_t clientId) {
  // With the events flag GetFirstClient walks the whole client table, so there is no need to
  // collect ids. The files and folders below follow the same pattern with their own flags.
  if (!HasFlag(ExportFlag::kEvents)) m_clients.Add(clientId);
}

void CContext::AddFile(std::uint32_t fileId) {
  if (!HasFlag(ExportFlag::kAllFiles)) m_files.Add(fileId);
}

void CContext::AddFolder(std::uint32_t folderId) {
  if (!HasFlag(ExportFlag::kAllFolders)) m_folders.Add(folderId);
}

// ---- files, folders and clients --------------------------------------------------------------

bool CContext::GetFirstFile(VDB::TFileRecord& file) {
  // The flag that chooses between the whole table and the collected ids has to be the one AddFile
  // tests. If the two differed, the walk could run over a list that was not being filled. The same
  // holds for folders and clients.
  return m_fileWalk.First(HasFlag(ExportFlag::kAllFiles), m_files, file);
}

bool CContext::GetFirstFolder(VDB::TFolderRecord& folder) {
  return m_folderWalk.First(HasFlag(ExportFlag::kAllFolders), m_folders, folder);
}

bool CContext::GetFirstClient(VDB::TClientIdentityRecord& client) {
  return m_clientWalk.First(HasFlag(ExportFlag::kEvents), m_clients, client);
}

// ---- users and groups -----------------------------------------------------------------------

bool CContext::GetFirstUser(VDB::TUserRecord& user) {
  // For an export in full the ids of the whole user table join those already referenced. The walk
  // still goes by id and not by table, so that a referenced user who has since been deleted is met
  // as well.
  if (HasFlag(ExportFlag::kUsersInFull)) {
    VDB::CIterator users(m_repository.GetApplication().GetUserTable(), VDB::CUserTable::kIndexID);
    VDB::TUserRecord record;
    for (bool more = users.GetFirst(record); more; more = users.GetNext(record))
      m_users.Add(record.ID);
  }
  m_userWalk.Start(false, m_users);
  return GetNextUser(user);
}

// Gathers no ids itself: with the in-full flag the list holds all groups once GetFirstUser has
// run. It restarts the walk that the users go through, so the users must be finished first.
bool CContext::GetFirstGroup(VDB::TUserRecord& group) {
  m_userWalk.Start(false, m_users);
  return GetNextGroup(group);
}

// Hands out the next referenced record of the wanted kind and keeps it in m_user, where the group
// reference walk reads it.
bool CContext::NextReferencedUser(bool groups, VDB::TUserRecord& record) {
  std::uint32_t id = 0;
  while (m_userWalk.NextId(id)) {
    record = VDB::TUserRecord();
    record.ID = id;
    if (!m_userWalk.Find(record)) {
      // Without its record an id cannot be told to be a user or a group. It is reported in the
      // user walk alone, under the name for deleted users, and so does not come out twice.
      if (groups) continue;
      // Set again so that the substitute record carries the right id whatever the failed lookup
      // left in it.
      record.ID = id;
      record.UserName = kDeletedUserName;
      m_user = record;
      return true;
    }
    // The bit is turned into a bool before the comparison. An nAccess of 5 has bit 0 set and
    // counts as a group; 4 does not and counts as a user.
    if (((record.nAccess & kUserGroupBit) != 0) == groups) {
      m_user = record;
      return true;
    }
  }
  return false;
}

bool CContext::GetFirstGroupRef(std::uint32_t& id) {
  m_groupRefPosition = 0;
  return GetNextGroupRef(id);
}

// Reads the groups of the record last stored in m_user, so it has to be used before the walk moves
// to the next user. Without the in-full flag there are no references.
bool CContext::GetNextGroupRef(std::uint32_t& id) {
  if (!HasFlag(ExportFlag::kUsersInFull) || m_groupRefPosition >= m_user.UserGroupMap.GetCount())
    return false;
  id = m_user.UserGroupMap[m_groupRefPosition++];
  return true;
}

// ---- policy sets and policies ---------------------------------------------------------------

bool CContext::TakePolicySet(bool found, VDB::TPolicySetRecord& set) {
  // Shared end of GetFirstPolicySet and GetNextPolicySet: starting from the iterator's result, it
  // moves on until a set fits.
  const std::uint32_t repository = GetRepository().GetRecord().ID;
  for (; found; found = m_policySetIterator.GetNext(set)) {
    // A set with Repos 0 fits whichever repository is exported, but its stream must still be among
    // the selected ones.
    if ((set.Repos != 0 && set.Repos != repository) || !IsStreamIncluded(set.Stream)) continue;
    m_policySet = set;
    // Starts the walk of GetNextPolicyValue, which has no First method of its own. GetFirstPolicy
    // uses the same row counter, so the list of policies must not be walked between the values of
    // a set.
    m_policyRow = 0;
    return true;
  }
  return false;
}

bool CContext::GetFirstPolicySet(VDB::TPolicySetRecord& set) {
  if (!HasFlag(ExportFlag::kPolicies)) return false;
  return TakePolicySet(m_policySetIterator.GetFirst(set), set);
}

bool CContext::GetNextPolicySet(VDB::TPolicySetRecord& set) {
  if (!HasFlag(ExportFlag::kPolicies)) return false;
  return TakePolicySet(m_policySetIterator.GetNext(set), set);
}

// Goes through the rows of PolicyTable and looks each one up in the current set, so values come in
// table order and a property without a row does not appear. Rows the set does not hold are
// skipped.
bool CContext::GetNextPolicyValue(TPolicyValue& value) {
  while (m_policyRow < kPolicyRowCount) {
    const std::int32_t index = m_policyRow++;
    const VSM::TPolicyTableRow& row = VSM::PolicyTable[index];
    const std::uint8_t* bytes = nullptr;
    std::uint16_t length = 0;
    if (!m_policySet.PolicySet.FindProperty(static_cast<std::uint16_t>(row.Id), bytes, length))
      continue;
    value.Row = &row;
    value.Index = index;
    if (row.Kind == VSM::kPolicyFlag) {
      // A flag must be exactly one byte long; another length is passed over like a missing value.
      // A stored byte of 0 is still returned, with Flag false, which differs from a flag that is
      // not set at all.
      if (length != 1) continue;
      value.Flag = bytes[0] != 0;
      value.Text.clear();
    } else {
      value.Flag = false;
      m_policySet.PolicySet.GetString(static_cast<std::uint16_t>(row.Id), value.Text);
    }
    return true;
  }
  return false;
}

bool CContext::GetFirstPolicy(const VSM::TPolicyTableRow*& row, std::int32_t& index) {
  m_policyRow = 0;
  return GetNextPolicy(row, index);
}

// Lists the table rows themselves, whether or not a policy set holds a value for them.
bool CContext::GetNextPolicy(const VSM::TPolicyTableRow*& row, std::int32_t& index) {
  if (!HasFlag(ExportFlag::kPolicies) || m_policyRow >= kPolicyRowCount) return false;
  index = m_policyRow++;
  row = &VSM::PolicyTable[index];
  return true;
}

// ---- projects --------------------------------------------------------------------------------

// With option 106 the project of the item alone (none when the item does not exist); else every
// project in index order.
void CContext::SelectProjects() {
  VSM::CRepository& repository = GetRepository();
  VDB::CIterator items(repository.GetStreamDataTable(), VDB::CStreamDataTable::kIndexID);
  if (const std::uint32_t selected = ReadOption(m_options, ExportOption::kProjectItem);
      selected != 0) {
    VDB::TStreamDataRecord item(selected);
    // An item out of the user's sight is selected as one that is not there.
    if (!items.GetEqual(item) || !MaySeeItem(item)) return;
    // A project is its own project, while other items name theirs. Selecting a feature 57 whose
    // ProjectID is 9 exports project 9, keeps the feature in m_selectedItem for NextVersion and
    // marks it as pending.
    VDB::TStreamDataRecord project(
        item.Type == VDB::TStreamDataRecord::kTypeProject ? item.ID : item.ProjectID);
    if (items.GetEqual(project) && MaySeeItem(project)) {
      m_projects.Add(project);
      m_selectedItem = item;
      m_selectedItemPending = item.Type == VDB::TStreamDataRecord::kTypeFeature;
      return;
    }
  }
  // Borrows the version iterator, whose index begins with the type, to read the projects. The
  // constructor finishes this walk before a version is asked for, and GetFirstVersion sets a
  // filter of its own.
  VDB::TStreamDataRecord project;
  project.Type = VDB::TStreamDataRecord::kTypeProject;
  m_versionIterator.SetKeyFilter(project, 1, VDB::KeyFilterMode::Prefix);
  for (bool found = m_versionIterator.GetFirst(project); found;
       found = m_versionIterator.GetNext(project))
    if (IsItemStateIncluded(project.State) && MaySeeItem(project)) m_projects.Add(project);
}

bool CContext::MaySeeItem(const VDB::TStreamDataRecord& item) const {
  return m_rights == nullptr || m_rights->MaySeeItem(item);
}

bool CContext::MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry) const {
  return m_rights == nullptr || m_rights->MaySeeItemEntry(entry);
}

// Open items are included in any case, items in other states by flag.
bool CContext::IsItemStateIncluded(std::uint32_t state) const {
  return state == VDB::TStreamDataRecord::kStateOpen || HasFlag(ExportFlag::kInactiveItems);
}

void CContext::SetProjectIndex(std::int32_t index) {
  if (index < 0 || index >= m_projects.GetCount()) throw EArrayIndexOutOfRange(index);
  m_projectIndex = index;
}

// The key filter selects by type alone, so versions of other projects come along and are dropped
// here by comparing ProjectID with the current project.
bool CContext::NextVersion(bool found, VDB::TStreamDataRecord& version) {
  const std::uint32_t projectId = GetCurrentProject().ID;
  for (; found; found = m_versionIterator.GetNext(version)) {
    if (version.ProjectID != projectId) continue;
    // A selected version, or the version of the selected item, is the only one.
    const std::uint32_t wanted = m_selectedItem.Type == VDB::TStreamDataRecord::kTypeVersion
                                     ? m_selectedItem.ID
                                     : m_selectedItem.VersionID;
    // For a selected feature with VersionID 4, version 4 alone passes. A wanted id of 0, as for an
    // item without a version, leaves the choice open and the other versions of the project pass
    // too.
    if (m_selectedItem.ID != 0 && wanted != 0 && version.ID != wanted) continue;
    if (!MaySeeItem(version)) continue;
    return true;
  }
  return false;
}

bool CContext::GetFirstVersion(VDB::TStreamDataRecord& version) {
  version = VDB::TStreamDataRecord();
  version.Type = VDB::TStreamDataRecord::kTypeVersion;
  m_versionIterator.SetKeyFilter(version, 1, VDB::KeyFilterMode::Prefix);
  return NextVersion(m_versionIterator.GetFirst(version), version);
}

bool CContext::GetNextVersion(VDB::TStreamDataRecord& version) {
  return NextVersion(m_versionIterator.GetNext(version), version);
}

// Opens a level of the item tree. The cursor and the step at which the caller goes on after that
// level are kept in two stacks, which have to grow and shrink together.
void CContext::PushCursor(std::uint32_t parentId, std::int32_t returnStep) {
  m_cursors.push_back(std::make_unique<CStreamDataCursor>(*this, parentId));
  m_returnSteps.push_back(returnStep);
}

// The cursor is held through a pointer, so the reference stays good when deeper levels are pushed
// and ends when this level is popped.
CStreamDataCursor& CContext::GetTopCursor() {
  if (m_cursors.empty()) throw EArrayIndexOutOfRange(0);
  return *m_cursors.back();
}

// Closes the innermost level and returns the step stored with it. After pushes with the steps 3
// and 5, three calls give 5, 3 and then kProjectEndStep, because an empty stack means that the
// project's items are done.
std::int32_t CContext::PopCursor() {
  if (m_cursors.empty()) return kProjectEndStep;
  m_cursors.pop_back();
  const std::int32_t step = m_returnSteps.back();
  m_returnSteps.pop_back();
  return step;
}

// ---- items and tasks of the current change ---------------------------------------------------

bool CContext::GetFirstChangeItem(VDB::TChangeItemRecord& item) {
  // Takes its parent from m_changeId, so it must follow a successful GetFirstChange or
  // GetNextChange. The record serves as key first and as result afterwards, hence the reset before
  // the id is set.
  if (!HasFlag(ExportFlag::kChangesetItems)) return false;
  item = VDB::TChangeItemRecord();
  item.ChangeID = m_changeId;
  m_changeItemIterator.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  return NextReadableItem(m_changeItemIterator.GetFirst(item), item);
}

bool CContext::GetNextChangeItem(VDB::TChangeItemRecord& item) {
  return HasFlag(ExportFlag::kChangesetItems) &&
         NextReadableItem(m_changeItemIterator.GetNext(item), item);
}

// Steps over items the user may not read. Without a rights object the loop ends at once and the
// iterator's own result stands.
bool CContext::NextReadableItem(bool found, VDB::TChangeItemRecord& item) {
  const std::uint32_t streamId = GetCurrentStream().ID;
  while (found && m_rights != nullptr && !m_rights->MayReadChangeItem(streamId, item))
    found = m_changeItemIterator.GetNext(item);
  return found;
}

bool CContext::MayReadChangeText(const VDB::TChangeRecord& change) {
  return m_rights == nullptr || m_rights->MayReadChangeText(change);
}

bool CContext::GetFirstChangeTask(VDB::TStreamDataHistoryRecord& entry) {
  if (!HasFlag(ExportFlag::kTasks)) return false;
  entry = VDB::TStreamDataHistoryRecord();
  // Tasks refer to a change by its number and not by its id, which is why TakeChange keeps both.
  entry.ChangeRef = m_changeNumber;
  m_changeTaskIterator.SetKeyFilter(entry, 1, VDB::KeyFilterMode::Prefix);
  return NextChangeTask(m_changeTaskIterator.GetFirst(entry), entry);
}

bool CContext::GetNextChangeTask(VDB::TStreamDataHistoryRecord& entry) {
  return HasFlag(ExportFlag::kTasks) && NextChangeTask(m_changeTaskIterator.GetNext(entry), entry);
}

bool CContext::NextChangeTask(bool found, VDB::TStreamDataHistoryRecord& entry) {
  for (; found; found = m_changeTaskIterator.GetNext(entry))
    if (MaySeeItemEntry(entry)) return true;
  return false;
}

// Translates a change number into an id through m_changeNumberIterator, so the walk over the
// stream's changes keeps its place. For an unknown number changeId is left as it was.
bool CContext::FindChangeID(std::uint32_t changeNumber, std::uint32_t& changeId) {
  VDB::TChangeRecord change;
  change.RefNo = changeNumber;
  if (!m_changeNumberIterator.GetEqual(change)) return false;
  changeId = change.ID;
  return true;
}

// Tells whether a change item can be referred to in the export. Without a rights object an
// existing change is enough and the item is not looked up. changeId is set as soon as the change
// is found, so it may hold a value even when the result is false.
bool CContext::FindWrittenChangeItem(std::uint32_t changeNumber, std::uint32_t itemNumber,
                                     std::uint32_t& changeId) {
  VDB::TChangeRecord change;
  change.RefNo = changeNumber;
  if (!m_changeNumberIterator.GetEqual(change)) return false;
  changeId = change.ID;
  if (m_rights == nullptr) return true;
  // A local iterator, because m_changeItemIterator may be standing in the middle of the items of
  // the current change.
  VDB::CIterator items(GetRepository().GetChangeItemTable(),
                       VDB::CChangeItemTable::kIndexChangeItem);
  VDB::TChangeItemRecord item;
  item.ChangeID = change.ID;
  item.Item = itemNumber;
  // The item must exist under exactly this key, its stream must be selected, and the user must be
  // allowed to read it. The order lets the rights object be asked about a record that was really
  // found.
  return items.GetEqual(item) && item.ChangeID == change.ID && item.Item == itemNumber &&
         IsStreamIncluded(change.StreamID) && m_rights->MayReadChangeItem(change.StreamID, item);
}

// ---- issue types and issues ------------------------------------------------------------------

bool CContext::GetFirstIssueType(VDB::TIssueTypeRecord& type) {
  // Replaces the bare view id from the constructor by the whole record, whose FilterTypes the next
  // method needs. A view that does not exist is replaced by a blank record. This has to run before
  // GetFirstIssue, which reads the view's filter.
  m_issueTypePosition = 0;
  if (m_issueView.ID != 0) {
    VDB::CIterator views(GetRepository().GetIssueViewTable(), VDB::CIssueViewTable::kIndexID);
    VDB::TIssueViewRecord view;
    view.ID = m_issueView.ID;
    if (views.GetEqual(view))
      m_issueView = view;
    else
      m_issueView = VDB::TIssueViewRecord();
  }
  return GetNextIssueType(type);
}

// The types come from the view's filter when there is one, else from the issues that were added.
// Ids without a type record are skipped. The type found becomes the parent of the fields, actions,
// states and issues.
bool CContext::GetNextIssueType(VDB::TIssueTypeRecord& type) {
  const CArray<std::uint32_t>& ids = m_issueView.ID != 0 ? m_issueView.FilterTypes : m_issueTypeIds;
  while (m_issueTypePosition < ids.GetCount()) {
    type = VDB::TIssueTypeRecord();
    type.ID = ids[m_issueTypePosition++];
    if (m_issueTypeIterator.GetEqual(type)) {
      m_issueType = type;
      return true;
    }
  }
  return false;
}

bool CContext::GetFirstIssueField(VDB::TIssueFieldRecord& field) {
  // Field definitions are needed for the details of a type and also when issues are written with
  // their field values, so either flag opens the walk.
  if (!HasFlag(ExportFlag::kIssueTypeDetails) && !HasFlag(ExportFlag::kIssueFields)) return false;
  field = VDB::TIssueFieldRecord();
  field.Type = m_issueType.ID;
  m_issueFieldIterator.SetKeyFilter(field, 1, VDB::KeyFilterMode::Prefix);
  return m_issueFieldIterator.GetFirst(field);
}

// Tests no flag, so it may be called just after GetFirstIssueField has succeeded; before that the
// iterator has no filter for this type. The actions work the same way.
bool CContext::GetNextIssueField(VDB::TIssueFieldRecord& field) {
  return m_issueFieldIterator.GetNext(field);
}

bool CContext::GetFirstIssueAction(VDB::TIssueActionRecord& action) {
  if (!HasFlag(ExportFlag::kIssueTypeDetails) && !HasFlag(ExportFlag::kIssueHistory)) return false;
  action = VDB::TIssueActionRecord();
  action.Type = m_issueType.ID;
  m_issueActionIterator.SetKeyFilter(action, 1, VDB::KeyFilterMode::Prefix);
  return m_issueActionIterator.GetFirst(action);
}

bool CContext::GetNextIssueAction(VDB::TIssueActionRecord& action) {
  return m_issueActionIterator.GetNext(action);
}

// Unlike fields and actions, states are handed out whatever the flags are.
bool CContext::GetFirstIssueState(VDB::TIssueStateRecord& state) {
  state = VDB::TIssueStateRecord();
  state.IssueTypeID = m_issueType.ID;
  m_issueStateIterator.SetKeyFilter(state, 1, VDB::KeyFilterMode::Prefix);
  return m_issueStateIterator.GetFirst(state);
}

bool CContext::GetNextIssueState(VDB::TIssueStateRecord& state) {
  return m_issueStateIterator.GetNext(state);
}

// With a view the type's condition picks the issues: on the key range it gives when it gives
// one (the walk ends past its upper bound), else over the whole table.
bool CContext::GetFirstIssue(VDB::TIssueRecord& issue) {
  m_issuePosition = 0;
  if (m_issueView.ID == 0) return GetNextIssue(issue);
  // The condition reads its values through m_issueBag, which was made over m_issue. The view walk
  // therefore loads records into m_issue and copies a match to the caller; loading into the
  // caller's record would leave the condition looking at old values.
  m_condition = VCE::IExpression::CreateFromText(VDB::GetFilter(m_issueView, m_issueType.ID),
                                                 m_issueBag.get());
  // No condition for this type means no issues, not all of them.
  if (m_condition == nullptr) return false;
  m_conditionRanged = m_condition->PrepareKeyRange();
  m_issueIterator.Open(GetRepository().GetIssueTable(),
                       m_conditionRanged ? static_cast<std::int32_t>(m_condition->GetIndex())
                                         : VDB::CIssueTable::kIndexID);
  m_issue = VDB::TIssueRecord();
  if (m_conditionRanged) {
    // The lower bound goes into m_issue, which is then handed to SetKeyFilter as the starting key.
    // That is why the record is cleared before and the filter is set after. If the range were 100
    // to 200, the walk would start at 100 and go upward.
    m_condition->SetLowerBound();
    m_issueIterator.SetKeyFilter(m_issue, static_cast<std::int32_t>(m_condition->GetKeyCount()),
                                 VDB::KeyFilterMode::Upward);
  }
  return NextIssueOfView(m_issueIterator.GetFirst(m_issue), issue);
}

bool CContext::NextIssueOfView(bool found, VDB::TIssueRecord& issue) {
  for (; found; found = m_issueIterator.GetNext(m_issue)) {
    // The filter has no upper end, so the range is closed here. The test comes before GetBool,
    // because a record past the bound ends the walk while one that merely fails the condition is
    // skipped.
    if (m_conditionRanged && m_condition->IsPastUpperBound()) break;
    if (m_condition->GetBool()) {
      issue = m_issue;
      return true;
    }
  }
  // Dropping the condition also marks the end: GetNextIssue returns false as long as it is null.
  m_condition.reset();
  return false;
}

bool CContext::GetNextIssue(VDB::TIssueRecord& issue) {
  if (m_issueView.ID != 0)
    return m_condition != nullptr && NextIssueOfView(m_issueIterator.GetNext(m_issue), issue);
  const CArray<std::uint32_t>& ids = GetIssueIds(m_issueType.ID);
  // At the start of a list the iterator is put on the id index, which the lookups by id below
  // need. Later calls find the position above 0 and keep it open.
  if (m_issuePosition == 0)
    m_issueIterator.Open(GetRepository().GetIssueTable(), VDB::CIssueTable::kIndexID);
  while (m_issuePosition < ids.GetCount()) {
    m_issue = VDB::TIssueRecord();
    m_issue.ID = ids[m_issuePosition++];
    if (m_issueIterator.GetEqual(m_issue)) {
      issue = m_issue;
      return true;
    }
  }
  return false;
}

// Looks up the current issue's value for the field, using the field id as a 16-bit property key.
// The text is cleared first so that nothing remains from the field before, and absent or empty
// values are passed over.
bool CContext::NextFieldValue(bool found, VDB::TIssueFieldRecord& field, std::string& text) {
  for (; found; found = m_fieldValueIterator.GetNext(field)) {
    text.clear();
    if (m_issue.FieldValues.GetString(static_cast<std::uint16_t>(field.ID), text) && !text.empty())
      return true;
  }
  return false;
}

bool CContext::GetFirstFieldValue(VDB::TIssueFieldRecord& field, std::string& text) {
  if (!HasFlag(ExportFlag::kIssueFields)) return false;
  field = VDB::TIssueFieldRecord();
  // Goes by the issue's own type, and through an iterator separate from that of
  // GetFirstIssueField, so writing values does not disturb a walk over the definitions.
  field.Type = m_issue.Type;
  m_fieldValueIterator.SetKeyFilter(field, 1, VDB::KeyFilterMode::Prefix);
  return NextFieldValue(m_fieldValueIterator.GetFirst(field), field, text);
}

bool CContext::GetNextFieldValue(VDB::TIssueFieldRecord& field, std::string& text) {
  return NextFieldValue(m_fieldValueIterator.GetNext(field), field, text);
}

bool CContext::NextIssueHistory(bool found, VDB::TIssueHistoryRecord& entry) {
  for (; found; found = m_issueHistoryIterator.GetNext(entry)) {
    const CTimeWindow::EPlace place = m_window.Place(entry.TimeStamp);
    if (place == CTimeWindow::EPlace::kInside) return true;
    // Ending at the first entry after the window relies on an issue's entries coming in order of
    // time; entries before the window are just skipped.
    if (place == CTimeWindow::EPlace::kAfter) break;
  }
  return false;
}

bool CContext::GetFirstIssueHistory(VDB::TIssueHistoryRecord& entry) {
  if (!HasFlag(ExportFlag::kIssueHistory)) return false;
  entry = VDB::TIssueHistoryRecord();
  entry.IssueID = m_issue.ID;
  m_issueHistoryIterator.SetKeyFilter(entry, 1, VDB::KeyFilterMode::Prefix);
  return NextIssueHistory(m_issueHistoryIterator.GetFirst(entry), entry);
}

bool CContext::GetNextIssueHistory(VDB::TIssueHistoryRecord& entry) {
  return NextIssueHistory(m_issueHistoryIterator.GetNext(entry), entry);
}

// ---- revisions in the current stream ---------------------------------------------------------

namespace {

// The revisions of one owner (file or folder) after another: `more` says whether the current
// owner's list goes on; otherwise the walk moves to the next owner that has any, positioned by
// `first`. `started` is false before the first owner and after the last.
template <typename Owner, typename Revision, typename First>
bool WalkRevisions(bool more, bool& started, CIdWalk& owners, Owner& owner, Revision& revision,
                   First first) {
  // With files 3, 5 and 8, where 5 has no revisions in the stream, the end of 3's list moves to 5,
  // `first` fails, and the loop goes on to 8 without the caller noticing.
  while (!more) {
    // The first owner was already fetched by the caller, so it is used as it is; advancing here
    // would lose its revisions.
    if (!started) {
      started = true;
    } else if (!owners.Next(owner)) {
      started = false;
      return false;
    }
    more = first(owner, revision);
  }
  return true;
}

}  // namespace

bool CContext::NextFileRevOfFile(bool more, VDB::TFileRevRecord& revision) {
  return WalkRevisions(more, m_revisionWalkStarted, m_fileWalk, m_file, revision,
                       [this](const VDB::TFileRecord& file, VDB::TFileRevRecord& first) {
                         first = VDB::TFileRevRecord();
                         first.ID = file.ID;
                         first.StreamID = GetCurrentStream().ID;
                         // Two key fields, the file and the stream, are held fixed, which leaves
                         // this file's revisions in the current stream.
                         m_fileRevIterator.SetKeyFilter(first, 2, VDB::KeyFilterMode::Prefix);
                         return m_fileRevIterator.GetFirst(first);
                       });
}

bool CContext::GetFirstFileRev(VDB::TFileRevRecord& revision) {
  // Cleared before the first file is looked for, so that GetNextFileRev returns false when there
  // are no files. The folder revisions use the same variable, so one walk has to be finished
  // before the other begins.
  m_revisionWalkStarted = false;
  if (!GetFirstFile(m_file)) return false;
  return NextFileRevOfFile(false, revision);
}

bool CContext::GetNextFileRev(VDB::TFileRevRecord& revision) {
  // The test stands before GetNext, so after the last file the iterator is not moved again.
  return m_revisionWalkStarted && NextFileRevOfFile(m_fileRevIterator.GetNext(revision), revision);
}

bool CContext::NextFolderRevOfFolder(bool more, VDB::TFolderRevRecord& revision) {
  if (!WalkRevisions(more, m_revisionWalkStarted, m_folderWalk, m_folder, revision,
                     [this](const VDB::TFolderRecord& folder, VDB::TFolderRevRecord& first) {
                       first = VDB::TFolderRevRecord();
                       first.ID = folder.ID;
                       first.Stream = GetCurrentStream().ID;
                       m_folderRevIterator.SetKeyFilter(first, 2, VDB::KeyFilterMode::Prefix);
                       return m_folderRevIterator.GetFirst(first);
                     }))
    return false;
  // Kept because the child folder and child file walks read their listings from this copy. They
  // always belong to the folder revision returned last.
  m_folderRev = revision;
  return true;
}

bool CContext::GetFirstFolderRev(VDB::TFolderRevRecord& revision) {
  m_revisionWalkStarted = false;
  if (!GetFirstFolder(m_folder)) return false;
  return NextFolderRevOfFolder(false, revision);
}

bool CContext::GetNextFolderRev(VDB::TFolderRevRecord& revision) {
  return m_revisionWalkStarted &&
         NextFolderRevOfFolder(m_folderRevIterator.GetNext(revision), revision);
}

namespace {

// The next entry of a listing from a 1-based position (0: ended).
bool NextListed(VCM::CDirectoryData& listing, std::uint32_t& position, std::uint32_t& id) {
  // The listing yields a name with the id; the name is not needed here and is dropped. GetNext
  // moves the position on, and the test for 0 keeps an ended or empty listing from being read.
  std::string name;
  return position != 0 && listing.GetNext(position, name, id);
}

}  // namespace

bool CContext::GetFirstChildFolder(std::uint32_t& folderId) {
  if (!HasFlag(ExportFlag::kAllFolders)) return false;
  // Child folders and child files share m_childPosition, so one listing has to be finished before
  // the other is started.
  m_childPosition = m_folderRev.SubFolders.GetFirst();
  return NextListed(m_folderRev.SubFolders, m_childPosition, folderId);
}

bool CContext::GetNextChildFolder(std::uint32_t& folderId) {
  return HasFlag(ExportFlag::kAllFolders) &&
         NextListed(m_folderRev.SubFolders, m_childPosition, folderId);
}

bool CContext::GetFirstChildFile(std::uint32_t& fileId) {
  if (!HasFlag(ExportFlag::kAllFiles)) return false;
  m_childPosition = m_folderRev.Files.GetFirst();
  return NextListed(m_folderRev.Files, m_childPosition, fileId);
}

bool CContext::GetNextChildFile(std::uint32_t& fileId) {
  return HasFlag(ExportFlag::kAllFiles) && NextListed(m_folderRev.Files, m_childPosition, fileId);
}

// ---- file types and events -------------------------------------------------------------------

bool CContext::GetFirstFileType(VDB::TMIMERecord& type) {
  // First and Next both test the flag before the iterator is touched, so a caller may start the
  // walk without checking. The events below do the same.
  return HasFlag(ExportFlag::kFileTypes) && m_fileTypeIterator.GetFirst(type);
}

bool CContext::GetNextFileType(VDB::TMIMERecord& type) {
  return HasFlag(ExportFlag::kFileTypes) && m_fileTypeIterator.GetNext(type);
}

bool CContext::GetFirstEvent(VDB::TEventRecord& event) {
  return HasFlag(ExportFlag::kEvents) && m_eventIterator.GetFirst(event);
}

bool CContext::GetNextEvent(VDB::TEventRecord& event) {
  return HasFlag(ExportFlag::kEvents) && m_eventIterator.GetNext(event);
}

}  // namespace KORVAN::VSX
