#include "backends/BackEnds.h"

#include "vdb/DatabaseTypes.h"

namespace KORVAN::VDB {

void RegisterBackEnds() {
  // Each back end this build contains registers its creator with RegisterDatabaseType under
  // its connection-string type. This build has none yet: the native, SQLite and ODBC back
  // ends add their lines here as they are built, and until then every connection string
  // yields no database.
}

}  // namespace KORVAN::VDB
