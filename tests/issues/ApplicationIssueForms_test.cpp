// The rebuild of the issue forms' dialog resources during the server database's initialisation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "issues/CIssueFormCtrlConverter.h"
#include "issues/IssueTestSupport.h"
#include "server/ServerTestSupport.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSM::Test {
namespace {

using Issues::Test::AddRecords;
using Issues::Test::ReadRecords;

// Starts the application on a database made by a fake template import and counts how often the
// form rebuild is asked for. UseTemplateWithTypes has to run before OnStart, because it installs
// both callbacks.
class ApplicationIssueFormsTest : public ApplicationTest {
 protected:
  // A server template whose import makes a server database holding issue types (and no
  // xrc_table) named as given.
  void UseTemplateWithTypes(std::vector<std::string> names) {
    std::filesystem::create_directories(m_base / "templates");
    std::ofstream(m_base / "templates" / "server.xml") << "<dump/>";
    // The names are captured by copy, since the callback runs after this method has returned and
    // its parameter is gone.
    m_application->SetTemplateImporter([names](const std::string&, const std::string& target) {
      auto database = VDB::CDatabase::CreateFromConnectionString(target + ";create=1");
      if (database == nullptr) return false;
      // The types are stored before the form because the form needs the ID that storing gives
      // types[0]. At least one name must be passed, as types[0] is read without a check.
      std::vector<VDB::TIssueTypeRecord> types(names.size());
      for (std::size_t i = 0; i < names.size(); ++i) types[i].Name = names[i];
      AddRecords<VDB::CIssueTypeTable>(*database, types);
      std::vector<VDB::TIssueFormRecord> forms(1);
      forms[0].Type = types[0].ID;
      forms[0].Title = "Main";
      AddRecords<VDB::CIssueFormTable>(*database, forms);
      return true;
    });
    m_application->SetIssueFormRebuilder([this](VDB::CTransaction& transaction) {
      // Counted before the conversion, so a rebuild that fails is counted too.
      ++m_rebuilds;
      return VSR::CIssueFormCtrlConverter::ConvertAllIssueTypes(transaction);
    });
  }

  int m_rebuilds = 0;
};

TEST_F(ApplicationIssueFormsTest, FirstStartBuildsOneResourcePerTypeAndTheSecondNone) {
  UseTemplateWithTypes({"Bug", "Task"});
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(m_rebuilds, 1);
  const auto resources =
      ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_application->GetDatabase());
  const auto types =
      ReadRecords<VDB::CIssueTypeTable, VDB::TIssueTypeRecord>(*m_application->GetDatabase());
  ASSERT_EQ(types.size(), 2u);
  ASSERT_EQ(resources.size(), 2u);
  // Comparing by index expects both tables to give the types in the same order.
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(resources[i].Type, types[i].ID);
    EXPECT_EQ(resources[i].DialogType, 0u);
    EXPECT_EQ(resources[i].Language, 0u);
    EXPECT_FALSE(types[i].IsXRCOutOfDate());
  }
  // Only the first type has a form, so its title is looked for in the first resource; the second
  // is recognised by its dialog name.
  EXPECT_NE(resources[0].XRC.find("\"ID_PANEL_MAIN\""), std::string::npos);
  EXPECT_NE(resources[1].XRC.find("\"ID_DIALOG_TASK\""), std::string::npos);

  // The second start finds the database left by the first, so the count must stay at 1.
  ASSERT_TRUE(m_application->OnStop());
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(m_rebuilds, 1);  // xrc_table existed: no rebuild
  EXPECT_EQ((ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(*m_application->GetDatabase())
                 .size()),
            2u);
  EXPECT_EQ(CountCode("E0290"), 0);
  ASSERT_TRUE(m_application->OnStop());
}

TEST_F(ApplicationIssueFormsTest, FailedConversionEndsTheInitialisationWithE0290) {
  // A name that is not UTF-8 cannot be written into a document.
  UseTemplateWithTypes({"Bug", "Bad\xFF"});
  EXPECT_FALSE(m_application->OnStart());
  // The rebuild was reached and tried once, so the start failed in the conversion and not before
  // it.
  EXPECT_EQ(m_rebuilds, 1);
  EXPECT_EQ(TextOf("E0290"), "Failure whilst migrating issue to XRC.");
}

}  // namespace
}  // namespace KORVAN::VSM::Test
