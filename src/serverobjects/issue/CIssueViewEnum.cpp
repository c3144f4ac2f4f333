/*
 * Lists and edits the tree of saved issue views in a repository and guards it with access lists.
 * OnMessage answers the three access requests itself and passes the rest to CEnumBase. Entries are
 * linked by Parent, with 0 as the top; an entry without a list of its own takes the nearest one
 * above it, and the checks in Query, Add, Modify and Delete all go through that search. Database
 * errors are caught in each operation, reported as events and, except for the root rights,
 * answered with a failure status.
 */
#include "serverobjects/issue/CIssueViewEnum.h"

#include <string>

#include "repository/CRepository.h"
#include "repository/CVisitedStreams.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {
namespace {

using VDB::TIssueViewPermissionsRecord;
using VDB::TIssueViewRecord;

constexpr std::uint32_t kIssueViewTimeoutMs = 60000;
// Filters item 0: the one-byte flag of a saved view.
constexpr std::uint16_t kIssueViewFlagItem = 0;

// ID 0 is a valid key here and holds the default list of the tree. Users and Permissions run in
// parallel: the entry at one index in each belongs together.
bool ReadViewAccessList(VDB::CIterator& lists, std::uint32_t id, TAccessList& list) {
  TIssueViewPermissionsRecord record;
  record.IssueViewID = id;
  if (!lists.GetEqual(record) || record.IssueViewID != id) return false;
  list.Users = record.AccessUsers;
  list.Permissions = record.AccessPermissions;
  return true;
}

bool ReadView(VDB::CIterator& views, std::uint32_t id, TIssueViewRecord& record) {
  record.ID = id;
  return views.GetEqual(record) && record.ID == id;
}

// The right an entry of the view type needs on its folder to be added, or on itself to be
// deleted; 0 for a view type nobody may add or delete.
std::uint32_t AddRight(std::uint8_t viewType) {
  // Callers must test for 0 before they call HasRights, since a check for no bits succeeds for
  // everyone. View type 2, for example, gives 0 and has to be refused outright.
  return viewType == 0   ? IssueViewAccess::kAddFolder
         : viewType == 1 ? IssueViewAccess::kAddQuery
                         : 0;
}
std::uint32_t DeleteRight(std::uint8_t viewType) {
  return viewType == 0   ? IssueViewAccess::kDeleteFolder
         : viewType == 1 ? IssueViewAccess::kDeleteQuery
                         : 0;
}

}  // namespace

// Only a reference to the view is kept, so the view must outlive this object. It supplies the
// repository, the user, the client connection and the event reporting.
CIssueViewEnum::CIssueViewEnum(VSM::CConnectBase* connection, CReposView& view)
    : CEnumBase<TIssueViewRecord>(connection, VSM::ObjectKind::kIssueViewEnum), m_view(view) {}

void CIssueViewEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case IssueViewRequest::kRootRights: OnRootRights(reply); break;
    case IssueViewRequest::kGetAccessList: OnGetAccessList(request, reply); break;
    case IssueViewRequest::kSetAccessList: OnSetAccessList(request, reply); break;
    // This case returns instead of breaking, so that the SendReply below serves only the three
    // requests answered here.
    default: return CEnumBase<TIssueViewRecord>::OnMessage(request, reply);
  }
  SendReply(request, reply);
}

// Returns the list that governs an entry. With entry 7 in folder 3 and a list only on 3, the
// search misses on 7, sets Inherited, moves to 3 and returns that list. No value means that not
// even the top has one.
std::optional<TIssueViewAccess> CIssueViewEnum::FindAccessList(std::uint32_t id) {
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CIterator lists(repository.GetIssueViewPermissionsTable(), 0);
  VDB::CIterator views(repository.GetIssueViewTable(), 0);
  TIssueViewAccess found;
  CVisitedStreams passed;
  // Inherited is set in the loop step, thus only after the first lookup has missed. A list found
  // on the entry itself comes back without the mark.
  for (std::uint32_t current = id;; found.Inherited = true) {
    if (ReadViewAccessList(lists, current, found.List)) return found;
    if (current == 0) return std::nullopt;
    TIssueViewRecord entry;
    // Enter fails for an ID that was already passed, which ends the walk when Parent links form a
    // loop. An ID that does not exist takes the same way out.
    if (!passed.Enter(current) || !ReadView(views, current, entry)) {
      // A loop or a Parent that is gone: the tree's default, never every right by accident.
      found.Inherited = true;
      if (ReadViewAccessList(lists, 0, found.List)) return found;
      return std::nullopt;
    }
    current = entry.Parent;
  }
}

