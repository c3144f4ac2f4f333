// Splits and merges of CBTreeTable. A full leaf first passes an entry to a neighbour under the
// same parent, else it is split, pushing a separator into its parent; index pages split upwards
// as far as needed, and a split of the root keeps the root page in place and makes the tree one
// level deeper. After a delete has taken a leaf out of the tree, index pages that lost a child
// are merged with a neighbour under the same parent or removed.
//
// Moving children between siblings never changes their left-to-right order, so the level links
// (offsets 4 and 8) change only where a page enters or leaves a level; every moved child gets
// its new parent at offset 12.
//
// Thresholds (used lengths of 4096-byte pages): a leaf splits at the last entry beginning
// before 2692, an index page at the last separator beginning before 2244; a neighbour leaf
// takes an entry while it stays at most 3668 bytes; two index pages merge when their used
// lengths add up to at most 3729; an index page is under-full at 1630 bytes or less.

#include <vector>

#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTransaction.h"
#include "tdb/EDatabaseError.h"

namespace KORVAN::TDB {

namespace {

struct TSeparator {
  VCM::CRecordBuffer key;
  std::uint32_t child = 0;
};

// The separator pairs of an index page from `at` on.
std::vector<TSeparator> ReadSeparators(const CPageRef& page, std::uint16_t at) {
  std::vector<TSeparator> pairs;
  while (at != 0) {
    TSeparator pair;
    if (!page.ReadSeparator(at, pair.key, pair.child)) break;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

bool NeighbourTakes(const CPageRef& neighbour, std::uint32_t size) {
  return neighbour.HasRoom(size) &&
         (std::uint32_t{neighbour.GetUsed()} + size) * 100 < kNeighbourLimitTimes100;
}

// Whether `parent` can take `key` in place of the separator `old`.
bool SeparatorFits(const CPageRef& parent, const VCM::CRecordBuffer& old, std::uint32_t length) {
  return length <= old.GetLength() || parent.HasRoom(length - old.GetLength());
}

}  // namespace

void CBTreeTable::SetParentOf(CTablePosition* position, std::uint32_t child, std::uint32_t parent) {
  CPageRef page;
  GetTreePage(position, page, child);
  page.SetParent(parent);
}

void CBTreeTable::JoinLevel(CTablePosition* position, std::uint32_t previous, std::uint32_t next) {
  CPageRef page;
  if (previous != 0) {
    GetTreePage(position, page, previous);
    page.SetNext(next);
  }
  if (next != 0) {
    GetTreePage(position, page, next);
    page.SetPrevious(previous);
  }
}

void CBTreeTable::LinkAfter(CTablePosition* position, CPageRef& page, CPageRef& added) {
  const std::uint32_t next = page.GetNext();
  added.SetPrevious(page.GetPageNumber());
  added.SetNext(next);
  page.SetNext(added.GetPageNumber());
  if (next != 0) {
    CPageRef after;
    GetTreePage(position, after, next);
    after.SetPrevious(added.GetPageNumber());
  }
}

// --- root splits ------------------------------------------------------------------------

int CBTreeTable::SplitRoot(CTablePosition* position, CPageRef& root) {
  if (root.IsLeaf()) {
    SplitRootLeaf(position, root);
  } else {
    SplitRootIndex(position, root);
  }
  return 0;
}

void CBTreeTable::NewRootChildren(CTablePosition* position, CPageRef& root, CPageRef& left,
                                  CPageRef& right) {
  const std::uint32_t rootPage = root.GetPageNumber();
  const std::uint32_t leftPage = Allocate(position);
  const std::uint32_t rightPage = Allocate(position);
  GetPageRef(position, left, leftPage, true, true);
  GetPageRef(position, right, rightPage, true, true);
  if (root.IsLeaf()) {
    left.InitLeafPage(rootPage, rightPage, 0, false);
    right.InitLeafPage(rootPage, 0, leftPage, false);
  } else {
    left.InitIndexPage(rootPage, rightPage, 0, false);
    right.InitIndexPage(rootPage, 0, leftPage, false);
  }
}

void CBTreeTable::BecomeIndexRoot(CPageRef& root, std::uint32_t left,
                                  const VCM::CRecordBuffer& separator, std::uint32_t right) {
  // The word at offset 12 of the root is the sequence counter: it stays.
  root.InitIndexPage(root.GetParent(), 0, 0, true);
  root.AppendChild(left);
  std::uint32_t before = 0;
  std::uint32_t after = 0;
  root.InsertSeparator(separator, right, before, after);
}

void CBTreeTable::SplitRootLeaf(CTablePosition* position, CPageRef& root) {
  CPageRef left;
  CPageRef right;
  NewRootChildren(position, root, left, right);
  const std::uint16_t split = root.GetLeafSplitPoint();
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  for (std::uint16_t at = kPageHeaderSize; at != 0;) {
    const std::uint16_t start = at;
    const std::uint16_t word = root.ReadEntryAt(at, key, data);
    const int result = (start < split ? left : right).InsertEntry(key, data, word);
    VCM_ASSERT(result == 0);
  }
  VCM::CRecordBuffer rightKey;
  right.entryOffset = kPageHeaderSize;
  right.GetCurrentKey(rightKey);
  BecomeIndexRoot(root, left.GetPageNumber(), rightKey, right.GetPageNumber());
}

void CBTreeTable::SplitRootIndex(CTablePosition* position, CPageRef& root) {
  CPageRef left;
  CPageRef right;
  NewRootChildren(position, root, left, right);
  const std::uint32_t leftPage = left.GetPageNumber();
  const std::uint32_t rightPage = right.GetPageNumber();
  const std::uint16_t split = root.GetIndexSplitPoint();
  const std::uint32_t firstChild = root.GetFirstChild();
  std::vector<TSeparator> before;
  std::uint16_t at = kFirstSeparatorOffset;
  while (at != 0 && at < split) {
    TSeparator pair;
    root.ReadSeparator(at, pair.key, pair.child);
    before.push_back(std::move(pair));
  }
  TSeparator kept;
  root.ReadSeparator(at, kept.key, kept.child);
  const std::vector<TSeparator> after = ReadSeparators(root, at);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  left.AppendChild(firstChild);
  SetParentOf(position, firstChild, leftPage);
  for (const TSeparator& pair : before) {
    left.InsertSeparator(pair.key, pair.child, l, r);
    SetParentOf(position, pair.child, leftPage);
  }
  right.AppendChild(kept.child);
  SetParentOf(position, kept.child, rightPage);
  for (const TSeparator& pair : after) {
    right.InsertSeparator(pair.key, pair.child, l, r);
    SetParentOf(position, pair.child, rightPage);
  }
  BecomeIndexRoot(root, leftPage, kept.key, rightPage);
}

// --- leaf room --------------------------------------------------------------------------

int CBTreeTable::MakeRoomInLeaf(CTablePosition* position, CPageRef& parent, CPageRef& leaf,
                                std::uint32_t needed) {
  const std::uint32_t parentPage = parent.GetPageNumber();
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  std::uint16_t word = 0;
  // 1. Pass the last entry to the next leaf.
  if (const std::uint32_t nextPage = leaf.GetNext(); nextPage != 0) {
    std::uint32_t keyPart = 0;
    std::uint32_t size = 0;
    leaf.GetLastEntrySize(keyPart, size);
    VCM::CRecordBuffer separator;
    if (size >= needed && parent.GetSeparatorOfChild(nextPage, separator)) {
      CPageRef next;
      GetTreePage(position, next, nextPage);
      if (next.GetParent() == parentPage && NeighbourTakes(next, size) &&
          SeparatorFits(parent, separator, keyPart - 1)) {
        leaf.RemoveLastEntry(key, data, word);
        const int result = next.InsertEntry(key, data, word);
        VCM_ASSERT(result == 0);
        parent.SetSeparatorOfChild(nextPage, key);
        return 0;
      }
    }
  }
  // 2. Pass the first entry to the previous leaf.
  if (const std::uint32_t previousPage = leaf.GetPrevious(); previousPage != 0) {
    const std::uint32_t size = leaf.GetFirstEntrySize();
    VCM::CRecordBuffer separator;
    VCM::CRecordBuffer secondKey;
    std::uint16_t at = kPageHeaderSize;
    bool haveSecond = false;
    if (size > needed && leaf.GetUsed() > kPageHeaderSize) {
      leaf.ReadEntryAt(at, key, data);
      if (at != 0) {
        leaf.ReadEntryAt(at, secondKey, data);
        haveSecond = true;
      }
    }
    if (haveSecond && parent.GetSeparatorOfChild(leaf.GetPageNumber(), separator)) {
      CPageRef previous;
      GetTreePage(position, previous, previousPage);
      if (previous.GetParent() == parentPage && NeighbourTakes(previous, size) &&
          SeparatorFits(parent, separator, secondKey.GetLength())) {
        leaf.RemoveFirstEntry(key, data, word);
        const int result = previous.InsertEntry(key, data, word);
        VCM_ASSERT(result == 0);
        leaf.entryOffset = leaf.cursor = kPageHeaderSize;
        leaf.GetCurrentKey(key);
        parent.SetSeparatorOfChild(leaf.GetPageNumber(), key);
        return 0;
      }
    }
  }
  // 3. Split at the last entry that begins before offset 2692.
  const std::uint16_t split = leaf.GetLeafSplitPoint();
  if (split == 0) return 3;
  std::uint16_t at = split;
  leaf.ReadEntryAt(at, key, data);
  if (key.GetLength() + 1 + kChildSize >= kPageSize - parent.GetUsed()) return 1;
  // 4. A new leaf after this one takes the entries from the split point on.
  const std::uint32_t addedPage = Allocate(position);
  CPageRef added;
  GetPageRef(position, added, addedPage, true, true);
  added.InitLeafPage(parentPage, 0, 0, false);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  parent.InsertSeparator(key, addedPage, l, r);
  LinkAfter(position, leaf, added);
  // 5. Move the entries.
  for (at = split; at != 0;) {
    word = leaf.ReadEntryAt(at, key, data);
    if (added.InsertEntry(key, data, word) != 0) return 3;
  }
  leaf.SetUsed(split);
  return 0;
}

// --- index splits -----------------------------------------------------------------------

int CBTreeTable::SplitIndexPage(CTablePosition* position, CPageRef& parent, CPageRef& page) {
  const std::uint16_t split = page.GetIndexSplitPoint();
  if (split == 0) return 3;
  std::uint16_t at = split;
  TSeparator kept;
  page.ReadSeparator(at, kept.key, kept.child);
  if (kept.key.GetLength() + 1 + kChildSize >= kPageSize - parent.GetUsed()) return 1;
  const std::vector<TSeparator> after = ReadSeparators(page, at);
  const std::uint32_t addedPage = Allocate(position);
  CPageRef added;
  GetPageRef(position, added, addedPage, true, true);
  added.InitIndexPage(parent.GetPageNumber(), 0, 0, false);
  LinkAfter(position, page, added);
  added.AppendChild(kept.child);
  SetParentOf(position, kept.child, addedPage);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  for (const TSeparator& pair : after) {
    if (!added.InsertSeparator(pair.key, pair.child, l, r)) return 3;
    SetParentOf(position, pair.child, addedPage);
  }
  page.SetUsed(split);
  parent.InsertSeparator(kept.key, addedPage, l, r);
  return 0;
}

void CBTreeTable::SplitIndex(CTablePosition* position, CPageRef& page) {
  if (page.IsRoot()) {
    SplitRoot(position, page);
    return;
  }
  for (;;) {
    CPageRef parent;
    GetParentPage(position, parent, page.GetParent());
    const int result = SplitIndexPage(position, parent, page);
    if (result == 0) return;
    if (result != 1) Fail(1049);
    // The parent's split may have moved this page under the parent's new neighbour.
    SplitIndex(position, parent);
  }
}

// --- merges -----------------------------------------------------------------------------

void CBTreeTable::RebalanceIndexPage(CTablePosition* position, CPageRef& page) {
  const std::uint32_t pageNumber = page.GetPageNumber();
  if (page.GetUsed() < kFirstSeparatorOffset) {
    if (page.IsRoot()) {
      // The table is empty again: the root becomes an empty root leaf.
      page.SetUsed(kPageHeaderSize);
      page.SetFlags(kPageFlagLeaf | kPageFlagRoot);
      return;
    }
    CPageRef grandParent;
    GetParentPage(position, grandParent, page.GetParent());
    if (!grandParent.RemoveChild(pageNumber)) Fail(1041);
    JoinLevel(position, page.GetPrevious(), page.GetNext());
    FreeAtCommit(position, pageNumber);
    if (grandParent.IsUnderFull()) RebalanceIndexPage(position, grandParent);
    return;
  }
  if (page.IsRoot()) return;
  const std::uint32_t parentPage = page.GetParent();
  const auto mergeable = [&](const CPageRef& neighbour) {
    return neighbour.GetParent() == parentPage &&
           (std::uint32_t{neighbour.GetUsed()} + page.GetUsed()) * 100 < kMergeLimitTimes100;
  };
  const std::uint32_t firstChild = page.GetFirstChild();
  const std::vector<TSeparator> pairs = ReadSeparators(page, kFirstSeparatorOffset);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  // Into the previous page: the first child goes after its last one, under this page's own
  // separator (every key under the previous page lies below it).
  if (const std::uint32_t previousPage = page.GetPrevious(); previousPage != 0) {
    CPageRef previous;
    GetTreePage(position, previous, previousPage);
    if (mergeable(previous)) {
      CPageRef grandParent;
      GetParentPage(position, grandParent, parentPage);
      VCM::CRecordBuffer separator;
      if (grandParent.GetSeparatorOfChild(pageNumber, separator)) {
        if (!grandParent.RemoveChild(pageNumber)) Fail(1041);
        previous.InsertSeparator(separator, firstChild, l, r);
        SetParentOf(position, firstChild, previousPage);
        for (const TSeparator& pair : pairs) {
          previous.InsertSeparator(pair.key, pair.child, l, r);
          SetParentOf(position, pair.child, previousPage);
        }
        JoinLevel(position, previousPage, page.GetNext());
        FreeAtCommit(position, pageNumber);
        if (grandParent.IsUnderFull()) RebalanceIndexPage(position, grandParent);
        return;
      }
    }
  }
  // Into the next page: this page's children go in front of its first child, which gets the
  // next page's separator; the next page takes over this page's separator.
  if (const std::uint32_t nextPage = page.GetNext(); nextPage != 0) {
    CPageRef next;
    GetTreePage(position, next, nextPage);
    if (mergeable(next)) {
      CPageRef grandParent;
      GetParentPage(position, grandParent, parentPage);
      VCM::CRecordBuffer nextSeparator;
      VCM::CRecordBuffer ownSeparator;
      if (grandParent.GetSeparatorOfChild(nextPage, nextSeparator)) {
        const bool hasOwn = grandParent.GetSeparatorOfChild(pageNumber, ownSeparator);
        if (!grandParent.RemoveChild(pageNumber)) Fail(1041);
        // Without a separator of its own this page was child 0, and removing it took the next
        // page's separator along: the next page is child 0 now.
        if (hasOwn && grandParent.SetSeparatorOfChild(nextPage, ownSeparator) != 0) Fail(1041);
        const std::uint32_t nextFirst = next.GetFirstChild();
        next.ReplaceChild(nextFirst, firstChild);
        next.InsertSeparator(nextSeparator, nextFirst, l, r);
        SetParentOf(position, firstChild, nextPage);
        for (const TSeparator& pair : pairs) {
          next.InsertSeparator(pair.key, pair.child, l, r);
          SetParentOf(position, pair.child, nextPage);
        }
        JoinLevel(position, page.GetPrevious(), nextPage);
        FreeAtCommit(position, pageNumber);
        if (grandParent.IsUnderFull()) RebalanceIndexPage(position, grandParent);
        return;
      }
    }
  }
}

}  // namespace KORVAN::TDB
