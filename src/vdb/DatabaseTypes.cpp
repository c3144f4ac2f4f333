/*
 * Keeps one atomic creator pointer per known type; registering and looking up both search the
 * fixed name list first and then touch only that name's slot, so neither needs a lock.
 */
#include "vdb/DatabaseTypes.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "vcm/Utf8.h"

namespace KORVAN::VDB {

namespace {

constexpr std::size_t kTypeCount = std::size(kDatabaseTypes);

// One slot per known type, in the order of kDatabaseTypes. Constant-initialised, so usable
// from any static constructor.
std::atomic<DatabaseCreator> g_creators[kTypeCount];

std::optional<std::size_t> FindType(std::string_view type) {
  for (std::size_t i = 0; i < kTypeCount; ++i)
    if (VCM::CompareNoCase(type, kDatabaseTypes[i]) == 0) return i;
  return std::nullopt;
}

}  // namespace

bool RegisterDatabaseType(std::string_view type, DatabaseCreator creator) {
  const auto slot = FindType(type);
  if (!slot) return false;
  g_creators[*slot].store(creator);
  return true;
}

DatabaseCreator GetDatabaseCreator(std::string_view type) {
  const auto slot = FindType(type);
  // An unknown type and a known one with an empty slot both give null; "SQLite" finds slot 1
  // whatever its case.
  return slot ? g_creators[*slot].load() : nullptr;
}

DatabaseCreator ResolveDatabaseType(const CConnectionSettings& settings) {
  const std::string* type = settings.Find("type");
  return type ? GetDatabaseCreator(*type) : nullptr;
}

}  // namespace KORVAN::VDB
