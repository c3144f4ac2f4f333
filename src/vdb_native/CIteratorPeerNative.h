#pragma once
// CIteratorPeerNative: the native cursor on one index of one table, in a transaction or without
// one. It turns records into keys and data (NativeRecordLayout.h), drives one engine position
// per B-tree of the table, keeps the secondary entries in step with the primary entries, and
// applies the key filter and the record limit.
//
// Entries: the primary B-tree maps the primary key to the record's data; a secondary B-tree
// maps the index key to the primary key. A duplicates index's keys carry the engine's 4-byte
// suffix. A unique index may also hold keys in the collision form (below).
//
// Key filter modes, checked on each found key before it is read:
//   Prefix    the found key and the filter key agree over the shorter length, and the record's
//             first n key fields equal the filter's (the bytes alone are ambiguous, below)
//   Upward    the found key is at or above the filter key (a shorter equal start is below)
//   Downward  the found key is at or below the filter key; read in descending order
// A limit above 0 counts every record that passes the check; GetFirst without a filter does
// not count. GetLast under Upward or Downward answers false.
//
// Ambiguous keys. Key text is written without length or terminator and keys are cut to 127
// bytes, so different key fields can build the same bytes (("ab", "c") and ("a", "bc")).
// Every exact lookup therefore compares the key fields of each record it finds with the
// requested ones (KeyFieldsMatch) and passes over those that differ. A unique index refuses a
// new key only when a record with really equal key fields holds it; when only the bytes are
// taken, the entry is stored in the collision form:
//
//   OFFSET SIZE DESCRIPTION (collision form of key K)
//      0     m  the first m = min(|K|, 122) bytes of K
//      m     1  0
//    m+1     4  the B-tree's next sequence number, big-endian
//
// Keys that cannot collide (no text field before the last key field, shorter than 127 bytes)
// never take that form, and their lookups take the plain engine path.
//
// Invariants (CheckInvariants, debug builds):
//   1. A filter mode other than None has its filter record.
//   2. A current record (m_hasCurrent) has the primary position on a page.
//   3. A limit of 0 counts nothing.
//
// An iterator on a stored-procedure index reads nothing (such an index has no B-tree here);
// writes through it change the table as through any other. Writes need a transaction. A failure in the middle of Add, Delete or Update leaves the entries
// already changed; the caller aborts its transaction.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "vcm/CRecordBuffer.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/TableSchema.h"
#include "vdb_native/CTablePeerNative.h"

namespace KORVAN::TDB {
class CTablePosition;
class ELockTimeout;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

class CTransaction;

class CIteratorPeerNative : public CIteratorPeer {
 public:
  // The collision form keeps this many bytes of the key at most.
  static constexpr std::uint32_t kCollisionPrefixMax = 122;
  static constexpr std::uint32_t kCollisionSuffixSize = 5;
  static_assert(kCollisionPrefixMax + kCollisionSuffixSize == 127);

  CIteratorPeerNative(CTablePeerNative& table, std::int32_t index, CTransaction* transaction);
  // Releases the positions (their page pins and locks).
  ~CIteratorPeerNative() override;

  // CIteratorPeer.
  CTable& GetTable() const override;
  void SetAddOnUpdate() override;
  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetLast(TRecordBase& record, bool lock) override;
  bool GetNext(TRecordBase& record, bool lock) override;
  bool GetPrev(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  bool Execute(TRecordBase& record, std::int32_t parameters) override;
  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                    KeyFilterMode mode) override;
  void ClearKeyFilter() override;
  void SetMaxRecords(std::uint32_t n) override;
  bool GetLessEqual(TRecordBase& record, bool lock) override;
  void Add(TRecordBase& record, bool lock) override;
  void Delete(const TRecordBase& record) override;
  void Update(TRecordBase& record, bool lock, bool fromCache) override;
  void ClearRecord(TRecordBase& record) override;

  // Whether a key of the index built from records could equal another record's key: a text
  // field before the last key field, or a key long enough to have been cut.
  static bool KeyMayCollide(const TFieldEntry* fields, const TIndexEntry& index,
                            const VCM::CRecordBuffer& key);

