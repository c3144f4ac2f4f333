#pragma once
// CPageRef: a handle on one B-tree page held (pinned and locked) in the page cache, with the
// page-level operations every B-tree change goes through. The page header is DataPage.h's;
// the B-tree uses its fields so:
//
//   OFFSET SIZE  LEAF / INDEX PAGE              CONTINUATION PAGE          BITSET PAGE
//      4     4   next page at the same level    next page of the chain     0
//      8     4   previous page at the level     previous page of the chain 0
//     12     4   parent index page; in a root:  leaf that held the record  0
//                the table's sequence counter   when the chain was written
//     16     2   flags 1 leaf, 2 root (3 = root leaf, 0 index, 4 continuation, 8 bitset)
//     18     2   used length (20 = no entry)
//
// Leaf entry, from offset 20 on, sorted by key, keys unique (k + n + 3 bytes):
//   OFFSET SIZE DESCRIPTION
//      0     1  key length k, 0..127
//      1     k  key
//    1+k     2  length word: bits 0-13 n; 0x4000 key-prefixed (the record data is the key
//               followed by the n stored bytes); 0x8000 long record (n = 4, the stored bytes
//               are the first continuation page; the data is the chain's data areas in order)
//    3+k     n  stored data
//
// Index page body: a 4-byte child 0, then separator pairs {1-byte key length k, key, 4-byte
// child} (k + 5 bytes). The separator before child i is the smallest key child i's subtree may
// hold. An index page keeps at least one byte free.
//
// Continuation page body: up to 4076 raw record bytes. Keys compare as unsigned bytes, the
// shorter first on a common prefix (VCM::CRecordBuffer::Compare). See
// docs/formats/native-btree.md.
//
// A handle is used by one thread. Copying a handle takes a lock and a pin of its own.
//
// Positions of one transaction share the write version of a page, so a change made through one
// of them moves entries under the others, and a split or merge carries entries to other pages.
// A handle therefore remembers its place by key (RememberPlace), with the layout stamp of the
// image it found it in (CCachePage.h); when the page's stamp differs, its entry offset and cursor
// may be stale, and CBTreeTable::FindPlaceAgain descends to the key once more.

#include <cstdint>

#include "tdb/CCachePage.h"
#include "tdb/DataPage.h"
#include "tdb/TdbEndian.h"
#include "vcm/CRecordBuffer.h"

