/*
 * Checks how a native database is opened, refused and reopened through connection strings, and
 * which files that leaves on disk. Most tests build a string with NativeConnection, pass it to the
 * CDatabase factory, then compare the returned object with the contents of a temporary folder.
 * OpenFailure turns a refused open into its message text so that the exact wording can be
 * compared. The flag mapping test needs neither folder nor database. Where a test keeps a
 * database, its TempDir is declared first, so the database is destroyed before the folder object.
 */
#include "vdb_native/CDatabaseNative.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/TempDir.h"
#include "tdb/CDatabase.h"
#include "tdb/EDatabaseError.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VDB {
namespace {

namespace fs = std::filesystem;

// Data and log share one base path, so all files of the database land side by side. The extra text
// is appended as is and must therefore bring its own leading semicolon.
std::string NativeConnection(const fs::path& base, const std::string& extra) {
  return "type=native;path=" + QuoteConnectionValue(base.string()) +
         ";logpath=" + QuoteConnectionValue(base.string()) + extra;
}

TEST(CDatabaseNative, TheFactoryCreatesTheFourFilesOfANewDatabase) {
  KORVAN::Test::TempDir dir;
  const fs::path base = dir / "db";
  std::unique_ptr<CDatabase> database =
      CDatabase::CreateFromConnectionString(NativeConnection(base, ";create=1;logtableops=1"));
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->IsKindOf(wxCLASSINFO(CDatabaseNative)));
  EXPECT_TRUE(database->IsOpen());
  EXPECT_FALSE(database->IsDetached());
  EXPECT_FALSE(database->IsClient());
  EXPECT_FALSE(database->IsLogDisabled());
  EXPECT_FALSE(database->HasActiveTransactions());
  EXPECT_EQ(database->GetPath(), (dir / "db.tdf").string());
  for (const char* name : {"db.tdf", "db.tbf", "db.tlf", "db.tpf"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  // Zeroed first, so a call that answers true without filling in the time fails the check on
  // tv_sec.
  timespec time{};
  EXPECT_TRUE(database->GetFileTime(time));
  EXPECT_GT(time.tv_sec, 0);
  // The log serial number is kept in the data file.
  database->SetLogSerialNo(database->GetLogSerialNo() + 5);
  const std::uint32_t serial = database->GetLogSerialNo();
  // The first object has to be gone before the reopen: the serial compared below then comes from
  // the file, not from memory.
  database.reset();
  database = CDatabase::CreateFromConnectionString(NativeConnection(base, ";logtableops=1"));
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->GetLogSerialNo(), serial);
}

// Opening a database whose file is missing names the file, instead of a bare null.
std::string OpenFailure(const std::string& connection) {
  try {
    // The result is dropped, so a database that does open is closed again at once and the answer
    // is "opened", which matches no expected message.
    CDatabase::CreateFromConnectionString(connection);
  } catch (const TDB::EDatabaseError& error) {
    return error.GetMessageText();
  }
  return "opened";
}

TEST(CDatabaseNative, AMissingDatabaseIsNotCreatedWithoutCreate) {
  KORVAN::Test::TempDir dir;
  // Only the value 1 turns creation on: "yes" is refused just like 0 or a missing key.
  for (const char* extra : {"", ";create=0", ";create=yes"}) {
    EXPECT_EQ(OpenFailure(NativeConnection(dir / "db", extra)),
              "[TDB1058] Failed to read from file: No such file or directory (" +
                  (dir / "db.tdf").string() + ":)")
        << extra;
    EXPECT_FALSE(fs::exists(dir / "db.tdf")) << extra;
  }
  // Without "path" nothing is opened.
  EXPECT_EQ(CDatabase::CreateFromConnectionString("type=native;create=1"), nullptr);
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(CDatabaseNative, AMissingBinaryFileIsNamed) {
  KORVAN::Test::TempDir dir;
  // The returned pointer is a temporary that dies with this statement, so the database is closed
  // before its binary file is removed.
  ASSERT_NE(CDatabase::CreateFromConnectionString(NativeConnection(dir / "db", ";create=1")),
            nullptr);
  fs::remove(dir / "db.tbf");
  EXPECT_EQ(OpenFailure(NativeConnection(dir / "db", ";logtableops=1")),
            "[TDB1058] Failed to read from file: No such file or directory (" +
                (dir / "db.tbf").string() + ":)");
  EXPECT_FALSE(fs::exists(dir / "db.tbf"));
}

TEST(CDatabaseNative, FlagKeysMapToEngineOptions) {
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t options;
  };
  const Case cases[] = {
      {"create", "1", 0x1},      {"truncatelog", "1", 0x2}, {"nobinaries", "1", 0x8},
      {"logbindata", "1", 0x20}, {"logtableops", "1", 0x40}, {"logtableops", "0", 0},
      {"create", "yes", 0},      {"nolog", "1", 0},         {"readonly", "1", 0x80},
  };
  // Each case starts from fresh settings with a single key, so the expected number is the whole
  // option mask: logtableops=1 gives 0x40 and nothing else.
  for (const Case& c : cases) {
    CConnectionSettings settings;
    settings.SetAt(c.key, c.value);
    EXPECT_EQ(CDatabaseNative::GetEngineOptions(settings), c.options) << c.key << "=" << c.value;
  }
}

TEST(CDatabaseNative, NoBinariesLeavesTheBinaryFileOut) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> database = CDatabase::CreateFromConnectionString(
      NativeConnection(dir / "db", ";nobinaries=1;create=1;logtableops=1"));
  ASSERT_NE(database, nullptr);
  // Shows that the database was really created, so the absent binary file is due to nobinaries.
  EXPECT_TRUE(fs::exists(dir / "db.tdf"));
  EXPECT_FALSE(fs::exists(dir / "db.tbf"));
}

TEST(CDatabaseNative, BackupStateFollowsBeginAndEnd) {
  KORVAN::Test::TempDir dir;
  std::unique_ptr<CDatabase> database = CDatabase::CreateFromConnectionString(
      NativeConnection(dir / "db", ";create=1;logtableops=1"));
  ASSERT_NE(database, nullptr);
  EXPECT_FALSE(database->IsBackupActive());
  ASSERT_TRUE(database->BeginBackup());
  EXPECT_TRUE(database->IsBackupActive());
  ASSERT_TRUE(database->EndBackup());
  EXPECT_FALSE(database->IsBackupActive());
  EXPECT_TRUE(database->IsOpen());
  // Exclusive use held by any other holder counts as well: new transactions wait alike.
  auto* native = dynamic_cast<CDatabaseNative*>(database.get());
  ASSERT_NE(native, nullptr);
  // Taken directly on the engine without BeginBackup, so a true answer must reflect the engine's
  // exclusive state.
  ASSERT_TRUE(native->GetEngine()->BeginExclusive(nullptr, 0));
  EXPECT_TRUE(database->IsBackupActive());
  native->GetEngine()->EndExclusive();
  EXPECT_FALSE(database->IsBackupActive());
}

}  // namespace
}  // namespace KORVAN::VDB
