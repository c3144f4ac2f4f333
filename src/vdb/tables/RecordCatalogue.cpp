/*
 * Builds the full list of record tables by calling each group's function in turn and copying its
 * entries into one vector that the caller owns.
 */
#include "vdb/tables/RecordCatalogue.h"

namespace KORVAN::VDB {

std::vector<TCatalogueEntry> GetRecordTableCatalogue() {
  using Group = std::span<const TCatalogueEntry> (*)();
  // This order becomes the order of the result; the header promises the same one.
  static constexpr Group kGroups[] = {
      &GetServerTableCatalogue,      &GetStreamTableCatalogue,       &GetChangeTableCatalogue,
      &GetFileTableCatalogue,        &GetStreamDataTableCatalogue,   &GetWorkspaceTableCatalogue,
      &GetReposConfigTableCatalogue, &GetIssueHistoryTableCatalogue, &GetClientTableCatalogue,
      &GetIssueTableCatalogue,
  };
  std::vector<TCatalogueEntry> catalogue;
  for (const Group group : kGroups) {
    const std::span<const TCatalogueEntry> entries = group();
    catalogue.insert(catalogue.end(), entries.begin(), entries.end());
  }
  return catalogue;
}

}  // namespace KORVAN::VDB
