#pragma once
// One table listed from a back end's catalogue for the database dump. The SQL back ends keep
// the tables they offer to the dump as a list of these. Constructed empty.

#include <string>

namespace KORVAN::VDB {

class CExportTableInfo {
 public:
  std::string name;
  bool revisionData = false;   // a revision-data table
  bool autoIncrement = false;  // the table uses an auto-increment key
};

}  // namespace KORVAN::VDB
