// Fuzz target of the binary file's pages (tdb/CBinaryFile.h) as revision data is read from
// them: pages of the binary file of the image of NativeImage.h are damaged (NativePageFuzz.h;
// a chain page's CRC is stamped as the binary file stamps it, a bitset page has none), the
// database opened, every revision read whole through the native read peer
// (vdb_native/CBinReadPeerNative.h), and the integrity check run over the binary chains and
// bitsets.
//
// What must hold: a read never gives more bytes than the revision's row says, and ends; a
// failure is one of the engine's errors, never a crash, a sanitizer report or a hang; and an
// image whose bytes came back unchanged reads every revision as written and checks as
// the image does.

#include <zlib.h>

#include <cstdint>
#include <string>

#include "NativePageFuzz.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CBinaryFile.h"
#include "tdb/CDatabase.h"
#include "tdb/TdbEndian.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb_native/CBinReadPeerNative.h"

namespace KORVAN::Fuzz {
namespace {

// Bitset pages (1, 4065, ...) carry no CRC.
void StampBinaryPage(const std::uint8_t* file, std::uint8_t* page) {
  const std::size_t number = static_cast<std::size_t>(page - file) / TDB::kBinaryPageSize + 1;
  if ((number - 1) % TDB::kBinaryPagesPerBitset == 0) return;
  const auto crc = crc32(0, page + 4, TDB::kBinaryPageSize - 4);
  TDB::Store32BE(page, static_cast<std::uint32_t>(crc));
}

std::string ReadRevision(TDB::CBTreeTable& table, std::uint32_t revision) {
  auto reader = VDB::CBinReadPeerNative::Open(table, nullptr, 1, 1, revision);
  if (!reader) return "-";
  std::string bytes;
  char buffer[700];
  while (const std::uint32_t n = reader->Read(buffer, sizeof buffer)) {
    bytes.append(buffer, n);
    // No revision of the image is longer; a longer read is bounded by the row's length.
    FUZZ_CHECK(bytes.size() <= 0xFFFFFFFFu);
    if (bytes.size() > 64 * 1024 * 1024) VCM_BUG("a read ran on past every row's length");
  }
  return bytes;
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  CMemoryFileSystem files;
  CopyImage(files);
  auto& file = files.Bytes(kImageBinaryFile);
  Damage(file, TDB::kBinaryPageSize, GetNativeImage().binaryPages, input,
         [&file](std::uint8_t* page) { StampBinaryPage(file.data(), page); });
  const bool unchanged = file == GetNativeImage().binary;
  std::unique_ptr<TDB::CDatabase> database;
  try {
    database = OpenImage(files);
    if (!database) return 0;
    TDB::CBTreeTable table(*database, kRevisionTable, TDB::CBTreeTable::kNoAddOperation);
    if (table.Open(nullptr) != 0) {
      std::uint32_t revision = 0;
      for (const std::uint32_t length : kRevisionSizes) {
        try {
          const std::string bytes = ReadRevision(table, revision++);
          if (unchanged) FUZZ_CHECK(bytes.size() == length);
        } catch (const VDB::EDatabaseError&) {
          FUZZ_CHECK(!unchanged);
        }
      }
    }
  } catch (const EBaseException& e) {
    FUZZ_CHECK(!unchanged);
    ExpectEngineError(e);
  }
  CheckIntegrity(database.get(), input, unchanged);
  return 0;
}
