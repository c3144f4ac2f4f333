// The submit sequence: copying a revision of another stream into a path of the stream, as one
// item of the change, without an upload.
//
// The target file at the path gets the source revision's content by the cheapest item:
//   - its head already has that content: the source is added to the head's integrations and
//     the change gets no item;
//   - no file at the path, none placed earlier by the same copy: a file add;
//   - a file deleted at the path: an edit that reinstates it;
//   - a file the copy placed under another path (origins): an edit that moves it here;
//   - otherwise an edit.
// Every add and edit carries one integration entry naming the source revision with the
// source's hash, so its identical-content test finds the source and fast-copies it.
//
// Origins: the files of a folder copy that the source does not hold by name. A source file
// related to one of them (the same file, or copied from one another, or from a common file)
// is that file moved, not a new one.

#include <string>

#include "repository/CRepository.h"
#include "server/EventRows.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSO {

TFileOrigin CSubmitSequence::MakeFileOrigin(std::uint32_t fileId, const VCM::CFilePath& path) {
  TFileOrigin origin;
  origin.FileID = fileId;
  origin.Path = path;
  CollectFileAncestors(origin, fileId);
  return origin;
}

void CSubmitSequence::CollectFileAncestors(TFileOrigin& origin, std::uint32_t fileId) {
  for (;;) {
    VDB::TFileRecord file;
    file.ID = fileId;
    if (!FileIter.GetEqual(file) || file.Streams.IsEmpty()) return;
    VDB::TFileRevRecord first;
    first.ID = fileId;
    first.StreamID = file.Streams[0];
    first.Revision = 1;
    if (!FileRevIter.GetEqual(first) || first.Integrations.GetCount() != 1) return;
    fileId = first.Integrations[0].File;
    if (origin.Ancestors.Contains(fileId)) return;
    origin.Ancestors.Add(fileId);
  }
}

std::int32_t CSubmitSequence::FindFileOrigin(const VDB::TFileRevRecord& source,
                                             const CArray<TFileOrigin>& origins) {
  const TFileOrigin src = MakeFileOrigin(source.ID, VCM::CFilePath());
  for (std::int32_t i = 0; i < origins.GetCount(); ++i) {
    const TFileOrigin& origin = origins[i];
    if (origin.FileID == src.FileID || src.Ancestors.Contains(origin.FileID) ||
        origin.Ancestors.Contains(src.FileID))
      return i;
    for (std::uint32_t ancestor : origin.Ancestors) {
      if (src.Ancestors.Contains(ancestor)) return i;
    }
  }
  return -1;
}

bool CSubmitSequence::IntegrateIfSame(const VDB::TFileRevRecord& source, std::uint32_t fileId) {
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!FileIter.GetEqual(file)) return false;
  VDB::TFileRevRecord head;
  head.ID = fileId;
  if (file.FindStreamHead(Stream, head.StreamID, head.Revision) < 0) return false;
  if (!FileRevIter.GetEqual(head) || head.RevHash != source.RevHash) return false;
  const VCM::TIntegration entry = VDB::MakeIntegration(source);
  if (!VCM::ContainsIntegration(head.Integrations, entry)) {
    if (!FileRevIter.GetEqual(head, true)) return false;
    // Merged into the entry of the source's stream and file when the head has one: a list
    // keeps one entry per stream and file.
    VCM::AddIntegration(head.Integrations, entry, 0);
    FileRevIter.Update(head);
  }
  return true;
}

bool CSubmitSequence::CopyFileRevision(const VDB::TFileRevRecord& source,
                                       const VCM::CFilePath& path, CArray<TFileOrigin>& origins) {
  if (ItemState != kItemIdle) return false;
  if (!CheckNewName(path)) return false;
  try {
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord folderRevision;
    TAccessList access;
    const std::uint32_t parent = FindParentFolder(path, folder, folderRevision, &access);
    bool exists = false;
    bool reinstate = false;
    if (parent != 0) {
      const std::string name = path.GetName();
      std::uint32_t fileId = 0;
      if (folderRevision.Files.Find(name, fileId)) {
        exists = true;
        // Recording the integration changes the file's head as an edit does, and needs the
        // same right; without it the edit below is refused by its own checks.
        TAccessList own = access;
        if ((FileRights(fileId, own) & CReposView::kEditRight) != 0 &&
            IntegrateIfSame(source, fileId))
          return true;
      } else if (folderRevision.DeletedFiles.Find(name, fileId)) {
        exists = true;
        reinstate = true;
      }
    }
    CArray<VCM::TIntegration> integrations;
    integrations.Add(VDB::MakeIntegration(source));
    VCM::CFilePath target = path;
    VCM::CFilePath renamePath;
    if (!exists) {
      const std::int32_t index = FindFileOrigin(source, origins);
      if (index < 0) {
        return AddFileStart(0, path, &source.RevHash, source.Timestamp, source.MIMEType,
                            integrations, false, nullptr, nullptr) &&
               AddFileEnd(nullptr);
      }
      renamePath = path;
      target = origins[index].Path;
      origins.RemoveAt(index);
    }
    return EditFileStart(0, target, renamePath, &source.RevHash, source.Timestamp, source.MIMEType,
                         integrations, reinstate, false, false, nullptr) &&
           EditFileEnd(nullptr);
  } catch (const EBaseException& error) {
    return FailItem(VSM::Event::E0397, path.ToWindowsString(), error.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
