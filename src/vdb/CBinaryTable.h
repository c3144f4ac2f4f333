#pragma once
// CBinaryTable: the table of a revision-data store (full texts, deltas, attachment and
// change-item data). It keeps one byte sequence of any length per key triple (file id, stream
// id, revision; the attachment and change-item stores put their id first and 0 in the other
// two places). The table has no record fields: its data is reached only through the binary
// peers its table peer makes (CTablePeer::CreateBinReadPeer / CreateBinWritePeer).
//
// Static schema: descriptor "binary" (no auto-increment, not a view), no fields, and one
// unique index over field numbers 0 and 1. The stored name is given when the table opens: the
// repository opens "revision", "revdelta", "fwddelta", "issfiledata", "taskfiledata" and
// "shelvefiledata", a repository conversion step "precdata".
//
// The table opens its peer with the unlogged flag set, which gives it the back end's
// revision-data form (native: an unlogged table of page chains; SQL: fragment rows).

#include <string_view>

#include "vdb/CTable.h"

namespace KORVAN::VDB {

class CTransaction;

class CBinaryTable : public CTable {
 public:
  static constexpr const char* kName = "binary";

  // Attached to the database, with no table peer until Open.
  explicit CBinaryTable(CDatabase& database) : CTable(database) {}

  const TTableDescriptor& GetDescriptor() const override;
  const TFieldEntry* GetFields() const override;
  const TIndexEntry* GetIndexes() const override;

  // Opens the table under `name` as CTable::Open does, with the unlogged flag set. True on
  // success; an open table answers true. (Reached through a CTable, Open opens without the
  // flag: callers hold binary tables by their own type.)
  bool Open(std::string_view name = {}, CTransaction* transaction = nullptr,
            bool keepSuppliedIds = false) {
    return OpenPeer(name, transaction, keepSuppliedIds, true);
  }
};

}  // namespace KORVAN::VDB
