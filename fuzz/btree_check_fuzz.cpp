// Fuzz target of the checks that walk a damaged B-tree: the table's own structure walk
// (CBTreeTable::CheckStructure) and the database's integrity check (tdb/CIntegrityCheck.h,
// without repair), over pages of the image of NativeImage.h damaged as NativePageFuzz.h says.
//
// What must hold: both walks end, a failure is one of the engine's errors, never a crash, a
// sanitizer report or a hang; and an image whose bytes came back unchanged checks as the image does
// (its table "items" has no schema rows, which the check reports).

#include <cstdint>
#include <string>

#include "NativePageFuzz.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  CMemoryFileSystem files;
  CopyImage(files);
  auto& file = files.Bytes(kImageDataFile);
  Damage(file, TDB::kPageSize, GetNativeImage().dataPages, input, StampDataPage);
  const bool unchanged = file == GetNativeImage().data;
  std::unique_ptr<TDB::CDatabase> database;
  try {
    database = OpenImage(files);
    if (!database) return 0;
    TDB::CBTreeTable table(*database, kItemsTable, 0);
    if (table.Open(nullptr) != 0) {
      TDB::CTablePosition position(table, nullptr);
      std::uint64_t records = 0;
      const std::string problem = table.CheckStructure(&position, records);
      if (unchanged) FUZZ_CHECK(problem.empty() && records == kItemCount);
    }
  } catch (const EBaseException& e) {
    FUZZ_CHECK(!unchanged);
    ExpectEngineError(e);
  }
  CheckIntegrity(database.get(), input, unchanged);
  return 0;
}
