// The merge processor's file and folder work: walking a folder pair, bringing a file added,
// edited or deleted by a change item, and checking a delete before it goes to the driver.
//
// Source lookups ask for the right to read (0x2) on the source file, destination lookups for
// the right to change (0x4) on the destination file; only the folder walk acts on the latter.
// Several items of one file end in one queued action (PendingFiles): later items add their
// revision to it, and an add followed by a delete of the same file within the listed changes
// cancels out.
//
// Integration tests (CollectIntegrations, IsIntegrated): a destination revision "holds" a
// source revision when the integrations of the destination file (the driver's extra ones, the
// revision itself and every older revision in its stream), followed transitively through the
// revisions they name, cover it. Each entry carries a value: the destination revision's number
// when it lies in the destination stream, else 1; the value of the entry that matched tells
// the driver which destination revision the source was last merged into.

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {

namespace {

constexpr std::uint32_t kRightChange = 0x4;

// The path with one more component.
VCM::CFilePath ChildPath(const VCM::CFilePath& path, const std::string& name) {
  VCM::CFilePath child = path;
  child.AppendComponent(name);
  return child;
}

// The first `count` components of the path.
VCM::CFilePath Leading(const VCM::CFilePath& path, std::uint32_t count) {
  VCM::CFilePath leading;
  for (std::uint32_t i = 0; i < count; ++i) leading.AppendComponent(path.GetComponent(i));
  return leading;
}

// Whether the single revision lies within the entry.
bool Covers(const CArray<VCM::TIntegration>& set, std::uint32_t stream, std::uint32_t file,
            std::uint32_t revision) {
  VCM::TIntegration entry;
  entry.Stream = stream;
  entry.File = file;
  entry.Revisions.Add(revision);
  return VCM::ContainsIntegration(set, entry);
}

bool NamesFile(const CArray<VCM::TIntegration>& set, std::uint32_t stream, std::uint32_t file) {
  for (const VCM::TIntegration& entry : set)
    if (entry.Stream == stream && entry.File == file) return true;
  return false;
}

}  // namespace

// ---- lookups --------------------------------------------------------------------------------

void CMergeProcessor::PostNoPermission(std::uint32_t streamId, const VCM::CFilePath& path,
                                       bool pathNamesFolder) {
  const VCM::CFilePath place = ReadablePart(m_view, streamId, path, pathNamesFolder);
  if (!m_deniedPlaces.insert(place.GetPath(true)).second) return;
  m_queues.PostNotice(TMergeAction::kNoPermission, place);
}

bool CMergeProcessor::ReadFileRevision(std::uint32_t fileId, std::uint32_t streamId,
                                       std::uint32_t revision, VDB::TFileRevRecord& record) {
  VDB::TFileRevRecord key;
  key.ID = fileId;
  key.StreamID = streamId;
  key.Revision = revision;
  if (!m_iterators->FileRevisions.GetEqual(key)) return false;
  record = key;
  return true;
}

std::uint32_t CMergeProcessor::FindSourceRevision(const TMergeAction& action, bool includeDeleted,
                                                  VDB::TFileRecord& file,
                                                  VDB::TFileRevRecord& revision, bool& permitted) {
  permitted = true;
  return m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions, file, revision,
                                action.SourcePath, CurrentStreamID, 0, CReposView::kReadRight,
                                includeDeleted, permitted, false);
}

bool CMergeProcessor::IsCheckable(const TMergeAction& action, VDB::TFileRevRecord& revision) {
  if (revision.StreamID != CurrentStreamID) return true;
  VDB::TFileRevRecord own;
  if (!ReadFileRevision(revision.ID, CurrentStreamID, action.Revision, own)) return false;
  revision = own;
  return true;
}

VCM::TIntegration CMergeProcessor::SourceEntry(const VDB::TFileRevRecord& source,
                                               std::uint32_t revision) {
  VCM::TIntegration entry;
  entry.Stream = source.StreamID;
  entry.File = source.ID;
  entry.Revisions.Add(revision);
  return entry;
}

// ---- integrations ---------------------------------------------------------------------------

