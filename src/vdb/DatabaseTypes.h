#pragma once
// The back ends a connection string can name with its key "type", and the creators that make
// them. Registration is explicit: each program's main and the test main call
// RegisterBackEnds (backends/BackEnds.h), which registers the creators this build has; a static
// registrar in a static library would be dropped by the linker.
//
// Known types, compared without regard to case and in this order:
//   "native"     CDatabaseNative
//   "sqlite"     CDatabaseSQLite
//   "sqlserver"  CDatabaseSQLServer
//   "mysql"      CDatabaseMySQL
// Any other value names no back end ("odbc" included).

#include <memory>
#include <string_view>

#include "vdb/ConnectionString.h"

namespace KORVAN::VDB {

class CDatabase;

// Makes a new, unopened database of one back end.
using DatabaseCreator = std::unique_ptr<CDatabase> (*)();

inline constexpr std::string_view kDatabaseTypes[] = {"native", "sqlite", "sqlserver", "mysql"};

// Sets (or, with null, removes) the creator of a known type; false for any other type, which
// registers nothing. Safe to call while other threads create databases.
bool RegisterDatabaseType(std::string_view type, DatabaseCreator creator);

// The creator registered for a type; null when the type is unknown or has none.
DatabaseCreator GetDatabaseCreator(std::string_view type);

// The creator that the settings' "type" selects; null when "type" is missing, names no back
// end, or names one this build has not registered.
DatabaseCreator ResolveDatabaseType(const CConnectionSettings& settings);

}  // namespace KORVAN::VDB
