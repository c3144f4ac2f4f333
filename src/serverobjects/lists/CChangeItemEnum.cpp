/*
 * Reads change items and file revisions from the repository tables and sends them to the client,
 * one entry message per row, closed by an end message. The change item lists test the stream
 * first, then leave out rows the user may not read before those rows count towards the maximum;
 * the revision list tests the file as a whole. Lists that return a bool send nothing when they
 * return false, while the void ones send begin and end even if there is nothing between them.
 * Iterators and records are locals of each call, so one list leaves no cursor behind for the next.
 */
#include "serverobjects/lists/CChangeItemEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/DateTime.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {
namespace {

// Message ids shared by both classes below. The entry id is the same for change items and file
// revisions though their layouts differ, so the reader must know which target sent it.
constexpr std::uint16_t kListBegin = 0;
constexpr std::uint16_t kEntry = 1;
constexpr std::uint16_t kListEnd = 2;
// Change item property 1 (u32), sent beside the revision the item made.
constexpr std::uint16_t kItemProperty1 = 1;
// LockFlags of a workspace change item.
constexpr std::uint32_t kShelvesetItem = 0x10;
// Tested as single bits: an item with LockFlags 0x30 has both and shows up in the current
// changeset list as well as in the shelveset list.
constexpr std::uint32_t kCurrentChangesetItem = 0x20;
// Index 1 of "workspace_changeitem2": WSChange, Item.
constexpr std::int32_t kItemsByChange = 1;

// The fields common to the workspace change item entries, up to the MIME type.
void WriteWSItem(VCM::CBuffer& entry, std::uint32_t id, const std::string& name,
                 const VDB::TWSChangeItemRecord& item) {
  // The order and widths here are the wire format. Callers must append u32, u32, time, u8, u32 in
  // that order, which gives the same entry layout as SendChangeItems writes for a submitted item.
  entry.WriteUInt32(id);
  entry.WriteString(name);
  entry.WriteUInt32(item.Item);
  entry.WriteUInt16(item.Type);
  entry.WriteUInt32(item.Folder);
  entry.WriteUInt32(item.File);
  entry.WriteFilePath(item.Path);
  entry.WriteFilePath(item.RenamePath);
  entry.WriteString(item.MIME);
}

// The time of the file revision a submitted file item made; no date when it cannot be found.
wxDateTime ItemRevisionTime(const VDB::TChangeItemRecord& item, const VDB::TStreamRecord& stream,
                            VDB::CIterator& files, VDB::CIterator& revisions) {
  // Item types 0 and 1 go on to the revision lookup; a higher type gets no date, without any table
  // read.
  if (item.Type > 1) return wxDateTime();
  VDB::TFileRecord file;
  file.ID = item.FileID;
  if (!files.GetEqual(file) || file.ID != item.FileID) return wxDateTime();
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(stream, headStream, headRevision) < 0) return wxDateTime();
  VDB::TFileRevRecord revision;
  revision.ID = item.FileID;
  revision.StreamID = headStream;
  // When the head lies in the item's own stream, the revision is the one the item recorded, e.g. 5
  // for property 2 = 5. When it lies in another stream, that number does not apply there and
  // revision 1 of the head stream is looked up.
  revision.Revision = headStream == stream.ID ? item.GetUIntProp2() : 1;
  // GetEqual uses the record both as key and as result, so a copy of the key is kept to check that
  // the row returned is exactly the one asked for.
  const VDB::TFileRevRecord key = revision;
  if (!revisions.GetEqual(revision) || revision.ID != key.ID || revision.StreamID != key.StreamID ||
      revision.Revision != key.Revision)
    return wxDateTime();
  return revision.Timestamp;
}

}  // namespace

CChangeItemEnum::CChangeItemEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kChangeItemEnum), m_view(view) {}

void CChangeItemEnum::OnMessage(VCM::CBuffer& /*request*/, VCM::CBuffer& /*reply*/) {}

