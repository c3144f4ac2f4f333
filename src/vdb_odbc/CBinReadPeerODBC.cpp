#include "vdb_odbc/CBinReadPeerODBC.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vcm/CTrace.h"
#include "vcm/TextUtils.h"
#include "vdb/CTableStatistics.h"
#include "vdb/RevisionFragments.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

// Result columns (from 1).
constexpr std::int32_t kHashColumn = 1;
constexpr std::int32_t kDataColumn = 2;
constexpr std::int32_t kTypeColumn = 3;
constexpr std::int32_t kFragmentColumn = 4;
constexpr std::int32_t kRefsColumn = 5;  // plain SQL only
constexpr std::int32_t kLegacyDataColumn = 1;

}  // namespace

CBinReadPeerODBC::CBinReadPeerODBC(CTablePeerODBC& table, CTransaction* transaction,
                                   std::uint32_t fileId, std::uint32_t streamId,
                                   std::uint32_t revision)
    : CBinPeerContextODBC(table, transaction, fileId, streamId, revision) {
  bool prepared = false;
  try {
    prepared = Acquire(m_statement, kCacheQuery, m_store.BuildReadQuery(), true);
  } catch (const EConnectionLost&) {
    // Outside a transaction the query is made on a new connection.
    if (m_transaction != nullptr) throw;
    prepared = Acquire(m_statement, kCacheQuery, m_store.BuildReadQuery(), true);
  }
  Count(prepared ? kStatGetEqualPrepares : kStatGetEqualReads);
  BindTriple(m_statement);
  m_mayRetry = m_transaction == nullptr;
}

bool CBinReadPeerODBC::FetchStatement() {
  try {
    const bool found = m_statement.Fetch();
    m_mayRetry = false;
    return found;
  } catch (const EConnectionLost&) {
    // Before the first row a read outside a transaction has delivered and written nothing: the
    // query runs once more, on a new connection.
    if (!m_mayRetry) throw;
    m_mayRetry = false;
    Acquire(m_statement, kCacheQuery, m_store.BuildReadQuery(), true);
    BindTriple(m_statement);
    return m_statement.Fetch();
  }
}

CBinReadPeerODBC::~CBinReadPeerODBC() { Return(m_statement, kCacheQuery); }

bool CBinReadPeerODBC::ExecuteQuery() {
  m_stopwatch.Restart();
  m_rowFetched = FetchStatement();
  m_ended = !m_rowFetched;
  Count(kStatGetEqualReads);
  if (m_rowFetched) Count(kStatGetEqualRows);
  Count(kStatGetEqualTime, Elapsed());
  return m_rowFetched;
}

std::uint32_t CBinReadPeerODBC::Read(void* buffer, std::uint32_t maximum) {
  // An empty fragment delivers nothing; only the end of the rows ends the data.
  while (m_decodedOffset >= m_decoded.GetLength() && !m_ended) {
    m_stopwatch.Restart();
    if (!FetchRow()) {
      EmptyDecoded();
      break;
    }
    DecodeRow();
  }
  const std::uint32_t n = std::min(m_decoded.GetLength() - m_decodedOffset, maximum);
  if (n > 0) std::memcpy(buffer, m_decoded.GetData() + m_decodedOffset, n);
  m_decodedOffset += n;
  return n;
}

void CBinReadPeerODBC::Rewind() {
  // The next fetch runs the query again with the bound values.
  m_statement.Close();
  EmptyDecoded();
  m_expectedFragment = 0;
  m_rowFetched = false;
  m_ended = false;
  m_mayRetry = m_transaction == nullptr;
}

bool CBinReadPeerODBC::FetchRow() {
  // A row not yet decoded: the first query's, or one whose decoding failed (it fails again
  // rather than being skipped).
  if (m_rowFetched) return true;
  if (!FetchStatement()) {
    m_ended = true;
    return false;
  }
  m_rowFetched = true;
  Count(kStatGetEqualRows);
  Count(kStatGetEqualTime, Elapsed());
  return true;
}

