#pragma once
// Identities on the wire of the change item sync target: 20 raw bytes.

#include <cstdint>

#include "vcm/CBuffer.h"
#include "vcm/TIdentity.h"

namespace KORVAN::VSO::Sync {

// An identity travels as 20 raw bytes.
inline VCM::TIdentity ReadIdentity(VCM::CBuffer& message) {
  const VCM::CBuffer::SHA1 bytes = message.ReadSHA1();
  return VCM::TIdentity(bytes.data());
}
inline void WriteIdentity(VCM::CBuffer& message, const VCM::TIdentity& identity) {
  message.WriteSHA1(identity.GetBytes());
}

}  // namespace KORVAN::VSO::Sync
