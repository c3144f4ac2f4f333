#pragma once
// The id git gives a blob: the SHA-1 of "blob <size>", a NUL and the content, in hex.

#include <cstdint>
#include <string>

#include "vcm/CSHA1Hash.h"
#include "vcm/TextUtils.h"

namespace KORVAN::Test {

inline std::string GitBlobId(const std::string& content) {
  const std::string object = "blob " + std::to_string(content.size()) + '\0' + content;
  VCM::CSHA1Hash hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(object.data()), object.size());
  const VCM::CSHA1Hash::Digest& digest = hash.Finish();
  return VCM::ToHexString(digest.data(), digest.size());
}

}  // namespace KORVAN::Test
