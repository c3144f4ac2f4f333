// CChangeItemSyncEnum: the two downloads a workspace polls. The lock download tells it which
// files other workspaces of its stream change or lock (whole, or replayed from the item action
// log since the last action it saw) and what happened to its own items; the notices tell it of
// its finished reviews and of the files its stream's changes touched since a change number.

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "serverobjects/sync/SyncWire.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO {

namespace {

using Sync::WriteIdentity;

// Clients from 2006.2.1 on hear of their own deleted current changesets (message 9).
constexpr std::uint16_t kChangesetDeletedMajor = 2006;
constexpr std::uint8_t kChangesetDeletedMinor = 2;
constexpr std::uint8_t kChangesetDeletedBuild = 1;

// Policy 9 "Issue Use": the user hears of finished reviews.

// Review states the notices report.

// The lock generation of a repository without one stored.
constexpr std::uint32_t kFirstGeneration = 1;

}  // namespace

void CChangeItemSyncEnum::DownloadServerLocks(TLockRequest request) {
  m_ready = true;
  VSM::CRepository& repository = m_view.GetRepository();
  auto sendEntry = [this](const VCM::TIdentity& client, const VCM::TIdentity& workspace,
                          std::uint32_t file, std::uint8_t flags, std::uint16_t action) {
    VCM::CBuffer entry;
    WriteIdentity(entry, client);
    WriteIdentity(entry, workspace);
    entry.WriteUInt32(file);
    entry.WriteUInt8(flags);
    entry.WriteUInt16(action);
    Send(ChangeItemSyncMessage::kLockEntry, entry);
  };
  try {
    // What other workspaces do in a stream out of the user's sight is not his to hear.
    if (request.Stream != 0 && !m_view.HoldsStreamRights(request.Stream, 0)) {
      VCM::CBuffer failed;
      Send(ChangeItemSyncMessage::kLocksFailed, failed);
      m_lockProxy.reset();
      return;
    }
    {
      VDB::CIterator identities(repository.GetClientIdentityTable(),
                                VDB::CClientIdentityTable::kIndexID);
      VDB::TClientIdentityRecord identity;
      identity.ID = request.LastIdentity + 1;
      identities.SetKeyFilter(identity, 1, VDB::KeyFilterMode::Upward);
      for (bool more = identities.GetFirst(identity); more; more = identities.GetNext(identity)) {
        if (!identity.Identity.IsNull()) {
          VCM::CBuffer message;
          WriteIdentity(message, identity.Identity);
          message.WriteString(identity.HostName);
          message.WriteString(identity.UserName);
          Send(ChangeItemSyncMessage::kClientIdentity, message);
        }
        request.LastIdentity = identity.ID;
      }
    }

    VDB::TReposConfigRecord config;
    repository.GetConfigRecord(config);
    std::uint32_t generation = kFirstGeneration;
    config.Props.GetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation);
    bool reload = request.FullReload;
    if (request.Generation != 0 && (request.FullReload || request.Generation < generation)) {
      VCM::CBuffer message;
      Send(ChangeItemSyncMessage::kGenerationChanged, message);
      reload = true;
    }

    VDB::CIterator actions(repository.GetWSChangeItemActionTable(),
                           VDB::CWSChangeItemActionTable::kIndexID);
    if (reload || request.LastAction == 0) {
      VDB::CIterator items(repository.GetWSChangeItemTable(), VDB::CWSChangeItemTable::kIndexID);
      VDB::CIterator changes(repository.GetWSChangeTable(), VDB::CWSChangeTable::kIndexID);
      VDB::TWSChangeItemRecord item;
      for (bool more = items.GetFirst(item); more; more = items.GetNext(item)) {
        VDB::TWSChangeRecord change;
        change.ID = item.WSChange;
        if (!changes.GetEqual(change) || change.StreamID != request.Stream ||
            change.Workspace == request.Workspace)
          continue;
        sendEntry(change.Client, change.Workspace, item.File,
                  static_cast<std::uint8_t>(item.LockFlags), ItemAction::kAdd);
      }
      VDB::TWSChangeItemActionRecord last;
      request.LastAction = actions.GetLast(last) ? last.ID : 0;
    } else {
      const bool toldOfDeletedChangesets =
          ClientAtLeast(kChangesetDeletedMajor, kChangesetDeletedMinor, kChangesetDeletedBuild);
      VDB::TWSChangeItemActionRecord action;
      action.ID = request.LastAction + 1;
      actions.SetKeyFilter(action, 1, VDB::KeyFilterMode::Upward);
      std::uint32_t sent = 0;
      for (bool more = actions.GetFirst(action); more; more = actions.GetNext(action)) {
        // One entry more than the maximum, as the clients expect.
        if (request.MaxEntries != 0 && sent > request.MaxEntries) break;
        if (action.Stream == request.Stream) {
          if (action.Workspace != request.Workspace) {
            if (action.Action != ItemAction::kCurrentReleased &&
                action.Action != ItemAction::kShelvesetDeleted) {
              const std::uint16_t code = action.Action == ItemAction::kCurrentDeleted
                                             ? ItemAction::kDelete
                                             : action.Action;
              sendEntry(action.Client, action.Workspace, action.File, action.Flags, code);
              ++sent;
            }
          } else {
            std::uint16_t message = 0;
            bool send = true;
            if (action.Action == ItemAction::kCurrentReleased) {
              message = ChangeItemSyncMessage::kOwnItemReleased;
            } else if (action.Action == ItemAction::kShelvesetDeleted) {
              message = ChangeItemSyncMessage::kOwnShelvesetDeleted;
            } else if (action.Action == ItemAction::kCurrentDeleted && toldOfDeletedChangesets) {
              message = ChangeItemSyncMessage::kOwnChangesetDeleted;
            } else {
              send = false;
            }
            if (send) {
              VCM::CBuffer notice;
              notice.WriteUInt32(action.File);
              Send(message, notice);
            }
          }
        }
        request.LastAction = action.ID;
      }
    }

    VCM::CBuffer end;
    end.WriteUInt32(request.LastAction);
    end.WriteUInt32(request.LastIdentity);
    end.WriteUInt32(generation);
    Send(ChangeItemSyncMessage::kLocksEnd, end);
    // Whatever proxy the target had, also a begin's, goes with the download.
    m_lockProxy.reset();
  } catch (const EBaseException& exception) {
    VCM::CBuffer failed;
    Send(ChangeItemSyncMessage::kLocksFailed, failed);
    Fail(VSM::Event::E0527, exception.GetMessageText());
    m_lockProxy.reset();
  }
}

