#include "vdb_sqlite/DurabilityPragmas.h"

#include <atomic>

namespace KORVAN::VDB {

namespace {

constexpr char kSynchronousExtra[] = "PRAGMA synchronous=EXTRA;";

std::atomic<bool> g_enabled{true};

}  // namespace

int ApplyDurabilityPragmas(sqlite3* handle) {
  if (!g_enabled.load(std::memory_order_relaxed)) return SQLITE_OK;
  return sqlite3_exec(handle, kSynchronousExtra, nullptr, nullptr, nullptr);
}

void SetDurabilityPragmasEnabled(bool enabled) {
  // Handles already set up keep their level; the flag counts from the next ApplyDurabilityPragmas
  // call.
  g_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace KORVAN::VDB
