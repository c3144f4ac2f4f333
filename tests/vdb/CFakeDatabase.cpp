/*
 * Implements the recording fake, whose constructor, destructor, Open and ReleaseOwner write to one
 * log that outlives every instance.
 */
#include "vdb/CFakeDatabase.h"

namespace KORVAN::VDB::Test {

wxIMPLEMENT_DYNAMIC_CLASS(CFakeDatabase, CDatabase)

CFakeDatabase::CFakeDatabase() { ++Log().constructed; }

CFakeDatabase::~CFakeDatabase() { ++Log().destroyed; }

FakeDatabaseLog& CFakeDatabase::Log() {
  static FakeDatabaseLog log;
  return log;
}

std::unique_ptr<CDatabase> CFakeDatabase::Create() { return std::make_unique<CFakeDatabase>(); }

std::string CFakeDatabase::GetPath() const {
  const std::string* path = m_settings.Find("path");
  return path ? *path : std::string();
}

void CFakeDatabase::ReleaseOwner(std::uint64_t ownerId) {
  Log().releases.emplace_back(this, ownerId);
}

bool CFakeDatabase::Open(const CConnectionSettings& settings) {
  FakeDatabaseLog& log = Log();
  ++log.opened;
  // Recorded before the outcome is applied, so failed and throwing calls are logged too;
  // m_settings changes on success alone, leaving GetPath empty after a failed first Open.
  log.lastSettings = settings;
  if (log.openOutcome == OpenOutcome::Throw) throw FakeOpenError{};
  if (log.openOutcome == OpenOutcome::Fail) return false;
  m_settings = settings;
  m_open = true;
  return true;
}

}  // namespace KORVAN::VDB::Test
