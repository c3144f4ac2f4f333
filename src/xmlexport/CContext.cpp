#include "xmlexport/CContext.h"

#include <algorithm>
#include <utility>

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "serverobjects/CReposView.h"
#include "vdb/tables/IssueTables.h"
#include "xmlexport/CMergedChangesIdentifier.h"
#include "xmlexport/ExportOptions.h"

namespace KORVAN::VSX {

namespace {

// Bit 0 of a user record's nAccess: the record is a group.
constexpr std::uint32_t kUserGroupBit = 0x1;

}  // namespace

CContext::CContext(VSO::CReposView& view, std::string schemaLocation, std::uint32_t issueViewId,
                   std::uint32_t flags, const VCM::CPropertyList& options)
    : m_view(view),
      m_schemaLocation(std::move(schemaLocation)),
      m_issueViewId((flags & ExportFlag::kIssueView) != 0 ? issueViewId : 0),
      m_flags(flags),
      m_options(options),
      m_window(CTimeWindow::FromOptions(options)),
      m_streamChangeIterator(GetRepository().GetChangeTable(),
                             VDB::CChangeTable::kIndexStreamRefNo),
      m_changeNumberIterator(GetRepository().GetChangeTable(), VDB::CChangeTable::kIndexRefNo),
      m_fileWalk(GetRepository().GetFileTable()),
      m_folderWalk(GetRepository().GetFolderTable()),
      m_clientWalk(GetRepository().GetClientIdentityTable()),
      m_userWalk(view.GetApplication().GetUserTable()),
      m_policySetIterator(view.GetApplication().GetPolicySetTable(), 0) {
  SelectStreams();
  if (HasFlag(ExportFlag::kMergedChanges)) IdentifyMergedChanges();
}

CContext::~CContext() = default;

VSM::CRepository& CContext::GetRepository() const { return m_view.GetRepository(); }

// ---- streams ---------------------------------------------------------------------------------

void CContext::SelectStreams() {
  VSM::CRepository& repository = GetRepository();
  VDB::TStreamRecord stream;
  if (const std::uint32_t only = ReadOption(m_options, ExportOption::kStream); only != 0) {
    if (repository.FindStream(only, stream) && stream.IsFolder == 0) m_streams.Add(stream);
    return;
  }
  for (std::uint32_t cursor = repository.LoadStreamCache(); cursor != 0;) {
    repository.GetNextCachedStream(cursor, stream);
    if (stream.IsFolder == 0) m_streams.Add(stream);
  }
}

bool CContext::IsStreamIncluded(std::uint32_t streamId) const {
  return std::any_of(m_streams.begin(), m_streams.end(),
                     [streamId](const VDB::TStreamRecord& s) { return s.ID == streamId; });
}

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

  m_streams.RemoveAll();
  VDB::CIterator streams(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
  for (std::uint32_t streamId : identifier.GetStreamIDs()) {
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (!IsStreamIncluded(streamId) && streams.GetEqual(stream)) m_streams.Add(stream);
  }
  for (std::uint32_t changeNumber : identifier.GetChangeNumbers()) AddChange(changeNumber);
  if (!HasFlag(ExportFlag::kMergedIssues)) return;
  VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID);
  for (std::uint32_t issueId : identifier.GetIssueIDs()) {
    VDB::TIssueRecord issue;
    issue.ID = issueId;
    if (issues.GetEqual(issue)) AddIssue(issue.Type, issue.ID);
  }
}

// ---- changes ---------------------------------------------------------------------------------

bool CContext::IsAllChangesMode() const {
  return HasFlag(ExportFlag::kChangesets) && !HasFlag(ExportFlag::kMergedChanges) &&
         m_issueViewId == 0;
}

