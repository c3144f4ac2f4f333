#pragma once
// The fields of a password logon's second step (connection message 10): the proof of the
// user's digest over the salt the server sent, written as compressed bytes.

#include <cstdint>
#include <string_view>

#include "server/CUserContext.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"

namespace KORVAN::Test {

inline VCM::CBuffer LogonProofFields(std::string_view user, std::string_view password,
                                     const VCM::CByteBuffer& salt) {
  const VSM::CUserContext::Digest digest = VSM::CUserContext::ComputeDigest(user, password);
  VCM::CByteBuffer key;
  key.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
  const auto proof = VSM::CUserContext::ComputeProof(key, salt);
  VCM::CByteBuffer proofBytes;
  proofBytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
  VCM::CBuffer fields;
  fields.WriteCompressedBytes(proofBytes, false);
  return fields;
}

}  // namespace KORVAN::Test
