// CUpdateState: the changesets of the stream after the workspace's change, with their cross
// references, change items and content.
//
// A changeset travels as: its cross references (36, 37), its header (1), one message 2 per
// change item (content items followed by 3, 14..., 4), and message 5. A changeset whose items
// are all refused or filtered sends nothing at all.
//
//   MESSAGE  BODY
//   36       u32 linked change, u32 change it is linked from (0: the changeset itself), u32 its
//            stream, string its ChangeID, u8 fully merged
//   37       u32 issue, string Ref, u32 change linked to the issue, u8 merged flag of the level
//   1        string ChangeID, u32 RefNo, u32 ClientID, u32 MappingID, u32 NextItem, date
//            Timestamp, string Description, string Client, u8 own change, u8 stream creation
//   2        u32 Item, u32 Options, u16 Type, u32 FolderID, u32 FileID, u32 property 1, u32
//            property 2, path Path, path RenamePath, u8 property 0, u8 own change; FileAdd and
//            FileEdit also date Timestamp, sha1 RevHash, string MIMEType, integrations of the
//            revision the item made
//   3        u8 0 full text, 1 forward delta                content follows
//   14       u16 n, n bytes (n <= 16384)                     content
//   4        -                                               end of the change item
//   40       u32 file, u32 revision, u32 stream, u32         legacy-acknowledge clients: the
//            revision, u32 ChangeRef, u8 1                   item's revision on offer
//   5        -                                               end of the changeset
//
// Own change: a changeset submitted from this very workspace. Its file items carry no content
// (the workspace holds it already).

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/update/CUpdateState.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/CSight.h"
#include "streams/CReadStream.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO {

namespace {

// Change item types.
constexpr std::uint16_t kPropIdentity = 12;
constexpr std::uint16_t kPropNeverOwn = 13;
// Properties of a change item.
constexpr std::uint16_t kItemPropFlag = 0;
constexpr std::uint16_t kItemPropValue = 1;

std::uint32_t UIntProperty(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  return props.GetUInt32(id, value) ? value : 0;
}

}  // namespace

bool CUpdateState::IsOwnChange(const VDB::TChangeRecord& change) const {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (change.Props.FindProperty(kPropNeverOwn, value, length) && length >= 1 && value[0] != 0)
    return false;
  VCM::TIdentity identity;
  if (change.Props.FindProperty(kPropIdentity, value, length) && length == VCM::TIdentity::kLength)
    identity = VCM::TIdentity(value);
  if (identity.IsNull() || m_workspace.IsNull())
    return !m_fullTree && change.ClientID == m_view.GetClientID() &&
           change.MappingID == m_mappingId;
  if (m_fullTree) return false;
  return identity == m_workspace;
}

void CUpdateState::ChangesetScanStep() {
  try {
    VDB::TChangeRecord change;
    change.StreamID = m_streamId;
    change.RefNo = m_currentChange + 1;
    for (bool found = m_changes.GetEqual(change, false, true);
         found && change.StreamID == m_streamId && change.RefNo <= m_targetChange;
         found = m_changes.GetNext(change)) {
      UpdateWorkItem set;
      set.Kind = UpdateWorkItem::kChangeset;
      set.ChangeRef = change.RefNo;
      set.ChangeID = change.ID;
      set.OwnChange = IsOwnChange(change);
      set.RemainingItems = static_cast<std::int32_t>(change.NextItem);
      m_queue.push_back(std::move(set));
      UpdateWorkItem end;
      end.Kind = UpdateWorkItem::kChangesetEnd;
      end.ChangeRef = change.RefNo;
      m_queue.push_back(std::move(end));
      m_outstanding += static_cast<std::int32_t>(change.NextItem) + 1;
      m_outstanding += 1;
    }
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0127, exception.GetMessageText());
  }
}