void CBinReadPeerODBC::DecodeRow() {
  try {
    if (m_store.IsLegacyLayout()) {
      GetBinary(kLegacyDataColumn);
      const std::vector<std::uint8_t>& data = m_statement.GetLongDataBuffer();
      m_decoded.SetData(data.data(), static_cast<std::uint32_t>(data.size()));
    } else {
      DecodeFragmentRow();
    }
  } catch (...) {
    // Bytes that failed their checks are never delivered.
    EmptyDecoded();
    throw;
  }
  m_decodedOffset = 0;
  m_rowFetched = false;
}

void CBinReadPeerODBC::DecodeFragmentRow() {
  // Columns are read in their order, as every driver allows.
  GetBinary(kHashColumn);
  const std::vector<std::uint8_t>& column = m_statement.GetLongDataBuffer();
  if (column.size() != RevisionFragments::THash().size()) Fail(ODBCMessages::kInvalidSHA256Size);
  RevisionFragments::THash hash;
  std::copy(column.begin(), column.end(), hash.begin());
  // The stored bytes stay in the long-data buffer until decoded.
  GetBinary(kDataColumn);
  std::int64_t type = 0;
  const bool hasFragment = GetNullableInt(kTypeColumn, type);
  std::int64_t fragment = 0;
  GetNullableInt(kFragmentColumn, fragment);
  std::int64_t refs = 1;
  const bool plainQuery = m_store.GetProcedures().Read.empty();
  if (plainQuery) GetNullableInt(kRefsColumn, refs);

  if (fragment != m_expectedFragment) Fail(ODBCMessages::kFragmentPossiblyMissing);
  if (!hasFragment) Fail(ODBCMessages::kDataFragmentMissing);
  // A fragment without references may be collected at any moment.
  if (plainQuery && refs <= 0) {
    std::string message;
    Fail(VCM::Printf(message, ODBCMessages::kZeroRefFragment,
                     VCM::ToHexString(hash.data(), hash.size())));
  }
  const std::vector<std::uint8_t>& stored = m_statement.GetLongDataBuffer();
  RevisionFragments::Decode(m_table.GetName(), static_cast<std::int32_t>(type),
                            {stored.data(), stored.size()}, hash, m_decoded);
  m_expectedFragment = fragment + 1;
}

bool CBinReadPeerODBC::GetBinary(std::int32_t column) {
  bool isNull = false;
  const std::int32_t result = m_statement.GetLongData(column, SQL_C_BINARY, &isNull);
  if (result != SQL_NO_DATA) {
    VCM::CTrace(VCM::traceDB)
        .Printf(ODBCMessages::kTraceGetData, TraceThreadId(), m_statement.GetHandle(), result,
                __LINE__);
    Fail(GetODBCErrorText(ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement.GetHandle()));
  }
  return !isNull;
}

bool CBinReadPeerODBC::GetNullableInt(std::int32_t column, std::int64_t& value) {
  SQLBIGINT number = 0;
  SQLLEN indicator = 0;
  const SQLRETURN result = SQLGetData(m_statement.GetHandle(), static_cast<SQLUSMALLINT>(column),
                                      SQL_C_SBIGINT, &number, sizeof number, &indicator);
  if (!SQL_SUCCEEDED(result)) {
    VCM::CTrace(VCM::traceDB)
        .Printf(ODBCMessages::kTraceGetData, TraceThreadId(), m_statement.GetHandle(), result,
                __LINE__);
    Fail(GetODBCErrorText(ODBCMessages::kLabelGetData, SQL_HANDLE_STMT, m_statement.GetHandle()));
  }
  if (indicator == SQL_NULL_DATA) return false;
  value = number;
  return true;
}

void CBinReadPeerODBC::EmptyDecoded() {
  // Setting the length to 0 frees a block of kKeepBufferLimit or more, keeps smaller ones.
  static_assert(kKeepBufferLimit == 256 * 1024);
  m_decoded.SetLength(0);
  m_decodedOffset = 0;
}

}  // namespace KORVAN::VDB
