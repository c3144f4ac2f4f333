/*
 * Writes a file from its start in blocks, raw or deflated. Data goes from FlushBlock through
 * Store, which counts the stored bytes and leaves a failed write to FailWrite. The descriptor
 * alone marks the stream as open, so after FailWrite has released it a later Close does nothing.
 */
#include "streams/CFileWriteStream.h"

#include <algorithm>

#include "platform/File.h"
#include "streams/Messages.h"
#include "streams/StreamExceptions.h"
#include "vcm/DateTime.h"

namespace KORVAN::VFH {
namespace {
// The deflater's output area for a block of n bytes: twice the block, and room for the
// header and trailer of an empty stream.
constexpr std::uint32_t kMinDeflateArea = 256;
}  // namespace

CFileWriteStream::~CFileWriteStream() { ReleaseFile(); }

void CFileWriteStream::ReleaseFile() {
  if (m_fd < 0) return;
  Platform::CloseFile(m_fd);
  m_fd = -1;
}

bool CFileWriteStream::Open(const std::string& path, StreamFlags mode) {
  ReleaseFile();
  m_hashOn = false;
  m_hashStarted = false;
  // A new descriptor starts at the file's first byte.
  m_fd = Platform::OpenFileForWriting(path);
  if (m_fd < 0) return false;
  m_path = path;
  StartWriting(mode);
  if (mode & StreamFlag::kCompressed) m_deflater.Reset();
  return true;
}

void CFileWriteStream::FailWrite() {
  // The text is taken before the file is closed, since closing may replace the system's last
  // error.
  const std::string error = LastSystemErrorText();
  ReleaseFile();
  throw EWriteException(m_path, error);
}

void CFileWriteStream::Store(const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return;
  if (!Platform::WriteFile(m_fd, bytes, count)) FailWrite();
  m_bytesWritten += count;
}

void CFileWriteStream::FlushBlock(bool final) {
  if (m_fd < 0) throw EWriteException(Messages::kNotOpenName);
  const VCM::CByteBuffer& block = TakeBlockForStorage(final);
  if (m_mode & StreamFlag::kCompressed) {
    // A block of 4096 bytes gets an area of 8192, one of 100 bytes gets 256. The area does not
    // limit the output, as Deflate runs again while it comes back full.
    const std::uint32_t area = std::max(2 * block.GetLength(), kMinDeflateArea);
    m_deflater.Deflate(
        block.GetData(), block.GetLength(), final, m_deflateOutput, area,
        [this](const std::uint8_t* bytes, std::uint32_t count) { Store(bytes, count); });
  } else {
    Store(block.GetData(), block.GetLength());
  }
  EndBlock();
}

void CFileWriteStream::Close() {
  if (!IsOpen()) return;
  WritePendingKeyword();
  const bool compressed = (m_mode & StreamFlag::kCompressed) != 0;
  // A compressed stream is flushed even with nothing pending, because only a final Deflate writes
  // the end of the zlib stream.
  if (HasPendingData() || compressed) {
    FlushBlock(true);
    if (compressed) m_deflater.End();
  }
  // The cut must follow the last write: after 10 bytes written over a 50-byte file, the old 40 go.
  if (!Platform::TruncateFileAtPosition(m_fd)) FailWrite();
  const int fd = m_fd;
  // Cleared before the close is checked, so the destructor does not close the descriptor a second
  // time after a failure.
  m_fd = -1;
  if (!Platform::CloseFile(fd)) throw EWriteException(m_path, LastSystemErrorText());
  m_path.clear();
  m_keywords.Enable();
}

void CFileWriteStream::SetModificationTime(const wxDateTime& time) {
  if (m_fd < 0) return;
  // The date is UTC already; the file system keeps UTC.
  if (const auto fileTime = VCM::DateTimeToFileTime(time))
    Platform::SetFileModificationTime(m_fd, *fileTime);
}

}  // namespace KORVAN::VFH
