/*
 * Reads one table for a database dump through three ODBC statements, one for each Query value. The
 * base class supplies the queries and calls back here; Statement picks the statement, which is
 * then prepared, fetched and read column by column. Columns count from 0 here and from 1 in ODBC,
 * so the reads add one. A read works on the row of the last successful Fetch of the same
 * statement. Binary columns are handed on as views into that statement's own buffer.
 */
#include "vdb_odbc/CTableExportPeerODBC.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>

#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/MessageHeader.h"
#include "vdb/CTable.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

using ODBC::kHeaderSize;
using ODBC::Succeeded;
using ODBC::Trace;

}  // namespace

CTableExportPeerODBC::CTableExportPeerODBC(CDatabaseODBC& database, const std::string& tableName,
                                           bool binary, const CArray<TSchemaField>& fields,
                                           const CArray<std::uint16_t>& keyFields,
                                           bool usesAutoInc, std::uint32_t highestKey)
    : CTableExportPeerSQL(database, database, tableName, database.QualifiedName(tableName), binary,
                          fields, keyFields, usesAutoInc, highestKey,
                          {ODBCMessages::kInvalidHashSize, ODBCMessages::kInvalidIdentitySize,
                           ODBCMessages::kInvalidSHA256Size}),
      m_database(database) {
  // Only the record query gets the long limit of 1800 seconds; the two fragment statements keep
  // the default of 30.
  m_rowQuery.SetQueryTimeout(kRowQueryTimeoutSeconds);
}

CTableExportPeerODBC::~CTableExportPeerODBC() = default;

CODBCStatement& CTableExportPeerODBC::Statement(Query query) {
  switch (query) {
    case Query::Rows: return m_rowQuery;
    case Query::FragmentRows: return m_fragmentRowQuery;
    case Query::Fragments: break;
  }
  // Fragments leaves the switch to reach this return, so a Query value added without its own case
  // would silently use the fragment statement.
  return m_fragmentQuery;
}

bool CTableExportPeerODBC::IsPrepared(Query query) const {
  // The cast only lets the non-const Statement be shared. The answer turns false again after a
  // failed prepare, execution or fetch, since the statement frees its handle then.
  return const_cast<CTableExportPeerODBC*>(this)->Statement(query).HasHandle();
}

void CTableExportPeerODBC::Prepare(Query query, const CTable* table, const std::string& sql) {
  Statement(query).Prepare(table, m_database.GetConnection(), true, sql);
}

bool CTableExportPeerODBC::Fetch(Query query) { return Statement(query).Fetch(); }

void CTableExportPeerODBC::FailRead(CODBCStatement& statement, std::int32_t result, int line) {
  // The handle must still be held here, because the trace line and the diagnostic text both come
  // from it.
  Trace().Printf(ODBCMessages::kTraceGetData, TraceThreadId(), statement.GetHandle(),
                 static_cast<int>(result), line);
  throw EDatabaseError(statement.GetTable(),
                       GetODBCErrorText(ODBCMessages::kLabelGetData, SQL_HANDLE_STMT,
                                        statement.GetHandle()));
}

std::int64_t CTableExportPeerODBC::ColumnInt(Query query, int column) {
  CODBCStatement& statement = Statement(query);
  // The driver delivers 32 signed bits, widened with their sign: a stored -1 comes back as -1, and
  // a caller that wants the unsigned form has to cast it.
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  const SQLRETURN result = SQLGetData(statement.GetHandle(), static_cast<SQLUSMALLINT>(column + 1),
                                      SQL_C_SLONG, &value, sizeof value, &indicator);
  if (!Succeeded(result)) FailRead(statement, result, __LINE__);
  return indicator == SQL_NULL_DATA ? 0 : value;
}

std::string CTableExportPeerODBC::ColumnText(Query query, int column) {
  return Statement(query).GetText(column + 1);
}

// The view points into the statement's long-data buffer, so it must be used before the next long
// read on the same statement. False means NULL, while an empty value answers true.
bool CTableExportPeerODBC::ColumnBytes(Query query, int column,
                                       std::span<const std::uint8_t>& bytes) {
  CODBCStatement& statement = Statement(query);
  bool isNull = false;
  const std::int32_t result = statement.GetLongData(column + 1, SQL_C_BINARY, &isNull);
  // SQL_NO_DATA is the success answer of GetLongData: the value has arrived whole or is NULL. Any
  // other code is a failure.
  if (result != SQL_NO_DATA) FailRead(statement, result, __LINE__);
  bytes = statement.GetLongDataBuffer();
  return !isNull;
}

bool CTableExportPeerODBC::LoadEncoded(int column, VCM::CBuffer& buffer) {
  std::span<const std::uint8_t> bytes;
  // NULL returns before the allocation, so the caller's buffer stays as it was.
  if (!ColumnBytes(Query::Rows, column, bytes)) return false;
  // The column holds the value without the message header the readers expect.
  std::uint8_t* data = buffer.Allocate(kHeaderSize + static_cast<std::int32_t>(bytes.size()));
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data + kHeaderSize, bytes.data(), bytes.size());
  return true;
}

wxDateTime CTableExportPeerODBC::ColumnTimestamp(int column) {
  SQL_TIMESTAMP_STRUCT value{};
  SQLLEN indicator = 0;
  const SQLRETURN result =
      SQLGetData(m_rowQuery.GetHandle(), static_cast<SQLUSMALLINT>(column + 1),
                 SQL_C_TYPE_TIMESTAMP, &value, sizeof value, &indicator);
  if (!Succeeded(result)) FailRead(m_rowQuery, result, __LINE__);
  wxDateTime date;
  if (indicator == SQL_NULL_DATA) {
    VCM::SetInvalidDateTime(date);
    return date;
  }
  // ODBC counts the fraction in nanoseconds: 250000000 / 1000000 gives 250 milliseconds, and
  // anything finer is cut off.
  return VCM::MakeDateTimeUTC(value.year, value.month, value.day, value.hour, value.minute,
                              value.second, static_cast<int>(value.fraction / 1000000u));
}

bool CTableExportPeerODBC::GetNextFragment(VCM::CSHA256Hash::Digest& hash,
                                           VCM::CByteBuffer& data, std::uint16_t& type,
                                           std::int32_t& referenceCount) {
  CTablePeer* peer = BinaryPeer();
  // A table without a binary peer gives the same answer as the end of the fragments.
  if (peer == nullptr) return false;
  // Prepared on the first call only; later calls go on fetching from the open cursor, one fragment
  // per call.
  if (!m_fragmentQuery.HasHandle()) {
    m_fragmentQuery.Prepare(&peer->GetTable(), m_database.GetConnection(), true,
                            "SELECT " + Quote("sha256") + "," + Quote("data") + "," +
                                Quote("type") + "," + Quote("refs") + " FROM " +
                                Quote(peer->GetName() + "_frags") + " ORDER BY " +
                                Quote("sha256"));
  }
  if (!m_fragmentQuery.Fetch()) return false;
  // The columns are read in the order of the SELECT list, because many drivers allow SQLGetData
  // only in ascending column order.
  ReadHash(Query::Fragments, 0, hash);
  std::span<const std::uint8_t> bytes;
  ColumnBytes(Query::Fragments, 1, bytes);
  data.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // The cast restores an unsigned type from its signed column form: -25536 becomes 40000 again.
  type = static_cast<std::uint16_t>(ColumnInt(Query::Fragments, 2));
  referenceCount = static_cast<std::int32_t>(ColumnInt(Query::Fragments, 3));
  return true;
}

}  // namespace KORVAN::VDB
