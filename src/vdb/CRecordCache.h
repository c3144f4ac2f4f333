#pragma once
// CRecordCache: the record cache of a cached (SQL) back end, keyed by primary key, one cache
// per owner, each table's records aged in two generations and written back lazily.
//
// Structure:
//   owner          the transaction peer that cached the records (its private cache), or none
//                  for the shared cache that serves reads outside transactions. Owners are
//                  kept by the peer's address (64-bit); the shared cache has owner id 0 and
//                  comes first.
//   owner cache    sub-cache key -> table cache. The sub-cache key is the table peer's address
//                  with the low bit clear for the table's current generation and set for its
//                  older one (peer addresses are even).
//   table cache    the table peer, a count of entries stored since the table cache was made
//                  (less those removed), and key -> entry in key order. A key is one to three
//                  32-bit values, the primary-key fields in key order (unused values 0).
//   entry          a complete copy of the record (every stored field, see below), or the
//                  absent marker (no row exists for the key); and the dirty flag: the copy
//                  holds changes of the owning transaction not yet written to the database.
//
// Records are copied in and out with the complete copy (CloneRecordComplete /
// CopyRecordFields), never with a record class's own Clone or Assign: some record classes'
// ordinary copies leave a stored field out (the user record's Description), and a copy that
// is written back later must not lose it.
//
// Generations of one table in one owner:
//   (none) --Store--> current --Evict (table not loaded whole)--> older --Evict--> dropped
//   older --a lookup hit--> the entry moves back into current (Find, through Store)
//   current, older --Drop / ReleaseTable / EndTransaction / Discard / ClearAll--> dropped
// A table is aged (Evict) when its current generation's count reaches kGenerationSize, and by
// Age whichever generations it has; a table loaded whole (its peer's IsCacheCurrent true) keeps its
// current generation. Dropping an older generation of a transaction first writes back its dirty
// entries (WriteBack); the other drops write nothing.
//
// Invariants (CheckInvariants):
//   1. A key is held by at most one generation of one table of one owner.
//   2. Entries of the shared cache are never dirty.
//   3. A table cache's count is at least its number of entries.
//   4. A table cache's peer is the one its sub-cache key names.
//
// Write-back runs the back end's Update with its from-cache flag set, which writes and does
// not touch the cache again; the cache's structure may not change while it runs.
//
// Not thread-safe: the owning database serialises every call under its own lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace KORVAN::VDB {

class CTablePeer;
class CTransactionPeer;
class TRecordBase;

// The primary-key values of a cached record; tables with fewer than three key fields leave
// the later values 0.
using CacheKey = std::array<std::uint32_t, 3>;

// What a lookup found.
enum class CacheAnswer {
  None,    // the cache cannot answer: ask the database
  Record,  // the record was copied into the caller's record
  Absent,  // the cache knows that no row exists for the key
};

class CRecordCache {
 public:
  // A table cache is aged when this many entries have been stored in it.
  static constexpr std::uint32_t kGenerationSize = 256;

  CRecordCache();
  ~CRecordCache();
  CRecordCache(const CRecordCache&) = delete;
  CRecordCache& operator=(const CRecordCache&) = delete;

  // The sub-cache keys of a table's two generations.
  static std::uint64_t CurrentKey(const CTablePeer& table);
  static std::uint64_t OlderKey(const CTablePeer& table);

  // Whether stores without owner are kept (true at construction).
  void SetSharedEnabled(bool enabled) { m_sharedEnabled = enabled; }
  bool IsSharedEnabled() const { return m_sharedEnabled; }