void CMergeProcessor::CollectIntegrations(CArray<VCM::TIntegration>& set,
                                          const VDB::TFileRevRecord& revision) {
  set.RemoveAll();
  const std::uint32_t value = revision.StreamID == m_targetStreamId ? revision.Revision : 1;
  if (const CArray<VCM::TIntegration>* extra = IntegrationMap.Find(revision.ID))
    for (const VCM::TIntegration& entry : *extra) VCM::AddIntegration(set, entry, value);
  VCM::TIntegration own;
  own.Stream = revision.StreamID;
  own.File = revision.ID;
  own.BaseRevision = revision.Revision;
  VCM::AddIntegration(set, own, value);
  for (const VCM::TIntegration& entry : revision.Integrations)
    VCM::AddIntegration(set, entry, value);
  for (std::uint32_t older = revision.Revision; older > 1;) {
    VDB::TFileRevRecord record;
    if (!ReadFileRevision(revision.ID, revision.StreamID, --older, record)) break;
    for (const VCM::TIntegration& entry : record.Integrations)
      VCM::AddIntegration(set, entry, value);
  }
}

void CMergeProcessor::IsIntegrated(const CArray<VCM::TIntegration>& set,
                                   const VDB::TFileRevRecord& source,
                                   const VDB::TFileRevRecord& target, bool& integrated,
                                   bool& related, std::uint32_t& value) {
  // The expansion: every revision an entry names is read once, and what it integrated is
  // merged in with the entry's value; entries merged into grow, so passes repeat until one
  // reads nothing new. Each revision is read at most once, so damaged data cannot loop.
  CArray<VCM::TIntegration> expansion = set;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> read;
  // Reads one revision of the entry's file once; false when it does not exist.
  const auto readOnce = [&](const VCM::TIntegration& entry, std::uint32_t r,
                            CArray<VCM::TIntegration>& list, bool& grew) {
    if (!read.insert(std::make_tuple(entry.Stream, entry.File, r)).second) return true;
    VDB::TFileRevRecord record;
    if (!ReadFileRevision(entry.File, entry.Stream, r, record)) return false;
    for (const VCM::TIntegration& more : record.Integrations) {
      VCM::AddIntegration(list, more, entry.Value);
      grew = true;
    }
    return true;
  };
  const auto expand = [&](CArray<VCM::TIntegration>& list) {
    for (bool grew = true; grew;) {
      grew = false;
      for (std::int32_t i = 0; i < list.GetCount(); ++i) {
        const VCM::TIntegration entry = list[i];
        for (const std::uint32_t r : entry.Revisions) readOnce(entry, r, list, grew);
        // The base names every revision up to it: read from the top down to the first that
        // is missing (a lying base ends there).
        for (std::uint32_t r = entry.BaseRevision; r >= 1 && readOnce(entry, r, list, grew); --r) {
        }
      }
    }
  };
  expand(expansion);

  integrated = Covers(expansion, source.StreamID, source.ID, source.Revision);
  if (!integrated && !source.Integrations.IsEmpty()) {
    // A revision that only carries what it integrated (a copy into a child stream, say) is
    // held wherever all of that is held.
    integrated = true;
    for (const VCM::TIntegration& entry : source.Integrations)
      integrated = integrated && VCM::ContainsIntegration(expansion, entry);
  }
  value = VCM::FindIntegrationValue(expansion, source.StreamID, source.ID, &source.Integrations);

  related = NamesFile(expansion, source.StreamID, source.ID) || source.ID == target.ID;
  if (!related) {
    // The other way round: the source file's history took in the destination file.
    CArray<VCM::TIntegration> history;
    for (std::uint32_t r = source.Revision; r >= 1; --r) {
      VDB::TFileRevRecord record;
      if (!ReadFileRevision(source.ID, source.StreamID, r, record)) break;
      for (const VCM::TIntegration& entry : record.Integrations)
        VCM::AddIntegration(history, entry, 0);
    }
    read.clear();
    expand(history);
    related = NamesFile(history, target.StreamID, target.ID);
  }
}

// ---- destination files ----------------------------------------------------------------------

