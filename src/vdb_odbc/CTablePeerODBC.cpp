#include "vdb_odbc/CTablePeerODBC.h"

#include <algorithm>

#include "vcm/CCriticalSectionGuard.h"
#include "vcm/TextUtils.h"
#include "vdb/Messages.h"
#include "vcm/Utf8.h"
#include "vdb/CTable.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/TRecordBase.h"
#include "vcm/Assert.h"
#include "vdb_odbc/CBinReadPeerODBC.h"
#include "vdb_odbc/CBinWritePeerODBC.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CFragmentStoreODBC.h"
#include "vdb_odbc/CIteratorPeerODBC.h"
#include "vdb_odbc/IndexProcedures.h"

namespace KORVAN::VDB {

namespace {

// MySQL tables compare and order their texts byte by byte in UTF-8, whatever the server's
// default collation.
constexpr const char kMySQLTableOptions[] = " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// ODBC SQL types of a text column (SQL_VARCHAR, SQL_WVARCHAR).
constexpr std::int16_t kSqlVarchar = 12;
constexpr std::int16_t kSqlWideVarchar = -9;

// Drop's catalogue deletes: the quoted schema with its dot, then the table's name.
constexpr const char kDropTableRow[] = "DELETE FROM %skorvan_schema_tables WHERE name='%s'";
constexpr const char kDropIndexRows[] = "DELETE FROM %skorvan_schema_indexes WHERE tbname='%s'";
constexpr const char kDropFieldRows[] = "DELETE FROM %skorvan_schema_fields WHERE tbname='%s'";

}  // namespace

CTablePeerODBC::CTablePeerODBC(CDatabaseODBC& database, CTable& table)
    : CSQLGenerator(database.GetDialect()),
      CCachedTablePeerSQL(database, *this),
      m_database(database),
      m_table(table) {}

CTablePeerODBC::~CTablePeerODBC() {
  try {
    Close();
  } catch (const EBaseException&) {
    // Close has released everything even so; only the write-back of cached changes failed,
    // and the transaction that held them rolls back.
  }
}

std::string CTablePeerODBC::Qualified(const std::string& name) const {
  return m_database.QualifiedName(name);
}

const char* CTablePeerODBC::TableOptions(SqlDialect dialect) {
  return dialect == SqlDialect::MySQL ? kMySQLTableOptions : "";
}

std::vector<std::string> CTablePeerODBC::BuildCreateStatements(const std::string& name) {
  std::vector<std::string> statements(1);
  std::vector<std::string> indexes;
  statements[0] = BuildCreateTable(m_table, Qualified(name), name, indexes);
  statements[0] += TableOptions(GetDialect());
  statements.insert(statements.end(), indexes.begin(), indexes.end());
  return statements;
}

void CTablePeerODBC::TakeName(std::string_view name) {
  const TTableDescriptor& descriptor = m_table.GetDescriptor();
  const std::string base = name.empty() ? std::string(descriptor.Name) : std::string(name);
  const std::string prefix = m_database.GetPrefix();
  const bool prefixed = base.size() >= prefix.size() &&
                        VCM::CompareNoCase(std::string_view(base).substr(0, prefix.size()),
                                           prefix) == 0;
  m_name = prefixed ? base : prefix + base;
  // The name goes into statement texts and the catalogue's string literals: building a
  // catalogue statement refuses any name outside the generator's allowed set before anything
  // is made.
  BuildSelectSchemaTable(m_name, m_database.GetSchema());
}

bool CTablePeerODBC::Open(std::string_view name, CTransaction* transaction, bool keepSuppliedIds,
                          bool unlogged) {
  if (m_open) return false;
  const TTableDescriptor& descriptor = m_table.GetDescriptor();
  TakeName(name);
  m_columnNames.RemoveAll();
  if (unlogged) {
    auto fragments = std::make_unique<CFragmentStoreODBC>(*this);
    fragments->Open(transaction);
    m_fragments = std::move(fragments);
    OdbcHandle connection = m_database.GetHandle(transaction);
    if (!m_database.IsReadOnly() && !IsCatalogueCurrent(connection)) WriteCatalogue(connection);
  } else if (descriptor.IsView) {
    m_fragments.reset();
    const TFieldEntry* fields = m_table.GetFields();
    for (std::int32_t field = 0; field < CountFields(fields); ++field) {
      m_columnNames.Add(fields[field].Name);
    }
  } else {
    m_fragments.reset();
    OdbcHandle connection = m_database.GetHandle(transaction);
    if (m_database.DoesTableExist(transaction, m_name)) {
      SynchroniseColumns(transaction, connection);
    } else {
      if (m_database.IsReadOnly()) FailMissing(m_name);
      CreateTable(connection);
    }
    if (!m_database.IsReadOnly() && !IsCatalogueCurrent(connection)) WriteCatalogue(connection);
  }
  // Every table and view, binary ones too; on SQL Server only (see IndexProcedures.h). A
  // read-only database is read through what it holds.
  if (GetDialect() == SqlDialect::SQLServer && !m_database.IsReadOnly()) {
    CreateIndexProcedures(m_database.GetHandle(transaction));
  }
  m_keepIdentities = keepSuppliedIds;
  m_open = true;
  return true;
}

void CTablePeerODBC::SynchroniseColumns(CTransaction* transaction, OdbcHandle connection) {
  // Columns are matched to fields by position alone; every field past the last column is
  // added. An added column is never the auto-increment key: that is the table's first column.
  const std::vector<CDatabaseODBC::TColumnInfo> columns =
      m_database.ReadColumns(transaction, &m_table, m_name);
  const TFieldEntry* fields = m_table.GetFields();
  const std::int32_t fieldCount = CountFields(fields);
  const bool sqlServer = GetDialect() == SqlDialect::SQLServer;
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  std::vector<std::int32_t> missing;
  std::vector<std::int32_t> narrow;
  for (std::int32_t field = 0; field < fieldCount; ++field) {
    if (static_cast<std::size_t>(field) >= columns.size()) {
      missing.push_back(field);
      m_columnNames.Add(fields[field].Name);
      continue;
    }
    const CDatabaseODBC::TColumnInfo& column = columns[static_cast<std::size_t>(field)];
    m_columnNames.Add(column.Name);
    const std::int32_t maxLength = static_cast<std::int32_t>((fields[field].Options >> 16) & 0xFF);
    const bool tooShort = maxLength != 0 && maxLength > column.Size;
    if (column.DataType == kSqlVarchar || column.DataType == kSqlWideVarchar) {
      if (tooShort || (sqlServer && VCM::CompareNoCase(column.TypeName, "NVARCHAR") != 0)) {
        narrow.push_back(field);
      }
    } else if (mySql && !HasMySQLLongType(column.TypeName, fields[field])) {
      narrow.push_back(field);
    }
  }
  // A read-only database is read as it stands: older column types are read as they are, but a
  // column the schema asks for must be there.
  if (m_database.IsReadOnly()) {
    if (!missing.empty()) FailMissing(m_name, fields[missing.front()].Name);
    return;
  }
  for (const std::int32_t field : missing) {
    CODBCStatement alter;
    alter.ExecuteDirect(&m_table, connection,
                        "ALTER TABLE " + QuoteName(Qualified(m_name)) + " ADD " +
                            BuildColumnDefinition(fields[field].Name, fields[field].Type, false));
  }
  for (const std::int32_t field : narrow) AlterColumn(connection, field);
}

void CTablePeerODBC::FailMissing(const std::string& table, const std::string& column) const {
  std::string text;
  if (column.empty())
    VCM::Printf(text, Messages::kMissingTable, table);
  else
    VCM::Printf(text, Messages::kMissingColumn, column, table);
  throw EDatabaseError(table, text);
}

bool CTablePeerODBC::HasMySQLLongType(const std::string& columnType,
                                      const TFieldEntry& field) const {
  // Long texts and byte buffers are LONGTEXT and LONGBLOB on MySQL; a table made when they were
  // TEXT and BLOB (64 KiB at most) has its column widened.
  const std::string definition = BuildColumnDefinition(field.Name, field.Type, false);
  for (const char* type : {"LONGTEXT", "LONGBLOB"}) {
    if (definition.find(std::string(" ") + type) == std::string::npos) continue;
    return VCM::CompareNoCase(columnType, type) == 0;
  }
  return true;
}

void CTablePeerODBC::AlterColumn(OdbcHandle connection, std::int32_t field) {
  const TIndexEntry* indexes = m_table.GetIndexes();
  const TIndexEntry& key = indexes[0];
  for (std::int32_t k = 0; k < key.FieldCount; ++k) {
    if (key.Fields[k] == field) return;
  }
  const auto covers = [&](const TIndexEntry& entry) {
    for (std::int32_t k = 0; k < entry.FieldCount; ++k) {
      if (entry.Fields[k] == field) return true;
    }
    return false;
  };
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  const std::int32_t indexCount = CountOrdinaryIndexes(indexes);
  const auto indexName = [&](std::int32_t index) {
    return "IX_" + m_name + "_" + std::to_string(index);
  };
  for (std::int32_t index = 1; !mySql && index < indexCount; ++index) {
    if (!covers(indexes[index]) || !IndexExists(connection, indexName(index))) continue;
    CODBCStatement drop;
    drop.ExecuteDirect(&m_table, connection,
                       "DROP INDEX " + QuoteName(indexName(index)) + " ON " +
                           QuoteName(Qualified(m_name)));
  }
  const TFieldEntry& entry = m_table.GetFields()[field];
  CODBCStatement alter;
  alter.ExecuteDirect(&m_table, connection,
                      "ALTER TABLE " + QuoteName(Qualified(m_name)) +
                          (mySql ? " MODIFY COLUMN " : " ALTER COLUMN ") +
                          BuildColumnDefinition(m_columnNames[field], entry.Type, false));
  for (std::int32_t index = 1; !mySql && index < indexCount; ++index) {
    const TIndexEntry& ix = indexes[index];
    if (!covers(ix)) continue;
    std::string text = ix.Duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ";
    text += QuoteName(indexName(index)) + " ON " + QuoteName(Qualified(m_name)) + " (";
    for (std::int32_t k = 0; k < ix.FieldCount; ++k) {
      if (k > 0) text += ",";
      text += QuoteName(m_columnNames[ix.Fields[k]]) + " ";
    }
    text += ");";
    CODBCStatement create;
    create.ExecuteDirect(&m_table, connection, text);
  }
}

bool CTablePeerODBC::IndexExists(OdbcHandle connection, const std::string& name) {
  // The name passed the name check with the table's name it is made of.
  CODBCStatement statement;
  statement.Prepare(&m_table, connection, true,
                    "SELECT [name] FROM sysindexes WHERE [name]='" + name + "'");
  return statement.Fetch();
}

void CTablePeerODBC::CreateIndexProcedures(OdbcHandle connection) {
  const TIndexEntry* indexes = m_table.GetIndexes();
  const std::string prefix = m_database.GetPrefix();
  // The probe is the fragment store's; a store made here only lends it.
  CFragmentStoreODBC probe(*this);
  for (const TIndexEntry* index = indexes; !IsIndexListEnd(*index); ++index) {
    if (!IsStoredProcedureIndex(*index)) continue;
    // The name is the checked table name (or prefix) followed by a suffix of the static schema.
    const std::string name = BuildIndexProcedureName(m_name, prefix, *index);
    if (probe.ProcedureExists(connection, name)) continue;
    CODBCStatement create;
    create.ExecuteDirect(&m_table, connection,
                         BuildIndexProcedureText(m_database.GetSchema(), name, m_table.GetFields(),
                                                 *index, prefix));
  }
}

void CTablePeerODBC::CreateTable(OdbcHandle connection) {
  for (const std::string& statement : BuildCreateStatements(m_name)) {
    CODBCStatement create;
    create.ExecuteDirect(&m_table, connection, statement);
  }
  const TFieldEntry* fields = m_table.GetFields();
  for (std::int32_t field = 0; field < CountFields(fields); ++field) {
    m_columnNames.Add(fields[field].Name);
  }
}

// ---- schema catalogue -------------------------------------------------------------------------

bool CTablePeerODBC::IsCatalogueCurrent(OdbcHandle connection) {
  const std::string schema = m_database.GetSchema();
  const auto firstRow = [&](const std::string& sql, std::int32_t* value) {
    CODBCStatement statement;
    statement.Prepare(&m_table, connection, true, sql);
    if (!statement.Fetch()) return false;
    if (value != nullptr) *value = statement.GetInt(1);
    return true;
  };
  if (!firstRow(BuildSelectSchemaTable(m_name, schema), nullptr)) return false;
  if (m_fragments) return true;  // a binary table has its table row only
  std::int32_t fieldRows = 0;
  std::int32_t indexRows = 0;
  return firstRow(BuildCountSchemaFields(m_name, schema), &fieldRows) &&
         fieldRows == CountFields(m_table.GetFields()) &&
         firstRow(BuildCountSchemaIndexes(m_name, schema), &indexRows) &&
         indexRows == CountOrdinaryIndexes(m_table.GetIndexes());
}

void CTablePeerODBC::WriteCatalogue(OdbcHandle connection) {
  const std::string schema = m_database.GetSchema();
  for (const std::string& sql : {BuildDeleteSchemaTable(m_name, schema),
                                 BuildDeleteSchemaFields(m_name, schema),
                                 BuildDeleteSchemaIndexes(m_name, schema)}) {
    CODBCStatement remove;
    remove.ExecuteDirect(&m_table, connection, sql);
  }

  CODBCStatement insert;
  insert.Prepare(&m_table, connection, false, BuildInsertSchemaTable(schema));
  insert.BindText(1, m_name);
  insert.BindInt(2, m_fragments ? 1 : 0);
  insert.BindInt(3, m_table.GetDescriptor().AutoIncrement ? 1 : 0);
  insert.Execute();
  if (m_fragments) return;

  const TFieldEntry* fields = m_table.GetFields();
  CODBCStatement field;
  field.Prepare(&m_table, connection, false, BuildInsertSchemaField(schema));
  for (std::int32_t i = 0; i < m_columnNames.GetCount(); ++i) {
    field.Close();
    field.BindText(1, m_name);
    field.BindInt(2, static_cast<std::uint8_t>(i));
    field.BindText(3, m_columnNames[i]);
    field.BindInt(4, static_cast<std::uint8_t>(fields[i].Type));
    // All 32 bits, as the SQLite catalogue keeps them: the maximum length (bits 16-23) stays.
    field.BindInt(5, static_cast<std::int32_t>(fields[i].Options));
    field.Execute();
  }

  const TIndexEntry* indexes = m_table.GetIndexes();
  CODBCStatement index;
  index.Prepare(&m_table, connection, false, BuildInsertSchemaIndex(schema));
  for (std::int32_t i = 0; i < CountOrdinaryIndexes(indexes); ++i) {
    const TIndexEntry& entry = indexes[i];
    index.Close();
    index.BindText(1, m_name);
    index.BindInt(2, static_cast<std::uint8_t>(i));
    index.BindInt(3, entry.Duplicates ? 1 : 0);
    index.BindInt(4, static_cast<std::uint8_t>(entry.FieldCount));
    for (std::int32_t k = 0; k < kMaxIndexFields; ++k) index.BindInt(5 + k, entry.Fields[k]);
    index.Execute();
  }
}

// ---- closing and dropping ---------------------------------------------------------------------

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
  OdbcHandle connection = m_database.GetHandle(transaction);
  const std::string schema = m_database.GetSchema();
  // The catalogue rows of exactly this name go: the name was checked on opening, and another
  // table whose name differs only in case keeps its rows.
  const std::string catalogue = QuoteName(schema) + ".";
  const auto rows = [&](const char* format) {
    std::string text;
    return VCM::Printf(text, format, catalogue.c_str(), m_name.c_str());
  };
  for (const std::string& sql : {"DROP TABLE " + QuoteName(Qualified(m_name)),
                                 rows(kDropTableRow), rows(kDropIndexRows), rows(kDropFieldRows)}) {
    CODBCStatement statement;
    statement.ExecuteDirect(&m_table, connection, sql);
  }
  m_open = false;
}

