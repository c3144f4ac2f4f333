/*
 * Wraps the peers a back end hands in into raw database streams, and registers the factory that
 * does so.
 */
#include "vdb_xml/CDBRevisionStreams.h"

#include <memory>

#include "streams/CDBReadStream.h"
#include "streams/CDBWriteStream.h"
#include "streams/StreamFlags.h"

namespace KORVAN::VDB {

VFH::CReadStream* CDBRevisionStreams::OpenReadStream(CBinReadPeer* reader) {
  auto stream = std::make_unique<VFH::CDBReadStream>();
  // The peer is owned from here on, so a failed Open frees it too and the caller must not delete
  // it.
  if (!stream->Open(std::unique_ptr<CBinReadPeer>(reader), VFH::StreamFlag::kRawAccess)) {
    return nullptr;
  }
  // Ownership passes to the caller.
  return stream.release();
}

VFH::CWriteStream* CDBRevisionStreams::OpenWriteStream(CBinWritePeer* writer) {
  auto stream = std::make_unique<VFH::CDBWriteStream>();
  if (!stream->Open(std::unique_ptr<CBinWritePeer>(writer), VFH::StreamFlag::kRawAccess)) {
    return nullptr;
  }
  return stream.release();
}

void CDBRevisionStreams::Install() {
  // Constructed on the first call and kept until the program ends, so repeated calls register the
  // same object.
  static CDBRevisionStreams instance;
  InstallRevisionStreamFactory(instance);
}

}  // namespace KORVAN::VDB