void CMergeProcessor::LookUpTarget(const VCM::CFilePath& path, const VDB::TFileRevRecord& source,
                                   TTargetFile& found) {
  bool permitted = true;
  TTargetFile attempt;
  attempt.FileID = m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions,
                                          attempt.File, attempt.Revision, path, m_targetStreamId, 0,
                                          kRightChange, false, permitted, false);
  if (attempt.FileID == 0) {
    attempt.Deleted = m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions,
                                             attempt.File, attempt.Revision, path, m_targetStreamId,
                                             0, kRightChange, true, permitted, false) != 0;
    // The flags of the last attempt that found a live file stay.
    found.FileID = 0;
    found.Deleted = attempt.Deleted;
    return;
  }
  CArray<VCM::TIntegration> set;
  CollectIntegrations(set, attempt.Revision);
  IsIntegrated(set, source, attempt.Revision, attempt.Integrated, attempt.Related, attempt.Value);
  found = attempt;
}

VCM::CFilePath CMergeProcessor::OtherTargetPath(const VCM::CFilePath& path,
                                                std::uint32_t sourceFileId) {
  VSM::CRepository& repository = m_view.GetRepository();
  // Where the destination holds the source file itself: the path its head revision's change
  // item gave it.
  VDB::TFileRecord file;
  file.ID = sourceFileId;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  VDB::TFileRevRecord head;
  if (m_iterators->Files.GetEqual(file) &&
      file.FindStreamHead(m_targetStream, headStream, headRevision) >= 0 &&
      ReadFileRevision(sourceFileId, headStream, headRevision, head)) {
    VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                           m_transaction);
    VDB::CIterator items(repository.GetChangeItemTable(), 0, m_transaction);
    VDB::TChangeRecord change;
    change.RefNo = head.ChangeRef;
    VDB::TChangeItemRecord item;
    if (changes.GetEqual(change)) {
      item.ChangeID = change.ID;
      item.Item = head.ChangeItem;
      if (items.GetEqual(item) && item.FileID == sourceFileId)
        return item.RenamePath.GetCount() != 0 ? item.RenamePath : item.Path;
    }
  }
  // Else the path the destination's renames lead to, change by change in number order.
  VDB::CIterator changes(repository.GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo,
                         m_transaction);
  VDB::CIterator items(repository.GetChangeItemTable(), 0, m_transaction);
  VDB::TChangeRecord change;
  change.StreamID = m_targetStreamId;
  changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
  VCM::CFilePath current = path;
  bool moved = false;
  for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change)) {
    VDB::TChangeItemRecord item;
    item.ChangeID = change.ID;
    items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
    for (bool any = items.GetFirst(item); any; any = items.GetNext(item)) {
      if (item.Type != SubmitItem::kFileEdited || item.RenamePath.GetCount() == 0 ||
          !item.Path.IsEqual(current))
        continue;
      current = item.RenamePath;
      moved = true;
      break;
    }
  }
  return moved ? current : VCM::CFilePath();
}

CMergeProcessor::TTargetFile CMergeProcessor::FindTargetFile(TMergeAction& action,
                                                             const VDB::TFileRevRecord& source) {
  TTargetFile found;
  LookUpTarget(action.TargetPath, source, found);
  if (found.FileID != 0 && found.Related) return found;
  const VCM::CFilePath other = OtherTargetPath(action.TargetPath, source.ID);
  // Without another path an unrelated file at the target path is no destination.
  if (other.GetCount() == 0) {
    found.FileID = 0;
    return found;
  }
  // Where the user may not read the destination holds nothing he is to be told of.
  if (!MayReadPath(m_view, m_targetStreamId, other, false)) {
    found = TTargetFile();
    found.Denied = true;
    return found;
  }
  TTargetFile second;
  LookUpTarget(other, source, second);
  if (second.FileID == 0) {
    // Nothing found: the integration flags stay those of the first attempt's file.
    found.FileID = 0;
    found.Deleted = second.Deleted;
    return found;
  }
  action.TargetPath = other;
  return second;
}

// ---- folders --------------------------------------------------------------------------------

