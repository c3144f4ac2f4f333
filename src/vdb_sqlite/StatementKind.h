#pragma once
// StatementKind: the kind part of a statement-cache key (CSQLiteStatementCache), one value for
// every statement a SQLite peer keeps in the database's statement cache. Each statement has a
// kind of its own, so no two statements can be confused by their kind alone, whatever the other
// parts of the key (handle, index, key-filter fields, row limit, table peer) hold.
//
// The values live only in memory (the cache is never written anywhere); they may be renumbered
// freely as long as they stay distinct, which the static_assert below checks.

#include <cstddef>
#include <cstdint>

#include "vdb/CIteratorPeer.h"

namespace KORVAN::VDB {

enum class StatementKind : std::int32_t {
  // Iterator peer (main-file handle; the index part of the key is the iterated index).
  IteratorEqual = 0,  // GetEqual query
  IteratorScan = 1,   // whole index ascending, and every stored-procedure query
  IteratorInsert = 2,
  IteratorUpdate = 3,
  // Key-filter queries, forward then reversed, one per filter type (Prefix, Upward, Downward).
  IteratorPrefixFilter = 4,
  IteratorUpwardFilter = 5,
  IteratorDownwardFilter = 6,
  IteratorReversedPrefixFilter = 7,
  IteratorReversedUpwardFilter = 8,
  IteratorReversedDownwardFilter = 9,
  // Revision-data peers of a binary table in the fragment layout (main-file handle).
  RevisionQuery = 10,          // the reader's query of one revision
  RevisionRowInsert = 11,      // one fragment row (or legacy data row)
  FragmentRefsInsert = 12,     // a new reference-count row, count 1
  FragmentRefsIncrement = 13,  // count + 1
  FragmentRefsDecrement = 14,  // count - rows of a deleted revision
  RevisionRowDelete = 15,      // the rows of one revision
  // Fragment store (blob-file handle).
  FragmentDataRead = 16,
  FragmentDataWrite = 17,
  FragmentDataFind = 18,  // whether bytes are stored for a hash
  // Readers of a read-only database that know where fragments lie (CFragmentDirectory).
  RevisionRowsQuery = 19,  // the rows of one revision, without their counts (main file)
  FragmentCountRead = 20,  // type and count of one hash (main file)
  FragmentDataAtRow = 21,  // hash and bytes of one blob row (blob file)
  // Iterator peer: a position at or above a key (GetEqual with orGreater), which GetNext walks
  // on from.
  IteratorAtOrAbove = 22,
  // A change's items with their file and file revision records (CChangeFileQuerySQLite; main
  // file, keyed on the change item table).
  ChangeFilesQuery = 23,
};

inline constexpr StatementKind kAllStatementKinds[] = {
    StatementKind::IteratorEqual,
    StatementKind::IteratorScan,
    StatementKind::IteratorInsert,
    StatementKind::IteratorUpdate,
    StatementKind::IteratorPrefixFilter,
    StatementKind::IteratorUpwardFilter,
    StatementKind::IteratorDownwardFilter,
    StatementKind::IteratorReversedPrefixFilter,
    StatementKind::IteratorReversedUpwardFilter,
    StatementKind::IteratorReversedDownwardFilter,
    StatementKind::RevisionQuery,
    StatementKind::RevisionRowInsert,
    StatementKind::FragmentRefsInsert,
    StatementKind::FragmentRefsIncrement,
    StatementKind::FragmentRefsDecrement,
    StatementKind::RevisionRowDelete,
    StatementKind::FragmentDataRead,
    StatementKind::FragmentDataWrite,
    StatementKind::FragmentDataFind,
    StatementKind::RevisionRowsQuery,
    StatementKind::FragmentCountRead,
    StatementKind::FragmentDataAtRow,
    StatementKind::IteratorAtOrAbove,
    StatementKind::ChangeFilesQuery,
};

namespace StatementKindCheck {
constexpr bool AllDistinct() {
  constexpr std::size_t count = sizeof(kAllStatementKinds) / sizeof(kAllStatementKinds[0]);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      if (kAllStatementKinds[i] == kAllStatementKinds[j]) return false;
    }
  }
  return true;
}
}  // namespace StatementKindCheck

static_assert(StatementKindCheck::AllDistinct(), "two statement kinds share a value");

// The key-filter query of a filter type (Prefix, Upward or Downward), forward or reversed.
constexpr StatementKind KeyFilterStatementKind(KeyFilterMode mode, bool reversed) {
  switch (mode) {
    case KeyFilterMode::Upward:
      return reversed ? StatementKind::IteratorReversedUpwardFilter
                      : StatementKind::IteratorUpwardFilter;
    case KeyFilterMode::Downward:
      return reversed ? StatementKind::IteratorReversedDownwardFilter
                      : StatementKind::IteratorDownwardFilter;
    default:
      return reversed ? StatementKind::IteratorReversedPrefixFilter
                      : StatementKind::IteratorPrefixFilter;
  }
}

}  // namespace KORVAN::VDB
