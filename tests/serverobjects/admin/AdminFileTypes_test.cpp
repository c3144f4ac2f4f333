// The file-type target, server-wide (the connection's request 29) and for one repository (made
// on a repository view), on a SQLite server with a SQLite or native repository: the list where a
// repository's types hide the server's, the changes and their rights, and the file-type stamp
// that makes open repositories reload their caches.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/admin/CMIMEEnum.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "vcm/CBuffer.h"
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

enum class RepositoryDatabase { kSQLite, kNative };

// GoogleTest puts this after the test's name, as in ".../Native", and accepts letters, digits and
// underscores there.
std::string RepositoryDatabaseName(const ::testing::TestParamInfo<RepositoryDatabase>& info) {
  return info.param == RepositoryDatabase::kSQLite ? "SQLite" : "Native";
}

// Filters and flags are the same for all records made here, so tests tell records apart by type
// and description.
VDB::TMIMERecord FileType(const std::string& type, const std::string& description) {
  VDB::TMIMERecord record;
  record.Type = type;
  record.Description = description;
  record.Filters = "*.x";
  record.Flags = "b";
  return record;
}

// The body of a create request. The fields are written one after another without tags, so their
// order is the format; List reads an entry back in the same order.
Bytes FileTypeBody(const VDB::TMIMERecord& record) {
  VCM::CBuffer buffer;
  buffer.WriteString(record.Type);
  buffer.WriteString(record.Description);
  buffer.WriteString(record.Filters);
  buffer.WriteString(record.Flags);
  buffer.WritePropertyList(record.Properties);
  return BodyOf(buffer);
}

// The whole body of a delete, and also the start of an update body, which lets a test send an
// update that breaks off after the type.
Bytes TypeBody(const std::string& type) {
  VCM::CBuffer buffer;
  buffer.WriteString(type);
  return BodyOf(buffer);
}

