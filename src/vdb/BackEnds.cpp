#include "vdb/BackEnds.h"

namespace KORVAN::VDB {

void RegisterBackEnds() {
  // The native, SQLite and ODBC back ends register here as they are built.
}

}  // namespace KORVAN::VDB
