#include "vdb/CRecordCache.h"

#include <typeinfo>
#include <utility>
#include <vector>

#include "vcm/Assert.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

namespace {

std::uint64_t Address(const void* object) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
}

// Copies every stored field: the complete copy, never the record class's own assignment.
void CopyComplete(const TFieldEntry* fields, const TRecordBase& from, TRecordBase& to) {
  VCM_ASSERT(typeid(from) == typeid(to));
  CopyRecordFields(fields, from, to);
}

// Sets a flag for the lifetime of the object.
class CScopedFlag {
 public:
  explicit CScopedFlag(bool& flag) : m_flag(flag) { m_flag = true; }
  ~CScopedFlag() { m_flag = false; }
  CScopedFlag(const CScopedFlag&) = delete;
  CScopedFlag& operator=(const CScopedFlag&) = delete;

 private:
  bool& m_flag;
};

}  // namespace

CRecordCache::CRecordCache() = default;
CRecordCache::~CRecordCache() = default;

void CRecordCache::ClearAll() { m_owners.clear(); }

std::uint64_t CRecordCache::CurrentKey(const CTablePeer& table) {
  const std::uint64_t key = Address(&table);
  VCM_ASSERT((key & 1) == 0);
  return key;
}

std::uint64_t CRecordCache::OlderKey(const CTablePeer& table) { return CurrentKey(table) | 1; }

std::uint64_t CRecordCache::OwnerId(const CTransactionPeer* owner) { return Address(owner); }

CRecordCache::OwnerCache* CRecordCache::FindOwner(const CTransactionPeer* owner) {
  const auto found = m_owners.find(OwnerId(owner));
  return found == m_owners.end() ? nullptr : &found->second;
}

const CRecordCache::OwnerCache* CRecordCache::FindOwner(const CTransactionPeer* owner) const {
  const auto found = m_owners.find(OwnerId(owner));
  return found == m_owners.end() ? nullptr : &found->second;
}

void CRecordCache::Store(CTransactionPeer* owner, CTablePeer& table, const CacheKey& key,
                         const TRecordBase* record, bool dirty) {
  VCM_ASSERT(!m_writingBack);
  VCM_ASSERT(owner != nullptr || !dirty);
  if (owner == nullptr && !m_sharedEnabled) return;

  OwnerCache& ownerCache = m_owners[OwnerId(owner)];
  ownerCache.transaction = owner;
  TableCache& tableCache = ownerCache.tables[CurrentKey(table)];
  tableCache.table = &table;
  const TFieldEntry* fields = table.GetTable().GetFields();

  const auto found = tableCache.entries.find(key);
  if (found != tableCache.entries.end()) {
    // The entry takes the new value; the count stays, and the key cannot be in the older
    // generation as well (invariant 1).
    Entry& entry = found->second;
    if (record == nullptr)
      entry.record.reset();
    else if (entry.record)
      CopyComplete(fields, *record, *entry.record);
    else
      entry.record = CloneRecordComplete(fields, *record);
    entry.dirty = dirty;
    return;
  }

  // `record` may be the older generation's copy of the same key (a lookup moving it back):
  // it is cloned before the removal below frees it.
  tableCache.entries.emplace(key,
                             Entry{record ? CloneRecordComplete(fields, *record) : nullptr, dirty});
  Remove(owner, OlderKey(table), key);
  if (++tableCache.stored >= kGenerationSize) Evict(owner, table);
}

CacheAnswer CRecordCache::Find(CTransactionPeer* owner, CTablePeer& table, const CacheKey& key,
                               TRecordBase& record, bool dirtyOnly) {
  if (OwnerCache* ownerCache = FindOwner(owner)) {
    for (const std::uint64_t subCacheKey : {CurrentKey(table), OlderKey(table)}) {
      const auto tableCache = ownerCache->tables.find(subCacheKey);
      if (tableCache == ownerCache->tables.end()) continue;
      const auto found = tableCache->second.entries.find(key);
      if (found == tableCache->second.entries.end()) continue;
      const Entry& entry = found->second;
      if (dirtyOnly && !entry.dirty) continue;

      const CacheAnswer answer = entry.record ? CacheAnswer::Record : CacheAnswer::Absent;
      if (entry.record) CopyComplete(table.GetTable().GetFields(), *entry.record, record);
      // A hit in the older generation moves back to the current one, marker or record, with
      // its dirty flag. `entry` is gone afterwards.
      if (subCacheKey == OlderKey(table)) Store(owner, table, key, entry.record.get(), entry.dirty);
      return answer;
    }
  }
  if (owner != nullptr && !dirtyOnly && table.IsCacheCurrent()) {
    return Find(nullptr, table, key, record, false);
  }
  return CacheAnswer::None;
}

