#pragma once
// The issue schema tables of the server database, with its dialog resources (xrc_table), opened
// for one request of a schema target. Opening them under their own names (the application's
// table objects hold only some of them) gives every target the same seven tables.

#include "issues/IssueSchemaTables.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO {

struct TSchemaTables : TIssueSchemaTables {
  explicit TSchemaTables(VDB::CDatabase& database) : TIssueSchemaTables(database), XRC(database) {}

  // Throws ETableUnavailable for a table the database cannot open.
  void Open(VDB::CTransaction* transaction) {
    TIssueSchemaTables::Open(transaction);
    OpenTable(XRC, transaction);
  }

  VDB::CXRCIssueTable XRC;
};

}  // namespace KORVAN::VSO
