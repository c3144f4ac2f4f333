#pragma once
// The fields of the submit target's requests as a client program writes them (the layouts are
// those of serverobjects/submit/CSubmitState.h, for clients from 2009.2 on), for the test
// clients that submit through requests: the repository builder's in-process client and the
// wire client of a running server. Each answers a message buffer whose header is left unused.

#include <cstdint>
#include <span>
#include <string>

#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/DateTime.h"

namespace KORVAN::Test {

inline constexpr std::size_t kSha1Size = VCM::MessageField::kSha1Size;
using Sha1View = std::span<const std::uint8_t, kSha1Size>;

// Request 0: a submit to the stream without mapping, issues, client name or tasks.
inline VCM::CBuffer SubmitInitFields(const std::string& description, std::uint32_t stream,
                                     const wxDateTime& time, Sha1View workspace) {
  VCM::CBuffer init;
  init.WriteString(description);
  init.WriteUInt32(stream);
  init.WriteUInt32(0);  // no mapping
  init.WriteString("");
  init.WriteFilePath(VCM::CFilePath());
  init.WriteUInt16(0);  // no issues
  VCM::WriteDateTimeToBuffer(time, init);
  init.WriteString("");  // no client name
  init.WriteSHA1(workspace);
  init.WriteUInt32(0);  // no tasks
  return init;
}

// Request 1: a file added with the client's reference, uncompressed, without integrations.
inline VCM::CBuffer AddFileStartFields(std::uint32_t clientRef, const VCM::CFilePath& path,
                                       Sha1View hash, const wxDateTime& time,
                                       const std::string& fileType) {
  VCM::CBuffer start;
  start.WriteUInt32(clientRef);
  start.WriteFilePath(path);
  start.WriteSHA1(hash);
  VCM::WriteDateTimeToBuffer(time, start);
  start.WriteString(fileType);
  start.WriteUInt32(0);  // no integrations
  start.WriteUInt8(0);   // not compressed
  return start;
}

// Request 3: the end of an add, with the content's hash.
inline VCM::CBuffer AddFileEndFields(Sha1View hash) {
  VCM::CBuffer end;
  end.WriteSHA1(hash);
  return end;
}

// Request 5: an edit of the latest revision (renamed when `renamePath` is not empty) with the
// whole text, uncompressed, without integrations.
inline VCM::CBuffer EditFileStartFields(const VCM::CFilePath& path,
                                        const VCM::CFilePath& renamePath, Sha1View hash,
                                        const wxDateTime& time, const std::string& fileType,
                                        bool reinstate) {
  VCM::CBuffer start;
  start.WriteUInt32(0);  // no revision named
  start.WriteFilePath(path);
  start.WriteFilePath(renamePath);
  start.WriteSHA1(hash);
  VCM::WriteDateTimeToBuffer(time, start);
  start.WriteString(fileType);
  start.WriteUInt32(0);  // no integrations
  start.WriteUInt8(reinstate ? 1 : 0);
  start.WriteUInt8(0);  // the whole text, no forward delta
  start.WriteUInt8(0);  // not compressed
  return start;
}

// Request 8: a delete of the latest revision, without integrations.
inline VCM::CBuffer DeleteFileFields(const VCM::CFilePath& path) {
  VCM::CBuffer request;
  request.WriteUInt32(0);  // no revision named
  request.WriteFilePath(path);
  request.WriteUInt32(0);  // no integrations
  return request;
}

// Request 4: a folder added with the client's reference.
inline VCM::CBuffer AddFolderFields(std::uint32_t clientRef, const VCM::CFilePath& path) {
  VCM::CBuffer request;
  request.WriteUInt32(clientRef);
  request.WriteFilePath(path);
  request.WriteUInt8(0);  // not a reinstate
  return request;
}

}  // namespace KORVAN::Test
