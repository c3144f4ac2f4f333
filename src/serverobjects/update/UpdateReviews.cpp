// CUpdateState: the delivery of the workspace's decided reviews at the start of an update.
//
// A review of this workspace (its stream, the session's client identity, the update's workspace
// identity, mapping and client id) that was submitted (state 2) or rejected (state 3) is told to
// the client and then removed with its items, all in one transaction: a failure removes nothing,
// so the next update delivers it again.
//
//   MESSAGE  BODY                                  WHEN
//   26, 25   string "review/<id>", string          a submitted (26) or rejected (25) review
//            Description
//   29       u32 client file, u32 server file      submitted FileAdd: the file's id
//   35       u32 client folder, u32 server folder  submitted FolderAdd: the folder's id
//   27       u32 first, u32 second file id         file items: the ids to swap (0 = none)
//   28       u32 first, u32 second folder id       folder items
//   31       path, integrations                    rejected FileAdd: pending again
//   30       path, integrations, u8 reinstate,     rejected FileEdit
//            path RenamePath
//   32       path, integrations                    rejected FileDelete
//   33, 34   path                                  rejected FolderAdd, FolderDelete

#include <memory>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/update/CUpdateState.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO {

namespace {

constexpr std::uint32_t kReviewSubmitted = 2;
constexpr std::uint32_t kTransactionTimeoutMs = 60000;
// Properties of a workspace change: the RefNo its review was submitted as.
constexpr std::uint16_t kPropSubmittedRefNo = 11;
// Property of a folder-add item: the client's id of the folder.
constexpr std::uint16_t kItemPropClientFolder = 0;

// Change item types.
constexpr std::uint16_t kFolderAdd = 2;
constexpr std::uint16_t kFolderDelete = 4;

namespace Message {
constexpr std::uint16_t kRejected = 25;
constexpr std::uint16_t kSubmitted = 26;
constexpr std::uint16_t kFileIds = 27;
constexpr std::uint16_t kFolderIds = 28;
constexpr std::uint16_t kFileAdded = 29;
constexpr std::uint16_t kFileEdit = 30;
constexpr std::uint16_t kFileAdd = 31;
constexpr std::uint16_t kFileDelete = 32;
constexpr std::uint16_t kFolderAdd = 33;
constexpr std::uint16_t kFolderDelete = 34;
constexpr std::uint16_t kFolderAdded = 35;
}  // namespace Message

std::uint32_t UInt32Of(const VCM::CPropertyList& props, std::uint16_t id) {
  std::uint32_t value = 0;
  return props.GetUInt32(id, value) ? value : 0;
}

}  // namespace

std::vector<VDB::TWSChangeRecord> CUpdateState::DecidedReviews(VDB::CTransaction* transaction) {
  std::vector<VDB::TWSChangeRecord> reviews;
  const VSM::CConnection* client = m_view.GetClientConnection();
  VDB::CIterator changes(m_view.GetRepository().GetWSChangeTable(),
                         VDB::CWSChangeTable::kIndexStreamClientWorkspaceChange, transaction);
  VDB::TWSChangeRecord change;
  change.StreamID = m_streamId;
  change.Client = client != nullptr ? client->GetClientIdentity() : VCM::TIdentity();
  change.Workspace = m_workspace;
  changes.SetKeyFilter(change, 3, VDB::KeyFilterMode::Prefix);
  for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change)) {
    const std::uint32_t state = change.GetReviewState();
    if ((state == kReviewSubmitted || state == VDB::kReviewRejected) &&
        UInt32Of(change.Props, VDB::WSChangeProperty::kClientID) == m_view.GetClientID() &&
        UInt32Of(change.Props, VDB::WSChangeProperty::kMappingID) == m_mappingId)
      reviews.push_back(change);
  }
  return reviews;
}

