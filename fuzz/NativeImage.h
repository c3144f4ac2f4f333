#pragma once
// The native database the engine fuzz targets damage: built once, in memory, with the real
// engine (no log), and handed out as the bytes of its data file and binary file. A target
// copies them into a fresh in-memory file system, applies the input's damage and opens the
// copy, so every input meets the decoders behind a database that opens.
//
// Content: the table "items" of kItemCount records (keys "item0000", ...; every tenth record
// long enough for continuation pages), so that its tree has an index root, leaves and chains;
// and the revision-data table "revision" holding revisions (1, 1, n) of kRevisionSizes bytes,
// chains of binary pages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CMemoryFileSystem.h"

namespace KORVAN::TDB {
class CDatabase;
}

namespace KORVAN::Fuzz {

inline constexpr const char* kImageBase = "/fuzz/db";
inline constexpr const char* kImageDataFile = "/fuzz/db.tdf";
inline constexpr const char* kImageBinaryFile = "/fuzz/db.tbf";
inline constexpr const char* kItemsTable = "items";
inline constexpr const char* kRevisionTable = "revision";
inline constexpr std::uint32_t kItemCount = 150;
inline constexpr std::uint32_t kRevisionSizes[] = {0, 40, 700, 1600, 2600};

std::string ItemKey(std::uint32_t n);
std::string ItemData(std::uint32_t n);

struct TNativeImage {
  CMemoryFileSystem::Image data;
  CMemoryFileSystem::Image binary;
  std::uint32_t dataPages = 0;    // pages up to the last one holding anything
  std::uint64_t binaryPages = 0;  // likewise
  // What the integrity check finds in the image: "items" has no schema rows.
  std::int32_t checkErrors = 0;
};
const TNativeImage& GetNativeImage();

// Opens the database in `files` (the image's names, no log); null when Init answers false.
// The engine's exceptions pass through.
std::unique_ptr<TDB::CDatabase> OpenImage(CMemoryFileSystem& files);

// A copy of the image in a file system.
void CopyImage(CMemoryFileSystem& files);

}  // namespace KORVAN::Fuzz