void CUpdateState::ChangesetStep() {
  UpdateWorkItem& item = *m_current;
  if (item.NextItem == 0 && m_pending == nullptr) {
    try {
      m_headerSent = false;
      m_folderCacheValid = false;
      m_change.StreamID = m_streamId;
      m_change.RefNo = item.ChangeRef;
      if (!m_changes.GetEqual(m_change) || m_change.StreamID != m_streamId ||
          m_change.RefNo != item.ChangeRef) {
        // Gone since the scan: nothing to announce; its steps no longer count.
        m_outstanding -= std::max(item.RemainingItems, 0) + 1;
        FinishItem();
        return;
      }
      m_output = VCM::CBuffer();
      m_output.WriteString(m_change.ChangeID);
      m_output.WriteUInt32(m_change.RefNo);
      m_output.WriteUInt32(m_change.ClientID);
      m_output.WriteUInt32(m_change.MappingID);
      m_output.WriteUInt32(m_change.NextItem);
      VCM::WriteDateTimeToBuffer(m_change.Timestamp, m_output);
      m_output.WriteString(m_change.Description);
      m_output.WriteString(m_change.Client);
      m_output.WriteUInt8(item.OwnChange ? 1 : 0);
      m_output.WriteUInt8(m_change.RefNo == m_stream.GetCreateChangeRefNo() ? 1 : 0);
      m_outstanding -= 1;
      m_item.ChangeID = m_change.ID;
      m_item.Item = 0;
      if (m_items.GetEqual(m_item, false, true) && m_item.ChangeID == m_change.ID) {
        item.NextItem = m_item.Item;
        return;
      }
      SendHeaderWithLinks();
      FinishItem();
    } catch (const EBaseException& exception) {
      Fail(VSM::Event::E0119, exception.GetMessageText());
    }
    return;
  }
  try {
    if (m_pending != nullptr) {
      const PendingResult result = SendPendingContent(VSM::Event::W0101, false);
      if (result != PendingResult::kEnded) return;
      SendEmpty(UpdateMessage::kChangeItemEnd);
      NextChangeItem();
      return;
    }
    m_item.ChangeID = item.ChangeID;
    m_item.Item = item.NextItem;
    if (!m_items.GetEqual(m_item) || m_item.ChangeID != item.ChangeID ||
        m_item.Item != item.NextItem) {
      NextChangeItem();
      return;
    }
    SendChangeItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0120, exception.GetMessageText());
  }
}

void CUpdateState::NextChangeItem() {
  UpdateWorkItem& item = *m_current;
  m_item.ChangeID = item.ChangeID;
  m_item.Item = item.NextItem + 1;
  if (m_items.GetEqual(m_item, false, true) && m_item.ChangeID == item.ChangeID) {
    item.NextItem = m_item.Item;
    item.RemainingItems -= 1;
    m_outstanding -= 1;
    return;
  }
  if (item.RemainingItems > 0) m_outstanding -= item.RemainingItems;
  FinishItem();
}

