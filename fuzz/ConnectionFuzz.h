#pragma once
// The input of connection_fuzz, shared by the target and its seed corpus generator: a session
// of one logged-on client, the requests it sends and the targets they go to.
//
//   OFFSET SIZE DESCRIPTION
//      0     1  flags: bit 0 the session's user (0 alice, who holds the administration
//               policies; 1 bob, a developer whom access lists keep out of "hushfolder" and
//               the marked places of DeniedPlaces.h, and whose answers are searched);
//               bit 1 an old client (hello version 2006.1.0, else 2019.1.0);
//               bit 2 carol in place of either: kept out like bob, but holding what a fresh
//               server's default policy set gives everyone (the administration policies
//               among them); her answers are searched too
//      1     …  requests, each:
//                 0  1  target: 0 the connection, 1 the repository view (opened by the
//                       session before the first request), 2 + k the target made k targets
//                       before the latest one (k modulo the number made so far; the view when
//                       none was made)
//                 1  2  message id, big-endian
//                 3  2  body length n, big-endian (the bytes that remain when fewer)
//                 5  n  the body
//
// At most kMaxRequests requests of an input are sent; an input shorter than a request header
// ends there.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/CRequestBody.h"
#include "vcm/CPropertyList.h"

namespace KORVAN::Fuzz::Connection {

inline constexpr std::size_t kFlagsOffset = 0;
inline constexpr std::size_t kRequestsOffset = 1;
inline constexpr std::size_t kRequestHeaderSize = 5;
inline constexpr std::uint8_t kFlagUserBob = 0x01;
inline constexpr std::uint8_t kFlagOldClient = 0x02;
inline constexpr std::uint8_t kFlagUserCarol = 0x04;
inline constexpr std::uint8_t kTargetConnection = 0;
inline constexpr std::uint8_t kTargetView = 1;
inline constexpr std::uint8_t kTargetMadeBase = 2;
inline constexpr std::size_t kMaxRequests = 64;

// Writes an input: the flags, then one request after the other.
class CInputWriter {
 public:
  explicit CInputWriter(std::uint8_t flags) { m_bytes.push_back(flags); }

  // A request to a target (kTargetConnection, kTargetView, or Made(k)).
  CInputWriter& Request(std::uint8_t target, std::uint16_t message,
                        const std::vector<std::uint8_t>& body = {}) {
    m_bytes.push_back(target);
    m_bytes.push_back(static_cast<std::uint8_t>(message >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(message));
    m_bytes.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(body.size()));
    m_bytes.insert(m_bytes.end(), body.begin(), body.end());
    return *this;
  }
  const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

  // The target made k targets before the latest one (0: the latest).
  static std::uint8_t Made(std::uint8_t k = 0) {
    return static_cast<std::uint8_t>(kTargetMadeBase + k);
  }

 private:
  std::vector<std::uint8_t> m_bytes;
};

// Request bodies of the seeds and of the target's own fixed sessions.
using CBody = Test::CRequestBody;

// The query properties of the project item target (the view's request 76, code 0):
// {1: u16 kind, then u32 values}.
inline VCM::CPropertyList ItemQuery(
    std::uint16_t kind, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> values) {
  VCM::CPropertyList criteria;
  criteria.SetUInt16(1, kind);
  for (const auto& [id, value] : values) criteria.SetUInt32(id, value);
  return criteria;
}

}  // namespace KORVAN::Fuzz::Connection
