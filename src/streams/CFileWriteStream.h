#pragma once
// CFileWriteStream: writes a file in blocks, optionally deflating it (kCompressed, zlib level
// 1) and processing the text (text mode). The file is written from its start and cut at
// Close, so what it held beyond the new data goes.
//
// Stored form of a compressed file: one zlib stream (header, deflate data, Adler-32 trailer),
// completed at Close even when nothing was written.
//
// States: closed --Open--> open --Close--> closed (flushed, cut, closed). A stream destroyed
// while open closes its file without flushing: data not yet flushed is lost.

#include <cstdint>
#include <string>

#include "streams/CDeflater.h"
#include "streams/CWriteStream.h"

namespace KORVAN::VFH {

class CFileWriteStream : public CWriteStream {
 public:
  // The deflate level of file streams: fast rather than small.
  static constexpr int kDeflateLevel = 1;

  CFileWriteStream() = default;
  ~CFileWriteStream() override;

  // Opens (creating when missing) the file for writing at its start; false when the file
  // cannot be opened.
  bool Open(const std::string& path, StreamFlags mode);

  // Stores what is pending, completes the compressed stream, cuts the file after the data and
  // closes it. EWriteException when the file cannot take the data.
  void Close() override;
  // The file cannot take back what it was given: nothing happens.
  void Abort() override {}
  // Sets the file's last modification time; failures are ignored.
  void SetModificationTime(const wxDateTime& time) override;
  bool IsOpen() const override { return m_fd >= 0; }

 protected:
  void FlushBlock(bool final) override;

 private:
  // Closes the descriptor without flushing or checking.
  void ReleaseFile();
  // Writes stored bytes; a failure closes the file and raises EWriteException.
  void Store(const std::uint8_t* bytes, std::uint32_t count);
  [[noreturn]] void FailWrite();

  std::string m_path;
  VCM::CByteBuffer m_deflateOutput;
  CDeflater m_deflater{kDeflateLevel};
  int m_fd = -1;
};

}  // namespace KORVAN::VFH
