#pragma once
// Writing records straight into a table, as a test or a fuzz target plants what a session is to
// find: each write in a transaction of its own, committed.

#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"

namespace KORVAN::Test {

// Adds the record through the table's primary index; the record takes the ID the table gave.
template <typename Record>
void AddRecord(VDB::CDatabase& database, VDB::CTable* table, Record& record) {
  VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
  VDB::CIterator iterator(table, 0, &transaction);
  iterator.Add(record);
  iterator.Close();
  transaction.Commit();
}

}  // namespace KORVAN::Test