bool CMergeProcessor::PrepareTargetFolders(const VCM::CFilePath& sourcePath,
                                           const VCM::CFilePath& targetPath) {
  const std::uint32_t targetLevels = targetPath.GetCount() > 0 ? targetPath.GetCount() - 1 : 0;
  if (targetLevels == 0) return true;
  const std::uint32_t sourceLevels = sourcePath.GetCount() > 0 ? sourcePath.GetCount() - 1 : 0;
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  const auto source = [&](std::uint32_t levels) {
    return m_view.GetFolderRevision(m_iterators->Folders, m_iterators->FolderRevisions, folder,
                                    revision, Leading(sourcePath, levels), CurrentStreamID, 0, true,
                                    false, false, true, nullptr, m_iterators->FolderPermissions);
  };
  const std::uint32_t sourceRoot = source(0);
  if (sourceRoot == 0) return false;
  if (m_view.GetFolderRevision(m_iterators->Folders, m_iterators->FolderRevisions, folder, revision,
                               VCM::CFilePath(), m_targetStreamId, 0, true, false, false, true,
                               nullptr, m_iterators->FolderPermissions) == 0)
    return false;
  // Level t of the target (counted from the root, 1-based) lines up with source level
  // t - (targetLevels - sourceLevels): both paths are aligned from the file name backwards.
  bool missing = false;
  for (std::uint32_t t = 1; t <= targetLevels; ++t) {
    const VCM::CFilePath level = Leading(targetPath, t);
    if (!missing)
      missing = m_view.GetFolderRevision(m_iterators->Folders, m_iterators->FolderRevisions, folder,
                                         revision, level, m_targetStreamId, 0, true, false, false,
                                         true, nullptr, m_iterators->FolderPermissions) == 0;
    if (!missing) continue;
    std::uint32_t sourceFolder = sourceRoot;
    if (t + sourceLevels > targetLevels) {
      sourceFolder = source(t + sourceLevels - targetLevels);
      if (sourceFolder == 0) return false;
    }
    bool requested = false;
    for (const VCM::CFilePath& asked : m_queues.GetRequestedFolders())
      requested = requested || asked.IsEqual(level);
    if (requested) continue;
    auto* create = new TMergeAction(TMergeAction::kCreateFolder);
    create->TargetPath = level;
    create->FolderID = sourceFolder;
    m_queues.PushBack(create);
  }
  return true;
}