std::uint32_t CIssueViewEnum::RightsOn(std::uint32_t id) {
  const std::optional<TIssueViewAccess> access = FindAccessList(id);
  // A tree without any list is open to all. This differs from a list that exists but grants the
  // user nothing.
  if (!access) return Access::kAll;
  return GetAccessRights(m_view.GetUser(), access->List, VDB::TStreamRecord());
}

bool CIssueViewEnum::HasRights(std::uint32_t id, std::uint32_t bits) {
  // All requested bits must be held, not just one of them. Rights 5 against bits 6 give 5 & 6 = 4,
  // which is not 6, so the answer is false.
  return (RightsOn(id) & bits) == bits;
}

// Walks from the folder up to the top and looks for the entry on the way. If 7 lies in 3, moving 3
// into 7 checks 7, then its parent 3, and returns true. The entry counts as within itself, and
// folder 0 is within nothing.
bool CIssueViewEnum::IsWithin(std::uint32_t folder, std::uint32_t entry) {
  VDB::CIterator views(m_view.GetRepository().GetIssueViewTable(), 0);
  CVisitedStreams passed;
  for (std::uint32_t current = folder; current != 0;) {
    if (current == entry) return true;
    TIssueViewRecord record;
    if (!passed.Enter(current) || !ReadView(views, current, record)) return false;
    current = record.Parent;
  }
  return false;
}

bool CIssueViewEnum::ClientHasFlag() const {
  const VSM::CConnection* client = m_view.GetClientConnection();
  // Without a client connection the flag is treated as unsupported. ReadItem and WriteItem both
  // ask here, so the byte at the end of an item is either expected in both directions or in
  // neither.
  return client != nullptr && client->ClientVersionAtLeast(2007, 1, 0);
}

void CIssueViewEnum::ReadItem(VCM::CBuffer& request, TIssueViewRecord& record) {
  record.ID = request.ReadUInt32();
  record.Parent = request.ReadUInt32();
  record.Name = request.ReadString();
  record.ViewType = request.ReadUInt8();
  // A filter: u32 type, text condition.
  const std::uint8_t count = request.ReadUInt8Count(6);
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint32_t typeId = request.ReadUInt32();
    const std::string condition = request.ReadString();
    // The type is recorded even when its condition can't be. Without the range test, type 65536
    // would be cut to 16 bits as item 0, which is the place of the flag.
    record.FilterTypes.Add(typeId);
    // Item ids are 16 bits wide; a type id beyond them keeps no condition.
    if (typeId <= 0xFFFF) record.Filters.SetString(static_cast<std::uint16_t>(typeId), condition);
  }
  const std::uint8_t flag = ClientHasFlag() ? request.ReadUInt8() : 0;
  // A filter for type 0 would have put its condition into this same item, so the item is removed
  // before the flag is added. A client that sends no flag stores 0.
  record.Filters.RemoveProperty(kIssueViewFlagItem);
  record.Filters.AddProperty(kIssueViewFlagItem, &flag, 1);
}

void CIssueViewEnum::WriteItem(VCM::CBuffer& message, const TIssueViewRecord& record) {
  message.WriteUInt32(record.ID);
  message.WriteUInt32(record.Parent);
  message.WriteString(record.Name);
  message.WriteUInt8(record.ViewType);
  const auto count = static_cast<std::uint8_t>(record.FilterTypes.GetCount());
  message.WriteUInt8(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    message.WriteUInt32(record.FilterTypes[i]);
    message.WriteString(VDB::GetFilter(record, record.FilterTypes[i]));
  }
  // The rights are those of the receiving user, worked out for each item by a walk up the tree.
  // They are not stored in the view record.
  message.WriteUInt32(RightsOn(record.ID));
  if (ClientHasFlag())
    message.WriteUInt8(VDB::GetFlagProperty(record.Filters, kIssueViewFlagItem, false) ? 1 : 0);
}