bool CTablePeerODBC::Exists(CTransaction* transaction, std::string_view name) {
  const std::string base = name.empty() ? std::string(m_table.GetDescriptor().Name) : std::string(name);
  const std::string prefix = m_database.GetPrefix();
  // Unlike Open, the prefix test here respects case.
  return m_database.DoesTableExist(transaction,
                                   base.starts_with(prefix) ? base : prefix + base);
}

void CTablePeerODBC::SetNextAutoIncValue(CTransaction* /*transaction*/, std::uint32_t /*value*/) {}

CIteratorPeer* CTablePeerODBC::CreateIteratorPeer(std::int32_t index, CTransaction* transaction) {
  return new CIteratorPeerODBC(*this, index, transaction, m_keepIdentities);
}

CBinReadPeer* CTablePeerODBC::CreateBinReadPeer(CTransaction* transaction, std::uint32_t fileId,
                                                std::uint32_t streamId, std::uint32_t revision) {
  if (!m_fragments) return nullptr;
  auto reader = std::make_unique<CBinReadPeerODBC>(*this, transaction, fileId, streamId, revision);
  return reader->ExecuteQuery() ? reader.release() : nullptr;
}

CBinWritePeer* CTablePeerODBC::CreateBinWritePeer(CTransaction* transaction, std::uint32_t fileId,
                                                  std::uint32_t streamId, std::uint32_t revision) {
  if (!m_fragments) return nullptr;
  return new CBinWritePeerODBC(*this, transaction, fileId, streamId, revision);
}

