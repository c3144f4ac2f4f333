#pragma once
// CDataQueue: the byte FIFO between a client connection's socket and its messages, with an
// optional zlib layer. Producers take a writable block (GetWriteBlock), fill it in place and
// commit what they wrote; consumers take a readable block (GetReadBlock), use it and commit
// what they used. The owner (the connection) serialises all use under its own lock.
//
// Storage, one block of `capacity` bytes allocated at the first write:
//
//   0 ........ read position ........ write position ........ capacity
//   consumed   | unread bytes          | free space
//
// A write block is the free space behind the write position. When less than 4096 bytes are
// free, the unread bytes move to the front, or the storage doubles when they fill more than
// half of it: a queue whose reader keeps up (a connection's input, consumed frame by frame with
// a frame's tail always waiting) keeps its size however many bytes pass through, and a move
// copies at most the half of the storage that it frees for writing.
// Compact resets an empty queue (shrinking storage above 1 MB back to 128 KB) and moves the
// unread bytes down once much has been consumed. A block handed out stays valid until the next
// GetWriteBlock, Write, Compact or compression step of its queue.
//
// Fill level (recomputed after every commit and compaction), w the write position, r the read
// position, T the threshold of 16384 bytes: 3 when w >= 3T/4, 2 when w >= T/2, 1 when r < w,
// else 0. The level of a chain is the highest level of its queues; the connection uses it for
// back-pressure.
//
// Compression. Switching it on gives a queue a chained queue and a zlib stream:
//   send side     (EnableCompression)   bytes written to the queue are deflated (level 1) into
//                                       the chained queue, from which the socket reads: when
//                                       512 or more are pending, and whenever a reader asks.
//                                       Without the sync flag every deflation is a complete
//                                       zlib stream (the next starts a new one); with it the
//                                       connection is one stream with a sync point per flush.
//   receive side  (EnableDecompression) bytes arriving in the queue are inflated into the
//                                       chained queue, from which the messages are read; a
//                                       stream end resets the inflater for the next stream.
// Inflation pauses while kInflateAhead or more inflated bytes wait unread in the chained queue,
// and the raw bytes wait in the queue; they are inflated at the next arrival, or when a reader
// asks for data. The pause is larger than the longest message frame (65,537 bytes): a reader
// waiting for the rest of a frame always gets it once its raw bytes have arrived.
//
// A compression failure throws EBufferCompressException with zlib's code. It is final: the
// zlib stream is broken, so every later compression step of the queue throws the same code
// again, and the connection must be dropped.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vcm/EBaseException.h"

namespace KORVAN::VCM {

// zlib failed to compress or decompress a queue's bytes; the code is zlib's result.
class EBufferCompressException : public EBaseException {
 public:
  explicit EBufferCompressException(std::int32_t code) : m_code(code) {}
  std::int32_t GetCode() const { return m_code; }
  std::string GetMessageText() const override {
    return FormatIndexMessage(Messages::kBufferCompressFailure, m_code);
  }

 private:
  std::int32_t m_code;
};

class CDataQueue {
 public:
  static constexpr std::uint32_t kInitialCapacity = 131072;
  static constexpr std::uint32_t kThreshold = 16384;
  // A write block smaller than this makes the queue grow or move its unread bytes first.
  static constexpr std::uint32_t kMinWriteBlock = 4096;
  // The send side deflates once this many bytes are pending.
  static constexpr std::uint32_t kDeflateTrigger = 512;
  // The receive side inflates while fewer inflated bytes than this wait unread.
  static constexpr std::uint32_t kInflateAhead = 131072;
  // Compact gives an empty queue a new 128 KB storage when its storage is larger than this.
  static constexpr std::uint32_t kShrinkAbove = 1048576;
  // Compact moves the unread bytes down when the read position is above kCompactRead and the
  // write position above kCompactWrite.
  static constexpr std::uint32_t kCompactRead = 65535;
  static constexpr std::uint32_t kCompactWrite = 98303;
  // zlib's compression level for the send side.
  static constexpr int kDeflateLevel = 1;

  CDataQueue();
  // Ends the zlib stream, destroys the chained queue and frees the storage.
  ~CDataQueue();
  CDataQueue(const CDataQueue&) = delete;
  CDataQueue& operator=(const CDataQueue&) = delete;

  // The free space behind the write position; allocates or makes room first (see above). False
  // when no space can be had (the storage cannot double within 32 bits). Out of memory throws.
  bool GetWriteBlock(std::uint8_t*& block, std::uint32_t& size);
  // Accounts n bytes written into the block (0: the block is released unused). With
  // compression on, the receive side inflates at once, the send side deflates when 512 or
  // more bytes are pending; a compression failure throws EBufferCompressException.
  void CommitWrite(std::uint32_t n);
  // Copies the bytes in through write blocks; false when no block can be had.
  bool Write(const void* bytes, std::uint32_t n);

  // The unread bytes of the innermost queue of the chain, after every compression layer of the
  // chain has processed its pending bytes; false when there are none.
  bool GetReadBlock(const std::uint8_t*& block, std::uint32_t& size);
  // Consumes n bytes of the block GetReadBlock handed out (on the same innermost queue).
  void CommitRead(std::uint32_t n);

  // Compacts the chained queue, then this one (see above), and recomputes the fill level.
  void Compact();

  // The fill level of the chain, 0 to 3.
  int GetFillLevel() const;

  // Switches on compression of what is written from now on; bytes already pending move to the
  // chained queue unchanged, so they are sent uncompressed. A queue already compressing or
  // decompressing stays as it is. Always true.
  bool EnableCompression(bool syncFlush);
  // Switches on decompression of what has arrived and what arrives from now on. A queue
  // already compressing or decompressing stays as it is. Always true.
  bool EnableDecompression();

  // State, for diagnostics and tests.
  std::uint32_t GetReadPosition() const { return m_read; }
  std::uint32_t GetWritePosition() const { return m_write; }
  std::uint32_t GetCapacity() const { return m_capacity; }
  std::uint32_t GetUnreadCount() const { return m_write - m_read; }
  const CDataQueue* GetChainedQueue() const { return m_chained.get(); }

 private:
  // The queue readers take their blocks from: the last of the chain.
  CDataQueue& Innermost();
  // Makes sure a chained queue exists and returns it.
  CDataQueue& Chained();
  void UpdateFillLevel();
  // Rethrows an earlier compression failure, else initialises the zlib stream when needed.
  void PrepareStream();
  // Turns a zlib failure into the queue's final state and throws it.
  [[noreturn]] void Fail(int code);
  void Deflate();
  void Inflate();

  std::unique_ptr<std::uint8_t[]> m_storage;
  std::uint32_t m_read = 0;
  std::uint32_t m_write = 0;
  std::uint32_t m_capacity = kInitialCapacity;
  int m_fillLevel = 0;
  std::int32_t m_openReads = 0;
  std::int32_t m_openWrites = 0;

  z_stream m_zlib{};
  bool m_zlibInitialised = false;
  // zlib's code of the failure that ended the stream; Z_OK while there was none.
  int m_failure = Z_OK;
  // Receive side: the last inflate call filled its block, so zlib may hold more output.
  bool m_inflatePending = false;
  std::unique_ptr<CDataQueue> m_chained;

  bool m_compressionOn = false;
  bool m_inflate = false;  // true: receive side (decompression); false: send side
  bool m_syncFlush = false;
};

}  // namespace KORVAN::VCM
