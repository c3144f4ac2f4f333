/*
 * Searches a folder tree depth first and sends one message for each text file that has matching
 * lines. A start compiles both patterns, opens the readers and pushes the start folder; a step
 * request then runs steps until one answers false or the batch is spent. The stack of frames
 * carries the search from one request to the next: each frame keeps a cursor into its folder's
 * files and subfolders. A cursor moves on before its entry is examined, so an entry that fails is
 * not tried again by the next batch.
 */
#include "serverobjects/lists/CFileSearchEnum.h"

#include <wx/log.h>
#include <wx/regex.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/Clock.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnectBase.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vcm/SystemEncoding.h"
#include "vcm/Utf8.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VSO {

namespace FileSearch {

// The bounds are tested between steps, so a running step is never cut short: when the first takes
// 250 ms, the next test finds the time spent and the result is 1. The step that answers false is
// counted too: true, true, false gives 3.
std::uint32_t RunBatch(Platform::IClock& clock, std::int64_t startMs,
                       const std::function<bool()>& step) {
  std::uint32_t steps = 0;
  while (steps < kBatchSteps && clock.MonotonicMilliseconds() - startMs < kBatchMilliseconds) {
    ++steps;
    if (!step()) break;
  }
  return steps;
}

}  // namespace FileSearch

namespace {

// Compiles an extended regular expression; null when it does not compile. wxRegEx logs the
// compiler's complaint, which the reply code already tells the client.
std::unique_ptr<wxRegEx> CompilePattern(const std::string& pattern, bool ignoreCase) {
  wxLogNull quiet;
  auto regex = std::make_unique<wxRegEx>();
  // Callers ask only whether a line or path matches, so no groups are captured.
  const int flags = wxRE_EXTENDED | wxRE_NOSUB | (ignoreCase ? wxRE_ICASE : 0);
  if (!regex->Compile(wxString::FromUTF8(pattern), flags)) return nullptr;
  return regex;
}

// The first kLineTextUnits UTF-16 units of a line, without a surrogate pair cut in two.
std::u16string_view LineStart(std::u16string_view line) {
  // The result is a view into the caller's line and must not outlive it. With a limit of 100
  // units, a line of 120 whose unit 99 (from 0) is a high surrogate gives 99 units: the low half
  // would lie beyond the cut.
  if (line.size() <= FileSearch::kLineTextUnits) return line;
  std::size_t units = FileSearch::kLineTextUnits;
  const char16_t last = line[units - 1];
  if (last >= 0xD800 && last <= 0xDBFF) --units;
  return line.substr(0, units);
}

}  // namespace

CFileSearchEnum::CFileSearchEnum(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kFileSearchEnum), m_view(view) {}

CFileSearchEnum::~CFileSearchEnum() = default;

void CFileSearchEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (request.GetMessageId()) {
    case FileSearch::kStart: {
      // The fields are read into locals in wire order; as arguments of one call they could be
      // evaluated in any order.
      const std::uint32_t streamId = request.ReadUInt32();
      VCM::CFilePath path;
      request.ReadFilePath(path);
      const std::string content = request.ReadString();
      const std::string pathPattern = request.ReadString();
      const std::uint32_t options = request.ReadUInt32();
      reply.WriteUInt8(Start(streamId, path, content, pathPattern, options));
      SendReply(request, reply);
      return;
    }
    case FileSearch::kSteps: {
      Platform::IClock& clock = m_view.GetApplication().GetClock();
      // Matches and the completion message go out while the batch runs, before the reply; the
      // reply is 0 however the batch ended.
      FileSearch::RunBatch(clock, clock.MonotonicMilliseconds(), [this] { return Step(); });
      reply.WriteUInt8(0);
      SendReply(request, reply);
      return;
    }
    case FileSearch::kEnd:
      // The connection's registry loses the target with it; nothing may touch it after this.
      delete this;
      return;
    default: return;
  }
}

std::uint8_t CFileSearchEnum::Start(std::uint32_t streamId, const VCM::CFilePath& path,
                                    const std::string& contentPattern,
                                    const std::string& pathPattern, std::uint32_t options) {
  try {
    // Both patterns are compiled into locals first, so one that does not compile leaves those of a
    // running search in place.
    std::unique_ptr<wxRegEx> content =
        CompilePattern(contentPattern, (options & FileSearch::kIgnoreCase) != 0);
    std::unique_ptr<wxRegEx> paths = CompilePattern(pathPattern, true);
    if (!content || !paths) return FileSearch::kFailed;
    m_content = std::move(content);
    m_path = std::move(paths);
    VDB::TStreamRecord stream;
    if (!m_view.GetRepository().FindStream(streamId, stream)) {
      m_view.ReportEvent(VSM::Event::W0368, std::to_string(streamId));
      return FileSearch::kFailed;
    }
    m_readers.Open(m_view.GetRepository());
    return PushFolder(stream, path) ? FileSearch::kStarted : FileSearch::kNoStartFolder;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0367, exception.GetMessageText());
    return FileSearch::kFailed;
  }
}

