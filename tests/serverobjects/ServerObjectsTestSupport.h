#pragma once
// What every server object test shares: the client hello that gives an in-process connection
// its version and identity, access lists from literals, and a submit handler that records what
// a submit sequence tells it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serverobjects/submit/ISubmitProxyMsgHandler.h"
#include "serverobjects/view/AccessList.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vcm/TIdentity.h"

namespace KORVAN::VSO::Test {

using Bytes = std::vector<std::uint8_t>;

// The body of a message built in a buffer: the bytes after its header.
inline Bytes BodyOf(const VCM::CBuffer& buffer) {
  return Bytes(buffer.GetData() + VCM::MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

// Appends a big-endian u32, as request bodies carry it.
inline void AppendU32(Bytes& body, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A path from its text; the text must be a valid path.
inline VCM::CFilePath PathOf(std::string_view text) {
  VCM::CFilePath path;
  EXPECT_TRUE(path.SetPath(text)) << text;
  return path;
}

// An identity of consecutive byte values from the seed on, so tests tell identities apart.
inline VCM::TIdentity IdentityOf(std::uint8_t seed) {
  std::uint8_t bytes[VCM::TIdentity::kLength] = {};
  for (std::size_t i = 0; i < VCM::TIdentity::kLength; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i);
  return VCM::TIdentity(bytes);
}

// The body of connection message 7 for a client of that version; clients from 2006.1 send
// their identity, clients from 2007.3 a text.
inline std::vector<std::uint8_t> HelloBody(std::uint16_t major, std::uint8_t minor,
                                           std::uint8_t build, const VCM::TIdentity& identity) {
  std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0};
  body.push_back(static_cast<std::uint8_t>(major >> 8));
  body.push_back(static_cast<std::uint8_t>(major));
  body.insert(body.end(), {0, minor, 0, build, 0, 0, 0, 0});
  const bool atLeast20061 = major > 2006 || (major == 2006 && minor >= 1);
  const bool atLeast20073 = major > 2007 || (major == 2007 && minor >= 3);
  if (atLeast20061) body.insert(body.end(), identity.GetBytes().begin(), identity.GetBytes().end());
  if (atLeast20073) body.insert(body.end(), {0, 0});
  return body;
}

// The SHA-1 of a text, as a client sends it with the content.
inline TSha1 Sha1Text(std::string_view text) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return hash.Finish();
}

// The fields of a submit's add-file start: the client's reference, the path, the content's
// SHA-1, a fixed time, the file type, no integrations, content not compressed by the client.
inline VCM::CBuffer AddFileStartFields(std::uint32_t clientRef, const VCM::CFilePath& path,
                                       std::string_view content, const std::string& fileType) {
  VCM::CBuffer start;
  start.WriteUInt32(clientRef);
  start.WriteFilePath(path);
  start.WriteSHA1(Sha1Text(content));
  VCM::WriteDateTimeToBuffer(VCM::MakeDateTime(1700000000), start);
  start.WriteString(fileType);
  start.WriteUInt32(0);  // no integrations
  start.WriteUInt8(0);
  return start;
}

// A content chunk as a request's byte field carries it, uncompressed.
inline VCM::CBuffer ContentFields(std::string_view content) {
  VCM::CBuffer data;
  VCM::CByteBuffer bytes;
  bytes.Append(content.data(), static_cast<std::uint32_t>(content.size()));
  data.WriteCompressedBytes(bytes, false);
  return data;
}

inline TAccessList AccessListOf(const std::vector<std::uint32_t>& users,
                                const std::vector<std::uint32_t>& permissions) {
  TAccessList list;
  for (std::uint32_t id : users) list.Users.Add(id);
  for (std::uint32_t bits : permissions) list.Permissions.Add(bits);
  return list;
}

// A submit handler that keeps the failures and the new ids it receives.
class CRecordingHandler : public CIgnoringSubmitHandler {
 public:
  void OnFileAdded(std::uint32_t clientRef, std::uint32_t fileId) override {
    FilesAdded.emplace_back(clientRef, fileId);
  }
  void OnFolderAdded(std::uint32_t clientRef, std::uint32_t folderId) override {
    FoldersAdded.emplace_back(clientRef, folderId);
  }
  void OnSubmitFailed() override { ++SubmitFailed; }
  void OnFailure(const TSubmitFailure& failure) override { Failures.push_back(failure); }
  void NotifyEnd(bool failed) override { Ends.push_back(failed); }

  std::vector<TSubmitFailure> Failures;
  std::vector<bool> Ends;  // the failed flags of the end notices of a merge driver
  std::vector<std::pair<std::uint32_t, std::uint32_t>> FilesAdded;    // clientRef, file id
  std::vector<std::pair<std::uint32_t, std::uint32_t>> FoldersAdded;  // clientRef, folder id
  int SubmitFailed = 0;
};

}  // namespace KORVAN::VSO::Test