// Holds one target of each scope on the same connection. The repository's target is built directly
// on a view in SetUp, while a test obtains the server-wide one over the wire with ServerTarget.
// Requests then go to either through Ask or List by target id, and results are checked in the
// reply, in the tables, in the stamp and in the reported events.
class AdminFileTypesTest : public ViewTest,
                           public ::testing::WithParamInterface<RepositoryDatabase> {
 protected:
  // The order matters: the native replacement destroys the fixture's repository object and creates
  // another, so it has to come before the application and the view are given a pointer to it.
  void SetUp() override {
    ViewTest::SetUp();
    if (GetParam() == RepositoryDatabase::kNative) {
      // The fixture's repository is a SQLite one: a new native database takes its place.
      ReplaceWithNativeRepository();
    }
    // Open repositories are the application's: a change of the stamp reaches them.
    m_application->AddRepository(m_repository.get());
    InstallConnectionTargets(*m_application);
    Hello(2016, 1);
    m_view = NewView();
    m_repositoryTarget = new CMIMEEnum(*m_connection, m_view);
    // Whatever the set-up wrote or reported is dropped, because Ask expects exactly one frame and
    // the rights test exactly one event.
    Output();
    m_events.clear();
    m_recorder->Calls.clear();
  }
  // The application was handed a plain pointer in SetUp; it has to give that up before the base
  // class destroys the repository.
  void TearDown() override {
    m_application->RemoveRepository(kRepositoryId);
    ViewTest::TearDown();
  }

  // Writes to the table directly, without a request, so neither the policy nor the stamp is
  // involved. A repository that is already open needs ReloadFileTypes before a test relies on it
  // knowing these types.
  void AddServerTypes(const std::vector<VDB::TMIMERecord>& types) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetMIMETable(), 0, &transaction);
    for (VDB::TMIMERecord record : types) iterator.Add(record);
    iterator.Close();
    transaction.Commit();
  }

  // Opens a server-wide target and returns its id, read from the last frame: a status byte of 0,
  // then the id as u16. Without any frame it returns 0 after recording the failure.
  std::uint16_t ServerTarget() {
    Request(29);
    const std::vector<TFrame> frames = Output();
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    VCM::CBuffer reply = frames.back().AsBuffer();
    EXPECT_EQ(reply.ReadUInt8(), 0);
    return reply.ReadUInt16();
  }

  // The status of a change request's reply.
  std::uint8_t Ask(std::uint16_t target, std::uint16_t message, const Bytes& body) {
    // The reply carries the request's number with the top bit set, so an update (2) is answered by
    // 0x8002. A missing or empty reply gives 0xFF, which differs from the statuses the tests
    // expect (0, 1 and 4).
    Request(message, body, target);
    const std::vector<TFrame> frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames.back().Message, 0x8000 | message);
    const Bytes reply = frames.back().Body();
    EXPECT_EQ(reply.size(), 1u);
    return reply.empty() ? 0xFF : reply[0];
  }

  // "Type=Description" of each listed file type, in list order.
  std::vector<std::string> List(std::uint16_t target, const Bytes& body) {
    // A listing is message 0, one message 1 for each type, message 2 and the reply 0x8003. Four
    // types therefore make seven frames, with the entries at 1 to 4; an empty list makes three and
    // the loop does not run.
    Request(3, body, target);
    const std::vector<TFrame> frames = Output();
    std::vector<std::string> listed;
    EXPECT_GE(frames.size(), 3u);
    if (frames.size() < 3) return listed;
    EXPECT_EQ(frames.front().Message, 0);
    EXPECT_EQ(frames[frames.size() - 2].Message, 2);
    EXPECT_EQ(frames.back().Message, 0x8003);
    EXPECT_TRUE(frames.back().Body().empty());
    for (std::size_t i = 1; i + 2 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, 1);
      VCM::CBuffer message = frames[i].AsBuffer();
      const std::string type = message.ReadString();
      listed.push_back(type + "=" + message.ReadString());
      // Filters and flags are skipped to reach the properties; the position check below then shows
      // that the entry ends there.
      message.ReadString();
      message.ReadString();
      VCM::CPropertyList properties;
      message.ReadPropertyList(properties);
      EXPECT_EQ(message.GetReadPosition(), message.GetLength());
    }
    return listed;
  }

  // Reads the stored stamp, property 0 of the first configuration record, rather than a value held
  // in memory. With no record the answer is 0.
  std::uint16_t Stamp() {
    const auto records =
        VSM::Test::ReadAll<VDB::TServerConfigRecord>(m_application->GetServerConfigTable());
    std::uint16_t stamp = 0;
    if (!records.empty()) records[0].Props.GetUInt16(0, stamp);
    return stamp;
  }

  // Looks in the table itself, not in a repository's cache, and compares the type with its case.
  bool Stored(VDB::CTable* table, const std::string& type) {
    for (const auto& record : VSM::Test::ReadAll<VDB::TMIMERecord>(table))
      if (record.Type == type) return true;
    return false;
  }

  // Also owned by the connection, so the tests must not delete it.
  CReposView* m_view = nullptr;
  CMIMEEnum* m_repositoryTarget = nullptr;  // owned by the connection
};

INSTANTIATE_TEST_SUITE_P(RepositoryDatabases, AdminFileTypesTest,
                         ::testing::Values(RepositoryDatabase::kSQLite,
                                           RepositoryDatabase::kNative),
                         RepositoryDatabaseName);

