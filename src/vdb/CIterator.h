#pragma once
// CIterator: a cursor handle on one index of one table, in a transaction or without one. The
// handle owns the back end's iterator peer; the table and the transaction belong to the caller
// and must outlive the handle's use of them.
//
// States:
//   closed (no table, no peer) --Open on an open table--> open (table, peer)
//   Open on a closed table or none ----------------------> no peer; reads find nothing
//   open --Close / reassignment / destruction-----------> peer deleted
// Assigning another handle copies its table, transaction and index and makes a fresh peer on
// them; the other's position and filter are not copied.
//
// Record operations pass to the peer. Without a peer, reads answer false, the filter and limit
// settings do nothing, and writes (Add, Delete, Update) throw EIteratorError: a write must never
// be dropped silently. Iterators opened in a transaction must not be used after its Commit or
// Abort; Close them before a commit that must not see them.

#include <cstdint>
#include <memory>

#include "vdb/CIteratorPeer.h"

namespace KORVAN::VDB {

class CTable;
class CTransaction;
class TRecordBase;

class CIterator {
 public:
  CIterator();
  // Opens on index `index` of the table (see Open).
  CIterator(CTable* table, std::int32_t index, CTransaction* transaction = nullptr);
  // As assignment to a new handle: same table, transaction and index, a fresh peer.
  CIterator(const CIterator& other);
  CIterator& operator=(const CIterator& other);
  ~CIterator();

  // Deletes any peer, stores the table, transaction and index, and asks the table's peer for an
  // iterator peer. When the table is none or closed the handle has no peer.
  void Open(CTable* table, std::int32_t index, CTransaction* transaction = nullptr);
  // Deletes the peer and forgets the table and transaction. Harmless when already closed.
  void Close();
  // True when the handle has a table and that table is open.
  bool IsOpen() const;

  CIteratorPeer* GetPeer() const { return m_peer.get(); }
  CTable* GetTable() const { return m_table; }
  CTransaction* GetTransaction() const { return m_transaction; }
  std::int32_t GetIndex() const { return m_index; }

  // The peer's operations (CIteratorPeer.h).
  void SetAddOnUpdate();
  bool GetFirst(TRecordBase& record, bool lock = false);
  bool GetLast(TRecordBase& record, bool lock = false);
  bool GetNext(TRecordBase& record, bool lock = false);
  bool GetPrev(TRecordBase& record, bool lock = false);
  bool GetEqual(TRecordBase& record, bool lock = false, bool orGreater = false);
  bool Execute(TRecordBase& record, std::int32_t parameters);
  void SetKeyFilter(const TRecordBase& record, std::int32_t fieldCount, KeyFilterMode mode);
  void ClearKeyFilter();
  void SetMaxRecords(std::uint32_t n);
  bool GetLessEqual(TRecordBase& record, bool lock = false);
  void Add(TRecordBase& record, bool lock = false);
  void Delete(const TRecordBase& record);
  void Update(TRecordBase& record, bool lock = false, bool fromCache = false);
  void ClearRecord(TRecordBase& record);

 private:
  // The peer for a write; throws EIteratorError when there is none.
  CIteratorPeer& WritePeer() const;

  CTable* m_table = nullptr;
  CTransaction* m_transaction = nullptr;
  std::unique_ptr<CIteratorPeer> m_peer;
  std::int32_t m_index = 0;
};

}  // namespace KORVAN::VDB