void CUpdateState::SendChangeItem() {
  const UpdateWorkItem& work = *m_current;
  VDB::TChangeItemRecord& item = m_item;
  const bool fileItem = item.Type == SubmitItem::kFileAdded ||
                        item.Type == SubmitItem::kFileEdited ||
                        item.Type == SubmitItem::kFileDeleted;
  if (!(fileItem ? MayReadChangeFile(item) : MayReadChangeFolder(item))) {
    NextChangeItem();
    return;
  }
  if (PathMode(item.Path) != 0) {
    // Moved in from outside the requested paths: a new file there.
    if (item.RenamePath.GetCount() == 0 || PathMode(item.RenamePath) != 0) {
      NextChangeItem();
      return;
    }
    item.Type = SubmitItem::kFileAdded;
    item.Path = item.RenamePath;
    item.RenamePath.Clear();
  } else if (item.RenamePath.GetCount() != 0 && PathMode(item.RenamePath) != 0) {
    // Moved out of them: gone from the workspace's view.
    item.Type = SubmitItem::kFileDeleted;
    item.RenamePath.Clear();
  }
  if (!m_headerSent) SendHeaderWithLinks();

  const std::uint32_t created = item.GetUIntProp2();
  VCM::CBuffer message;
  message.WriteUInt32(item.Item);
  message.WriteUInt32(item.Options);
  message.WriteUInt16(item.Type);
  message.WriteUInt32(item.FolderID);
  message.WriteUInt32(item.FileID);
  message.WriteUInt32(UIntProperty(item.Props, kItemPropValue));
  message.WriteUInt32(created);
  message.WriteFilePath(item.Path);
  message.WriteFilePath(item.RenamePath);
  const std::uint8_t* flag = nullptr;
  std::uint16_t flagLength = 0;
  message.WriteUInt8(item.Props.FindProperty(kItemPropFlag, flag, flagLength) && flagLength >= 1 &&
                             flag[0] != 0
                         ? 1
                         : 0);
  message.WriteUInt8(work.OwnChange ? 1 : 0);
  if (item.Type != SubmitItem::kFileAdded && item.Type != SubmitItem::kFileEdited) {
    Send(UpdateMessage::kChangeItem, message);
    SendEmpty(UpdateMessage::kChangeItemEnd);
    NextChangeItem();
    return;
  }

  const bool add = item.Type == SubmitItem::kFileAdded;
  const std::uint32_t fileId = item.FileID;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (!ReadFile(fileId, m_file)) {
    Fail(add ? VSM::Event::W0102 : VSM::Event::W0106, std::to_string(fileId));
    return;
  }
  if (m_file.FindStreamHead(m_stream, headStream, headRevision) < 0) {
    Fail(add ? VSM::Event::W0103 : VSM::Event::W0107, std::to_string(fileId));
    return;
  }
  const std::uint32_t number = headStream == m_streamId ? created : headRevision;
  if (!ReadFileRev(fileId, headStream, number, m_fileRev)) {
    Fail(add ? VSM::Event::W0104 : VSM::Event::W0108, std::to_string(fileId),
         std::to_string(number));
    return;
  }
  VCM::WriteDateTimeToBuffer(m_fileRev.Timestamp, message);
  message.WriteSHA1(m_fileRev.RevHash);
  message.WriteString(m_fileRev.MIMEType);
  message.WriteIntegrations(m_fileRev.Integrations);
  Send(UpdateMessage::kChangeItem, message);

  if (m_fullTree || m_metadataOnly) {
    SendEmpty(UpdateMessage::kChangeItemEnd);
    NextChangeItem();
    return;
  }
  if (work.OwnChange) {
    NextChangeItem();
    return;
  }
  if (m_legacyAcknowledge) {
    SendEmpty(UpdateMessage::kChangeItemEnd);
    VCM::CBuffer offer;
    offer.WriteUInt32(fileId);
    offer.WriteUInt32(m_fileRev.Revision);
    offer.WriteUInt32(m_fileRev.StreamID);
    offer.WriteUInt32(m_fileRev.Revision);
    offer.WriteUInt32(m_fileRev.ChangeRef);
    offer.WriteUInt8(1);
    Send(UpdateMessage::kRevisionOffer, offer);
    NextChangeItem();
    return;
  }
  std::uint8_t form = 0;
  if (!add) {
    m_pending = OpenDelta(m_fileRev, true);
    if (m_pending != nullptr) {
      m_pendingKind = 2;
      form = 1;
    }
  }
  if (m_pending == nullptr) {
    m_pending = OpenFullText(m_file, created, m_expectedHash);
    if (m_pending == nullptr) {
      Fail(add ? VSM::Event::W0105 : VSM::Event::W0289, std::to_string(fileId),
           std::to_string(created));
      return;
    }
    m_pendingKind = 0;
  }
  VCM::CBuffer follows;
  follows.WriteUInt8(form);
  Send(UpdateMessage::kContentFollows, follows);
}

void CUpdateState::ChangesetEndStep() {
  try {
    if (m_headerSent) SendEmpty(UpdateMessage::kChangesetEnd);
    m_headerSent = false;
    FinishItem();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0121, exception.GetMessageText());
  }
}

// ---- cross references -----------------------------------------------------------------------

void CUpdateState::SendHeaderWithLinks() {
  std::vector<std::uint32_t> visited{m_streamId};
  CSight sight(m_view);
  SendLinks(m_change.ID, 0, true, visited, true, sight);
  Send(UpdateMessage::kChangeset, m_output);
  m_headerSent = true;
}