void CChangeItemSyncEnum::SendWorkspaceNotices(std::uint32_t stream, std::uint32_t lastChange,
                                               const VCM::TIdentity& client,
                                               const VCM::TIdentity& workspace, bool withReviews) {
  VSM::CRepository& repository = m_view.GetRepository();
  try {
    // The changes of a stream out of the user's sight are not his to hear of: the notices end
    // where he stands.
    if (!m_view.HoldsStreamRights(stream, 0)) {
      VCM::CBuffer end;
      end.WriteUInt32(lastChange);
      Send(ChangeItemSyncMessage::kNoticesEnd, end);
      return;
    }
    if (withReviews && m_view.HasPolicy(VSM::Policy::kIssueUse, 0) && !client.IsNull() &&
        !workspace.IsNull()) {
      std::vector<VDB::TWSChangeRecord> submitted;
      std::vector<VDB::TWSChangeRecord> rejected;
      VDB::CIterator changes(repository.GetWSChangeTable(),
                             VDB::CWSChangeTable::kIndexStreamClientWorkspaceChange);
      VDB::TWSChangeRecord change;
      change.StreamID = stream;
      change.Client = client;
      change.Workspace = workspace;
      changes.SetKeyFilter(change, 3, VDB::KeyFilterMode::Prefix);
      for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change)) {
        const std::uint32_t state = change.GetReviewState();
        if (state == kReviewStateSubmitted) submitted.push_back(change);
        if (state == VDB::kReviewRejected) rejected.push_back(change);
      }
      auto notify = [this](std::uint16_t message, const VDB::TWSChangeRecord& review) {
        // A review whose every item lies where the user may not read (another workspace's, for
        // a user with policy 15) is told without its description and name.
        const bool readable = MayReadSomeItem(m_view, review);
        VCM::CBuffer notice;
        notice.WriteString(readable ? VCM::GetShortDescription(review.Description) : std::string());
        notice.WriteString(readable ? review.Change : std::string());
        Send(message, notice);
      };
      for (const VDB::TWSChangeRecord& review : submitted)
        notify(ChangeItemSyncMessage::kReviewSubmitted, review);
      for (const VDB::TWSChangeRecord& review : rejected)
        notify(ChangeItemSyncMessage::kReviewRejected, review);
    }

    // The files the stream's changes touched since lastChange, one message per change.
    std::uint32_t lastGroup = 0;
    {
      VDB::CIterator files(repository.GetChangeItemFileIDView(),
                           VDB::CChangeItemFileIDView::kProcedureStreamFiles);
      VDB::TChangeItemFileIDRec row;
      row.StreamID = stream;
      row.ChangeRef = lastChange + 1;
      CArray<std::uint32_t> group;
      bool open = false;
      auto flush = [&]() {
        if (!open) return;
        VCM::CBuffer message;
        message.WriteUInt32(lastGroup);
        message.WriteUInt32Array(group);
        Send(ChangeItemSyncMessage::kChangedFiles, message);
        group.RemoveAll();
      };
      for (bool more = files.Execute(row, 2); more; more = files.GetNext(row)) {
        if (open && row.ChangeRef != lastGroup) flush();
        lastGroup = row.ChangeRef;
        open = true;
        group.Add(row.FileID);
      }
      flush();
    }

    // The newest change at or below the stream on (StreamID, RefNo): the stream's own newest
    // when it has changes. Change numbers are repository-wide and only grow, so a number taken
    // from a lower stream when this one has none never hides a later change of this stream.
    std::uint32_t newest = 0;
    {
      VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
      VDB::TChangeRecord change;
      change.StreamID = stream;
      change.RefNo = 0xFFFFFFFF;
      changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Downward);
      changes.SetMaxRecords(1);
      if (changes.GetFirst(change)) newest = change.RefNo;
    }
    VCM::CBuffer end;
    end.WriteUInt32(newest > lastGroup ? newest : lastGroup);
    Send(ChangeItemSyncMessage::kNoticesEnd, end);
  } catch (const EBaseException&) {
    m_ready = false;
  }
}

}  // namespace KORVAN::VSO
