#pragma once
// CBTreeTable: one table of the native engine, a B-tree of data-file pages (layouts in
// CPageRef.h) known by its root page, which never moves. Reads position a CTablePosition with
// Find; changes (add, update, delete) run inside a transaction, keep long records (1024 data
// bytes or more) in chains of continuation pages, and split or merge pages as needed
// (CBTreeTableSplit.cpp). See docs/formats/native-btree.md.
//
// Seek modes of Find:
//   0 first record             1 last with key < given   2 last with key <= given
//   3 key = given              4 first with key > given  5 first with key >= given
//   6 last record              7 after the current one   8 before the current one
// Modes 1, 2 and 8 step back to the previous leaf when the leaf reached holds nothing
// suitable (a delete does not lower separators, so the leaf the descent reaches may start
// above the key); modes 4, 5 and 7 step to the next leaf.
//
// Option bits (given when the table is opened):
//   0x01 auto-number: a new record's key becomes the next sequence number (4 bytes, big
//        endian), also written over the first 4 data bytes; 0x02 unique suffix: the next
//        sequence number is appended to the key; 0x08 adds are not recorded as table
//        operations; 0x10 with 0x01: the caller's key is kept and no number is drawn.
// The sequence counter is the word at offset 12 of the root page.
//
// Invariants (CheckStructure walks the whole tree):
//   1. Keys are unique and ascending along each leaf and along the leaf level.
//   2. Every level is a doubly linked list through offsets 4 and 8, in key order.
//   3. Every non-root page names its parent at offset 12; the parent holds it as a child.
//   4. All keys under child i of an index page are at least the separator before it and
//      below the separator after it.

#include <cstdint>
#include <optional>
#include <string>

#include "tdb/CPageRef.h"
#include "tdb/CTablePosition.h"
#include "vcm/CRecordBuffer.h"

namespace KORVAN::TDB {

class CDatabase;
class CTransaction;

class CBTreeTable {
 public:
  enum SeekMode : int {
    kSeekFirst = 0,
    kSeekLess = 1,
    kSeekLessEqual = 2,
    kSeekEqual = 3,
    kSeekGreater = 4,
    kSeekGreaterEqual = 5,
    kSeekLast = 6,
    kSeekNext = 7,
    kSeekPrevious = 8,
  };
  enum Option : std::uint16_t {
    kAutoNumber = 0x01,
    kUniqueSuffix = 0x02,
    kNoAddOperation = 0x08,
    kCallerKey = 0x10,
  };

  // The table directory of `database` (empty name, root page 2).
  explicit CBTreeTable(CDatabase& database);
  CBTreeTable(CDatabase& database, std::string name, std::uint16_t options);
  // A table whose root is known already (a walk of the table directory); Open is not needed.
  CBTreeTable(CDatabase& database, std::string name, std::uint32_t root, std::uint16_t options);

  // Looks the name up in the table directory; creates the table when it is unknown (1027
  // without a transaction). Answers the root page.
  std::uint32_t Open(CTransaction* transaction);
  const std::string& GetName() const { return m_name; }
  std::uint32_t GetRootPage() const { return m_root; }
  std::uint16_t GetOptions() const { return m_options; }
  bool WasCreated() const { return m_created; }
  CDatabase& GetDatabase() const { return m_database; }

  // Modes 7 and 8 go on from the place the handle remembers: when entries moved under it
  // since (another position of the transaction changed its page), or a commit replaced the
  // page it holds, it finds that place again. A read that meets, on its way, a page a commit
  // replaced after it was read starts again, so it never follows a link of the tree as it was
  // into the tree as it is (commits make all of their pages the committed versions at once).
  bool Find(int mode, CTablePosition* position, CPageRef& handle, VCM::CRecordBuffer& key,
            VCM::CRecordBuffer& data, bool writeLock);
  void GetPageRef(CTablePosition* position, CPageRef& handle, std::uint32_t page, bool isNew,
                  bool writeLock);
  void Relock(CPageRef& handle, CTablePosition* position, bool writeLock);

  // Adds a record and leaves the handle on it; `key` receives the stored key (cut to 127
  // bytes, numbered or suffixed by the options). A `movedWord` (the stored length word, 0
  // included) re-adds an entry as stored: key, word and data bytes unchanged.
  void AddRecord(CTablePosition* position, CPageRef& handle, VCM::CRecordBuffer& key,
                 const VCM::CRecordBuffer& data, bool keepWriteLock,
                 std::optional<std::uint16_t> movedWord = std::nullopt);
  void UpdateRecord(CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& data,
                    bool keepWriteLock);
  void DeleteRecord(CTablePosition* position, CPageRef& handle, bool keepWriteLock);
  std::uint32_t NextSequence(CTablePosition* position);
  void SetSequence(CTablePosition* position, std::uint32_t value);

  // No tree is this deep (a page holds at least two children): a descent that goes deeper
  // follows a loop of corrupt links.
  static constexpr std::uint32_t kMaxTreeDepth = 64;

  // Walks the whole tree (reads only): every level from both ends and the tree from the root.
  // Answers "" when every invariant holds, else what is broken; `records` counts the leaf
  // entries.
  std::string CheckStructure(CTablePosition* position, std::uint64_t& records);

