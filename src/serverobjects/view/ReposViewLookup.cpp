// CReposView: which folder or file revision a path has in a stream, as seen at a change, and
// the access list that applies to it.
//
// A stream sees an item through the item record's parallel arrays Streams/HeadRevisions: its
// own entry, else the entry of its nearest base stream (FindStreamHead). From that head the
// lookup steps back one revision at a time while the revision is newer than the change limit;
// revision 1 is taken even when it is newer.

#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CFilePath.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

namespace {

bool SatisfiesLimit(std::uint32_t changeRef, std::uint32_t changeLimit) {
  return changeLimit == 0 || changeRef <= changeLimit;
}

// Reads the revision at the key the record holds, then older ones while the one read is newer
// than the limit and not revision 1. False when the last read found nothing.
template <typename Revision>
bool ReadRevisionWithin(VDB::CIterator& revisions, Revision& revision, std::uint32_t changeLimit,
                        bool lock) {
  if (!revisions.GetEqual(revision, lock)) return false;
  while (!SatisfiesLimit(revision.ChangeRef, changeLimit) && revision.Revision > 1) {
    --revision.Revision;
    if (!revisions.GetEqual(revision, lock)) return false;
  }
  return true;
}

// Steps to the previous revision of the same folder in the requested stream (no lock); false
// when the revision is 0 or of another stream, or the previous one does not exist.
bool ReadOlderRevision(VDB::CIterator& revisions, VDB::TFolderRevRecord& revision,
                       std::uint32_t streamId) {
  if (revision.Revision == 0 || revision.Stream != streamId) return false;
  --revision.Revision;
  return revisions.GetEqual(revision);
}

// The stream field and the revision table of folders and files: they name them differently.
std::uint32_t& StreamOf(VDB::TFolderRevRecord& revision) { return revision.Stream; }
std::uint32_t& StreamOf(VDB::TFileRevRecord& revision) { return revision.StreamID; }
VDB::CTable* RevisionTable(VSM::CRepository& repository, const VDB::TFolderRecord& /*folder*/) {
  return repository.GetFolderRevTable();
}
VDB::CTable* RevisionTable(VSM::CRepository& repository, const VDB::TFileRecord& /*file*/) {
  return repository.GetFileRevTable();
}

}  // namespace

// What stays the same along one path walk.
struct CReposView::TFolderWalk {
  VDB::CIterator& Folders;
  VDB::CIterator& FolderRevisions;
  const VCM::CFilePath& Path;
  const VDB::TStreamRecord& Stream;
  std::uint32_t ChangeLimit;
  bool PathNamesFolder;
  bool Lock;
  bool IncludeDeleted;
  bool SearchOlder;
  TAccessList* Access;
  VDB::CIterator& FolderPermissions;
};

std::uint32_t CReposView::GetFolderRevision(
    VDB::CIterator& folders, VDB::CIterator& folderRevisions, VDB::TFolderRecord& folder,
    VDB::TFolderRevRecord& revision, const VCM::CFilePath& path, std::uint32_t streamId,
    std::uint32_t changeLimit, bool pathNamesFolder, bool lock, bool includeDeleted,
    bool searchOlder, TAccessList* access, VDB::CIterator& folderPermissions) {
  VDB::TStreamRecord stream;
  if (!m_repository.FindStream(streamId, stream)) {
    ReportEvent(VSM::Event::E0090, std::to_string(static_cast<std::int32_t>(streamId)));
    return 0;
  }
  folder.ID = stream.RootFolderID;
  if (!folders.GetEqual(folder, lock)) {
    ReportEvent(VSM::Event::E0091, std::to_string(stream.RootFolderID));
    return 0;
  }
  if (access != nullptr) GetRootFolderPermissions(streamId, *access, folderPermissions);
  revision.ID = folder.ID;
  if (folder.FindStreamHead(stream, revision.Stream, revision.Revision) < 0) {
    ReportEvent(VSM::Event::E0092);
    return 0;
  }
  if (!ReadRevisionWithin(folderRevisions, revision, changeLimit, lock)) {
    ReportEvent(VSM::Event::E0093);
    return 0;
  }
  const TFolderWalk walk{
      folders, folderRevisions, path,        stream, changeLimit,      pathNamesFolder,
      lock,    includeDeleted,  searchOlder, access, folderPermissions};
  return ResolveFolderPath(walk, folder, revision, 0);
}

