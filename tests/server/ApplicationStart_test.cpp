/*
 * Starts and stops a real server application on a folder on disk and checks what is left there:
 * the database and its default records, folder modes, restored templates and reported events.
 * Tests prepare the folder or the settings first, call OnStart, then read tables through ReadAll
 * or FindUser and messages through TextOf and CountCode. Several stop the application, change
 * stored records or files, and start again, because the behaviour they check happens during a
 * start. Recorded events outlive an application object, so a test clears them where a count or
 * list must cover the last start alone.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "server/CUserContext.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "server/ServerTestSupport.h"
#include "support/Files.h"
#include "vcm/TextUtils.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM::Test {
namespace {

// Reads the table names through the plain SQLite API instead of the application's own table
// classes, so the check does not depend on the code under test. The names go into a set, which
// makes their order in the file irrelevant.
std::set<std::string> SQLiteTables(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  std::set<std::string> names;
  // A read-only open does not create a missing file, so a wrong path shows up as a failed
  // expectation and not as a new, empty database.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type='table'", -1, &statement,
                     nullptr);
  // The text pointer from SQLite is valid only until the next step or the finalize; inserting it
  // builds a std::string, so the names outlive the statement.
  while (sqlite3_step(statement) == SQLITE_ROW)
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  // The statement has to be finalized before the close: sqlite3_close refuses with SQLITE_BUSY
  // while a statement is still open, and the handle would stay open.
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return names;
}

std::string Hex(const VCM::CByteBuffer& bytes) {
  return VCM::ToHexString(bytes.GetData(), bytes.GetLength());
}

// Looks a user up through the name index: the name is put into the record first as the search key,
// and GetEqual fills in the rest. A missing user is a non-fatal failure, so the caller then gets a
// record with little more than the name and its own checks fail too.
VDB::TUserRecord FindUser(CApplication& application, const std::string& name) {
  VDB::CIterator users(application.GetUserTable(), VDB::CUserTable::kIndexUserName);
  VDB::TUserRecord user;
  user.UserName = name;
  EXPECT_TRUE(users.GetEqual(user)) << name;
  return user;
}

using ApplicationStartTest = ApplicationTest;

TEST_F(ApplicationStartTest, EmptyBasePathStartsNothing) {
  // Built directly and not with MakeApplication, so no base path is set. OnStart then reports
  // success although nothing is started, which is why callers need IsStarted to tell the two
  // apart.
  auto application = std::make_unique<CApplication>(m_clock);
  EXPECT_TRUE(application->OnStart());
  EXPECT_FALSE(application->IsStarted());
}

TEST_F(ApplicationStartTest, FreshDataFolderGetsTheServerDatabase) {
  ASSERT_TRUE(m_application->OnStart());
  const std::filesystem::path file = m_base / "data" / "server.db";
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::set<std::string> tables = SQLiteTables(file);
  // Each listed table must exist under exactly this spelling, since the set compares names with
  // their case. Further tables in the file do not fail the test.
  for (const char* name :
       {"repos", "user", "event", "policyset", "script", "issue_type", "issue_state",
        "issue_action", "issue_field", "issue_form", "issue_form_ctrl", "xrc_table", "MIME",
        "serverconfig", "CustomAction", "folder_permissions"})
    EXPECT_EQ(tables.count(name), 1u) << name;
  for (const char* folder : {"log", "snapshots", "templates", "templates/reports", "plugins"})
    EXPECT_TRUE(std::filesystem::is_directory(m_base / folder)) << folder;

  // The administrator has the digest of "admin" and the setup password ("sample" by default).
  const VDB::TUserRecord admin = FindUser(*m_application, "admin");
  EXPECT_EQ(admin.Description, "Default Administrator");
  EXPECT_EQ(Hex(admin.PwdHash), "729e71e94766ca421ec3cba554aeac27e315c86c");

  const VDB::TUserRecord scripts = FindUser(*m_application, "scripts");
  EXPECT_EQ(scripts.Description, "All Scripts are run as this user");
  // The scripts account is created without a password digest, unlike the administrator, so its
  // stored hash has length zero.
  EXPECT_EQ(scripts.PwdHash.GetLength(), 0u);
  // The application keeps the ID of this account for running scripts; it has to match the record
  // that was really stored.
  EXPECT_EQ(m_application->GetScriptsUserId(), scripts.ID);

  const auto sets = ReadAll<VDB::TPolicySetRecord>(m_application->GetPolicySetTable());
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Name, "Default Policyset");
  EXPECT_EQ(sets[0].Description, "Default values for all users");
  EXPECT_EQ(sets[0].User, 0u);
  std::string expected;
  // Appends one policy item as it is stored: a two-byte id, a two-byte length, both with the high
  // byte first, then the value. Id 4 with the single byte 1 becomes 00 04 00 01 01.
  auto item = [&expected](int id, std::string value) {
    expected += {char(id >> 8), char(id & 0xFF), char(value.size() >> 8), char(value.size())};
    expected += value;
  };
  for (int id : {4, 5, 6, 7, 8, 9, 14, 15, 16, 23, 24, 29}) item(id, std::string(1, '\1'));
  // The length is passed explicitly because the value contains a zero byte, at which a plain C
  // string would end. The item is 00 1E 00 02 30 00, the character "0" and its terminator.
  item(30, std::string("0\0", 2));
  // The whole buffer is compared byte for byte, so the order of the items counts: 47 comes after
  // 49 and must not be sorted into place.
  for (int id : {33, 42, 44, 48, 49, 47}) item(id, std::string(1, '\1'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sets[0].PolicySet.GetData()),
                        sets[0].PolicySet.GetLength()),
            expected);

  const auto configs = ReadAll<VDB::TServerConfigRecord>(m_application->GetServerConfigTable());
  ASSERT_EQ(configs.size(), 1u);
  std::uint32_t version = 0;
  // The properties are numbered and typed: item 3 is a 32-bit schema version, item 0 the 16-bit
  // version of the file types. A new database starts them at 2 and 1.
  EXPECT_TRUE(configs[0].Props.GetUInt32(3, version));
  EXPECT_EQ(version, 2u);
  std::uint16_t fileTypes = 0;
  EXPECT_TRUE(configs[0].Props.GetUInt16(0, fileTypes));
  EXPECT_EQ(fileTypes, 1u);
  EXPECT_FALSE(configs[0].Identity.IsNull());
}

TEST_F(ApplicationStartTest, SecondStartChangesNothing) {
  ASSERT_TRUE(m_application->OnStart());
  // The records are read into vectors before the stop, so they can still be compared once the
  // first application has closed its database.
  const auto configs = ReadAll<VDB::TServerConfigRecord>(m_application->GetServerConfigTable());
  const auto users = ReadAll<VDB::TUserRecord>(m_application->GetUserTable());
  ASSERT_TRUE(m_application->OnStop());

  // A second application object on the same base folder shows that the state comes from the disk
  // and not from memory kept by the first one.
  auto second = MakeApplication();
  ASSERT_TRUE(second->OnStart());
  const auto configsAfter = ReadAll<VDB::TServerConfigRecord>(second->GetServerConfigTable());
  const auto usersAfter = ReadAll<VDB::TUserRecord>(second->GetUserTable());
  ASSERT_EQ(configsAfter.size(), 1u);
  EXPECT_EQ(configsAfter[0].Identity, configs[0].Identity);
  EXPECT_FALSE(configsAfter[0].Props.Differs(configs[0].Props));
  // A fatal check, because the loop below indexes both vectors with the same i. It relies on both
  // reads returning the users in the same order.
  ASSERT_EQ(usersAfter.size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(usersAfter[i].ID, users[i].ID);
    EXPECT_EQ(usersAfter[i].UserName, users[i].UserName);
    EXPECT_TRUE(usersAfter[i].PwdHash.IsEqual(users[i].PwdHash));
  }
  // One policy set after two starts means the default set was found again and not added a second
  // time.
  EXPECT_EQ(ReadAll<VDB::TPolicySetRecord>(second->GetPolicySetTable()).size(), 1u);
}

// The server database holds password equivalents: its folder, the log and snapshot folders are
// made with mode 0700 and its files with 0600. A later start finds folders and files that were
// opened to other accounts, closes them and says so.
TEST_F(ApplicationStartTest, DatabaseFoldersAndFilesAreTheServerAccountsAlone) {
  ASSERT_TRUE(m_application->OnStart());
  for (const char* folder : {"data", "log", "snapshots"})
    EXPECT_EQ(KORVAN::Test::FileMode(m_base / folder), 0700u) << folder;
  std::vector<std::string> files;
  // Walks whatever files the start left in the folder, so side files of the database are held to
  // the same mode as the database itself.
  for (const auto& entry : std::filesystem::directory_iterator(m_base / "data")) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(KORVAN::Test::FileMode(entry.path()), 0600u) << entry.path();
  }
  // Without this check an empty data folder would pass, because the loop above would have had
  // nothing to look at.
  EXPECT_NE(std::find(files.begin(), files.end(), "server.db"), files.end());
  ASSERT_TRUE(m_application->OnStop());

  namespace fs = std::filesystem;
  // Called without an option, permissions replaces the mode: all for the owner, read and execute
  // for the group and others, which is 0755. The message expected below quotes this number.
  fs::permissions(m_base / "data", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  // Here the bits are added to the existing 0700, which gives 0770. The snapshots folder is left
  // at 0700 and therefore must not appear among the messages.
  fs::permissions(m_base / "log", fs::perms::group_all, fs::perm_options::add);
  fs::permissions(m_base / "data" / "server.db", fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  std::ofstream(m_base / "data" / "notes.txt") << "left by an editor with umask 022";
  // The mode is set outright to 0644, so the result does not depend on the umask under which the
  // tests run.
  fs::permissions(m_base / "data" / "notes.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
  // Drops the events of the first start, so that the list checked below comes from the second
  // start alone.
  m_events.clear();
  m_application = MakeApplication();
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(KORVAN::Test::FileMode(m_base / "data"), 0700u);
  EXPECT_EQ(KORVAN::Test::FileMode(m_base / "log"), 0700u);
  EXPECT_EQ(KORVAN::Test::FileMode(m_base / "data" / "server.db"), 0600u);
  EXPECT_EQ(KORVAN::Test::FileMode(m_base / "data" / "notes.txt"), 0600u);
  // The messages name folders with a trailing slash, which the path type does not add by itself.
  const std::string data = (m_base / "data").string() + "/";
  const std::string log = (m_base / "log").string() + "/";
  std::vector<std::string> texts;
  for (const auto& event : m_events)
    if (event.Code == "E0141") texts.push_back(event.Text);
  // The order is part of the expectation: first the two folder modes, data before log, then the
  // files inside data. The count 2 stands for server.db and notes.txt.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Failed to set directory security " + data +
                           " (mode 755 left it open to other accounts; its mode is now 700).",
                       "Failed to set directory security " + log +
                           " (mode 770 left it open to other accounts; its mode is now 700).",
                       "Failed to set directory security " + data +
                           " (2 of its files were open to other accounts; they are now the "
                           "server account's alone).",
                   }));
}

TEST_F(ApplicationStartTest, UncreatableDataFolderFailsWithE0151) {
  std::filesystem::create_directories(m_base);
  // A regular file stands where a parent folder would be needed, so creating the data folder below
  // it fails whatever rights the test account has.
  std::ofstream(m_base / "blocker") << "a file where a folder should go";
  m_application->SetDataPath((m_base / "blocker" / "data").string());
  EXPECT_FALSE(m_application->OnStart());
  // The error must also be the last event, so nothing more is reported once the start has given up
  // on the data folder.
  EXPECT_EQ(Codes().back(), "E0151");
  EXPECT_EQ(TextOf("E0151"),
            "Unable to create folder '" + (m_base / "blocker" / "data").string() + "/'.");
  EXPECT_FALSE(m_application->IsStarted());
}

TEST_F(ApplicationStartTest, OptionalFoldersOnlyReport) {
  std::filesystem::create_directories(m_base);
  // The same obstacle as for the data folder, but here the start goes on: a plug-ins folder that
  // cannot be made costs one E0623 report and no more.
  std::ofstream(m_base / "plugins") << "a file where the plug-ins folder should go";
  EXPECT_TRUE(m_application->OnStart());
  EXPECT_EQ(CountCode("E0623"), 1);
}

TEST_F(ApplicationStartTest, LocalModeWithoutTemplatesBesideTheProgramHasNoTemplateFolders) {
  m_application->SetLocalMode(true);
  ASSERT_TRUE(m_application->OnStart());
  // In local mode the template and report folders stay empty strings and no templates folder is
  // made below the base path, while the plug-ins folder is still taken from there.
  EXPECT_EQ(m_application->GetTemplatesFolder(), "");
  EXPECT_EQ(m_application->GetReportsFolder(), "");
  EXPECT_FALSE(std::filesystem::exists(m_base / "templates"));
  EXPECT_EQ(m_application->GetPluginsFolder(), (m_base / "plugins").string());
}

TEST_F(ApplicationStartTest, PythonScriptingOffByDefaultIsReported) {
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(CountCode("I0034"), 1);
  EXPECT_FALSE(m_application->IsPythonEnabled());
}

// Every start warns while "admin" still has the default password; a changed password ends it.
TEST_F(ApplicationStartTest, DefaultPasswordsAreWarnedAboutOnEveryStart) {
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(TextOf("W0523"),
            "The default user 'admin' still exists with the default password. For security "
            "reasons you should change the password or delete the user.");
  {
    // The changes are made in one transaction with the iterator attached to it. The iterator is
    // closed before the commit, and the block ends both before the application is stopped.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator users(m_application->GetUserTable(), VDB::CUserTable::kIndexUserName,
                         &transaction);
    VDB::TUserRecord sample;
    sample.UserName = "SampleDev1";
    // The digest covers the name as well as the password, so it has to be computed for this user;
    // the administrator's digest of the same password would not match.
    const auto digest = CUserContext::ComputeDigest("SampleDev1", "sample");
    sample.PwdHash.SetData(digest.data(), 20);
    users.Add(sample);
    VDB::TUserRecord admin;
    admin.UserName = "admin";
    ASSERT_TRUE(users.GetEqual(admin, true));
    const auto changed = CUserContext::ComputeDigest("admin", "changed");
    // The digest is 20 bytes long, the size of a SHA-1 result.
    admin.PwdHash.SetData(changed.data(), 20);
    users.Update(admin);
    users.Close();
    transaction.Commit();
  }
  ASSERT_TRUE(m_application->OnStop());
  m_events.clear();
  ASSERT_TRUE(m_application->OnStart());
  // One warning remains although two accounts were checked against the default: the changed
  // administrator has dropped out and SampleDev1 has come in. The 30 characters compared below end
  // just after the quoted name and its space.
  EXPECT_EQ(CountCode("W0523"), 1);
  EXPECT_EQ(TextOf("W0523").substr(0, 30), "The default user 'SampleDev1' ");
}

TEST_F(ApplicationStartTest, SetupPasswordAndDefaultPasswordAreSettings) {
  // Opening an output stream does not create folders, so the folder of the settings file has to
  // exist before the file is written.
  std::filesystem::create_directories(m_temp.Path());
  const std::filesystem::path settings = m_temp.Path() / "korvan.ini";
  std::ofstream(settings) << "[Server]\nDefaultPassword=other\n";
  m_application->LoadPasswordSettings(settings.string());
  // With no setup password given, the configured default stands in for it; an explicit setup
  // password then takes precedence. Both have to be set before OnStart, which creates the
  // administrator with the result.
  EXPECT_EQ(m_application->GetSetupPassword(), "other");
  m_application->SetSetupPassword("given");
  EXPECT_EQ(m_application->GetSetupPassword(), "given");
  ASSERT_TRUE(m_application->OnStart());
  // SHA-1 of "admingiven".
  EXPECT_EQ(Hex(FindUser(*m_application, "admin").PwdHash),
            "0e67fe630dfd4d1d821b6f43c39fe9058d7ea781");
  // No warning, because "given" is not the default password, which the settings file has changed
  // to "other".
  EXPECT_EQ(CountCode("W0523"), 0);
}

// An empty setup value is a missing one (every start writes "Setup" back empty, so a new server
// database made from such a settings file meets it): the administrator gets the default
// password, with its warning, never an empty password. An empty "DefaultPassword" is a missing
// one too: the built-in "sample".
TEST_F(ApplicationStartTest, EmptySetupAndDefaultPasswordsAreMissingOnes) {
  struct Case {
    const char* Settings;
    const char* Expected;
    const char* Digest;  // SHA-1 of "admin" and the expected password
  };
  const Case cases[] = {
      {"[Server]\nDefaultPassword=other\n", "other", "295ee38a76880ca1d3a0264c801936c15775fd21"},
      {"[Server]\nDefaultPassword=\n", "sample", "729e71e94766ca421ec3cba554aeac27e315c86c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Settings);
    // Each case needs a new database. With the folder of the previous case still there, the
    // administrator would keep the digest of "other" and the second case would compare against the
    // wrong password.
    std::filesystem::remove_all(m_base);
    m_events.clear();
    auto application = MakeApplication();
    std::filesystem::create_directories(m_temp.Path());
    const std::filesystem::path settings = m_temp.Path() / "korvan.ini";
    std::ofstream(settings) << c.Settings;
    application->LoadPasswordSettings(settings.string());
    // Set after the settings are loaded, so the empty value is the last one given and still has to
    // give way to the default.
    application->SetSetupPassword("");
    EXPECT_EQ(application->GetSetupPassword(), c.Expected);
    ASSERT_TRUE(application->OnStart());
    EXPECT_EQ(Hex(FindUser(*application, "admin").PwdHash), c.Digest);
    // The warning follows the configured default and not just the built-in one: in the first case
    // the administrator has "other" and is warned about as well.
    EXPECT_EQ(TextOf("W0523"),
              "The default user 'admin' still exists with the default password. For security "
              "reasons you should change the password or delete the user.");
    ASSERT_TRUE(application->OnStop());
  }
}

TEST_F(ApplicationStartTest, TemplatesWithoutAnImporterFailTheStart) {
  std::filesystem::create_directories(m_base / "templates");
  std::ofstream(m_base / "templates" / "server.xml") << "<dump/>";
  // A template was found but no importer is set. The start fails as a whole instead of going on
  // with an empty database, and no server.db is left behind.
  EXPECT_FALSE(m_application->OnStart());
  const std::string path = (m_base / "templates").string() + "/server.xml";
  EXPECT_EQ(TextOf("E0581"), "Handled exception during template import " + path + ".");
  EXPECT_FALSE(std::filesystem::exists(m_base / "data" / "server.db"));
}

TEST_F(ApplicationStartTest, TemplateNamesChooseTheirDatabases) {
  std::filesystem::create_directories(m_base / "templates");
  for (const char* name :
       {"server.xml", "server@extra.xml", "demo.xml", ".xml", "@lead.xml", "notes.txt"})
    std::ofstream(m_base / "templates" / name) << "<dump/>";
  std::vector<std::string> imports;
  m_application->SetTemplateImporter([&](const std::string& dump, const std::string& target) {
    // Keeps just the file name of the dump, since the folder differs from run to run; the target
    // is recorded in full.
    imports.push_back(dump.substr(dump.rfind('/') + 1) + " -> " + target);
    return true;
  });
  ASSERT_TRUE(m_application->OnStart());
  const std::string data = (m_base / "data").string() + "/";
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "@lead.xml -> type=sqlite;path='" + data + "@lead.restoring'",
                         "demo.xml -> type=sqlite;path='" + data + "demo.restoring'",
                         "server.xml -> type=sqlite;path='" + data + "server.restoring'",
                         "server@extra.xml -> type=sqlite;path='" + data + "server.restoring'",
                     }));
}

// New SQLite databases are restored under a temporary name and renamed when every template
// has been restored; a failed restore leaves neither the database nor its temporary files.
TEST_F(ApplicationStartTest, TemplatesAreRestoredUnderATemporaryNameUntilAllSucceed) {
  std::filesystem::create_directories(m_base / "templates");
  // zed.xml sorts last, so when it fails both server templates have already been restored. That is
  // the case in which finished work has to be taken back as well.
  for (const char* name : {"server.xml", "server@extra.xml", "zed.xml"})
    std::ofstream(m_base / "templates" / name) << "<dump/>";
  // The importer captures this flag by reference, so changing it later alters the outcome without
  // setting a new importer.
  bool zedSucceeds = false;
  m_application->SetTemplateImporter([&](const std::string& dump, const std::string& target) {
    // A real (empty) SQLite database at the target, as a restore leaves one.
    EXPECT_NE(VDB::CDatabase::CreateFromConnectionString(target + ";create=1"), nullptr);
    return zedSucceeds || dump.find("zed.xml") == std::string::npos;
  });
  const std::filesystem::path data = m_base / "data";
  EXPECT_FALSE(m_application->OnStart());
  // Neither final nor temporary names may exist, for the database that failed and for the one that
  // had succeeded before it.
  for (const char* file : {"server.db", "server_blob.db", "server.restoring.db", "zed.db",
                           "zed.restoring.db", "zed.restoring_blob.db"})
    EXPECT_FALSE(std::filesystem::exists(data / file)) << file;

  // The same application object is started again after its failed start. Nothing left over from
  // the first attempt may get in the way of the second restore.
  zedSucceeds = true;
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_TRUE(std::filesystem::exists(data / "server.db"));
  EXPECT_TRUE(std::filesystem::exists(data / "zed.db"));
  EXPECT_FALSE(std::filesystem::exists(data / "server.restoring.db"));
  EXPECT_FALSE(std::filesystem::exists(data / "zed.restoring.db"));
}

TEST_F(ApplicationStartTest, FailingImportExceptionIsReportedWithItsMessage) {
  std::filesystem::create_directories(m_base / "templates");
  std::ofstream(m_base / "templates" / "server.xml") << "<dump/>";
  // A local exception type whose message is known, so the test can follow the text into the
  // report. E0580 carries such a message after the path, while E0581 is the form without one.
  class EImportFailed : public EBaseException {
   public:
    std::string GetMessageText() const override { return "bad dump"; }
  };
  m_application->SetTemplateImporter(
      [](const std::string&, const std::string&) -> bool { throw EImportFailed(); });
  EXPECT_FALSE(m_application->OnStart());
  EXPECT_EQ(TextOf("E0580"), "Handled exception during template import " +
                                 (m_base / "templates").string() + "/server.xml - bad dump.");
}

TEST_F(ApplicationStartTest, UnparsableAddressMaskIsReportedAndIgnored) {
  ASSERT_TRUE(m_application->OnStart());
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator sets(m_application->GetPolicySetTable(), 0, &transaction);
    VDB::TPolicySetRecord set;
    ASSERT_TRUE(sets.GetFirst(set, true));  // the default set
    // The last part, 1234, is above 255, so this is no IPv4 address. It is written straight into
    // the table, and the lists are built from it at the next start.
    set.PolicySet.SetString(Policy::kAddressDenyMask, "10.1.2.1234/8");
    set.PolicySet.SetString(Policy::kAddressAllowMask, "10.1.0.0/16");
    sets.Update(set);
    sets.Close();
    transaction.Commit();
  }
  ASSERT_TRUE(m_application->OnStop());
  ASSERT_TRUE(m_application->OnStart());
  EXPECT_EQ(TextOf("W0197"), "Failed to set repository IP connection mask '10.1.2.1234/8'.");
  // The bad mask is dropped without affecting the other list: the deny list is empty, while the
  // allow list still gets its single valid range.
  EXPECT_EQ(m_application->GetAddressLists()->Deny.GetCount(), 0);
  EXPECT_EQ(m_application->GetAddressLists()->Allow.GetCount(), 1);
}

TEST_F(ApplicationStartTest, SchemaVersionIsBroughtBackToTwoAndFoldersUpgradedOnce) {
  ASSERT_TRUE(m_application->OnStart());
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator configs(m_application->GetServerConfigTable(), 0, &transaction);
    VDB::TServerConfigRecord config;
    ASSERT_TRUE(configs.GetFirst(config, true));
    // Built as a new record that keeps the ID and the identity, so that the update hits the same
    // row but its properties hold item 0 alone. Item 3, the schema version, is then absent.
    VDB::TServerConfigRecord stripped;
    stripped.ID = config.ID;
    stripped.Identity = config.Identity;
    stripped.Props.SetUInt16(0, 7);
    configs.Update(stripped);
    configs.Close();
    VDB::CIterator folders(m_application->GetFolderPermissionsTable(), 0, &transaction);
    // Two records that differ in their folder alone: 0xFFFFFFFF, which the upgrade changes, and an
    // ordinary folder 5, which it must leave as it is.
    for (std::uint32_t folder : {0xFFFFFFFFu, 5u}) {
      VDB::TFolderPermissionsRecord record;
      record.StreamID = 1;
      record.FolderID = folder;
      record.AccessUsers.Add(1);
      record.AccessUsers.Add(2);
      record.AccessPermissions.Add(0x1);
      record.AccessPermissions.Add(0x2001);
      folders.Add(record);
    }
    folders.Close();
    transaction.Commit();
  }
  ASSERT_TRUE(m_application->OnStop());
  ASSERT_TRUE(m_application->OnStart());
  const auto configs = ReadAll<VDB::TServerConfigRecord>(m_application->GetServerConfigTable());
  std::uint32_t version = 0;
  EXPECT_TRUE(configs[0].Props.GetUInt32(3, version));
  EXPECT_EQ(version, 2u);
  const auto folders =
      ReadAll<VDB::TFolderPermissionsRecord>(m_application->GetFolderPermissionsTable());
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& record : folders) {
    // The upgrade adds the bit 0x2000 to the first entry of folder 0xFFFFFFFF: 0x1 becomes 0x2001.
    // The second entry had the bit already and looks the same in both records.
    const std::uint32_t first = record.FolderID == 0xFFFFFFFFu ? 0x2001u : 0x1u;
    EXPECT_EQ(record.AccessPermissions[0], first) << record.FolderID;
    EXPECT_EQ(record.AccessPermissions[1], 0x2001u) << record.FolderID;
  }
}

TEST_F(ApplicationStartTest, FileTypeVersionCountsUp) {
  ASSERT_TRUE(m_application->OnStart());
  // A new database starts at version 1, so two increments must leave 3 in the stored record and
  // not just in memory.
  EXPECT_TRUE(m_application->IncrementFileTypeVersion(1, nullptr));
  EXPECT_TRUE(m_application->IncrementFileTypeVersion(1, nullptr));
  const auto configs = ReadAll<VDB::TServerConfigRecord>(m_application->GetServerConfigTable());
  std::uint16_t version = 0;
  EXPECT_TRUE(configs[0].Props.GetUInt16(0, version));
  EXPECT_EQ(version, 3u);
}

TEST_F(ApplicationStartTest, FailedIssueFormRebuildAbortsTheInitialisation) {
  // Returning false stands for a failed rebuild inside the transaction of the initialisation, so
  // the records created so far have to be given up with it.
  m_application->SetIssueFormRebuilder([](VDB::CTransaction&) { return false; });
  EXPECT_FALSE(m_application->OnStart());
  EXPECT_EQ(TextOf("E0290"), "Failure whilst migrating issue to XRC.");
  m_application->SetIssueFormRebuilder({});
  ASSERT_TRUE(m_application->OnStop());
  // Nothing of the aborted initialisation was kept: the next start creates the defaults.
  auto second = MakeApplication();
  ASSERT_TRUE(second->OnStart());
  // Exactly one record proves both halves: the aborted start left none behind, and the next one
  // did create its own.
  EXPECT_EQ(ReadAll<VDB::TServerConfigRecord>(second->GetServerConfigTable()).size(), 1u);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
