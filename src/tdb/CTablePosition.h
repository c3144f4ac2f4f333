#pragma once
// CTablePosition: a cursor on a native table: the table, the transaction it works in (none for
// reads outside a transaction) and the handle on the leaf of the current record. It is the
// requester of every page its table fetches for it: page locks taken through it count as the
// position's holds. Destroying a position releases its page.

#include <string>

#include "tdb/CPageRef.h"
#include "tdb/ITransaction.h"

namespace KORVAN::TDB {

class CBTreeTable;
class CTransaction;

class CTablePosition final : public IPageRequester {
 public:
  CTablePosition(CBTreeTable& table, CTransaction* transaction);
  ~CTablePosition() override = default;
  CTablePosition(const CTablePosition&) = delete;
  CTablePosition& operator=(const CTablePosition&) = delete;

  ITransaction* GetTransaction() const override;
  const std::string& GetTableName() const override;
  CTransaction* GetNativeTransaction() const { return m_transaction; }
  CBTreeTable& GetTable() const { return m_table; }

  CPageRef page;

 private:
  CBTreeTable& m_table;
  CTransaction* m_transaction;
};

}  // namespace KORVAN::TDB
