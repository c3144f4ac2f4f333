// The submit sequence: making a folder of the stream an exact copy of a folder of another
// stream, inside the current change.
//
// The walk goes down the source folder: every source sub-folder is added in the target (an
// existing one is taken as it is) before the files of the same folder, and every source file
// is brought into the target by CopyFileRevision (an add, an edit, a reinstate, a rename of a
// file an earlier step placed elsewhere, or only an integration when the content is there).
// On the way, whatever the target holds that the source does not is collected: files as
// origins (with the files they were copied from, so that a source file related to one of them
// moves it instead of adding a new file) and folders, deepest first. After the walk the
// origins left over and those folders are deleted.
//
// Names are compared without regard to case, as folder listings find them.
//
// Failures: the copy is one change, so any step that fails or that its checks refuse fails
// the whole submit (the items so far stay in the uncommitted transaction, which is never
// committed). Before the first leftover is deleted every leftover must be readable by the user:
// the copy found them, he did not name them, and a refusal must not name what he may not read;
// one he may not read fails the copy with an event that names only the target folder he asked
// for.

#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/SubmitItemFormat.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"

namespace KORVAN::VSO {

namespace {

using SubmitItem::Decimal;

VCM::CFilePath Child(const VCM::CFilePath& path, const std::string& name) {
  VCM::CFilePath child = path;
  child.AppendComponent(name);
  return child;
}

bool Holds(VCM::CDirectoryData& listing, const std::string& name) {
  std::uint32_t id = 0;
  return listing.Find(name, id);
}

}  // namespace

bool CSubmitSequence::CopyLinkedFolder(const VDB::TStreamRecord& sourceStream,
                                       std::uint32_t sourceFolderId,
                                       const VCM::CFilePath& sourcePath,
                                       std::uint32_t targetFolderId,
                                       const VCM::CFilePath& targetPath, std::uint32_t asOf) {
  // The list in force at the source folder, gathered by the walk to the folder's place: its
  // path (as of the change asOf). Without a change the folder copied is the one of the id, so
  // the path must lead to it (or the id be the root's, where a shared folder whose path is gone
  // copies from); a folder found nowhere is left to the copy's own failure.
  TAccessList access;
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  const VCM::CFilePath root;
  std::uint32_t placed =
      View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, sourcePath,
                              sourceStream.ID, asOf, true, false, true, false, &access,
                              FolderPermIter);
  if (asOf == 0 && placed != sourceFolderId) {
    access = TAccessList();
    placed = sourceFolderId == sourceStream.RootFolderID
                 ? View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, root,
                                           sourceStream.ID, 0, true, false, true, false, &access,
                                           FolderPermIter)
                 : 0;
    VDB::TFolderRecord byId;
    byId.ID = sourceFolderId;
    // A folder of that id that the path does not lead to is not read through that path.
    if (placed == 0 && FolderIter.GetEqual(byId)) {
      View->ReportEvent(VSM::Event::E0427, sourcePath.ToWindowsString());
      return false;
    }
  }
  if (placed != 0 && !View->MayRead(access, sourceStream)) {
    View->ReportEvent(VSM::Event::E0427, sourcePath.ToWindowsString());
    return false;
  }
  CArray<TFileOrigin> origins;
  CArray<VCM::CFilePath> folderPaths;
  CArray<std::uint32_t> targetFolders;
  targetFolders.Add(targetFolderId);
  if (!CopyLinkedFolderTree(sourceStream, sourceFolderId, sourcePath, targetFolderId, targetPath,
                            asOf, access, origins, folderPaths, targetFolders))
    return false;
  bool readable = true;
  for (const TFileOrigin& origin : origins)
    readable = readable && MayReadItem(origin.Path, origin.FileID);
  for (const VCM::CFilePath& path : folderPaths) readable = readable && MayReadItem(path, 0);
  if (!readable) {
    View->ReportEvent(VSM::Event::E0427, targetPath.ToWindowsString());
    MarkFailed();
    return false;
  }
  for (const TFileOrigin& origin : origins) {
    if (!DeleteFile(origin.Path, 0, CArray<VCM::TIntegration>(), nullptr)) {
      MarkFailed();
      return false;
    }
  }
  for (const VCM::CFilePath& path : folderPaths) {
    std::uint32_t excluded = 0;
    if (!DeleteFolder(path, excluded, nullptr)) {
      MarkFailed();
      return false;
    }
  }
  return true;
}