namespace KORVAN::TDB {

class CDatabase;
class IPageRequester;

inline constexpr std::uint16_t kEntryKeyPrefixed = 0x4000;
inline constexpr std::uint16_t kEntryLong = 0x8000;
inline constexpr std::uint16_t kEntryLengthMask = 0x3FFF;
inline constexpr std::uint16_t kLongEntryWord = kEntryLong | 4;
inline constexpr std::uint32_t kMaxKeyLength = 127;
inline constexpr std::uint32_t kLongRecordThreshold = 1024;
inline constexpr std::size_t kChildSize = 4;
inline constexpr std::size_t kFirstSeparatorOffset = kPageHeaderSize + kChildSize;
inline constexpr std::uint16_t kLeafSplitOffset = 2692;
inline constexpr std::uint16_t kIndexSplitOffset = 2244;
inline constexpr std::uint32_t kUnderFullTimes100 = 163040;
inline constexpr std::uint32_t kNeighbourLimitTimes100 = 366840;
inline constexpr std::uint32_t kMergeLimitTimes100 = 372916;

// Key order on raw bytes: -1, 0 or 1 for a below, equal to or above b. Written out (no
// library calls) because every page search runs it once per entry.
inline int CompareKeyBytes(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b,
                           std::uint32_t bLength) {
  const std::uint32_t common = aLength < bLength ? aLength : bLength;
  for (std::uint32_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

class CPageRef {
 public:
  CPageRef() = default;
  CPageRef(const CPageRef& other);
  CPageRef& operator=(const CPageRef& other);
  ~CPageRef() { Release(); }

  // Takes over a page the caller fetched (pinned and locked in `write` mode for `requester`);
  // the old page is released afterwards, so a child is locked before its parent goes.
  void Adopt(CDatabase* database, const IPageRequester* requester, CCachePage* page, bool write);
  void Release();
  bool IsEmpty() const { return m_page == nullptr; }
  bool IsWriteMode() const { return m_write; }
  CDatabase* GetDatabase() const { return m_database; }
  const IPageRequester* GetRequester() const { return m_requester; }
  CCachePage* GetBuffer() const { return m_page; }
  std::uint32_t GetPageNumber() const { return m_pageNumber; }
  const std::uint8_t* Data() const { return m_page->data; }

  std::uint16_t entryOffset = kPageHeaderSize;
  std::uint16_t cursor = kPageHeaderSize;
  std::uint16_t bitsetOffset = kPageHeaderSize;
  bool nextIsCurrent = false;
  // Steps to a neighbouring leaf since the handle was last placed from the root (a descent, or
  // a record added): a walk that takes more steps than there can be pages in use follows a loop
  // of leaf links.
  std::uint32_t leafSteps = 0;

  // 1072 unless the handle holds the write version in write mode; sets the dirty flag.
  void MarkModified();

  // Where the handle stands among the keys of its table.
  enum class Place : std::uint8_t {
    kStart,            // nothing remembered: before the first key
    kOn,               // on the entry of the key
    kOnNextIsCurrent,  // on the entry of the key, next-is-current set
    kBefore,           // in the gap before the first key at or above the key
    kAfter,            // in the gap after the last key at or below the key
  };
  // Remembers the place that entry offset, cursor and next-is-current designate on the leaf.
  void RememberPlace();
  // Remembers the gap left by the removed key.
  void RememberGap(const VCM::CRecordBuffer& removedKey);
  // True when a commit has replaced the page the handle holds since it was read: the handle
  // still reads that version, which links to pages of the tree as it was then.
  bool IsSuperseded() const {
    return m_page && m_page->superseded.load(std::memory_order_acquire);
  }
  // True when entries may have moved in the page since the place was remembered, or the page
  // has a newer committed version: the place is to be found again in the tree as it is now.
  bool HasMoved() const { return m_page && (m_page->layout != m_seenLayout || IsSuperseded()); }
  Place GetPlace(VCM::CRecordBuffer& key) const;
  // On the leaf the handle now holds, the one whose key range holds the remembered key: entry
  // offset and cursor go to the place again (the entry of the key when it is still there,
  // else the gap where it would be). The remembered place stays as it was.
  void SettleAtPlace();

  // Header.
  std::uint32_t GetNext() const { return Load32BE(m_page->data + kPageNextOffset); }
  std::uint32_t GetPrevious() const { return Load32BE(m_page->data + kPagePreviousOffset); }
  std::uint32_t GetParent() const { return Load32BE(m_page->data + kPageParentOffset); }
  std::uint16_t GetFlags() const { return Load16BE(m_page->data + kPageFlagsOffset); }
  std::uint16_t GetUsed() const { return Load16BE(m_page->data + kPageUsedOffset); }
  bool IsLeaf() const { return (GetFlags() & kPageFlagLeaf) != 0; }
  bool IsRoot() const { return (GetFlags() & kPageFlagRoot) != 0; }
  bool HasRoom(std::size_t n) const { return kPageSize - GetUsed() >= n; }
  bool IsUnderFull() const { return std::uint32_t{GetUsed()} * 100 < kUnderFullTimes100; }
  void SetNext(std::uint32_t page) { Set32(kPageNextOffset, page); }
  void SetPrevious(std::uint32_t page) { Set32(kPagePreviousOffset, page); }
  void SetParent(std::uint32_t page) { Set32(kPageParentOffset, page); }
  void SetFlags(std::uint16_t flags);
  // Values outside 20..4096 are ignored.
  void SetUsed(std::uint32_t used);
  void InitIndexPage(std::uint32_t parent, std::uint32_t next, std::uint32_t previous, bool isRoot);
  void InitLeafPage(std::uint32_t parent, std::uint32_t next, std::uint32_t previous, bool isRoot);
  void InitContinuationPage(std::uint32_t owner, std::uint32_t previous);

  // Leaf pages.
  int CompareKeyAt(const VCM::CRecordBuffer& key, std::uint16_t& offset) const;
  // Reads the entry at the cursor; the cursor moves to its end. `isLong` reports bit 15 (the
  // data then holds the 4-byte first continuation page).
  void ReadEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data, bool& isLong);
  // Reads the entry at `at` as stored; `at` moves to the next entry or becomes 0 at the end.
  std::uint16_t ReadEntryAt(std::uint16_t& at, VCM::CRecordBuffer& key,
                            VCM::CRecordBuffer& data) const;
  // 0 inserted (entry offset on it, cursor at its end), 1 no room (unchanged). A `lengthWord`
  // of 0 is a new record; any other is written as given with the data as stored. 1003 on an
  // existing key.
  int InsertEntry(const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data,
                  std::uint16_t lengthWord);
  int ReplaceCurrentData(const VCM::CRecordBuffer& data, bool isLong);
  bool RemoveCurrentEntry();
  bool RemoveFirstEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                        std::uint16_t& lengthWord);
  bool RemoveLastEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                       std::uint16_t& lengthWord);
  bool GetCurrentKey(VCM::CRecordBuffer& key) const;
  bool IsCurrentLong() const;
  std::uint32_t GetCurrentContinuation() const;
  std::uint16_t GetLeafSplitPoint() const;
  // Key part (k + 1) and size (k + 3 + the whole length word) of the last entry reached by
  // walking from 20 with those sizes; a flagged entry thus ends the walk with a huge size.
  void GetLastEntrySize(std::uint32_t& keyPart, std::uint32_t& entrySize) const;
  // Size of the first entry counted the same way; 0 on an empty page.
  std::uint32_t GetFirstEntrySize() const;

