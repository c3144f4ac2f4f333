#pragma once
// Helpers of the merge tests: texts read into hashed lines through a memory stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "merge/CTextLines.h"
#include "streams/CMemReadStream.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VCM::TestSupport {

using namespace VFH;  // the encoding codes

// Lines of a stored text, read through a memory stream in text mode (source encoding
// `source`, UTF-16 delivered) and hashed.
inline std::unique_ptr<CTextLines> ReadLines(std::string_view stored, int source = kEncodingUtf8,
                                             bool ignoreBlanks = false, bool ignoreCase = false,
                                             bool limitLines = false) {
  auto data = std::make_unique<std::uint8_t[]>(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) data[i] = static_cast<std::uint8_t>(stored[i]);
  VFH::CMemReadStream stream(std::move(data), static_cast<std::uint32_t>(stored.size()));
  stream.SetMode(VFH::StreamFlag::kTextMode);
  stream.SetEncodings(source, kEncodingUtf16LE);
  auto lines = std::make_unique<CTextLines>();
  lines->ReadFromStream(stream, limitLines);
  lines->ComputeLineHashes(ignoreBlanks, ignoreCase);
  return lines;
}

}  // namespace KORVAN::VCM::TestSupport
