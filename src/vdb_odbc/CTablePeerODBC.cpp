#include "vdb_odbc/CTablePeerODBC.h"

#include <algorithm>

#include "vcm/CCriticalSectionGuard.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/TRecordBase.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CIteratorPeerODBC.h"

namespace KORVAN::VDB {

namespace {

constexpr std::uint32_t kCacheWholeTable = 0x2;

// MySQL tables compare and order their texts byte by byte in UTF-8, whatever the server's
// default collation.
constexpr const char kMySQLTableOptions[] = " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

CTransactionPeer* CacheOwnerOf(CTransaction* transaction) {
  return transaction != nullptr ? transaction->GetPeer() : nullptr;
}

}  // namespace

CTablePeerODBC::CTablePeerODBC(CDatabaseODBC& database, CTable& table)
    : CSQLGenerator(database.GetDialect()), m_database(database), m_table(table) {}

CTablePeerODBC::~CTablePeerODBC() {
  try {
    Close();
  } catch (const EBaseException&) {
    // Close has released everything even so; only the write-back of cached changes failed,
    // and the transaction that held them rolls back.
  }
}

std::string CTablePeerODBC::Qualified(const std::string& name) const {
  if (GetDialect() == SqlDialect::MySQL || m_database.GetSchema().empty()) return name;
  return m_database.GetSchema() + "." + name;
}

std::vector<std::string> CTablePeerODBC::BuildCreateStatements(const std::string& name) {
  std::vector<std::string> statements(1);
  std::vector<std::string> indexes;
  statements[0] = BuildCreateTable(m_table, Qualified(name), name, indexes);
  if (GetDialect() == SqlDialect::MySQL) statements[0] += kMySQLTableOptions;
  statements.insert(statements.end(), indexes.begin(), indexes.end());
  return statements;
}

bool CTablePeerODBC::Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                          bool unlogged) {
  if (m_open || unlogged) return false;
  const std::string base = name.empty() ? std::string(m_table.GetDescriptor().Name) : std::string(name);
  m_name = m_database.GetPrefix() + base;
  // Refuses a name outside the allowed set before anything is made.
  QuoteName(Qualified(m_name));
  if (!m_table.GetDescriptor().IsView && !m_database.DoesTableExist(transaction, m_name)) {
    OdbcHandle connection = m_database.GetHandle(transaction);
    for (const std::string& statement : BuildCreateStatements(m_name)) {
      CODBCStatement create;
      create.ExecuteDirect(&m_table, connection, statement);
    }
  }
  m_keepIdentities = keepSuppliedIds;
  m_open = true;
  return true;
}

void CTablePeerODBC::Close() {
  if (!m_open) return;
  m_open = false;
  try {
    m_database.ReleaseTableCache(*this);
  } catch (const EBaseException&) {
    m_database.RemoveTableStatistics(*this);
    m_database.DropCachedStatements(this);
    throw;
  }
  m_database.RemoveTableStatistics(*this);
  m_database.DropCachedStatements(this);
}

void CTablePeerODBC::Drop(CTransaction* transaction) {
  if (m_open) {
    m_database.DropCachedStatements(this);
    m_database.RemoveTableStatistics(*this);
  }
  CODBCStatement drop;
  drop.ExecuteDirect(&m_table, m_database.GetHandle(transaction),
                     "DROP TABLE " + QuoteName(Qualified(m_name)));
  m_open = false;
}

bool CTablePeerODBC::Exists(CTransaction* transaction, std::string_view name) {
  const std::string base = name.empty() ? std::string(m_table.GetDescriptor().Name) : std::string(name);
  return m_database.DoesTableExist(transaction, m_database.GetPrefix() + base);
}

void CTablePeerODBC::SetNextAutoIncValue(CTransaction* /*transaction*/, std::uint32_t /*value*/) {}

CIteratorPeer* CTablePeerODBC::CreateIteratorPeer(std::int32_t index, CTransaction* transaction) {
  return new CIteratorPeerODBC(*this, index, transaction, m_keepIdentities);
}