 private:
  // A leaf or index page: no continuation or bitset page is reached through the tree's links.
  static bool IsTreePage(const CPageRef& page);
  // `replaced`: the search met a page that a commit replaced while it was read; it answers
  // nothing then, and Find starts it again.
  bool Seek(int mode, CTablePosition* position, CPageRef& handle, VCM::CRecordBuffer& key,
            VCM::CRecordBuffer& data, bool writeLock, bool& replaced);
  // Moves the handle along a link of the page it holds to `page`. False when a commit replaced
  // the page the handle held (the link was one of the tree as it was then, and may lead to a
  // page that now holds other keys, or to no page of the tree); the handle then holds `page`,
  // or still the replaced page when fetching `page` failed.
  bool FollowLink(CTablePosition* position, CPageRef& handle, std::uint32_t page, bool writeLock);
  // Takes a page for writing through a link of the tree (a child, parent or neighbour link):
  // 1041 when the link leads to a page of another kind, which a change must not write to.
  void GetTreePage(CTablePosition* position, CPageRef& handle, std::uint32_t page);
  // The same for a parent link, which must lead to an index page (a parent that does not hold
  // the child is as corrupt: callers check RemoveChild).
  void GetParentPage(CTablePosition* position, CPageRef& handle, std::uint32_t page);
  // Moves the handle of a walk to the neighbouring leaf `page`, counting the step (1041 for a
  // page of another kind, or a loop of leaf links). False when the leaf left had been replaced
  // by a commit (FollowLink).
  bool StepToLeaf(CTablePosition* position, CPageRef& handle, std::uint32_t page, bool writeLock);
  // From the root to the leaf for `key` as seek `mode` (0 to 6) chooses children; again from
  // the root when a page on the way was replaced by a commit meanwhile.
  void Descend(int mode, CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& key,
               bool writeLock);
  // Puts a handle whose page changed under it back on its remembered place: on its record when
  // that is still there, else in the gap where it was. A reading handle of a transaction that
  // has taken its page for writing since moves to the transaction's version first.
  void FindPlaceAgain(CTablePosition* position, CPageRef& handle);
  bool SeekInLeaf(CPageRef& handle, int mode, VCM::CRecordBuffer& key, VCM::CRecordBuffer& data,
                  bool& isLong);
  void ReadChain(CTablePosition* position, VCM::CRecordBuffer& data, bool writeLock);
  // `depth`: the levels above the page the insert has come down (a descent deeper than any tree
  // follows a loop of child links).
  int InsertIntoPage(CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& key,
                     const VCM::CRecordBuffer& data, std::uint16_t movedWord,
                     std::uint32_t depth = 0);
  int InsertLongRecord(CTablePosition* position, CPageRef& leaf, const VCM::CRecordBuffer& key,
                       const VCM::CRecordBuffer& data);
  int InsertBelow(CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& key,
                  const VCM::CRecordBuffer& data, std::uint16_t movedWord, std::uint32_t depth);
  // Writes `data` into a new chain owned by `leaf`; answers its first page.
  std::uint32_t WriteChain(CTablePosition* position, std::uint32_t leaf,
                           const VCM::CRecordBuffer& data);
  void UpdateEntry(CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& data);
  int UpdateLongRecord(CTablePosition* position, CPageRef& handle, const VCM::CRecordBuffer& data);
  std::uint32_t Allocate(CTablePosition* position);
  void FreeAtCommit(CTablePosition* position, std::uint32_t page);
  [[noreturn]] void Fail(std::int32_t code) const;

  // Splits and merges (CBTreeTableSplit.cpp). Results: 0 done, 1 the parent has no room,
  // 3 not possible.
  int SplitRoot(CTablePosition* position, CPageRef& root);
  void SplitRootLeaf(CTablePosition* position, CPageRef& root);
  void SplitRootIndex(CTablePosition* position, CPageRef& root);
  // Makes the root an index root over the two pages.
  static void BecomeIndexRoot(CPageRef& root, std::uint32_t left,
                              const VCM::CRecordBuffer& separator, std::uint32_t right);
  // Two new pages of the root's kind under the root, linked to each other.
  void NewRootChildren(CTablePosition* position, CPageRef& root, CPageRef& left, CPageRef& right);
  int MakeRoomInLeaf(CTablePosition* position, CPageRef& parent, CPageRef& leaf,
                     std::uint32_t needed);
  int SplitIndexPage(CTablePosition* position, CPageRef& parent, CPageRef& page);
  void SplitIndex(CTablePosition* position, CPageRef& page);
  void RebalanceIndexPage(CTablePosition* position, CPageRef& page);
  // Gives `child` the parent `parent`.
  void SetParentOf(CTablePosition* position, std::uint32_t child, std::uint32_t parent);
  // Links `page` between `previous` and `next` at its level (either may be 0).
  void JoinLevel(CTablePosition* position, std::uint32_t previous, std::uint32_t next);
  // Puts the new page `added` (already linked to its neighbours) into the level after `page`.
  void LinkAfter(CTablePosition* position, CPageRef& page, CPageRef& added);

  CDatabase& m_database;
  std::string m_name;
  std::uint32_t m_root = 0;
  std::uint16_t m_options = 0;
  bool m_created = false;
};

}  // namespace KORVAN::TDB
