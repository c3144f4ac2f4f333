#include "vdb_sqlite/CSQLiteStatementCache.h"

#include <sqlite3.h>

namespace KORVAN::VDB {

CSQLiteStatementCache::~CSQLiteStatementCache() { Clear(); }

sqlite3_stmt* CSQLiteStatementCache::Find(const TKey& key) {
  for (auto node = m_nodes.begin(); node != m_nodes.end(); ++node) {
    if (node->Key == key) {
      sqlite3_stmt* statement = node->Statement;
      // The node is kept for the next Cache: a statement taken and given back for every read
      // costs no allocation.
      m_spare.splice(m_spare.begin(), m_nodes, node);
      return statement;
    }
  }
  return nullptr;
}

void CSQLiteStatementCache::Cache(sqlite3_stmt* statement, StatementKind kind, std::int32_t index,
                                  std::int32_t keyCount, std::int32_t limit, const void* owner) {
  if (statement == nullptr) return;
  const TNode node{TKey{sqlite3_db_handle(statement), kind, index, keyCount, limit, owner},
                   statement};
  if (m_spare.empty()) {
    m_nodes.push_front(node);
  } else {
    m_nodes.splice(m_nodes.begin(), m_spare, m_spare.begin());
    m_nodes.front() = node;
  }
  while (m_nodes.size() > kCapacity) {
    sqlite3_finalize(m_nodes.back().Statement);
    m_nodes.pop_back();
  }
  // Statements taken out and never given back leave no more spare nodes than the cache holds.
  while (m_spare.size() > kCapacity) m_spare.pop_back();
}

void CSQLiteStatementCache::DropOwner(const void* owner) {
  std::erase_if(m_nodes, [owner](const TNode& node) {
    if (node.Key.Owner != owner) return false;
    sqlite3_finalize(node.Statement);
    return true;
  });
}

void CSQLiteStatementCache::DropHandle(sqlite3* handle) {
  std::erase_if(m_nodes, [handle](const TNode& node) {
    if (node.Key.Handle != handle) return false;
    sqlite3_finalize(node.Statement);
    return true;
  });
}

void CSQLiteStatementCache::Clear() {
  for (const TNode& node : m_nodes) sqlite3_finalize(node.Statement);
  m_nodes.clear();
}

}  // namespace KORVAN::VDB
