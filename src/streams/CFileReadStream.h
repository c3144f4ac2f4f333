#pragma once
// CFileReadStream: reads a file, opened at first use rather than at Open, optionally
// inflating it (kCompressed) and processing its text (text mode).
//
// Stored form of a compressed file: one zlib stream (header, deflate data, Adler-32 trailer)
// and nothing after it. A file that ends before its zlib stream does, or holds bytes after it,
// is corrupt: EInflateException.
//
// Blocks: uncompressed raw reads take 2048 bytes; text is read 4096 bytes at a time;
// compressed files are read 1024 bytes at a time and inflated into blocks of 4096 bytes.
//
// States: closed --Open--> open pending --first Refill/Rewind/GetModificationTime--> open
//         (descriptor valid, or -1 when the file could not be opened; the next read reports
//         it) --Close--> closed. With kDeleteOnClose the file goes at Close or destruction,
//         even when it was never read.

#include <cstdint>
#include <string>

#include "streams/CInflater.h"
#include "streams/CReadStream.h"

namespace KORVAN::VFH {

class CFileReadStream : public CReadStream {
 public:
  CFileReadStream() = default;
  ~CFileReadStream() override;

  // Prepares reading the file with the mode; the file is opened at first use, so this always
  // succeeds. Hashing is off and the keyword scanner enabled.
  bool Open(const std::string& path, StreamFlags mode);

  // Closes the file (deleting it with kDeleteOnClose) and ends the inflater
  // (EInflateException when zlib reports an inconsistent state).
  void Close() override;
  bool IsOpen() const override { return m_openPending || m_fd >= 0; }
  // Back to the first byte; EReadException when the file is not open.
  void Rewind() override;
  // The file's last modification time; the value stays when the file is not open.
  void GetModificationTime(wxDateTime& time) override;
  // EReadException when the file cannot be opened or read; EInflateException for corrupt
  // compressed data; the text exceptions for text that does not convert.
  void Refill() override;

 private:
  static constexpr std::uint32_t kRawBlock = 2048;
  static constexpr std::uint32_t kTextBlock = 4096;
  static constexpr std::uint32_t kCompressedChunk = 1024;
  static constexpr std::uint32_t kInflateBlock = 4096;

  void OpenIfPending();
  // Closes the descriptor and deletes the file with kDeleteOnClose; nothing is checked.
  void ReleaseFile();
  // The name the exceptions carry.
  std::string NameForErrors() const;
  // Reads up to `count` bytes of the file into `into`; the number read, 0 at the end.
  std::uint32_t ReadFile(VCM::CByteBuffer& into, std::uint32_t count);
  // Inflates the next block into `into`; its length, 0 at the end of the data.
  std::uint32_t InflateBlock(VCM::CByteBuffer& into);

  std::string m_path;
  VCM::CByteBuffer m_compressedBuffer;
  CInflater m_inflater;
  std::string m_openError;  // the system's text for a failed open
  int m_fd = -1;
  bool m_openPending = false;
};

}  // namespace KORVAN::VFH
