#pragma once
// CStoredQueryPeer: the iterator peer on a stored-procedure index for a back end that runs no
// SQL (the native one). Execute runs the index's C++ form (CStoredQuery) with the record's key
// fields as parameters, keeps the rows and reads the first; GetNext (and GetPrev, which steps
// on as SQLite's does) reads the following ones.
//
// As on SQLite: the key filter and the row limit do not apply to the procedure's rows. The
// ordinary reads (GetFirst, GetEqual, GetLast, GetLessEqual) find nothing on a procedure index
// (SQLite refuses GetFirst and GetEqual with EDatabaseError). Setting or clearing the filter
// or the limit, and SetAddOnUpdate, end the rows here (SQLite starts its statement again with
// the parameters last bound). Writes (Add, Delete, Update) go to a peer on the table's primary
// index, made on first use.
//
// States: no rows --Execute--> rows (position p) --GetNext--> p + 1 ... --past the last--> no
// rows.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vdb/CIteratorPeer.h"
#include "vdb/CStoredQuery.h"

namespace KORVAN::VDB {

class CTransaction;

class CStoredQueryPeer : public CIteratorPeer {
 public:
  // On stored-procedure index `index` of the open table, in the transaction or without one.
  CStoredQueryPeer(CTable& table, std::int32_t index, CTransaction* transaction);
  ~CStoredQueryPeer() override;

  // CIteratorPeer.
  CTable& GetTable() const override { return m_table; }
  void SetAddOnUpdate() override;
  bool GetFirst(TRecordBase& record, bool lock) override;
  bool GetLast(TRecordBase& record, bool lock) override;
  bool GetNext(TRecordBase& record, bool lock) override;
  bool GetPrev(TRecordBase& record, bool lock) override;
  bool GetEqual(TRecordBase& record, bool lock, bool orGreater) override;
  bool Execute(TRecordBase& record, std::int32_t parameters) override;
  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount,
                    KeyFilterMode mode) override;
  void ClearKeyFilter() override;
  void SetMaxRecords(std::uint32_t n) override;
  bool GetLessEqual(TRecordBase& record, bool lock) override;
  void Add(TRecordBase& record, bool lock) override;
  void Delete(const TRecordBase& record) override;
  void Update(TRecordBase& record, bool lock, bool fromCache) override;
  void ClearRecord(TRecordBase& record) override;

 private:
  // Reads the next row into the record; false (and no rows) past the last.
  bool ReadNext(TRecordBase& record);
  CIteratorPeer& PrimaryPeer();

  CTable& m_table;
  std::int32_t m_index;
  CTransaction* m_transaction;
  CStoredQuery::Rows m_rows;
  std::size_t m_next = 0;
  std::unique_ptr<CIteratorPeer> m_primary;
};

}  // namespace KORVAN::VDB
