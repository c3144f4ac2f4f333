#include "tools/fastexport/CFastImportWriter.h"

#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>

#include "streams/CReadStream.h"
#include "tools/fastexport/FastImportText.h"
#include "tools/fastexport/Messages.h"
#include "vcm/EBaseException.h"
#include "vcm/TextUtils.h"

namespace KORVAN::FastExport {

CFastImportWriter::CFastImportWriter(std::FILE* out) : m_out(out) {}

void CFastImportWriter::BeginCommit(std::string branch, std::string message, std::int64_t time,
                                    std::string committer) {
  m_branch = std::move(branch);
  m_message = std::move(message);
  m_time = time;
  m_committer = std::move(committer);
  m_headerWritten = false;
}

void CFastImportWriter::Write(std::string_view bytes) {
  if (bytes.empty() || m_outputFailed) return;
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), m_out) != bytes.size()) NoteOutputFailure();
}

void CFastImportWriter::NoteOutputFailure() {
  // A stream whose error the system did not name is an I/O error all the same.
  if (!m_outputFailed) m_outputError = errno != 0 ? errno : EIO;
  m_outputFailed = true;
}

void CFastImportWriter::WriteFeatureDone() {
  if (m_preview || m_featureDoneWritten) return;
  WriteLine("feature done");
  m_featureDoneWritten = true;
  // Out at once, not when the block fills: a run killed while it waits for a database, or
  // before its first commit, leaves a stream that git fast-import refuses, not an empty one
  // that it takes as a history without commits.
  errno = 0;
  if (!m_outputFailed && std::fflush(m_out) != 0) NoteOutputFailure();
}

void CFastImportWriter::WriteDone() {
  if (m_preview) return;
  WriteLine("done");
}

void CFastImportWriter::WriteLine(std::string_view text) {
  Write(text);
  Write("\n");
}

std::string CFastImportWriter::Ident() const {
  return m_committer + " " + std::to_string(m_time) + " +0000";
}

void CFastImportWriter::WriteData(std::string_view bytes) {
  m_line.clear();
  WriteLineAndData(bytes);
}

void CFastImportWriter::WriteLineAndData(std::string_view bytes) {
  char digits[std::numeric_limits<std::size_t>::digits10 + 1];
  char* const end = std::to_chars(std::begin(digits), std::end(digits), bytes.size()).ptr;
  m_line += "data ";
  m_line.append(std::begin(digits), end);
  m_line += '\n';
  Write(m_line);
  if (bytes.empty()) return;
  Write(bytes);
  Write("\n");
}

void CFastImportWriter::WriteCommitHeader() {
  if (m_headerWritten) return;
  if (m_preview) {
    ++m_nextMark;
    m_headerWritten = true;
    return;
  }
  WriteLine("commit refs/heads/" + m_branch);
  WriteLine("mark :" + std::to_string(m_nextMark++));
  WriteLine("committer " + Ident());
  WriteLine("data " + std::to_string(m_message.size()));
  Write(m_message);
  Write("\n");
  m_headerWritten = true;
}

bool CFastImportWriter::WriteBlob(std::string_view path, VFH::CReadStream* stream,
                                  std::string& error) {
  if (m_preview) {
    WriteCommitHeader();
    return true;
  }
  m_blob.clear();
  if (m_blob.capacity() >= kReleaseCapacity) std::vector<char>().swap(m_blob);
  bool ok = true;
  if (stream != nullptr) {
    try {
      for (;;) {
        const std::size_t used = m_blob.size();
        m_blob.resize(used + kReadChunk);
        const std::uint32_t n = stream->Read(m_blob.data() + used, kReadChunk);
        m_blob.resize(used + n);
        if (n == 0) break;
      }
    } catch (const EBaseException& failure) {
      // What was read is not the file: it is written empty and the caller reports it.
      error = failure.GetMessageText();
      m_blob.clear();
      ok = false;
    }
  }
  WriteBlob(path, std::string_view(m_blob.data(), m_blob.size()));
  return ok;
}

void CFastImportWriter::WriteBlob(std::string_view path, std::string_view bytes) {
  WriteCommitHeader();
  if (m_preview) return;
  // The file's line and its data line go out in one write, from a line kept between files.
  m_line.assign("M 644 inline ");
  AppendQuotedPath(m_line, path);
  m_line += '\n';
  WriteLineAndData(bytes);
}

void CFastImportWriter::WriteRename(std::string_view oldPath, std::string_view newPath) {
  WriteCommitHeader();
  if (m_preview) return;
  m_line.assign("R ");
  AppendQuotedPath(m_line, oldPath);
  m_line += ' ';
  AppendQuotedPath(m_line, newPath);
  m_line += '\n';
  Write(m_line);
}

void CFastImportWriter::WriteDelete(std::string_view path) {
  WriteCommitHeader();
  if (m_preview) return;
  m_line.assign("D ");
  AppendQuotedPath(m_line, path);
  m_line += '\n';
  Write(m_line);
}

void CFastImportWriter::WriteBranchCreate(std::int32_t fromMark, const std::string& fromBranch,
                                          const std::string& newBranch) {
  if (m_preview) {
    std::string line;
    WritePreviewLine(VCM::Printf(line, Messages::kPreviewBranchCreate, newBranch, fromBranch));
    return;
  }
  WriteLine("commit refs/heads/" + newBranch);
  WriteLine("committer " + Ident());
  WriteData(m_message);
  // Without a commit to start at the new branch is a root commit of its own.
  if (fromMark > 0) WriteLine("from :" + std::to_string(fromMark));
}

void CFastImportWriter::WriteTag(std::int32_t fromMark, const std::string& fromBranch,
                                 const std::string& tagName) {
  if (fromMark <= 0) return;
  if (m_preview) {
    std::string line;
    WritePreviewLine(VCM::Printf(line, Messages::kPreviewTag, tagName, fromBranch));
    return;
  }
  WriteLine("tag " + tagName);
  WriteLine("from :" + std::to_string(fromMark));
  WriteLine("tagger " + Ident());
  WriteLine("data 0");
}

void CFastImportWriter::WritePreviewLine(std::string_view text) {
  if (m_indent > 0) Write(std::string(static_cast<std::size_t>(m_indent), ' '));
  Write(text);
}

bool CFastImportWriter::Finish() {
  errno = 0;
  if (std::fflush(m_out) != 0 || std::ferror(m_out)) NoteOutputFailure();
  return !m_outputFailed;
}

}  // namespace KORVAN::FastExport
