/*
 * Opens a MySQL database through the common ODBC open, after putting the driver and its option
 * flags into the settings.
 */
#include "vdb_odbc/CDatabaseMySQL.h"

#include "vdb_odbc/Messages.h"

namespace KORVAN::VDB {

wxIMPLEMENT_DYNAMIC_CLASS(CDatabaseMySQL, CDatabaseODBC);

CDatabaseMySQL::CDatabaseMySQL(Platform::IClock& clock)
    : CDatabaseODBC(SqlDialect::MySQL, clock) {}

CConnectionSettings CDatabaseMySQL::PrepareSettings(const CConnectionSettings& settings) {
  // The changes go into a copy, so the caller's settings stay as they were.
  CConnectionSettings prepared = settings;
  prepared.SetAt("Driver", ODBCMessages::kMySQLDriver);
  prepared.SetAt("Option", ODBCMessages::kMySQLOptions);
  return prepared;
}

bool CDatabaseMySQL::Open(const CConnectionSettings& settings) {
  return OpenWith(PrepareSettings(settings));
}

}  // namespace KORVAN::VDB
