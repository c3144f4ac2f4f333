#pragma once
// CMemoryBinaryStore: an in-memory binary table: one byte sequence per key triple (file id,
// stream id, revision), with the reader and writer peers over it (VDB::CBinReadPeer,
// VDB::CBinWritePeer). The database streams are tested over it, and the real back ends' peers
// are checked against the same stream contract (tests/streams/DBStreamContract.h).
//
// There are no transactions: a writer's Finish stores its bytes at once, replacing what the
// triple held. A reader reads the bytes the triple held when it was made, even when they are
// replaced or deleted meanwhile. The store must outlive its peers.
//
// Two options let the readers behave as the back ends' readers do:
//   pageSize   Read stops at every multiple of pageSize bytes, as the native reader stops at
//              each page end (0: Read fills the buffer while data is left);
//   chunkSize  GetChunk hands out pieces of chunkSize bytes, as the SQL fragment readers do
//              (0: no chunk access, GetChunk answers false).
//
// The store counts what the streams ask of the peers, for the tests of the streams.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"

namespace KORVAN::VDB::Test {

class CMemoryBinaryStore {
 public:
  struct Key {
    std::uint32_t fileId = 0;
    std::uint32_t streamId = 0;
    std::uint32_t revision = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  using Bytes = std::vector<std::uint8_t>;

  struct Options {
    std::uint32_t pageSize = 0;
    std::uint32_t chunkSize = 0;
  };

  // What the peers were asked, since the store was made.
  struct Counters {
    int liveReaders = 0;
    int liveWriters = 0;
    int readerPrepares = 0;
    int writerPrepares = 0;
    int releases = 0;
    int finishes = 0;
    std::uint32_t largestReadRequest = 0;
    std::vector<std::uint32_t> writeSizes;  // every Write, in order
  };

  CMemoryBinaryStore() = default;
  explicit CMemoryBinaryStore(Options options) : m_options(options) {}
  CMemoryBinaryStore(const CMemoryBinaryStore&) = delete;
  CMemoryBinaryStore& operator=(const CMemoryBinaryStore&) = delete;

  // A reader of the triple's bytes, positioned at the first; null when the triple has none.
  std::unique_ptr<CBinReadPeer> NewReadPeer(Key key);
  // A writer of the triple's bytes.
  std::unique_ptr<CBinWritePeer> NewWritePeer(Key key);

  // The triple's bytes; null when it has none.
  const Bytes* Find(Key key) const;
  // Stores bytes for the triple, replacing what it held: a writer's Finish, or a test that
  // puts damaged data in place.
  void Store(Key key, Bytes bytes);
  std::size_t GetRevisionCount() const { return m_data.size(); }

  const Options& GetOptions() const { return m_options; }
  Counters& GetCounters() { return m_counters; }

  // The writers' side.
  void Erase(Key key) { m_data.erase(key); }
  // Erases every triple with the file id and stream id.
  void EraseAll(std::uint32_t fileId, std::uint32_t streamId);

 private:
  Options m_options;
  Counters m_counters;
  std::map<Key, std::shared_ptr<const Bytes>> m_data;
};

}  // namespace KORVAN::VDB::Test