std::uint32_t CReposView::ResolveFolderPath(const TFolderWalk& walk, VDB::TFolderRecord& folder,
                                            VDB::TFolderRevRecord& revision, std::uint32_t index) {
  // Each step descends one component; the walk ends at the folder that holds the last
  // component (a file name) or, with PathNamesFolder, at the last component itself.
  const std::uint32_t count = walk.Path.GetCount();
  for (;; ++index) {
    const std::uint64_t reached = walk.PathNamesFolder ? index : std::uint64_t{index} + 1;
    if (reached >= count) return folder.ID;

    const std::string name = walk.Path.GetComponent(index);
    std::uint32_t id = 0;
    for (;;) {
      if (revision.SubFolders.Find(name, id)) break;
      if (walk.IncludeDeleted && revision.DeletedSubFolders.Find(name, id)) break;
      if (!walk.SearchOlder || !ReadOlderRevision(walk.FolderRevisions, revision, walk.Stream.ID))
        return 0;
    }

    folder.ID = id;
    if (!walk.Folders.GetEqual(folder, walk.Lock)) {
      ReportEvent(VSM::Event::E0096, std::to_string(id));
      return 0;
    }
    if (walk.Access != nullptr)
      ReadOwnFolderList(walk.FolderPermissions, walk.Stream, id, *walk.Access);
    revision.ID = id;
    if (folder.FindStreamHead(walk.Stream, revision.Stream, revision.Revision) < 0) {
      ReportEvent(VSM::Event::E0095, std::to_string(id));
      return 0;
    }
    if (!ReadRevisionWithin(walk.FolderRevisions, revision, walk.ChangeLimit, walk.Lock) ||
        revision.ID != id) {
      ReportEvent(VSM::Event::E0094, std::to_string(id));
      return 0;
    }
  }
}

std::uint32_t CReposView::GetFileRevision(VDB::CIterator& folders, VDB::CIterator& folderRevisions,
                                          VDB::TFileRecord& file, VDB::TFileRevRecord& revision,
                                          const VCM::CFilePath& path, std::uint32_t streamId,
                                          std::uint32_t changeLimit, std::uint32_t requiredBits,
                                          bool includeDeleted, bool& permitted, bool searchOlder) {
  VDB::CTransaction* transaction = folders.GetTransaction();
  VDB::CIterator folderPermissions(m_repository.GetFolderPermissionsTable(), 0, transaction);
  VDB::CIterator filePermissions(m_repository.GetFilePermissionsTable(), 0, transaction);
  TAccessList access;
  permitted = false;

  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord folderRevision;
  if (GetFolderRevision(folders, folderRevisions, folder, folderRevision, path, streamId,
                        changeLimit, false, false, includeDeleted, searchOlder, &access,
                        folderPermissions) == 0)
    return 0;

  const std::string name = path.GetName();
  std::uint32_t id = 0;
  for (;;) {
    if (folderRevision.Files.Find(name, id)) break;
    if (includeDeleted && folderRevision.Stream == streamId &&
        folderRevision.DeletedFiles.Find(name, id))
      break;
    if (!searchOlder || !ReadOlderRevision(folderRevisions, folderRevision, streamId)) return 0;
  }

  VDB::TStreamRecord stream;
  if (!m_repository.FindStream(streamId, stream)) return 0;
  VDB::CIterator files(m_repository.GetFileTable(), 0, transaction);
  file.ID = id;
  // A file whose record or head revision is missing is not found: the out records would only
  // hold what was read before, and callers take a non-zero id as a usable revision.
  if (!files.GetEqual(file)) return 0;
  revision.ID = id;
  if (file.FindStreamHead(stream, revision.StreamID, revision.Revision) < 0) return 0;
  VDB::CIterator revisions(m_repository.GetFileRevTable(), 0, transaction);
  if (!ReadRevisionWithin(revisions, revision, changeLimit, false)) return 0;

  // The file's own list wins over those of its folders.
  ReadOwnFileList(filePermissions, stream, id, access);
  permitted = (GetAccessRights(GetUser(), access, stream) & requiredBits) == requiredBits;
  return id;
}

// ---- the place of a folder or file named by its id ----------------------------------------

