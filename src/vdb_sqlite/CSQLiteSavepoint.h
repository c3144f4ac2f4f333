#pragma once
// CSQLiteSavepoint: makes a group of statements on one handle all-or-nothing. Made: the
// savepoint is set. Release: the group is kept. Going without Release (an exception or a failed
// step left the group incomplete): rolled back to and released; a failure of that is traced,
// never thrown.

#include "platform/Clock.h"

struct sqlite3;

namespace KORVAN::VDB {

class CTable;

class CSQLiteSavepoint {
 public:
  // Throws EDatabaseError (naming `table`, which may be null) when the savepoint cannot be set.
  CSQLiteSavepoint(sqlite3* handle, const CTable* table, Platform::IClock& clock);
  CSQLiteSavepoint(const CSQLiteSavepoint&) = delete;
  CSQLiteSavepoint& operator=(const CSQLiteSavepoint&) = delete;
  ~CSQLiteSavepoint();
  void Release();

 private:
  sqlite3* m_handle;
  const CTable* m_table;
  Platform::IClock& m_clock;
  bool m_released = false;
};

}  // namespace KORVAN::VDB
