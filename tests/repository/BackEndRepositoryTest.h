#pragma once
// A started application whose server database and repositories use the back end of the test
// parameter (SQLite or the native engine), with repositories created through the application.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/ServerTestSupport.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VSM::Test {

enum class EBackEnd { kSQLite, kNative };

inline std::string BackEndName(const ::testing::TestParamInfo<EBackEnd>& info) {
  return info.param == EBackEnd::kNative ? "Native" : "SQLite";
}

// Creates an empty native database `name` in the base folder's "data" (its log in "log").
inline void MakeNativeDatabaseIn(const std::filesystem::path& base, const std::string& name,
                                 const std::string& options) {
  const std::string path = VDB::QuoteConnectionValue((base / "data" / name).string());
  const std::string log = VDB::QuoteConnectionValue((base / "log" / name).string());
  ASSERT_TRUE(VDB::CDatabase::CreateFromConnectionString(
      "type=native;path=" + path + ";logpath=" + log + ";create=1;" + options));
}

// A started application whose server database and repositories use the back end of the
// parameter. The native engine is chosen by its files: the server opens a native server
// database it finds, and a repository native whose native database it finds.
class BackEndRepositoryTest : public ApplicationTest,
                              public ::testing::WithParamInterface<EBackEnd> {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    std::filesystem::create_directories(m_base / "data");
    std::filesystem::create_directories(m_base / "log");
    if (Native()) MakeNativeDatabase("server", "nobinaries=1;logtableops=1");
    ASSERT_TRUE(m_application->OnStart());
    InstallRepositoryFactory(*m_application);
    m_events.clear();
  }
  void TearDown() override { EXPECT_TRUE(m_application->OnStop()); }

  bool Native() const { return GetParam() == EBackEnd::kNative; }

  void MakeNativeDatabase(const std::string& name, const std::string& options) {
    MakeNativeDatabaseIn(m_base, name, options);
  }

  // Creates repository `name` through the application with the defaults. The server writes
  // them into a database it creates (SQLite); a native database is made beforehand, which the
  // server then opens as it stands, so the defaults are written into it here.
  CRepository* Create(const std::string& name, const TRepositoryDefaults& defaults) {
    if (Native()) MakeNativeDatabase("r_" + name, "logtableops=1;logbindata=1");
    EXPECT_TRUE(m_application->CreateRepository(name, defaults));
    // A new database is below the current upgrade level when it is first opened, so its empty
    // statistics are rebuilt ("Recreating project items statistics."); nothing else is reported.
    std::erase_if(m_events, [](const TReportedEvent& event) { return event.Code == "I0045"; });
    auto* repository = dynamic_cast<CRepository*>(m_application->FindRepositoryByName(name));
    EXPECT_NE(repository, nullptr);
    if (repository == nullptr) return nullptr;
    EXPECT_EQ(repository->GetDatabase()->GetPath().find(".db") == std::string::npos, Native());
    if (Native()) repository->CreateDefaults(defaults);
    return repository;
  }

  template <typename Record>
  static std::vector<Record> ReadIndex(VDB::CTable* table, std::int32_t index) {
    std::vector<Record> records;
    VDB::CIterator iterator(table, index);
    Record record;
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      records.push_back(record);
    return records;
  }
  static std::vector<VDB::TStreamRecord> Streams(CRepository& repository) {
    auto streams = ReadAll<VDB::TStreamRecord>(repository.GetStreamTable());
    std::sort(streams.begin(), streams.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return streams;
  }
  static std::vector<VDB::TFolderRevRecord> FolderRevisions(CRepository& repository) {
    return ReadIndex<VDB::TFolderRevRecord>(repository.GetFolderRevTable(),
                                            VDB::CFolderRevTable::kIndexFolderStreamRevision);
  }
  // The repository's "repos" record.
  VDB::TRepositoryRecord ReposRecord(std::uint32_t id) {
    VDB::CIterator iterator(m_application->GetRepositoryTable(), VDB::CRepositoryTable::kIndexID);
    VDB::TRepositoryRecord record;
    record.ID = id;
    EXPECT_TRUE(iterator.GetEqual(record));
    return record;
  }
};

}  // namespace KORVAN::VSM::Test