template <typename Item, typename Revision>
bool CReposView::FindItemPath(const Item& item, const VDB::TStreamRecord& stream,
                              VCM::CFilePath& path) {
  // The path is the one the change item of the newest revision the stream sees gives, among the
  // revisions a change item made and can still be read. Revisions made without one are those a
  // change gave a folder when it changed the folder's listing, and the copy (revision 1) a
  // stream got of what it saw at its branch point when it or its base went on to change the
  // item: below such a copy come the base's revisions not made after the branch point. Each
  // step goes to an older revision or to an ancestor of the stream, so the walk ends.
  VDB::CIterator revisions(RevisionTable(m_repository, item), 0);
  Revision revision;
  revision.ID = item.ID;
  if (item.FindStreamHead(stream, StreamOf(revision), revision.Revision) < 0) return false;
  std::uint32_t branchPoint = 0;
  std::int32_t copies = 0;
  VDB::TChangeItemRecord changeItem;
  for (;;) {
    if (revisions.GetEqual(revision) && SatisfiesLimit(revision.ChangeRef, branchPoint) &&
        revision.ChangeItem != 0 &&
        FindRevisionItem(revision.ChangeRef, revision.ChangeItem, changeItem))
      break;
    if (revision.Revision > 1) {
      --revision.Revision;
      continue;
    }
    VDB::TStreamRecord holder;
    VDB::TStreamRecord base;
    if (++copies > stream.BaseStreams.GetCount() ||
        !m_repository.FindStream(StreamOf(revision), holder) || holder.BaseStreams.IsEmpty() ||
        !m_repository.FindStream(holder.BaseStreams[0], base) ||
        item.FindStreamHead(base, StreamOf(revision), revision.Revision) < 0)
      return false;
    branchPoint = holder.BaseChangeRefNo;
  }
  path = changeItem.RenamePath.GetCount() != 0 ? changeItem.RenamePath : changeItem.Path;
  return true;
}

bool CReposView::MayReadFile(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream) {
  return (GetFileRights(file, stream) & kReadRight) != 0;
}

std::uint32_t CReposView::GetFileRights(const VDB::TFileRecord& file,
                                        const VDB::TStreamRecord& stream) {
  // A file is read by id as it is by path: the path is where the file's revisions put it, and
  // the rights are those on the file at that path. A file that path does not lead to any more
  // (or whose path is unknown) grants nothing by id.
  // Only a file the stream sees is looked for in its tree, and only when its revisions name no
  // place (a damaged history): a request cannot make every lookup a walk of the whole tree.
  VCM::CFilePath path;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(stream, headStream, headRevision) < 0 ||
      (!FindItemPath<VDB::TFileRecord, VDB::TFileRevRecord>(file, stream, path) &&
       !FindFileInTree(file.ID, stream, path)))
    return 0;
  TAccessList access;
  VDB::TFolderRevRecord folder;
  if (FindFolder(path, stream.ID, false, true, &access, folder) == 0) return 0;
  const std::string name = path.GetName();
  std::uint32_t id = 0;
  if (!(folder.Files.Find(name, id) && id == file.ID) &&
      !(folder.DeletedFiles.Find(name, id) && id == file.ID))
    return 0;
  VDB::CIterator filePermissions(m_repository.GetFilePermissionsTable(), 0);
  ReadOwnFileList(filePermissions, stream, file.ID, access);
  return GetAccessRights(GetUser(), access, stream);
}

bool CReposView::FindFileInTree(std::uint32_t fileId, const VDB::TStreamRecord& stream,
                                VCM::CFilePath& path) {
  // Breadth first from the root, deleted entries included; each folder is looked up by its
  // path, as the rights walk will look the file up.
  std::vector<VCM::CFilePath> pending{VCM::CFilePath()};
  for (std::size_t next = 0; next < pending.size(); ++next) {
    VDB::TFolderRevRecord folder;
    if (FindFolder(pending[next], stream.ID, true, true, nullptr, folder) == 0) continue;
    std::string name;
    std::uint32_t id = 0;
    for (VCM::CDirectoryData* files : {&folder.Files, &folder.DeletedFiles})
      for (std::uint32_t at = files->GetFirst(); at != 0 && files->GetNext(at, name, id);)
        if (id == fileId) {
          path = pending[next];
          path.AppendComponent(name);
          return true;
        }
    for (VCM::CDirectoryData* folders : {&folder.SubFolders, &folder.DeletedSubFolders})
      for (std::uint32_t at = folders->GetFirst(); at != 0 && folders->GetNext(at, name, id);) {
        VCM::CFilePath below = pending[next];
        below.AppendComponent(name);
        pending.push_back(std::move(below));
      }
  }
  return false;
}

bool CReposView::GetFolderAccess(std::uint32_t folderId, const VDB::TStreamRecord& stream,
                                 TAccessList& list) {
  // As MayReadFile: the path walk to the folder's place gathers the lists.
  VCM::CFilePath path;
  if (folderId != stream.RootFolderID) {
    VDB::CIterator folders(m_repository.GetFolderTable(), 0);
    VDB::TFolderRecord folder;
    folder.ID = folderId;
    if (!folders.GetEqual(folder) ||
        !FindItemPath<VDB::TFolderRecord, VDB::TFolderRevRecord>(folder, stream, path))
      return false;
  }
  VDB::TFolderRevRecord revision;
  return FindFolder(path, stream.ID, true, true, &list, revision) == folderId;
}

bool CReposView::MayRead(const TAccessList& list, const VDB::TStreamRecord& stream) const {
  return (GetAccessRights(GetUser(), list, stream) & kReadRight) != 0;
}

}  // namespace KORVAN::VSO
