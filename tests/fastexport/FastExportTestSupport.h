#pragma once
// What the exporter tests share: an in-memory file for the exporter's output and diagnostics,
// and read streams over given bytes.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "streams/CMemReadStream.h"

namespace KORVAN::FastExport::Test {

// A temporary file (std::tmpfile) whose whole content can be read back.
class CCapture {
 public:
  CCapture() : m_file(std::tmpfile()) {}
  ~CCapture() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  CCapture(const CCapture&) = delete;
  CCapture& operator=(const CCapture&) = delete;

  std::FILE* File() const { return m_file; }
  std::string Text() const {
    std::fflush(m_file);
    std::rewind(m_file);
    std::string text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
      text.append(buffer, n);
    std::fseek(m_file, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* m_file;
};

inline std::unique_ptr<VFH::CMemReadStream> MemoryStream(const std::string& bytes) {
  auto data = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return std::make_unique<VFH::CMemReadStream>(std::move(data),
                                               static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace KORVAN::FastExport::Test