void CRecordCache::Remove(CTransactionPeer* owner, std::uint64_t subCacheKey, const CacheKey& key) {
  VCM_ASSERT(!m_writingBack);
  OwnerCache* ownerCache = FindOwner(owner);
  if (ownerCache == nullptr) return;
  const auto tableCache = ownerCache->tables.find(subCacheKey);
  if (tableCache == ownerCache->tables.end()) return;
  if (tableCache->second.entries.erase(key) != 0) --tableCache->second.stored;
}

void CRecordCache::FlushTable(CTransactionPeer* owner, std::uint64_t subCacheKey, bool promote) {
  // The shared cache holds nothing to write, and promoting it into itself changes nothing.
  if (owner == nullptr) return;
  OwnerCache* ownerCache = FindOwner(owner);
  if (ownerCache == nullptr) return;
  const auto found = ownerCache->tables.find(subCacheKey);
  if (found == ownerCache->tables.end()) return;
  TableCache& tableCache = found->second;
  WriteBack(*ownerCache, tableCache);
  if (promote) Promote(tableCache);
}

void CRecordCache::Promote(const TableCache& tableCache) {
  // Stores into the shared cache change only the shared owner's maps, so this walk stays
  // valid.
  CTablePeer& table = *tableCache.table;
  for (const auto& [key, entry] : tableCache.entries) {
    if (entry.record) {
      Store(nullptr, table, key, entry.record.get(), false);
    } else {
      Remove(nullptr, CurrentKey(table), key);
      Remove(nullptr, OlderKey(table), key);
    }
  }
}

void CRecordCache::Evict(CTransactionPeer* owner, CTablePeer& table) {
  VCM_ASSERT(!m_writingBack);
  OwnerCache* ownerCache = FindOwner(owner);
  if (ownerCache == nullptr) return;
  const auto older = ownerCache->tables.find(OlderKey(table));
  if (older != ownerCache->tables.end()) {
    // When the write-back throws, the older generation stays with its unwritten entries dirty.
    WriteBack(*ownerCache, older->second);
    ownerCache->tables.erase(older);
  }
  // A table loaded whole is not aged: its current generation keeps growing.
  if (table.IsCacheCurrent()) return;
  auto current = ownerCache->tables.extract(CurrentKey(table));
  if (current.empty()) return;
  current.key() = OlderKey(table);
  ownerCache->tables.insert(std::move(current));
}

void CRecordCache::Age() {
  for (auto& [ownerId, ownerCache] : m_owners) {
    // Every table with either generation is aged, also one that has only an older generation
    // left (no store since the last ageing): otherwise its records would never leave, and
    // disabling the cache would not empty it. Evicting changes the owner's table map, so the
    // tables are listed first; a table's two sub-cache keys are neighbours in the map.
    std::vector<CTablePeer*> tables;
    for (const auto& [subCacheKey, tableCache] : ownerCache.tables) {
      if (tables.empty() || tables.back() != tableCache.table) tables.push_back(tableCache.table);
    }
    for (CTablePeer* table : tables) Evict(ownerCache.transaction, *table);
  }
}

void CRecordCache::ClearTable(CTransactionPeer* owner, const CTablePeer& table) {
  VCM_ASSERT(!m_writingBack);
  OwnerCache* ownerCache = FindOwner(owner);
  if (ownerCache == nullptr) return;
  ownerCache->tables.erase(CurrentKey(table));
  ownerCache->tables.erase(OlderKey(table));
}

void CRecordCache::DropTableEverywhere(const CTablePeer& table) {
  VCM_ASSERT(!m_writingBack);
  for (auto& [ownerId, ownerCache] : m_owners) {
    ownerCache.tables.erase(CurrentKey(table));
    ownerCache.tables.erase(OlderKey(table));
  }
}

