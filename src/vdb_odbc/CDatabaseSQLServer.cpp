/*
 * Connects to SQL Server through ODBC by rewriting general connection settings into the driver's
 * own keys and leaving the opening itself to the base class. Open picks the driver by asking the
 * driver manager, hands it to PrepareSettings and passes the result to OpenWith. The snapshot
 * check comes after a successful open, as it runs its query on the database's connection.
 */
#include "vdb_odbc/CDatabaseSQLServer.h"

#include <mutex>

#include "vcm/TextUtils.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/Messages.h"
#include "vdb_odbc/Messages.h"
#include "vdb_odbc/ODBCCalls.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseSQLServer, CDatabaseODBC);

namespace {

// Whether the driver manager lists a driver of this name.
bool IsDriverInstalled(const std::string& name) {
  ODBC::LoadDriverManager();
  SQLHENV environment = nullptr;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment) != SQL_SUCCESS) return false;
  // The ODBC version has to be declared before SQLDriversA, which otherwise fails with a sequence
  // error.
  SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  bool found = false;
  SQLCHAR description[256];
  SQLCHAR attributes[1024];
  SQLSMALLINT descriptionLength = 0;
  SQLSMALLINT attributesLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  // The first call starts the list and later ones continue it until SQL_NO_DATA ends the loop. A
  // truncated description or attribute list still counts as success, so it does not stop the
  // search.
  while (!found && SQL_SUCCEEDED(SQLDriversA(environment, direction, description, sizeof description,
                                             &descriptionLength, attributes, sizeof attributes,
                                             &attributesLength))) {
    found = name == reinterpret_cast<const char*>(description);
    direction = SQL_FETCH_NEXT;
  }
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return found;
}

// The escaped form of a text inside an SQL string literal.
std::string LiteralText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    if (c == '\'') escaped += '\'';
  }
  return escaped;
}

}  // namespace

CDatabaseSQLServer::CDatabaseSQLServer(Platform::IClock& clock)
    : CDatabaseODBC(SqlDialect::SQLServer, clock) {}

std::string CDatabaseSQLServer::ChooseDriver(const DriverRegistered& registered) {
  if (registered("SQL Server Native Client 10.0")) return ODBCMessages::kSqlServerDriver10;
  if (registered("SQL Server Native Client 11.0")) return ODBCMessages::kSqlServerDriver11;
  return ODBCMessages::kSqlServerDriverOld;
}

CConnectionSettings CDatabaseSQLServer::PrepareSettings(const CConnectionSettings& settings,
                                                        const std::string& driver) {
  // Works on a copy, so the caller's settings keep their general keys.
  CConnectionSettings prepared = settings;
  std::string value;
  if (prepared.Lookup("username", value)) {
    prepared.SetAt("uid", value);
    prepared.RemoveKey("username");
  } else {
    prepared.SetAt("Trusted_Connection", "Yes");
  }
  if (prepared.Lookup("password", value)) {
    prepared.SetAt("pwd", value);
    prepared.RemoveKey("password");
  }
  std::string instance;
  if (prepared.Lookup("instance", instance)) {
    if (prepared.Lookup("server", value)) prepared.SetAt("server", value + "\\" + instance);
    prepared.RemoveKey("instance");
  }
  prepared.SetAt("Driver", driver);
  // MARS lets several statements on the one connection have unread results at the same time.
  prepared.SetAt("MARS_Connection", "Yes");
  return prepared;
}

bool CDatabaseSQLServer::Open(const CConnectionSettings& settings) {
  // Concurrent first opens wait for this one choice, and if it throws, the next open tries again.
  // A driver registered later is noticed only by a new process.
  static const std::string driver = ChooseDriver(&IsDriverInstalled);
  return OpenWith(PrepareSettings(settings, driver));
}

std::string CDatabaseSQLServer::BuildSnapshotQuery() const {
  std::string sql;
  return VCM::Printf(sql, ODBCMessages::kReadCommittedSnapshot,
                     LiteralText(GetDatabaseName()).c_str());
}

std::optional<bool> CDatabaseSQLServer::IsReadCommittedSnapshotOn() {
  CODBCStatement statement;
  statement.Prepare(nullptr, GetConnection(), true, BuildSnapshotQuery(), 0);
  // A result without a row is an error here, not an answer of false or an empty optional.
  if (!statement.Fetch()) {
    throw EDatabaseError(VDB::Messages::kNoTableName, ODBCMessages::kLabelGetData);
  }
  return statement.GetInt(1) != 0;
}

}  // namespace KORVAN::VDB