bool CFileSearchEnum::PushFolder(const VDB::TStreamRecord& stream, const VCM::CFilePath& path) {
  // The path walk gathers the lists down to the folder, as for a folder listing.
  TFileSearchFrame frame;
  // The frame goes on the stack only when the folder was found and is readable. Otherwise the
  // stack stays as it was, and nothing below that folder is visited.
  const std::uint32_t folderId = m_view.GetFolderRevision(
      m_readers.Folders, m_readers.FolderRevisions, frame.Folder, frame.Revision, path, stream.ID,
      0, true, false, false, false, &frame.Access, m_readers.FolderPermissions);
  if (folderId == 0 || !m_view.MayRead(frame.Access, stream)) return false;
  frame.Stream = stream;
  frame.Path = path;
  frame.NextFile = frame.Revision.Files.GetFirst();
  frame.NextSubFolder = frame.Revision.SubFolders.GetFirst();
  m_frames.push_back(std::move(frame));
  return true;
}

bool CFileSearchEnum::Step() {
  try {
    // The loop repeats only to drop finished folders; every other case ends the step. A folder
    // with files a and b and subfolder s takes three steps: a, b, then the push of s, whose
    // entries come before the rest of the parent's.
    for (;;) {
      if (m_frames.empty()) {
        SendEmpty(FileSearch::kCompleteMessage);
        return false;
      }
      TFileSearchFrame& top = m_frames.back();
      std::string name;
      std::uint32_t id = 0;
      if (top.NextFile != 0 && top.Revision.Files.GetNext(top.NextFile, name, id)) {
        VCM::CFilePath path = top.Path;
        path.AppendComponent(name);
        // The path is tested before any record is read, so a file outside the pattern costs
        // little, though it still counts as a step.
        if (!m_path->Matches(wxString::FromUTF8(path.GetPath(true)))) return true;
        return CheckFile(top, path, id);
      }
      if (top.NextSubFolder != 0 && top.Revision.SubFolders.GetNext(top.NextSubFolder, name, id)) {
        VCM::CFilePath path = top.Path;
        path.AppendComponent(name);
        // A copy: the push may move the frames.
        const VDB::TStreamRecord stream = top.Stream;
        return PushFolder(stream, path);
      }
      m_frames.pop_back();
    }
  } catch (const EBaseException& /*exception*/) {
    // The entry is consumed; the next batch goes on after it.
    return false;
  }
}

// True means the batch may go on: the file was searched, with or without a match, or is binary.
// False means it could not be read, and ends the batch.
bool CFileSearchEnum::CheckFile(const TFileSearchFrame& frame, const VCM::CFilePath& path,
                                std::uint32_t fileId) {
  const VDB::TStreamRecord& stream = frame.Stream;
  // A copy, so the folder's list in the frame stays unchanged for the entries that follow.
  TAccessList access = frame.Access;
  if (!m_readers.MayRead(m_view, stream, false, fileId, access)) return false;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TFileRecord file;
  file.ID = fileId;
  if (!m_readers.Files.GetEqual(file) || file.ID != fileId) return false;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (file.FindStreamHead(stream, headStream, headRevision) < 0) return false;
  VDB::TFileRevRecord revision;
  revision.ID = fileId;
  revision.StreamID = headStream;
  revision.Revision = headRevision;
  if (!m_readers.FileRevisions.GetEqual(revision) || revision.ID != fileId ||
      revision.StreamID != headStream || revision.Revision != headRevision)
    return false;
  if (repository.GetMIMERecord(revision.MIMEType).GetFileType() ==
      VDB::TMIMERecord::kFileTypeBinary)
    return true;

  std::uint32_t count = 0;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> numbers;
  try {
    std::unique_ptr<VFH::CReadStream> text =
        repository.RebuildRevision(file, stream, revision, headRevision, m_readers.FileRevisions);
    if (!text) return false;
    text->SetMode(static_cast<VFH::StreamFlags>(
        (text->GetMode() | VFH::StreamFlag::kTextMode | VFH::StreamFlag::kLFLineEnds) &
        ~VFH::StreamFlag::kRawAccess));
    text->SetEncodings(VFH::kEncodingDetect, VFH::kEncodingUtf16LE);
    text->SetLenient(true);
    std::u16string line;
    bool ended = false;
    for (std::uint32_t number = 1; text->ReadLine(line, ended); ++number) {
      // A line that cannot be converted gives up the whole file, including matches already
      // collected.
      const std::optional<std::string> utf8 = VCM::FromUtf16(line);
      if (!utf8) return false;
      if (!m_content->Matches(wxString::FromUTF8(*utf8))) continue;
      if (++count > FileSearch::kLinesSent) continue;
      // The whole line was matched but only its start is kept, so the text sent may not show the
      // match.
      texts.push_back(VCM::FromUtf16(LineStart(line)).value_or(std::string()));
      numbers.push_back(number);
    }
  } catch (const EBaseException& /*exception*/) {
    return false;
  }
  if (count == 0) return true;

  VCM::CBuffer message;
  message.WriteFilePath(path);
  message.WriteUInt32(fileId);
  message.WriteUInt32(headStream == stream.ID ? headRevision : 1);
  message.WriteUInt32(count);
  for (const std::string& line : texts) message.WriteString(line);
  for (const std::uint32_t number : numbers) message.WriteUInt32(number);
  Send(FileSearch::kMatchMessage, message);
  return true;
}

}  // namespace KORVAN::VSO
