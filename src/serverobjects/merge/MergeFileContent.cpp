// The merge processor's content steps: before an add (type 1) or an edit (type 7) goes to the
// driver, its new content, for an edit also the base the destination merges against, and the
// SHA-1 of both.
//
// Revisions brought one after another need nothing but the last one's content. When the list
// skips a revision (5, 7), the skipped change must not come along: the difference between 6 and
// 7 is applied onto 5 with the three-way text merge (base 6, theirs 7, mine 5), and so on for
// each later revision. A conflict is never written into the destination: the file is reported
// (type 15) instead, or, when asked, sent as the last revision stands.
//
// The merged text goes through a temporary file in the server's private folder; the file is
// unlinked as soon as its read stream holds it open, so no repository content stays behind on
// disk, whatever becomes of the action.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/System.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "serverobjects/merge/CFourWayText.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CFileReadStream.h"
#include "streams/CFileWriteStream.h"
#include "streams/CMemReadStream.h"
#include "vcm/Assert.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemEncoding.h"
#include "vcm/Utf8.h"

namespace KORVAN::VSO {

namespace {

// The merged text: stored as text, from UTF-16, without byte-order mark.
constexpr VFH::StreamFlags kMergedWriteMode =
    VFH::StreamFlag::kTextMode | VFH::StreamFlag::kLFLineEnds | VFH::StreamFlag::kNoByteOrderMark;
// Read back as the bytes stand.
constexpr VFH::StreamFlags kMergedReadMode = VFH::StreamFlag::kRawAccess;

std::unique_ptr<VFH::CReadStream> EmptyStream() {
  return std::make_unique<VFH::CMemReadStream>(std::unique_ptr<std::uint8_t[]>(), 0);
}

}  // namespace

std::string CMergeProcessor::GetTempFolder() const {
  const std::string data = m_view.GetApplication().GetDataPath();
  if (data.empty()) return std::string();
  const std::string folder = data + "/merge-temp";
  const Platform::CreateResult made = Platform::CreateNewDirectory(folder, 0700);
  if (made == Platform::CreateResult::kFailed) return std::string();
  return folder;
}

std::unique_ptr<VFH::CReadStream> CMergeProcessor::OpenSourceRevision(
    const VDB::TFileRecord& file, std::uint32_t revision, VCM::CSHA1Hash::Digest& hash) {
  hash = VCM::CSHA1Hash::Digest{};
  return m_view.GetRepository().OpenRevisionStream(file, m_sourceStream, revision,
                                                   m_iterators->FileRevisions, &hash);
}

bool CMergeProcessor::TextMerge4Way(TMergeAction& action, const VDB::TFileRecord& file,
                                    const std::string& label, std::uint32_t r, std::uint32_t p,
                                    std::unique_ptr<VFH::CReadStream>& merged,
                                    VCM::CSHA1Hash::Digest& hash) {
  VCM::CSHA1Hash::Digest unused{};
  std::unique_ptr<VFH::CReadStream> mine = std::move(action.ContentStream);
  if (!mine) mine = OpenSourceRevision(file, p, unused);
  std::unique_ptr<VFH::CReadStream> theirs = OpenSourceRevision(file, r, unused);
  std::unique_ptr<VFH::CReadStream> base = OpenSourceRevision(file, r - 1, unused);
  if (!mine || !theirs || !base) return false;

  CFourWayText text;
  if (!text.Merge(*base, *theirs, *mine)) return false;

  const std::string folder = GetTempFolder();
  const std::string path =
      folder.empty()
          ? std::string()
          : Platform::CreateFileFromTemplate(folder + "/mergeXXXXXX").value_or(std::string());
  const auto discard = [&path] {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  };
  VFH::CFileWriteStream writer;
  if (path.empty() || !writer.Open(path, kMergedWriteMode)) {
    m_view.ReportEvent(VSM::Event::E0268, path.empty() ? folder : path);
    discard();
    return false;
  }
  writer.SetHashOn(true);
  const std::u16string label16 = VCM::ToUtf16(label).value_or(std::u16string());
  try {
    const bool written = text.Write(writer, label16, static_cast<std::int32_t>(r));
    writer.Close();
    if (!written) {
      discard();
      return false;
    }
  } catch (const EBaseException&) {
    discard();
    throw;
  }
  hash = writer.FinishHash();

  auto reader = std::make_unique<VFH::CFileReadStream>();
  reader->Open(path, kMergedReadMode);
  try {
    // Opens the file now, so that its name can go at once.
    reader->Rewind();
  } catch (const EBaseException&) {
    m_view.ReportEvent(VSM::Event::E0164, path);
    discard();
    return false;
  }
  discard();
  merged = std::move(reader);
  return true;
}

bool CMergeProcessor::MergeRevisionGaps(TMergeAction& action, const VDB::TFileRecord& file) {
  const CArray<std::uint32_t>& revisions = action.Revisions;
  bool gap = false;
  for (std::int32_t i = 1; i < revisions.GetCount(); ++i) {
    const std::uint32_t r = revisions[i];
    const std::uint32_t p = revisions[i - 1];
    gap = gap || r != p + 1;
    if (!gap) continue;
    if ((Options & kTextMergeGaps) == 0) {
      m_queues.PostNotice(TMergeAction::kTextMergeFailed, action.SourcePath);
      return false;
    }
    std::unique_ptr<VFH::CReadStream> merged;
    VCM::CSHA1Hash::Digest hash{};
    if (TextMerge4Way(action, file, action.SourcePath.GetName(), r, p, merged, hash)) {
      action.ContentStream = std::move(merged);
      action.ContentHash = hash;
      continue;
    }
    m_queues.PostNotice(TMergeAction::kTextMergeFailed, action.SourcePath);
    if ((Options & kUseLastOnFailedMerge) == 0) return false;
    // The last revision is sent as it stands.
    action.ContentStream.reset();
    break;
  }
  return true;
}

bool CMergeProcessor::FindContentSource(const TMergeAction& action, VDB::TFileRecord& file,
                                        VDB::TFileRevRecord& source) {
  bool permitted = true;
  if (m_view.GetFileRevision(m_iterators->Folders, m_iterators->FolderRevisions, file, source,
                             action.SourcePath, CurrentStreamID, 0, CReposView::kReadRight, false,
                             permitted, false) == 0) {
    m_queues.PostNotice(TMergeAction::kSourceMissing, action.SourcePath);
    return false;
  }
  if (!permitted) {
    PostNoPermission(CurrentStreamID, action.SourcePath, false);
    return false;
  }
  VCM_ASSERT(!action.Revisions.IsEmpty());
  RecordMergedRevisions(file, action.Revisions);
  return true;
}

bool CMergeProcessor::AddFileContent(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  if (!FindContentSource(action, file, source)) return false;
  VCM::TIntegration entry;
  entry.Stream = CurrentStreamID;
  entry.File = file.ID;
  if (action.Revisions.GetCount() == 1)
    entry.BaseRevision = action.Revisions[0];
  else
    entry.Revisions = action.Revisions;
  CArray<VCM::TIntegration> integrations;
  VCM::AddIntegration(integrations, entry, 0);

  if (!MergeRevisionGaps(action, file)) return false;
  if (!action.ContentStream) {
    action.ContentStream = OpenSourceRevision(
        file, action.Revisions[action.Revisions.GetCount() - 1], action.ContentHash);
    if (!action.ContentStream) {
      // The driver reports the missing content and drops the action.
      m_view.ReportEvent(VSM::Event::E0108);
      return true;
    }
  }
  if (!Rollback) action.Integrations = integrations;
  action.HashContent = 0;
  return true;
}

bool CMergeProcessor::EditFileContent(TMergeAction& action) {
  VDB::TFileRecord file;
  VDB::TFileRevRecord source;
  if (!FindContentSource(action, file, source)) return false;

  const std::uint32_t base = Rollback ? action.Revisions[0] + 1 : action.Revisions[0] - 1;
  action.BaseStream.reset();
  action.ContentStream.reset();
  action.BaseHash = VCM::CSHA1Hash::Digest{};
  if (action.HasBase) {
    if (base == 0) {
      m_queues.PostNotice(TMergeAction::kNoBase, action.SourcePath);
      return false;
    }
    std::uint32_t headStream = 0;
    std::uint32_t headRevision = 0;
    VDB::TFileRevRecord baseRevision;
    VSM::CRepository& repository = m_view.GetRepository();
    if (file.FindStreamHead(m_sourceStream, headStream, headRevision) >= 0 &&
        ReadFileRevision(file.ID, headStream, headStream == CurrentStreamID ? base : headRevision,
                         baseRevision) &&
        repository.GetMIMERecord(baseRevision.MIMEType).GetFileType() ==
            VDB::TMIMERecord::kFileTypeBinary &&
        repository.GetMIMERecord(source.MIMEType).GetFileType() !=
            VDB::TMIMERecord::kFileTypeBinary) {
      // A text edit of a file that was binary: nothing to merge against.
      action.BaseStream = EmptyStream();
      m_queues.PostNotice(TMergeAction::kBinaryBase, action.SourcePath);
    } else {
      action.BaseStream = OpenSourceRevision(file, base, action.BaseHash);
    }
  } else {
    action.BaseStream = EmptyStream();
  }
  if (!action.BaseStream) {
    m_queues.PostNotice(TMergeAction::kNoBase, action.SourcePath);
    return false;
  }

  if (!Rollback && !MergeRevisionGaps(action, file)) return false;
  if (!action.ContentStream) {
    action.ContentStream = OpenSourceRevision(
        file, action.Revisions[action.Revisions.GetCount() - 1], action.ContentHash);
    if (!action.ContentStream) {
      m_queues.PostNotice(TMergeAction::kNoContent, action.SourcePath);
      return false;
    }
  }
  action.HashContent = 0;
  return true;
}

}  // namespace KORVAN::VSO