 private:
  CTablePeerNative& Table() const;
  TDB::CTransaction* EngineTransaction() const;
  const TIndexEntry& IndexEntry(std::int32_t index) const;
  bool IsDuplicatesIndex(std::int32_t index) const;
  TDB::CTablePosition& Position(std::int32_t index);
  // A stored-procedure index has no B-tree: reads on it find nothing.
  bool HasBTree() const;
  bool HasPosition() const;
  // The key buffer of index `index`: the primary key buffer for index 0, else its stored key.
  VCM::CRecordBuffer& KeyOf(std::int32_t index);
  // Seeks the iterated index with its key buffer as search key; the found key lands there, the
  // data in the data buffer (primary) or the primary key buffer (secondary).
  bool Seek(std::int32_t mode, bool lock);
  // Every read starts here: clears the add-on-update flag and the current record, and keeps
  // the lock flag only inside a transaction. False on an index without a B-tree.
  bool StartRead(bool& lock);
  // The forward step of the filter's reading order.
  int ForwardStep() const;

  // Reads the record of the entry the iterated index is on (a secondary entry through its
  // primary entry); with `lock` rebuilds the stored keys from it.
  void ReadCurrent(TRecordBase& record, bool lock);
  void RebuildStoredKeys(const TRecordBase& record);
  bool PassesFilter();
  // After a seek: false when nothing was found or (with `check`) the filter stops; else reads
  // the record. Under a prefix filter a record whose key fields differ from the filter's is
  // passed over with `step`.
  bool Deliver(bool found, TRecordBase& record, bool lock, bool indexLock, int step, bool check);
  // The filter's highest record: GetLast's and a first GetPrev's start.
  bool SeekHighestInside(bool indexLock);

  // Positions index `index` on each entry whose key is `key`, in any of its stored forms
  // (suffixed, exact or collision form), until `accept` answers true. The found key lands in
  // `found` and the entry's data in `data`.
  bool WalkCandidates(std::int32_t index, const VCM::CRecordBuffer& key,
                      VCM::CRecordBuffer& found, VCM::CRecordBuffer& data, bool lock,
                      const std::function<bool()>& accept);
  // Positions index `index` on the entry of key `key` that points at the current primary key,
  // with a write lock.
  bool FindOwnEntry(std::int32_t index, const VCM::CRecordBuffer& key);
  // Before `key` goes into unique index `index`: EDuplicateKey when a record with equal key
  // fields holds it; true when the bytes are taken by another record, so the entry must take
  // the collision form.
  bool CheckUniqueKey(std::int32_t index, const VCM::CRecordBuffer& key,
                      const TRecordBase& record);
  // Whether the B-tree of `index` holds an entry with exactly these key bytes.
  bool HasExactEntry(std::int32_t index, const VCM::CRecordBuffer& key);
  // Inserts key and data into index `index`'s B-tree, in the collision form when asked; `key`
  // receives the stored key. The engine's duplicate-key failure becomes EDuplicateKey.
  void InsertEntry(std::int32_t index, VCM::CRecordBuffer& key, const VCM::CRecordBuffer& data,
                   bool lock, bool collisionForm);
  void RequireTransaction(const char* message) const;
  // Reads and writes wait for engine page locks and the read gate; when such a wait times
  // out, the caller gets the database layer's ETimoutError with the engine's message.
  [[noreturn]] void ThrowTimeout(const TDB::ELockTimeout& error) const;
  // Delete and Update work on the current record: the one the last read found or Add wrote,
  // which the primary position is on. Without one (nothing read yet, or the last read found
  // nothing) the peer is first placed on the stored record with the primary key of `record`,
  // with a write lock; false when there is none.
  bool LocateCurrent(const TRecordBase& record);
  void CheckInvariants() const;

  CTablePeerNative* m_table;
  CTransaction* m_transaction;
  std::int32_t m_index;
  std::array<std::unique_ptr<TDB::CTablePosition>, CTablePeerNative::kMaxBTrees> m_positions;
  VCM::CRecordBuffer m_primaryKey;
  std::array<VCM::CRecordBuffer, CTablePeerNative::kMaxBTrees> m_storedKeys;  // 1 to 5 used
  VCM::CRecordBuffer m_data;  // attach mode: shows the entry's bytes in the pinned page
  VCM::CRecordBuffer m_filterKey;
  KeyFilterMode m_filterMode = KeyFilterMode::None;
  std::unique_ptr<TRecordBase> m_filterRecord;
  std::int32_t m_filterFields = 0;
  std::uint32_t m_limit = 0;
  std::uint32_t m_count = 0;
  bool m_addOnUpdate = false;
  // The primary position is on the current record.
  bool m_hasCurrent = false;
  // Scratch buffers, kept across calls.
  VCM::CRecordBuffer m_lookupKey;
  VCM::CRecordBuffer m_searchKey;
  VCM::CRecordBuffer m_entryData;
  VCM::CRecordBuffer m_collisionPrefix;
  VCM::CRecordBuffer m_newKey;
  VCM::CRecordBuffer m_insertKey;
};

}  // namespace KORVAN::VDB
