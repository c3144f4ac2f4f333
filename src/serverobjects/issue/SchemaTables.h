#pragma once
// The issue schema tables of the server database, opened for one request of a schema target.
// Opening them under their own names (not through the application's table objects, which hold
// only some of them) gives every target the same seven tables.

#include <string>

#include "vcm/EBaseException.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO {

struct TSchemaTables {
  explicit TSchemaTables(VDB::CDatabase& database)
      : Types(database),
        Fields(database),
        States(database),
        Actions(database),
        Forms(database),
        Controls(database),
        XRC(database) {}

  // A table that cannot be opened.
  class ETableUnavailable : public EBaseException {
   public:
    explicit ETableUnavailable(std::string name) : m_name(std::move(name)) {}
    std::string GetMessageText() const override { return "Unable to open table " + m_name; }

   private:
    std::string m_name;
  };

  // Throws ETableUnavailable for a table the database cannot open.
  void Open(VDB::CTransaction* transaction) {
    VDB::CTable* const tables[] = {&Types, &Fields, &States, &Actions, &Forms, &Controls, &XRC};
    for (VDB::CTable* table : tables)
      if (!table->Open({}, transaction)) throw ETableUnavailable(table->GetDescriptor().Name);
  }

  VDB::CIssueTypeTable Types;
  VDB::CIssueFieldTable Fields;
  VDB::CIssueStateTable States;
  VDB::CIssueActionTable Actions;
  VDB::CIssueFormTable Forms;
  VDB::CIssueFormCtrlTable Controls;
  VDB::CXRCIssueTable XRC;
};

}  // namespace KORVAN::VSO
