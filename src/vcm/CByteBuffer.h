#pragma once
// CByteBuffer: the growable byte array. It holds binary record fields, the working buffers of
// the streams, decoded paths and whole stream contents.
//
// The buffer owns one block of `capacity` bytes (none until first needed; the capacity is 16
// before that). Whenever the block is missing or too small the capacity doubles, at least
// once, until the bytes fit, so the first 5-byte append allocates 32 bytes and repeated appends
// are amortised constant time. Empty buffers that grew very large give their block back: when
// the length is set to 0 with 256 KB or more allocated, and when a resize of an empty buffer
// asks for less than a 2048th of the block.
//
// A buffer may instead show bytes owned elsewhere (`Attach`), so a record can hand out a binary
// field without copying it. While attached, `GetData` returns those bytes; every operation that
// changes the content first copies them into the own block, so the visible bytes and the length
// always agree.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <memory>

namespace KORVAN::VCM {

// Anything that delivers bytes in pieces: Read fills up to `maximum` bytes and returns how many
// it delivered, 0 at the end.
template <typename Stream>
concept ByteSource = requires(Stream& stream, void* buffer, std::uint32_t maximum) {
  { stream.Read(buffer, maximum) } -> std::convertible_to<std::uint32_t>;
};

class CByteBuffer {
 public:
  // Bytes asked of a stream per read by AppendFromStream.
  static constexpr std::uint32_t kStreamChunk = 1024;

  CByteBuffer() = default;
  CByteBuffer(const CByteBuffer& other);
  // Copies the other's visible bytes (its attached ones when set) into the own block.
  CByteBuffer& operator=(const CByteBuffer& other);
  ~CByteBuffer() = default;

  // The attached bytes when set, else the own block (null before the first allocation).
  const std::uint8_t* GetData() const { return m_attached ? m_attached : m_data.get(); }
  std::uint32_t GetLength() const { return m_length; }
  std::int32_t GetCapacity() const { return m_capacity; }

  // Same length and the same bytes.
  bool IsEqual(const CByteBuffer& other) const;

  // Replaces the content by a copy of n bytes.
  void SetData(const void* bytes, std::uint32_t n);
  // Shows n bytes owned by the caller, who keeps them alive while they are attached. The own
  // block is kept for later use.
  void Attach(const std::uint8_t* bytes, std::uint32_t n);

  // Makes the length n and returns the writable block. With keep the current bytes stay in
  // front; without it the content is undefined and the caller fills it.
  std::uint8_t* Resize(std::uint32_t n, bool keep);

  void Append(const void* bytes, std::uint32_t n);
  // Inserts n bytes in front of the content.
  void Prepend(const void* bytes, std::uint32_t n);
  // Drops the first n bytes; n greater than the length does nothing.
  void RemoveFront(std::uint32_t n);
  // Sets the length without touching the bytes in the block; growing past the block enlarges
  // it, and the new bytes are zero.
  void SetLength(std::uint32_t n);

  // Reads the stream to its end in chunks of up to kStreamChunk bytes. Chunks are appended
  // while the length is below the maximum (0: no maximum), so the length may pass it by less
  // than one chunk; later chunks are read and dropped. Returns false when the maximum was
  // reached.
  template <ByteSource Stream>
  bool AppendFromStream(Stream& stream, std::uint32_t maximum) {
    std::uint8_t chunk[kStreamChunk];
    for (;;) {
      const std::uint32_t n = stream.Read(chunk, kStreamChunk);
      if (n == 0) break;
      if (maximum == 0 || m_length < maximum) Append(chunk, std::min(n, kStreamChunk));
    }
    return maximum == 0 || m_length < maximum;
  }

 private:
  // Copies attached bytes into the own block and drops the view.
  void MakeOwn();
  // Inserts n bytes at the front (at 0) or the end (at the length).
  void Insert(std::uint32_t at, const void* bytes, std::uint32_t n);
  // A new block for at least `needed` bytes, the capacity doubled at least once; its size is
  // stored in `capacity`.
  std::unique_ptr<std::uint8_t[]> NewBlock(std::uint64_t needed, std::int32_t& capacity) const;

  std::unique_ptr<std::uint8_t[]> m_data;
  const std::uint8_t* m_attached = nullptr;
  std::int32_t m_capacity = 16;
  std::uint32_t m_length = 0;
};

}  // namespace KORVAN::VCM
