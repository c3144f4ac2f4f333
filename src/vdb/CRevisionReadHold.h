#pragma once
// CRevisionReadHold: a database's read lock on its revision data held for the calling context
// while the object lives (CDatabase::BeginRevisionReadHold), so that the revisions read
// meanwhile neither take nor give up the lock one by one.

#include <cstdint>
#include <optional>

#include "vdb/CDatabase.h"

namespace KORVAN::VDB {

class CRevisionReadHold {
 public:
  explicit CRevisionReadHold(CDatabase& database)
      : m_database(database), m_token(database.BeginRevisionReadHold()) {}
  ~CRevisionReadHold() {
    if (m_token) m_database.EndRevisionReadHold(*m_token);
  }
  CRevisionReadHold(const CRevisionReadHold&) = delete;
  CRevisionReadHold& operator=(const CRevisionReadHold&) = delete;

  // Whether the lock is held (a back end without one holds nothing).
  bool IsHeld() const { return m_token.has_value(); }

 private:
  CDatabase& m_database;
  std::optional<std::uint64_t> m_token;
};

}  // namespace KORVAN::VDB
