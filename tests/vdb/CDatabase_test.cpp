/*
 * Checks the path from a connection string to an open database: the text is parsed, its type
 * setting picks a creator, the creator builds an object and Open receives the settings. Creators
 * sit in a registry shared by the whole process, so tests that replace one do it through
 * ScopedDatabaseType, which puts the earlier creator back. The factory tests use a fake whose
 * counters live in one shared log, reset before each test. The later tests look at the class
 * information and at type lookup directly, without opening anything.
 */
#include "vdb/CDatabase.h"

#include <gtest/gtest.h>

#include <string>

#include "vcm/Utf8.h"
#include "vdb/CFakeDatabase.h"
#include "vdb/DatabaseTypes.h"

namespace KORVAN::VDB {
namespace {

using Test::CFakeDatabase;
using Test::FakeDatabaseLog;
using Test::FakeOpenError;
using Test::OpenOutcome;

// Puts a creator under a type for one test and restores what was there.
class ScopedDatabaseType {
 public:
  // The earlier creator is read in the initializer list, before the body overwrites it; reading it
  // later would save the replacement itself. The type is kept as an owned string because the
  // destructor needs it after the caller's view may be gone.
  ScopedDatabaseType(std::string_view type, DatabaseCreator creator)
      : m_type(type), m_saved(GetDatabaseCreator(type)) {
    EXPECT_TRUE(RegisterDatabaseType(type, creator));
  }
  // The saved creator may be null, in which case the type goes back to having none.
  ~ScopedDatabaseType() { RegisterDatabaseType(m_type, m_saved); }
  // A copy would restore the old creator when it died, ending the override while the original was
  // still in scope.
  ScopedDatabaseType(const ScopedDatabaseType&) = delete;
  ScopedDatabaseType& operator=(const ScopedDatabaseType&) = delete;

 private:
  std::string m_type;
  DatabaseCreator m_saved;
};

// The fake stands in for SQLite; "mysql" is a known type left without a creator.
class DatabaseFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { CFakeDatabase::Log() = FakeDatabaseLog(); }
  FakeDatabaseLog& Log() { return CFakeDatabase::Log(); }

