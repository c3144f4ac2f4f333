#include "vcm/CDataQueue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "vcm/Assert.h"

namespace KORVAN::VCM {

namespace {
std::unique_ptr<std::uint8_t[]> NewStorage(std::uint32_t capacity) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
}
}  // namespace

CDataQueue::CDataQueue() = default;

CDataQueue::~CDataQueue() {
  if (m_zlibInitialised) {
    if (m_inflate) {
      ::inflateEnd(&m_zlib);
    } else {
      ::deflateEnd(&m_zlib);
    }
  }
}

bool CDataQueue::GetWriteBlock(std::uint8_t*& block, std::uint32_t& size) {
  ++m_openWrites;
  if (!m_storage) m_storage = NewStorage(m_capacity);
  if (m_capacity - m_write < kMinWriteBlock) {
    const std::uint32_t unread = m_write - m_read;
    if (m_capacity <= kMinWriteBlock || unread > m_capacity / 2) {
      // Much is unread: double the storage. The bytes keep their offsets.
      if (m_capacity <= std::numeric_limits<std::uint32_t>::max() / 2) {
        auto grown = NewStorage(m_capacity * 2);
        std::memcpy(grown.get() + m_read, m_storage.get() + m_read, unread);
        m_storage = std::move(grown);
        m_capacity *= 2;
      }
    } else {
      // At most half is unread: move it to the front, which frees at least the other half.
      std::memmove(m_storage.get(), m_storage.get() + m_read, unread);
      m_read = 0;
      m_write = unread;
      UpdateFillLevel();
    }
  }
  if (m_write == m_capacity) {
    --m_openWrites;
    return false;
  }
  block = m_storage.get() + m_write;
  size = m_capacity - m_write;
  return true;
}

void CDataQueue::CommitWrite(std::uint32_t n) {
  VCM_ASSERT(m_openWrites > 0);
  --m_openWrites;
  if (n == 0) return;
  VCM_ASSERT(n <= m_capacity - m_write);
  m_write += n;
  UpdateFillLevel();
  if (!m_compressionOn) return;
  if (m_inflate) {
    Inflate();
  } else if (m_write - m_read >= kDeflateTrigger) {
    Deflate();
  }
}

bool CDataQueue::Write(const void* bytes, std::uint32_t n) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  while (n > 0) {
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    if (!GetWriteBlock(block, size)) return false;
    const std::uint32_t count = std::min(size, n);
    std::memcpy(block, from, count);
    CommitWrite(count);
    from += count;
    n -= count;
  }
  return true;
}

bool CDataQueue::GetReadBlock(const std::uint8_t*& block, std::uint32_t& size) {
  // Every compression layer hands its pending bytes on first. The receive side does so too:
  // raw bytes that waited while the reader was behind would otherwise wait for the next
  // arrival, which may never come when the peer waits for an answer.
  for (CDataQueue* queue = this; queue != nullptr; queue = queue->m_chained.get()) {
    if (!queue->m_compressionOn) continue;
    if (queue->m_inflate) {
      queue->Inflate();
    } else {
      queue->Deflate();
    }
  }
  CDataQueue& inner = Innermost();
  if (inner.m_read == inner.m_write) return false;
  ++inner.m_openReads;
  block = inner.m_storage.get() + inner.m_read;
  size = inner.m_write - inner.m_read;
  return true;
}

void CDataQueue::CommitRead(std::uint32_t n) {
  CDataQueue& inner = Innermost();
  VCM_ASSERT(inner.m_openReads > 0);
  VCM_ASSERT(n <= inner.m_write - inner.m_read);
  inner.m_read += n;
  --inner.m_openReads;
  inner.UpdateFillLevel();
}

void CDataQueue::Compact() {
  if (m_chained) m_chained->Compact();
  // Positions never change under an open block: its bytes would land or be taken elsewhere.
  const bool blocksOpen = m_openReads != 0 || m_openWrites != 0;
  if (m_read == m_write) {
    if (!blocksOpen) {
      m_read = 0;
      m_write = 0;
      if (m_capacity > kShrinkAbove) {
        // The next write allocates the usual size again.
        m_storage.reset();
        m_capacity = kInitialCapacity;
      }
    }
  } else if (m_read > kCompactRead && m_write > kCompactWrite && !blocksOpen) {
    const std::uint32_t unread = m_write - m_read;
    std::memmove(m_storage.get(), m_storage.get() + m_read, unread);
    m_read = 0;
    m_write = unread;
  }
  UpdateFillLevel();
}

int CDataQueue::GetFillLevel() const {
  int level = 0;
  for (const CDataQueue* queue = this; queue != nullptr; queue = queue->m_chained.get()) {
    level = std::max(level, queue->m_fillLevel);
  }
  return level;
}

