// The submit sequence: content and folders made without an upload.
//
// FastCopyRevision gives FileRev (its ID, StreamID and Revision set by the caller) the content
// of a revision already stored: the add of identical content, the edit of an inherited head
// and the delete use it. How the content is held depends on the revision store (see
// CReposView::CopyRevisionContent):
//   no shared fragments          Options 0x10, nothing stored; readers follow FileRev's first
//                                integration entry, which the caller has set to the source
//   fragments, source full text  Options (source & 0x180) | 0x2, the source's fragments shared
//   fragments, source a delta    Options store options | 0x2, the content rebuilt and stored
//
// EnsureFolderPath makes every missing folder of a path in the stream, as items of the change.

#include "repository/CRepository.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/view/CReposView.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSO {

bool CSubmitSequence::FastCopyRevision(const VDB::TFileRevRecord& source) {
  VSM::CRepository& repository = View->GetRepository();
  VDB::CIterator files(repository.GetFileTable(), 0, Transaction);
  VDB::CIterator revisions(repository.GetFileRevTable(), 0, Transaction);
  VDB::TFileRecord file;
  file.ID = source.ID;
  // A missing file record leaves the source unreadable, which the copy reports when it needs to
  // read it.
  files.GetEqual(file);
  return View->CopyRevisionContent(file, source, FileRev, revisions);
}

bool CSubmitSequence::EnsureFolderPath(const VCM::CFilePath& path, std::uint32_t* folderId) {
  VCM::CFilePath prefix;
  for (std::uint32_t n = 0; n < path.GetCount(); ++n) {
    prefix.AppendComponent(path.GetComponent(n));
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    if (View->GetFolderRevision(FolderIter, FolderRevIter, folder, revision, prefix, Stream.ID, 0,
                                true, false, false, false, nullptr, FolderPermIter) != 0) {
      if (folderId != nullptr) *folderId = folder.ID;
      continue;
    }
    if (!AddFolder(0, prefix, folderId, true, nullptr)) return false;
  }
  return true;
}

}  // namespace KORVAN::VSO