std::uint8_t CIssueViewEnum::Query(const VCM::CPropertyList& /*criteria*/) {
  try {
    VDB::CIterator views(m_view.GetRepository().GetIssueViewTable(), 0);
    VCM::CBuffer message;
    TIssueViewRecord record;
    // Each entry is tested on its own, so a visible entry is sent even if its folder is not. Items
    // sent before an error stay sent; the client learns of the error from the status.
    for (bool more = views.GetFirst(record); more; more = views.GetNext(record))
      if (HasRights(record.ID, IssueViewAccess::kSee)) SendItem(message, record);
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0269, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueViewEnum::Add(TIssueViewRecord& record) {
  try {
    const std::uint32_t right = AddRight(record.ViewType);
    // A new entry has no list yet, so the right is looked up on the folder that will hold it.
    // Parent 0 asks for the rights at the top of the tree.
    if (right == 0 || !HasRights(record.Parent, right)) {
      m_view.ReportEvent(VSM::Event::W0083, record.Name);
      return EnumStatus::kRefused;
    }
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueViewTimeoutMs);
    VDB::CIterator views(m_view.GetRepository().GetIssueViewTable(), 0, &transaction);
    views.Add(record);
    // The iterator would otherwise live until the end of the block, past the commit, so it is
    // closed by hand.
    views.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0270, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueViewEnum::Modify(TIssueViewRecord& record) {
  try {
    if (!HasRights(record.ID, IssueViewAccess::kChange)) {
      m_view.ReportEvent(VSM::Event::W0087, record.Name);
      return EnumStatus::kRefused;
    }
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueViewTimeoutMs);
    VDB::CIterator views(m_view.GetRepository().GetIssueViewTable(), 0, &transaction);
    TIssueViewRecord stored;
    stored.ID = record.ID;
    // The stored row is read with a lock inside the transaction, so the Parent compared below is
    // the one that the update replaces.
    if (!views.GetEqual(stored, true) || stored.ID != record.ID) {
      m_view.ReportEvent(VSM::Event::W0086, record.Name, std::to_string(record.ID));
      return EnumStatus::kFailed;
    }
    // A move counts as taking the entry out of one place and adding it in another, so it needs a
    // right on both ends besides kChange. The tree still has its old shape during these checks,
    // since nothing has been written.
    if (stored.Parent != record.Parent) {
      if (!HasRights(record.ID, IssueViewAccess::kDeleteQuery)) {
        m_view.ReportEvent(VSM::Event::W0290, record.Name);
        return EnumStatus::kRefused;
      }
      // Under itself or its own descendant the entry would leave the tree as a loop.
      if (!HasRights(record.Parent, IssueViewAccess::kAddQuery) ||
          IsWithin(record.Parent, record.ID)) {
        m_view.ReportEvent(VSM::Event::W0291, record.Name);
        return EnumStatus::kRefused;
      }
    }
    // What does not travel is not kept.
    record.xxx = 0;
    record.Properties = VCM::CPropertyList();
    // The request's record replaces the whole row, including view type and filters; the stored one
    // served only for the comparison.
    views.Update(record);
    views.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0271, record.Name, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

std::uint8_t CIssueViewEnum::Delete(std::uint32_t id) {
  // The text is made outside the try block so that the handler can use it too.
  const std::string idText = std::to_string(id);
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueViewTimeoutMs);
    VDB::CIterator views(m_view.GetRepository().GetIssueViewTable(), 0, &transaction);
    TIssueViewRecord stored;
    stored.ID = id;
    if (!views.GetEqual(stored, true) || stored.ID != id) {
      m_view.ReportEvent(VSM::Event::W0274, idText);
      return EnumStatus::kFailed;
    }
    // The needed right depends on the stored view type, so the row has to be read before the right
    // can be tested. An unknown ID is thus a failure and not a refusal.
    const std::uint32_t right = DeleteRight(stored.ViewType);
    if (right == 0 || !HasRights(id, right)) {
      m_view.ReportEvent(VSM::Event::W0275, idText);
      return EnumStatus::kRefused;
    }
    // The entry's access list and children stay: the children fall back to the tree's default.
    views.Delete(stored);
    views.Close();
    transaction.Commit();
    return EnumStatus::kDone;
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0273, idText, error.GetMessageText());
    return EnumStatus::kFailed;
  }
}

void CIssueViewEnum::OnRootRights(VCM::CBuffer& reply) {
  // This reply has no status byte, so an error can only show as no rights. Starting from 0 makes a
  // failed lookup grant nothing.
  std::uint32_t rights = 0;
  try {
    rights = RightsOn(0);
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0279, error.GetMessageText());
  }
  reply.WriteUInt32(rights);
}