void CRecordCache::ReleaseTable(CTablePeer& table) {
  // However the write-backs end, no cache may keep the closing peer: a later ageing or flush
  // would call into it after it is gone.
  class CDropAtExit {
   public:
    CDropAtExit(CRecordCache& cache, const CTablePeer& table) : m_cache(cache), m_table(table) {}
    ~CDropAtExit() { m_cache.DropTableEverywhere(m_table); }
    CDropAtExit(const CDropAtExit&) = delete;
    CDropAtExit& operator=(const CDropAtExit&) = delete;

   private:
    CRecordCache& m_cache;
    const CTablePeer& m_table;
  } dropAtExit(*this, table);

  for (auto& [ownerId, ownerCache] : m_owners) {
    for (const std::uint64_t subCacheKey : {CurrentKey(table), OlderKey(table)}) {
      const auto found = ownerCache.tables.find(subCacheKey);
      if (found == ownerCache.tables.end()) continue;
      WriteBack(ownerCache, found->second);
      ownerCache.tables.erase(found);
    }
  }
}

void CRecordCache::FlushTransaction(CTransactionPeer& transaction) {
  OwnerCache* ownerCache = FindOwner(&transaction);
  if (ownerCache == nullptr) return;
  // Flushing only writes, and leaves the transaction's table map as it is: the shared cache
  // learns the transaction's records at EndTransaction, once the commit succeeded. Promoted
  // here, a commit that then fails would leave rolled-back rows answering from the shared cache.
  for (const auto& [subCacheKey, tableCache] : ownerCache->tables) {
    FlushTable(&transaction, subCacheKey, false);
  }
}

void CRecordCache::EndTransaction(CTransactionPeer& transaction) {
  VCM_ASSERT(!m_writingBack);
  const auto found = m_owners.find(OwnerId(&transaction));
  if (found == m_owners.end()) return;
  // The transaction's records of a table loaded whole go into the shared cache (both
  // generations, current first); the shared copies of any other table it may have changed are
  // stale now. The shared owner's entry in the owner map may be made here: the map keeps
  // `found` valid.
  for (const auto& [subCacheKey, tableCache] : found->second.tables) {
    if (tableCache.table->IsCacheCurrent()) {
      Promote(tableCache);
    } else {
      ClearTable(nullptr, *tableCache.table);
    }
  }
  m_owners.erase(found);
}

void CRecordCache::DiscardTransaction(CTransactionPeer& transaction) {
  VCM_ASSERT(!m_writingBack);
  m_owners.erase(OwnerId(&transaction));
}

std::int32_t CRecordCache::CountEntries(CTransactionPeer* owner, std::uint64_t subCacheKey) const {
  const OwnerCache* ownerCache = FindOwner(owner);
  if (ownerCache == nullptr) return -1;
  const auto found = ownerCache->tables.find(subCacheKey);
  if (found == ownerCache->tables.end()) return -1;
  return static_cast<std::int32_t>(found->second.entries.size());
}

void CRecordCache::CheckInvariants() const {
  for (const auto& [ownerId, ownerCache] : m_owners) {
    VCM_ASSERT(OwnerId(ownerCache.transaction) == ownerId);
    for (const auto& [subCacheKey, tableCache] : ownerCache.tables) {
      VCM_ASSERT(tableCache.table != nullptr);
      VCM_ASSERT((subCacheKey & ~std::uint64_t{1}) == CurrentKey(*tableCache.table));  // 4
      VCM_ASSERT(tableCache.stored >= tableCache.entries.size());                      // 3
      const auto older = (subCacheKey & 1) == 0 ? ownerCache.tables.find(subCacheKey | 1)
                                                : ownerCache.tables.end();
      for (const auto& [key, entry] : tableCache.entries) {
        VCM_ASSERT(ownerCache.transaction != nullptr || !entry.dirty);                         // 2
        VCM_ASSERT(older == ownerCache.tables.end() || !older->second.entries.contains(key));  // 1
      }
    }
  }
}

void CRecordCache::WriteBack(const OwnerCache& owner, TableCache& table) {
  if (owner.transaction == nullptr) return;
  const CScopedFlag writing(m_writingBack);
  std::unique_ptr<CIteratorPeer> iterator;
  for (auto& [key, entry] : table.entries) {
    if (!entry.dirty || !entry.record) continue;
    if (!iterator) {
      iterator.reset(table.table->CreateIteratorPeer(0, owner.transaction->GetOwner()));
      VCM_ASSERT(iterator != nullptr);
    }
    iterator->Update(*entry.record, false, true);
    entry.dirty = false;
  }
}

}  // namespace KORVAN::VDB