void CUpdateState::SendLinks(std::uint32_t changeId, std::uint32_t parentId, bool parentMerged,
                             std::vector<std::uint32_t>& visited, bool top, CSight& sight) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator links(repository.GetChangeXRefTable(), VDB::CChangeXRefTable::kIndexChangeLink);
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexID);
  // The rows are read first: the walk below goes down into the linked changes' own rows.
  std::vector<VDB::TChangeXRefRecord> rows;
  VDB::TChangeXRefRecord row;
  row.ChangeID = changeId;
  for (bool found = links.GetEqual(row, false, true); found && row.ChangeID == changeId;
       found = links.GetNext(row))
    rows.push_back(row);
  links.Close();
  for (const VDB::TChangeXRefRecord& link : rows) {
    VDB::TChangeRecord linked;
    linked.ID = link.LinkChangeID;
    // A change of a stream the user may not see is left out, and what it merged with it.
    if (!changes.GetEqual(linked) || linked.ID != link.LinkChangeID ||
        std::find(visited.begin(), visited.end(), linked.StreamID) != visited.end() ||
        !sight.MaySeeStream(linked.StreamID))
      continue;
    std::uint32_t fileChanges = 0;
    bool merged = top || parentMerged;
    if (merged && linked.Props.GetUInt32(CSubmitSequence::kChangePropFileItemCount, fileChanges) &&
        link.IntegFileChanges < fileChanges)
      merged = false;
    VCM::CBuffer message;
    message.WriteUInt32(linked.ID);
    message.WriteUInt32(parentId);
    message.WriteUInt32(linked.StreamID);
    message.WriteString(linked.ChangeID);
    message.WriteUInt8(merged ? 1 : 0);
    Send(UpdateMessage::kChangeLink, message);
    visited.push_back(linked.StreamID);
    SendLinks(linked.ID, linked.ID, merged, visited, false, sight);
    visited.pop_back();
  }

  VDB::CIterator issueLinks(repository.GetIssueXRefTable(),
                            VDB::CIssueXRefTable::kIndexChangeIDIssueID);
  VDB::CIterator issues(repository.GetIssueTable(), VDB::CIssueTable::kIndexID);
  VDB::TIssueXRefRecord issueLink;
  issueLink.ChangeID = changeId;
  for (bool found = issueLinks.GetEqual(issueLink, false, true);
       found && issueLink.ChangeID == changeId; found = issueLinks.GetNext(issueLink)) {
    VDB::TIssueRecord issue;
    issue.ID = issueLink.IssueID;
    if (!issues.GetEqual(issue) || issue.ID != issueLink.IssueID) continue;
    VCM::CBuffer message;
    message.WriteUInt32(issue.ID);
    message.WriteString(issue.Ref);
    message.WriteUInt32(changeId);
    message.WriteUInt8(top || parentMerged ? 1 : 0);
    Send(UpdateMessage::kIssueLink, message);
  }
}

// ---- permissions of change items ------------------------------------------------------------

bool CUpdateState::FolderAccessAt(const VCM::CFilePath& path, bool pathNamesFolder,
                                  std::uint32_t& rights) {
  if (m_folderCacheValid && path.IsSameFolder(m_folderCachePath) && !pathNamesFolder) {
    rights = m_folderCacheRights;
    return m_folderCacheFound;
  }
  TAccessList access;
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  const std::uint32_t found = m_view.GetFolderRevision(
      m_folders, m_folderRevs, folder, revision, path, m_streamId, m_change.RefNo, pathNamesFolder,
      false, false, false, &access, m_folderPermissions);
  rights = found != 0 ? GetAccessRights(m_view.GetUser(), access, m_stream) : 0;
  if (!pathNamesFolder) {
    m_folderCacheValid = true;
    m_folderCachePath = path;
    m_folderCacheFound = found != 0;
    m_folderCacheRights = rights;
  }
  return found != 0;
}

bool CUpdateState::MayReadChangeFile(const VDB::TChangeItemRecord& item) {
  if (!m_readableFolders.empty()) {
    std::uint32_t rights = 0;
    if (FolderAccessAt(item.Path, false, rights) && (rights & CReposView::kReadRight) == 0)
      return false;
  }
  return IsReadable(m_readableFiles, item.FileID);
}

bool CUpdateState::MayReadChangeFolder(const VDB::TChangeItemRecord& item) {
  if (m_readableFolders.empty()) return true;
  std::uint32_t rights = 0;
  if (!FolderAccessAt(item.Path, true, rights)) return true;
  return (rights & CReposView::kReadRight) != 0;
}

}  // namespace KORVAN::VSO
