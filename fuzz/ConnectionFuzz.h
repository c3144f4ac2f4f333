#pragma once
// The input of connection_fuzz, shared by the target and its seed corpus generator: a session
// of one logged-on client, the requests it sends and the targets they go to.
//
//   OFFSET SIZE DESCRIPTION
//      0     1  flags: bit 0 the session's user (0 alice, who holds the administration
//               policies; 1 bob, a developer whom access lists keep out of "hushfolder" and
//               the marked places of DeniedPlaces.h, and whose answers are searched);
//               bit 1 an old client (hello version 2006.1.0, else 2019.1.0)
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/TIntegration.h"

namespace KORVAN::Fuzz::Connection {

inline constexpr std::size_t kFlagsOffset = 0;
inline constexpr std::size_t kRequestsOffset = 1;
inline constexpr std::size_t kRequestHeaderSize = 5;
inline constexpr std::uint8_t kFlagUserBob = 0x01;
inline constexpr std::uint8_t kFlagOldClient = 0x02;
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

// A request body, written with the message buffer's own writers (the seeds' and the target's
// own fixed sessions).
class CBody {
 public:
  CBody& U8(std::uint8_t value) {
    m_buffer.WriteUInt8(value);
    return *this;
  }
  CBody& U16(std::uint16_t value) {
    m_buffer.WriteUInt16(value);
    return *this;
  }
  CBody& U32(std::uint32_t value) {
    m_buffer.WriteUInt32(value);
    return *this;
  }
  CBody& Text(const std::string& text) {
    m_buffer.WriteString(text);
    return *this;
  }
  CBody& Path(const std::string& text) {
    VCM::CFilePath path;
    path.SetPath(text);
    m_buffer.WriteFilePath(path);
    return *this;
  }
  // The SHA-1 of a content.
  CBody& HashOf(const std::string& content) {
    m_buffer.WriteSHA1(
        VCM::CSHA1Hash::Of(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return *this;
  }
  CBody& Sha(std::uint8_t fill) {
    std::array<std::uint8_t, VCM::MessageField::kSha1Size> hash{};
    hash.fill(fill);
    m_buffer.WriteSHA1(hash);
    return *this;
  }
  CBody& Properties(const VCM::CPropertyList& list = {}) {
    m_buffer.WritePropertyList(list);
    return *this;
  }
  CBody& Time() {
    VCM::WriteDateTimeToBuffer(wxDateTime(1, wxDateTime::Jan, 2024, 12, 0, 0), m_buffer);
    return *this;
  }
  CBody& Chunk(const std::string& content) {
    VCM::CByteBuffer bytes;
    bytes.SetData(reinterpret_cast<const std::uint8_t*>(content.data()),
                  static_cast<std::uint32_t>(content.size()));
    m_buffer.WriteCompressedBytes(bytes, false);
    return *this;
  }
  // An integration list of one entry.
  CBody& Integration(std::uint32_t stream, std::uint32_t file, std::uint32_t base,
                     std::uint32_t revision) {
    CArray<VCM::TIntegration> list;
    VCM::TIntegration entry;
    entry.Stream = stream;
    entry.File = file;
    entry.BaseRevision = base;
    entry.Revisions.Add(revision);
    list.Add(entry);
    m_buffer.WriteIntegrations(list);
    return *this;
  }
  CBody& NoIntegrations() { return U32(0); }
  operator std::vector<std::uint8_t>() const {
    return std::vector<std::uint8_t>(m_buffer.GetData() + VCM::MessageHeader::kSize,
                                     m_buffer.GetData() + m_buffer.GetLength());
  }

 private:
  VCM::CBuffer m_buffer;
};

}  // namespace KORVAN::Fuzz::Connection
