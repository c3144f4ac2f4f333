#pragma once
// CHeapBuffer: a block of the general heap (malloc) with a length, kept from use to use. Texts
// read or rebuilt one after the other go into the same block, which grows (at least doubling,
// the bytes in front kept, nothing zero-filled) only when a text is longer than any before it,
// so a pass over many texts allocates about as often as the longest text doubles.
//
// A block of 2 MiB or more is a whole number of 2 MiB units, aligned to one, and advised to the
// kernel for huge pages (where the system has them): its first touches then cost a fault per
// 2 MiB instead of one per 4 KiB page, which on a virtual machine is most of what reading a
// multi-megabyte text into a new block costs. Such a block grows by a copy of the bytes in
// front (not realloc, which would lose the alignment); it is freed with free as every other.
//
// Invariant: length <= capacity; the block is null exactly when the capacity is 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace KORVAN::Platform {

class CHeapBuffer {
 public:
  CHeapBuffer() = default;
  CHeapBuffer(const CHeapBuffer&) = delete;
  CHeapBuffer& operator=(const CHeapBuffer&) = delete;
  CHeapBuffer(CHeapBuffer&& other) noexcept { Swap(other); }
  CHeapBuffer& operator=(CHeapBuffer&& other) noexcept {
    Swap(other);
    return *this;
  }
  ~CHeapBuffer() { std::free(m_data); }

  std::uint8_t* GetData() { return m_data; }
  const std::uint8_t* GetData() const { return m_data; }
  std::size_t GetLength() const { return m_length; }
  std::size_t GetCapacity() const { return m_capacity; }

  // Room for at least `n` bytes, the current bytes kept in front; the block, or null when it
  // had to grow and the allocation failed (the buffer is unchanged then).
  std::uint8_t* Reserve(std::size_t n);
  // The first `n` bytes are the content; `n` must not exceed the capacity.
  void SetLength(std::size_t n);
  // Hands the block over to the caller (release it with free); the buffer is empty after.
  // The block holds at least one byte, also for an empty text; null when that byte could not
  // be allocated.
  std::uint8_t* Release();
  void Swap(CHeapBuffer& other) noexcept;

 private:
  std::uint8_t* m_data = nullptr;
  std::size_t m_length = 0;
  std::size_t m_capacity = 0;
};

}  // namespace KORVAN::Platform
