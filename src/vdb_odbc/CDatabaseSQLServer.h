#pragma once
// CDatabaseSQLServer: the ODBC database for the connection-string type "sqlserver" (dialect 2).
// Its open turns the system's settings into the SQL Server driver's keys and runs the common
// open:
//   "username" becomes "uid"; without it "Trusted_Connection" is "Yes"
//   "password" becomes "pwd"
//   "instance" is joined to "server" as "server\instance" (dropped without a server)
//   "Driver" is the SQL Server driver (chosen once per process: Native Client 10.0 when
//   registered, else 11.0, else "{SQL Native Client}") and "MARS_Connection" is "Yes"
// Settings are written in key order, upper-case keys first, so the connection string begins
// with Driver, MARS_Connection and (without a user name) Trusted_Connection.

#include <functional>
#include <optional>
#include <string>

#include "vdb_odbc/CDatabaseODBC.h"

namespace KORVAN::VDB {

class CDatabaseSQLServer : public CDatabaseODBC {
  wxDECLARE_DYNAMIC_CLASS(CDatabaseSQLServer);

 public:
  // Whether the driver manager knows a driver of this name (without braces).
  using DriverRegistered = std::function<bool(const std::string& name)>;

  explicit CDatabaseSQLServer(Platform::IClock& clock = Platform::GetSystemClock());

  bool Open(const CConnectionSettings& settings) override;

  // True when the server reports read-committed snapshot isolation on for the database.
  std::optional<bool> IsReadCommittedSnapshotOn() override;

  // The driver by preference among the registered ones.
  static std::string ChooseDriver(const DriverRegistered& registered);
  // The settings the common open receives, with the given driver.
  static CConnectionSettings PrepareSettings(const CConnectionSettings& settings,
                                             const std::string& driver);
  // The snapshot-isolation query for the database named by the setting "database" (an
  // apostrophe in the name doubled).
  std::string BuildSnapshotQuery() const;
};

}  // namespace KORVAN::VDB
