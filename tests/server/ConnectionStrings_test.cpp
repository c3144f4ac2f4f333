/*
 * Checks the connection strings that the application builds from its SQL Server and MySQL
 * settings, and the server start that opens a database through them. The first tests compare the
 * built text literally or parse it back, on an application that is not started. The later ones
 * register a factory under the type name in the string, so that the start opens a subclass of the
 * SQLite database that answers, refuses or throws. Waits are measured on the manual clock.
 * Registrations and trace settings outlive a test object, so they have to be undone after each
 * test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/ServerTestSupport.h"
#include "vcm/CTrace.h"
#include "vdb/ConnectionString.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/DatabaseTypes.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSM::Test {
using VDB::QuoteConnectionValue;
namespace {

TEST(QuoteConnectionValueTest, WrapsAndDoublesApostrophes) {
  EXPECT_EQ(QuoteConnectionValue("plain"), "'plain'");
  EXPECT_EQ(QuoteConnectionValue(""), "''");
  // The doubled apostrophe is what lets a parser tell one inside the value from the one that ends
  // it.
  EXPECT_EQ(QuoteConnectionValue("it's"), "'it''s'");
}

class ConnectionStringTest : public ::testing::Test {
 protected:
  // Declared before the application, whose constructor takes the clock: members are built in this
  // order and destroyed in reverse.
  KORVAN::Test::CManualClock m_clock;
  CApplication m_application{m_clock};
};

TEST_F(ConnectionStringTest, SQLServerForms) {
  struct Case {
    const char* Instance;
    const char* User;
    const char* Expected;
  };
  // An instance of "N/A", in either case, drops the instance key, while an empty instance keeps it
  // with an empty value. An empty user drops username and password together, although the loop
  // passes "secret" in each case.
  const Case cases[] = {
      {"inst", "",
       "type=sqlserver;server='db1';instance='inst';schema='dbo';Database='korvan';"
       "prefix='server_';compatbinaries=0"},
      {"inst", "sa",
       "type=sqlserver;server='db1';instance='inst';schema='dbo';Database='korvan';"
       "username='sa';password='secret';prefix='server_';compatbinaries=0"},
      {"N/A", "",
       "type=sqlserver;server='db1';schema='dbo';Database='korvan';prefix='server_';"
       "compatbinaries=0"},
      {"n/a", "sa",
       "type=sqlserver;server='db1';schema='dbo';Database='korvan';username='sa';"
       "password='secret';prefix='server_';compatbinaries=0"},
      {"", "",
       "type=sqlserver;server='db1';instance='';schema='dbo';Database='korvan';"
       "prefix='server_';compatbinaries=0"},
  };
  for (const Case& c : cases) {
    m_application.SetSQLServerSettings("db1", c.Instance, "dbo", "korvan", c.User, "secret");
    EXPECT_EQ(m_application.BuildSQLServerConnectionString("server"), c.Expected) << c.Instance;
  }
}

// The keys differ from SQL Server's: User and Password in place of username and Password's
// lower-case twin, with no schema and no compatbinaries.
TEST_F(ConnectionStringTest, MySQLForm) {
  m_application.SetMySQLSettings("db2", "korvan", "root", "secret");
  EXPECT_EQ(m_application.BuildMySQLConnectionString("server"),
            "type=mysql;server='db2';Database='korvan';User='root';Password='secret';"
            "prefix='server_'");
}

// A server with a port gives the driver the host and the port apart.
TEST_F(ConnectionStringTest, MySQLServerWithAPort) {
  m_application.SetMySQLSettings("db2:3307", "korvan", "root", "secret");
  EXPECT_EQ(m_application.BuildMySQLConnectionString("server"),
            "type=mysql;server='db2';port=3307;Database='korvan';User='root';Password='secret';"
            "prefix='server_'");
}

// For SQL Server the space and the hyphen of "r_my repo-1" become underscores before the closing
// one is added, giving "r_my_repo_1_". MySQL gets the name as it is, with just that last
// underscore.
TEST_F(ConnectionStringTest, OnlySQLServerSanitisesThePrefix) {
  m_application.SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
  m_application.SetMySQLSettings("db2", "korvan", "root", "secret");
  EXPECT_EQ(m_application.BuildSQLServerConnectionString("r_my repo-1"),
            "type=sqlserver;server='db1';schema='dbo';Database='korvan';prefix='r_my_repo_1_';"
            "compatbinaries=0");
  EXPECT_EQ(m_application.BuildMySQLConnectionString("r_my repo-1"),
            "type=mysql;server='db2';Database='korvan';User='root';Password='secret';"
            "prefix='r_my repo-1_'");
}

// A value holding separators stays one value: it cannot add or replace keys.
TEST_F(ConnectionStringTest, ValuesCannotInjectKeys) {
  // The password holds the separators ';', '=' and ',' together with two real key names, so a
  // missing quote would show up as a changed server or type below.
  m_application.SetMySQLSettings("db2", "korvan", "root", "pw;server=evil,type=sqlite");
  VDB::CConnectionSettings settings;
  // Has to be an ASSERT: the lines below dereference what Find returns, which needs parsed
  // settings.
  ASSERT_EQ(VDB::ParseConnectionString(m_application.BuildMySQLConnectionString("x;server=host"),
                                       settings),
            VDB::ConnectionStringResult::Parsed);
  EXPECT_EQ(*settings.Find("server"), "db2");
  EXPECT_EQ(*settings.Find("type"), "mysql");
  // The string spells this key "Password", so finding it in lower case also shows that the lookup
  // ignores case.
  EXPECT_EQ(*settings.Find("password"), "pw;server=evil,type=sqlite");
  EXPECT_EQ(*settings.Find("prefix"), "x;server=host_");
}

TEST_F(ConnectionStringTest, ScrambledPasswordsAreHeldInClear) {
  m_application.SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "sa", "plain");
  std::string server, instance, schema, database, user, password;
  ASSERT_TRUE(
      m_application.GetSQLServerSettings(server, instance, schema, database, user, password));
  EXPECT_EQ(password, "plain");
  // Empty settings count as none: the getter then returns false and leaves its output arguments
  // alone, which the marker value in password makes visible.
  m_application.SetSQLServerSettings("", "", "", "", "", "");
  password = "untouched";
  EXPECT_FALSE(
      m_application.GetSQLServerSettings(server, instance, schema, database, user, password));
  EXPECT_EQ(password, "untouched");
}

// ---- the SQL road of the initialisation, over SQLite stand-ins ----------------------------------

std::string g_standInPath;

// Opens an SQLite database at g_standInPath whatever the connection string names.
class CSQLiteStandIn : public VDB::CDatabaseSQLite {
 public:
  // Works on a copy because the settings arrive as a const reference. The keys of the SQL
  // connection string stay in it; path and create are set on top for the SQLite base class.
  bool Open(const VDB::CConnectionSettings& settings) override {
    VDB::CConnectionSettings copy = settings;
    copy.SetAt("path", g_standInPath);
    copy.SetAt("create", "1");
    return CDatabaseSQLite::Open(copy);
  }
};

// Returning false is the answer that the start takes for a server not yet up, so it waits and
// tries again.
class CUnreachable : public VDB::CDatabaseSQLite {
 public:
  bool Open(const VDB::CConnectionSettings&) override { return false; }
};

// Throwing, unlike returning false, tells the start that waiting cannot help, so it gives up on
// the first try.
class CWithoutDriver : public VDB::CDatabaseSQLite {
 public:
  bool Open(const VDB::CConnectionSettings&) override {
    throw VDB::EBackEndUnavailable("<none>", "Connect: [IM002] no such driver");
  }
};

class SQLInitialisationTest : public ApplicationTest {
 protected:
  // The factories and the trace output are set through calls outside the fixture, so they would
  // carry over into later tests. The trace callback also refers to a local of its test body, which
  // is gone by then.
  void TearDown() override {
    VDB::RegisterDatabaseType("sqlserver", nullptr);
    VDB::RegisterDatabaseType("mysql", nullptr);
    VCM::CTrace::ResetForTesting();
  }
};

TEST_F(SQLInitialisationTest, NewSQLDatabaseImportsTemplatesWithMaskedTraces) {
  g_standInPath = (m_temp.Path() / "sql").string();
  VDB::RegisterDatabaseType("sqlserver", []() -> std::unique_ptr<VDB::CDatabase> {
    return std::make_unique<CSQLiteStandIn>();
  });
  std::vector<std::string> trace;
  VCM::CTrace::SetTraceMask(VCM::traceSERVER);
  VCM::CTrace::SetDebugOutput([&](std::string_view line) { trace.emplace_back(line); });
  std::filesystem::create_directories(m_base / "templates");
  // The content does not matter, since the importer set below replaces the real one and does not
  // read the file.
  std::ofstream(m_base / "templates" / "server.xml") << "<dump/>";
  std::vector<std::string> targets;
  m_application->SetTemplateImporter([&](const std::string&, const std::string& target) {
    targets.push_back(target);
    return true;
  });
  m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "sa", "secret");
  ASSERT_TRUE(m_application->OnStart());
  // One import is expected, and its target carries the real password: the masking belongs to the
  // trace, not to the string that is used to connect.
  EXPECT_EQ(targets, std::vector<std::string>{
                         "type=sqlserver;server='db1';schema='dbo';Database='korvan';"
                         "username='sa';password='secret';prefix='server_';compatbinaries=0"});
  bool importTraced = false;
  for (const std::string& line : trace) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    if (line.find("Importing template database: input='") != std::string::npos) importTraced = true;
  }
  // Without this the loop would also pass on an empty trace, where no password can be found.
  EXPECT_TRUE(importTraced);
  // No file of its own: the SQL database holds the server.
  EXPECT_FALSE(std::filesystem::exists(m_base / "data" / "server.db"));
}

// A database server that does not answer is waited for, each wait said by an event, up to a
// bound; then the start fails.
TEST_F(SQLInitialisationTest, AnUnreachableDatabaseServerIsWaitedForWithinABound) {
  struct TCase {
    const char* Type;
    std::vector<std::uint32_t> WaitsSeconds;
  };
  // SQL Server gets four equal waits, 120 s in all. MySQL doubles from 1 s to 16 s and is then
  // held at 30 s: 31 + 4 * 30 = 151 s.
  const TCase cases[] = {{"sqlserver", {30, 30, 30, 30}},
                         {"mysql", {1, 2, 4, 8, 16, 30, 30, 30, 30}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    m_events.clear();
    // A new application for each case, so that the settings of the SQL Server round do not reach
    // the MySQL round.
    m_application = MakeApplication();
    VDB::RegisterDatabaseType(c.Type, []() -> std::unique_ptr<VDB::CDatabase> {
      return std::make_unique<CUnreachable>();
    });
    if (std::string(c.Type) == "mysql")
      m_application->SetMySQLSettings("db2", "korvan", "root", "secret");
    else
      m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
    const std::int64_t before = m_clock.MonotonicMilliseconds();
    EXPECT_FALSE(m_application->OnStart());
    std::vector<std::string> expected;
    std::int64_t total = 0;
    // One try more than there are waits, as the last failure is not followed by a wait: 5 for SQL
    // Server, 10 for MySQL.
    const int tries = static_cast<int>(c.WaitsSeconds.size()) + 1;
    for (std::size_t i = 0; i < c.WaitsSeconds.size(); ++i) {
      // The event names the try that comes after the wait. The first wait (i = 0) therefore
      // announces "try 2 of 5" for SQL Server.
      expected.push_back(
          "Handled exception during database open (the database server does not "
          "answer yet: the start waits " +
          std::to_string(c.WaitsSeconds[i]) + " s and tries again (try " + std::to_string(i + 2) +
          " of " + std::to_string(tries) + ")).");
      total += c.WaitsSeconds[i] * 1000;
    }
    // Other codes are left out, because the failed start also reports E0148, which is checked by
    // itself.
    std::vector<std::string> waits;
    for (const TReportedEvent& event : m_events)
      if (event.Code == "E0661") waits.push_back(event.Text);
    EXPECT_EQ(waits, expected);
    // The waits have to account for all the time that passes on the clock, to the millisecond.
    EXPECT_EQ(m_clock.MonotonicMilliseconds() - before, total);
    EXPECT_EQ(TextOf("E0148"), "Unable to initialise main database.");
    VDB::RegisterDatabaseType(c.Type, nullptr);
  }
}

// A booting machine: the database server answers on the third try and the start goes on.
TEST_F(SQLInitialisationTest, AMySQLServerThatAnswersLateIsWaitedFor) {
  // Static, because neither a local class nor the factory lambda without captures can use ordinary
  // locals of the test. They keep their values between runs in one process, hence the assignments
  // below.
  static int s_tries = 0;
  static std::string s_path;
  s_tries = 0;
  s_path = (m_temp.Path() / "late").string();
  // The third database answers: a SQLite file in place of the database server's.
  class CLate : public VDB::CDatabaseSQLite {
   public:
    bool Open(const VDB::CConnectionSettings&) override {
      // Tries 1 and 2 fail; the third goes on to open the file.
      if (++s_tries < 3) return false;
      VDB::CConnectionSettings file;
      file.SetAt("path", s_path);
      file.SetAt("create", "1");
      return CDatabaseSQLite::Open(file);
    }
  };
  VDB::RegisterDatabaseType(
      "mysql", []() -> std::unique_ptr<VDB::CDatabase> { return std::make_unique<CLate>(); });
  m_application->SetMySQLSettings("db2", "korvan", "root", "secret");
  const std::int64_t before = m_clock.MonotonicMilliseconds();
  EXPECT_TRUE(m_application->OnStart());
  EXPECT_EQ(s_tries, 3);
  // The waits, and once held the time a server that lost the hold needs to find that out.
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - before, 1000 + 2000 + 2000);
  EXPECT_EQ(CountCode("E0148"), 0);
}

// A missing driver is reported once under the same code as a wait, but with the driver's own text
// and without time passing. The start then fails with E0148, as it does after the last wait.
TEST_F(SQLInitialisationTest, ASQLServerWithoutItsDriverFailsAtOnce) {
  VDB::RegisterDatabaseType("sqlserver", []() -> std::unique_ptr<VDB::CDatabase> {
    return std::make_unique<CWithoutDriver>();
  });
  m_application->SetSQLServerSettings("db1", "n/a", "dbo", "korvan", "", "");
  const std::int64_t before = m_clock.MonotonicMilliseconds();
  EXPECT_FALSE(m_application->OnStart());
  EXPECT_EQ(m_clock.MonotonicMilliseconds() - before, 0);
  EXPECT_EQ(CountCode("E0661"), 1);
  EXPECT_NE(TextOf("E0661").find("[IM002] no such driver"), std::string::npos) << TextOf("E0661");
  EXPECT_EQ(CountCode("E0148"), 1);
}

}  // namespace
}  // namespace KORVAN::VSM::Test
