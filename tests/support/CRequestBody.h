#pragma once
// CRequestBody: the body of a request to a server target, written field by field as a client
// writes it (tests that drive the connection, and connection_fuzz's seeds and fixed sessions).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CPropertyList.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/TIdentity.h"
#include "vcm/TIntegration.h"

namespace KORVAN::Test {

// A request body as a client writes it, with the message buffer's own writers; it converts to
// the body's bytes (what follows the message header).
class CRequestBody {
 public:
  CRequestBody& U8(std::uint8_t value) {
    m_buffer.WriteUInt8(value);
    return *this;
  }
  CRequestBody& U16(std::uint16_t value) {
    m_buffer.WriteUInt16(value);
    return *this;
  }
  CRequestBody& U32(std::uint32_t value) {
    m_buffer.WriteUInt32(value);
    return *this;
  }
  CRequestBody& Text(const std::string& text) {
    m_buffer.WriteString(text);
    return *this;
  }
  CRequestBody& Path(const std::string& text) {
    VCM::CFilePath path;
    path.SetPath(text);
    m_buffer.WriteFilePath(path);
    return *this;
  }
  // The SHA-1 of a content.
  CRequestBody& HashOf(const std::string& content) {
    m_buffer.WriteSHA1(
        VCM::CSHA1Hash::Of(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return *this;
  }
  CRequestBody& Identity(const VCM::TIdentity& identity) {
    m_buffer.WriteSHA1(identity.GetBytes());
    return *this;
  }
  CRequestBody& Sha(std::uint8_t fill) {
    std::array<std::uint8_t, VCM::MessageField::kSha1Size> hash{};
    hash.fill(fill);
    m_buffer.WriteSHA1(hash);
    return *this;
  }
  CRequestBody& Properties(const VCM::CPropertyList& list = {}) {
    m_buffer.WritePropertyList(list);
    return *this;
  }
  CRequestBody& Time() {
    VCM::WriteDateTimeToBuffer(wxDateTime(1, wxDateTime::Jan, 2024, 12, 0, 0), m_buffer);
    return *this;
  }
  CRequestBody& Chunk(const std::string& content) {
    VCM::CByteBuffer bytes;
    bytes.SetData(reinterpret_cast<const std::uint8_t*>(content.data()),
                  static_cast<std::uint32_t>(content.size()));
    m_buffer.WriteCompressedBytes(bytes, false);
    return *this;
  }
  // An integration list of one entry.
  CRequestBody& Integration(std::uint32_t stream, std::uint32_t file, std::uint32_t base,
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
  CRequestBody& NoIntegrations() { return U32(0); }
  operator std::vector<std::uint8_t>() const {
    return std::vector<std::uint8_t>(m_buffer.GetData() + VCM::MessageHeader::kSize,
                                     m_buffer.GetData() + m_buffer.GetLength());
  }

 private:
  VCM::CBuffer m_buffer;
};

}  // namespace KORVAN::Test
