/*
 * Reads a file in blocks, inflating them when the mode asks for it. Open only records the path and
 * mode; the first use opens the file through OpenIfPending, and the text of a failure waits in
 * m_openError until Refill or Rewind throws it. Refill picks the block source, ReadFile or
 * InflateBlock, and hands it to RefillFromBlocks.
 */
#include "streams/CFileReadStream.h"

#include "platform/File.h"
#include "streams/Messages.h"
#include "streams/StreamExceptions.h"
#include "vcm/DateTime.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VFH {

CFileReadStream::~CFileReadStream() { ReleaseFile(); }

bool CFileReadStream::Open(const std::string& path, StreamFlags mode) {
  ReleaseFile();
  m_hashOn = false;
  m_hashStarted = false;
  m_keywords.Enable();
  m_inputBuffer.SetLength(0);
  m_dataBuffer.SetLength(0);
  m_path = path;
  m_mode = mode;
  m_openPending = true;
  m_openError.clear();
  m_detectedEncoding = kEncodingNotSet;
  StartPass();
  if (m_mode & StreamFlag::kCompressed) m_inflater.Reset();
  return true;
}

void CFileReadStream::OpenIfPending() {
  if (!m_openPending) return;
  // Cleared before the attempt, so a failed open is not tried again: later calls find m_fd at -1.
  m_openPending = false;
  m_fd = Platform::OpenFileForReading(m_path);
  if (m_fd < 0) m_openError = LastSystemErrorText();
}

// Both open marks are reset at the end, so a second call, such as the destructor's after Close,
// deletes nothing.
void CFileReadStream::ReleaseFile() {
  if (m_openPending || m_fd >= 0) {
    // A read-only descriptor has nothing to lose at close.
    if (m_fd >= 0) Platform::CloseFile(m_fd);
    if (m_mode & StreamFlag::kDeleteOnClose) Platform::RemoveFile(m_path);
  }
  m_fd = -1;
  m_openPending = false;
}

std::string CFileReadStream::NameForErrors() const {
  return m_path.empty() ? std::string(Messages::kNotOpenName) : m_path;
}

void CFileReadStream::Close() {
  if (!IsOpen()) return;
  ReleaseFile();
  // ReleaseFile needs the path for the deletion, so it is cleared only afterwards.
  m_path.clear();
  EndHashPass();
  if (m_mode & StreamFlag::kCompressed) m_inflater.End();
}

void CFileReadStream::Rewind() {
  OpenIfPending();
  if (m_fd < 0) throw EReadException(NameForErrors(), m_openError);
  if (!Platform::SeekFileToStart(m_fd)) throw EReadException(m_path, LastSystemErrorText());
  StartPass();
  m_hashStarted = false;
  if (m_mode & StreamFlag::kCompressed) m_inflater.Reset();
  m_keywords.Enable();
}

void CFileReadStream::GetModificationTime(wxDateTime& time) {
  OpenIfPending();
  if (m_fd < 0) return;
  if (const auto fileTime = Platform::GetFileModificationTime(m_fd))
    time = VCM::FileTimeToDateTime(*fileTime);
}

std::uint32_t CFileReadStream::ReadFile(VCM::CByteBuffer& into, std::uint32_t count) {
  std::uint8_t* p = into.Resize(count, false);
  const auto got = Platform::ReadFile(m_fd, p, count);
  if (!got) {
    into.SetLength(0);
    throw EReadException(m_path, LastSystemErrorText());
  }
  const auto n = static_cast<std::uint32_t>(*got);
  into.SetLength(n);
  // For a compressed file this counts compressed bytes, since InflateBlock reads through here too.
  m_sourceBytes += n;
  return n;
}

std::uint32_t CFileReadStream::InflateBlock(VCM::CByteBuffer& into) {
  std::uint8_t* out = into.Resize(kInflateBlock, false);
  std::uint32_t produced = 0;
  // One block may take several reads. If the first 1024 compressed bytes give 3000, the loop goes
  // on with 1096 bytes of room.
  while (produced < kInflateBlock) {
    if (m_inflater.IsAtEnd()) {
      // The zlib stream is complete; the file must end with it.
      if (m_inflater.HasInput() || ReadFile(m_compressedBuffer, kCompressedChunk) > 0)
        throw EInflateException(Z_DATA_ERROR);
      break;
    }
    // New input is read only when the old is used up and the last run left room. After a run that
    // filled its area, zlib may still hold output, and a read at the file's end would then be
    // mistaken for a stream cut short.
    if (!m_inflater.HasInput() && !m_inflater.MayHaveOutput()) {
      if (ReadFile(m_compressedBuffer, kCompressedChunk) == 0) {
        // The file ends inside the zlib stream: the data is cut short.
        throw EInflateException(Z_BUF_ERROR);
      }
      m_inflater.SetInput(m_compressedBuffer.GetData(), m_compressedBuffer.GetLength());
    }
    produced += m_inflater.Inflate(out + produced, kInflateBlock - produced);
  }
  into.SetLength(produced);
  return produced;
}

void CFileReadStream::Refill() {
  OpenIfPending();
  if (m_fd < 0) throw EReadException(NameForErrors(), m_openError);
  const bool compressed = (m_mode & StreamFlag::kCompressed) != 0;
  // For text too, a target of kEncodingDetect turns conversion off, and an uncompressed file is
  // then read in blocks of 2048 bytes instead of 4096.
  const bool convert = IsTextMode(m_mode) && m_targetEncoding != kEncodingDetect;
  RefillFromBlocks(convert, [&](VCM::CByteBuffer& into) {
    return compressed ? InflateBlock(into) : ReadFile(into, convert ? kTextBlock : kRawBlock);
  });
}

}  // namespace KORVAN::VFH
