#pragma once
// CTablePeerODBC: the ODBC side of one open record table, as far as the iterator and
// transaction peers need it: the table's names, a missing table created with its indexes,
// dropping, and the table's record cache. Schema synchronisation (adding columns, the
// catalogue rows), stored procedures and revision-data tables come with the full table peer;
// until then Open refuses a revision-data table and an existing table is taken as it stands.
//
// Names: GetTableName is the prefix followed by the descriptor's (or the given) name; GetName,
// which statements address, is that name qualified with the schema, except on MySQL, where the
// connection's database is the schema and a dotted name would be read as one identifier.
//
// The record cache of the table (SetCacheMode) is kept in the database's shared cache: a
// primary key of one to three 32-bit fields keys it.

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CArray.h"
#include "vcm/CCriticalSection.h"
#include "vdb/CRecordCache.h"
#include "vdb/CSQLGenerator.h"
#include "vdb/CTablePeer.h"

namespace KORVAN::VDB {

class CDatabaseODBC;
class CTransactionPeer;
class TRecordBase;

class CTablePeerODBC : public CTablePeer, public CSQLGenerator {
 public:
  CTablePeerODBC(CDatabaseODBC& database, CTable& table);
  ~CTablePeerODBC() override;

  // CTablePeer.
  bool Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
            bool unlogged) override;
  void Close() override;
  void Drop(CTransaction* transaction) override;
  bool Exists(CTransaction* transaction, std::string_view name) override;
  void SetNextAutoIncValue(CTransaction* transaction, std::uint32_t value) override;
  CIteratorPeer* CreateIteratorPeer(std::int32_t index, CTransaction* transaction) override;
  // Revision-data tables are not opened by this peer: both answer null.
  CBinReadPeer* CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                  std::uint32_t streamId, std::uint32_t revision) override;
  CBinWritePeer* CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                    std::uint32_t streamId, std::uint32_t revision) override;
  std::string GetName() const override;
  std::string GetTableName() const override;
  std::string GetSchemaPrefix() const override;  // "schema." on SQL Server, else empty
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

  // Record cache of the table, for the iterator peers (owner: the transaction's peer, or the
  // shared cache without a transaction).
  bool NeedsCacheLoad();
  void SetCacheComplete(bool complete);
  CacheAnswer FindCachedRecord(CTransaction* transaction, TRecordBase& record, bool dirtyOnly);
  void CacheRecord(CTransaction* transaction, const TRecordBase& record, bool dirty);
  void RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record);
  std::int32_t GetCacheKeyFields() const { return m_cacheKeyFields; }

  CDatabaseODBC& GetDatabase() const { return m_database; }
  bool GetKeepIdentities() const { return m_keepIdentities; }
  // The CREATE TABLE and CREATE INDEX texts of the table under the name (tests read them).
  std::vector<std::string> BuildCreateStatements(const std::string& name);

 private:
  std::string Qualified(const std::string& name) const;
  std::int32_t CacheKeyFields() const;
  void StoreInCache(CTransaction* transaction, const TRecordBase& keyRecord,
                    const TRecordBase* stored, bool dirty);

  CDatabaseODBC& m_database;
  CTable& m_table;
  std::string m_name;  // prefixed
  std::int32_t m_cacheKeyFields = 0;
  std::uint32_t m_cacheFlags = 0;
  bool m_cacheLoadRequested = false;
  bool m_cacheComplete = false;
  bool m_open = false;
  bool m_keepIdentities = false;
  mutable VCM::CCriticalSection m_cacheStateLock;
};

}  // namespace KORVAN::VDB
