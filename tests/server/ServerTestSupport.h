#pragma once
// What the server tests share: an application on a manual clock in a private base folder, with
// the reported events collected instead of going to the system log.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/CApplication.h"
#include "server/EventCatalogue.h"
#include "support/CManualClock.h"
#include "support/TempDir.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {

struct TReportedEvent {
  std::string Code;
  std::string Text;
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = m_temp.Path() / "base";
    m_application = MakeApplication();
  }

  // A new application on the fixture's folders and clock, reporting into m_events.
  std::unique_ptr<CApplication> MakeApplication() {
    auto application = std::make_unique<CApplication>(m_clock);
    application->SetBasePath(m_base.string());
    application->SetDataPath((m_base / "data").string());
    application->SetLogPath((m_base / "log").string());
    application->SetSnapshotPath((m_base / "snapshots").string());
    application->SetEventLogSink([this](const TEventCatalogueRow& row, const std::string& text) {
      m_events.push_back({row.Code, text});
    });
    return application;
  }

  // The codes reported so far, in order.
  std::vector<std::string> Codes() const {
    std::vector<std::string> codes;
    for (const auto& event : m_events) codes.push_back(event.Code);
    return codes;
  }
  int CountCode(const std::string& code) const {
    int count = 0;
    for (const auto& event : m_events) count += event.Code == code ? 1 : 0;
    return count;
  }
  // The text of the last event with the code; "" when none.
  std::string TextOf(const std::string& code) const {
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
      if (it->Code == code) return it->Text;
    return {};
  }

  KORVAN::Test::TempDir m_temp;
  KORVAN::Test::CManualClock m_clock;
  std::filesystem::path m_base;
  std::vector<TReportedEvent> m_events;
  std::unique_ptr<CApplication> m_application;
};

// Makes the set (server level, for everyone, unless it says otherwise) the only policy set.
inline void SetOnlyPolicySet(CApplication& application, VDB::TPolicySetRecord set) {
  VDB::CTransaction transaction(*application.GetDatabase(), 60000);
  VDB::CIterator sets(application.GetPolicySetTable(), 0, &transaction);
  VDB::TPolicySetRecord old;
  while (sets.GetFirst(old, true)) sets.Delete(old);
  sets.Add(set);
  sets.Close();
  transaction.Commit();
  application.InvalidatePolicySets();
}

// Makes one server-level policy set for everyone the only one, with the flags given.
inline void SetOnlyPolicySet(CApplication& application,
                             const std::vector<std::pair<std::uint16_t, bool>>& flags) {
  VDB::TPolicySetRecord set;
  for (const auto& [policy, on] : flags) {
    const std::uint8_t value = on ? 1 : 0;
    set.PolicySet.AddProperty(policy, &value, 1);
  }
  SetOnlyPolicySet(application, std::move(set));
}

// Every record of a table, read on its primary index without a transaction.
template <typename Record>
std::vector<Record> ReadAll(VDB::CTable* table) {
  std::vector<Record> records;
  VDB::CIterator iterator(table, 0);
  Record record;
  for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
    records.push_back(std::move(record));
  return records;
}

}  // namespace KORVAN::VSM::Test
