#pragma once
// CStringPool: one growable block holding many NUL-terminated UTF-8 texts back to back, and
// TPooledString, the reference to one of them by offset.
//
// Texts are only appended; the pool is emptied only by its owner (Reset), after which every
// reference it handed out is void. References hold an offset, not a pointer, so they stay good
// while the block grows. Capacities and lengths count bytes.

#include <cstddef>
#include <memory>
#include <string_view>

namespace KORVAN::VCM {

class CStringPool;

struct TPooledString {
  const CStringPool* pool = nullptr;
  std::size_t offset = 0;  // of the first byte in the pool
  std::size_t length = 0;  // in bytes, terminator not counted

  // The referenced text; empty for a default reference. Valid until the pool next grows.
  std::string_view GetView() const;
};

class CStringPool {
 public:
  // `capacity` bytes are allocated at the first append.
  explicit CStringPool(std::size_t capacity) : m_capacity(capacity) {}
  CStringPool(const CStringPool&) = delete;
  CStringPool& operator=(const CStringPool&) = delete;

  // Stores a copy of a text (a null text is stored as an empty text).
  TPooledString AddText(const char* text);
  TPooledString AddString(std::string_view text);

  // Forgets every stored text; the block is kept for reuse.
  void Reset() { m_used = 0; }

  std::size_t GetCapacity() const { return m_capacity; }
  std::size_t GetUsed() const { return m_used; }

  // The text at an offset, as recorded in a reference of this pool.
  std::string_view GetText(std::size_t offset, std::size_t length) const;

 private:
  std::unique_ptr<char[]> m_data;
  std::size_t m_capacity;
  std::size_t m_used = 0;
};

}  // namespace KORVAN::VCM