bool CDataQueue::EnableCompression(bool syncFlush) {
  if (m_compressionOn) return true;
  CDataQueue& out = Chained();
  // What was queued before the switch goes out as it is: the peer reads it uncompressed.
  if (m_read < m_write) {
    if (!out.Write(m_storage.get() + m_read, m_write - m_read)) throw std::bad_alloc();
    m_read = m_write;
    UpdateFillLevel();
  }
  m_compressionOn = true;
  m_inflate = false;
  m_syncFlush = syncFlush;
  return true;
}

bool CDataQueue::EnableDecompression() {
  if (m_compressionOn) return true;
  Chained();
  m_compressionOn = true;
  m_inflate = true;
  Inflate();
  return true;
}

CDataQueue& CDataQueue::Innermost() {
  CDataQueue* queue = this;
  while (queue->m_chained) queue = queue->m_chained.get();
  return *queue;
}

CDataQueue& CDataQueue::Chained() {
  if (!m_chained) m_chained = std::make_unique<CDataQueue>();
  return *m_chained;
}

void CDataQueue::UpdateFillLevel() {
  if (m_write >= kThreshold * 3 / 4) {
    m_fillLevel = 3;
  } else if (m_write >= kThreshold / 2) {
    m_fillLevel = 2;
  } else if (m_read < m_write) {
    m_fillLevel = 1;
  } else {
    m_fillLevel = 0;
  }
}

void CDataQueue::PrepareStream() {
  if (m_failure != Z_OK) throw EBufferCompressException(m_failure);
  if (m_zlibInitialised) return;
  m_zlib = z_stream{};
  const int result = m_inflate ? inflateInit(&m_zlib) : deflateInit(&m_zlib, kDeflateLevel);
  if (result != Z_OK) Fail(result);
  m_zlibInitialised = true;
}

void CDataQueue::Fail(int code) {
  m_failure = code;
  throw EBufferCompressException(code);
}

// Send side. Without the sync flag each pass finishes a zlib stream (Z_FINISH) and the stream
// is reset for the next; with it each pass ends on a sync point (Z_SYNC_FLUSH) and the stream
// goes on.
void CDataQueue::Deflate() {
  PrepareStream();
  CDataQueue& out = Chained();
  const int flush = m_syncFlush ? Z_SYNC_FLUSH : Z_FINISH;
  while (m_read < m_write) {
    const std::uint32_t pending = m_write - m_read;
    m_zlib.next_in = m_storage.get() + m_read;
    m_zlib.avail_in = pending;
    int result;
    do {
      std::uint8_t* block = nullptr;
      std::uint32_t size = 0;
      if (!out.GetWriteBlock(block, size)) throw std::bad_alloc();
      m_zlib.next_out = block;
      m_zlib.avail_out = size;
      result = ::deflate(&m_zlib, flush);
      out.CommitWrite(size - m_zlib.avail_out);
      // Z_BUF_ERROR: zlib could make no progress, so there is nothing more to take or give.
    } while (result == Z_OK && (m_zlib.avail_out == 0 || m_zlib.avail_in > 0));
    const std::uint32_t consumed = pending - m_zlib.avail_in;
    m_read += consumed;
    if (result == Z_STREAM_END) {
      ::deflateReset(&m_zlib);
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      UpdateFillLevel();
      Fail(result);
    } else if (consumed == 0) {
      break;
    }
  }
  UpdateFillLevel();
}

// Receive side. One inflate call per output block, so that what waits unread in the chained
// queue is looked at before each block: a reader that is behind stops inflation, and a small
// input that inflates to a great deal is taken in steps as the reader drains, never all at once.
void CDataQueue::Inflate() {
  PrepareStream();
  CDataQueue& out = Chained();
  out.Compact();
  while ((m_read < m_write || m_inflatePending) && out.GetUnreadCount() < kInflateAhead) {
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    if (!out.GetWriteBlock(block, size)) break;
    // No call inflates more than the pause allows to wait, whatever room the block has.
    size = std::min(size, kInflateAhead);
    const std::uint32_t pending = m_write - m_read;
    m_zlib.next_in = m_storage.get() + m_read;
    m_zlib.avail_in = pending;
    m_zlib.next_out = block;
    m_zlib.avail_out = size;
    const int result = ::inflate(&m_zlib, Z_PARTIAL_FLUSH);
    const std::uint32_t consumed = pending - m_zlib.avail_in;
    const std::uint32_t produced = size - m_zlib.avail_out;
    m_read += consumed;
    // A filled block may leave output inside zlib that needs no further input.
    m_inflatePending = result == Z_OK && m_zlib.avail_out == 0;
    out.CommitWrite(produced);
    if (result == Z_STREAM_END) {
      // The next bytes start a new stream.
      ::inflateReset(&m_zlib);
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      UpdateFillLevel();
      Fail(result);
    } else if (consumed == 0 && produced == 0) {
      break;  // zlib needs more input than has arrived
    }
  }
  UpdateFillLevel();
}

}  // namespace KORVAN::VCM
