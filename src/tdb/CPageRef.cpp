/*
 * Holds one buffer of the page cache and reads or edits its bytes in place. A held page carries a
 * pin plus an interest for reading or a lock for writing. Leaf pages hold entries in key order
 * (key length byte, key, length word, data); index pages hold a first child, then separators (key
 * length byte, key, child number). Most edits move the tail of the page with Shift. entryOffset
 * and cursor bracket the current entry; RememberPlace stores that position as a key, and
 * SettleAtPlace finds it again after entries have moved.
 */
#include "tdb/CPageRef.h"

#include <algorithm>
#include <cstring>

#include "tdb/CDatabase.h"
#include "tdb/EDatabaseError.h"
#include "tdb/ITransaction.h"

namespace KORVAN::TDB {

namespace {

// An own copy, whatever the buffer's attach mode.
void CopyInto(VCM::CRecordBuffer& buffer, const std::uint8_t* bytes, std::uint32_t n) {
  const bool attach = buffer.GetAttachMode();
  buffer.SetAttachMode(false);
  buffer.SetData(bytes, n);
  buffer.SetAttachMode(attach);
}

}  // namespace

// --- handle -----------------------------------------------------------------------------

CPageRef::CPageRef(const CPageRef& other) { *this = other; }

// Takes the new hold before it gives up the old one, so a page that both handles share is not let
// go in between. The same page in the same mode needs no cache call; in another mode only lock and
// interest are exchanged and the pin stays.
CPageRef& CPageRef::operator=(const CPageRef& other) {
  if (&other == this) return *this;
  if (other.m_page) {
    CPageCache* cache = other.m_database->GetPageCache();
    const bool samePage = m_page == other.m_page && m_pageNumber == other.m_pageNumber;
    if (!samePage || m_write != other.m_write) {
      if (other.m_write) {
        cache->LockForWrite(other.m_requester, other.m_pageNumber);
      } else {
        cache->AddInterest(other.m_pageNumber);
      }
    }
    if (samePage) {
      if (m_write != other.m_write) {
        if (m_write) {
          cache->ReleaseLock(m_pageNumber);
        } else {
          cache->ReleaseInterest(m_pageNumber);
        }
      }
    } else {
      cache->Pin(other.m_page);
      Release();
    }
  } else {
    Release();
  }
  m_database = other.m_database;
  m_requester = other.m_requester;
  m_page = other.m_page;
  m_pageNumber = other.m_pageNumber;
  m_write = other.m_write;
  entryOffset = other.entryOffset;
  cursor = other.cursor;
  nextIsCurrent = other.nextIsCurrent;
  leafSteps = other.leafSteps;
  bitsetOffset = kPageHeaderSize;
  m_place = other.m_place;
  m_seenLayout = other.m_seenLayout;
  KeepPlaceKey(other.m_placeKey, other.m_placeKeyLength);
  return *this;
}

// Takes over a page on which the caller already has the pin and the lock or interest: nothing is
// acquired here, yet Release will give both back. The former hold moves unchanged into a local
// handle.
void CPageRef::Adopt(CDatabase* database, const IPageRequester* requester, CCachePage* page,
                     bool write) {
  CPageRef old;
  old.m_database = m_database;
  old.m_requester = m_requester;
  old.m_page = m_page;
  old.m_pageNumber = m_pageNumber;
  old.m_write = m_write;
  m_database = database;
  m_requester = requester;
  m_page = page;
  m_pageNumber = page->pageNumber;
  m_write = write;
  entryOffset = cursor = bitsetOffset = kPageHeaderSize;
  nextIsCurrent = false;
}

// Gives up the lock or interest, then the pin. m_database and m_requester stay, so Fail can still
// name file and table. A second call finds m_page null and does nothing.
void CPageRef::Release() {
  if (!m_page) return;
  CPageCache* cache = m_database->GetPageCache();
  if (m_write) {
    cache->ReleaseLock(m_pageNumber);
  } else {
    cache->ReleaseInterest(m_pageNumber);
  }
  cache->Unpin(m_page);
  m_page = nullptr;
  m_pageNumber = 0;
  m_write = false;
  entryOffset = cursor = bitsetOffset = kPageHeaderSize;
  nextIsCurrent = false;
  leafSteps = 0;
  m_place = Place::kStart;
  m_placeKeyLength = 0;
}

void CPageRef::Fail(std::int32_t code) const {
  ThrowError(code, m_database ? m_database->GetDataFileName() : Messages::kUnknown,
             m_requester ? m_requester->GetTableName() : Messages::kUnknown);
}

// Called before bytes change, so a page held for reading, or one without a write copy, fails with
// 1072 while its contents are still intact.
void CPageRef::MarkModified() {
  if (!m_page || !m_write || !m_page->writeCopy) Fail(1072);
  m_page->dirty = true;
}

// --- header -----------------------------------------------------------------------------

void CPageRef::Set32(std::size_t offset, std::uint32_t value) {
  // Storing the value already there needs no write hold and does not make the page dirty.
  if (Load32BE(m_page->data + offset) == value) return;
  MarkModified();
  Store32BE(m_page->data + offset, value);
}

void CPageRef::SetFlags(std::uint16_t flags) {
  if (GetFlags() == flags) return;
  MarkModified();
  NoteLayoutChange();
  Store16BE(m_page->data + kPageFlagsOffset, flags);
}

void CPageRef::SetUsed(std::uint32_t used) {
  if (used < kPageHeaderSize || used > kPageSize || used == GetUsed()) return;
  MarkModified();
  NoteLayoutChange();
  Store16BE(m_page->data + kPageUsedOffset, static_cast<std::uint16_t>(used));
}

void CPageRef::InitIndexPage(std::uint32_t parent, std::uint32_t next, std::uint32_t previous,
                             bool isRoot) {
  SetFlags(isRoot ? kPageFlagRoot : 0);
  SetUsed(kPageHeaderSize);
  SetParent(parent);
  SetNext(next);
  SetPrevious(previous);
}

void CPageRef::InitLeafPage(std::uint32_t parent, std::uint32_t next, std::uint32_t previous,
                            bool isRoot) {
  SetFlags(isRoot ? kPageFlagLeaf | kPageFlagRoot : kPageFlagLeaf);
  SetUsed(kPageHeaderSize);
  SetParent(parent);
  SetNext(next);
  SetPrevious(previous);
}

void CPageRef::InitContinuationPage(std::uint32_t owner, std::uint32_t previous) {
  SetFlags(kPageFlagContinuation);
  SetUsed(kPageHeaderSize);
  SetParent(owner);
  SetNext(0);
  SetPrevious(previous);
}

// Moves the bytes from `from` to the end by delta and adds delta to the used size: positive opens
// a gap at `from`, negative overwrites the bytes before it. With used 100, from 60 and delta -12,
// 40 bytes go to offset 48 and used becomes 88. The caller must have checked the room. Delta 0
// still marks the page modified, which ReplaceCurrentData needs for new data of equal size.
void CPageRef::Shift(std::uint16_t from, int delta) {
  const std::uint16_t used = GetUsed();
  MarkModified();
  if (delta != 0) NoteLayoutChange();
  std::uint8_t* data = m_page->data;
  std::memmove(data + from + delta, data + from, used - from);
  Store16BE(data + kPageUsedOffset, static_cast<std::uint16_t>(used + delta));
}

// --- leaf pages -------------------------------------------------------------------------

namespace {

// A 5-byte key with 20 stored data bytes takes 5 + 3 + 20 = 28; the 3 are the key length byte and
// the length word. The mask removes the flag bits.
std::uint32_t StoredSize(const std::uint8_t* data, std::uint16_t at) {
  const std::uint32_t k = data[at];
  return k + 3 + (Load16BE(data + at + 1 + k) & kEntryLengthMask);
}

std::uint32_t WholeWordSize(const std::uint8_t* data, std::uint16_t at) {
  const std::uint32_t k = data[at];
  return k + 3 + Load16BE(data + at + 1 + k);
}

// The length word of a new entry whose data begins at `stored` (n bytes): key-prefixed when the
// data is longer than the key and begins with it, which drops the key bytes from the data.
std::uint16_t NewEntryWord(const std::uint8_t* key, std::uint32_t k, const std::uint8_t*& stored,
                           std::uint32_t& n) {
  // For key AB and data ABCDE, n falls from 5 to 3 and stored moves on by 2, so the caller copies
  // only CDE. Data equal to the key is stored whole.
  if (n > k && std::memcmp(stored, key, k) == 0) {
    n -= k;
    stored += k;
    return static_cast<std::uint16_t>(n | kEntryKeyPrefixed);
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

int CPageRef::CompareKeyAt(const VCM::CRecordBuffer& key, std::uint16_t& offset) const {
  const std::uint8_t k = m_page->data[offset];
  const int c = CompareKeyBytes(key.GetData(), key.GetLength(), m_page->data + offset + 1, k);
  offset = static_cast<std::uint16_t>(offset + 1 + k);
  return c;
}

// Reads the entry at cursor and moves cursor behind it; entryOffset is left to the caller. The
// used size is not checked here, so an entry must begin at the cursor.
void CPageRef::ReadEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data, bool& isLong) {
  const std::uint8_t* page = m_page->data;
  const std::uint8_t k = page[cursor];
  const std::uint8_t* keyBytes = page + cursor + 1;
  key.SetData(keyBytes, k);
  const std::uint16_t word = Load16BE(keyBytes + k);
  const std::uint32_t n = word & kEntryLengthMask;
  const std::uint8_t* stored = keyBytes + k + 2;
  isLong = (word & kEntryLong) != 0;
  // The data is put together from two places in the page, so attach mode has to be off while the
  // buffer gathers its own copy.
  if (word & kEntryKeyPrefixed) {
    const bool attach = data.GetAttachMode();
    data.SetAttachMode(false);
    data.SetData(keyBytes, k);
    data.Append(stored, n);
    data.SetAttachMode(attach);
  } else {
    data.SetData(stored, n);
  }
  cursor = static_cast<std::uint16_t>(cursor + k + 3 + n);
}

// Reads an entry in its stored form: a dropped key prefix is not put back, and the raw length word
// is returned so that InsertEntry can write the same entry again. `at` moves to the next entry or
// becomes 0 after the last; 0 lies in the header, so it cannot be an entry.
std::uint16_t CPageRef::ReadEntryAt(std::uint16_t& at, VCM::CRecordBuffer& key,
                                    VCM::CRecordBuffer& data) const {
  const std::uint8_t* page = m_page->data;
  const std::uint8_t k = page[at];
  CopyInto(key, page + at + 1, k);
  const std::uint16_t word = Load16BE(page + at + 1 + k);
  const std::uint32_t n = word & kEntryLengthMask;
  CopyInto(data, page + at + 3 + k, n);
  at = static_cast<std::uint16_t>(at + k + 3 + n);
  if (at >= GetUsed()) at = 0;
  return word;
}

// Opens a gap before the first larger key; an equal key fails with 1003. A non-zero lengthWord
// means that data is already in stored form and goes in unchanged. An empty entry has word 0, and
// NewEntryWord gives 0 for it again. Returns 1, with the page untouched, when there is no room. On
// success entryOffset and cursor bracket the new entry.
int CPageRef::InsertEntry(const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data,
                          std::uint16_t lengthWord) {
  const std::uint16_t used = GetUsed();
  const std::uint8_t* page = m_page->data;
  const std::uint8_t* keyBytes = key.GetData();
  const std::uint32_t keyLength = key.GetLength();
  std::uint32_t at = kPageHeaderSize;
  while (at < used) {
    const std::uint32_t k = page[at];
    const int c = CompareKeyBytes(keyBytes, keyLength, page + at + 1, k);
    if (c == 0) Fail(1003);
    if (c < 0) break;
    at += k + 3 + ((page[at + 1 + k] << 8 | page[at + 2 + k]) & kEntryLengthMask);
  }
  const std::uint32_t k = key.GetLength();
  std::uint32_t n = data.GetLength();
  const std::uint8_t* stored = data.GetData();
  const std::uint16_t word =
      lengthWord != 0 ? lengthWord : NewEntryWord(key.GetData(), k, stored, n);
  const std::uint32_t size = k + 3 + n;
  if (kPageSize - used < size) return 1;
  Shift(static_cast<std::uint16_t>(at), static_cast<int>(size));
  std::uint8_t* out = m_page->data + at;
  out[0] = static_cast<std::uint8_t>(k);
  std::memcpy(out + 1, key.GetData(), k);
  Store16BE(out + 1 + k, word);
  std::memcpy(out + 3 + k, stored, n);
  entryOffset = static_cast<std::uint16_t>(at);
  cursor = static_cast<std::uint16_t>(at + size);
  return 0;
}

// Keeps the key, so the entry's place in the order cannot change. It needs a current entry, or
// fails with 1026, and returns 1 with the page untouched when the growth does not fit. With a
// 4-byte key, going from 10 to 25 stored bytes moves the tail by 32 - 17 = 15. Long data is stored
// whole, without the key-prefix form.
int CPageRef::ReplaceCurrentData(const VCM::CRecordBuffer& data, bool isLong) {
  if (entryOffset >= cursor || entryOffset >= GetUsed()) Fail(1026);
  std::uint8_t* page = m_page->data;
  const std::uint32_t k = page[entryOffset];
  const std::uint32_t oldSize = StoredSize(page, entryOffset);
  std::uint32_t n = data.GetLength();
  const std::uint8_t* stored = data.GetData();
  const std::uint16_t word = isLong ? static_cast<std::uint16_t>(n | kEntryLong)
                                    : NewEntryWord(page + entryOffset + 1, k, stored, n);
  const std::uint32_t newSize = k + 3 + n;
  const int delta = static_cast<int>(newSize) - static_cast<int>(oldSize);
  if (delta > 0 && kPageSize - GetUsed() < static_cast<std::uint32_t>(delta)) return 1;
  Shift(static_cast<std::uint16_t>(entryOffset + oldSize), delta);
  page = m_page->data;
  Store16BE(page + entryOffset + 1 + k, word);
  std::memcpy(page + entryOffset + 3 + k, stored, n);
  cursor = static_cast<std::uint16_t>(entryOffset + newSize);
  return 0;
}

// Sets cursor back to entryOffset, so the next read gives the entry that followed and a second
// call returns false.
bool CPageRef::RemoveCurrentEntry() {
  if (entryOffset >= cursor) return false;
  Shift(cursor, -static_cast<int>(cursor - entryOffset));
  cursor = entryOffset;
  return true;
}

bool CPageRef::RemoveFirstEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                                std::uint16_t& lengthWord) {
  if (GetUsed() <= kPageHeaderSize) return false;
  std::uint16_t at = kPageHeaderSize;
  lengthWord = ReadEntryAt(at, key, data);
  const std::uint32_t size = StoredSize(m_page->data, kPageHeaderSize);
  Shift(static_cast<std::uint16_t>(kPageHeaderSize + size), -static_cast<int>(size));
  entryOffset = cursor = kPageHeaderSize;
  return true;
}

// Entries can only be walked forwards, so the last one is found from the front. Shift then moves
// no bytes and just lowers the used size, which leaves the position at the end of the leaf.
bool CPageRef::RemoveLastEntry(VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                               std::uint16_t& lengthWord) {
  const std::uint16_t used = GetUsed();
  if (used <= kPageHeaderSize) return false;
  std::uint16_t last = kPageHeaderSize;
  for (std::uint16_t at = kPageHeaderSize; at < used;
       at = static_cast<std::uint16_t>(at + StoredSize(m_page->data, at))) {
    last = at;
  }
  std::uint16_t at = last;
  lengthWord = ReadEntryAt(at, key, data);
  Shift(used, -static_cast<int>(used - last));
  entryOffset = cursor = last;
  return true;
}

bool CPageRef::GetCurrentKey(VCM::CRecordBuffer& key) const {
  if (!m_page || entryOffset >= GetUsed()) return false;
  CopyInto(key, m_page->data + entryOffset + 1, m_page->data[entryOffset]);
  return true;
}

bool CPageRef::IsCurrentLong() const {
  if (entryOffset >= GetUsed()) Fail(1025);
  const std::uint8_t k = m_page->data[entryOffset];
  return (Load16BE(m_page->data + entryOffset + 1 + k) & kEntryLong) != 0;
}

// Reads the first four data bytes as a page number without testing the long flag, so the result
// has meaning only where IsCurrentLong is true.
std::uint32_t CPageRef::GetCurrentContinuation() const {
  if (entryOffset >= GetUsed()) return 0;
  const std::uint8_t k = m_page->data[entryOffset];
  return Load32BE(m_page->data + entryOffset + 3 + k);
}

// Gives the start of the last entry that begins before kLeafSplitOffset, so the split falls
// between entries. 0 means an empty leaf.
std::uint16_t CPageRef::GetLeafSplitPoint() const {
  const std::uint16_t used = GetUsed();
  std::uint16_t last = 0;
  for (std::uint16_t at = kPageHeaderSize; at < used && at < kLeafSplitOffset;
       at = static_cast<std::uint16_t>(at + StoredSize(m_page->data, at))) {
    last = at;
  }
  return last;
}

void CPageRef::GetLastEntrySize(std::uint32_t& keyPart, std::uint32_t& entrySize) const {
  const std::uint32_t used = GetUsed();
  keyPart = entrySize = 0;
  for (std::uint32_t at = kPageHeaderSize; at < used;) {
    keyPart = m_page->data[at] + 1u;
    entrySize = WholeWordSize(m_page->data, static_cast<std::uint16_t>(at));
    at += entrySize;
  }
}

std::uint32_t CPageRef::GetFirstEntrySize() const {
  if (GetUsed() <= kPageHeaderSize) return 0;
  return WholeWordSize(m_page->data, kPageHeaderSize);
}

// --- place ------------------------------------------------------------------------------

void CPageRef::KeepPlaceKey(const std::uint8_t* key, std::uint32_t length) {
  m_placeKeyLength = static_cast<std::uint8_t>(std::min<std::uint32_t>(length, sizeof m_placeKey));
  if (key != m_placeKey) std::memmove(m_placeKey, key, m_placeKeyLength);
}

// Stores a key because offsets go stale when entries move. A current entry gives kOn or
// kOnNextIsCurrent, a cursor before an unread entry gives kBefore with that entry's key, and a
// cursor at the end gives kAfter with the last key. Index pages, empty leaves and keys that run
// past the page end give kStart.
void CPageRef::RememberPlace() {
  if (!m_page) return;
  m_seenLayout = m_page->layout;
  m_place = Place::kStart;
  if (!IsLeaf()) return;
  const std::uint8_t* page = m_page->data;
  const std::uint32_t used = GetUsed();
  // The key at `at`, when the whole of it lies inside the page.
  const auto keep = [&](std::uint32_t at, Place place) {
    if (at + 1 + page[at] > kPageSize) return;
    KeepPlaceKey(page + at + 1, page[at]);
    m_place = place;
  };
  if (kPageHeaderSize <= entryOffset && entryOffset < cursor && cursor <= used) {
    keep(entryOffset, nextIsCurrent ? Place::kOnNextIsCurrent : Place::kOn);
  } else if (kPageHeaderSize <= cursor && cursor < used) {
    keep(cursor, Place::kBefore);  // the next step reads the entry at the cursor
  } else if (used > kPageHeaderSize) {
    // At the end of the leaf: after its last key.
    std::uint32_t last = kPageHeaderSize;
    // Key and length word must lie inside the page before StoredSize reads them.
    for (std::uint32_t at = kPageHeaderSize; at < used && at + 3 + page[at] <= kPageSize;
         at += StoredSize(page, static_cast<std::uint16_t>(at))) {
      last = at;
    }
    keep(last, Place::kAfter);
  }
}

// For a position whose entry has been removed: SettleAtPlace will stop at the first key not below
// removedKey, so the next read gives the entry that followed.
void CPageRef::RememberGap(const VCM::CRecordBuffer& removedKey) {
  if (!m_page) return;
  m_seenLayout = m_page->layout;
  KeepPlaceKey(removedKey.GetData(), removedKey.GetLength());
  m_place = Place::kBefore;
}

CPageRef::Place CPageRef::GetPlace(VCM::CRecordBuffer& key) const {
  CopyInto(key, m_placeKey, m_placeKeyLength);
  return m_place;
}

// Turns the remembered key back into offsets. With keys 10 and 30 left and 20 remembered as kOn,
// the walk stops at 30 with a negative order, so cursor equals entryOffset and the next read gives
// 30. If 20 is still there, cursor goes behind it and the entry is current again.
void CPageRef::SettleAtPlace() {
  const std::uint8_t* page = m_page->data;
  const std::uint32_t used = GetUsed();
  std::uint32_t at = kPageHeaderSize;
  int order = 1;  // the remembered key against the entry at `at`
  if (m_place != Place::kStart) {
    for (; at < used && at + 3 + page[at] <= kPageSize;
         at += StoredSize(page, static_cast<std::uint16_t>(at))) {
      order = CompareKeyBytes(m_placeKey, m_placeKeyLength, page + at + 1, page[at]);
      // kAfter passes an equal key as well; the other places stop on it.
      if (m_place == Place::kAfter ? order < 0 : order <= 0) break;
    }
  }
  at = std::min(at, used);
  const bool on =
      (m_place == Place::kOn || m_place == Place::kOnNextIsCurrent) && at < used && order == 0;
  entryOffset = static_cast<std::uint16_t>(at);
  cursor = on ? static_cast<std::uint16_t>(at + StoredSize(page, static_cast<std::uint16_t>(at)))
              : entryOffset;
  nextIsCurrent = on && m_place == Place::kOnNextIsCurrent;
  m_seenLayout = m_page->layout;
}

// --- index pages ------------------------------------------------------------------------

bool CPageRef::FindChildForKey(const VCM::CRecordBuffer& key, std::uint32_t& child) const {
  return FindChildForSeek(2, key, child);
}

// Picks the child to descend into; modes 0 and 6 ignore the key. With children A, B, C and
// separators 10 and 20, key 20 leads to B in mode 1 and to C in modes 2 to 5, while key 5 leads to
// A in all five. A page without children or another mode returns false and leaves child alone.
bool CPageRef::FindChildForSeek(int mode, const VCM::CRecordBuffer& key,
                                std::uint32_t& child) const {
  const std::uint16_t used = GetUsed();
  if (used < kFirstSeparatorOffset) return false;
  switch (mode) {
    case 0: child = GetFirstChild(); return true;
    case 6: child = GetLastChild(); return true;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: break;
    default: return false;
  }
  const std::uint8_t* page = m_page->data;
  const std::uint8_t* keyBytes = key.GetData();
  const std::uint32_t keyLength = key.GetLength();
  // Mode 1 passes separators below the key, the others also equal ones.
  const int stopAt = mode == 1 ? 0 : -1;
  std::uint32_t at = kFirstSeparatorOffset;
  std::uint32_t childAt = kPageHeaderSize;
  while (at < used) {
    const std::uint32_t k = page[at];
    if (CompareKeyBytes(keyBytes, keyLength, page + at + 1, k) <= stopAt) break;
    childAt = at + 1 + k;
    at = childAt + kChildSize;
  }
  child = Load32BE(page + childAt);
  return true;
}

// For an empty index page, where the number becomes child 0. It has no key in front, so behind
// existing children the walks would read its first byte as a key length.
void CPageRef::AppendChild(std::uint32_t page) {
  const std::uint16_t used = GetUsed();
  if (used > kPageSize - kChildSize) return;
  MarkModified();
  NoteLayoutChange();
  Store32BE(m_page->data + used, page);
  Store16BE(m_page->data + kPageUsedOffset, static_cast<std::uint16_t>(used + kChildSize));
}

std::uint32_t CPageRef::GetFirstChild() const {
  if (GetUsed() < kFirstSeparatorOffset) return 0;
  return Load32BE(m_page->data + kPageHeaderSize);
}

std::uint32_t CPageRef::GetLastChild() const {
  const std::uint16_t used = GetUsed();
  if (used < kFirstSeparatorOffset) return 0;
  // A separator ends with its child number, and without separators child 0 ends the page, so the
  // last bytes used are the last child either way.
  return Load32BE(m_page->data + used - kChildSize);
}

// Inserts in key order and reports the children on either side of the new one, with 0 on the right
// when it is the last. An equal key fails with 1002. When there is no room it returns false and
// sets neither neighbour.
bool CPageRef::InsertSeparator(const VCM::CRecordBuffer& key, std::uint32_t child,
                               std::uint32_t& leftNeighbour, std::uint32_t& rightNeighbour) {
  const std::uint16_t used = GetUsed();
  std::uint32_t previous = GetFirstChild();
  std::uint16_t at = kFirstSeparatorOffset;
  while (at < used) {
    std::uint16_t next = at;
    const int c = CompareKeyAt(key, next);
    if (c == 0) Fail(1002);
    if (c < 0) break;
    previous = Load32BE(m_page->data + next);
    at = static_cast<std::uint16_t>(next + kChildSize);
  }
  const std::uint32_t k = key.GetLength();
  const std::uint32_t size = k + 1 + kChildSize;
  // An exact fit is refused, unlike in InsertEntry: with 4080 bytes used, 16 are left, so a
  // 10-byte key (15 bytes) fits and an 11-byte key (16 bytes) does not.
  if (size >= kPageSize - used) return false;
  const bool atEnd = at >= used;
  Shift(at, static_cast<int>(size));
  std::uint8_t* out = m_page->data + at;
  out[0] = static_cast<std::uint8_t>(k);
  std::memcpy(out + 1, key.GetData(), k);
  Store32BE(out + 1 + k, child);
  leftNeighbour = previous;
  if (atEnd) {
    rightNeighbour = 0;
  } else {
    // After the shift, the separator that stood at `at` begins here.
    const std::uint8_t* after = out + size;
    rightNeighbour = Load32BE(after + 1 + after[0]);
  }
  return true;
}

// Steps through the separators: start with kFirstSeparatorOffset and go on until `at` is 0, which
// reading the last one sets.
bool CPageRef::ReadSeparator(std::uint16_t& at, VCM::CRecordBuffer& key,
                             std::uint32_t& child) const {
  const std::uint16_t used = GetUsed();
  if (at == 0 || at >= used) return false;
  const std::uint8_t k = m_page->data[at];
  CopyInto(key, m_page->data + at + 1, k);
  child = Load32BE(m_page->data + at + 1 + k);
  at = static_cast<std::uint16_t>(at + k + 1 + kChildSize);
  if (at >= used) at = 0;
  return true;
}

std::uint16_t CPageRef::GetIndexSplitPoint() const {
  const std::uint16_t used = GetUsed();
  std::uint16_t last = 0;
  for (std::uint16_t at = kFirstSeparatorOffset; at < used && at < kIndexSplitOffset;
       at = static_cast<std::uint16_t>(at + m_page->data[at] + 1 + kChildSize)) {
    last = at;
  }
  return last;
}

// Returns kPageHeaderSize for child 0, the start of the separator (not of its child number) for
// another child, and 0 when the child is not found.
std::uint16_t CPageRef::FindChildSlot(std::uint32_t child) const {
  const std::uint16_t used = GetUsed();
  if (used < kFirstSeparatorOffset) return 0;
  if (GetFirstChild() == child) return kPageHeaderSize;
  for (std::uint16_t at = kFirstSeparatorOffset; at < used;
       at = static_cast<std::uint16_t>(at + m_page->data[at] + 1 + kChildSize)) {
    if (Load32BE(m_page->data + at + 1 + m_page->data[at]) == child) return at;
  }
  return 0;
}

bool CPageRef::GetSeparatorOfChild(std::uint32_t child, VCM::CRecordBuffer& key) const {
  const std::uint16_t at = FindChildSlot(child);
  if (at == 0 || at == kPageHeaderSize) return false;
  CopyInto(key, m_page->data + at + 1, m_page->data[at]);
  return true;
}

// Returns 3 for an unknown child, 1 when a longer key does not fit, and 0 otherwise, also for
// child 0, which has no separator to set. The new key is not compared with its neighbours, so the
// caller must pass one that keeps the order.
int CPageRef::SetSeparatorOfChild(std::uint32_t child, const VCM::CRecordBuffer& key) {
  const std::uint16_t at = FindChildSlot(child);
  if (at == 0) return 3;
  if (at == kPageHeaderSize) return 0;
  const std::uint32_t oldK = m_page->data[at];
  const std::uint32_t newK = key.GetLength();
  const int delta = static_cast<int>(newK) - static_cast<int>(oldK);
  if (delta > 0 && !HasRoom(static_cast<std::size_t>(delta))) return 1;
  // The child number moves with the tail: going from a 4-byte to a 7-byte key shifts it by 3. A
  // key of equal length skips this, hence the separate MarkModified.
  if (delta != 0) Shift(static_cast<std::uint16_t>(at + 1 + oldK), delta);
  MarkModified();
  std::uint8_t* out = m_page->data + at;
  out[0] = static_cast<std::uint8_t>(newK);
  std::memcpy(out + 1, key.GetData(), newK);
  Store32BE(out + 1 + newK, child);
  return 0;
}

bool CPageRef::ReplaceChild(std::uint32_t oldPage, std::uint32_t newPage) {
  const std::uint16_t at = FindChildSlot(oldPage);
  if (at == 0) return false;
  MarkModified();
  const std::size_t slot = at == kPageHeaderSize ? at : at + 1 + m_page->data[at];
  Store32BE(m_page->data + slot, newPage);
  return true;
}

// With children A, B, C and separators 10 and 20, removing A leaves B, 20, C, and removing B
// leaves A, 20, C. Removing the sole child leaves the page empty.
bool CPageRef::RemoveChild(std::uint32_t page) {
  const std::uint16_t at = FindChildSlot(page);
  if (at == 0) return false;
  const std::uint16_t used = GetUsed();
  if (at == kPageHeaderSize) {
    // Child 0 goes with the separator after it: child 1 becomes child 0.
    const std::uint32_t size = used > kFirstSeparatorOffset
                                   ? kChildSize + 1 + m_page->data[kFirstSeparatorOffset]
                                   : kChildSize;
    Shift(static_cast<std::uint16_t>(kPageHeaderSize + size), -static_cast<int>(size));
  } else {
    const std::uint32_t size = m_page->data[at] + 1 + kChildSize;
    Shift(static_cast<std::uint16_t>(at + size), -static_cast<int>(size));
  }
  return true;
}

// --- continuation pages -----------------------------------------------------------------

std::uint32_t CPageRef::AppendData(const std::uint8_t* bytes, std::uint32_t count) {
  const std::uint16_t used = GetUsed();
  // Takes only what fits, and the return value tells the caller how much: with 4000 bytes used and
  // 300 offered, 96 are taken. A full page or an empty input gives 0 and leaves the page unmarked.
  const std::uint32_t n = std::min<std::uint32_t>(count, kPageSize - used);
  if (n == 0) return 0;
  MarkModified();
  NoteLayoutChange();
  std::memcpy(m_page->data + used, bytes, n);
  Store16BE(m_page->data + kPageUsedOffset, static_cast<std::uint16_t>(used + n));
  return n;
}

}  // namespace KORVAN::TDB