  // Stores a copy of the record, or the absent marker for a null record, under the table's
  // current generation. Without owner it does nothing while the shared cache is disabled.
  void Store(CTransactionPeer* owner, CTablePeer& table, const CacheKey& key,
             const TRecordBase* record, bool dirty);
  // Looks in the current and then the older generation; with `dirtyOnly` only a dirty entry
  // answers. A hit in the older generation moves back to the current one. A transaction that
  // finds nothing falls back to the shared cache when the table is loaded whole.
  CacheAnswer Find(CTransactionPeer* owner, CTablePeer& table, const CacheKey& key,
                   TRecordBase& record, bool dirtyOnly);
  // Removes one entry; nothing when the owner, the table cache or the entry does not exist.
  void Remove(CTransactionPeer* owner, std::uint64_t subCacheKey, const CacheKey& key);
  // Writes back the dirty entries of one sub-cache of a transaction; with `promote` also
  // copies every entry into the shared cache, not dirty (an absent marker removes the key from
  // both shared generations). Nothing for the shared cache itself.
  void FlushTable(CTransactionPeer* owner, std::uint64_t subCacheKey, bool promote);
  // Ages one table of one owner: drops the older generation (a transaction's dirty entries
  // written back first), then, unless the table is loaded whole, makes the current generation
  // the older one.
  void Evict(CTransactionPeer* owner, CTablePeer& table);
  // Evicts every table of every owner that has a current or an older generation, so a record
  // not used for two ageings has left the cache.
  void Age();
  // Drops both generations of one table of one owner without writing anything.
  void ClearTable(CTransactionPeer* owner, const CTablePeer& table);
  // At table-peer close: for every owner in order, drops the table's current and then its
  // older generation, a transaction's dirty entries written back first. Even when a write-back
  // throws, no owner keeps an entry of the table afterwards (the peer is going away); the
  // exception passes on.
  void ReleaseTable(CTablePeer& table);
  // Drops both generations of the table from every owner without writing anything.
  void DropTableEverywhere(const CTablePeer& table);
  // Before the commit: writes back every sub-cache of the transaction in key order.
  void FlushTransaction(CTransactionPeer& transaction);
  // After the commit succeeded: copies the transaction's entries of tables loaded whole into the
  // shared cache, drops from the shared cache both generations of every other table the
  // transaction cached, then frees the transaction's cache.
  void EndTransaction(CTransactionPeer& transaction);
  // On rollback, and when the commit failed: frees the transaction's cache without writing
  // anything. The owner map is keyed by the peer's address, so every end of a transaction
  // must come through here or EndTransaction: a later peer at the same address would inherit
  // what is left.
  void DiscardTransaction(CTransactionPeer& transaction);
  // Frees every cache of every owner without writing anything.
  void ClearAll();

  // Owners that have a cache (open transactions that cached records, plus the shared cache
  // when it exists).
  std::int32_t GetOwnerCount() const { return static_cast<std::int32_t>(m_owners.size()); }
  // Entries held for the owner in one sub-cache; -1 when it has no such table cache. Tests.
  std::int32_t CountEntries(CTransactionPeer* owner, std::uint64_t subCacheKey) const;
  // Aborts when an invariant above does not hold.
  void CheckInvariants() const;

 private:
  struct Entry {
    std::unique_ptr<TRecordBase> record;  // null: the absent marker
    bool dirty = false;
  };
  struct TableCache {
    CTablePeer* table = nullptr;
    std::uint32_t stored = 0;
    std::map<CacheKey, Entry> entries;
  };
  struct OwnerCache {
    CTransactionPeer* transaction = nullptr;  // null for the shared cache
    std::map<std::uint64_t, TableCache> tables;
  };

  static std::uint64_t OwnerId(const CTransactionPeer* owner);
  OwnerCache* FindOwner(const CTransactionPeer* owner);
  const OwnerCache* FindOwner(const CTransactionPeer* owner) const;
  // Writes back the dirty record entries of a transaction's table cache through one iterator
  // peer on index 0, in key order; each entry written becomes clean at once, so a failure
  // leaves exactly the entries not yet written dirty.
  void WriteBack(const OwnerCache& owner, TableCache& table);
  // Copies every entry of a transaction's table cache into the shared cache, not dirty (absent
  // markers remove the shared entry).
  void Promote(const TableCache& table);

  std::map<std::uint64_t, OwnerCache> m_owners;
  bool m_sharedEnabled = true;
  // Set while a write-back runs the back end's Update: the structure must not change then.
  bool m_writingBack = false;
};

}  // namespace KORVAN::VDB
