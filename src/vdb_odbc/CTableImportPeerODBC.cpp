/*
 * Recreates one table from a dump and fills it, with its statements running on the connection
 * obtained for the given transaction. The constructor drops an old table of that name, then either
 * creates the new one and prepares its insert, or opens a binary table. Ordinary rows go through
 * StartRow, the Bind methods and InsertRow, in that order; binary tables take AddRevisionRow and
 * AddFragment instead. CODBCStatement skips Execute while it counts as executed, so each insert
 * closes its statement before the next one. Bound values live in buffers of this class or of the
 * statement until execution.
 */
#include "vdb_odbc/CTableImportPeerODBC.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>

#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CTrace.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"
#include "vcm/MessageHeader.h"
#include "vcm/Utf8.h"
#include "vdb/CTablePeer.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_odbc/CDatabaseODBC.h"
#include "vdb_odbc/CTablePeerODBC.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

namespace {

using ODBC::kHeaderSize;
using ODBC::kLeastBinarySize;
using ODBC::Succeeded;
using ODBC::Trace;
using ODBC::Wide;

constexpr std::size_t kHashSize = VCM::CSHA256Hash::kDigestSize;
// The place of the data column among the "?" of AddFragment's insert, counted from 1; the column
// list there and this number must change together.
constexpr int kFragmentDataParameter = 2;

}  // namespace

CTableImportPeerODBC::CTableImportPeerODBC(CDatabaseODBC& database, CTransaction* transaction,
                                           const std::string& tableName, bool binary,
                                           const CArray<TSchemaField>& fields,
                                           const CArray<TSchemaIndex>& indexes, bool usesAutoInc)
    : CTableImportPeerSQL(database.GetDialect(), database, transaction, tableName, binary, fields,
                          indexes, usesAutoInc),
      m_database(database),
      m_connection(nullptr) {
  // The name comes from the dump: building a catalogue statement refuses any name outside
  // [A-Za-z0-9_$] before a statement is built from it or anything is changed.
  BuildSelectSchemaTable(GetTableName(), m_database.GetSchema());
  m_connection = m_database.GetHandle(transaction);

  // The old table goes first, together with its catalogue rows, so that the CREATE TABLE below
  // does not meet an existing name.
  DropTableIfPresent(GetTableName(), true);
  if (binary) {
    // The fragment table is dropped without touching catalogue rows; only the main table's name is
    // given to DeleteCatalogueRows.
    DropTableIfPresent(GetTableName() + "_frags", false);
    OpenBinaryTable();
    // No record insert is prepared for a binary table, so StartRow and the Bind methods for
    // records are not set up on this path.
    return;
  }

  // For MySQL the schema is passed as an empty text; the other dialects get the database's schema.
  const bool mySql = GetDialect() == SqlDialect::MySQL;
  std::vector<std::string> indexStatements;
  std::string create =
      BuildCreateTableFromSchema(GetTableName(), Fields(), GetIndexes(), usesAutoInc,
                                 indexStatements, mySql ? std::string() : m_database.GetSchema());
  create += CTablePeerODBC::TableOptions(GetDialect());
  Execute(create);
  // The index statements were filled in while the CREATE TABLE text was built and can run only
  // once the table exists.
  for (const std::string& statement : indexStatements) Execute(statement);
  // SQL Server refuses explicit values for an identity column unless this setting is on, and the
  // dump brings its own numbers. A session can have it on for one table at a time, which is why
  // the destructor switches it off.
  if (usesAutoInc && GetDialect() == SqlDialect::SQLServer) {
    Execute(BuildIdentityInsert(m_database, GetTableName(), true));
    m_identityInsert = true;
  }
  const std::int32_t count = GetFields().GetCount();
  // Sized once for all fields, before anything is bound: ODBC keeps the addresses of the
  // indicators, and growing the vector later would move them.
  m_insertParameters.Buffers.resize(static_cast<std::size_t>(count));
  m_insertParameters.Indicators.assign(static_cast<std::size_t>(count), SQL_NULL_DATA);
  PrepareInsert();
}

