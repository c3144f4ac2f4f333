#pragma once
// Archived logs of a native database. Rotation renames "<base>.tlf" to "<base>_<serial>.tlf",
// <serial> being the log serial in its header (decimal, no leading zeros), and the pruning
// keeps the newest archives.
//
// What counts as an archive of <base>: a file named exactly "<base>_<digits>.tlf" in the
// folder of <base>, with no pre-image file "<base>_<digits>.tpf" beside it (that is the live
// log of another database, "<base>_<digits>") and a header whose CRC holds and whose serial is
// that number. So the archives of "r_foo" never take in "r_foo_3.tlf" or "r_foo_3_12.tlf", the
// live log and an archive of the database "r_foo_3" in the same folder.

#include <cstdint>
#include <string>

#include "platform/RandomAccessFile.h"

namespace KORVAN::TDB {

// The serial in the header of the log file `path`; false when it cannot be read or its header
// CRC does not hold.
bool ReadLogSerial(Platform::IFileSystem& fileSystem, const std::string& path,
                   std::uint32_t& serial);
// Renames "<base>.tlf" to "<base>_<serial>.tlf", replacing an older file of that name, and
// syncs the folder; false when the rename fails (a failed folder sync raises 1054).
bool ArchiveLogFile(Platform::IFileSystem& fileSystem, const std::string& base,
                    std::uint32_t serial);
// Deletes the archives of `base` numbered n with n <= serial and serial - n >= keep, so the
// `keep` newest (up to and including `serial`) survive. `keep` 0 deletes nothing.
void PruneLogArchives(Platform::IFileSystem& fileSystem, const std::string& base,
                      std::uint32_t serial, std::uint32_t keep);

}  // namespace KORVAN::TDB
