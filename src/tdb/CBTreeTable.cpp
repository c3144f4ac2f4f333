/*
 * Keeps records sorted by key in a tree of database pages: index pages lead to leaves, leaves link
 * to their neighbours, and long records lie in chains of continuation pages. A CPageRef holds a
 * page and remembers the place of the current record. Reads descend from the root and start again
 * when a commit replaced a page under them. Inserts descend with write locks; a full page is
 * reported upwards as 1 until a page above it, or finally the root, is split, and the insert is
 * then repeated. Updates and deletes act on the record a write-mode handle stands on.
 */
#include "tdb/CBTreeTable.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "tdb/CDatabase.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TLogRecord.h"

namespace KORVAN::TDB {

// --- positions --------------------------------------------------------------------------

CTablePosition::CTablePosition(CBTreeTable& table, CTransaction* transaction)
    : m_table(table), m_transaction(transaction) {}

ITransaction* CTablePosition::GetTransaction() const { return m_transaction; }

const std::string& CTablePosition::GetTableName() const { return m_table.GetName(); }

// --- table ------------------------------------------------------------------------------

CBTreeTable::CBTreeTable(CDatabase& database) : m_database(database), m_root(kDirectoryRootPage) {}

// The root is not known yet with this constructor; Open has to find or create it before records
// are reached.
CBTreeTable::CBTreeTable(CDatabase& database, std::string name, std::uint16_t options)
    : m_database(database), m_name(std::move(name)), m_options(options) {}

CBTreeTable::CBTreeTable(CDatabase& database, std::string name, std::uint32_t root,
                         std::uint16_t options)
    : m_database(database), m_name(std::move(name)), m_root(root), m_options(options) {}

// Callers carry on as if this does not return: the code after a failed check relies on the check
// having passed.
void CBTreeTable::Fail(std::int32_t code) const {
  ThrowError(code, m_database.GetDataFileName(), m_name);
}

// A root of 0 means the table does not exist. It is then created if there is a transaction to do
// it in, and otherwise the call fails with 1027. m_created tells whether this call made the table,
// so it is cleared first.
std::uint32_t CBTreeTable::Open(CTransaction* transaction) {
  m_created = false;
  m_root = m_database.FindTable(m_name, transaction);
  if (m_root != 0) return m_root;
  if (!transaction) Fail(1027);
  CTablePosition position(*this, transaction);
  const std::uint32_t root = Allocate(&position);
  GetPageRef(&position, position.page, root, true, true);
  position.page.InitLeafPage(0, 0, 0, true);
  position.page.Release();
  // Set before AddTable, which is handed this object and needs the root of the table it enters.
  m_root = root;
  m_database.AddTable(transaction, *this);
  m_created = true;
  return m_root;
}

std::uint32_t CBTreeTable::Allocate(CTablePosition* position) {
  return m_database.AllocatePage(position->GetNativeTransaction());
}

// The page is given up only when the transaction commits, so until then its number is not free for
// other use.
void CBTreeTable::FreeAtCommit(CTablePosition* position, std::uint32_t page) {
  position->GetNativeTransaction()->FreePageAtCommit(page);
}

// --- fetching ---------------------------------------------------------------------------

void CBTreeTable::GetPageRef(CTablePosition* position, CPageRef& handle, std::uint32_t page,
                             bool isNew, bool writeLock) {
  // The new page is fetched before the handle lets go of its old one, so a fetch that throws
  // leaves the handle as it was. A new page is held for writing whatever `writeLock` says.
  CCachePage* buffer =
      isNew ? m_database.GetNewPage(position, page) : m_database.GetPage(position, page, writeLock);
  handle.Adopt(&m_database, position, buffer, isNew || writeLock);
}

// Takes the page for writing and refuses continuation and bitset pages, so a wrong link ends in
// error 1041 before the page is changed as a tree page.
void CBTreeTable::GetTreePage(CTablePosition* position, CPageRef& handle, std::uint32_t page) {
  GetPageRef(position, handle, page, false, true);
  if (!IsTreePage(handle)) Fail(1041);
}

void CBTreeTable::GetParentPage(CTablePosition* position, CPageRef& handle, std::uint32_t page) {
  GetTreePage(position, handle, page);
  // A leaf has no children, so a parent link that leads to one is corrupt.
  if (handle.IsLeaf()) Fail(1041);
}

// Fetches the same page again in the other lock mode. The fields that mark the current entry are
// saved across the fetch and put back, so the handle stays on its record; an empty handle is left
// alone.
void CBTreeTable::Relock(CPageRef& handle, CTablePosition* position, bool writeLock) {
  if (handle.IsEmpty()) return;
  const std::uint16_t entryOffset = handle.entryOffset;
  const std::uint16_t cursor = handle.cursor;
  const bool nextIsCurrent = handle.nextIsCurrent;
  GetPageRef(position, handle, handle.GetPageNumber(), false, writeLock);
  handle.entryOffset = entryOffset;
  handle.cursor = cursor;
  handle.nextIsCurrent = nextIsCurrent;
}

// --- search -----------------------------------------------------------------------------

bool CBTreeTable::FollowLink(CTablePosition* position, CPageRef& handle, std::uint32_t page,
                             bool writeLock) {
  CCachePage* buffer = nullptr;
  try {
    buffer = m_database.GetPage(position, page, writeLock);
  } catch (const EDatabaseError&) {
    // A link of a replaced page may lead to a page freed and taken for something else since.
    if (!handle.IsSuperseded()) throw;
    // The handle still holds the old page here, while the false at the end leaves it on the new
    // one. After false a caller can therefore only start over, not go on from the handle.
    return false;
  }
  // Asked once the new page is pinned: a commit that replaces the page held after this can no
  // longer have changed what the link led to.
  const bool replaced = handle.IsSuperseded();
  // Adopt gives the handle its new page, so the question about the old page has to be settled
  // before it.
  handle.Adopt(&m_database, position, buffer, writeLock);
  return !replaced;
}

// Walks from the root towards the leaf that `mode` and `key` ask for. It also stops at a page with
// nothing beyond its header, or where no child fits, so callers test IsLeaf before they use the
// result.
void CBTreeTable::Descend(int mode, CTablePosition* position, CPageRef& handle,
                          const VCM::CRecordBuffer& key, bool writeLock) {
  for (bool again = true; again;) {
    again = false;
    GetPageRef(position, handle, m_root, false, writeLock);
    // The walk starts again from the place this descent finds.
    handle.leafSteps = 0;
    for (std::uint32_t depth = 0;
         handle.GetUsed() != 0 && handle.GetUsed() != kPageHeaderSize && !handle.IsLeaf();
         ++depth) {
      // A child link to a page of another kind, or a descent deeper than any tree, is a
      // corrupt tree (a loop of links would never end).
      if (!IsTreePage(handle) || depth >= kMaxTreeDepth) Fail(1041);
      std::uint32_t child = 0;
      if (!handle.FindChildForSeek(mode, key, child)) break;
      // A commit that replaced the page read here (a split or a merge below it) may have moved
      // the keys of the child elsewhere: the descent starts again from the root as it is now.
      if (!FollowLink(position, handle, child, writeLock)) {
        // The break leaves only the inner loop; the flag makes the outer one begin again at
        // m_root.
        again = true;
        break;
      }
    }
  }
}

void CBTreeTable::FindPlaceAgain(CTablePosition* position, CPageRef& handle) {
  if (handle.IsEmpty()) return;
  // A reading handle holds the committed image of a page that its transaction has taken for
  // writing since (and may have freed again): the transaction's own version is the one to go on
  // in.
  CTransaction* transaction = position ? position->GetNativeTransaction() : nullptr;
  if (!handle.IsWriteMode() && !handle.GetBuffer()->writeCopy && transaction &&
      m_database.GetPageCache()->IsHeldBy(handle.GetPageNumber(), transaction)) {
    Relock(handle, position, false);
  }
  // An unmoved handle still has valid offsets, so no descent is needed.
  if (!handle.HasMoved()) return;
  VCM::CRecordBuffer key;
  const CPageRef::Place place = handle.GetPlace(key);
  // A place before the first record has no key and is found by seeking the first leaf. Otherwise
  // an equal seek leads to the leaf where the remembered key belongs, even if the key is gone, and
  // SettleAtPlace then sets the offsets within it.
  Descend(place == CPageRef::Place::kStart ? kSeekFirst : kSeekEqual, position, handle, key,
          handle.IsWriteMode());
  if (handle.IsLeaf()) handle.SettleAtPlace();
}

bool CBTreeTable::Find(int mode, CTablePosition* position, CPageRef& handle,
                       VCM::CRecordBuffer& key, VCM::CRecordBuffer& data, bool writeLock) {
  if (!handle.IsEmpty() && handle.IsWriteMode() != writeLock) {
    Relock(handle, position, writeLock);
  }
  // A read that met a page a commit replaced under it starts again: with the key asked for
  // (the search puts the key found in its place), or from the place the handle remembers.
  // Pages held for writing are never replaced.
  const bool keyed = !writeLock && mode >= kSeekLess && mode <= kSeekGreaterEqual;
  const std::string wanted =
      keyed ? std::string(reinterpret_cast<const char*>(key.GetData()), key.GetLength())
            : std::string();
  for (;;) {
    // Repeated on every pass, because after a replaced page the handle may stand on a leaf that no
    // longer belongs to the walk.
    if (mode == kSeekNext || mode == kSeekPrevious) FindPlaceAgain(position, handle);
    bool replaced = false;
    const bool found = Seek(mode, position, handle, key, data, writeLock, replaced);
    if (!replaced) {
      // Remembered after a miss as well, so that a later step has a place to start from.
      handle.RememberPlace();
      return found;
    }
    if (keyed) {
      const bool attach = key.GetAttachMode();
      key.SetAttachMode(false);
      key.SetData(wanted.data(), static_cast<std::uint32_t>(wanted.size()));
      key.SetAttachMode(attach);
    }
  }
}

// Moves along the leaf level and counts the steps since the last descent, which sets the count
// back to 0. False means that the leaf left behind was replaced, and the step is then not counted.
bool CBTreeTable::StepToLeaf(CTablePosition* position, CPageRef& handle, std::uint32_t page,
                             bool writeLock) {
  const std::uint32_t steps = handle.leafSteps + 1;
  // Only leaves link to leaves. A walk that steps more often than there can be pages in use
  // follows a loop of links (a leaf's link back to one the walk has passed), which would never
  // end.
  if (steps > m_database.GetPageLimit()) Fail(1041);
  if (!FollowLink(position, handle, page, writeLock)) return false;
  handle.leafSteps = steps;
  if (!handle.IsLeaf() || !IsTreePage(handle)) Fail(1041);
  return true;
}

// One attempt at a search. Modes up to kSeekLast begin with a descent, while next and previous go
// on from the leaf already held and find nothing with an empty handle. `replaced` tells Find that
// the miss came from a commit and the attempt has to be repeated.
bool CBTreeTable::Seek(int mode, CTablePosition* position, CPageRef& handle,
                       VCM::CRecordBuffer& key, VCM::CRecordBuffer& data, bool writeLock,
                       bool& replaced) {
  if (mode <= kSeekLast) {
    Descend(mode, position, handle, key, writeLock);
  } else if (handle.IsEmpty()) {
    return false;
  }
  if (!handle.IsLeaf()) return false;
  if (!IsTreePage(handle)) Fail(1041);
  bool isLong = false;
  bool found = SeekInLeaf(handle, mode, key, data, isLong);
  if (!found) {
    switch (mode) {
      case kSeekGreater:
      case kSeekGreaterEqual:
      case kSeekNext: {
        // The wanted record may be the first of the next leaf. One step is enough because no leaf
        // but the root is empty, a rule CheckStructure tests.
        const std::uint32_t next = handle.GetNext();
        if (next == 0) return false;
        if (!StepToLeaf(position, handle, next, writeLock)) {
          replaced = true;
          return false;
        }
        // The cursor belonged to the leaf just left, so a next step reads the new leaf from its
        // first entry.
        found = SeekInLeaf(handle, mode == kSeekNext ? kSeekFirst : mode, key, data, isLong);
        break;
      }
      case kSeekLess:
      case kSeekLessEqual:
      case kSeekPrevious:
        // The last entry of the previous leaf: every key there lies below the keys of this
        // leaf, so it is the answer for modes 1 and 2 as well as for mode 8.
        for (;;) {
          const std::uint32_t previous = handle.GetPrevious();
          if (previous == 0) return false;
          if (!StepToLeaf(position, handle, previous, writeLock)) {
            replaced = true;
            return false;
          }
          if (handle.GetUsed() > kPageHeaderSize) {
            found = SeekInLeaf(handle, kSeekLast, key, data, isLong);
            break;
          }
        }
        break;
      default: return false;
    }
  }
  if (found && isLong) {
    // A commit that replaced the leaf may have freed the chain and given its pages to other
    // records: what was read then is not the record's.
    try {
      ReadChain(position, data, writeLock);
    } catch (const EDatabaseError&) {
      if (!handle.IsSuperseded()) throw;
    }
    // Asked even when the chain was read without an error, since pages given to other records can
    // still look like a valid chain.
    if (handle.IsSuperseded()) {
      replaced = true;
      return false;
    }
  }
  return found;
}

// Replaces the four-byte reference in `data` with the record it leads to. The page number is taken
// out before the buffer is emptied, and a reference shorter than four bytes gives an empty record.
void CBTreeTable::ReadChain(CTablePosition* position, VCM::CRecordBuffer& data, bool writeLock) {
  std::uint32_t page = data.GetLength() >= 4 ? Load32BE(data.GetData()) : 0;
  const bool attach = data.GetAttachMode();
  data.SetAttachMode(false);
  data.Allocate(0);
  CPageRef chain;
  for (std::uint32_t steps = 0; page != 0; ++steps) {
    // A chain longer than the pages in use can be loops.
    if (steps > m_database.GetPageLimit()) Fail(1041);
    GetPageRef(position, chain, page, false, writeLock);
    // Only continuation pages carry a chain (a bitset page's used length means nothing).
    if ((chain.GetFlags() & (kPageFlagContinuation | kPageFlagBitset)) != kPageFlagContinuation)
      Fail(1041);
    const std::uint16_t used = chain.GetUsed();
    if (used > kPageHeaderSize) {
      data.Append(chain.Data() + kPageHeaderSize,
                  used - static_cast<std::uint32_t>(kPageHeaderSize));
    }
    page = chain.GetNext();
  }
  data.SetAttachMode(attach);
  data.SetReadPosition(0);
}

bool CBTreeTable::SeekInLeaf(CPageRef& handle, int mode, VCM::CRecordBuffer& key,
                             VCM::CRecordBuffer& data, bool& isLong) {
  const std::uint16_t used = handle.GetUsed();
  const std::uint8_t* page = handle.Data();
  const std::uint8_t* keyBytes = key.GetData();
  const std::uint32_t keyLength = key.GetLength();
  // An entry is a key-length byte, the key, a two-byte length word with the high byte first, and
  // the data. A 5-byte key with 20 bytes of data takes 5 + 3 + 20 = 28 bytes; the mask drops the
  // bits of the word that are not length.
  const auto sizeAt = [page](std::uint32_t at) {
    const std::uint32_t k = page[at];
    return k + 3 + ((page[at + 1 + k] << 8 | page[at + 2 + k]) & kEntryLengthMask);
  };
  // The sign is that of the wanted key against the entry: negative when the wanted key lies below
  // it.
  const auto compareAt = [&](std::uint32_t at) {
    return CompareKeyBytes(keyBytes, keyLength, page + at + 1, page[at]);
  };
  // Reading puts the found key into `key`, the buffer keyBytes was taken from, so no comparison
  // may follow it. The loops therefore break right after a read, or note an offset and read once
  // they have ended.
  const auto readAt = [&](std::uint16_t at) {
    handle.entryOffset = handle.cursor = at;
    handle.ReadEntry(key, data, isLong);
    return true;
  };
  isLong = false;
  bool found = false;
  switch (mode) {
    case kSeekFirst:
    case kSeekNext:
      if (mode == kSeekFirst) {
        handle.nextIsCurrent = false;
        handle.entryOffset = handle.cursor = kPageHeaderSize;
      }
      // Normally the cursor lies behind the entry read last and Next goes on from there. With
      // nextIsCurrent set, the entry at entryOffset itself is the one to hand out, so the cursor
      // goes back to it.
      if (handle.nextIsCurrent) {
        handle.cursor = handle.entryOffset;
      } else {
        handle.entryOffset = handle.cursor;
      }
      if (handle.cursor < used) found = readAt(handle.cursor);
      break;
    case kSeekLess:
    case kSeekLessEqual: {
      // 0 can stand for "none" because entries begin after the page header. With keys 10, 20 and
      // 30 and 20 wanted, kSeekLess stops at 20 and returns 10, while kSeekLessEqual stops at 30
      // and returns 20.
      std::uint32_t last = 0;
      for (std::uint32_t at = kPageHeaderSize; at < used; at += sizeAt(at)) {
        const int c = compareAt(at);
        if (mode == kSeekLess ? c <= 0 : c < 0) break;
        last = at;
      }
      if (last != 0) found = readAt(static_cast<std::uint16_t>(last));
      break;
    }
    case kSeekEqual:
    case kSeekGreater:
    case kSeekGreaterEqual:
      for (std::uint32_t at = kPageHeaderSize; at < used; at += sizeAt(at)) {
        const int c = compareAt(at);
        if (mode == kSeekEqual) {
          if (c == 0) found = readAt(static_cast<std::uint16_t>(at));
          // Keys ascend, so the first entry at or above the wanted key settles an equal search.
          if (c <= 0) break;
        } else if (mode == kSeekGreater ? c < 0 : c <= 0) {
          found = readAt(static_cast<std::uint16_t>(at));
          break;
        }
      }
      break;
    case kSeekLast: {
      std::uint32_t last = 0;
      // Entries vary in size and can only be reached from the front, so even the last one is found
      // by walking the whole leaf.
      for (std::uint32_t at = kPageHeaderSize; at < used; at += sizeAt(at)) last = at;
      if (last != 0) found = readAt(static_cast<std::uint16_t>(last));
      break;
    }
    case kSeekPrevious: {
      if (handle.nextIsCurrent) handle.entryOffset = handle.cursor;
      // No entry lies before the first one. Seek then tries the previous leaf, and if there is
      // none the handle is not moved to the end of the page as it is after other misses.
      if (handle.entryOffset <= kPageHeaderSize) return false;
      // Looks for the entry that ends where the current one begins. With entries at 40, 68 and 100
      // and entryOffset 100, 68 is below 100 and is stepped to; the entry there ends at 100, so it
      // is the one read.
      std::uint32_t at = kPageHeaderSize;
      while (at < used && at + sizeAt(at) < handle.entryOffset) at += sizeAt(at);
      if (at < used) found = readAt(static_cast<std::uint16_t>(at));
      break;
    }
    default: break;
  }
  handle.nextIsCurrent = false;
  key.SetReadPosition(0);
  data.SetReadPosition(0);
  // Equal offsets mean that there is no current record; UpdateRecord tests for just that.
  if (!found) handle.entryOffset = handle.cursor = used;
  return found;
}

// --- adding -----------------------------------------------------------------------------

void CBTreeTable::AddRecord(CTablePosition* position, CPageRef& handle, VCM::CRecordBuffer& key,
                            const VCM::CRecordBuffer& data, bool keepWriteLock,
                            std::optional<std::uint16_t> movedWord) {
  // A moved entry goes back as stored: its key may carry the 4-byte unique suffix beyond the
  // 127-byte cut, and its length word may be 0 (empty data), so only a new record is cut and
  // numbered.
  VCM::CRecordBuffer storedKey;
  storedKey.SetData(key.GetData(),
                    movedWord ? key.GetLength() : std::min(key.GetLength(), kMaxKeyLength));
  GetPageRef(position, handle, m_root, false, true);
  handle.leafSteps = 0;  // the handle is placed anew, on the record added
  const VCM::CRecordBuffer* record = &data;
  VCM::CRecordBuffer numbered;
  if (!movedWord) {
    // The number becomes the key and also overwrites the first four bytes of the data, which is
    // lengthened to four if shorter. Stored high byte first, numbers sort by value: 255 is 00 00
    // 00 FF and comes before 256, 00 00 01 00.
    if ((m_options & kAutoNumber) && !(m_options & kCallerKey)) {
      std::uint8_t number[4];
      Store32BE(number, NextSequence(position));
      storedKey.SetData(number, 4);
      std::vector<std::uint8_t> bytes(data.GetData(), data.GetData() + data.GetLength());
      if (bytes.size() < 4) bytes.resize(4);
      std::memcpy(bytes.data(), number, 4);
      numbered.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      record = &numbered;
    }
    // Appended after the cut, so two long keys that agree in the part kept still differ.
    if (m_options & kUniqueSuffix) {
      std::uint8_t number[4];
      Store32BE(number, NextSequence(position));
      storedKey.Append(number, 4);
    }
    // The operation is recorded with the key and data as they will be stored, hence after the
    // numbering. Tables without a name record nothing, and neither do moved entries, whose records
    // were already in the table.
    if (!m_name.empty() && !(m_options & kNoAddOperation)) {
      position->GetNativeTransaction()->RecordTableOperation(
          kLogRecordAddedOrDeleted, m_name, m_options & kAutoNumber, storedKey, *record);
    }
  }
  for (;;) {
    const int result = InsertIntoPage(position, handle, storedKey, *record, movedWord.value_or(0));
    // No page below could make room without the root being split. The retry uses the same handle,
    // so it has to stand on the root when SplitRoot returns.
    if (result == 1) {
      SplitRoot(position, handle);
      continue;
    }
    if (result != 0) Fail(1028);
    break;
  }
  // Gives the caller the key as stored, with its cut, number or suffix.
  key.SetData(storedKey.GetData(), storedKey.GetLength());
  handle.RememberPlace();
  if (!keepWriteLock) Relock(handle, position, false);
}

// Returns 0 when the entry is in place, with the handle on its leaf, and 1 when the page is full.
int CBTreeTable::InsertIntoPage(CTablePosition* position, CPageRef& handle,
                                const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data,
                                std::uint16_t movedWord, std::uint32_t depth) {
  if (!handle.IsLeaf()) return InsertBelow(position, handle, key, data, movedWord, depth);
  // A moved entry with a non-zero word goes in unchanged; if it is a long one, its data is already
  // the reference to a chain, and no second chain may be written.
  if (movedWord == 0 && data.GetLength() >= kLongRecordThreshold) {
    return InsertLongRecord(position, handle, key, data);
  }
  return handle.InsertEntry(key, data, movedWord);
}

// Fills one continuation page after another and returns the first. If a page took 4000 bytes,
// 10000 bytes would make three pages of 4000, 4000 and 2000. Each page carries the number of the
// leaf it was written for and of the page before it.
std::uint32_t CBTreeTable::WriteChain(CTablePosition* position, std::uint32_t leaf,
                                      const VCM::CRecordBuffer& data) {
  const std::uint8_t* bytes = data.GetData();
  std::uint32_t remaining = data.GetLength();
  const std::uint32_t first = Allocate(position);
  CPageRef page;
  GetPageRef(position, page, first, true, true);
  page.InitContinuationPage(leaf, 0);
  for (;;) {
    const std::uint32_t n = page.AppendData(bytes, remaining);
    bytes += n;
    remaining -= n;
    if (remaining == 0) break;
    const std::uint32_t next = Allocate(position);
    // The forward link is set while the handle still holds this page, as the fetch below moves it
    // to the next one.
    page.SetNext(next);
    const std::uint32_t previous = page.GetPageNumber();
    GetPageRef(position, page, next, true, true);
    page.InitContinuationPage(leaf, previous);
  }
  return first;
}

int CBTreeTable::InsertLongRecord(CTablePosition* position, CPageRef& leaf,
                                  const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data) {
  // The entry needs a key-length byte, a two-byte word and a four-byte page number besides the
  // key, 7 in all. Room is tested before the chain is written, or each retry after a split would
  // leave a chain that nothing refers to.
  if (!leaf.HasRoom(key.GetLength() + 7)) return 1;
  VCM::CRecordBuffer reference;
  reference.WriteUInt32(WriteChain(position, leaf.GetPageNumber(), data));
  return leaf.InsertEntry(key, reference, kLongEntryWord);
}

int CBTreeTable::InsertBelow(CTablePosition* position, CPageRef& handle,
                             const VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data,
                             std::uint16_t movedWord, std::uint32_t depth) {
  // A descent deeper than any tree follows a loop of child links.
  if (depth >= kMaxTreeDepth) Fail(1041);
  for (;;) {
    std::uint32_t child = 0;
    // Asked again on each pass, because making room may have moved the key's range to another
    // child.
    if (!handle.FindChildForKey(key, child)) Fail(1041);
    CPageRef second;
    GetTreePage(position, second, child);
    const int result = InsertIntoPage(position, second, key, data, movedWord, depth + 1);
    if (result == 0) {
      // Passed up through each level of the recursion, this leaves the caller's handle on the leaf
      // that took the entry.
      handle = second;
      return 0;
    }
    if (result != 1) Fail(1040);
    // The 3 stands for the key-length byte and the two-byte length word.
    const std::uint32_t needed = data.GetLength() + key.GetLength() + 3;
    const int made = second.IsLeaf() ? MakeRoomInLeaf(position, handle, second, needed)
                                     : SplitIndexPage(position, handle, second);
    // This page has no room for another child either, so its own parent has to split it; for the
    // root, AddRecord does so.
    if (made != 0) return made;
  }
}

// --- updating ---------------------------------------------------------------------------

void CBTreeTable::UpdateRecord(CTablePosition* position, CPageRef& handle,
                               const VCM::CRecordBuffer& data, bool keepWriteLock) {
  if (handle.IsEmpty()) Fail(1031);
  if (!handle.IsWriteMode()) Fail(1029);
  // The place is found again before the offsets are trusted, since changes made through another
  // handle may have moved the record.
  FindPlaceAgain(position, handle);
  if (!handle.IsLeaf()) Fail(1031);
  // No current record (it was deleted): nothing is recorded or changed.
  if (handle.entryOffset >= handle.cursor) Fail(1026);
  if (!m_name.empty()) {
    VCM::CRecordBuffer key;
    handle.GetCurrentKey(key);
    position->GetNativeTransaction()->RecordTableOperation(kLogRecordUpdated, m_name,
                                                           m_options & kAutoNumber, key, data);
  }
  // A long record stays long whatever the size of its new data, so even a short value is written
  // into its chain.
  if (handle.IsCurrentLong()) {
    if (UpdateLongRecord(position, handle, data) != 0) Fail(1030);
  } else {
    UpdateEntry(position, handle, data);
  }
  handle.RememberPlace();
  if (!keepWriteLock) Relock(handle, position, false);
}

void CBTreeTable::UpdateEntry(CTablePosition* position, CPageRef& handle,
                              const VCM::CRecordBuffer& data) {
  // The chain is written first because the entry stores the number of its first page.
  if (data.GetLength() >= kLongRecordThreshold) {
    VCM::CRecordBuffer reference;
    reference.WriteUInt32(WriteChain(position, handle.GetPageNumber(), data));
    if (handle.ReplaceCurrentData(reference, true) != 0) Fail(1042);
    return;
  }
  // Each pass makes some room and tries again. The key is read beforehand, as a split may carry
  // the entry to another leaf, where the equal search at the end of the loop finds it for writing.
  while (handle.ReplaceCurrentData(data, false) != 0) {
    VCM::CRecordBuffer key;
    if (!handle.GetCurrentKey(key)) Fail(1048);
    if (handle.IsRoot()) {
      SplitRoot(position, handle);
    } else {
      CPageRef parent;
      GetParentPage(position, parent, handle.GetParent());
      const int made = MakeRoomInLeaf(position, parent, handle, 128);
      // The parent had no room for another child. It is split, and the next pass asks the handle
      // for its parent anew.
      if (made == 1) {
        try {
          SplitIndex(position, parent);
        } catch (const EDatabaseError& error) {
          if (error.GetCode() != 1049) throw;
          Fail(1046);
        }
        continue;  // nothing moved in the leaf: the entry is still current
      }
      if (made != 0) Fail(1047);
    }
    VCM::CRecordBuffer found;
    if (!Find(kSeekEqual, position, handle, key, found, true)) Fail(1045);
  }
}

// Overwrites the chain in place, so its first page and the reference in the leaf stay the same.
// Longer data adds pages at the end and shorter data frees the rest: if new data fills two pages
// of four, the second becomes the last and the other two are freed at commit.
int CBTreeTable::UpdateLongRecord(CTablePosition* position, CPageRef& handle,
                                  const VCM::CRecordBuffer& data) {
  const std::uint32_t first = handle.GetCurrentContinuation();
  if (first == 0) return 3;
  const std::uint32_t owner = handle.GetPageNumber();
  const std::uint8_t* bytes = data.GetData();
  std::uint32_t remaining = data.GetLength();
  CPageRef page;
  GetPageRef(position, page, first, false, true);
  for (;;) {
    // Drops the old contents but keeps the links, which lead on to the next page to reuse.
    page.SetUsed(kPageHeaderSize);
    const std::uint32_t n = page.AppendData(bytes, remaining);
    bytes += n;
    remaining -= n;
    if (remaining == 0) break;
    const std::uint32_t next = page.GetNext();
    if (next != 0) {
      GetPageRef(position, page, next, false, true);
    } else {
      const std::uint32_t added = Allocate(position);
      page.SetNext(added);
      const std::uint32_t previous = page.GetPageNumber();
      GetPageRef(position, page, added, true, true);
      page.InitContinuationPage(owner, previous);
    }
  }
  std::uint32_t rest = page.GetNext();
  if (rest != 0) {
    page.SetNext(0);
    page.Release();
    while (rest != 0) {
      GetPageRef(position, page, rest, false, true);
      // The link is read before the page is given up, or the rest of the chain would be lost.
      const std::uint32_t next = page.GetNext();
      page.Release();
      FreeAtCommit(position, rest);
      rest = next;
    }
  }
  return 0;
}

// --- deleting ---------------------------------------------------------------------------

void CBTreeTable::DeleteRecord(CTablePosition* position, CPageRef& handle, bool keepWriteLock) {
  if (handle.IsEmpty()) Fail(1034);
  if (!handle.IsWriteMode()) Fail(1032);
  FindPlaceAgain(position, handle);
  if (!handle.IsLeaf()) Fail(1034);
  VCM::CRecordBuffer key;
  // Taken while the entry still exists: the record of the deletion, the remembered gap and the
  // search at the end all need it.
  handle.GetCurrentKey(key);
  if (handle.entryOffset < handle.cursor && handle.IsCurrentLong()) {
    CPageRef chain;
    for (std::uint32_t page = handle.GetCurrentContinuation(); page != 0;) {
      GetPageRef(position, chain, page, false, true);
      const std::uint32_t next = chain.GetNext();
      chain.Release();
      FreeAtCommit(position, page);
      page = next;
    }
  }
  if (!handle.RemoveCurrentEntry()) Fail(1033);
  handle.RememberGap(key);
  if (!m_name.empty()) {
    position->GetNativeTransaction()->RecordDelete(m_name, m_options & kAutoNumber, key);
  }
  if (handle.IsUnderFull() && !handle.IsRoot()) {
    // Take the leaf out of the tree and put its remaining entries back from the root.
    const std::uint32_t leaf = handle.GetPageNumber();
    {
      CPageRef parent;
      GetParentPage(position, parent, handle.GetParent());
      // The leaf is unlinked from its parent and its neighbours before its entries are added
      // again, so no descent can reach it. The inner block also lets go of the parent before those
      // descents begin.
      if (!parent.RemoveChild(leaf)) Fail(1041);
      JoinLevel(position, handle.GetPrevious(), handle.GetNext());
      RebalanceIndexPage(position, parent);
    }
    struct TMoved {
      VCM::CRecordBuffer key;
      VCM::CRecordBuffer data;
      std::uint16_t word = 0;
    };
    std::vector<TMoved> moved;
    if (handle.GetUsed() > kPageHeaderSize) {
      for (std::uint16_t at = kPageHeaderSize; at != 0;) {
        TMoved entry;
        // The length word goes along with the entry, so a long record moves as its reference and
        // its chain is not rewritten. ReadEntryAt moves `at` on and sets it to 0 after the last
        // entry.
        entry.word = handle.ReadEntryAt(at, entry.key, entry.data);
        moved.push_back(std::move(entry));
      }
    }
    handle.Release();
    for (TMoved& entry : moved) {
      CPageRef added;
      // Passing the word marks the entry as moved even when it is 0, since the optional then holds
      // a value. The key is not numbered again and no operation is recorded.
      AddRecord(position, added, entry.key, entry.data, false, entry.word);
    }
    FreeAtCommit(position, leaf);
    VCM::CRecordBuffer found;
    VCM::CRecordBuffer seek = key;
    // The old leaf is gone, so the handle is placed on the record after the deleted key, or on the
    // one before it if none follows. The search puts the key found into `seek`, hence the fresh
    // copy for the second try.
    if (!Find(kSeekGreaterEqual, position, handle, seek, found, true)) {
      seek = key;
      Find(kSeekLessEqual, position, handle, seek, found, true);
    }
    handle.nextIsCurrent = true;
    handle.RememberPlace();
  }
  if (!keepWriteLock) Relock(handle, position, false);
}

// --- sequence numbers -------------------------------------------------------------------

std::uint32_t CBTreeTable::NextSequence(CTablePosition* position) {
  // The root has no parent, so its parent field holds the last number given out. A field of 41
  // becomes 42, and 42 is returned; changing the field needs the page for writing.
  CPageRef root;
  GetPageRef(position, root, m_root, false, true);
  const std::uint32_t value = root.GetParent() + 1;
  root.SetParent(value);
  return value;
}

// Sets the last number used, so the next record gets `value` + 1.
void CBTreeTable::SetSequence(CTablePosition* position, std::uint32_t value) {
  CPageRef root;
  GetPageRef(position, root, m_root, false, true);
  root.SetParent(value);
}

bool CBTreeTable::IsTreePage(const CPageRef& page) {
  return (page.GetFlags() & (kPageFlagContinuation | kPageFlagBitset)) == 0;
}

// --- structure check --------------------------------------------------------------------

std::string CBTreeTable::CheckStructure(CTablePosition* position, std::uint64_t& records) {
  // Walks the tree once for keys, bounds and parent links, then checks the sibling links level by
  // level. The result is empty if the tree passes, and otherwise names the first problem met;
  // `records` is complete only in the first case.
  records = 0;
  std::vector<std::vector<std::uint32_t>> levels;
  std::string problem;
  VCM::CRecordBuffer previousKey;
  bool havePreviousKey = false;
  const auto fail = [&](const std::string& what, std::uint32_t page) {
    if (problem.empty()) problem = what + " at page " + std::to_string(page);
  };
  // Depth first, left to right: the pages of each level come out in level order.
  std::set<std::uint32_t> visited;
  // The lambda receives itself as `self` because it cannot name itself. `low` is the least key
  // allowed below this page and `high` the first one no longer allowed; either is absent at the
  // edge of the tree.
  const auto walk = [&](const auto& self, std::uint32_t page, std::uint32_t parent,
                        std::size_t depth, const std::optional<VCM::CRecordBuffer>& low,
                        const std::optional<VCM::CRecordBuffer>& high) -> void {
    if (!problem.empty()) return;
    if (depth >= kMaxTreeDepth) return fail("tree deeper than any tree", page);
    // Stops a loop of links and also catches a page that two parents share.
    if (!visited.insert(page).second) return fail("page reached twice", page);
    CPageRef ref;
    GetPageRef(position, ref, page, false, false);
    if (!IsTreePage(ref)) return fail("page of another kind in the tree", page);
    if (levels.size() <= depth) levels.emplace_back();
    levels[depth].push_back(page);
    // The root is left out because its parent field holds the sequence number.
    if (page != m_root && ref.GetParent() != parent) fail("wrong parent link", page);
    if (page != m_root && ref.IsRoot()) fail("root flag below the root", page);
    if (ref.IsLeaf()) {
      VCM::CRecordBuffer key;
      VCM::CRecordBuffer data;
      if (ref.GetUsed() == kPageHeaderSize && page != m_root) fail("empty leaf", page);
      for (std::uint16_t at = ref.GetUsed() > kPageHeaderSize ? kPageHeaderSize : 0; at != 0;) {
        ref.ReadEntryAt(at, key, data);
        ++records;
        // previousKey lasts from leaf to leaf, so the order is checked across the whole table, and
        // a duplicate key fails too.
        if (havePreviousKey && previousKey.Compare(key) >= 0) fail("keys out of order", page);
        if (low && key.Compare(*low) < 0) fail("key below its separator", page);
        if (high && key.Compare(*high) >= 0) fail("key not below the next separator", page);
        previousKey.SetData(key.GetData(), key.GetLength());
        havePreviousKey = true;
      }
      return;
    }
    if (ref.GetUsed() < kFirstSeparatorOffset) {
      if (page != m_root) fail("index page without a child", page);
      return;
    }
    std::vector<std::pair<VCM::CRecordBuffer, std::uint32_t>> pairs;
    for (std::uint16_t at = kFirstSeparatorOffset; at != 0;) {
      VCM::CRecordBuffer separator;
      std::uint32_t child = 0;
      if (!ref.ReadSeparator(at, separator, child)) break;
      pairs.emplace_back(std::move(separator), child);
    }
    std::uint32_t child = ref.GetFirstChild();
    // The separators have been copied, so the page is let go before the recursion, and no page
    // stays held for each level above.
    ref.Release();
    std::optional<VCM::CRecordBuffer> childLow = low;
    // There is one child more than there are separators. With separators G and P the children
    // cover keys below G, from G up to but not including P, and from P on.
    for (std::size_t i = 0; i <= pairs.size(); ++i) {
      std::optional<VCM::CRecordBuffer> childHigh = high;
      if (i < pairs.size()) childHigh = pairs[i].first;
      self(self, child, page, depth + 1, childLow, childHigh);
      if (i < pairs.size()) {
        childLow = pairs[i].first;
        child = pairs[i].second;
      }
    }
  };
  walk(walk, m_root, 0, 0, std::nullopt, std::nullopt);
  // The sibling checks below need complete levels, and a walk that met a problem breaks off early.
  if (!problem.empty()) return problem;
  std::optional<bool> leafLevel;
  for (const auto& level : levels) {
    for (std::size_t i = 0; i < level.size(); ++i) {
      CPageRef ref;
      GetPageRef(position, ref, level[i], false, false);
      // The neighbours in the list are what the page's links have to name, with 0 at either end of
      // a level.
      const std::uint32_t previous = i == 0 ? 0 : level[i - 1];
      const std::uint32_t next = i + 1 == level.size() ? 0 : level[i + 1];
      if (level[i] != m_root && ref.GetPrevious() != previous)
        fail("wrong previous link", level[i]);
      if (level[i] != m_root && ref.GetNext() != next) fail("wrong next link", level[i]);
      // Compared within a level only, as i > 0 skips the value left over from the level above.
      if (i > 0 && ref.IsLeaf() != *leafLevel) fail("mixed level", level[i]);
      leafLevel = ref.IsLeaf();
    }
  }
  return problem;
}

}  // namespace KORVAN::TDB