CTableImportPeerODBC::~CTableImportPeerODBC() {
  // The flag is set only after the ON statement succeeded, so other dialects and binary tables
  // send nothing here.
  if (!m_identityInsert) return;
  try {
    // Execute can throw, and an exception must not leave a destructor; a failure is therefore
    // traced and dropped.
    Execute(BuildIdentityInsert(m_database, GetTableName(), false));
  } catch (const EBaseException& error) {
    // The connection keeps the setting; the next restore of the table switches it again.
    Trace().Printf("CTableImportPeerODBC: %s\n", error.GetMessageText().c_str());
  }
}

std::string CTableImportPeerODBC::BuildIdentityInsert(const CDatabaseODBC& database,
                                                      const std::string& tableName, bool on) {
  // The name is qualified first and quoted afterwards, the same order DropTableIfPresent uses.
  return "SET IDENTITY_INSERT " + database.QuoteName(database.QualifiedName(tableName)) +
         (on ? " ON" : " OFF");
}

std::string CTableImportPeerODBC::CatalogueSchema() const { return m_database.GetSchema(); }

void CTableImportPeerODBC::Execute(const std::string& sql) {
  // A local statement serves for one text: its destructor frees the handle, also when
  // ExecuteDirect throws.
  CODBCStatement statement;
  statement.ExecuteDirect(nullptr, m_connection, sql);
}

void CTableImportPeerODBC::DropTableIfPresent(const std::string& name, bool withCatalogueRows) {
  // The check is made within the same transaction, and an absent table is no error: neither the
  // table nor its catalogue rows are touched then.
  if (!m_database.DoesTableExist(GetTransaction(), name)) return;
  Execute("DROP TABLE " + QuoteName(m_database.QualifiedName(name)));
  if (withCatalogueRows) m_database.DeleteCatalogueRows(m_connection, name);
}

void CTableImportPeerODBC::PrepareInsert() {
  // The parameters follow the order of GetFields, so field index i is bound as parameter i + 1.
  // BindString relies on this to find the type of a field.
  m_insert.Prepare(nullptr, m_connection, false,
                   BuildImportInsert(m_database.QualifiedName(GetTableName()), GetFields()));
}

// ---- catalogue ----------------------------------------------------------------------------

void CTableImportPeerODBC::ExecuteCatalogue(const std::string& sql) { Execute(sql); }

void CTableImportPeerODBC::InsertCatalogueRow(const std::string& sql,
                                              const std::vector<TCatalogueValue>& values) {
  // Consecutive rows with the same text share one prepared statement. The handle is tested as well
  // as the text, because a failed execution frees the handle while m_catalogueSql still holds the
  // old text.
  if (!m_catalogueInsert.HasHandle() || m_catalogueSql != sql) {
    m_catalogueInsert.Prepare(nullptr, m_connection, false, sql);
    m_catalogueSql = sql;
  }
  // Close has to come before Execute: on a statement that still counts as executed, Execute does
  // nothing and the row would be lost without an error.
  m_catalogueInsert.Close();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int parameter = static_cast<int>(i + 1);
    if (const auto* number = std::get_if<std::int64_t>(&values[i])) {
      // The catalogue's columns are 32-bit: options keep their bits as the signed value.
      m_catalogueInsert.BindInt(parameter, static_cast<std::int32_t>(*number));
    } else {
      m_catalogueInsert.BindText(parameter, std::get<std::string>(values[i]));
    }
  }
  m_catalogueInsert.Execute();
  m_catalogueInsert.Close();
}

// ---- parameters ---------------------------------------------------------------------------

