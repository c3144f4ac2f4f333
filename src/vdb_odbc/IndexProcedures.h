#pragma once
// The SQL Server stored procedures of a table's stored-procedure indexes. Each such index
// becomes the procedure S_<table><suffix> (S_<prefix><suffix> for a table without a name), made
// once from the index's SQL Server body: its parameters @p1.. are the index's key fields, typed
// by field type, and "@prefix" in the body stands for the database's table-name prefix. An
// existing procedure is never replaced; a changed body comes under a new suffix.
//
// Only SQL Server has these procedures. MySQL and MariaDB run the procedure index's query text
// itself (CSQLGenerator), so no procedure is created there.

#include <string>

#include "vdb/TableSchema.h"

namespace KORVAN::VDB {

// "S_" + the table name (or the prefix when the name is empty) + the index's suffix.
std::string BuildIndexProcedureName(const std::string& tableName, const std::string& prefix,
                                    const TIndexEntry& index);

// The CREATE PROCEDURE text of the index, the procedure named `procedureName` in `schema`.
// A key field of a type that has no parameter type is a bug of the static schema.
std::string BuildIndexProcedureText(const std::string& schema, const std::string& procedureName,
                                    const TFieldEntry* fields, const TIndexEntry& index,
                                    const std::string& prefix);

}  // namespace KORVAN::VDB