// Finds the change by its ChangeID text, then walks its items through the numeric ID. A maximum of
// 0 means no limit.
bool CChangeItemEnum::SendChangeItems(const std::string& changeId, std::uint32_t maximum) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
  VDB::CIterator items(repository.GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem);
  VDB::CIterator files(repository.GetFileTable(), 0);
  VDB::CIterator revisions(repository.GetFileRevTable(), 0);
  VDB::TChangeRecord change;
  change.ChangeID = changeId;
  if (!changes.GetEqual(change) || change.ChangeID != changeId) return false;
  // A change of a stream the user may not see is not there for him.
  VDB::TStreamRecord stream;
  if (!repository.FindStream(change.StreamID, stream) || !MaySeeStream(m_view, stream))
    return false;

  VDB::TChangeItemRecord item;
  item.ChangeID = change.ID;
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  // Counts from 1 as the number of the next entry, hence the <= in the loop. With maximum 2 the
  // entries go out at count 1 and 2, and the loop stops at 3.
  std::uint32_t count = 1;
  for (bool found = items.GetFirst(item);
       found && item.ChangeID == change.ID && (maximum == 0 || count <= maximum);
       found = items.GetNext(item)) {
    if (!MayReadChangeItem(m_view, change.StreamID, item, item.FileID)) continue;
    ++count;
    std::uint32_t property1 = 0;
    item.Props.GetUInt32(kItemProperty1, property1);
    const std::uint8_t* flag = nullptr;
    std::uint16_t flagLength = 0;
    // The tests must stay in this order: the length is checked before the first byte is read, so a
    // missing or empty property counts as not flagged.
    const bool flagged =
        item.Props.FindProperty(VDB::ChangeItemProperty::kEditFlag, flag, flagLength) &&
        flagLength >= 1 && flag[0] != 0;
    VCM::CBuffer entry;
    entry.WriteUInt32(item.ChangeID);
    entry.WriteString(changeId);
    entry.WriteUInt32(item.Item);
    entry.WriteUInt16(item.Type);
    entry.WriteUInt32(item.FolderID);
    entry.WriteUInt32(item.FileID);
    entry.WriteFilePath(item.Path);
    entry.WriteFilePath(item.RenamePath);
    entry.WriteString(item.MIMEType);
    entry.WriteUInt32(property1);
    entry.WriteUInt32(item.GetUIntProp2());
    VCM::WriteDateTimeToBuffer(ItemRevisionTime(item, stream, files, revisions), entry);
    entry.WriteUInt8(flagged ? 1 : 0);
    // Keeps the place where the workspace lists of SendFlaggedItems put the LockFlags; a submitted
    // item sends 0.
    entry.WriteUInt32(0);
    Send(kEntry, entry);
  }
  SendEmpty(kListEnd);
  return true;
}

// Lists every readable item of the workspace change whatever its LockFlags, unlike
// SendFlaggedItems. False means the change was not found or its stream is missing or hidden from
// the user.
bool CChangeItemEnum::SendReviewItems(std::uint32_t wsChangeId, std::uint32_t maximum) {
  VSM::CRepository& repository = m_view.GetRepository();
  CLockProxy proxy(m_view, 0, nullptr);
  VDB::TWSChangeRecord wsChange;
  wsChange.ID = wsChangeId;
  if (!proxy.ReadWSChangeById(wsChange, false)) return false;
  VDB::TStreamRecord stream;
  if (!repository.FindStream(wsChange.StreamID, stream) || !MaySeeStream(m_view, stream))
    return false;

  VDB::CIterator items(repository.GetWSChangeItemTable(), kItemsByChange);
  VDB::TWSChangeItemRecord item;
  item.WSChange = wsChangeId;
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  // Built from the id instead of the stored change name, so workspace change 42 is sent as
  // "review/42".
  const std::string name = "review/" + std::to_string(wsChangeId);
  std::uint32_t count = 1;
  for (bool found = items.GetFirst(item);
       found && item.WSChange == wsChangeId && (maximum == 0 || count <= maximum);
       found = items.GetNext(item)) {
    if (!m_view.MayReadWorkspaceItem(wsChange.StreamID, item)) continue;
    ++count;
    VCM::CBuffer entry;
    WriteWSItem(entry, wsChangeId, name, item);
    entry.WriteUInt32(item.IntegratedRev);
    entry.WriteUInt32(item.LatestIntegratedRev);
    // Each item carries its own time here, whereas the flagged lists send the time of the
    // workspace change for all their items.
    VCM::WriteDateTimeToBuffer(item.Timestamp, entry);
    entry.WriteUInt8(item.IsReinstate != 0 ? 1 : 0);
    entry.WriteUInt32(0);
    Send(kEntry, entry);
  }
  SendEmpty(kListEnd);
  return true;
}

void CChangeItemEnum::SendCurrentChangeItems(std::uint32_t wsChangeId, std::uint32_t maximum) {
  SendFlaggedItems(wsChangeId, maximum, kCurrentChangesetItem);
}

void CChangeItemEnum::SendShelvesetItems(std::uint32_t wsChangeId, std::uint32_t maximum) {
  SendFlaggedItems(wsChangeId, maximum, kShelvesetItem);
}

