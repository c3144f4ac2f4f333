#pragma once
// A recording stand-in for a back end: counts constructions, destructions and Open calls,
// keeps the settings Open last saw and every ReleaseOwner call, and answers Open as told.
// Registered with wxWidgets as "CFakeDatabase" (base "CDatabase") for the kind tests.

#include <cstdint>
#include <utility>
#include <vector>

#include "support/CStubDatabase.h"

namespace KORVAN::VDB::Test {

enum class OpenOutcome { Succeed, Fail, Throw };

// What Open throws under OpenOutcome::Throw.
struct FakeOpenError {};

struct FakeDatabaseLog {
  int constructed = 0;
  int destroyed = 0;
  int opened = 0;
  CConnectionSettings lastSettings;
  std::vector<std::pair<const CDatabase*, std::uint64_t>> releases;  // ReleaseOwner calls
  OpenOutcome openOutcome = OpenOutcome::Succeed;
};

class CFakeDatabase : public CStubDatabase {
  wxDECLARE_DYNAMIC_CLASS(CFakeDatabase);

 public:
  CFakeDatabase();
  ~CFakeDatabase() override;

  // Shared by every instance; reset it at the start of each test.
  static FakeDatabaseLog& Log();
  static std::unique_ptr<CDatabase> Create();

  bool IsOpen() const override { return m_open; }
  std::string GetPath() const override;
  void ReleaseOwner(std::uint64_t ownerId) override;
  bool Open(const CConnectionSettings& settings) override;

 private:
  bool m_open = false;
  CConnectionSettings m_settings;
};

}  // namespace KORVAN::VDB::Test
