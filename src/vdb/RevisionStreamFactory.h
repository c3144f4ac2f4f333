#pragma once
// IRevisionStreamFactory: makes the read and write streams over revision data that the export
// and import peers of the database dump hand out (CTableExportPeer::GetNextRevision,
// CTableImportPeer::CreateRevisionStream). The streams library sits above the database back
// ends, so a back end reaches the database streams only through this interface: the dump and
// the restore install the streams library's factory before they ask a database for peers.
//
// The installed factory is process-wide and never removed; installing again replaces it (every
// installer installs the same stateless object).

namespace KORVAN::VFH {
class CReadStream;
class CWriteStream;
}  // namespace KORVAN::VFH

namespace KORVAN::VDB {

class CBinReadPeer;
class CBinWritePeer;

class IRevisionStreamFactory {
 public:
  virtual ~IRevisionStreamFactory() = default;
  // A new read stream of the raw stored bytes (no text processing) over the reader, which the
  // stream takes over; the caller owns the stream. Null, with the reader released, when the
  // stream does not open. (Raw pointers: the back ends cannot see the stream classes.)
  virtual VFH::CReadStream* OpenReadStream(CBinReadPeer* reader) = 0;
  // A new write stream of raw bytes over the writer, which the stream takes over; closing the
  // stream finishes the revision; the caller owns the stream. Null, with the writer deleted,
  // when the stream does not open.
  virtual VFH::CWriteStream* OpenWriteStream(CBinWritePeer* writer) = 0;
};

void InstallRevisionStreamFactory(IRevisionStreamFactory& factory);
// The installed factory; null before the first installation.
IRevisionStreamFactory* GetRevisionStreamFactory();

}  // namespace KORVAN::VDB
