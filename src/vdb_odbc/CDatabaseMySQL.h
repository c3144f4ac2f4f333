#pragma once
// CDatabaseMySQL: the ODBC database for the connection-string type "mysql" (dialect 3). Its
// open adds the driver and its options to the settings and runs the common open:
//   Driver  {MySQL ODBC 5.1 Driver}   (the name a test or installation maps to its MySQL or
//                                      MariaDB Connector/ODBC in odbcinst.ini)
//   Option  67108867 = 1 (do not optimise column width) + 2 (return matched rows instead of
//           affected rows) + 67108864 (allow multiple statements)
// Every connection then reads committed data and runs in strict mode (CDatabaseODBC).

#include "vdb_odbc/CDatabaseODBC.h"

namespace KORVAN::VDB {

class CDatabaseMySQL : public CDatabaseODBC {
  wxDECLARE_DYNAMIC_CLASS(CDatabaseMySQL);

 public:
  explicit CDatabaseMySQL(Platform::IClock& clock = Platform::GetSystemClock());

  bool Open(const CConnectionSettings& settings) override;

  // The settings the common open receives.
  static CConnectionSettings PrepareSettings(const CConnectionSettings& settings);
};

}  // namespace KORVAN::VDB