bool CContext::AddChange(std::uint32_t changeNumber) {
  if (!HasFlag(ExportFlag::kChangesets)) return false;
  VDB::TChangeRecord change;
  change.RefNo = changeNumber;
  if (!m_changeNumberIterator.GetEqual(change) || !IsStreamIncluded(change.StreamID) ||
      !m_window.Contains(change.Timestamp))
    return false;
  if (IsAllChangesMode()) return true;
  CArray<std::uint32_t>& listed = m_changeMap[change.StreamID];
  if (!listed.Contains(changeNumber)) listed.Add(changeNumber);
  return true;
}

bool CContext::TakeChange(VDB::TChangeRecord& change) {
  m_changeId = change.ID;
  m_changeNumber = change.RefNo;
  m_changesEnded = false;
  return true;
}

bool CContext::GetFirstChange(VDB::TChangeRecord& change) {
  const std::uint32_t streamId = GetCurrentStream().ID;
  m_changeId = 0;
  m_changeNumber = 0;
  m_changesEnded = true;
  if (IsAllChangesMode()) {
    change.StreamID = streamId;
    change.RefNo = 0;
    m_streamChangeIterator.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
    if (!m_streamChangeIterator.GetFirst(change)) return false;
    for (;;) {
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
    m_changesEnded = true;
    return false;
  }
  const std::uint32_t streamId = GetCurrentStream().ID;
  while (m_listedPosition < m_listedChanges.GetCount()) {
    change.StreamID = streamId;
    change.RefNo = m_listedChanges[m_listedPosition++];
    if (m_streamChangeIterator.GetEqual(change)) return TakeChange(change);
  }
  return false;
}

// ---- issue map -------------------------------------------------------------------------------

void CContext::AddIssue(std::uint32_t typeId, std::uint32_t issueId) {
  auto [entry, added] = m_issueMap.try_emplace(typeId);
  if (added) m_issueTypeIds.Add(typeId);
  if (!entry->second.Contains(issueId)) entry->second.Add(issueId);
}

const CArray<std::uint32_t>& CContext::GetIssueIds(std::uint32_t typeId) const {
  static const CArray<std::uint32_t> kNone;
  const auto entry = m_issueMap.find(typeId);
  return entry == m_issueMap.end() ? kNone : entry->second;
}

// ---- referenced ids --------------------------------------------------------------------------

void CContext::AddClient(std::uint32_t clientId) {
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
  if (HasFlag(ExportFlag::kUsersInFull)) {
    VDB::CIterator users(m_view.GetApplication().GetUserTable(), VDB::CUserTable::kIndexID);
    VDB::TUserRecord record;
    for (bool more = users.GetFirst(record); more; more = users.GetNext(record))
      m_users.Add(record.ID);
  }
  m_userWalk.Start(false, m_users);
  return GetNextUser(user);
}

bool CContext::GetFirstGroup(VDB::TUserRecord& group) {
  m_userWalk.Start(false, m_users);
  return GetNextGroup(group);
}

bool CContext::NextReferencedUser(bool groups, VDB::TUserRecord& record) {
  std::uint32_t id = 0;
  while (m_userWalk.NextId(id)) {
    record = VDB::TUserRecord();
    record.ID = id;
    if (!m_userWalk.Find(record)) {
      if (groups) continue;
      record.ID = id;
      record.UserName = kDeletedUserName;
      return true;
    }
    if (((record.nAccess & kUserGroupBit) != 0) == groups) return true;
  }
  return false;
}

// ---- policy sets and policies ---------------------------------------------------------------

bool CContext::TakePolicySet(bool found, VDB::TPolicySetRecord& set) {
  const std::uint32_t repository = GetRepository().GetRecord().ID;
  for (; found; found = m_policySetIterator.GetNext(set)) {
    if ((set.Repos != 0 && set.Repos != repository) || !IsStreamIncluded(set.Stream)) continue;
    m_policySet = set;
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

bool CContext::GetNextPolicy(const VSM::TPolicyTableRow*& row, std::int32_t& index) {
  if (!HasFlag(ExportFlag::kPolicies) || m_policyRow >= kPolicyRowCount) return false;
  index = m_policyRow++;
  row = &VSM::PolicyTable[index];
  return true;
}

}  // namespace KORVAN::VSX
