/*
 * Edits and searches a packed run of id/length/value items held in one heap block. Lookups pass
 * through FindItem, which walks with NextItem and so accepts whole items only. The integer getters
 * read through GetProperty, while the id-based setters encode their value and hand it to SetValue,
 * which tries ReplaceProperty before AddProperty. m_length counts the bytes in use and m_capacity
 * the bytes allocated; capacity is 0 or 16 doubled some number of times. Growing or removing items
 * moves bytes, so offsets and value pointers taken earlier must be looked up again.
 */
#include "vcm/CPropertyList.h"

#include "vcm/Assert.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <wx/datetime.h>

#include "vcm/Endian.h"
#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM {

namespace {

// The value as text: up to its first zero byte, or all of it.
std::string_view ValueText(const std::uint8_t* value, std::uint16_t length) {
  const auto* text = reinterpret_cast<const char*>(value);
  // The search is bounded by the length, because a value need not hold a zero byte. The bytes 'a',
  // 'b', 0, 'c' give "ab". The view points into the caller's bytes and copies nothing.
  const void* zero = std::memchr(value, 0, length);
  return {text,
          zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - value) : length};
}

// Lengths are cast to 16 bits when stored: 0x10000 would be written as 0, and a walk would then
// read the value bytes as further items. Callers check before they change anything.
void CheckValueLength(std::uint32_t n) {
  if (n > PropertyItem::kMaxValueLength) throw EBufferSizeError();
}

// The fixed-id readers: 0 when the item is absent or has another width.
std::uint32_t UInt32Or0(const CPropertyList& list, std::uint16_t id) {
  std::uint32_t value = 0;
  return list.GetUInt32(id, value) ? value : 0;
}

}  // namespace

CPropertyList::CPropertyList(const CPropertyList& other) {
  if (other.m_length == 0) return;
  // Allocates the full capacity, not just the length, because m_capacity must describe the real
  // size of the block.
  m_data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(other.m_capacity));
  std::memcpy(m_data.get(), other.m_data.get(), static_cast<std::size_t>(other.m_length));
  m_capacity = other.m_capacity;
  m_length = other.m_length;
}

CPropertyList& CPropertyList::operator=(const CPropertyList& other) {
  if (this == &other) return *this;
  // The block and its capacity stay for reuse, so GetData can still be non-null after this.
  if (other.m_length == 0) {
    m_length = 0;
    return *this;
  }
  // The copy is complete before a member changes, so a failed allocation leaves this list as it
  // was.
  CPropertyList copy(other);
  m_data = std::move(copy.m_data);
  m_capacity = copy.m_capacity;
  m_length = copy.m_length;
  return *this;
}

bool CPropertyList::Differs(const CPropertyList& other) const {
  if (!m_data) return other.m_length != 0;
  if (m_length != other.m_length) return true;
  // Two lists of length 0 are equal without calling memcmp, since the other list may have no block
  // to point to.
  return m_length > 0 &&
         std::memcmp(m_data.get(), other.m_data.get(), static_cast<std::size_t>(m_length)) != 0;
}