CFragmentStoreODBC& CTablePeerODBC::GetFragmentStore() const {
  VCM_ASSERT(m_fragments != nullptr);
  return *m_fragments;
}

std::string CTablePeerODBC::GetName() const { return Qualified(m_name); }
std::string CTablePeerODBC::GetTableName() const { return m_name; }
std::string CTablePeerODBC::GetSchemaPrefix() const {
  return GetDialect() == SqlDialect::SQLServer ? m_database.GetSchema() + "." : std::string();
}
std::string CTablePeerODBC::GetFieldName(std::int32_t field) const {
  return m_columnNames[field];
}
CTable& CTablePeerODBC::GetTable() const { return m_table; }
bool CTablePeerODBC::HasFragments() const { return m_fragments && !m_fragments->IsLegacyLayout(); }
void CTablePeerODBC::CheckFragments(IIntegReport& /*report*/, CTransaction* /*transaction*/) {}
void CTablePeerODBC::CollectFragments(CTransaction* transaction) {
  if (m_fragments) m_fragments->Collect(transaction);
}
void CTablePeerODBC::FastCopyRevision(CTransaction* transaction, std::uint32_t sourceFileId,
                                      std::uint32_t sourceStreamId, std::uint32_t sourceRevision,
                                      std::uint32_t destinationFileId,
                                      std::uint32_t destinationStreamId,
                                      std::uint32_t destinationRevision) {
  if (!m_fragments) return;
  m_fragments->FastCopyRevision(transaction, sourceFileId, sourceStreamId, sourceRevision,
                                destinationFileId, destinationStreamId, destinationRevision);
}

// ---- record cache -------------------------------------------------------------------------------

void CTablePeerODBC::SetCacheMode(std::uint32_t flags) { SetCacheState(flags); }

// The database's change counter stays 0: a table loaded whole stays complete until SetCacheMode.
bool CTablePeerODBC::IsCacheCurrent() const { return IsCacheLoadComplete(); }

// A store or lookup may age the table and write a transaction's records back through this
// database's statements, on a connection of the pool.
VCM::CCriticalSection& CTablePeerODBC::GetCacheOuterLock() { return m_database.GetPoolLock(); }

}  // namespace KORVAN::VDB