CBinReadPeer* CTablePeerODBC::CreateBinReadPeer(CTransaction* /*transaction*/,
                                                std::uint32_t /*fileId*/,
                                                std::uint32_t /*streamId*/,
                                                std::uint32_t /*revision*/) {
  return nullptr;
}

CBinWritePeer* CTablePeerODBC::CreateBinWritePeer(CTransaction* /*transaction*/,
                                                  std::uint32_t /*fileId*/,
                                                  std::uint32_t /*streamId*/,
                                                  std::uint32_t /*revision*/) {
  return nullptr;
}

std::string CTablePeerODBC::GetName() const { return Qualified(m_name); }
std::string CTablePeerODBC::GetTableName() const { return m_name; }
std::string CTablePeerODBC::GetSchemaPrefix() const {
  return GetDialect() == SqlDialect::SQLServer ? m_database.GetSchema() + "." : std::string();
}
std::string CTablePeerODBC::GetFieldName(std::int32_t field) const {
  return m_table.GetFields()[field].Name;
}
CTable& CTablePeerODBC::GetTable() const { return m_table; }
bool CTablePeerODBC::HasFragments() const { return false; }
void CTablePeerODBC::CheckFragments(IIntegReport& /*report*/, CTransaction* /*transaction*/) {}
void CTablePeerODBC::CollectFragments(CTransaction* /*transaction*/) {}
void CTablePeerODBC::FastCopyRevision(CTransaction* /*transaction*/, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

// ---- record cache -------------------------------------------------------------------------------

void CTablePeerODBC::SetCacheMode(std::uint32_t flags) {
  const std::int32_t keyFields = CDatabaseAbstractCached::CacheKeyFieldCount(m_table, flags);
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheFlags = flags;
  m_cacheKeyFields = keyFields;
  m_cacheLoadRequested = (flags & kCacheWholeTable) != 0;
  m_cacheComplete = false;
}

bool CTablePeerODBC::NeedsCacheLoad() {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  if (m_cacheKeyFields == 0 || !m_cacheLoadRequested) return false;
  m_cacheLoadRequested = false;
  return true;
}

void CTablePeerODBC::SetCacheComplete(bool complete) {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  m_cacheComplete = (m_cacheFlags & kCacheWholeTable) != 0 && complete;
}

bool CTablePeerODBC::IsCacheCurrent() const {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheComplete;
}

std::int32_t CTablePeerODBC::CacheKeyFields() const {
  VCM::CCriticalSectionGuard guard(m_cacheStateLock);
  return m_cacheKeyFields;
}

CacheAnswer CTablePeerODBC::FindCachedRecord(CTransaction* transaction, TRecordBase& record,
                                             bool dirtyOnly) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return CacheAnswer::None;
  const CacheKey key = CDatabaseAbstractCached::MakeCacheKey(m_table, record, keyFields);
  CTransactionPeer* owner = CacheOwnerOf(transaction);
  // Pool lock before the record-cache lock: a lookup may age the table and write a
  // transaction's records back through this database's statements.
  VCM::CCriticalSectionGuard pool(m_database.GetPoolLock());
  return m_database.FindCachedRecordByKey(owner, *this, key, keyFields, record, dirtyOnly);
}

void CTablePeerODBC::StoreInCache(CTransaction* transaction, const TRecordBase& keyRecord,
                                  const TRecordBase* stored, bool dirty) {
  const std::int32_t keyFields = CacheKeyFields();
  if (keyFields == 0) return;
  const CacheKey key = CDatabaseAbstractCached::MakeCacheKey(m_table, keyRecord, keyFields);
  VCM::CCriticalSectionGuard pool(m_database.GetPoolLock());
  m_database.CacheRecord(CacheOwnerOf(transaction), *this,
                         std::span(key).first(static_cast<std::size_t>(keyFields)), stored, dirty);
}

void CTablePeerODBC::CacheRecord(CTransaction* transaction, const TRecordBase& record,
                                 bool dirty) {
  StoreInCache(transaction, record, &record, dirty);
}

void CTablePeerODBC::RemoveCachedRecord(CTransaction* transaction, const TRecordBase& record) {
  StoreInCache(transaction, record, kAbsentRecord, false);
}

}  // namespace KORVAN::VDB