bool CSubmitSequence::CopyLinkedFolderTree(const VDB::TStreamRecord& sourceStream,
                                           std::uint32_t sourceFolderId,
                                           const VCM::CFilePath& sourcePath,
                                           std::uint32_t targetFolderId,
                                           const VCM::CFilePath& targetPath, std::uint32_t asOf,
                                           const TAccessList& access,
                                           CArray<TFileOrigin>& origins,
                                           CArray<VCM::CFilePath>& folderPaths,
                                           CArray<std::uint32_t>& targetFolders) {
  VDB::TFolderRevRecord source;
  if (asOf != 0) {
    VDB::TFolderRecord folder;
    if (View->GetFolderRevision(FolderIter, FolderRevIter, folder, source, sourcePath,
                                sourceStream.ID, asOf, true, false, false, false, nullptr,
                                FolderPermIter) == 0) {
      View->ReportEvent(VSM::Event::E0568, sourcePath.ToWindowsString(), sourceStream.Name);
      return false;
    }
  } else {
    VDB::TFolderRecord folder;
    folder.ID = sourceFolderId;
    if (!FolderIter.GetEqual(folder)) {
      View->ReportEvent(VSM::Event::E0431, Decimal(sourceFolderId));
      return false;
    }
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    if (folder.FindStreamHead(sourceStream, headStream, headRevision) < 0) {
      View->ReportEvent(VSM::Event::E0284, Decimal(sourceFolderId), sourcePath.ToWindowsString());
      return false;
    }
    source.ID = sourceFolderId;
    source.Stream = headStream;
    source.Revision = headRevision;
    if (!FolderRevIter.GetEqual(source)) {
      View->ReportEvent(VSM::Event::E0430, Decimal(headRevision), Decimal(sourceFolderId),
                        Decimal(headStream));
      return false;
    }
  }
  CollectTargetLeftovers(source, targetFolderId, targetPath, origins, folderPaths);

  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t position = source.SubFolders.GetFirst(); position != 0;) {
    if (!source.SubFolders.GetNext(position, name, id)) break;
    const VCM::CFilePath subSource = Child(sourcePath, name);
    const VCM::CFilePath subTarget = Child(targetPath, name);
    // A source read at its head sees what the copy adds: a folder of the copy's own targets
    // found in it means the target lies inside the source (in its stream, or in a base stream
    // whose folders the source stream sees), and the copy would go on into itself without end.
    if (asOf == 0 && targetFolders.Contains(id)) {
      View->ReportEvent(VSM::Event::E0427, subSource.ToWindowsString());
      return false;
    }
    TAccessList subAccess = access;
    ReadOwnFolderList(FolderPermIter, sourceStream, id, subAccess);
    if (!View->MayRead(subAccess, sourceStream)) {
      View->ReportEvent(VSM::Event::E0427, subSource.ToWindowsString());
      return false;
    }
    std::uint32_t newId = 0;
    if (!AddFolder(0, subTarget, &newId, false, nullptr)) {
      View->ReportEvent(VSM::Event::E0428, subTarget.ToWindowsString());
      return false;
    }
    targetFolders.Add(newId);
    if (!CopyLinkedFolderTree(sourceStream, id, subSource, newId, subTarget, asOf, subAccess,
                              origins, folderPaths, targetFolders)) {
      View->ReportEvent(VSM::Event::E0427, subTarget.ToWindowsString());
      return false;
    }
  }
  for (std::uint32_t position = source.Files.GetFirst(); position != 0;) {
    if (!source.Files.GetNext(position, name, id)) break;
    const VCM::CFilePath target = Child(targetPath, name);
    TAccessList fileAccess = access;
    ReadOwnFileList(FilePermIter, sourceStream, id, fileAccess);
    if (!View->MayRead(fileAccess, sourceStream)) {
      View->ReportEvent(VSM::Event::E0429, Child(sourcePath, name).ToWindowsString());
      return false;
    }
    if (!CopyLinkedFile(sourceStream, id, target, asOf, origins)) {
      View->ReportEvent(VSM::Event::E0429, target.ToWindowsString());
      return false;
    }
  }
  return true;
}

void CSubmitSequence::CollectTargetLeftovers(VDB::TFolderRevRecord& source,
                                             std::uint32_t targetFolderId,
                                             const VCM::CFilePath& targetPath,
                                             CArray<TFileOrigin>& origins,
                                             CArray<VCM::CFilePath>& folderPaths) {
  VDB::TFolderRecord folder;
  folder.ID = targetFolderId;
  if (!FolderIter.GetEqual(folder)) return;
  VDB::TFolderRevRecord target;
  if (folder.FindStreamHead(Stream, target.Stream, target.Revision) < 0) return;
  target.ID = targetFolderId;
  if (!FolderRevIter.GetEqual(target)) return;

  std::string name;
  std::uint32_t id = 0;
  for (std::uint32_t position = target.SubFolders.GetFirst(); position != 0;) {
    if (!target.SubFolders.GetNext(position, name, id)) break;
    if (Holds(source.SubFolders, name)) continue;
    // Nothing of a folder the source lacks stays: everything below it is collected first.
    VDB::TFolderRevRecord none;
    const VCM::CFilePath path = Child(targetPath, name);
    CollectTargetLeftovers(none, id, path, origins, folderPaths);
    folderPaths.Add(path);
  }
  for (std::uint32_t position = target.Files.GetFirst(); position != 0;) {
    if (!target.Files.GetNext(position, name, id)) break;
    if (!Holds(source.Files, name)) origins.Add(MakeFileOrigin(id, Child(targetPath, name)));
  }
}

bool CSubmitSequence::CopyLinkedFile(const VDB::TStreamRecord& sourceStream, std::uint32_t fileId,
                                     const VCM::CFilePath& targetPath, std::uint32_t asOf,
                                     CArray<TFileOrigin>& origins) {
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!FileIter.GetEqual(file)) {
    View->ReportEvent(VSM::Event::E0434, Decimal(fileId));
    return false;
  }
  VDB::TFileRevRecord revision;
  revision.ID = fileId;
  if (file.FindStreamHead(sourceStream, revision.StreamID, revision.Revision) < 0) {
    View->ReportEvent(VSM::Event::E0433, Decimal(fileId), Stream.Name);
    return false;
  }
  if (!FileRevIter.GetEqual(revision)) {
    View->ReportEvent(VSM::Event::E0432, Decimal(revision.Revision), Decimal(fileId),
                      Decimal(revision.StreamID));
    return false;
  }
  // The revision current at the change asOf; revision 1 when all are newer.
  while (asOf != 0 && revision.ChangeRef > asOf && revision.Revision > 1) {
    VDB::TFileRevRecord older;
    older.ID = revision.ID;
    older.StreamID = revision.StreamID;
    older.Revision = revision.Revision - 1;
    if (!FileRevIter.GetEqual(older)) break;
    revision = older;
  }
  return CopyFileRevision(revision, targetPath, origins);
}

}  // namespace KORVAN::VSO