// Hiding goes by type: the server's text/plain drops out because the repository has its own, while
// image/png stays. TEXT/PLAIN and text/plain count as two types within the repository.
TEST_P(AdminFileTypesTest, ARepositorysTypesHideTheServersOfTheSameType) {
  AddServerTypes({FileType("text/plain", "server plain"), FileType("image/png", "server png")});
  AddRecords(m_repository->GetMIMETable(), std::vector{FileType("text/plain", "repository plain"),
                                                       FileType("TEXT/PLAIN", "repository upper"),
                                                       FileType("text/x-own", "own")});
  const std::vector<std::string> own = {"TEXT/PLAIN=repository upper",
                                        "text/plain=repository plain", "text/x-own=own"};
  // The server's types follow the repository's own instead of being sorted among them: image/png
  // comes last although it would sort before text/plain.
  std::vector<std::string> withServer = own;
  withServer.push_back("image/png=server png");

  // The byte in the body is the flag: 1 asks for the server's types too, 0 for the repository's
  // own.
  EXPECT_EQ(List(m_repositoryTarget->GetTargetId(), {1}), withServer);
  EXPECT_EQ(List(m_repositoryTarget->GetTargetId(), {0}), own);
  // The server-wide target lists the server's types only with the flag.
  const std::uint16_t server = ServerTarget();
  // Listed by type, not in the order added: text/plain was stored first.
  EXPECT_EQ(List(server, {1}),
            (std::vector<std::string>{"image/png=server png", "text/plain=server plain"}));
  EXPECT_TRUE(List(server, {0}).empty());
  // A client before 2006.2 sends no flag: the server's types are included.
  Hello(2006, 1);
  EXPECT_EQ(List(m_repositoryTarget->GetTargetId(), {}), withServer);
}

TEST_P(AdminFileTypesTest, ACreateAdvancesTheStampAndTheRepositoryFindsTheNewType) {
  // Policy 14 is the right that creates, updates and deletes of file types need.
  SetServerPolicy(14, true);
  AddServerTypes({FileType("application/generic", "generic")});
  m_repository->ReloadFileTypes();
  // A type nobody has defined resolves to application/generic. Asking before the creates shows
  // that the later answers come from the new records.
  EXPECT_EQ(m_repository->GetMIMERecord("text/x-new").Type, "application/generic");
  EXPECT_EQ(m_repository->GetMIMERecord("text/x-wide").Type, "application/generic");
  const std::uint16_t stamp = Stamp();

  EXPECT_EQ(Ask(m_repositoryTarget->GetTargetId(), 0, FileTypeBody(FileType("text/x-new", "new"))),
            0);
  EXPECT_EQ(Stamp(), stamp + 1);
  EXPECT_TRUE(Stored(m_repository->GetMIMETable(), "text/x-new"));
  EXPECT_FALSE(Stored(m_application->GetMIMETable(), "text/x-new"));
  // No ReloadFileTypes is called here: the create itself must have made the open repository pick
  // up the type.
  EXPECT_EQ(m_repository->GetMIMERecord("text/x-new").Description, "new");

  const std::uint16_t server = ServerTarget();
  EXPECT_EQ(Ask(server, 0, FileTypeBody(FileType("text/x-wide", "wide"))), 0);
  EXPECT_EQ(Stamp(), stamp + 2);
  EXPECT_TRUE(Stored(m_application->GetMIMETable(), "text/x-wide"));
  // This type is in the server's table, yet the repository finds it, because SetUp registered the
  // repository with the application.
  EXPECT_EQ(m_repository->GetMIMERecord("text/x-wide").Description, "wide");

  // The same type again is refused by the table: nothing changes.
  EXPECT_EQ(Ask(server, 0, FileTypeBody(FileType("text/x-wide", "again"))), 1);
  // Two accepted creates moved the stamp by two; the refused one adds nothing.
  EXPECT_EQ(Stamp(), stamp + 2);
}

// The stamp lives in the server configuration record, so without that record a create cannot
// advance it. The create must then fail as a whole and leave no type behind, even for the
// repository's target, whose types are in a different database from the stamp.
TEST_P(AdminFileTypesTest, WithoutTheServerConfigurationRecordNothingIsStored) {
  // With the right granted, the status 1 below cannot stem from the policy, whose refusal of a
  // create gives 4.
  SetServerPolicy(14, true);
  {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator iterator(m_application->GetServerConfigTable(), 0, &transaction);
    VDB::TServerConfigRecord record;
    while (iterator.GetFirst(record, true)) iterator.Delete(record);
    iterator.Close();
    transaction.Commit();
  }
  const std::uint16_t server = ServerTarget();
  struct Case {
    std::uint16_t Target;
    VDB::CTable* Table;
  };
  const Case cases[] = {{server, m_application->GetMIMETable()},
                        {m_repositoryTarget->GetTargetId(), m_repository->GetMIMETable()}};
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.Target, 0, FileTypeBody(FileType("text/x-lost", "lost"))), 1);
    EXPECT_FALSE(Stored(c.Table, "text/x-lost"));
  }
}