void CMergeProcessor::WalkFolderPair(TMergeAction& action) {
  if (!PathPassesFilters(action.SourcePath)) return;
  VDB::TFolderRecord sourceFolder;
  VDB::TFolderRevRecord sourceRevision;
  TAccessList access;
  if (m_view.GetFolderRevision(m_iterators->Folders, m_iterators->FolderRevisions, sourceFolder,
                               sourceRevision, action.SourcePath, CurrentStreamID, 0, true, false,
                               false, false, &access, m_iterators->FolderPermissions) == 0) {
    m_view.ReportEvent(VSM::Event::E0108, action.SourcePath.GetPath(true));
    m_queues.PostNotice(TMergeAction::kSourceMissing, action.SourcePath);
    return;
  }
  const VDB::TUserRecord& user = m_view.GetUser();
  if ((GetAccessRights(user, access, m_targetStream) & CReposView::kReadRight) == 0) {
    PostNoPermission(CurrentStreamID, action.SourcePath, true);
    return;
  }
  // Under a destination folder the user may not read, whether a folder is there is not his to
  // learn: the notice comes before the lookup.
  if (!MayReadPath(m_view, m_targetStreamId, action.TargetPath, true)) {
    PostNoPermission(CurrentStreamID, action.SourcePath, true);
    return;
  }
  VDB::TFolderRecord targetFolder;
  VDB::TFolderRevRecord targetRevision;
  access.Clear();
  if (m_view.GetFolderRevision(m_iterators->Folders, m_iterators->FolderRevisions, targetFolder,
                               targetRevision, action.TargetPath, m_targetStreamId, action.Number,
                               true, false, false, false, &access,
                               m_iterators->FolderPermissions) == 0) {
    auto* create = new TMergeAction(TMergeAction::kCreateFolder);
    create->TargetPath = action.TargetPath;
    create->FolderID = sourceFolder.ID;
    m_queues.PushFront(create);
  } else if ((GetAccessRights(user, access, m_targetStream) & kRightChange) == 0) {
    PostNoPermission(CurrentStreamID, action.SourcePath, true);
    return;
  }

  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t at = sourceRevision.Files.GetFirst();
       at != 0 && sourceRevision.Files.GetNext(at, name, id);) {
    const VCM::CFilePath sourcePath = ChildPath(action.SourcePath, name);
    const VCM::CFilePath targetPath = ChildPath(action.TargetPath, name);
    if (!PathPassesFilters(sourcePath)) continue;
    VDB::TFileRecord file;
    VDB::TFileRevRecord source;
    bool permitted = true;
    if (m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions, file, source,
                               sourcePath, CurrentStreamID, 0, CReposView::kReadRight, false,
                               permitted, false) == 0 ||
        !permitted)
      continue;
    VDB::TFileRevRecord target;
    if (m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions, file, target,
                               targetPath, m_targetStreamId, 0, kRightChange, false, permitted,
                               false) == 0 ||
        !permitted) {
      m_queues.PushBack(
          new TMergeAction(TMergeAction::kItemAdd, action.StreamID, sourcePath, targetPath));
      continue;
    }
    // The destination has the file: the range starts no earlier than the first change after
    // the last source revision it holds.
    CArray<VCM::TIntegration> set;
    CollectIntegrations(set, target);
    const VCM::TIntegration* held = nullptr;
    for (const VCM::TIntegration& entry : set)
      if (!held && entry.Stream == CurrentStreamID && entry.File == source.ID) held = &entry;
    if (held == nullptr) {
      m_firstChange = std::max(m_sourceStream.BaseChangeRefNo, m_firstChangeFloor);
      continue;
    }
    const std::uint32_t base = held->GetBaseRevision();
    if (base == 0 || base >= source.Revision) continue;
    VDB::TFileRevRecord merged;
    if (ReadFileRevision(source.ID, CurrentStreamID, base, merged)) {
      if (merged.ChangeRef < m_firstChange)
        m_firstChange = std::max(merged.ChangeRef + 1, m_firstChangeFloor);
    } else {
      m_firstChange =
          std::max(std::min(m_firstChange, m_sourceStream.BaseChangeRefNo), m_firstChangeFloor);
    }
  }

  // Subfolders in front, in name order, so that the last name is walked first and all of
  // them before the file work queued above.
  for (std::uint32_t at = sourceRevision.SubFolders.GetFirst();
       at != 0 && sourceRevision.SubFolders.GetNext(at, name, id);) {
    auto* walk =
        new TMergeAction(TMergeAction::kFolderPair, action.StreamID,
                         ChildPath(action.SourcePath, name), ChildPath(action.TargetPath, name));
    walk->Number = action.Number;
    m_queues.PushFront(walk);
  }
}

// ---- item actions ---------------------------------------------------------------------------