void CUpdateState::DeliverReviews() {
  if (DecidedReviews(nullptr).empty()) return;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::CTransaction transaction(*repository.GetDatabase(), kTransactionTimeoutMs);
  CLockProxy proxy(m_view, m_streamId, &transaction);
  VDB::CIterator folders(repository.GetFolderTable(), 0, &transaction);
  VDB::CIterator folderRevs(repository.GetFolderRevTable(), 0, &transaction);
  VDB::CIterator folderPermissions(repository.GetFolderPermissionsTable(), 0, &transaction);
  VDB::CIterator items(repository.GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem, &transaction);

  const auto send = [this](std::uint16_t id, std::uint32_t first, std::uint32_t second) {
    VCM::CBuffer message;
    message.WriteUInt32(first);
    message.WriteUInt32(second);
    Send(id, message);
  };
  const auto sendPath = [this](std::uint16_t id, const VDB::TWSChangeItemRecord& item,
                               bool integrations) {
    VCM::CBuffer message;
    message.WriteFilePath(item.Path);
    if (integrations) message.WriteIntegrations(item.Integrations);
    if (id == Message::kFileEdit) {
      message.WriteUInt8(item.IsReinstate);
      message.WriteFilePath(item.RenamePath);
    }
    Send(id, message);
  };
  const auto findFile = [&](const VCM::CFilePath& path, std::uint32_t changeLimit) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    bool permitted = false;
    return m_view.GetFileRevision(folders, folderRevs, file, revision, path, m_streamId,
                                  changeLimit, 0, false, permitted, false);
  };
  const auto findFolder = [&](const VCM::CFilePath& path) {
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    return m_view.GetFolderRevision(folders, folderRevs, folder, revision, path, m_streamId, 0,
                                    true, false, false, false, nullptr, folderPermissions);
  };
  const auto discardContent = [&](const VDB::TWSChangeItemRecord& item) {
    std::unique_ptr<VFH::CWriteStream> stream =
        repository.CreateChangeItemWriteStream(&transaction, item);
    if (stream != nullptr) stream->Abort();
  };

  for (VDB::TWSChangeRecord& review : DecidedReviews(&transaction)) {
    const bool rejected = review.GetReviewState() == VDB::kReviewRejected;
    VCM::CBuffer header;
    header.WriteString("review/" + std::to_string(review.ID));
    header.WriteString(review.Description);
    Send(rejected ? Message::kRejected : Message::kSubmitted, header);

    // The items first, then the work on them: the walk does not run over rows it deletes.
    std::vector<VDB::TWSChangeItemRecord> reviewItems;
    VDB::TWSChangeItemRecord item;
    item.WSChange = review.ID;
    item.Item = 0;
    for (bool more = items.GetEqual(item, false, true); more && item.WSChange == review.ID;
         more = items.GetNext(item))
      reviewItems.push_back(item);

    for (VDB::TWSChangeItemRecord& entry : reviewItems) {
      switch (entry.Type) {
        case SubmitItem::kFileAdded:
          discardContent(entry);
          if (!rejected) {
            const std::uint32_t submitted = UInt32Of(review.Props, kPropSubmittedRefNo);
            const std::uint32_t found = findFile(entry.Path, submitted);
            if (found != 0) {
              send(Message::kFileAdded, entry.File, found);
              send(Message::kFileIds, found, 0);
            } else {
              m_view.ReportEvent(VSM::Event::W0527, entry.Path.ToWindowsString(),
                                 std::to_string(submitted), std::to_string(entry.File));
            }
          } else if (entry.File != 0) {
            send(Message::kFileIds, 0, entry.File);
            sendPath(Message::kFileAdd, entry, true);
          }
          break;
        case SubmitItem::kFileEdited: {
          discardContent(entry);
          std::uint32_t found = findFile(entry.Path, 0);
          if (found == 0) found = entry.File;
          if (found != 0) {
            send(Message::kFileIds, found, entry.File);
            if (rejected) sendPath(Message::kFileEdit, entry, true);
          }
          break;
        }
        case kFolderAdd:
          if (!rejected) {
            const std::uint32_t found = findFolder(entry.Path);
            if (found != 0) {
              send(Message::kFolderAdded, UInt32Of(entry.Props, kItemPropClientFolder), found);
              send(Message::kFolderIds, found, 0);
            }
          } else if (const std::uint32_t own = UInt32Of(entry.Props, kItemPropClientFolder);
                     own != 0) {
            send(Message::kFolderIds, 0, own);
            sendPath(Message::kFolderAdd, entry, false);
          }
          break;
        case SubmitItem::kFileDeleted:
          if (const std::uint32_t found = findFile(entry.Path, 0); found != 0) {
            send(Message::kFileIds, found, 0);
            if (rejected) sendPath(Message::kFileDelete, entry, true);
          }
          break;
        case kFolderDelete:
          if (const std::uint32_t found = findFolder(entry.Path); found != 0) {
            send(Message::kFolderIds, found, 0);
            if (rejected) sendPath(Message::kFolderDelete, entry, false);
          }
          break;
        default: break;
      }
      if (items.GetEqual(entry, true))
        proxy.ApplyItemAction(review, entry, ItemAction::kDelete, false, false);
    }
    if (proxy.ReadWSChangeById(review, true)) proxy.DeleteWSChange(review);
  }
  items.Close();
  folders.Close();
  folderRevs.Close();
  folderPermissions.Close();
  proxy.CloseIterators();
  transaction.Commit();
}

}  // namespace KORVAN::VSO
