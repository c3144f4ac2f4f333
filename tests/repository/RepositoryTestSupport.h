#pragma once
// What the repository tests share: a started application (SQLite server database) in a private
// base folder with its events collected, and repositories made from a record of that
// application.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/ServerTestSupport.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {

class RepositoryTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    ASSERT_TRUE(m_application->OnStart());
    m_events.clear();
  }
  void TearDown() override { EXPECT_TRUE(m_application->OnStop()); }

  static VDB::TRepositoryRecord Record(const std::string& name, std::uint32_t id = 7) {
    VDB::TRepositoryRecord record;
    record.ID = id;
    record.Name = name;
    return record;
  }
  std::unique_ptr<CRepository> Make(const std::string& name,
                                    CRepository::EOpenMode mode = CRepository::EOpenMode::kServer) {
    return std::make_unique<CRepository>(*m_application, Record(name), mode);
  }
  // A new repository "<name>": its SQLite database created and initialised.
  std::unique_ptr<CRepository> MakeNew(const std::string& name) {
    auto repository = Make(name);
    EXPECT_TRUE(repository->CreateDatabase());
    EXPECT_TRUE(repository->Initialise(nullptr));
    return repository;
  }
  std::filesystem::path DataFile(const std::string& file) const { return m_base / "data" / file; }

  // Turns policy 54 "Reviews Enabled" on in the default policy set of repository 7.
  void EnableReviews() {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    set.Repos = 7;
    const std::uint8_t on = 1;
    set.PolicySet.AddProperty(54, &on, 1);
    iterator.Add(set);
    iterator.Close();
    transaction.Commit();
    m_application->InvalidatePolicySets();
  }

  // Adds records to a table of the repository in a transaction of their own.
  template <typename Record>
  static void AddRecords(VDB::CTable* table, std::vector<Record>& records) {
    VDB::CTransaction transaction(table->GetDatabase(), VDB::CTransaction::kDefaultTimeoutMs);
    VDB::CIterator iterator(table, 0, &transaction);
    for (Record& record : records) iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }
};

}  // namespace KORVAN::VSM::Test
