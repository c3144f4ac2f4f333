#pragma once
// The issue schema tables of one database (issue types, fields, states, actions, forms and form
// controls), opened under their own names, not through the application's table objects. The
// server database holds them; repositories of the first schema generation held them too, which
// the migration reads.

#include <string>

#include "vcm/EBaseException.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO {

struct TIssueSchemaTables {
  explicit TIssueSchemaTables(VDB::CDatabase& database)
      : Types(database),
        Fields(database),
        States(database),
        Actions(database),
        Forms(database),
        Controls(database) {}

  // A table the database cannot open.
  class ETableUnavailable : public EBaseException {
   public:
    explicit ETableUnavailable(std::string name) : m_name(std::move(name)) {}
    std::string GetMessageText() const override { return "Unable to open table " + m_name; }

   private:
    std::string m_name;
  };

  // Opens every table, in the transaction or without one; throws ETableUnavailable.
  void Open(VDB::CTransaction* transaction) {
    VDB::CTable* const tables[] = {&Types, &Fields, &States, &Actions, &Forms, &Controls};
    for (VDB::CTable* table : tables) OpenTable(*table, transaction);
  }
  void Open(VDB::CTransaction& transaction) { Open(&transaction); }

  static void OpenTable(VDB::CTable& table, VDB::CTransaction* transaction) {
    if (!table.Open({}, transaction)) throw ETableUnavailable(table.GetDescriptor().Name);
  }

  VDB::CIssueTypeTable Types;
  VDB::CIssueFieldTable Fields;
  VDB::CIssueStateTable States;
  VDB::CIssueActionTable Actions;
  VDB::CIssueFormTable Forms;
  VDB::CIssueFormCtrlTable Controls;
};

}  // namespace KORVAN::VSO