void CMergeProcessor::QueueEdit(TMergeAction& action, const VDB::TFileRevRecord& source,
                                std::uint32_t revision, const TTargetFile& target, bool fromAdd) {
  if (TMergeAction* pending = PendingFor(source.ID)) {
    if (pending->Revisions.Contains(revision)) return;
    pending->Type = TMergeAction::kEditFile;
    pending->Revisions.Add(revision);
    if (!Rollback) VCM::AddIntegration(pending->Integrations, SourceEntry(source, revision), 0);
    if (action.RenamePath.GetCount() != 0) pending->RenamePath = action.RenamePath;
    return;
  }
  if (!PrepareTargetFolders(action.SourcePath, action.TargetPath)) {
    m_view.ReportEvent(fromAdd ? VSM::Event::E0330 : VSM::Event::E0331,
                       action.SourcePath.ToWindowsString());
    if (!fromAdd) PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  auto* edit = new TMergeAction(TMergeAction::kEditFile, action.StreamID, action.SourcePath,
                                action.TargetPath);
  edit->Revisions.Add(revision);
  if (!Rollback) edit->Integrations.Add(SourceEntry(source, revision));
  edit->HasBase = fromAdd ? 0 : (target.Related ? 1 : 0);
  edit->TargetRevision = fromAdd ? 0 : target.Value;
  edit->Revision = target.Revision.StreamID == m_targetStreamId ? target.Revision.Revision : 1;
  edit->RenamePath = action.RenamePath;
  edit->SourceMIMEType = source.MIMEType;
  edit->TargetMIMEType = target.Revision.MIMEType;
  edit->MIMETypeChanged = fromAdd ? 1 : action.MIMETypeChanged;
  m_queues.PushBack(edit);
  m_pendingFiles.SetAt(source.ID, edit);
}

void CMergeProcessor::MergeAdd(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  bool permitted = true;
  // A file deleted since is still found: the item's own revision is what the add brings (and
  // an add cancelled by a later listed delete must be queued to be cancelled).
  if (m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions, file, source,
                             action.SourcePath, CurrentStreamID,
                             Mode == kUpToChange ? m_lastChange : 0, CReposView::kReadRight, true,
                             permitted, false) == 0 ||
      !permitted)
    return;
  const bool own = source.StreamID == CurrentStreamID;
  if (own && action.Revision != 0) {
    VDB::TFileRevRecord named;
    if (ReadFileRevision(source.ID, CurrentStreamID, action.Revision, named)) source = named;
  }

  TTargetFile target;
  bool unused = true;
  target.FileID = m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions,
                                         target.File, target.Revision, action.TargetPath,
                                         m_targetStreamId, 0, kRightChange, false, unused, false);
  if (target.FileID == 0) {
    target.FileID = m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions,
                                           target.File, target.Revision, action.TargetPath,
                                           m_targetStreamId, 0, kRightChange, true, unused, false);
    target.Deleted = target.FileID != 0;
  }

  if (target.FileID == 0) {
    if (PendingFor(source.ID) != nullptr) return;
    if (!PrepareTargetFolders(action.SourcePath, action.TargetPath)) {
      m_view.ReportEvent(VSM::Event::E0168, action.SourcePath.ToWindowsString());
      return;
    }
    auto* add = new TMergeAction(TMergeAction::kAddFile, action.StreamID, action.SourcePath,
                                 action.TargetPath);
    add->Revisions.Add(own ? source.Revision : 1);
    add->SourceMIMEType = source.MIMEType;
    add->MIMETypeChanged = 1;
    m_queues.PushBack(add);
    m_pendingFiles.SetAt(source.ID, add);
    return;
  }

  CArray<VCM::TIntegration> set;
  CollectIntegrations(set, target.Revision);
  IsIntegrated(set, source, target.Revision, target.Integrated, target.Related, target.Value);
  if (target.Integrated && (Options & kMergeIntegrated) == 0 && !Rollback) return;
  if ((Options & kMergeUnrelated) != 0 || target.Deleted) {
    QueueEdit(action, source, own ? source.Revision : 1, target, true);
    return;
  }
  m_queues.PostNotice(TMergeAction::kAddEditNotMerged, action.SourcePath);
}

void CMergeProcessor::MergeEdit(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  bool permitted = true;
  if (FindSourceRevision(action, false, file, source, permitted) == 0) {
    m_view.ReportEvent(VSM::Event::E0107, action.SourcePath.GetPath(true));
    m_queues.PostNotice(TMergeAction::kAddEditNotMerged, action.SourcePath);
    return;
  }
  if (!permitted) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  if (!IsCheckable(action, source)) {
    m_queues.PostNotice(TMergeAction::kAddEditNotMerged, action.SourcePath);
    return;
  }
  const TTargetFile target = FindTargetFile(action, source);
  if (target.Denied) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  const bool force = (Options & kMergeIntegrated) != 0 || Rollback;
  if (target.FileID != 0) {
    if ((!target.Integrated || force) && target.Related) {
      QueueEdit(action, source, action.Revision, target, false);
    } else if (target.Integrated) {
      if (force && !target.Related)
        m_queues.PostNotice(TMergeAction::kAddEditNotMerged, action.SourcePath);
    } else if ((Options & kMergeUnrelated) != 0) {
      QueueEdit(action, source, action.Revision, target, false);
    } else {
      m_queues.PostNotice(TMergeAction::kAddEditNotMerged, action.SourcePath);
    }
    return;
  }
  if (TMergeAction* pending = PendingFor(source.ID)) {
    if (pending->Type != TMergeAction::kAddFile) return;
    if (pending->Revisions.IsEmpty() ||
        action.Revision > pending->Revisions.GetAt(pending->Revisions.GetCount() - 1))
      pending->Revisions.Add(action.Revision);
    if (action.RenamePath.GetCount() != 0) {
      // The add arrives under the file's new name: read there in the source, placed where
      // the folder pairs put that name.
      const VCM::CFilePath renamed = MapToTarget(action.RenamePath);
      if (renamed.GetCount() != 0 && PrepareTargetFolders(action.RenamePath, renamed)) {
        pending->SourcePath = action.RenamePath;
        pending->TargetPath = renamed;
      }
    }
    return;
  }
  m_queues.PostNotice(
      target.Deleted ? TMergeAction::kEditOfDeleted : TMergeAction::kAddEditNotMerged,
      action.SourcePath);
}

