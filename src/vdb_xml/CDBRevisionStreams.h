#pragma once
// CDBRevisionStreams: the revision stream factory of the database dump and restore: raw
// (mode 0x40) database read and write streams (VFH::CDBReadStream, VFH::CDBWriteStream) over
// the binary-table peers a back end hands in. Install() installs the one process-wide instance.

#include "vdb/RevisionStreamFactory.h"

namespace KORVAN::VDB {

class CDBRevisionStreams : public IRevisionStreamFactory {
 public:
  VFH::CReadStream* OpenReadStream(CBinReadPeer* reader) override;
  VFH::CWriteStream* OpenWriteStream(CBinWritePeer* writer) override;

  // Installs the process-wide instance (InstallRevisionStreamFactory).
  static void Install();
};

}  // namespace KORVAN::VDB
