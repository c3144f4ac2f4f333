#pragma once
// CTablePeerNative: the native side of one open table. It keeps one engine B-tree per ordinary
// index (at most six), keeps the table's schema rows in the catalogue (NativeCatalogue.h), drops
// tables, and makes the table's iterator peers and revision-data peers.
//
// B-trees of a table named t (entry layouts in NativeRecordLayout.h):
//
//   INDEX  B-TREE  OPTION BITS (CBTreeTable.h)
//     0    t       0x1 when the table is auto-increment; plus the common bits
//     i>0  t_i     the common bits
//
// Common bits: 0x2 when the index allows duplicates, 0x10 when Open's keep-supplied-ids is set,
// 0x8 when Open's unlogged is set (a revision-data table: adds are not recorded as table
// operations, Drop leaves it alone, the table directory keeps the bit for the database dump).
// B-trees are made for the indexes before the first stored-procedure index or the end marker.
// A view (its indexes are all stored procedures) gets none and no catalogue rows; its iterator
// peers run the procedures and refuse writes with EDatabaseError; Drop leaves it alone.
//
// States: closed --Open--> open --Close / Drop--> closed. Open on an open peer answers false.
//
// Invariants:
//   1. Open: m_btreeCount is between 0 (a view) and kMaxBTrees and m_btrees[0..count) are opened.
//   2. Closed: no B-tree object is held.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vdb/CTablePeer.h"
#include "vdb/TableSchema.h"

namespace KORVAN::TDB {
class CBTreeTable;
class CDatabase;
class CTransaction;
}  // namespace KORVAN::TDB

namespace KORVAN::VDB {

class CDatabaseNative;

class CTablePeerNative : public CTablePeer {
 public:
  static constexpr std::int32_t kMaxBTrees = 6;
  // A B-tree name holds at most this many characters.
  static constexpr std::size_t kMaxBTreeName = 31;

  CTablePeerNative(CDatabaseNative& database, CTable& table);
  ~CTablePeerNative() override;

  // CTablePeer.
  bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
            bool unlogged) override;
  void Close() override;
  void Drop(CTransaction* transaction) override;
  bool Exists(CTransaction* transaction, std::string_view name) override;
  void SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) override;
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override;
  std::string GetName() const override;
  std::string GetTableName() const override;
  std::string GetSchemaPrefix() const override;
  std::string GetFieldName(std::int32_t field) const override;
  void SetCacheMode(std::uint32_t flags) override;
  CTable& GetTable() const override;
  bool IsCacheCurrent() const override;
  bool HasFragments() const override;
  void CheckFragments(IIntegReport& report, CTransaction* transaction) override;
  void CollectFragments(CTransaction* transaction) override;
  void FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                        std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                        std::uint32_t destinationFileId, std::uint32_t destinationStreamId,
                        std::uint32_t destinationRevision) override;

  // Revision-data peers.
  CBinReadPeer* CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                  std::uint32_t streamId, std::uint32_t revision) override;
  CBinWritePeer* CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                    std::uint32_t streamId, std::uint32_t revision) override;

  // For the iterator peers.
  bool IsOpen() const { return m_open; }
  std::int32_t GetBTreeCount() const { return m_btreeCount; }
  TDB::CBTreeTable& GetBTree(std::int32_t index) const;
  TDB::CDatabase& GetEngine() const;
  const TFieldEntry* GetFields() const { return m_fields; }
  const TIndexEntry* GetIndexes() const { return m_indexes; }
  std::int32_t GetFieldCount() const { return m_fieldCount; }
  // The table id: the root page of the primary B-tree.
  std::uint32_t GetTableId() const;

  // The engine transaction behind a handle; null for none or a handle without a peer.
  static TDB::CTransaction* EngineTransaction(CTransaction* transaction);

 private:
  // Asserts the invariants above (debug builds).
  void CheckInvariants() const;

  CDatabaseNative& m_database;
  CTable& m_table;
  const TFieldEntry* m_fields = nullptr;
  const TIndexEntry* m_indexes = nullptr;
  std::array<std::unique_ptr<TDB::CBTreeTable>, kMaxBTrees> m_btrees;
  std::int32_t m_btreeCount = 0;
  std::int32_t m_fieldCount = 0;
  bool m_open = false;
};

}  // namespace KORVAN::VDB