void CMergeProcessor::MergeDelete(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  bool permitted = true;
  if (FindSourceRevision(action, true, file, source, permitted) == 0 ||
      !IsCheckable(action, source)) {
    m_queues.PostNotice(TMergeAction::kDeleteNotMerged, action.SourcePath);
    return;
  }
  if (!permitted) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  const TTargetFile target = FindTargetFile(action, source);
  if (target.Denied) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  const bool force = (Options & kMergeIntegrated) != 0 || Rollback;
  if (target.FileID != 0) {
    if ((!target.Integrated || force) && target.Related) {
      if (TMergeAction* pending = PendingFor(source.ID)) {
        if (pending->Revisions.Contains(action.Revision)) return;
        pending->Type = TMergeAction::kDeleteFile;
        pending->Revisions.Add(action.Revision);
        if (!Rollback)
          VCM::AddIntegration(pending->Integrations, SourceEntry(source, action.Revision), 0);
        if (action.RenamePath.GetCount() != 0) pending->RenamePath = action.RenamePath;
        pending->TargetFileID = target.FileID;
        return;
      }
      auto* remove = new TMergeAction(TMergeAction::kDeleteFile, action.StreamID, action.SourcePath,
                                      action.TargetPath);
      remove->Revisions.Add(action.Revision);
      if (!Rollback) remove->Integrations.Add(SourceEntry(source, action.Revision));
      remove->TargetRevision = action.Revision;
      remove->HasBase = action.Revision != 0 ? 1 : 0;
      remove->RenamePath = action.RenamePath;
      remove->TargetFileID = target.FileID;
      remove->Revision =
          target.Revision.StreamID == m_targetStreamId ? target.Revision.Revision : 1;
      remove->SourceMIMEType = source.MIMEType;
      remove->TargetMIMEType = target.Revision.MIMEType;
      remove->MIMETypeChanged = action.MIMETypeChanged;
      m_queues.PushBack(remove);
      m_pendingFiles.SetAt(source.ID, remove);
      return;
    }
    if ((target.Integrated && !force) || target.Related) return;
    m_queues.PostNotice(TMergeAction::kDeleteNotMerged, action.SourcePath);
    return;
  }
  TMergeAction* pending = PendingFor(source.ID);
  if (m_changeNumbers.GetCount() > 1 && pending != nullptr &&
      pending->Type == TMergeAction::kAddFile) {
    // Added and deleted within the listed changes: the destination never sees the file.
    m_pendingFiles.RemoveKey(source.ID);
    m_queues.RemoveAction(pending);
    delete pending;
    return;
  }
  m_queues.PostNotice(
      target.Deleted ? TMergeAction::kAlreadyDeleted : TMergeAction::kDeleteNotMerged,
      action.SourcePath);
}

void CMergeProcessor::CheckDelete(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  bool permitted = true;
  if (FindSourceRevision(action, true, file, source, permitted) == 0) {
    m_queues.PostNotice(TMergeAction::kSourceMissing, action.SourcePath);
    return;
  }
  if (!permitted) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return;
  }
  RecordMergedRevisions(file, action.Revisions);
}

void CMergeProcessor::RecordMergedRevisions(const VDB::TFileRecord& file,
                                            const CArray<std::uint32_t>& revisions) {
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(m_sourceStream, headStream, headRevision) < 0 ||
      headStream != CurrentStreamID)
    return;
  for (const std::uint32_t revision : revisions) {
    VDB::TFileRevRecord record;
    if (ReadFileRevision(file.ID, CurrentStreamID, revision, record)) RecordMergedChange(record);
  }
}

}  // namespace KORVAN::VSO
