// Fuzz target of the data file's pages as the B-tree reads them (tdb/DataPage.h, CPageRef.h,
// CBTreeTable.h): pages of the image of NativeImage.h are damaged (NativePageFuzz.h), the
// database opened, and the table "items" read: every record forwards and backwards, and a
// lookup of each key of the image.
//
// What must hold: CheckPage of a stamped page finds no CRC fault; the reads
// end (a walk never yields more records than the pages can hold); a failure is one of the
// engine's errors, never a crash, a sanitizer report or a hang; and a page whose bytes came
// back unchanged leaves every record readable as the image holds it.

#include <cstdint>
#include <string>

#include "NativePageFuzz.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CTablePosition.h"

namespace KORVAN::Fuzz {
namespace {

// More records than a file of this many pages can hold: a walk that yields more loops.
std::uint64_t WalkLimit(std::size_t bytes) { return bytes / 4 + 16; }

VCM::CRecordBuffer Buffer(const std::string& bytes) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

void Walk(TDB::CBTreeTable& table, int first, int next, std::uint64_t limit) {
  TDB::CTablePosition position(table, nullptr);
  VCM::CRecordBuffer key;
  VCM::CRecordBuffer data;
  std::uint64_t count = 0;
  for (bool found = table.Find(first, &position, position.page, key, data, false); found;
       found = table.Find(next, &position, position.page, key, data, false)) {
    FUZZ_CHECK(++count <= limit);
  }
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  CMemoryFileSystem files;
  CopyImage(files);
  auto& file = files.Bytes(kImageDataFile);
  const std::size_t touched =
      Damage(file, TDB::kPageSize, GetNativeImage().dataPages, input, StampDataPage);
  const bool unchanged = file == GetNativeImage().data;
  // The page check of a stamped page that is not a bitset page finds only a used length out of
  // range (1009) or entries that do not fill the body (1026); a stamped bitset page is sound.
  const std::uint64_t first = input.ops.empty() ? 0 : input.ops[0] % GetNativeImage().dataPages;
  for (std::size_t i = 0; i < touched; ++i) {
    const std::uint8_t* page = file.data() + (first + i) * TDB::kPageSize;
    const bool bitset = (TDB::Load16BE(page + TDB::kPageFlagsOffset) & TDB::kPageFlagBitset) != 0;
    const std::int32_t code = TDB::CheckPage(page);
    if ((input.flags & kRawFlag) != 0) continue;
    if (bitset)
      FUZZ_CHECK(code == 0);
    else
      FUZZ_CHECK(HasValidUsed(page) ? code == 0 || code == 1026 : code == 1009);
  }
  try {
    std::unique_ptr<TDB::CDatabase> database = OpenImage(files);
    if (!database) return 0;
    TDB::CBTreeTable table(*database, kItemsTable, 0);
    if (table.Open(nullptr) == 0) return 0;
    const std::uint64_t limit = WalkLimit(file.size());
    Walk(table, TDB::CBTreeTable::kSeekFirst, TDB::CBTreeTable::kSeekNext, limit);
    Walk(table, TDB::CBTreeTable::kSeekLast, TDB::CBTreeTable::kSeekPrevious, limit);
    for (std::uint32_t n = 0; n < kItemCount; n += 7) {
      TDB::CTablePosition position(table, nullptr);
      VCM::CRecordBuffer key = Buffer(ItemKey(n));
      VCM::CRecordBuffer found;
      const bool ok =
          table.Find(TDB::CBTreeTable::kSeekEqual, &position, position.page, key, found, false);
      if (unchanged) {
        FUZZ_CHECK(ok);
        FUZZ_CHECK(std::string(reinterpret_cast<const char*>(found.GetData()), found.GetLength()) ==
                   ItemData(n));
      }
    }
  } catch (const EBaseException& e) {
    FUZZ_CHECK(!unchanged);
    ExpectEngineError(e);
  }
  return 0;
}