void CTableImportPeerODBC::Bind(CODBCStatement& statement, TParameters& parameters,
                                int parameter, std::int16_t valueType, std::int16_t sqlType,
                                std::uint64_t columnSize, std::int16_t decimalDigits,
                                const void* data, std::size_t length) {
  // ODBC numbers parameters from 1 and the buffers start at 0. A parameter of 0 wraps round to a
  // huge index, which the assertion below catches as well.
  const auto index = static_cast<std::size_t>(parameter - 1);
  // The buffers are made for every parameter of the text: a number beyond them is a bug.
  VCM_ASSERT(index < parameters.Buffers.size());
  // SQLBindParameter stores only addresses, and the driver reads the value at execution. The bytes
  // are therefore copied into a buffer that outlives this call, so callers may pass the address of
  // a local variable.
  std::vector<std::uint8_t>& buffer = parameters.Buffers[index];
  // This must be a reference to the stored element, since its address is handed to the driver and
  // read at execution.
  SQLLEN& indicator = reinterpret_cast<SQLLEN&>(parameters.Indicators[index]);
  // A null pointer means NULL. A non-null pointer with length 0 means an empty value: the buffer
  // is empty in both cases, and only the indicator, SQL_NULL_DATA or 0, tells them apart.
  if (data == nullptr) {
    buffer.clear();
    indicator = SQL_NULL_DATA;
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer.assign(bytes, bytes + length);
    indicator = static_cast<SQLLEN>(length);
  }
  // Binding is repeated for each value because assign may have moved the buffer, which would leave
  // the driver with an old address.
  const SQLRETURN result = SQLBindParameter(
      statement.GetHandle(), static_cast<SQLUSMALLINT>(parameter), SQL_PARAM_INPUT, valueType,
      sqlType, columnSize, decimalDigits, buffer.empty() ? nullptr : buffer.data(),
      static_cast<SQLLEN>(buffer.size()), &indicator);
  if (!Succeeded(result)) {
    Trace().Printf(ODBCMessages::kTraceBindParameter, TraceThreadId(), statement.GetHandle(),
                   static_cast<int>(result), __LINE__);
    throw EDatabaseError(GetTableName(),
                         GetODBCErrorText(ODBCMessages::kLabelBindParameter, SQL_HANDLE_STMT,
                                          statement.GetHandle()));
  }
}

void CTableImportPeerODBC::BindLongBinary(CODBCStatement& statement, TParameters& parameters,
                                          int parameter, const std::uint8_t* data,
                                          std::size_t length) {
  // Gives an empty value an address. An empty container may report a null pointer, which Bind
  // would store as NULL instead of as zero bytes.
  static const std::uint8_t kEmpty = 0;
  // The column size follows the value but does not fall below kLeastBinarySize, so an empty value
  // is not declared with size 0.
  Bind(statement, parameters, parameter, SQL_C_BINARY, SQL_LONGVARBINARY,
       std::max<std::uint64_t>(length, kLeastBinarySize), 0, length > 0 ? data : &kEmpty, length);
}

void CTableImportPeerODBC::BindNull(int parameter) {
  // The integer types carry no value here: with null data, the indicator alone tells the driver to
  // store NULL.
  Bind(m_insert, m_insertParameters, parameter, SQL_C_LONG, SQL_INTEGER, 0, 0, nullptr, 0);
}

void CTableImportPeerODBC::BindInteger(int parameter, std::int32_t value) {
  Bind(m_insert, m_insertParameters, parameter, SQL_C_LONG, SQL_INTEGER, 4, 0, &value,
       sizeof value);
}

void CTableImportPeerODBC::BindUInt16(int parameter, std::uint16_t value) {
  // A 16-bit column is a signed SMALLINT: the value goes as the signed form of its bits.
  BindInteger(parameter, static_cast<std::int16_t>(value));
}

void CTableImportPeerODBC::BindString(int parameter, std::string_view text) {
  std::u16string wide = Wide(text);
  // An empty text goes as one NUL character: some drivers take an empty wide value for NULL.
  if (wide.empty()) wide.push_back(u'\0');
  // The SQL type depends on the field at this position. A parameter beyond the field list is
  // treated as String4 and so goes as SQL_LONGVARCHAR.
  const auto index = static_cast<std::int32_t>(parameter - 1);
  const FieldType type =
      index < GetFields().GetCount() ? GetFields()[index].Type : FieldType::String4;
  const std::int16_t sqlType = type == FieldType::String1    ? SQL_VARCHAR
                               : type == FieldType::FilePath ? SQL_CHAR
                                                             : SQL_LONGVARCHAR;
  // The column size counts UTF-16 units and the length counts bytes: "abc" gives 3 and 6, and the
  // empty text, sent as one NUL, gives 1 and 2.
  Bind(m_insert, m_insertParameters, parameter, SQL_C_WCHAR, sqlType, wide.size(), 0, wide.data(),
       wide.size() * 2);
}

