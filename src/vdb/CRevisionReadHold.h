#pragma once
// CRevisionReadHold: a database's read lock on its revision data held for the calling context
// while the object lives (CDatabase::BeginRevisionReadHold), so that the revisions read
// meanwhile neither take nor give up the lock one by one; the checks a read-only database makes
// after every read are deferred meanwhile (CDatabase::DeferReadChecks), and the holder calls
// Check once its reads are done, before it counts them whole.

#include <cstdint>
#include <optional>

#include "vdb/CDatabase.h"

namespace KORVAN::VDB {

class CRevisionReadHold {
 public:
  explicit CRevisionReadHold(CDatabase& database)
      : m_database(database), m_token(database.BeginRevisionReadHold()) {
    try {
      m_database.DeferReadChecks();
    } catch (...) {
      if (m_token) m_database.EndRevisionReadHold(*m_token);
      throw;
    }
  }
  ~CRevisionReadHold() {
    m_database.ResumeReadChecks();
    if (m_token) m_database.EndRevisionReadHold(*m_token);
  }
  CRevisionReadHold(const CRevisionReadHold&) = delete;
  CRevisionReadHold& operator=(const CRevisionReadHold&) = delete;

  // Whether the lock is held (a back end without one holds nothing).
  bool IsHeld() const { return m_token.has_value(); }
  // Throws when what was read under the hold may mix states (CDatabase::CheckRevisionReads).
  void Check() { m_database.CheckRevisionReads(); }

 private:
  CDatabase& m_database;
  std::optional<std::uint64_t> m_token;
};

}  // namespace KORVAN::VDB