std::uint8_t* CPropertyList::Resize(std::int32_t n) {
  VCM_ASSERT(n >= 0);
  if (m_capacity < n) {
    // Counted in 64 bits so that doubling cannot overflow. A request for 100 bytes goes 16, 32,
    // 64, 128; one above 2^30 reaches 2^31, which the 32-bit capacity cannot hold, and throws.
    std::int64_t capacity = m_capacity == 0 ? 16 : m_capacity;
    while (capacity < n) capacity *= 2;
    if (capacity > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    m_data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    m_capacity = static_cast<std::int32_t>(capacity);
  }
  // Within the present capacity the block is kept with its old bytes. Resize(0) on a list without
  // storage returns null.
  m_length = n;
  return m_data.get();
}

bool CPropertyList::NextItem(std::int32_t& offset, TPropertyItem& item) const {
  if (offset < 0 || offset >= m_length) return false;
  const std::int32_t left = m_length - offset;
  if (left < PropertyItem::kHeaderSize) return false;
  const std::uint8_t* header = m_data.get() + offset;
  const std::uint16_t n = Load16BE(header + PropertyItem::kLengthOffset);
  // Compares against what is left instead of adding to the offset, which keeps the sum from
  // overflowing. With 10 bytes left and n = 7, only 6 remain behind the header, so the walk ends
  // with offset and item untouched.
  if (left - PropertyItem::kHeaderSize < n) return false;
  item.Offset = offset;
  item.Id = Load16BE(header + PropertyItem::kIdOffset);
  item.Value = header + PropertyItem::kValueOffset;
  item.Length = n;
  // Moves on by at least the 4 header bytes, so a walk ends even over items with empty values.
  offset = item.End();
  return true;
}

// An offset returned here belongs to an item that fits in the list, so callers read its header and
// value without further checks.
std::int32_t CPropertyList::FindItem(std::uint16_t id) const {
  std::int32_t offset = 0;
  for (TPropertyItem item; NextItem(offset, item);) {
    if (item.Id == id) return item.Offset;
  }
  return -1;
}

bool CPropertyList::FindProperty(std::uint16_t id, const std::uint8_t*& value,
                                 std::uint16_t& length) const {
  const std::int32_t offset = FindItem(id);
  if (offset < 0) return false;
  const std::uint8_t* item = m_data.get() + offset;
  value = item + PropertyItem::kValueOffset;
  length = Load16BE(item + PropertyItem::kLengthOffset);
  return true;
}

bool CPropertyList::GetProperty(std::uint16_t id, void* destination, std::uint16_t size) const {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (!FindProperty(id, value, length) || length != size) return false;
  // For size 0 the destination is not touched; the result then only says that an empty item
  // exists.
  if (size > 0) std::memcpy(destination, value, size);
  return true;
}

bool CPropertyList::GetUInt16(std::uint16_t id, std::uint16_t& value) const {
  std::uint8_t bytes[2];
  if (!GetProperty(id, bytes, sizeof bytes)) return false;
  value = Load16BE(bytes);
  return true;
}

bool CPropertyList::GetUInt32(std::uint16_t id, std::uint32_t& value) const {
  std::uint8_t bytes[4];
  if (!GetProperty(id, bytes, sizeof bytes)) return false;
  value = Load32BE(bytes);
  return true;
}

std::string_view TPropertyItem::Text() const { return ValueText(Value, Length); }

bool CPropertyList::GetString(std::uint16_t id, std::string& text) const {
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (!FindProperty(id, value, length)) {
    text.clear();
    return false;
  }
  text.assign(ValueText(value, length));
  return true;
}

std::int32_t CPropertyList::AddProperty(std::uint16_t id, const void* value, std::uint32_t n) {
  CheckValueLength(n);
  if (n > 0) AppendItem(id, value, n);
  // The result is 4 for n = 0 although the list did not grow, so it is not a measure of added
  // bytes.
  return static_cast<std::int32_t>(n) + PropertyItem::kHeaderSize;
}

void CPropertyList::AppendItem(std::uint16_t id, const void* value, std::uint32_t n) {
  CheckValueLength(n);
  // Example: length 14 and a 4-byte value need 14 + 4 + 4 = 22 bytes, so a capacity of 16 grows to
  // 32.
  const std::int64_t needed = static_cast<std::int64_t>(m_length) + PropertyItem::kHeaderSize +
                              static_cast<std::int64_t>(n);
  // A new block is filled before the old one goes, so the value may lie in the old one.
  std::unique_ptr<std::uint8_t[]> block;
  std::int64_t capacity = m_capacity;
  if (capacity < needed) {
    if (capacity == 0) capacity = 16;
    while (capacity < needed) capacity *= 2;
    if (capacity > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    if (m_length > 0) std::memcpy(block.get(), m_data.get(), static_cast<std::size_t>(m_length));
  }
  std::uint8_t* item = (block ? block.get() : m_data.get()) + m_length;
  Store16BE(item + PropertyItem::kIdOffset, id);
  Store16BE(item + PropertyItem::kLengthOffset, static_cast<std::uint16_t>(n));
  if (n > 0) std::memmove(item + PropertyItem::kValueOffset, value, n);
  // The members change only after the last step that can throw, so a failed append leaves the list
  // intact.
  if (block) {
    m_data = std::move(block);
    m_capacity = static_cast<std::int32_t>(capacity);
  }
  m_length = static_cast<std::int32_t>(needed);
}

bool CPropertyList::RemoveProperty(std::uint16_t id) {
  bool removed = false;
  // Searches from the start again after each removal, because the items behind the removed one
  // have moved.
  for (std::int32_t offset = FindItem(id); offset >= 0; offset = FindItem(id)) {
    std::uint8_t* item = m_data.get() + offset;
    const std::int32_t end =
        offset + PropertyItem::kHeaderSize + Load16BE(item + PropertyItem::kLengthOffset);
    // With length 20 and a 4-byte value in the item at offset 6, end is 14: the last 6 bytes move
    // down to 6 and the length becomes 12.
    std::memmove(item, m_data.get() + end, static_cast<std::size_t>(m_length - end));
    m_length -= end - offset;
    removed = true;
  }
  return removed;
}

bool CPropertyList::ReplaceProperty(std::uint16_t id, const void* value, std::uint32_t n) {
  CheckValueLength(n);
  const std::int32_t offset = FindItem(id);
  if (offset < 0) return false;
  std::uint8_t* item = m_data.get() + offset;
  const std::uint16_t old = Load16BE(item + PropertyItem::kLengthOffset);
  const std::int32_t oldEnd = offset + PropertyItem::kHeaderSize + old;
  if (n > old) {
    // The value may lie in this list; keep it while the items move.
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    const std::vector<std::uint8_t> copy(bytes, bytes + n);
    std::memmove(item, m_data.get() + oldEnd, static_cast<std::size_t>(m_length - oldEnd));
    m_length -= oldEnd - offset;
    // n is greater than the old length, hence at least 1, so AddProperty does store the item.
    AddProperty(id, copy.data(), n);
    return true;
  }
  std::uint8_t* target = item + PropertyItem::kValueOffset;
  // Written before the tail moves, since the value may lie in that tail; memmove also allows it to
  // overlap the target.
  if (n > 0) std::memmove(target, value, n);
  if (n < old) {
    // Closes the gap: going from 6 bytes to 2 moves the tail down by 4. With n = 0 the item stays,
    // with an empty value.
    std::memmove(target + n, m_data.get() + oldEnd, static_cast<std::size_t>(m_length - oldEnd));
    Store16BE(item + PropertyItem::kLengthOffset, static_cast<std::uint16_t>(n));
    m_length -= static_cast<std::int32_t>(old - n);
  }
  return true;
}

// Only the first item with the id is replaced. An empty value for an absent id stores nothing.
void CPropertyList::SetValue(std::uint16_t id, const void* value, std::uint32_t n) {
  if (!ReplaceProperty(id, value, n)) AddProperty(id, value, n);
}

void CPropertyList::SetUInt16(std::uint16_t id, std::uint16_t value) {
  std::uint8_t bytes[2];
  Store16BE(bytes, value);
  SetValue(id, bytes, sizeof bytes);
}

void CPropertyList::SetUInt32(std::uint16_t id, std::uint32_t value) {
  std::uint8_t bytes[4];
  Store32BE(bytes, value);
  SetValue(id, bytes, sizeof bytes);
}

void CPropertyList::SetString(std::uint16_t id, std::string_view text) {
  // The terminating zero takes one byte of the value, so the longest text is 65534 bytes.
  if (text.size() >= PropertyItem::kMaxValueLength) throw EBufferSizeError();
  std::string stored(text);
  stored.push_back('\0');
  SetValue(id, stored.data(), static_cast<std::uint32_t>(stored.size()));
}

void CPropertyList::SetPathProperty(std::string_view path) { SetString(kPathPropertyId, path); }

std::uint32_t CPropertyList::GetUInt32Prop0() const { return UInt32Or0(*this, 0); }

std::uint16_t CPropertyList::GetUInt16Prop1() const {
  std::uint16_t value = 0;
  return GetUInt16(1, value) ? value : 0;
}

std::uint32_t CPropertyList::GetUInt32Prop2() const { return UInt32Or0(*this, 2); }
std::uint32_t CPropertyList::GetUInt32Prop5() const { return UInt32Or0(*this, 5); }
std::uint32_t CPropertyList::GetUInt32Prop12() const { return UInt32Or0(*this, 12); }
std::uint32_t CPropertyList::GetUInt32Prop16() const { return UInt32Or0(*this, 16); }
std::uint32_t CPropertyList::GetUInt32Prop17() const { return UInt32Or0(*this, 17); }

void CPropertyList::SetUInt16Prop0(std::uint16_t value) { SetUInt16(0, value); }

// Writes the same id 6 as SetPathProperty, so within one list the later of the two calls replaces
// the value of the earlier.
void CPropertyList::SetTimeProp6(const wxDateTime& time) {
  std::uint32_t seconds = 0;
  if (time.IsValid()) {
    const std::int64_t milliseconds = time.GetValue().GetValue();
    // Whole seconds, rounded down; outside 0..2^32-1 the stored form has no value for it.
    const std::int64_t whole = milliseconds >= 0 ? milliseconds / 1000 : -1;
    // 4294967295 is the last second that fits; one more leaves seconds at 0.
    if (whole >= 0 && whole <= std::numeric_limits<std::uint32_t>::max())
      seconds = static_cast<std::uint32_t>(whole);
  }
  // Stored even when there is no time, so that an earlier value does not survive.
  SetUInt32(6, seconds);
}

bool CPropertyList::ContainsText(std::string_view text, bool caseSensitive) const {
  // An empty text is found in the first whole item, so the answer is then true unless the walk
  // finds no item.
  const std::string wanted = caseSensitive ? std::string(text) : UpperCaseText(text);
  std::int32_t offset = 0;
  for (TPropertyItem item; NextItem(offset, item);) {
    // Integer items are searched as text too: the bytes 41 42 43 00 read as "ABC".
    const std::string_view value = ValueText(item.Value, item.Length);
    const bool found = caseSensitive ? value.find(wanted) != std::string_view::npos
                                     : UpperCaseText(value).find(wanted) != std::string::npos;
    if (found) return true;
  }
  return false;
}

}  // namespace KORVAN::VCM
