// The integrity checker's change item step: every change item, in (change, item) order, against
// its change, the change's stream, its folder, its file, the file's head in the change's stream
// and the file revision it made. Also the head repairs the file revision checks share.
//
// Item types (Type): 0 file add, 1 file edit, 2 folder add, 3 file delete, 4 folder delete.
// A folder item names the folder it adds or deletes in FileID and that folder's parent in
// FolderID. Property 2 of an item's Props is the revision it made (0 when absent).

#include "repository/CReposIntegTests.h"
#include "repository/ReposIntegMessages.h"
#include "repository/ReposIntegShared.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VDB {

namespace {

using Integ::AsInt;
using Integ::kItemFileEdit;
using Integ::kItemFolderAdd;
using Integ::kItemFolderDelete;

// Stream property: when non-zero the file checks of the stream's change items are skipped.
constexpr std::uint16_t kStreamSkipItemFileChecks = 8;

bool SkipsItemFileChecks(const TStreamRecord& stream) {
  std::uint32_t value = 0;
  return stream.Props.GetUInt32(kStreamSkipItemFileChecks, value) && value != 0;
}

}  // namespace

void CReposIntegTests::TestChangeItems() {
  try {
    CIterator changes(&m_changes, CChangeTable::kIndexID, m_transaction.get());
    Info(IntegMessage::kCheckingChangeItems);

    // The change of the previous item: items come in change order, so each change is looked
    // up once.
    bool first = true;
    TChangeRecord change;
    bool changeValid = false;
    // The change is of a stream whose record alone is lost: its items are history, kept.
    bool ofLostStream = false;
    TStreamRecord stream;

    TChangeItemRecord item;
    const auto describe = [](const TChangeItemRecord& i) {
      std::string text;
      return VCM::Printf(text, IntegMessage::kItemKey, AsInt(i.ChangeID), AsInt(i.Item));
    };
    for (bool more = WalkNext(m_changeItemIterator, item, true, Repair, describe); more;
         more = WalkNext(m_changeItemIterator, item, false, Repair, describe)) {
      try {
        if (first || item.ChangeID != change.ID) {
          first = false;
          change = TChangeRecord();
          change.ID = item.ChangeID;
          changeValid = false;
          ofLostStream = false;
          if (!changes.GetEqual(change, Repair)) {
            change.ID = item.ChangeID;
            ErrorF(IntegMessage::kItemChangeMissing, AsInt(item.ChangeID));
          } else if (!StreamMap.Lookup(change.StreamID, stream)) {
            ErrorF(IntegMessage::kItemInvalidStream, AsInt(change.ID), AsInt(change.StreamID));
            ofLostStream = LostStreams.count(change.StreamID) != 0;
          } else {
            changeValid = true;
          }
        }

        // A rename to the item's own path, exactly as written.
        if (item.RenamePath.GetCount() != 0 && item.RenamePath.IsEqual(item.Path, true)) {
          const std::string renamePath = item.RenamePath.ToWindowsString();
          if (Repair) {
            InfoF(IntegMessage::kItemRenameIdenticalFixed, AsInt(item.ChangeID), AsInt(item.Item),
                  renamePath);
            item.RenamePath = VCM::CFilePath();
            m_changeItemIterator.Update(item, true, false);
          } else {
            ErrorF(IntegMessage::kItemRenameIdentical, AsInt(item.ChangeID), AsInt(item.Item),
                   renamePath);
          }
        }

        if (!changeValid) {
          if (Repair && !ofLostStream) m_changeItemIterator.Delete(item);
          continue;
        }

        // A deleted item is gone: its rename path is not checked.
        if (CheckChangeItem(stream, change, item)) continue;

        if (item.RenamePath.GetCount() != 0 && item.Type != kItemFileEdit) {
          if (Repair) {
            InfoF(IntegMessage::kItemInvalidRenameFixed, AsInt(item.Item), AsInt(change.ID));
            item.RenamePath = VCM::CFilePath();
            m_changeItemIterator.Update(item, false, false);
          } else {
            ErrorF(IntegMessage::kItemInvalidRename, AsInt(item.Item), AsInt(change.ID));
          }
        }
      } catch (const EBaseException& e) {
        // A record the item leads to that does not decode: damage found at this item only.
        if (IsDatabaseError(e)) throw;
        ErrorF(IntegMessage::kItemException, AsInt(item.ChangeID), AsInt(item.Item),
               e.GetMessageText());
      }
    }
  } catch (const EBaseException& e) {
    ErrorF(IntegMessage::kStepException, e.GetMessageText());
  }
}