  // As fixture members, both overrides are in place before SetUp runs and last until the test body
  // and TearDown are done.
  ScopedDatabaseType m_sqlite{"sqlite", &CFakeDatabase::Create};
  ScopedDatabaseType m_mysql{"mysql", nullptr};
};

struct FactoryCase {
  const char* text;
  bool created;
  const char* path;  // what Open saw under "path" when created
};

TEST_F(DatabaseFactoryTest, CreatesOnlyForARegisteredTypeOfAWellFormedString) {
  // A later duplicate wins: with type=native;type=sqlite the fake is built, which native would not
  // do. Quotes keep separators inside a value, so '/d/a,b;create=1' is one path and create is not
  // a setting there. An unclosed quote rejects the whole string, and the blank in "type= sqlite"
  // stays part of the value, so no type matches.
  const FactoryCase cases[] = {
      {"TYPE=SQLite,path='/x/y'", true, "/x/y"},
      {"type=sqlite;PATH=/X/Y;create=1", true, "/X/Y"},
      {"path='/d/a,b';type=sqlite;create=1", true, "/d/a,b"},
      {"type=native;type=sqlite;path=/p", true, "/p"},
      {"type=odbc;path=/x", false, nullptr},
      {"path=/x;create=1", false, nullptr},
      {"type=mysql;path=/x", false, nullptr},
      {"type= sqlite;path=/x", false, nullptr},
      {"typ=sqlite;path=/x", false, nullptr},
      {"type=sqlite;path='/d/a;create=1", false, nullptr},
      {"type=sqlite;path='/d/a,b;create=1'", true, "/d/a,b;create=1"},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.text);
    // SetUp resets the log once per test, not per row; without this the counts of earlier rows
    // would add up and the checks for 0 or 1 would fail.
    Log() = FakeDatabaseLog();
    std::unique_ptr<CDatabase> database = CDatabase::CreateFromConnectionString(c.text);
    ASSERT_EQ(database != nullptr, c.created);
    EXPECT_EQ(Log().constructed, c.created ? 1 : 0);
    EXPECT_EQ(Log().opened, c.created ? 1 : 0);
    // Refused rows hold a null database and a null path, so the checks below must not run for
    // them.
    if (!c.created) continue;
    EXPECT_TRUE(database->IsOpen());
    EXPECT_EQ(database->GetPath(), c.path);
    const std::string* path = Log().lastSettings.Find("path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, c.path);
  }
}

// Setting names are found in lower case though written as Create, while values keep their case, as
// SQLite shows. The type itself counts as one of the four settings.
TEST_F(DatabaseFactoryTest, OpenReceivesEverySetting) {
  auto database =
      CDatabase::CreateFromConnectionString("type=SQLite;path='/x/y';Create=1;compatbinaries=0");
  ASSERT_NE(database, nullptr);
  const CConnectionSettings& seen = Log().lastSettings;
  ASSERT_EQ(seen.GetCount(), 4);
  EXPECT_EQ(*seen.Find("type"), "SQLite");
  EXPECT_EQ(*seen.Find("path"), "/x/y");
  EXPECT_EQ(*seen.Find("create"), "1");
  EXPECT_EQ(*seen.Find("compatbinaries"), "0");
}

// One construction matched by one destruction shows that a refused object is not leaked when the
// caller gets null.
TEST_F(DatabaseFactoryTest, AFailedOpenDeletesTheObject) {
  Log().openOutcome = OpenOutcome::Fail;
  EXPECT_EQ(CDatabase::CreateFromConnectionString("type=sqlite;path=/x"), nullptr);
  EXPECT_EQ(Log().opened, 1);
  EXPECT_EQ(Log().constructed, 1);
  EXPECT_EQ(Log().destroyed, 1);
}

// The object must already have an owner while Open runs, or the exception would pass by without
// destroying it.
TEST_F(DatabaseFactoryTest, AnOpenThatThrowsDeletesTheObjectAndPassesTheErrorOn) {
  Log().openOutcome = OpenOutcome::Throw;
  EXPECT_THROW(CDatabase::CreateFromConnectionString("type=sqlite;path=/x"), FakeOpenError);
  EXPECT_EQ(Log().constructed, 1);
  EXPECT_EQ(Log().destroyed, 1);
}

// IsKindOf follows the registered base names, not the C++ bases: the fake derives from
// CStubDatabase but is registered directly under CDatabase. The plain wxObject proves that the
// test can also answer no.
TEST_F(DatabaseFactoryTest, KindTestsWorkThroughTheClassInformation) {
  auto database = CDatabase::CreateFromConnectionString("type=sqlite;path=/x");
  ASSERT_NE(database, nullptr);
  const wxClassInfo* info = database->GetClassInfo();
  EXPECT_EQ(wxString(info->GetClassName()), "CFakeDatabase");
  EXPECT_TRUE(database->IsKindOf(wxCLASSINFO(CFakeDatabase)));
  EXPECT_TRUE(database->IsKindOf(wxCLASSINFO(CDatabase)));
  EXPECT_TRUE(database->IsKindOf(wxCLASSINFO(wxObject)));

  wxObject plain;
  EXPECT_FALSE(plain.IsKindOf(wxCLASSINFO(CDatabase)));
}

struct Registration {
  const char* name;
  const char* base;
  bool dynamic;  // has a creator
};

TEST(DatabaseClassInfoTest, RegistrationsCarryTheirNameBaseAndCreator) {
  const Registration registrations[] = {
      {"CDatabase", "wxObject", false},
      {"CFakeDatabase", "CDatabase", true},
  };
  for (const Registration& r : registrations) {
    SCOPED_TRACE(r.name);
    const wxClassInfo* info = wxClassInfo::FindClass(r.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(wxString(info->GetBaseClassName1()), r.base);
    EXPECT_EQ(info->GetBaseClassName2(), nullptr);
    EXPECT_EQ(info->IsDynamic(), r.dynamic);
  }
}

// The class each connection-string type must create.
struct BackEnd {
  const char* type;
  const char* className;
};
// Needs one row for each entry of kDatabaseTypes; the test below compares the sizes, so a new type
// without a row here fails.
constexpr BackEnd kBackEnds[] = {
    {"native", "CDatabaseNative"},
    {"sqlite", "CDatabaseSQLite"},
    {"sqlserver", "CDatabaseSQLServer"},
    {"mysql", "CDatabaseMySQL"},
};

// Runs with the registrations of the test main (RegisterBackEnds), as the programs do.
TEST(DatabaseTypesTest, EveryRegisteredTypeResolvesToItsBackEnd) {
  ASSERT_EQ(std::size(kBackEnds), std::size(kDatabaseTypes));
  for (const BackEnd& b : kBackEnds) {
    SCOPED_TRACE(b.type);
    const DatabaseCreator creator = GetDatabaseCreator(b.type);
    CConnectionSettings settings;
    // The upper-cased name, such as type=SQLITE, must lead to the same creator as the lower-case
    // lookup above.
    ASSERT_EQ(ParseConnectionString("type=" + VCM::UpperCaseText(b.type), settings),
              ConnectionStringResult::Parsed);
    EXPECT_EQ(ResolveDatabaseType(settings), creator);
    // A known type may have no creator in this program; the comparison above then checks that both
    // lookups give null, and there is nothing to build.
    if (!creator) continue;
    std::unique_ptr<CDatabase> database = creator();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(wxString(database->GetClassInfo()->GetClassName()), b.className);
    EXPECT_FALSE(database->IsOpen());
  }
}

// Each N yields a separate function, so its address works as a tag. The test compares the pointers
// without calling them, which is why returning null is enough.
template <int N>
std::unique_ptr<CDatabase> CreateTagged() {
  return nullptr;
}

TEST(DatabaseTypesTest, EachTypeSelectsItsOwnCreatorWithoutRegardToCase) {
  // Mixed case here checks registration as well as lookup: a creator stored under NATIVE must be
  // found by type=native.
  ScopedDatabaseType native("NATIVE", &CreateTagged<0>);
  ScopedDatabaseType sqlite("sqlite", &CreateTagged<1>);
  ScopedDatabaseType sqlserver("SqlServer", &CreateTagged<2>);
  ScopedDatabaseType mysql("mysql", &CreateTagged<3>);
  const struct {
    const char* text;
    DatabaseCreator expected;
  } cases[] = {
      {"type=native", &CreateTagged<0>},
      {"type=Native", &CreateTagged<0>},
      {"type=SQLITE", &CreateTagged<1>},
      {"type=sqlserver", &CreateTagged<2>},
      {"TYPE=MySQL", &CreateTagged<3>},
      {"type=odbc", nullptr},
      {"type=sqlite3", nullptr},
      {"type=", nullptr},
      {"path=/x", nullptr},
      {"type=''", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CConnectionSettings settings;
    ParseConnectionString(c.text, settings);
    EXPECT_EQ(ResolveDatabaseType(settings), c.expected);
  }
}

// Names must match in full, with no trimming and no prefix match: "sqlite " and "native2" are
// refused, and a refused call leaves no creator behind.
TEST(DatabaseTypesTest, OnlyKnownTypesCanBeRegistered) {
  for (const char* type : {"odbc", "", "sqlite ", "native2"}) {
    EXPECT_FALSE(RegisterDatabaseType(type, &CFakeDatabase::Create)) << type;
    EXPECT_EQ(GetDatabaseCreator(type), nullptr) << type;
  }
}

}  // namespace
}  // namespace KORVAN::VDB
