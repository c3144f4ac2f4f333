#pragma once
// A table whose descriptor, field list and index list are given at construction: the back-end
// tests' way to open a table of any shape.

#include "vdb/CTable.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

class CListTable : public CTable {
 public:
  CListTable(CDatabase& database, const TTableDescriptor& descriptor, const TFieldEntry* fields,
             const TIndexEntry* indexes)
      : CTable(database), m_descriptor(descriptor), m_fields(fields), m_indexes(indexes) {}
  const TTableDescriptor& GetDescriptor() const override { return m_descriptor; }
  const TFieldEntry* GetFields() const override { return m_fields; }
  const TIndexEntry* GetIndexes() const override { return m_indexes; }

 private:
  const TTableDescriptor& m_descriptor;
  const TFieldEntry* m_fields;
  const TIndexEntry* m_indexes;
};

}  // namespace KORVAN::VDB