void CTableImportPeerODBC::BindBytes(int parameter, const std::uint8_t* data, std::size_t length) {
  BindLongBinary(m_insert, m_insertParameters, parameter, data, length);
}

// The pointer must lead to kHash20Size readable bytes, as no length is passed. A null pointer
// would store NULL through Bind.
void CTableImportPeerODBC::BindHash20(int parameter, const std::uint8_t* data) {
  Bind(m_insert, m_insertParameters, parameter, SQL_C_BINARY, SQL_BINARY, kHash20Size, 0, data,
       kHash20Size);
}

void CTableImportPeerODBC::BindTimestamp(int parameter, const wxDateTime& value) {
  if (VCM::IsNullDateTime(value)) {
    // An unset date goes as NULL but keeps the timestamp types, unlike BindNull, which declares an
    // integer.
    Bind(m_insert, m_insertParameters, parameter, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 23, 3, nullptr,
         0);
    return;
  }
  // The parts are taken in UTC, matching the export, which builds its dates from the column as
  // UTC. Local parts would shift each restored date by the zone's offset.
  const wxDateTime::Tm tm = value.GetTm(wxDateTime::UTC);
  SQL_TIMESTAMP_STRUCT stamp{};
  stamp.year = static_cast<SQLSMALLINT>(tm.year);
  // wxDateTime counts months from 0 and ODBC from 1, so January goes from 0 to 1.
  stamp.month = static_cast<SQLUSMALLINT>(tm.mon + 1);
  stamp.day = static_cast<SQLUSMALLINT>(tm.mday);
  stamp.hour = static_cast<SQLUSMALLINT>(tm.hour);
  stamp.minute = static_cast<SQLUSMALLINT>(tm.min);
  stamp.second = static_cast<SQLUSMALLINT>(tm.sec);
  // ODBC wants nanoseconds: 250 milliseconds become 250000000. Three decimal digits are declared
  // in the binding, which is enough for whole milliseconds.
  stamp.fraction = static_cast<SQLUINTEGER>(tm.msec % 1000) * 1000000u;
  Bind(m_insert, m_insertParameters, parameter, SQL_C_TIMESTAMP, SQL_TIMESTAMP, 23, 3, &stamp,
       sizeof stamp);
}

void CTableImportPeerODBC::BindEncoded(int parameter, const VCM::CBuffer& buffer) {
  // The column holds the value without its message header.
  BindLongBinary(m_insert, m_insertParameters, parameter, buffer.GetData() + kHeaderSize,
                 static_cast<std::size_t>(buffer.GetLength() - kHeaderSize));
}

// ---- rows ---------------------------------------------------------------------------------

void CTableImportPeerODBC::StartRow() {
  // A refused row frees the statement's handle: the next row prepares it again.
  if (!m_insert.HasHandle()) PrepareInsert();
  // Returns the statement to its unexecuted state, so that InsertRow really executes. The bindings
  // stay as they are: a parameter left unbound for this row would keep the previous row's value.
  m_insert.Close();
}

// Sends the values bound since StartRow. If Execute throws, the handle is already freed and its
// bindings are gone with it, so the next row has to start with StartRow again.
void CTableImportPeerODBC::InsertRow() {
  m_insert.Execute();
  m_insert.Close();
}

// ---- revision data ------------------------------------------------------------------------

