/*
 * Serves and takes the bytes of an in-memory binary table through reader and writer peers. A
 * reader shares ownership of one immutable byte vector and moves a single position over it,
 * whether Read or GetChunk is called. A writer gathers its bytes privately until Finish puts them
 * into the store's map as a new vector. Both kinds of peer update the store's counters through
 * their reference to it.
 */
#include "support/CMemoryBinaryStore.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace KORVAN::VDB::Test {
namespace {

using Key = CMemoryBinaryStore::Key;
using Bytes = CMemoryBinaryStore::Bytes;

class CMemoryBinReadPeer : public CBinReadPeer {
 public:
  CMemoryBinReadPeer(CMemoryBinaryStore& store, std::shared_ptr<const Bytes> data)
      : m_store(store), m_data(std::move(data)) {
    ++m_store.GetCounters().liveReaders;
  }
  ~CMemoryBinReadPeer() override { --m_store.GetCounters().liveReaders; }

  std::uint32_t Read(void* buffer, std::uint32_t maximum) override {
    auto& counters = m_store.GetCounters();
    counters.largestReadRequest = std::max(counters.largestReadRequest, maximum);
    std::size_t n = std::min<std::size_t>(maximum, m_data->size() - m_position);
    // Ends the read at the next page boundary, not after a page's worth of bytes: with pageSize
    // 100 and position 130, at most 100 - 30 = 70 bytes are returned, so a short count does not
    // mean the end of the data.
    if (const std::uint32_t page = m_store.GetOptions().pageSize; page > 0)
      n = std::min<std::size_t>(n, page - m_position % page);
    if (n > 0) std::memcpy(buffer, m_data->data() + m_position, n);
    m_position += n;
    return static_cast<std::uint32_t>(n);
  }

  bool GetChunk(const std::uint8_t*& data, std::uint32_t& length) override {
    const std::uint32_t chunk = m_store.GetOptions().chunkSize;
    if (chunk == 0 || m_position >= m_data->size()) return false;
    const std::size_t n = std::min<std::size_t>(chunk, m_data->size() - m_position);
    data = m_data->data() + m_position;
    length = static_cast<std::uint32_t>(n);
    m_position += n;
    return true;
  }

  void Rewind() override { m_position = 0; }
  void Prepare() override { ++m_store.GetCounters().readerPrepares; }
  // Deletes the peer itself, so it fits only a reader made with new that no unique_ptr still owns.
  void Release() override {
    ++m_store.GetCounters().releases;
    delete this;
  }

 private:
  CMemoryBinaryStore& m_store;
  std::shared_ptr<const Bytes> m_data;
  std::size_t m_position = 0;
};

class CMemoryBinWritePeer : public CBinWritePeer {
 public:
  CMemoryBinWritePeer(CMemoryBinaryStore& store, Key key) : m_store(store), m_key(key) {
    ++m_store.GetCounters().liveWriters;
  }
  ~CMemoryBinWritePeer() override { --m_store.GetCounters().liveWriters; }

  void Write(const void* data, std::uint32_t length) override {
    m_store.GetCounters().writeSizes.push_back(length);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_pending.insert(m_pending.end(), bytes, bytes + length);
  }
  void Finish() override {
    ++m_store.GetCounters().finishes;
    m_store.Store(m_key, std::move(m_pending));
    // The writer starts over empty: a second Finish with no Write in between stores an empty
    // sequence in place of the first one's bytes.
    m_pending.clear();
  }
  bool Exists() override { return m_store.Find(m_key) != nullptr; }
  void DeleteRevision() override { m_store.Erase(m_key); }
  void DeleteAllRevisions() override { m_store.EraseAll(m_key.fileId, m_key.streamId); }
  void Prepare() override { ++m_store.GetCounters().writerPrepares; }

 private:
  CMemoryBinaryStore& m_store;
  const Key m_key;
  Bytes m_pending;
};

}  // namespace

std::unique_ptr<CBinReadPeer> CMemoryBinaryStore::NewReadPeer(Key key) {
  auto it = m_data.find(key);
  if (it == m_data.end()) return nullptr;
  return std::make_unique<CMemoryBinReadPeer>(*this, it->second);
}

std::unique_ptr<CBinWritePeer> CMemoryBinaryStore::NewWritePeer(Key key) {
  return std::make_unique<CMemoryBinWritePeer>(*this, key);
}

const Bytes* CMemoryBinaryStore::Find(Key key) const {
  auto it = m_data.find(key);
  return it == m_data.end() ? nullptr : it->second.get();
}

void CMemoryBinaryStore::Store(Key key, Bytes bytes) {
  // Puts a new vector in place instead of changing the old one, which readers may still hold; the
  // old one is freed with its last holder.
  m_data[key] = std::make_shared<const Bytes>(std::move(bytes));
}

void CMemoryBinaryStore::EraseAll(std::uint32_t fileId, std::uint32_t streamId) {
  std::erase_if(m_data, [&](const auto& entry) {
    return entry.first.fileId == fileId && entry.first.streamId == streamId;
  });
}

}  // namespace KORVAN::VDB::Test