void CIssueViewEnum::OnGetAccessList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // The list is collected completely before anything goes into the reply, so a failure reply
  // consists of the status byte alone.
  TIssueViewAccess access;
  try {
    const std::optional<TIssueViewAccess> found = FindAccessList(request.ReadUInt32());
    if (found) {
      access = *found;
    } else {
      // No list anywhere: everyone holds every right, as if inherited from the top.
      access.Inherited = true;
      access.List.SetEveryoneAll();
    }
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0276, error.GetMessageText());
    reply.WriteUInt8(EnumStatus::kFailed);
    return;
  }
  const auto count = static_cast<std::uint16_t>(access.List.GetEntryCount());
  reply.WriteUInt8(EnumStatus::kDone);
  reply.WriteUInt8(access.Inherited ? 1 : 0);
  reply.WriteUInt16(count);
  // An entry is written as user and then permissions, 8 bytes, the same layout that
  // OnSetAccessList reads.
  for (std::uint16_t i = 0; i < count; ++i) {
    reply.WriteUInt32(access.List.Users[i]);
    reply.WriteUInt32(access.List.Permissions[i]);
  }
}

void CIssueViewEnum::OnSetAccessList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  // Declared outside the try block for the error event; it still holds 0 there if reading the ID
  // itself fails.
  std::uint32_t id = 0;
  try {
    id = request.ReadUInt32();
    TIssueViewPermissionsRecord list;
    list.IssueViewID = id;
    const std::uint16_t count = request.ReadUInt16Count(8);
    for (std::uint16_t i = 0; i < count; ++i) {
      list.AccessUsers.Add(request.ReadUInt32());
      list.AccessPermissions.Add(request.ReadUInt32());
    }
    // The right is tested against the list in force before the change, so a new list can't grant
    // the right to set itself.
    if (!HasRights(id, IssueViewAccess::kChangeAccess)) {
      m_view.ReportEvent(VSM::Event::W0277, std::to_string(id));
      reply.WriteUInt8(EnumStatus::kRefused);
      return;
    }
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kIssueViewTimeoutMs);
    VDB::CIterator lists(m_view.GetRepository().GetIssueViewPermissionsTable(), 0, &transaction);
    TIssueViewPermissionsRecord stored;
    stored.IssueViewID = id;
    const bool exists = lists.GetEqual(stored, true) && stored.IssueViewID == id;
    // With two entries sent, an existing row is updated and a missing one added. With none sent,
    // an existing row is deleted; if there was none, nothing changes and the request still
    // succeeds.
    if (count > 0 && exists)
      lists.Update(list);
    else if (count > 0)
      lists.Add(list);
    else if (exists)
      lists.Delete(stored);  // the entry inherits again
    lists.Close();
    transaction.Commit();
    // The new list may change the caller's own rights, so they are worked out again after the
    // commit and sent back. This happens before the status is written, because an error here must
    // not leave kDone in front of the handler's kFailed.
    const std::uint32_t rights = RightsOn(id);
    reply.WriteUInt8(EnumStatus::kDone);
    reply.WriteUInt32(rights);
  } catch (const EBaseException& error) {
    m_view.ReportEvent(VSM::Event::W0278, std::to_string(id), error.GetMessageText());
    reply.WriteUInt8(EnumStatus::kFailed);
  }
}

}  // namespace KORVAN::VSO