  // Index pages.
  bool FindChildForKey(const VCM::CRecordBuffer& key, std::uint32_t& child) const;
  bool FindChildForSeek(int mode, const VCM::CRecordBuffer& key, std::uint32_t& child) const;
  void AppendChild(std::uint32_t page);
  std::uint32_t GetFirstChild() const;
  std::uint32_t GetLastChild() const;
  bool InsertSeparator(const VCM::CRecordBuffer& key, std::uint32_t child,
                       std::uint32_t& leftNeighbour, std::uint32_t& rightNeighbour);
  // Reads the pair at `at` (24 = first); `at` moves on or becomes 0 after the last.
  bool ReadSeparator(std::uint16_t& at, VCM::CRecordBuffer& key, std::uint32_t& child) const;
  std::uint16_t GetIndexSplitPoint() const;
  // 0 done, 1 no room for the longer key, 3 no such child.
  int SetSeparatorOfChild(std::uint32_t child, const VCM::CRecordBuffer& key);
  bool ReplaceChild(std::uint32_t oldPage, std::uint32_t newPage);
  bool RemoveChild(std::uint32_t page);
  // The separator in front of `child` (false for child 0 or when absent).
  bool GetSeparatorOfChild(std::uint32_t child, VCM::CRecordBuffer& key) const;

  // Continuation pages: copies what fits, returns the count.
  std::uint32_t AppendData(const std::uint8_t* bytes, std::uint32_t count);

 private:
  void Set32(std::size_t offset, std::uint32_t value);
  // Entries may have moved: the image gets a new layout stamp.
  void NoteLayoutChange() { m_page->layout = NewLayoutStamp(); }
  void KeepPlaceKey(const std::uint8_t* key, std::uint32_t length);
  // Moves bytes [from, used) by `delta` and adjusts the used length.
  void Shift(std::uint16_t from, int delta);
  // Offset of the child slot holding `child`, or 0.
  std::uint16_t FindChildSlot(std::uint32_t child) const;
  [[noreturn]] void Fail(std::int32_t code) const;

  CDatabase* m_database = nullptr;
  const IPageRequester* m_requester = nullptr;
  CCachePage* m_page = nullptr;
  std::uint32_t m_pageNumber = 0;
  bool m_write = false;
  // The remembered place: its kind, its key (a key length is one byte) and the layout stamp
  // under which entry offset and cursor designate it.
  Place m_place = Place::kStart;
  std::uint8_t m_placeKeyLength = 0;
  std::uint64_t m_seenLayout = 0;
  std::uint8_t m_placeKey[255] = {};
};

}  // namespace KORVAN::TDB