void CTableImportPeerODBC::AddRevisionRow(std::uint32_t fileId, std::uint32_t streamId,
                                          std::uint32_t revision, std::uint32_t fragment,
                                          const VCM::CSHA256Hash::Digest& hash,
                                          std::uint32_t length) {
  CTablePeer* peer = BinaryPeer();
  // Both binary inserts need the peer for its table and name, so without one they fail before
  // preparing anything.
  if (peer == nullptr) throw EDatabaseError(GetTableName(), ODBCMessages::kBinaryTableNotOpen);
  // Prepared for the first row and kept for the following ones. After a failed execution no handle
  // is held, so the next call prepares again.
  if (!m_fragmentRowInsert.HasHandle()) {
    m_fragmentRowInsert.Prepare(&peer->GetTable(), m_connection, false,
                                "INSERT INTO " + QuoteName(peer->GetName()) + " (" +
                                    QuoteName("fileid") + "," + QuoteName("streamid") + "," +
                                    QuoteName("revision") + "," + QuoteName("fragment") + "," +
                                    QuoteName("sha256") + "," + QuoteName("len") +
                                    ") VALUES (?,?,?,?,?,?)");
  }
  m_fragmentRowInsert.Close();
  // The unsigned numbers go into signed parameters with their bits unchanged: 4294967295 is sent
  // as -1. A reader gets the number back by casting to unsigned.
  m_fragmentRowInsert.BindInt(1, static_cast<std::int32_t>(fileId));
  m_fragmentRowInsert.BindInt(2, static_cast<std::int32_t>(streamId));
  m_fragmentRowInsert.BindInt(3, static_cast<std::int32_t>(revision));
  m_fragmentRowInsert.BindInt(4, static_cast<std::int32_t>(fragment));
  m_fragmentRowInsert.BindBinary(5, hash.data(), static_cast<std::int32_t>(kHashSize));
  // All 32 bits: a full fragment holds 65536 bytes.
  m_fragmentRowInsert.BindInt(6, static_cast<std::int32_t>(length));
  // The parameters were bound in the order of the column list above; the numbers 1 to 6 must
  // follow any change to that list.
  m_fragmentRowInsert.Execute();
  m_fragmentRowInsert.Close();
}

void CTableImportPeerODBC::AddFragment(const VCM::CSHA256Hash::Digest& hash,
                                       const VCM::CByteBuffer& data, std::uint16_t type,
                                       std::int32_t referenceCount) {
  CTablePeer* peer = BinaryPeer();
  if (peer == nullptr) throw EDatabaseError(GetTableName(), ODBCMessages::kBinaryTableNotOpen);
  if (!m_fragmentInsert.HasHandle()) {
    m_fragmentInsert.Prepare(&peer->GetTable(), m_connection, false,
                             "INSERT INTO " + QuoteName(peer->GetName() + "_frags") + " (" +
                                 QuoteName("sha256") + "," + QuoteName("data") + "," +
                                 QuoteName("type") + "," + QuoteName("refs") +
                                 ") VALUES (?,?,?,?)");
    // One slot for each "?" in the text, though only the data parameter uses these buffers; the
    // other three are held by the statement itself. Replacing the buffers is possible here because
    // the newly prepared statement has nothing bound to the old ones yet.
    m_fragmentParameters.Buffers.assign(4, {});
    m_fragmentParameters.Indicators.assign(4, SQL_NULL_DATA);
  }
  m_fragmentInsert.Close();
  m_fragmentInsert.BindBinary(1, hash.data(), static_cast<std::int32_t>(kHashSize));
  // Fragment data varies in length, so it takes the long binary path, while the hash above has a
  // fixed size. An empty fragment is stored as zero bytes and not as NULL.
  BindLongBinary(m_fragmentInsert, m_fragmentParameters, kFragmentDataParameter, data.GetData(),
                 data.GetLength());
  m_fragmentInsert.BindInt(3, type);
  m_fragmentInsert.BindInt(4, referenceCount);
  // The data buffer must stay unchanged up to this call, as the driver reads it only now.
  m_fragmentInsert.Execute();
  m_fragmentInsert.Close();
}

}  // namespace KORVAN::VDB
