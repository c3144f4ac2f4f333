/*
 * Carries content across a shared folder by turning each operation into one changeset of a submit
 * sequence, started with Begin and ended with Commit. Create copies a whole folder tree, Delete
 * empties a folder from the bottom up before removing it, and SubmitChange looks up a finished
 * change and passes its items one at a time to ReplayItem. ReplayItem has MapItemPath translate
 * the paths, and sometimes the item type, before it picks the sequence call. The current change
 * and the last source file revision are kept in members shared by these steps, so one object
 * handles one operation at a time.
 */
#include "serverobjects/components/CComponentProxy.h"

#include <wx/datetime.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/TIntegration.h"

namespace KORVAN::VSO {

namespace {

// The description filled in, with every "/" turned into "\".
std::string Describe(const char* format, const std::string& a, const std::string& b = {},
                     const std::string& c = {}) {
  // The first call only measures the text. The buffer gets one byte more for the terminator, which
  // the resize below drops again; a negative length from a format error gives an empty text.
  // Formats with fewer than three %s are fine, since surplus arguments are ignored.
  const int length = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, a.c_str(), b.c_str(), c.c_str());
  text.resize(text.size() - 1);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Property item 0 of a change item: one byte, the reinstate flag.
bool ReinstateFlag(const VDB::TChangeItemRecord& item) {
  std::uint8_t flag = 0;
  // An item without the property counts as not reinstated.
  return item.Props.GetProperty(VDB::ChangeItemProperty::kEditFlag, &flag, 1) && flag != 0;
}

}  // namespace

CComponentProxy::CComponentProxy(CReposView& view, VDB::CTransaction* transaction,
                                 const VDB::TStreamComponentRecord& record,
                                 ISubmitProxyMsgHandler* handler, bool targetIsDestination)
    : m_view(view),
      m_record(record),
      m_sequence(&view, handler, transaction, view.GetClientConnection(), true, false),
      m_targetIsDestination(targetIsDestination) {
  VSM::CRepository& repository = view.GetRepository();
  // Opened on the ChangeID index because SubmitChange looks the change up by its reference text,
  // not by its numeric ID.
  m_changes.Open(repository.GetChangeTable(), VDB::CChangeTable::kIndexChangeID, transaction);
  m_changeItems.Open(repository.GetChangeItemTable(), 0, transaction);
  m_fileRevs.Open(repository.GetFileRevTable(), 0, transaction);
  m_folders.Open(repository.GetFolderTable(), 0, transaction);
  m_folderRevs.Open(repository.GetFolderRevTable(), 0, transaction);
  m_folderPerms.Open(repository.GetFolderPermissionsTable(), 0, transaction);
}

// Closes the iterators only; the transaction is neither committed nor rolled back here.
CComponentProxy::~CComponentProxy() {
  m_changes.Close();
  m_changeItems.Close();
  m_fileRevs.Close();
  m_folders.Close();
  m_folderRevs.Close();
  m_folderPerms.Close();
}

// These four accessors apply the direction for a replay. Create and Delete do not use them: Create
// reads the source and writes the destination whatever the direction, and Delete follows its
// sourceSide argument.
std::uint32_t CComponentProxy::TargetStreamID() const {
  return m_targetIsDestination ? m_record.DstStreamID : m_record.SrcStreamID;
}
std::uint32_t CComponentProxy::SourceStreamID() const {
  return m_targetIsDestination ? m_record.SrcStreamID : m_record.DstStreamID;
}
const VCM::CFilePath& CComponentProxy::TargetPath() const {
  return m_targetIsDestination ? m_record.DstStreamPath : m_record.SrcStreamPath;
}
const VCM::CFilePath& CComponentProxy::SourcePath() const {
  return m_targetIsDestination ? m_record.SrcStreamPath : m_record.DstStreamPath;
}

std::uint32_t CComponentProxy::FindFolder(const VCM::CFilePath& path, std::uint32_t streamId,
                                          std::uint32_t changeLimit, bool pathNamesFolder,
                                          VDB::TFolderRevRecord& revision) {
  return m_view.GetFolderRevision(m_folders, m_folderRevs, m_folder, revision, path, streamId,
                                  changeLimit, pathNamesFolder, false, false, false, nullptr,
                                  m_folderPerms);
}

bool CComponentProxy::Create(std::uint32_t& refNo) {
  // Checked before Begin, so a missing source stream ends the call with an event and no changeset
  // started.
  if (!m_view.GetRepository().FindStream(m_record.SrcStreamID, m_sourceStream)) {
    m_view.ReportEvent(VSM::Event::E0426, std::to_string(m_record.SrcStreamID));
    return true;
  }
  VDB::TFolderRevRecord revision;
  std::uint32_t sourceFolderId =
      FindFolder(m_record.SrcStreamPath, m_record.SrcStreamID, 0, true, revision);
  if (sourceFolderId == 0) sourceFolderId = m_sourceStream.RootFolderID;

  const std::string description =
      Describe(kCreateSharedFolderDescription, m_record.DstStreamPath.ToWindowsString(),
               m_sourceStream.Name, m_record.SrcStreamPath.ToWindowsString());
  // A failed begin shows in the steps that follow; the sequence reports its own failures.
  m_sequence.Begin(description, m_record.DstStreamID, 0, std::string(), VCM::TIdentity{},
                   VCM::CFilePath(), wxDateTime(), std::string(), m_record.ID,
                   CArray<std::uint32_t>());
  std::uint32_t targetFolderId = 0;
  // The order matters: EnsureFolderPath supplies the targetFolderId that CopyLinkedFolder writes
  // into, and the copy is skipped when the path could not be made.
  const bool copied =
      m_sequence.EnsureFolderPath(m_record.DstStreamPath, &targetFolderId) &&
      m_sequence.CopyLinkedFolder(m_sourceStream, sourceFolderId, m_record.SrcStreamPath,
                                  targetFolderId, m_record.DstStreamPath, 0);
  // The copy is done only when its changeset commits (into the creator's transaction): a
  // changeset its commit refuses (a folder left pending, a failed item) is no copy, and the
  // creator must not keep the shared folder over it.
  const bool done = m_sequence.Commit(copied, nullptr) && copied;
  // On failure refNo keeps the value the caller put there.
  if (done) refNo = m_sequence.Change.RefNo;
  return !done;
}

bool CComponentProxy::Delete(bool sourceSide) {
  VCM::CFilePath path = sourceSide ? m_record.SrcStreamPath : m_record.DstStreamPath;
  const std::uint32_t streamId = sourceSide ? m_record.SrcStreamID : m_record.DstStreamID;
  const std::string description = Describe(kDeleteSharedFolderDescription, path.ToWindowsString());
  // Begin answers true on failure, hence the negation; SubmitChange does the same.
  bool ok =
      !m_sequence.Begin(description, streamId, 0, std::string(), VCM::TIdentity{}, VCM::CFilePath(),
                        wxDateTime(), std::string(), m_record.ID, CArray<std::uint32_t>());
  if (ok) ok = DeleteFolderContents(path, streamId);
  // The root folder of a stream is emptied but stays.
  if (ok && path.GetCount() > 0) {
    // A local copy is passed, so the call cannot alter the ID in m_record.
    std::uint32_t excluded = m_record.ID;
    ok = m_sequence.DeleteFolder(path, excluded, nullptr);
  }
  m_sequence.Commit(ok, nullptr);
  return ok;
}

// Deletes everything below the path but leaves the folder itself to the caller. For a folder a
// holding a/b/x and a/y, the order is a/b/x, a/b, a/y. The first failure stops both loops and is
// passed up through every level.
bool CComponentProxy::DeleteFolderContents(VCM::CFilePath& path, std::uint32_t streamId) {
  // Each level keeps its own revision: the recursion reads deeper ones.
  VDB::TFolderRevRecord revision;
  if (FindFolder(path, streamId, 0, true, revision) == 0) {
    m_view.ReportEvent(VSM::Event::E0351, path.ToWindowsString());
    return false;
  }
  bool ok = true;
  std::string name;
  std::uint32_t id = 0;
  // Both loops walk the lists of the revision read above, so the deletes made on the way do not
  // disturb the iteration.
  for (std::uint32_t position = revision.SubFolders.GetFirst();
       ok && revision.SubFolders.GetNext(position, name, id);) {
    VCM::CFilePath child = path;
    child.AppendComponent(name);
    ok = DeleteFolderContents(child, streamId);
    if (ok) {
      std::uint32_t excluded = m_record.ID;
      ok = m_sequence.DeleteFolder(child, excluded, nullptr);
    }
  }
  for (std::uint32_t position = revision.Files.GetFirst();
       ok && revision.Files.GetNext(position, name, id);) {
    VCM::CFilePath file = path;
    file.AppendComponent(name);
    ok = m_sequence.DeleteFile(file, 0, CArray<VCM::TIntegration>(), nullptr);
  }
  return ok;
}

// With source lib and target ext/lib, a rename of lib/a.c to lib/b.c gives path ext/lib/a.c and
// renamePath ext/lib/b.c. May rewrite item.Type, so it has to run before the type is looked at.
// When it returns false, path holds just the target folder and must not be used.
bool CComponentProxy::MapItemPath(VDB::TChangeItemRecord& item, VCM::CFilePath& path,
                                  VCM::CFilePath& renamePath) const {
  path = TargetPath();
  renamePath.Clear();
  VCM::CFilePath rest;
  const bool renamed = item.RenamePath.GetCount() > 0;
  if (item.Path.StartsWith(SourcePath(), &rest)) {
    path.AppendPath(rest);
    if (renamed) {
      if (item.RenamePath.StartsWith(SourcePath(), &rest)) {
        renamePath = TargetPath();
        renamePath.AppendPath(rest);
      } else {
        // The path stays at the mapped old name, which is the file to delete, and renamePath stays
        // empty.
        item.Type = 3;  // moved out of the shared folder: gone from it
      }
    }
    return true;
  }
  if (renamed && item.RenamePath.StartsWith(SourcePath(), &rest)) {
    // Here the rest comes from the new name, since the old one has no counterpart in the target.
    path.AppendPath(rest);
    item.Type = 0;  // moved in from outside: new in it
    return true;
  }
  return false;
}

// Names the item by its path in the source stream, because MapItemPath leaves item.Path unchanged.
void CComponentProxy::ReportItem(VSM::TEventRow row, const VDB::TChangeItemRecord& item) {
  m_view.ReportEvent(row, item.Path.ToWindowsString(), m_sequence.GetStreamName());
}

bool CComponentProxy::ReadSourceRevision(const VDB::TChangeItemRecord& item) {
  // Starting from a blank record keeps values of the previous item's revision from lingering when
  // this read finds nothing.
  m_fileRev = VDB::TFileRevRecord();
  m_fileRev.ID = item.FileID;
  m_fileRev.StreamID = SourceStreamID();
  m_fileRev.Revision = item.GetUIntProp2();
  return m_fileRevs.GetEqual(m_fileRev);
}

// Serves plain adds, files moved in from outside, and reinstating edits that have no deleted file
// to bring back. Separate events tell an unreadable source revision from a failed copy.
bool CComponentProxy::AddFileFromSource(const VDB::TChangeItemRecord& item,
                                        const VCM::CFilePath& path) {
  if (!ReadSourceRevision(item)) {
    ReportItem(VSM::Event::E0277, item);
    return false;
  }
  CArray<TFileOrigin> origins;
  if (!m_sequence.CopyFileRevision(m_fileRev, path, origins)) {
    ReportItem(VSM::Event::E0275, item);
    return false;
  }
  return true;
}

bool CComponentProxy::ReplayItem(VDB::TChangeItemRecord& item) {
  VCM::CFilePath path;
  VCM::CFilePath renamePath;
  if (!MapItemPath(item, path, renamePath)) return true;  // outside the shared folder
  // The source revision as the one integration entry of an edit or a delete.
  CArray<VCM::TIntegration> integrations;
  VCM::TIntegration source;
  source.Stream = SourceStreamID();
  source.File = item.FileID;
  source.BaseRevision = item.GetUIntProp2();
  integrations.Add(source);
  switch (item.Type) {
    case 0: return AddFileFromSource(item, path);
    case 1: {
      const bool reinstate = ReinstateFlag(item);
      VDB::TFolderRevRecord revision;
      std::uint32_t deletedId = 0;
      // The path names a file, so the lookup yields its parent folder. If that folder exists but
      // lists no deleted file of this name, there is nothing to reinstate and the file is added
      // instead; if no folder is found, the normal edit goes ahead.
      if (reinstate && FindFolder(path, TargetStreamID(), m_change.RefNo, false, revision) != 0 &&
          !revision.DeletedFiles.Find(path.GetName(), deletedId))
        return AddFileFromSource(item, path);
      // Must come before EditFileStart, which takes the hash, timestamp and MIME type from
      // m_fileRev.
      if (!ReadSourceRevision(item)) {
        ReportItem(VSM::Event::E0280, item);
        return false;
      }
      if (!m_sequence.EditFileStart(0, path, renamePath, &m_fileRev.RevHash, m_fileRev.Timestamp,
                                    m_fileRev.MIMEType, integrations, reinstate, false, false,
                                    nullptr)) {
        ReportItem(VSM::Event::E0279, item);
        return false;
      }
      // Reached only after a successful start, so each end closes an edit that was really opened.
      if (!m_sequence.EditFileEnd(nullptr)) {
        ReportItem(VSM::Event::E0278, item);
        return false;
      }
      return true;
    }
    case 2:
      if (!m_sequence.AddFolder(0, path, nullptr, true, nullptr)) {
        ReportItem(VSM::Event::E0281, item);
        return false;
      }
      return true;
    // Also reached by items whose rename left the shared folder, which MapItemPath turned into
    // this type.
    case 3:
      if (!m_sequence.DeleteFile(path, 0, integrations, nullptr)) {
        ReportItem(VSM::Event::E0282, item);
        return false;
      }
      return true;
    case 4: {
      std::uint32_t excluded = m_record.ID;
      if (!m_sequence.DeleteFolder(path, excluded, nullptr)) {
        ReportItem(VSM::Event::E0283, item);
        return false;
      }
      return true;
    }
    // Other item types are passed over and count as replayed.
    default: return true;
  }
}

bool CComponentProxy::SubmitChange(const std::string& changeReference,
                                   const VCM::TIdentity& workspace) {
  m_change = VDB::TChangeRecord();
  m_change.ChangeID = changeReference;
  // An unknown reference returns before Begin, so no changeset is started for it.
  if (!m_changes.GetEqual(m_change)) {
    m_view.ReportEvent(VSM::Event::E0474, std::to_string(m_record.ID), changeReference);
    return false;
  }
  // The new changeset takes over the description, timestamp and client of the replayed change,
  // while the workspace identity comes from the caller.
  bool ok = !m_sequence.Begin(m_change.Description, TargetStreamID(), 0, std::string(), workspace,
                              VCM::CFilePath(), m_change.Timestamp, m_change.Client, m_record.ID,
                              CArray<std::uint32_t>());
  VDB::TChangeItemRecord item;
  // The items are keyed by the numeric ID of the change just read, not by its reference; filtering
  // on that one key field limits the loop to this change.
  item.ChangeID = m_change.ID;
  m_changeItems.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  // When Begin failed the loop is not entered, and after a failed item no further one is replayed.
  for (bool found = ok && m_changeItems.GetFirst(item); found && ok;
       found = m_changeItems.GetNext(item))
    ok = ReplayItem(item);
  // Removed so that a later replay through the same iterator starts without this change's filter.
  m_changeItems.ClearKeyFilter();
  // A changeset that was not committed is a failed replay, whatever its items did.
  const bool committed = m_sequence.Commit(ok, nullptr);
  if (!committed)
    m_view.ReportEvent(VSM::Event::E0475, changeReference, std::to_string(m_record.ID));
  // A committed changeset is not enough: a failed item or a failure noted by the sequence itself
  // also makes the answer false.
  return ok && committed && !m_sequence.Failed;
}

}  // namespace KORVAN::VSO
