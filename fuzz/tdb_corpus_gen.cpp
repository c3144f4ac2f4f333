// Writes the seed corpora of the native engine's fuzz targets from files the engine writes:
//
//   korvan_tdb_fuzz_corpus <folder>    (normally fuzz/corpus; one sub-folder per target)
//
// log_record_fuzz: the pages of a real log holding every record kind a logged database writes
// (transaction marks, page allocations and images, table operations with continuations, binary
// data). data_page_fuzz and btree_check_fuzz: pages of the image of NativeImage.h (its bitset
// page, table directory, index root, leaves, continuation pages), and one with a byte flipped
// and kept raw. binary_page_fuzz: the start of the image's binary file and one chain page.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "NativeImage.h"
#include "NativePageFuzz.h"
#include "tdb/CBTreeTable.h"
#include "tdb/CDatabase.h"
#include "tdb/CLogPage.h"
#include "tdb/CTablePosition.h"
#include "tdb/CTransaction.h"
#include "vdb_native/CBinWritePeerNative.h"

namespace KORVAN::Fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMaxInput = 4096;  // fuzz-smoke.sh's -max_len

std::filesystem::path g_root;

void Seed(const char* target, const std::string& name, std::uint8_t flags, const Bytes& ops,
          std::span<const std::uint8_t> body) {
  const auto folder = g_root / target;
  std::filesystem::create_directories(folder);
  Bytes input = MakeInput(flags, ops, body);
  if (input.size() > kMaxInput) input.resize(kMaxInput);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  if (!out) {
    std::fprintf(stderr, "korvan_tdb_fuzz_corpus: cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

VCM::CRecordBuffer Buffer(const std::string& bytes) {
  VCM::CRecordBuffer buffer;
  buffer.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return buffer;
}

// A logged database in a temporary folder: records added, updated (long data, continuation
// records) and deleted, revisions written with their data logged; answers the log's bytes.
Bytes WriteLog() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("korvan-tdb-corpus-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string base = (folder / "db").string();
  {
    TDB::CDatabase database;
    if (!database.Init(base,
                       TDB::kOpenCreate | TDB::kOpenLogTableOperations | TDB::kOpenLogBinaryData)) {
      std::fprintf(stderr, "korvan_tdb_fuzz_corpus: the logged database did not open\n");
      std::exit(1);
    }
    for (std::uint32_t round = 0; round < 3; ++round) {
      auto transaction = TDB::CTransaction::Begin(database);
      TDB::CBTreeTable items(database, kItemsTable, 0);
      items.Open(transaction.get());
      for (std::uint32_t n = round * 20; n < round * 20 + 20; ++n) {
        TDB::CTablePosition position(items, transaction.get());
        VCM::CRecordBuffer key = Buffer(ItemKey(n));
        items.AddRecord(&position, position.page, key, Buffer(ItemData(n)), false);
      }
      TDB::CBTreeTable revisions(database, kRevisionTable, TDB::CBTreeTable::kNoAddOperation);
      revisions.Open(transaction.get());
      VDB::CBinWritePeerNative writer(revisions, *transaction, 1, 1, round);
      const std::string bytes(600 + round * 300, static_cast<char>('p' + round));
      writer.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      writer.Finish();
      transaction->Commit();
    }
  }
  std::ifstream in(base + ".tlf", std::ios::binary);
  Bytes log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  return log;
}

void LogSeeds() {
  const Bytes log = WriteLog();
  constexpr std::size_t kHeader = 512;
  std::size_t written = 0;
  for (std::size_t at = kHeader; at + TDB::CLogPage::kPageSize <= log.size() && written < 6;
       at += TDB::CLogPage::kPageSize) {
    const std::uint8_t* page = log.data() + at;
    const std::size_t used = (std::size_t{page[4]} << 8) | page[5];
    if (used <= TDB::CLogPage::kRecordsOffset || used > TDB::CLogPage::kPageSize) continue;
    Seed("log_record_fuzz", "log-page-" + std::to_string(written++), 0, {},
         {page, std::min(used, kMaxInput - 1)});
  }
  if (written == 0) {
    std::fprintf(stderr, "korvan_tdb_fuzz_corpus: the log holds no records\n");
    std::exit(1);
  }
}

// The role of a data page of the image, for the seed's name.
std::string RoleOf(const std::uint8_t* page, std::uint32_t number) {
  const std::uint16_t flags = TDB::Load16BE(page + TDB::kPageFlagsOffset);
  if (flags & TDB::kPageFlagBitset) return "bitset";
  if (number == TDB::kDirectoryRootPage) return "directory";
  if (flags & TDB::kPageFlagContinuation) return "continuation";
  if ((flags & (TDB::kPageFlagLeaf | TDB::kPageFlagRoot)) == TDB::kPageFlagRoot)
    return "index-root";
  if (flags & TDB::kPageFlagLeaf) return "leaf";
  return "index";
}

void DataPageSeeds() {
  const TNativeImage& image = GetNativeImage();
  std::vector<std::string> seen;
  for (std::uint32_t number = 1; number <= image.dataPages; ++number) {
    const std::uint8_t* page = image.data.data() + (number - 1) * TDB::kPageSize;
    const std::string role = RoleOf(page, number);
    if (std::count(seen.begin(), seen.end(), role) != 0) continue;
    seen.push_back(role);
    const std::span<const std::uint8_t> body{page, kMaxInput - 2};
    const Bytes ops = {static_cast<std::uint8_t>(number - 1)};
    for (const char* target : {"data_page_fuzz", "btree_check_fuzz"})
      Seed(target, role, 0, ops, body);
    if (role == "leaf" || role == "index-root")
      Seed("btree_check_fuzz", role + "-integrity-check", kIntegrityCheckFlag, ops, body);
    if (role == "leaf") {
      Bytes flipped(body.begin(), body.end());
      flipped[100] ^= 0x20;
      for (const char* target : {"data_page_fuzz", "btree_check_fuzz"})
        Seed(target, "leaf-bit-flipped-raw", kRawFlag, ops, flipped);
    }
  }
}

void BinaryPageSeeds() {
  const TNativeImage& image = GetNativeImage();
  const std::size_t whole = std::min(image.binary.size(), kMaxInput - 2);
  Seed("binary_page_fuzz", "first-pages", 0, {0}, {image.binary.data(), whole});
  Seed("binary_page_fuzz", "first-pages-integrity-check", kIntegrityCheckFlag, {0},
       {image.binary.data(), whole});
  Seed("binary_page_fuzz", "chain-page", 0, {2},
       {image.binary.data() + 2 * TDB::kBinaryPageSize, TDB::kBinaryPageSize});
  Bytes cut(image.binary.begin() + 3 * TDB::kBinaryPageSize,
            image.binary.begin() + 4 * TDB::kBinaryPageSize);
  cut[5] ^= 0x01;  // the next-page number
  Seed("binary_page_fuzz", "next-page-changed", 0, {3}, cut);
}

}  // namespace
}  // namespace KORVAN::Fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvan_tdb_fuzz_corpus <corpus folder>\n");
    return 2;
  }
  KORVAN::Fuzz::g_root = argv[1];
  KORVAN::Fuzz::LogSeeds();
  KORVAN::Fuzz::DataPageSeeds();
  KORVAN::Fuzz::BinaryPageSeeds();
  return 0;
}
