/*
 * Names, recognises and deletes the rotated logs of a database. Archiving renames the current log
 * after its serial; pruning later walks the folder and deletes a file only after its name, its
 * age, the absence of a pre-image file and the serial in its own header have all been checked.
 * Both sync the folder after changing it.
 */
#include "tdb/LogArchive.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "tdb/CDatabaseFile.h"
#include "tdb/CLogFile.h"
#include "tdb/TdbEndian.h"

namespace KORVAN::TDB {

namespace {

// The number n of a name "<prefix><digits>", or none.
std::optional<std::uint32_t> ArchiveNumber(const std::string& stem, const std::string& prefix) {
  if (stem.size() <= prefix.size() || stem.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  const std::string digits = stem.substr(prefix.size());
  // Ten digits hold the largest 32-bit value, and the limit keeps the 64-bit sum from overflowing;
  // 4294967296 passes here and is refused below.
  if (digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    // Refuses "3_12", left over from "r_foo_3_12" after the prefix "r_foo_".
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool ReadLogSerial(Platform::IFileSystem& fileSystem, const std::string& path,
                   std::uint32_t& serial) {
  const auto file = fileSystem.Open(path, true);
  if (!file) return false;
  std::uint8_t header[CLogFile::kHeaderSize];
  if (file->ReadAt(0, header, sizeof(header)) != static_cast<std::int64_t>(sizeof(header))) {
    return false;
  }
  // The serial is taken only from a header whose CRC holds; on every failure `serial` is left
  // unchanged.
  if (!CLogFile::HeaderCrcHolds(header)) return false;
  serial = Load32BE(header + CLogFile::kSerialOffset);
  return true;
}

bool ArchiveLogFile(Platform::IFileSystem& fileSystem, const std::string& base,
                    std::uint32_t serial) {
  // The rename replaces an older archive of that name; it is durable before the new log that
  // takes the name "<base>.tlf" is created.
  if (!fileSystem.Rename(base + ".tlf", base + "_" + std::to_string(serial) + ".tlf")) {
    return false;
  }
  SyncFolderOf(fileSystem, base + ".tlf");
  return true;
}

void PruneLogArchives(Platform::IFileSystem& fileSystem, const std::string& base,
                      std::uint32_t serial, std::uint32_t keep) {
  // Without this, no number would satisfy the `< keep` test below and every archive would go.
  if (keep == 0) return;
  const std::filesystem::path basePath(base);
  const std::string prefix = basePath.filename().string() + "_";
  std::filesystem::path folder = basePath.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  bool removed = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".tlf" || !entry.is_regular_file(error)) continue;
    const auto number = ArchiveNumber(path.stem().string(), prefix);
    // The `> serial` test must precede the unsigned subtraction, which would wrap. With serial 12
    // and keep 3, archive 10 stays (2 < 3) and 9 goes.
    if (!number || *number == 0 || *number > serial || serial - *number < keep) continue;
    std::filesystem::path preImage = path;
    preImage.replace_extension(".tpf");
    if (fileSystem.Exists(preImage.string())) continue;  // a live log of another database
    std::uint32_t stored = 0;
    if (!ReadLogSerial(fileSystem, path.string(), stored) || stored != *number) continue;
    // Remove stands first so that it runs even when `removed` is already true.
    removed = fileSystem.Remove(path.string()) || removed;
  }
  if (removed) SyncFolderOf(fileSystem, base);
}

}  // namespace KORVAN::TDB
