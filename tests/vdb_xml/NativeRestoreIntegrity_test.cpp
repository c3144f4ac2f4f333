// The native engine's integrity check over a database restored from a dump: every table the
// restore wrote, its schema rows, its secondary indexes and its revision chains are sound.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/TempDir.h"
#include "tdb/CIntegrityCheck.h"
#include "vdb_native/CDatabaseNative.h"
#include "vdb_xml/CXMLExport.h"
#include "vdb_xml/CXMLImport.h"
#include "vdb_xml/DumpTestSupport.h"

namespace KORVAN::VDB::DumpTest {
namespace {

TEST(NativeRestoreIntegrityTest, ARestoredNativeDatabasePassesTheIntegrityCheck) {
  KORVAN::Test::TempDir folder;
  {
    const std::unique_ptr<CDatabase> source = OpenSQLite(folder / "a", true);
    ASSERT_NE(source, nullptr);
    FillDatabase(*source);
    ASSERT_TRUE(CXMLExport(*source).Run((folder / "a.xml").string(), ""));
  }
  const std::string connection =
      "type=native;path=" + QuoteConnectionValue((folder / "b").string());
  CXMLImport restore;
  ASSERT_TRUE(restore.ImportFile((folder / "a.xml.gz").string(), connection));
  const std::unique_ptr<CDatabase> restored =
      CDatabase::CreateFromConnectionString(connection + ";create=1");
  ASSERT_NE(restored, nullptr);

  TDB::CIntegrityCheck check;
  check.SetOutputMode(0);
  const std::int32_t errors = check.Run(*static_cast<CDatabaseNative&>(*restored).GetEngine());
  const std::string report = check.GetReport();
  EXPECT_EQ(errors, 0) << report;
  EXPECT_NE(report.find("-- Processing Table [revision] with root page of "), std::string::npos)
      << report;
  EXPECT_NE(report.find("\tTable revision has 3 records\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\r\n-- Completed (0 errors) -- \r\n"), std::string::npos);
}

}  // namespace
}  // namespace KORVAN::VDB::DumpTest
