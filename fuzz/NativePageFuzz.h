#pragma once
// What the fuzz targets of the native engine's data and binary pages share: the damage an
// input does to the image of NativeImage.h, and the exceptions the engine may raise over it.
//
// Input layout (FuzzInput.h): op 0 picks the first page damaged (modulo the pages in use),
// the body is written over the file from that page's start (the rest of the file keeps the
// image's bytes). Flag 1: the bytes stay as they are; without it every damaged page gets its
// CRC stamped as the engine stamps it, so that the input reaches past the CRC check to the
// decoders behind it. Flag 2: the integrity check runs as well (the targets that have it).

#include <cstdint>
#include <cstdio>

#include "CMemoryFileSystem.h"
#include "FuzzInput.h"
#include "NativeImage.h"
#include "tdb/CDatabase.h"
#include "tdb/CIntegrityCheck.h"
#include "tdb/DataPage.h"
#include "tdb/EDatabaseError.h"
#include "tdb/TdbEndian.h"
#include "vcm/EBaseException.h"
#include "vcm/Exceptions.h"

namespace KORVAN::Fuzz {

inline constexpr std::uint8_t kRawFlag = 1;
// Flag 2 (btree_check_fuzz, binary_page_fuzz): the integrity check runs over the damage too.
inline constexpr std::uint8_t kIntegrityCheckFlag = 2;

// Writes the body over `file` from page `first` (pages of `pageSize` bytes), calling
// `stamp(page bytes)` on every page it touches unless the raw flag is set. Answers the pages
// touched.
template <typename Stamp>
std::size_t Damage(CMemoryFileSystem::Image& file, std::size_t pageSize, std::uint64_t pages,
                   const Input& input, Stamp stamp) {
  if (pages == 0) return 0;
  const std::uint64_t first = input.ops.empty() ? 0 : input.ops[0] % pages;
  const std::size_t from = static_cast<std::size_t>(first) * pageSize;
  const std::size_t to = from + input.body.size();
  if (file.size() < to) file.resize((to + pageSize - 1) / pageSize * pageSize);
  std::copy(input.body.begin(), input.body.end(), file.begin() + static_cast<long>(from));
  const std::size_t touched = (to - from + pageSize - 1) / pageSize;
  if ((input.flags & kRawFlag) == 0) {
    for (std::size_t i = 0; i < touched; ++i) stamp(file.data() + from + i * pageSize);
  }
  return touched;
}

// A data page's used length when it is one a page can have, else none.
inline bool HasValidUsed(const std::uint8_t* page) {
  const std::uint16_t used = TDB::Load16BE(page + TDB::kPageUsedOffset);
  return used >= TDB::kPageHeaderSize && used <= TDB::kPageSize;
}

// Stamps a data page's CRC as the engine does: over its used bytes, a bitset page (or one whose
// used length is out of range) over all of it.
inline void StampDataPage(std::uint8_t* page) {
  const std::uint16_t flags = TDB::Load16BE(page + TDB::kPageFlagsOffset);
  const bool whole = (flags & TDB::kPageFlagBitset) != 0 || !HasValidUsed(page);
  TDB::StampPageCrc(page, whole ? TDB::kPageSize : TDB::Load16BE(page + TDB::kPageUsedOffset));
}

// An exception the engine raised over damaged pages: only its corruption and data errors may
// come out.
inline void ExpectEngineError(const EBaseException& e) {
  ExpectOneOf<TDB::EDatabaseError, VCM::EDataCorruption>(e);
}

// The integrity check over the damaged database, for inputs with the check flag (it walks the
// whole database, so running it for every input would make the bursts long): an unchanged
// image checks as the image does, damage gives findings or the engine's errors.
inline void CheckIntegrity(TDB::CDatabase* database, const Input& input, bool unchanged) {
  if (database == nullptr || (input.flags & kIntegrityCheckFlag) == 0) return;
  try {
    TDB::CIntegrityCheck check;
    check.SetOutputMode(2);
    const std::int32_t errors = check.Run(*database);
    if (unchanged) FUZZ_CHECK(errors == GetNativeImage().checkErrors);
  } catch (const EBaseException& e) {
    FUZZ_CHECK(!unchanged);
    ExpectEngineError(e);
  }
}

}  // namespace KORVAN::Fuzz
