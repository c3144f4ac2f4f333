#pragma once
// CMemReadStream: reads a block of memory that it owns, in blocks of 1024 bytes. Rebuilt
// revisions and change items are handed out as memory streams.
//
// The block is either a byte array of the program or a block of the general heap (malloc),
// as the delta kit hands its results out; the stream releases it the same way. The read
// position in the block is m_sourceBytes. The mode is 0 until the user sets one.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "streams/CReadStream.h"

namespace KORVAN::VFH {

class CMemReadStream : public CReadStream {
 public:
  static constexpr std::uint32_t kBlock = 1024;

  struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  // A block of the general heap, released with free.
  using HeapBlock = std::unique_ptr<std::uint8_t, FreeDeleter>;

  CMemReadStream(std::unique_ptr<std::uint8_t[]> data, std::uint32_t length);
  CMemReadStream(HeapBlock data, std::uint32_t length);

  // Nothing to end: the block stays until the stream goes.
  void Close() override {}
  bool IsOpen() const override { return true; }
  void Rewind() override;
  // Memory has no time: the value stays.
  void GetModificationTime(wxDateTime& /*time*/) override {}
  void Refill() override;

 private:
  std::unique_ptr<std::uint8_t[]> m_array;
  HeapBlock m_heapBlock;
  const std::uint8_t* m_data;
  std::uint32_t m_length;
};

}  // namespace KORVAN::VFH