// Common body of the current changeset and shelveset lists; the flag selects the items and also
// decides one of the fields sent.
void CChangeItemEnum::SendFlaggedItems(std::uint32_t wsChangeId, std::uint32_t maximum,
                                       std::uint32_t flag) {
  SendEmpty(kListBegin);
  CLockProxy proxy(m_view, 0, nullptr);
  VDB::TWSChangeRecord wsChange;
  wsChange.ID = wsChangeId;
  // A missing change and one in a hidden stream look the same to the client: an empty list.
  if (proxy.ReadWSChangeById(wsChange, false) && !IsHiddenStream(m_view, wsChange.StreamID)) {
    VDB::CIterator items(m_view.GetRepository().GetWSChangeItemTable(), kItemsByChange);
    VDB::TWSChangeItemRecord item;
    item.WSChange = wsChangeId;
    items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
    // Counts entries already sent, from 0, so the limit test is < here; items without the flag or
    // not readable do not use it up.
    std::uint32_t sent = 0;
    for (bool found = items.GetFirst(item);
         found && item.WSChange == wsChangeId && (maximum == 0 || sent < maximum);
         found = items.GetNext(item)) {
      if ((item.LockFlags & flag) == 0 || !m_view.MayReadWorkspaceItem(wsChange.StreamID, item))
        continue;
      VCM::CBuffer entry;
      WriteWSItem(entry, wsChangeId, wsChange.Change, item);
      // Only a shelveset entry carries the integrated revision; a current changeset entry sends 0
      // in its place.
      entry.WriteUInt32(flag == kShelvesetItem ? item.IntegratedRev : 0);
      entry.WriteUInt32(0);
      VCM::WriteDateTimeToBuffer(wsChange.Timestamp, entry);
      entry.WriteUInt8(0);
      entry.WriteUInt32(item.LockFlags);
      Send(kEntry, entry);
      ++sent;
    }
  }
  SendEmpty(kListEnd);
}

CFileRevnEnum::CFileRevnEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kFileRevnEnum), m_view(view) {}

void CFileRevnEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Request 0 is answered with the reply as it came in; other ids are ignored here.
  if (request.GetMessageId() == 0) SendReply(request, reply);
}

void CFileRevnEnum::SendFileRevisions(std::uint32_t streamId, std::uint32_t fileId,
                                      bool itemDetails) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator revisions(repository.GetFileRevTable(), 0);
  VDB::CIterator files(repository.GetFileTable(), 0);
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo);
  VDB::CIterator items(repository.GetChangeItemTable(), VDB::CChangeItemTable::kIndexChangeItem);
  SendEmpty(kListBegin);

  VDB::TFileRecord file;
  file.ID = fileId;
  VDB::TStreamRecord stream;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  // A file the user may not read lists nothing, as a missing one.
  if (files.GetEqual(file) && file.ID == fileId && repository.FindStream(streamId, stream) &&
      MaySeeStream(m_view, stream) && file.FindStreamHead(stream, headStream, headRevision) >= 0 &&
      m_view.MayReadFile(file, stream)) {
    // The head was found in another stream, so this stream has no head revision of its own for the
    // file.
    const bool inherited = headStream != streamId;
    VDB::TFileRevRecord revision;
    revision.ID = fileId;
    revision.StreamID = headStream;
    // Two key fields are fixed, file and head stream, so the walk covers the revisions of that one
    // stream only.
    revisions.SetKeyFilter(revision, 2, VDB::KeyFilterMode::Prefix);
    for (bool found = revisions.GetFirst(revision);
         found && revision.ID == fileId && revision.StreamID == headStream;
         found = revisions.GetNext(revision)) {
      // An inherited file shows one revision, made by the change that created the stream.
      const std::uint32_t number = inherited ? stream.GetCreateChangeRefNo() : revision.ChangeRef;
      VDB::TChangeRecord change;
      change.RefNo = number;
      // A revision whose change cannot be found is left out of the list, and the walk goes on.
      if (changes.GetEqual(change) && change.RefNo == number) {
        // Type 1 with an empty rename path is what the client gets when item details were not
        // asked for. With details, the type comes from the change item, or is 0 when that item
        // does not exist.
        std::uint16_t itemType = 1;
        VCM::CFilePath renamePath;
        if (itemDetails) {
          VDB::TChangeItemRecord item;
          item.ChangeID = change.ID;
          item.Item = revision.ChangeItem;
          const bool exists = items.GetEqual(item) && item.ChangeID == change.ID &&
                              item.Item == revision.ChangeItem;
          itemType = exists ? item.Type : 0;
          if (exists) renamePath = item.RenamePath;
        }
        VCM::CBuffer entry;
        entry.WriteString(change.ChangeID);
        // An inherited file is numbered 1 in this stream, whatever number the revision has in the
        // stream it comes from.
        entry.WriteUInt32(inherited ? 1 : revision.Revision);
        VCM::WriteDateTimeToBuffer(revision.Timestamp, entry);
        entry.WriteString(revision.MIMEType);
        entry.WriteIntegrations(revision.Integrations);
        entry.WriteString(change.Client);
        entry.WriteUInt16(itemType);
        entry.WriteFilePath(renamePath);
        Send(kEntry, entry);
      }
      // Stands outside the test for the change, so an inherited file ends after one row even when
      // the creating change was not found and nothing was sent.
      if (inherited) break;
    }
  }
  SendEmpty(kListEnd);
}

}  // namespace KORVAN::VSO
