#pragma once
// CPropertyList: the open-ended attribute store of records and messages. The list is one
// contiguous run of items with no gaps, in insertion order (an item grown by a replace moves
// to the end). Each item:
//
//   OFFSET SIZE DESCRIPTION
//      0     2  id, big-endian
//      2     2  value length n, big-endian
//      4     n  value bytes
//
// Values are read back only at their exact stored length. Integers are big-endian (2 or 4
// bytes); texts are UTF-8 followed by one zero byte; times are 32-bit seconds since 1970 UTC, 0
// for no time. The meaning of an id belongs to the record or message holding the list; only
// the path id and the fixed-id accessors that records and requests share are known here. Ids are
// unique in lists built through this class, and lookups stop at the first match.
//
// Lists arrive from records and messages as raw bytes (Resize, then copy in), so every walk
// checks each item against the length: an item whose header or value would reach past the end
// ends the walk as if the id were absent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class wxDateTime;

namespace KORVAN::VCM {

namespace PropertyItem {
inline constexpr std::int32_t kIdOffset = 0;
inline constexpr std::int32_t kLengthOffset = 2;
inline constexpr std::int32_t kValueOffset = 4;
inline constexpr std::int32_t kHeaderSize = 4;
static_assert(kHeaderSize == kValueOffset && kLengthOffset + 2 == kHeaderSize);
// The largest value the 16-bit length word can describe.
inline constexpr std::uint32_t kMaxValueLength = 0xFFFF;
}  // namespace PropertyItem

// One whole item of a list, as a walk finds it. Value points into the list's storage and is
// valid until the list changes.
struct TPropertyItem {
  std::int32_t Offset = 0;  // of the item's header
  std::uint16_t Id = 0;
  const std::uint8_t* Value = nullptr;
  std::uint16_t Length = 0;
  // The offset of the item behind this one.
  std::int32_t End() const { return Offset + PropertyItem::kHeaderSize + Length; }
  // The value as GetString reads it: up to its first zero byte, or all of it.
  std::string_view Text() const;
};

// The id under which SetPathProperty stores its path.
inline constexpr std::uint16_t kPathPropertyId = 6;

class CPropertyList {
 public:
  CPropertyList() = default;
  // Takes the other's capacity and bytes; an empty source gives a list with no storage.
  CPropertyList(const CPropertyList& other);
  // A non-empty source replaces the storage by a copy; an empty one only sets the length to 0.
  CPropertyList& operator=(const CPropertyList& other);
  ~CPropertyList() = default;

  // Null in a list that never held items.
  const std::uint8_t* GetData() const { return m_data.get(); }
  std::int32_t GetLength() const { return m_length; }
  std::int32_t GetCapacity() const { return m_capacity; }

  // A list without storage differs exactly when the other has bytes; otherwise the lengths or
  // the bytes differ. The order of items counts.
  bool Differs(const CPropertyList& other) const;

  // Makes the length n (n >= 0) and returns the storage for the caller to fill; a new block
  // does not keep the old bytes.
  std::uint8_t* Resize(std::int32_t n);

  // The walk over the items, for code that reads every item (exports, searches):
  //   std::int32_t offset = 0;
  //   for (TPropertyItem item; list.NextItem(offset, item);) ...
  // reads the item at the offset and moves the offset behind it. False at the end of the list
  // and at an item whose header or value would reach past the length, which ends every walk
  // over the list.
  bool NextItem(std::int32_t& offset, TPropertyItem& item) const;

  // The value of the first item with the id.
  bool FindProperty(std::uint16_t id, const std::uint8_t*& value, std::uint16_t& length) const;
  // Copies the value only when the item exists with exactly `size` bytes.
  bool GetProperty(std::uint16_t id, void* destination, std::uint16_t size) const;
  bool GetUInt16(std::uint16_t id, std::uint16_t& value) const;
  bool GetUInt32(std::uint16_t id, std::uint32_t& value) const;
  // The value up to its terminating zero (or its end); an absent item empties the text.
  bool GetString(std::uint16_t id, std::string& text) const;

  // Appends an item and returns n + 4. A value of length 0 stores nothing. A value longer than
  // the length word can describe throws EBufferSizeError.
  std::int32_t AddProperty(std::uint16_t id, const void* value, std::uint32_t n);
  // Appends an item as it is, also one with a value of length 0 (which AddProperty does not
  // store but stored lists may hold). A value longer than the length word can describe throws
  // EBufferSizeError.
  void AppendItem(std::uint16_t id, const void* value, std::uint32_t n);
  // Removes every whole item with the id; the items behind each move down and keep their
  // order and bytes, as do bytes behind the end of the walk. False when there was none.
  bool RemoveProperty(std::uint16_t id);
  // Replaces the value of the first item with the id; false when there is none. A longer
  // value moves the item to the end; a shorter or equal one is written in place.
  bool ReplaceProperty(std::uint16_t id, const void* value, std::uint32_t n);

  // Each setter replaces the item when it exists and adds it otherwise.
  void SetUInt16(std::uint16_t id, std::uint16_t value);
  void SetUInt32(std::uint16_t id, std::uint32_t value);
  // Stores the text and a terminating zero.
  void SetString(std::uint16_t id, std::string_view text);
  void SetPathProperty(std::string_view path);

  // Fixed-id accessors shared by records and request parameters, named by id because the
  // meaning of an id belongs to the list that holds it: item 17, say, is a parameter of the
  // project-item queries in a request and the upgrade level in the repository configuration.
  // A reader answers 0 when the item is absent or stored with another width (a 16-bit item is
  // no 32-bit value).
  std::uint32_t GetUInt32Prop0() const;
  std::uint16_t GetUInt16Prop1() const;
  std::uint32_t GetUInt32Prop2() const;
  std::uint32_t GetUInt32Prop5() const;
  std::uint32_t GetUInt32Prop12() const;
  std::uint32_t GetUInt32Prop16() const;
  std::uint32_t GetUInt32Prop17() const;
  // Property 0 as a 16-bit value (the kind code of a plug-in notification).
  void SetUInt16Prop0(std::uint16_t value);
  // Property 6 as 32-bit seconds since 1970 UTC (the time of a plug-in notification). The
  // invalid date, and a date before 1970 or past the 32-bit range, store 0 ("no time").
  void SetTimeProp6(const wxDateTime& time);

  // Whether any item's value, read as text up to its first zero byte, contains the text;
  // compared upper-cased unless caseSensitive.
  bool ContainsText(std::string_view text, bool caseSensitive) const;

 private:
  // Offset of the first whole item with the id, or -1.
  std::int32_t FindItem(std::uint16_t id) const;
  // Sets or adds a value under the id.
  void SetValue(std::uint16_t id, const void* value, std::uint32_t n);

  std::unique_ptr<std::uint8_t[]> m_data;
  std::int32_t m_capacity = 0;
  std::int32_t m_length = 0;
};

}  // namespace KORVAN::VCM
