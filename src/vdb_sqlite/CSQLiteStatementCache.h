#pragma once
// CSQLiteStatementCache: the prepared statements a SQLite database keeps for reuse by its
// iterator, table and revision-data peers. At most 64 are kept; the one cached longest ago
// goes first (finalised). A statement is found by six values that must all match: its handle,
// its statement kind (StatementKind), an index number, a key-filter field count, a row limit
// and the table peer that cached it. Finding takes the statement out of the cache: it belongs
// to the caller until the caller caches it again (reset first) or finalises it.
//
// Not thread-safe: the database calls it under its own lock.

#include <cstdint>
#include <list>

#include "vdb_sqlite/StatementKind.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KORVAN::VDB {

class CSQLiteStatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  struct TKey {
    sqlite3* Handle;
    StatementKind Kind;
    std::int32_t Index;
    std::int32_t KeyCount;
    std::int32_t Limit;
    const void* Owner;  // the table peer
    bool operator==(const TKey&) const = default;
  };

  CSQLiteStatementCache() = default;
  CSQLiteStatementCache(const CSQLiteStatementCache&) = delete;
  CSQLiteStatementCache& operator=(const CSQLiteStatementCache&) = delete;
  // Finalises every statement still cached.
  ~CSQLiteStatementCache();

  // The most recently cached statement under exactly this key, taken out of the cache; null
  // when none.
  sqlite3_stmt* Find(const TKey& key);
  // Keeps the statement (its handle taken from the statement itself) as the most recent one;
  // beyond kCapacity the oldest is finalised and dropped.
  void Cache(sqlite3_stmt* statement, StatementKind kind, std::int32_t index, std::int32_t keyCount,
             std::int32_t limit, const void* owner);
  // Finalises and drops every statement of the owner / of the handle / all.
  void DropOwner(const void* owner);
  void DropHandle(sqlite3* handle);
  void Clear();
  std::size_t GetCount() const { return m_nodes.size(); }

 private:
  struct TNode {
    TKey Key;
    sqlite3_stmt* Statement;
  };
  std::list<TNode> m_nodes;  // front: most recently cached
  // Nodes of statements taken out, for the next ones cached (no statement in them).
  std::list<TNode> m_spare;
};

}  // namespace KORVAN::VDB