bool CReposIntegTests::CheckChangeItem(const TStreamRecord& stream, const TChangeRecord& change,
                                       TChangeItemRecord& item) {
  const bool deleteOrphans = DeleteOrphans && Repair;
  const int changeId = AsInt(change.ID);
  const int itemNumber = AsInt(item.Item);

  if (item.Type > kItemFolderDelete) {
    ErrorF(IntegMessage::kItemInvalidType, changeId, itemNumber);
    return false;
  }

  // A folder record that is missing, and stays so (it is made again from its revisions when
  // files are re-created). The history that names it goes only with the folder's last trace: a
  // stream's missing root folder is damage of the stream (TestReferenced), and a folder whose
  // revisions survive is a lost record, not a lost folder; such items are reported, never
  // deleted.
  const auto missingFolder = [&](std::uint32_t id) {
    TFolderRecord folder;
    folder.ID = id;
    return !m_folderIterator.GetEqual(folder) && !RecreateFolder(id);
  };
  const auto keepsHistory = [&](std::uint32_t id) {
    return IsStreamRootFolder(id) || HasFolderRevisions(id);
  };

  if (item.Type == kItemFolderAdd || item.Type == kItemFolderDelete) {
    // The parent folder, then the folder the item adds or deletes.
    const std::uint32_t ids[] = {item.FolderID, item.FileID};
    std::uint32_t missing = 0;
    bool found = true;
    for (std::size_t i = 0; found && i < std::size(ids); ++i)
      found = !missingFolder(missing = ids[i]);
    if (found) return false;
    if (deleteOrphans && !keepsHistory(missing)) {
      m_changeItemIterator.Delete(item);
      InfoF(IntegMessage::kItemFolderMissingDeleted, AsInt(missing), itemNumber, changeId);
      return true;
    }
    ErrorF(IntegMessage::kItemFolderMissing, AsInt(missing), itemNumber, changeId);
    return false;
  }

  // File add (0), edit (1) and delete (3).
  if (missingFolder(item.FolderID)) {
    if (deleteOrphans && !keepsHistory(item.FolderID)) {
      m_changeItemIterator.Delete(item);
      InfoF(IntegMessage::kItemFileFolderMissingDeleted, AsInt(item.FolderID), itemNumber,
            changeId);
      return true;
    }
    ErrorF(IntegMessage::kItemFolderMissing, AsInt(item.FolderID), itemNumber, changeId);
    return false;
  }

  TFileRecord file;
  file.ID = item.FileID;
  if (!m_fileIterator.GetEqual(file, Repair)) {
    return OnItemFileMissing(change, item, file);
  }
  if (SkipsItemFileChecks(stream)) return false;

  const std::uint32_t revision = item.GetUIntProp2();
  std::uint32_t holder = 0;
  std::uint32_t head = 0;
  if (file.FindStreamHead(stream, holder, head) < 0 || holder != change.StreamID || revision == 0 ||
      revision > head) {
    OnItemAboveHead(stream, change, item, file);
    return false;
  }

  TFileRevRecord made;
  made.ID = item.FileID;
  made.StreamID = change.StreamID;
  made.Revision = revision;
  // A lost record whose data is stored comes back from it, as the file step would bring it.
  if (m_fileRevisionIterator.GetEqual(made, Repair) ||
      (Repair && (RecoverRevisionFromData(file, made) || RecoverRevisionAsCopy(file, made)))) {
    if (made.ChangeRef == change.RefNo && made.ChangeItem == item.Item) return false;
    if (Repair) {
      made.ChangeRef = change.RefNo;
      made.ChangeItem = item.Item;
      m_fileRevisionIterator.Update(made, false, false);
      InfoF(IntegMessage::kItemRevisionMismatchFixed, AsInt(item.FileID), AsInt(change.StreamID),
            AsInt(revision), changeId, itemNumber);
    } else {
      ErrorF(IntegMessage::kItemRevisionMismatch, AsInt(item.FileID), AsInt(change.StreamID),
             AsInt(revision), changeId, itemNumber);
    }
    return false;
  }
  // An item is the history of its file: it goes only when nothing of its revision is stored.
  if (deleteOrphans && !HasStoredData(m_revisions, made) && !HasStoredData(m_reverseDeltas, made) &&
      !HasStoredData(m_forwardDeltas, made)) {
    m_changeItemIterator.Delete(item);
    InfoF(IntegMessage::kItemRevisionMissingDeleted, changeId, itemNumber, AsInt(item.FileID),
          AsInt(change.StreamID), AsInt(revision));
    return true;
  }
  ErrorF(IntegMessage::kItemRevisionMissing, changeId, itemNumber, AsInt(item.FileID),
         AsInt(change.StreamID), AsInt(revision));
  return false;
}

