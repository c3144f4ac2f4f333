#pragma once
// The end of a soak run: a stream exported by korvan-fast-export into git fast-import (a new
// bare repository), and every commit compared with the model, in the order the export gives:
// each commit must be the next acknowledged change of one of the folders the stream holds (by
// its description; a folder's changes keep their order), and the commit's whole tree must be
// what the folders' changes up to it make. Changes the export lacks are failures too, but for
// those that changed no file (that made a folder): git records no folders.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "soak/CSoakFolder.h"
#include "soak/CSoakLog.h"

namespace KORVAN::Test {

struct TSoakExport {
  std::filesystem::path Exporter;  // korvan-fast-export
  std::filesystem::path Data;      // the server's data folder
  std::string Repository;
  std::filesystem::path Work;  // a folder of its own per stream is made inside
};

// Exports the stream and compares it with the changes of its folders; the number of commits
// found matching (failures are logged).
std::size_t CompareExport(const TSoakExport& where, const std::string& stream,
                          const std::vector<const std::vector<TSoakChange>*>& folders,
                          CSoakLog& log);

}  // namespace KORVAN::Test
