#pragma once
// The catalogue of every record table of the server and repository databases: for each, its
// stored name, its table and record classes, the database that holds it, and factories for a
// table object and an empty record. Each table group contributes its entries; the catalogue
// lists them in group order.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vdb/CTable.h"
#include "vdb/TRecordBase.h"

namespace KORVAN::VDB {

class CDatabase;

enum class CatalogueDatabase : std::uint8_t {
  Server,      // the server database only
  Repository,  // each repository database
  Both,        // server and repository, same schema
};

struct TCatalogueEntry {
  const char* StoredName;   // the descriptor's name, e.g. "change"
  const char* TableClass;   // e.g. "CChangeTable"
  const char* RecordClass;  // e.g. "TChangeRecord"; null for a table without a record class
  CatalogueDatabase Database;
  std::unique_ptr<CTable> (*CreateTable)(CDatabase& database);
  // Null for a table without a record class.
  std::unique_ptr<TRecordBase> (*CreateRecord)();
};

// Makes the two factories of a catalogue entry from the classes.
template <typename Table>
std::unique_ptr<CTable> MakeCatalogueTable(CDatabase& database) {
  return std::make_unique<Table>(database);
}
template <typename Record>
std::unique_ptr<TRecordBase> MakeCatalogueRecord() {
  return std::make_unique<Record>();
}

// The groups, each defined with its tables.
std::span<const TCatalogueEntry> GetServerTableCatalogue();        // ServerTables.h
std::span<const TCatalogueEntry> GetStreamTableCatalogue();        // StreamTables.h
std::span<const TCatalogueEntry> GetChangeTableCatalogue();        // ChangeTables.h
std::span<const TCatalogueEntry> GetFileTableCatalogue();          // FileTables.h
std::span<const TCatalogueEntry> GetStreamDataTableCatalogue();    // StreamDataTables.h
std::span<const TCatalogueEntry> GetWorkspaceTableCatalogue();     // WorkspaceTables.h
std::span<const TCatalogueEntry> GetReposConfigTableCatalogue();   // ReposConfigTables.h
std::span<const TCatalogueEntry> GetIssueHistoryTableCatalogue();  // IssueHistoryTables.h
std::span<const TCatalogueEntry> GetClientTableCatalogue();        // ClientTables.h
std::span<const TCatalogueEntry> GetIssueTableCatalogue();         // IssueTables.h

// Every record table: the groups above in that order.
std::vector<TCatalogueEntry> GetRecordTableCatalogue();

}  // namespace KORVAN::VDB
