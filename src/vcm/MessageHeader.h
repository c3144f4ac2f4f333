#pragma once
// MessageHeader: the first 8 bytes of every message of the client protocol, in front of the
// message's fields. All fields are big-endian.
//
//   OFFSET SIZE DESCRIPTION
//      0     4  request tag; a handler answering a request copies its tag into the reply
//      4     2  target id: the message target (on the connection) that receives the message
//      6     2  message id: what the message is, as each target defines it
//
// A new message buffer holds an all-zero header and no fields.

#include <cstdint>

namespace KORVAN::VCM::MessageHeader {

inline constexpr std::int32_t kRequestTagOffset = 0;
inline constexpr std::int32_t kTargetIdOffset = 4;
inline constexpr std::int32_t kMessageIdOffset = 6;
inline constexpr std::int32_t kSize = 8;
static_assert(kRequestTagOffset + 4 == kTargetIdOffset && kTargetIdOffset + 2 == kMessageIdOffset &&
              kMessageIdOffset + 2 == kSize);

}  // namespace KORVAN::VCM::MessageHeader
