#pragma once
// CTable: the base of every table class. A table class answers the three constant lists of its
// table (descriptor, fields, indexes; see TableSchema.h) and adds nothing else to this frame.
// The table opens in its database by making the back end's table peer, which it owns.
//
// States:  closed (no peer) --Open--> open (peer) --Close / destruction--> closed
// A table object is made with its database by its owner, opened once the database is open, and
// may be opened again after Close. Its lists are constants shared by all instances.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vdb/CIterator.h"
#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

class CDatabase;
class CTablePeer;
class CTransaction;

class CTable {
 public:
  explicit CTable(CDatabase& database);
  CTable(const CTable&) = delete;
  CTable& operator=(const CTable&) = delete;
  // Deletes the table peer, if any.
  virtual ~CTable();

  virtual const TTableDescriptor& GetDescriptor() const = 0;
  virtual const TFieldEntry* GetFields() const = 0;
  virtual const TIndexEntry* GetIndexes() const = 0;

  // Opens the table under `name` (empty: the descriptor's name) by asking the database for a
  // table peer and opening it with the transaction (needed where the back end creates or
  // changes tables) and the keep-supplied-ids flag. True on success; on failure the table stays
  // closed. An open table is left as it is and answers true. The peer's exceptions pass through,
  // the peer deleted.
  bool Open(std::string_view name = {}, CTransaction* transaction = nullptr,
            bool keepSuppliedIds = false);
  // Deletes the table peer; the table can be opened again.
  void Close();

  // An iterator handle on index 3 in the transaction (or none); what index 3 orders by is the
  // table's own (for the change table StreamID, RefNo: a stream's changes in order). A table
  // without a peer gives a handle without a peer, on which reads find nothing.
  CIterator OpenIterator3(CTransaction* transaction = nullptr);

  bool IsOpen() const { return m_peer != nullptr; }
  CTablePeer* GetPeer() const { return m_peer.get(); }
  CDatabase& GetDatabase() const { return m_database; }

  // The peer's name for the table; empty while closed.
  std::string GetName() const;
  // The peer's catalogue name and procedure-name prefix; empty while closed.
  std::string GetTableName() const;
  std::string GetSchemaPrefix() const;

  // The in-record size of field `field`'s member (GetFieldTypeSize of its type); 0 for a number
  // outside the field list.
  std::uint32_t GetFieldSize(std::int32_t field) const;

  // Counted by Open: the indexes before the first stored-procedure index (iterators open on
  // index numbers 0 to count - 1), and the fields.
  std::int32_t GetIndexCount() const { return m_indexCount; }
  std::int32_t GetFieldCount() const { return m_fieldCount; }

 protected:
  // Open with the unlogged flag: the revision-data tables open their peers with it set, which
  // gives them the back end's revision-data form.
  bool OpenPeer(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                bool unlogged);

 private:
  CDatabase& m_database;
  std::unique_ptr<CTablePeer> m_peer;
  std::int32_t m_indexCount = 0;
  std::int32_t m_fieldCount = 0;
};

}  // namespace KORVAN::VDB