bool CReposIntegTests::OnItemFileMissing(const TChangeRecord& change, const TChangeItemRecord& item,
                                         TFileRecord& file) {
  const int fileId = AsInt(file.ID);
  const int itemNumber = AsInt(item.Item);
  const int changeId = AsInt(change.ID);
  if (!Repair) {
    ErrorF(IntegMessage::kItemFileMissing, fileId, itemNumber, changeId);
  } else if (RecreateFiles) {
    const std::uint32_t id = file.ID;
    m_fileIterator.ClearRecord(file);
    file.ID = id;
    file.Streams.Add(change.StreamID);
    file.HeadRevisions.Add(item.GetUIntProp2());
    m_fileIterator.Add(file);
    InfoF(IntegMessage::kItemFileMissingFixed, fileId, itemNumber, changeId);
  } else if (DeleteOrphans && !HasFileRevisions(file.ID)) {
    // The item is the history of its file: it goes only when no revision of the file is left,
    // not when the record alone is lost.
    m_changeItemIterator.Delete(item);
    InfoF(IntegMessage::kItemFileMissingDeleted, fileId, itemNumber, changeId);
    return true;
  } else {
    ErrorF(IntegMessage::kItemFileMissingRepair, fileId, itemNumber, changeId);
  }
  return false;
}

void CReposIntegTests::SetStreamHead(const TStreamRecord& stream, TFileRecord& file,
                                     std::uint32_t revision) {
  std::int32_t at = 0;
  while (at < file.Streams.GetCount() && file.Streams[at] != stream.ID) ++at;
  if (at < file.Streams.GetCount()) {
    file.HeadRevisions[at] = revision;
  } else {
    file.Streams.Add(stream.ID);
    file.HeadRevisions.Add(revision);
  }
  m_fileIterator.Update(file, false, false);
}

void CReposIntegTests::OnItemAboveHead(const TStreamRecord& stream, const TChangeRecord& change,
                                       const TChangeItemRecord& item, TFileRecord& file) {
  if (!Repair) {
    ErrorF(IntegMessage::kItemAboveHead, AsInt(change.ID), AsInt(item.Item), AsInt(file.ID));
    return;
  }
  SetStreamHead(stream, file, item.GetUIntProp2());
  InfoF(IntegMessage::kItemAboveHeadFixed, AsInt(change.ID), AsInt(item.Item), AsInt(file.ID));
}

void CReposIntegTests::RaiseHeadRevision(const TStreamRecord& stream, TFileRecord& file,
                                         std::uint32_t revision) {
  if (!Repair) {
    ErrorF(IntegMessage::kRevisionAboveHead, AsInt(file.ID), AsInt(revision));
    return;
  }
  SetStreamHead(stream, file, revision);
  InfoF(IntegMessage::kRevisionAboveHeadFixed, AsInt(file.ID), AsInt(revision));
}

}  // namespace KORVAN::VDB