// The user lacks the policy in all five cases, yet a missing type is reported as missing, so for
// delete and update that answer takes precedence over the one about rights. A refused create or
// update gives status 4, a refused delete 1.
TEST_P(AdminFileTypesTest, ChangesNeedTheFileTypePolicyAndAMissingTypeIsNamed) {
  SetServerPolicy(14, false);
  AddRecords(m_repository->GetMIMETable(), std::vector{FileType("text/x-kept", "kept")});
  // Built by hand because filters and flags should differ from the stored record's, which FileType
  // fixes.
  VCM::CBuffer update;
  update.WriteString("text/x-kept");
  update.WriteString("changed");
  update.WriteString("*.y");
  update.WriteString("A");
  update.WritePropertyList({});
  struct Case {
    std::uint16_t Message;
    Bytes Body;
    std::uint8_t Status;
    const char* Code;
    std::string Text;
  };
  const Case cases[] = {
      {0, FileTypeBody(FileType("text/x-new", "new")), 4, "W0098",
       "Failed to create file type 'text/x-new'.  The user does not have the File Type Admin "
       "policy enabled."},
      {1, TypeBody("text/x-kept"), 1, "W0095",
       "Failed to delete file type 'text/x-kept'.  The user does not have the file Admin policy "
       "enabled."},
      {2, BodyOf(update), 4, "W0097",
       "Failed to update file type 'text/x-kept'.  The user does not have the File Type Admin "
       "policy enabled."},
      {1, TypeBody("text/x-missing"), 1, "W0094",
       "Failed to delete file type 'text/x-missing'.  The file type doesn't exist!"},
      // Only the type: the rest of an update of a missing type is not read.
      {2, TypeBody("text/x-missing"), 1, "W0096",
       "Failed to update file type 'text/x-missing'.  The file type doesn't exist!"},
  };
  // Taken after AddRecords, so what follows measures the requests alone.
  const std::uint16_t stamp = Stamp();
  for (const Case& c : cases) {
    m_events.clear();
    m_recorder->Calls.clear();
    EXPECT_EQ(Ask(m_repositoryTarget->GetTargetId(), c.Message, c.Body), c.Status) << c.Code;
    EXPECT_EQ(Codes(), std::vector<std::string>{c.Code});
    EXPECT_EQ(TextOf(c.Code), c.Text);
    // Stops the test here if the count is wrong, since the next lines index the first event.
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Repository, kRepositoryId);
    EXPECT_EQ(ReportedEvents()[0].User, kUserId);
  }
  EXPECT_EQ(Stamp(), stamp);
  // One record, still described as "kept", shows that the create, the delete and the update all
  // left the table alone.
  const auto stored = VSM::Test::ReadAll<VDB::TMIMERecord>(m_repository->GetMIMETable());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Description, "kept");

  // With the policy the update and the delete go through.
  SetServerPolicy(14, true);
  // The same body that was refused with 4 above; the policy alone has changed.
  EXPECT_EQ(Ask(m_repositoryTarget->GetTargetId(), 2, BodyOf(update)), 0);
  EXPECT_EQ(VSM::Test::ReadAll<VDB::TMIMERecord>(m_repository->GetMIMETable())[0].Description,
            "changed");
  EXPECT_EQ(Ask(m_repositoryTarget->GetTargetId(), 1, TypeBody("text/x-kept")), 0);
  EXPECT_FALSE(Stored(m_repository->GetMIMETable(), "text/x-kept"));
  // One step for the update and one for the delete; the five refused requests before them added
  // none.
  EXPECT_EQ(Stamp(), stamp + 2);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
