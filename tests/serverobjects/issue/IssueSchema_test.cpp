// Issue schema administration on the in-process connection of a started SQLite server: the
// protocol the schema targets share, the issue type target (delete cascade, rename, versions,
// copy, dialog resources) and the template target (export, list, import).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/datetime.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "repository/CRepository.h"
#include "server/ConnectionTestSupport.h"
#include "server/EventRows.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "serverobjects/issue/CIssueFieldEnum.h"
#include "serverobjects/issue/CIssueFormEnum.h"
#include "serverobjects/issue/CIssueTemplateEnum.h"
#include "serverobjects/issue/CIssueTypeEnum.h"
#include "serverobjects/issue/SchemaTables.h"
#include "serverobjects/issue/TemplateArchive.h"
#include "serverobjects/view/ConnectionTargets.h"
#include "support/TempDir.h"
#include "vcm/Utf8.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/ConnectionString.h"
#include "vdb/TableCSV.h"

namespace KORVAN::VSO::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using KORVAN::Test::TFrame;

// Numbers go out with the high byte first: 0x01020304 is appended as 1, 2, 3, 4. The helpers build
// bodies by hand so that the tests do not depend on the server's own writer.
void Put32(Bytes& body, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<std::uint8_t>(value >> shift));
}
void Put16(Bytes& body, std::uint16_t value) {
  body.push_back(static_cast<std::uint8_t>(value >> 8));
  body.push_back(static_cast<std::uint8_t>(value));
}
void PutText(Bytes& body, const std::string& text) {
  // The length counts bytes, not characters, so an umlaut in UTF-8 counts as two. It has 16 bits,
  // which limits a text to 65535 bytes.
  Put16(body, static_cast<std::uint16_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
}
// The count takes 32 bits here, unlike the 16-bit length of a text. The list {0, 7} therefore
// needs twelve bytes, and an empty list is four zero bytes.
void PutList(Bytes& body, const std::vector<std::uint32_t>& values) {
  Put32(body, static_cast<std::uint32_t>(values.size()));
  for (const std::uint32_t value : values) Put32(body, value);
}
// Copies the IDs into a standard vector, which the EXPECT macros can compare and print.
std::vector<std::uint32_t> Ids(const CArray<std::uint32_t>& ids) {
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}
template <typename T>
CArray<std::uint32_t> List(std::initializer_list<T> values) {
  // The values must share one type or the template argument cannot be deduced. That is why
  // literals beside IDs are written as 0u.
  CArray<std::uint32_t> list;
  for (const T value : values) list.Add(static_cast<std::uint32_t>(value));
  return list;
}

// These are request codes of the connection itself. Each opens the target of one kind, or gives
// its ID again if it is already open.
constexpr std::uint16_t kIssueTypesMessage = 22;
constexpr std::uint16_t kIssueTemplatesMessage = 28;
constexpr std::uint16_t kIssueFieldsMessage = 27;
constexpr std::uint16_t kIssueStatesMessage = 23;
constexpr std::uint16_t kIssueActionsMessage = 24;
constexpr std::uint16_t kIssueFormsMessage = 25;
constexpr std::uint16_t kIssueFormCtrlsMessage = 26;
// An ID that no record has in these tests. It also serves for fields, states, actions, forms and
// controls, and the expected event texts contain it as '99', so both must change together.
constexpr std::uint32_t kNoType = 99;

// The server database on SQLite (false) or on the native engine (true).
class IssueSchemaTest : public VSM::Test::ConnectionTest,
                        public ::testing::WithParamInterface<bool> {
 protected:
  // The targets and the repository factory are installed before OnStart, and the back end is
  // prepared before it too, because the start looks at the files it finds.
  void SetUp() override {
    ConnectionTest::SetUp();
    InstallConnectionTargets(*m_application);
    VSM::InstallRepositoryFactory(*m_application);
    // An existing native server database makes the start use the native engine for the
    // server and its new repositories.
    if (GetParam()) {
      const std::string data = m_application->GetDataPath();
      const std::string log = m_application->GetLogPath();
      // Both folders have to exist before the database is created in them, as the application has
      // not started yet and has not made them.
      std::filesystem::create_directories(data);
      std::filesystem::create_directories(log);
      ASSERT_NE(VDB::CDatabase::CreateFromConnectionString(
                    "type=native;path=" + VDB::QuoteConnectionValue(data + "server") +
                    ";logpath=" + VDB::QuoteConnectionValue(log + "server") +
                    ";nobinaries=1;create=1;logtableops=1"),
                nullptr);
    }
    ASSERT_TRUE(m_application->OnStart());
    // Checks that the start really took the back end the parameter asks for. Otherwise both
    // variants could run on the same engine without a test noticing.
    ASSERT_EQ(std::filesystem::exists(m_application->GetDataPath() + "server.tdf"), GetParam());
    // A 2010.1 client is newer than the format changes tested here. Tests of older formats call
    // Fresh and log on again with another version.
    HelloAndLogOn(2010, 1, 0);
    SetAdministration(true);
    // Events from the start and the logon are dropped, so that tests can count those of their own
    // requests.
    m_events.clear();
  }
  void TearDown() override {
    // The connection goes first, because its targets work on the database of the application that
    // is stopped next.
    m_connection.reset();
    m_application->OnStop();
  }

  void HelloAndLogOn(std::uint16_t major, std::uint8_t minor, std::uint8_t build) {
    // The hello is sent before the logon so that the version is known by then, and the final
    // Output call throws away the frames of both.
    Request(7, HelloBody(major, minor, build, VCM::TIdentity()));
    LogOn();
    Output();
  }
  // Everyone gets (or loses) policy 8 through the only policy set.
  void SetAdministration(bool on) { VSM::Test::SetOnlyPolicySet(*m_application, {{8, on}}); }

  // ---- schema records, written directly ----
  std::uint32_t AddType(const std::string& name) {
    // The type is stored without a flag for its dialog resource, and a missing flag counts as out
    // of date. Tests that watch the flag set it to false first.
    VDB::TIssueTypeRecord type;
    type.Name = name;
    type.IssueRefFormat = name + "-$n";
    return AddRecord(type, &TSchemaTables::Types);
  }
  // The record gets the id the table gave (copies would lose the property lists).
  template <typename Record, typename Table, typename Owner>
  void Store(Record& record, Table Owner::*table) {
    // One helper serves the seven schema tables by taking a pointer to a member of TSchemaTables.
    // The record is passed by reference, so the ID that Add assigns is visible to the caller.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    TSchemaTables tables(*m_application->GetDatabase());
    tables.Open(&transaction);
    {
      // The inner block ends the iterator's life before the commit, so no iterator is open on the
      // transaction at that point.
      VDB::CIterator iterator(&(tables.*table), 0, &transaction);
      iterator.Add(record);
    }
    transaction.Commit();
  }
  template <typename Record, typename Table, typename Owner>
  std::uint32_t AddRecord(Record& record, Table Owner::*table) {
    Store(record, table);
    return record.ID;
  }
  void AddResource(std::uint32_t type, std::uint32_t dialog, std::uint32_t language,
                   const std::string& xrc) {
    // Type, dialog and language together pick out one resource. Row (type, 0, 0) is the main one,
    // which a rename rewrites and a rebuild replaces.
    VDB::TXRCIssueRecord row;
    row.Type = type;
    row.DialogType = dialog;
    row.Language = language;
    row.XRC = xrc;
    Store(row, &TSchemaTables::XRC);
  }
  template <typename Record, typename Table, typename Owner>
  std::vector<Record> All(Table Owner::*table) {
    // The tables are opened without a transaction, so the result shows what has been committed and
    // not the state of a write in progress.
    TSchemaTables tables(*m_application->GetDatabase());
    tables.Open(nullptr);
    return VSM::Test::ReadAll<Record>(&(tables.*table));
  }
  VDB::TIssueTypeRecord Type(std::uint32_t id) {
    // The record is moved out of the temporary vector, since a copy would lose its property list
    // and with it flags such as the one for the dialog resource.
    for (auto& type : All<VDB::TIssueTypeRecord>(&TSchemaTables::Types))
      if (type.ID == id) return std::move(type);
    ADD_FAILURE() << "no type " << id;
    return {};
  }
  std::string Resource(std::uint32_t type, std::uint32_t dialog, std::uint32_t language) {
    for (const auto& row : All<VDB::TXRCIssueRecord>(&TSchemaTables::XRC))
      if (row.Type == type && row.DialogType == dialog && row.Language == language) return row.XRC;
    // A marker instead of an empty string, so that a missing row and a row with an empty text do
    // not look alike.
    return "<none>";
  }
  template <typename Record, typename Table, typename Owner>
  void AppendLines(Table Owner::*table, std::string& out) {
    TSchemaTables tables(*m_application->GetDatabase());
    tables.Open(nullptr);
    VDB::CIterator iterator(&(tables.*table), 0);
    Record record;
    // The lines follow the order of the iterator, so equal contents give equal text from one call
    // to the next.
    for (bool found = iterator.GetFirst(record); found; found = iterator.GetNext(record))
      VDB::WriteCSVRecord(iterator, record, out);
  }
  // Every stored schema record as its CSV line: a fingerprint of what the database holds.
  std::string Fingerprint() {
    // Two equal fingerprints mean that no record of these seven tables was added, changed or
    // removed between them. Users, repositories and issues are not covered.
    std::string out;
    AppendLines<VDB::TIssueTypeRecord>(&TSchemaTables::Types, out);
    AppendLines<VDB::TIssueFieldRecord>(&TSchemaTables::Fields, out);
    AppendLines<VDB::TIssueStateRecord>(&TSchemaTables::States, out);
    AppendLines<VDB::TIssueActionRecord>(&TSchemaTables::Actions, out);
    AppendLines<VDB::TIssueFormRecord>(&TSchemaTables::Forms, out);
    AppendLines<VDB::TIssueFormCtrlRecord>(&TSchemaTables::Controls, out);
    AppendLines<VDB::TXRCIssueRecord>(&TSchemaTables::XRC, out);
    return out;
  }

  // ---- the targets ----
  // The connection request that makes or reuses a slot target; the frames it caused.
  std::vector<TFrame> OpenSlot(std::uint16_t message) {
    // The request goes to the connection, not to a target. The first call for a code also returns
    // the announcement and the whole list; later calls return the reply alone.
    Request(message);
    return Output();
  }
  std::uint16_t TargetOf(std::uint16_t message) {
    const std::vector<TFrame> frames = OpenSlot(message);
    EXPECT_FALSE(frames.empty());
    if (frames.empty()) return 0;
    // The reply is the last frame whether or not an announcement and a list came before it, so
    // this works on the first call and on later ones.
    VCM::CBuffer reply = frames.back().AsBuffer();
    EXPECT_EQ(reply.ReadUInt8(), 0);
    return reply.ReadUInt16();
  }
  // A request to a target; the frames it caused.
  std::vector<TFrame> Ask(std::uint16_t target, std::uint16_t code, const Bytes& body = {}) {
    // With no body given the request is empty, which is enough for code 0 on the targets that list
    // everything.
    Request(code, body, target);
    return Output();
  }
  // The status of the one reply a write request gets; the reply's rest in `rest`.
  std::uint8_t Status(std::uint16_t target, std::uint16_t code, const Bytes& body,
                      VCM::CBuffer* rest = nullptr) {
    const std::vector<TFrame> frames = Ask(target, code, body);
    // A write answers with its reply and nothing else. A list sent again after a write would make
    // this check fail.
    EXPECT_EQ(frames.size(), 1u) << "code " << code;
    // 0xFF stands for no reply at all. The tests expect only 0, 1 and 4, so it cannot pass for a
    // real answer.
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames.back().Message, 0x8000 | code);
    VCM::CBuffer reply = frames.back().AsBuffer();
    const std::uint8_t status = reply.ReadUInt8();
    // The copy is made after the status byte was read, so the caller goes on reading right behind
    // it, for example at the ID of a created record.
    if (rest != nullptr) *rest = reply;
    return status;
  }

  // Opens the target if the current connection has none yet. After Fresh the old ID is of no use
  // and this must be asked again.
  std::uint16_t Types() { return TargetOf(kIssueTypesMessage); }
  std::uint16_t Templates() { return TargetOf(kIssueTemplatesMessage); }

  // Takes a name relative to the templates folder. Some tests pass names with ".." on purpose to
  // look outside it.
  std::string Templates(const std::string& file) const {
    return m_application->GetTemplatesFolder() + "/" + file;
  }
};

// ---- the shared protocol --------------------------------------------------------------------

TEST_P(IssueSchemaTest, FirstRequestAnnouncesAndListsLaterOnesAnswerTheSameTarget) {
  const std::uint32_t request = AddType("Request");
  const std::uint32_t bug = AddType("Bug");
  VDB::TIssueFieldRecord title;
  title.Type = bug;
  title.Name = "Title";
  Store(title, &TSchemaTables::Fields);
  VDB::TIssueStateRecord open;
  open.IssueTypeID = bug;
  // The same record is stored twice and gets a new ID each time, which gives the two states that
  // the table below expects.
  Store(open, &TSchemaTables::States);
  Store(open, &TSchemaTables::States);
  VDB::TIssueActionRecord close;
  close.Type = bug;
  Store(close, &TSchemaTables::Actions);
  VDB::TIssueFormRecord page;
  page.Type = bug;
  Store(page, &TSchemaTables::Forms);
  // Items is the number of records stored above for the kind, and Unhandled is a request code that
  // the target does not know.
  const struct {
    std::uint16_t Message;
    std::uint8_t Kind;
    std::size_t Items;
    std::uint16_t Unhandled;
  } cases[] = {{kIssueTypesMessage, 15, 2, 8},   {kIssueTemplatesMessage, 14, 0, 2},
               {kIssueFieldsMessage, 18, 1, 8},  {kIssueStatesMessage, 16, 2, 7},
               {kIssueActionsMessage, 17, 1, 8}, {kIssueFormsMessage, 19, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    std::vector<TFrame> frames = OpenSlot(c.Message);
    // The four fixed frames are the announcement, the start of the list, its end and the reply.
    // With two issue types that makes six frames.
    ASSERT_EQ(frames.size(), 4 + c.Items);
    // Announced on the connection (target 0), then the list, then the reply {0, id}.
    EXPECT_EQ(frames[0].Target, 0);
    EXPECT_EQ(frames[0].Message, 6);
    VCM::CBuffer created = frames[0].AsBuffer();
    // The ID read from the announcement is the one that the list frames and both replies must
    // carry.
    const std::uint16_t id = created.ReadUInt16();
    EXPECT_EQ(created.ReadUInt8(), c.Kind);
    EXPECT_EQ(frames[1].Message, 0);
    EXPECT_EQ(frames[1].Target, id);
    EXPECT_TRUE(frames[1].Body().empty());
    EXPECT_EQ(frames[2 + c.Items].Message, 2);
    EXPECT_EQ(frames.back().Message, 0x8000 | c.Message);
    EXPECT_EQ(frames.back().Body(),
              (Bytes{0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));

    frames = OpenSlot(c.Message);
    // The target exists now, so it is neither announced nor listed again, and the ID is the same
    // as the first time.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Body(),
              (Bytes{0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));

    // Code 0 lists again and answers an empty reply; a code the target lacks gets nothing.
    frames = Ask(id, 0);
    // One frame fewer than on opening, because the announcement is missing: start, items, end,
    // reply.
    ASSERT_EQ(frames.size(), 3 + c.Items);
    EXPECT_EQ(frames.back().Message, 0x8000);
    EXPECT_TRUE(frames.back().Body().empty());
    // The body holds enough bytes for an ID, so the silence comes from the unknown code and not
    // from a request that is too short.
    EXPECT_TRUE(Ask(id, c.Unhandled, {0, 0, 0, 1}).empty());
  }

  // The type list item: ID, Name, IssueRefFormat, CreationAction, DisplayField, default
  // submission action, the two child lists; in ID order.
  VDB::TIssueTypeRecord type = Type(request);
  type.CreationAction = 5;
  type.DisplayField = 6;
  type.SetDefaultSubmissionAction(9);
  type.ValidChildIssueUsers = List({0u, 7u});
  {
    // Store can only add, so the change to an existing type is made by hand: find the record,
    // update it, close the iterator, commit.
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::CIterator types(m_application->GetIssueTypeTable(), 0, &transaction);
    VDB::TIssueTypeRecord stored;
    stored.ID = request;
    ASSERT_TRUE(types.GetEqual(stored, true));
    types.Update(type);
    types.Close();
    transaction.Commit();
  }
  const std::vector<TFrame> frames = Ask(Types(), 0);
  // The frames are the start of the list, two types, its end and the reply, so the items are
  // frames 1 and 2.
  ASSERT_EQ(frames.size(), 5u);
  Bytes expected;
  Put32(expected, request);
  PutText(expected, "Request");
  PutText(expected, "Request-$n");
  Put32(expected, 5);
  Put32(expected, 6);
  Put32(expected, 9);
  // The list of users comes before the list of types. The second one is empty and still sends its
  // count of 0.
  PutList(expected, {0, 7});
  PutList(expected, {});
  EXPECT_EQ(frames[1].Body(), expected);
  EXPECT_EQ(frames[2].AsBuffer().ReadUInt32(), bug);
}

TEST_P(IssueSchemaTest, WritesWithoutIssueAdministrationAreRefusedAndChangeNothing) {
  const std::uint32_t id = AddType("Request");
  AddResource(id, 0, 0, "<resource/>");
  const std::uint16_t types = Types();
  // Name and reference format open the bodies of create, copy and import alike, so they are built
  // once and extended below.
  Bytes named;
  PutText(named, "Ticket");
  PutText(named, "T-$n");
  Bytes create = named;
  Put32(create, 0);
  Put32(create, 0);
  Bytes modify;
  // A modify is the type's ID, then the same columns as a create, then the default submission
  // action and the two child lists.
  Put32(modify, id);
  modify.insert(modify.end(), create.begin(), create.end());
  Put32(modify, 0);
  PutList(modify, {});
  PutList(modify, {});
  Bytes fromTemplate = named;
  PutText(fromTemplate, "Request");
  // Two zero counts: no user is mapped and no field values are replaced. The body is complete, so
  // the refusal cannot come from a request cut short.
  Put16(fromTemplate, 0);
  Put16(fromTemplate, 0);
  Bytes copy = named;
  Put32(copy, id);
  Bytes store;
  Put32(store, id);
  PutText(store, "<changed/>");
  Bytes remove;
  Put32(remove, id);
  const std::string denied = "The user does not have the Issue Admin policy enabled.";
  // A modify is reported under the requested name, Ticket. A store of the resource carries no
  // name, so its event uses the stored name, Request.
  const struct {
    std::uint16_t Code;
    Bytes Body;
    VSM::TEventRow Event;
    std::string Text;
  } cases[] = {
      {1, remove, VSM::Event::W0045, "Failed to delete issue type 'Request'.  " + denied},
      {2, create, VSM::Event::W0046, "Failed to create issue type 'Ticket'.  " + denied},
      {3, modify, VSM::Event::W0048, "Failed to update issue type 'Ticket'.  " + denied},
      {4, fromTemplate, VSM::Event::W0049, "Failed to create issue type 'Ticket'.  " + denied},
      {5, copy, VSM::Event::W0050, "Failed to create issue type 'Ticket'.  " + denied},
      {7, store, VSM::Event::W0048, "Failed to update issue type 'Request'.  " + denied},
  };
  // The bodies are built and the target is opened before the right is taken away, so the refusals
  // come from the writes themselves.
  SetAdministration(false);
  const std::string before = Fingerprint();
  for (const auto& c : cases) {
    m_events.clear();
    EXPECT_EQ(Status(types, c.Code, c.Body), 4) << c.Code;
    ASSERT_EQ(m_events.size(), 1u) << c.Code;
    EXPECT_EQ(m_events[0].Code, VSM::GetEventCatalogueRow(c.Event).Code) << c.Code;
    EXPECT_EQ(m_events[0].Text, c.Text);
    // The whole schema is compared after each code, which also catches a refused create or copy
    // that left some child record behind.
    EXPECT_EQ(Fingerprint(), before) << c.Code;
  }

  // A missing record answers 1 with its own text, before the right is looked at.
  Bytes missing;
  Put32(missing, kNoType);
  m_events.clear();
  // The policy is still off at this point. Status 1 instead of 4 shows that the record is looked
  // up before the right is checked.
  EXPECT_EQ(Status(types, 1, missing), 1);
  Bytes missingModify = missing;
  missingModify.insert(missingModify.end(), create.begin(), create.end());
  EXPECT_EQ(Status(types, 3, missingModify), 1);
  Bytes missingStore = missing;
  PutText(missingStore, "<x/>");
  EXPECT_EQ(Status(types, 7, missingStore), 1);
  // Three requests but two events: storing a resource for a missing type answers 1 without
  // reporting anything.
  ASSERT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to delete issue type with ID '99'.  The issue type doesn't exist!");
  EXPECT_EQ(m_events[1].Text,
            "Failed to update issue type with ID '99'.  The issue type doesn't exist!");
  EXPECT_EQ(Fingerprint(), before);

  // With the policy the store goes through.
  SetAdministration(true);
  // The same body that was refused above succeeds now, so the request itself was well formed.
  EXPECT_EQ(Status(types, 7, store), 0);
  EXPECT_EQ(Resource(id, 0, 0), "<changed/>");
}

// A schema target of the tests' own that edits the actions a state admits through the shared
// member request.
class CStateActionsTarget : public CIssueSchemaEnum {
 public:
  // The target takes the kind of the state target, although it offers nothing but the member
  // request.
  explicit CStateActionsTarget(VSM::CConnection& connection)
      : CIssueSchemaEnum(connection, VSM::ObjectKind::kIssueStateEnum) {}
  // There is nothing to list. The override is there because the base class leaves the sending of a
  // list to its targets.
  void SendList() override {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    // The tables are opened without a transaction, and EditMember gets the table and the list to
    // edit as arguments. The events are those of an issue type, W0044 for a missing record and
    // W0045 for a refusal, which is why the expected texts speak of a type named 'Open'.
    TSchemaTables tables(GetServerDatabase());
    tables.Open(nullptr);
    ReplyStatus(request, reply,
                EditMember(request, tables.States, &VDB::TIssueStateRecord::ValidActions,
                           VSM::Event::W0044, VSM::Event::W0045));
  }
};

TEST_P(IssueSchemaTest, MemberRequestsAppendOnceRemoveTheFirstAndWriteOnlyChanges) {
  VDB::TIssueStateRecord state;
  state.IssueTypeID = AddType("Request");
  state.Name = "Open";
  // The 5 appears twice, so a removal that took out both, or the last one, would give a different
  // list than {6, 5, 7}.
  state.ValidActions = List({5u, 6u, 5u});
  const std::uint32_t id = AddRecord(state, &TSchemaTables::States);
  auto* target = new CStateActionsTarget(*m_connection);
  // Drops whatever the new target announced, because Status expects exactly one frame.
  Output();
  // The cases build on one another and must run in this order. Adding 7 gives {5, 6, 5, 7}; adding
  // 6 finds it there and writes nothing; removing 5 takes the first one and leaves {6, 5, 7};
  // removing 9 finds nothing to remove.
  const struct {
    std::uint32_t State;
    std::uint32_t Member;
    std::uint8_t Flag;
    bool Policy;
    std::uint8_t Status;
    std::vector<std::uint32_t> After;
    bool Writes;
    std::string Event;
  } cases[] = {
      {id, 7, 1, true, 0, {5, 6, 5, 7}, true, ""},
      {id, 6, 2, true, 0, {5, 6, 5, 7}, false, ""},  // any non-zero flag adds
      {id, 5, 0, true, 0, {6, 5, 7}, true, ""},
      {id, 9, 0, true, 0, {6, 5, 7}, false, ""},
      {id,
       9,
       1,
       false,
       4,
       {6, 5, 7},
       false,
       "Failed to delete issue type 'Open'.  The user does not have the Issue Admin policy "
       "enabled."},
      {kNoType,
       9,
       1,
       false,
       1,
       {6, 5, 7},
       false,
       "Failed to delete issue type with ID '99'.  The issue type doesn't exist!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Member) + "/" + std::to_string(c.Flag));
    SetAdministration(c.Policy);
    m_events.clear();
    const std::string before = Fingerprint();
    Bytes body;
    Put32(body, c.State);
    Put32(body, c.Member);
    body.push_back(c.Flag);
    // OnMessage above treats the codes alike, so the 4 matters only for the reply, which has to
    // repeat it.
    EXPECT_EQ(Status(target->GetTargetId(), 4, body), c.Status);
    for (const auto& stored : All<VDB::TIssueStateRecord>(&TSchemaTables::States))
      EXPECT_EQ(Ids(stored.ValidActions), c.After);
    // A request that leaves the list as it was must succeed and still not write, so the change of
    // the fingerprint is tested in both directions.
    EXPECT_EQ(Fingerprint() != before, c.Writes);
    EXPECT_EQ(m_events.empty() ? "" : m_events[0].Text, c.Event);
  }
}

// ---- issue types ----------------------------------------------------------------------------

TEST_P(IssueSchemaTest, CreateAndModifyStoreTheRequestedValues) {
  const std::uint16_t types = Types();
  Bytes create;
  PutText(create, "Ticket");
  PutText(create, "T-$n");
  Put32(create, 3);
  Put32(create, 4);
  VCM::CBuffer rest;
  // A create answers status 0 followed by the ID of the new type, which is read from the rest of
  // the reply.
  ASSERT_EQ(Status(types, 2, create, &rest), 0);
  const std::uint32_t id = rest.ReadUInt32();
  VDB::TIssueTypeRecord type = Type(id);
  EXPECT_EQ(type.Name, "Ticket");
  EXPECT_EQ(type.IssueRefFormat, "T-$n");
  EXPECT_EQ(type.CreationAction, 3u);
  EXPECT_EQ(type.DisplayField, 4u);
  EXPECT_TRUE(type.IsXRCOutOfDate());  // no flag yet: the resource is built on first read

  // A 2007.0 client sends no child lists and the stored ones stay; from 2007.1.0 they are sent.
  const struct {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool SendsLists;
    std::vector<std::uint32_t> Users;
  } cases[] = {{2007, 0, false, {1, 2}}, {2007, 1, true, {5}}};
  for (const auto& c : cases) {
    // The version belongs to the connection, so each case starts on a fresh one and opens its
    // target again.
    Fresh();
    HelloAndLogOn(c.Major, c.Minor, 0);
    const std::uint16_t target = Types();
    {
      VDB::TIssueTypeRecord stored = Type(id);
      // The user list is set to {1, 2} before each modify. The first case must keep it, the second
      // must replace it with {5}.
      stored.ValidChildIssueUsers = List({1u, 2u});
      VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
      VDB::CIterator iterator(m_application->GetIssueTypeTable(), 0, &transaction);
      VDB::TIssueTypeRecord current;
      current.ID = id;
      ASSERT_TRUE(iterator.GetEqual(current, true));
      iterator.Update(stored);
      iterator.Close();
      transaction.Commit();
    }
    Bytes modify;
    Put32(modify, id);
    PutText(modify, "Ticket");
    PutText(modify, "TK-$n");
    Put32(modify, 7);
    Put32(modify, 8);
    Put32(modify, 11);
    // For the older client the body ends after the default submission action. A server that tried
    // to read the lists anyway would find nothing there.
    if (c.SendsLists) {
      PutList(modify, {5});
      PutList(modify, {id});
    }
    EXPECT_EQ(Status(target, 3, modify), 0) << c.Minor;
    type = Type(id);
    EXPECT_EQ(type.IssueRefFormat, "TK-$n");
    EXPECT_EQ(type.CreationAction, 7u);
    EXPECT_EQ(type.DisplayField, 8u);
    EXPECT_EQ(type.GetDefaultSubmissionAction(), 11u);
    // The case without lists still expects {1, 2}: leaving them out is not the same as sending
    // them empty.
    EXPECT_EQ(Ids(type.ValidChildIssueUsers), c.Users) << c.Minor;
  }
}

TEST_P(IssueSchemaTest, RenameRewritesTheNamesOfTheMainResourceOnly) {
  // The resource holds the type name in upper case inside its object names. The type "All" is the
  // hard case, as ALL also occurs in the flag wxALL, which has to stay. Renaming a type to its own
  // name leaves the text alone.
  const struct {
    std::string From;
    std::string To;
    std::string Before;
    std::string After;
  } cases[] = {
      {"Request", "Ticket",
       R"(<object class="wxPanel" name="ID_DIALOG_REQUEST"><object name="ID_NOTEBOOK_REQUEST"/></object>)",
       R"(<object class="wxPanel" name="ID_DIALOG_TICKET"><object name="ID_NOTEBOOK_TICKET"/></object>)"},
      {"All", "Every", R"(<object name="ID_DIALOG_ALL"><flag>wxGROW|wxALL</flag></object>)",
       R"(<object name="ID_DIALOG_EVERY"><flag>wxGROW|wxALL</flag></object>)"},
      {"Same", "Same", R"(<object name="ID_DIALOG_SAME"/>)", R"(<object name="ID_DIALOG_SAME"/>)"},
  };
  const std::uint16_t types = Types();
  for (const auto& c : cases) {
    const std::uint32_t id = AddType(c.From);
    // The same text is stored three times, as the main resource, for another dialog and for
    // another language. Only row (type, 0, 0) may change.
    AddResource(id, 0, 0, c.Before);
    AddResource(id, 1, 0, c.Before);
    AddResource(id, 0, 1, c.Before);
    Bytes modify;
    Put32(modify, id);
    PutText(modify, c.To);
    PutText(modify, "R-$n");
    Put32(modify, 0);
    Put32(modify, 0);
    Put32(modify, 0);
    PutList(modify, {});
    PutList(modify, {});
    // The status must be 0 in the third case too, where the name stays the same and only the
    // reference format changes.
    EXPECT_EQ(Status(types, 3, modify), 0) << c.From;
    EXPECT_EQ(Type(id).Name, c.To);
    EXPECT_EQ(Resource(id, 0, 0), c.After) << c.From;
    EXPECT_EQ(Resource(id, 1, 0), c.Before) << c.From;
    EXPECT_EQ(Resource(id, 0, 1), c.Before) << c.From;
  }
}

TEST_P(IssueSchemaTest, DeleteCascadesIntoTheSchemaAndTheIssuesOfKnownRepositories) {
  const std::uint32_t doomed = AddType("Request");
  const std::uint32_t kept = AddType("Bug");
  // Both types get the same set of children with the same names, so a delete that went by name or
  // took too much would show on the type that is kept.
  for (const std::uint32_t type : {doomed, kept}) {
    VDB::TIssueStateRecord state;
    state.IssueTypeID = type;
    state.Name = "Open";
    AddRecord(state, &TSchemaTables::States);
    VDB::TIssueActionRecord action;
    action.Type = type;
    action.Name = "Close";
    AddRecord(action, &TSchemaTables::Actions);
    VDB::TIssueFieldRecord field;
    field.Type = type;
    field.Name = "Title";
    AddRecord(field, &TSchemaTables::Fields);
    VDB::TIssueFormRecord form;
    form.Type = type;
    form.Title = "Main";
    // The controls know their form but not their type, so the form's ID is needed here and the
    // cascade has to reach them through the forms.
    const std::uint32_t formId = AddRecord(form, &TSchemaTables::Forms);
    for (const char* name : {"a", "b"}) {
      VDB::TIssueFormCtrlRecord control;
      control.FormID = formId;
      control.Name = name;
      AddRecord(control, &TSchemaTables::Controls);
    }
    AddResource(type, 0, 0, "<resource/>");
  }

  // Two repositories the application knows, one it does not (its record stays in the table).
  VSM::TRepositoryDefaults defaults;
  ASSERT_TRUE(m_application->CreateRepository("alpha", defaults));
  ASSERT_TRUE(m_application->CreateRepository("beta", defaults));
  ASSERT_TRUE(m_application->CreateRepository("gamma", defaults));
  auto* gamma = dynamic_cast<VSM::CRepository*>(m_application->FindRepositoryByName("gamma"));
  // The result of the cast is checked before the pointer goes into the vector, and the loop below
  // checks the other two.
  ASSERT_NE(gamma, nullptr);
  std::vector<VSM::CRepository*> repositories = {
      dynamic_cast<VSM::CRepository*>(m_application->FindRepositoryByName("alpha")),
      dynamic_cast<VSM::CRepository*>(m_application->FindRepositoryByName("beta")), gamma};
  // Counts on over the three repositories, so the nine issues are numbered I1 to I9 and no
  // reference occurs twice.
  int serial = 0;
  for (VSM::CRepository* repository : repositories) {
    ASSERT_NE(repository, nullptr);
    VDB::CTransaction transaction(*repository->GetDatabase(), 60000);
    {
      VDB::CIterator issues(repository->GetIssueTable(), 0, &transaction);
      VDB::CIterator history(repository->GetIssueHistoryTable(), 0, &transaction);
      // Doomed issues stand on both sides of the one that is kept, so the walk has to go on
      // correctly after removing a record.
      for (const std::uint32_t type : {doomed, kept, doomed}) {
        VDB::TIssueRecord issue;
        issue.Type = type;
        issue.Ref = "I" + std::to_string(++serial);
        issues.Add(issue);
        VDB::TIssueHistoryRecord entry;
        // The issue's ID is known only after it was added, so its history entry follows within the
        // same pass.
        entry.IssueID = issue.ID;
        history.Add(entry);
      }
    }
    transaction.Commit();
  }
  // The application forgets gamma; its database and record stay.
  std::unique_ptr<VSM::CRepository> forgotten(gamma);
  m_application->RemoveRepository(gamma->GetId());

  Bytes remove;
  Put32(remove, doomed);
  // The target is opened here, after the repositories were set up, and the delete is its first
  // request.
  EXPECT_EQ(Status(Types(), 1, remove), 0);

  auto types = All<VDB::TIssueTypeRecord>(&TSchemaTables::Types);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].ID, kept);
  for (const auto& state : All<VDB::TIssueStateRecord>(&TSchemaTables::States))
    EXPECT_EQ(state.IssueTypeID, kept);
  for (const auto& action : All<VDB::TIssueActionRecord>(&TSchemaTables::Actions))
    EXPECT_EQ(action.Type, kept);
  for (const auto& field : All<VDB::TIssueFieldRecord>(&TSchemaTables::Fields))
    EXPECT_EQ(field.Type, kept);
  const auto forms = All<VDB::TIssueFormRecord>(&TSchemaTables::Forms);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].Type, kept);
  // The two controls that remain are those of the kept form. The other two went with their form,
  // as the check of the form ID below confirms.
  const auto controls = All<VDB::TIssueFormCtrlRecord>(&TSchemaTables::Controls);
  EXPECT_EQ(controls.size(), 2u);
  for (const auto& control : controls) EXPECT_EQ(control.FormID, forms[0].ID);
  // The dialog resources stay.
  EXPECT_EQ(All<VDB::TXRCIssueRecord>(&TSchemaTables::XRC).size(), 2u);

  // Alpha and beta lose two of their three issues with the entries that belong to them. Gamma
  // keeps all three, because the application no longer knows it.
  const std::vector<std::size_t> remaining = {1, 1, 3};
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    const auto issues = VSM::Test::ReadAll<VDB::TIssueRecord>(repositories[i]->GetIssueTable());
    const auto history =
        VSM::Test::ReadAll<VDB::TIssueHistoryRecord>(repositories[i]->GetIssueHistoryTable());
    EXPECT_EQ(issues.size(), remaining[i]) << i;
    EXPECT_EQ(history.size(), remaining[i]) << i;
    // The size is tested before the first element is read, and gamma, at index 2, is left out
    // because it still holds issues of both types.
    if (i < 2 && issues.size() == 1) {
      EXPECT_EQ(issues[0].Type, kept);
      EXPECT_EQ(history[0].IssueID, issues[0].ID);
    }
  }
}

TEST_P(IssueSchemaTest, CopyTakesAFreeNameAndOldClientsSendOneMoreWord) {
  const std::uint32_t source = AddType("Request");
  VDB::TIssueStateRecord state;
  state.IssueTypeID = source;
  state.Name = "Open";
  AddRecord(state, &TSchemaTables::States);
  // The name Request is taken by the source, so the first copy becomes Request_2. The second finds
  // that one taken too and becomes Request_3.
  const struct {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool ExtraWord;
    std::string Name;
  } cases[] = {{2005, 3, true, "Request_2"}, {2005, 4, false, "Request_3"}};
  for (const auto& c : cases) {
    Fresh();
    HelloAndLogOn(c.Major, c.Minor, 0);
    Bytes copy;
    PutText(copy, "Request");
    PutText(copy, "C-$n");
    // 12345 is the ID of no type. If the server took this word for the source, the copy would fail
    // with status 1 instead of passing by luck.
    if (c.ExtraWord) Put32(copy, 12345);
    Put32(copy, source);
    VCM::CBuffer rest;
    ASSERT_EQ(Status(Types(), 5, copy, &rest), 0) << c.Minor;
    const std::uint32_t id = rest.ReadUInt32();
    EXPECT_EQ(Type(id).Name, c.Name);
    std::size_t states = 0;
    // Counts the states that belong to the copy. One state named Open shows that the children are
    // copied along with the type.
    for (const auto& stored : All<VDB::TIssueStateRecord>(&TSchemaTables::States))
      states += stored.IssueTypeID == id && stored.Name == "Open" ? 1 : 0;
    EXPECT_EQ(states, 1u);
  }
  // The connection is that of the 2005.4 client from the last case, so the body carries no extra
  // word before the source ID.
  Bytes missing;
  PutText(missing, "X");
  PutText(missing, "X");
  Put32(missing, kNoType);
  EXPECT_EQ(Status(Types(), 5, missing), 1);
}

TEST_P(IssueSchemaTest, ReadingAResourceRebuildsItOnlyWhileTheTypeIsOutOfDate) {
  const std::uint16_t types = Types();
  Bytes create;
  PutText(create, "Ticket");
  PutText(create, "T-$n");
  Put32(create, 0);
  Put32(create, 0);
  VCM::CBuffer rest;
  ASSERT_EQ(Status(types, 2, create, &rest), 0);
  const std::uint32_t id = rest.ReadUInt32();
  // The form is written directly into the table, after the type was created, so nothing has
  // touched the type's flag in between.
  VDB::TIssueFormRecord form;
  form.Type = id;
  form.Title = "Main";
  const std::uint32_t formId = AddRecord(form, &TSchemaTables::Forms);

  // Asks for a dialog in language 0. The text is read only on status 0, since a failed read has
  // none to offer.
  auto read = [&](std::uint32_t dialog, std::string* text) {
    Bytes body;
    Put32(body, id);
    Put32(body, dialog);
    Put32(body, 0);
    VCM::CBuffer answer;
    const std::uint8_t status = Status(types, 6, body, &answer);
    if (status == 0 && text != nullptr) *text = answer.ReadString();
    return status;
  };
  // A new type has no flag: the first read builds the resource and clears the flag.
  std::string built;
  ASSERT_EQ(read(0, &built), 0);
  // The object name is made of the type's name in upper case, so Ticket gives ID_DIALOG_TICKET.
  EXPECT_NE(built.find("ID_DIALOG_TICKET"), std::string::npos) << built;
  EXPECT_FALSE(Type(id).IsXRCOutOfDate());

  // Not rebuilt again: a stored text comes back as stored.
  Bytes store;
  // The stored text is nothing that a build would produce, so getting it back unchanged proves
  // that the read did not build again.
  Put32(store, id);
  PutText(store, "<stored/>");
  ASSERT_EQ(Status(types, 7, store), 0);
  std::string text;
  ASSERT_EQ(read(0, &text), 0);
  EXPECT_EQ(text, "<stored/>");

  // A row that does not exist answers 1 and leaves the flag as it is.
  ASSERT_TRUE(CIssueTypeEnum::MarkFormXRCOutOfDate(*m_application->GetDatabase(), formId));
  // No row exists for dialog 5. Had the flag been cleared here, the main resource would stay stale
  // without being rebuilt.
  EXPECT_EQ(read(5, nullptr), 1);
  EXPECT_TRUE(Type(id).IsXRCOutOfDate());

  // After a form change the next read rebuilds.
  ASSERT_EQ(read(0, &text), 0);
  // The form itself has not changed, so the second build gives the same text as the first and
  // replaces the stored one.
  EXPECT_EQ(text, built);
  EXPECT_FALSE(Type(id).IsXRCOutOfDate());
  // Both functions return false for an ID without a record and do not create one.
  EXPECT_FALSE(CIssueTypeEnum::MarkFormXRCOutOfDate(*m_application->GetDatabase(), kNoType));
  EXPECT_FALSE(CIssueTypeEnum::SetXRCOutOfDate(*m_application->GetDatabase(), kNoType, true));
}

// ---- issue fields ---------------------------------------------------------------------------

TEST_P(IssueSchemaTest, FieldValueAdministratorsChangeFieldsButOnlyIssueAdministratorsAddOrDelete) {
  const std::uint32_t type = AddType("Request");
  // One body serves for adding and, after an ID, for modifying. The list sends the same columns in
  // the same order, so it is also the expected list item.
  auto item = [type](const std::string& name, std::uint8_t valueType) {
    Bytes body;
    Put32(body, type);
    PutText(body, name);
    PutText(body, name + " label");
    PutText(body, "1");
    body.push_back(valueType);
    body.push_back(1);
    Put32(body, 80);
    Put32(body, 2);
    Put32(body, 9);
    PutText(body, "a;b");
    return body;
  };
  const std::string denied = "The user does not have the Issue Admin policy enabled.";
  // Policy 8 allows all four writes. Policy 37 alone allows changes to an existing field, but
  // neither adding nor deleting one. The numbers are the expected statuses, where 4 is a refusal.
  const struct {
    bool Administration;
    bool FieldValues;
    std::uint8_t Add, Modify, StoreText, Delete;
  } cases[] = {
      {true, false, 0, 0, 0, 0},
      {false, true, 4, 0, 0, 4},
      {false, false, 4, 4, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Administration) + std::to_string(c.FieldValues));
    // Each pass stores a field of its own and removes it at the end, so the names in the events do
    // not depend on the pass before.
    VDB::TIssueFieldRecord stored;
    stored.Type = type;
    stored.Name = "Stored";
    stored.Properties.SetString(VDB::TIssueFieldRecord::kPropText0, "kept");
    const std::uint32_t id = AddRecord(stored, &TSchemaTables::Fields);
    // The field was written straight into the table, so its making is not affected by the policies
    // set here for the requests.
    VSM::Test::SetOnlyPolicySet(*m_application, {{8, c.Administration}, {37, c.FieldValues}});
    const std::uint16_t fields = TargetOf(kIssueFieldsMessage);
    m_events.clear();

    VCM::CBuffer rest;
    EXPECT_EQ(Status(fields, 2, item("Added", 3), &rest), c.Add);
    Bytes modify;
    Put32(modify, id);
    // The new columns differ from the stored ones in name, value type and numbers, so a modify
    // that dropped some of them would show in the list.
    const Bytes changed = item("Changed", 1);
    modify.insert(modify.end(), changed.begin(), changed.end());
    EXPECT_EQ(Status(fields, 3, modify), c.Modify);
    Bytes text;
    Put32(text, id);
    PutText(text, "second");
    EXPECT_EQ(Status(fields, 7, text), c.StoreText);

    // What the list shows of the field: every column of a modify, the texts kept apart.
    const std::vector<TFrame> list = Ask(fields, 0);
    Bytes expected;
    Put32(expected, id);
    // If the modify was refused, the item must show the field as it was stored: type and name,
    // empty texts, zeros elsewhere.
    const Bytes columns = c.Modify == 0 ? changed : [&] {
      Bytes original;
      Put32(original, type);
      PutText(original, "Stored");
      for (int i = 0; i < 2; ++i) PutText(original, "");  // Label, Default
      // Fourteen zero bytes: the two single bytes of the item and its three 32-bit numbers.
      original.insert(original.end(), 2 + 12, 0);
      PutText(original, "");
      return original;
    }();
    expected.insert(expected.end(), columns.begin(), columns.end());
    // The item is searched for instead of taken by position, because the field added in the first
    // pass stays in the table and is listed as well.
    bool listed = false;
    for (const TFrame& frame : list)
      listed = listed || (frame.Message == 1 && frame.Body() == expected);
    EXPECT_TRUE(listed);
    std::string read;
    Bytes ask;
    Put32(ask, id);
    // Reading a text is expected to work in each row of the table, also where both policies are
    // off.
    ASSERT_EQ(Status(fields, 4, ask, &rest), 0);
    // The text came with the stored record and outlives the modify, which replaces the columns but
    // leaves the long texts alone.
    EXPECT_EQ(rest.ReadString(), "kept");
    ASSERT_EQ(Status(fields, 6, ask, &rest), 0);
    EXPECT_EQ(rest.ReadString(), c.StoreText == 0 ? "second" : "");

    Bytes remove;
    Put32(remove, id);
    EXPECT_EQ(Status(fields, 1, remove), c.Delete);
    // The expected events are collected in the order of the requests above, so the comparison
    // covers their order as well as their texts.
    std::vector<std::string> expectedEvents;
    if (c.Add == 4) expectedEvents.push_back("Failed to add issue field 'Added'.  " + denied);
    if (c.Modify == 4)
      expectedEvents.push_back("Failed to update issue field 'Changed'.  " + denied);
    if (c.StoreText == 4)
      expectedEvents.push_back("Failed to update issue field 'Stored'.  " + denied);
    // A delete reports the stored name. In the second row the modify has succeeded before it, so
    // the name is Changed there and Stored in the third.
    if (c.Delete == 4)
      expectedEvents.push_back("Failed to delete issue field '" +
                               std::string(c.Modify == 0 ? "Changed" : "Stored") + "'.  " + denied);
    std::vector<std::string> texts;
    for (const auto& event : m_events) texts.push_back(event.Text);
    EXPECT_EQ(texts, expectedEvents);
    // A refused delete leaves the field behind. It is removed here with the policy on, before the
    // next pass stores its own.
    if (c.Delete != 0) {
      VSM::Test::SetOnlyPolicySet(*m_application, {{8, true}});
      EXPECT_EQ(Status(fields, 1, remove), 0);
    }
    // The new connection starts the next pass without the field target of this one.
    Fresh();
    HelloAndLogOn(2010, 1, 0);
  }
}

TEST_P(IssueSchemaTest, FieldRequestsForAMissingFieldAnswerOne) {
  const std::uint32_t type = AddType("Request");
  VDB::TIssueFieldRecord field;
  field.Type = type;
  field.Name = "Title";
  const std::uint32_t id = AddRecord(field, &TSchemaTables::Fields);
  VDB::TIssueStateRecord state;
  state.IssueTypeID = type;
  // The state names the field as one that may be modified, which leaves a reference behind when
  // the field is deleted below.
  state.ModifiableFields = List({id});
  const std::uint32_t stateId = AddRecord(state, &TSchemaTables::States);
  const std::uint16_t fields = TargetOf(kIssueFieldsMessage);
  Bytes missing;
  Put32(missing, kNoType);
  const std::string before = Fingerprint();
  m_events.clear();
  EXPECT_EQ(Status(fields, 1, missing), 1);
  // The body breaks off after a single text. Status 1 is still expected, as the search by ID fails
  // before the columns are read.
  Bytes modify = missing;
  PutText(modify, "not read");
  EXPECT_EQ(Status(fields, 3, modify), 1);
  EXPECT_EQ(Status(fields, 4, missing), 1);
  Bytes text = missing;
  PutText(text, "x");
  EXPECT_EQ(Status(fields, 5, text), 1);
  EXPECT_EQ(Fingerprint(), before);
  // Only the delete and the modify report an event. Reading or storing a text of a missing field
  // answers 1 and stays silent.
  ASSERT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_events[0].Code, VSM::GetEventCatalogueRow(VSM::Event::W0051).Code);
  EXPECT_EQ(m_events[0].Text,
            "Failed to delete issue field with ID '99'.  The issue field doesn't exist!");
  EXPECT_EQ(m_events[1].Text,
            "Failed to update issue field with ID '99'.  The issue field doesn't exist!");

  // Deleting a field leaves the ids that name it.
  Bytes remove;
  Put32(remove, id);
  EXPECT_EQ(Status(fields, 1, remove), 0);
  for (const auto& stored : All<VDB::TIssueStateRecord>(&TSchemaTables::States))
    if (stored.ID == stateId) {
      // The ID stays in the list although its field is gone, so code that reads such lists has to
      // cope with IDs that lead nowhere.
      EXPECT_EQ(Ids(stored.ModifiableFields), (std::vector<std::uint32_t>{id}));
    }
}

// ---- issue states and actions ---------------------------------------------------------------

// A state or action request body: the record's scalar head, then the lists.
void PutStateItem(Bytes& body, std::uint32_t type, const std::string& name, std::uint8_t active,
                  std::uint8_t accepts, std::uint32_t activation,
                  const std::vector<std::uint32_t>& fields,
                  const std::vector<std::uint32_t>& actions) {
  // The layout is the same in a create, in a modify after the ID and in a list item after the ID,
  // so tests use it for what they send and for what they expect.
  Put32(body, type);
  PutText(body, name);
  PutText(body, name + " label");
  body.push_back(3);  // Image
  body.push_back(active);
  body.push_back(accepts);
  Put32(body, activation);
  PutList(body, fields);
  PutList(body, actions);
}
// The three flag bytes are a parameter, because a request may send any value for them while the
// list answers with 0 or 1.
void PutActionItem(Bytes& body, std::uint32_t type, const std::string& name, const Bytes& flags,
                   const std::vector<std::uint32_t>& operators) {
  Put32(body, type);
  PutText(body, name);
  PutText(body, name + " label");
  body.push_back(1);  // NeedsDescription
  Put32(body, 21);    // EndState
  body.push_back(2);  // EndUserType
  body.insert(body.end(), flags.begin(), flags.end());
  // The first list mixes 0 with the highest 32-bit number, so an ID that was cut or treated as
  // signed would come back changed.
  PutList(body, {0, 0xFFFFFFFF});
  PutList(body, operators);
  PutList(body, {});
  PutList(body, {7});
}

TEST_P(IssueSchemaTest, StatesAndActionsListAbsentPropertiesAsDefaultsAndStoreEveryFlag) {
  const std::uint32_t type = AddType("Request");
  VDB::TIssueStateRecord bare;
  bare.IssueTypeID = type;
  bare.Name = "Open";
  const std::uint32_t bareState = AddRecord(bare, &TSchemaTables::States);
  VDB::TIssueActionRecord plain;
  plain.Type = type;
  plain.Name = "Close";
  const std::uint32_t plainAction = AddRecord(plain, &TSchemaTables::Actions);

  // Absent properties: active and accepting, no activation action; no action flag.
  std::vector<TFrame> frames = OpenSlot(kIssueStatesMessage);
  // The frames are the announcement, the start of the list, one item, its end and the reply, so
  // the item is frame 2.
  ASSERT_EQ(frames.size(), 5u);
  Bytes expected;
  Put32(expected, bareState);
  Put32(expected, type);
  PutText(expected, "Open");
  PutText(expected, "");
  // An image of 0, then active and accepting, both 1 although the record stores neither property.
  expected.insert(expected.end(), {0, 1, 1});
  Put32(expected, 0);
  PutList(expected, {});
  PutList(expected, {});
  EXPECT_EQ(frames[2].Body(), expected);
  // The target is already open, so this call gets only the reply with its ID.
  const std::uint16_t states = TargetOf(kIssueStatesMessage);

  frames = OpenSlot(kIssueActionsMessage);
  ASSERT_EQ(frames.size(), 5u);
  expected.clear();
  Put32(expected, plainAction);
  Put32(expected, type);
  PutText(expected, "Close");
  PutText(expected, "");
  expected.insert(expected.end(), {0});
  Put32(expected, 0);
  // The first zero is the end user type, the other three are the flags. For an action a missing
  // property reads as 0, unlike the two flags of a state.
  expected.insert(expected.end(), {0, 0, 0, 0});
  for (int list = 0; list < 4; ++list) PutList(expected, {});
  EXPECT_EQ(frames[2].Body(), expected);
  const std::uint16_t actions = TargetOf(kIssueActionsMessage);

  // A created state lists exactly what was sent; the flags are stored as 0 or 1.
  Bytes create;
  // The accepting flag is sent as 7 and expected back as 1 below, while the other values return as
  // they were sent.
  PutStateItem(create, type, "Closed", 0, 7, 42, {4, 2}, {9});
  VCM::CBuffer rest;
  ASSERT_EQ(Status(states, 2, create, &rest), 0);
  const std::uint32_t created = rest.ReadUInt32();
  frames = Ask(states, 0);
  // The answer to code 0 has no announcement, so its frames are the start, two states, the end and
  // the reply. The new state has the higher ID and is frame 2.
  ASSERT_EQ(frames.size(), 5u);
  expected.clear();
  Put32(expected, created);
  PutStateItem(expected, type, "Closed", 0, 1, 42, {4, 2}, {9});
  EXPECT_EQ(frames[2].Body(), expected);

  // A modify replaces the lists whole; code 6 with an empty list leaves no valid action.
  Bytes modify;
  Put32(modify, bareState);
  // The action list is sent as {8, 8} first, so the empty list of the next request has something
  // to clear.
  PutStateItem(modify, type, "Reopened", 1, 0, 0, {5}, {8, 8});
  EXPECT_EQ(Status(states, 3, modify), 0);
  Bytes noActions;
  Put32(noActions, bareState);
  PutList(noActions, {});
  EXPECT_EQ(Status(states, 6, noActions), 0);
  for (const auto& stored : All<VDB::TIssueStateRecord>(&TSchemaTables::States)) {
    // The loop also meets the state created above, and only the modified one is of interest.
    if (stored.ID != bareState) continue;
    EXPECT_EQ(stored.Name, "Reopened");
    EXPECT_TRUE(stored.IsActiveState());
    EXPECT_FALSE(stored.IsChangeAcceptState());
    EXPECT_EQ(Ids(stored.ModifiableFields), (std::vector<std::uint32_t>{5}));
    EXPECT_TRUE(Ids(stored.ValidActions).empty());
  }

  // Actions: a zero flag byte stores no property; a modify with zero bytes removes those set.
  const struct {
    Bytes Flags;
    Bytes Listed;
  } flagCases[] = {{{5, 1, 0}, {1, 1, 0}}, {{0, 0, 0}, {0, 0, 0}}, {{0, 0, 9}, {0, 0, 1}}};
  for (const auto& c : flagCases) {
    Bytes body;
    Put32(body, plainAction);
    PutActionItem(body, type, "Close", c.Flags, {3, 4});
    EXPECT_EQ(Status(actions, 3, body), 0);
    frames = Ask(actions, 0);
    ASSERT_EQ(frames.size(), 4u);
    expected.clear();
    Put32(expected, plainAction);
    PutActionItem(expected, type, "Close", c.Listed, {3, 4});
    EXPECT_EQ(frames[1].Body(), expected);
    for (const auto& stored : All<VDB::TIssueActionRecord>(&TSchemaTables::Actions)) {
      // Counts the stored properties. The list alone could not tell a flag stored as 0 from one
      // that is absent, but the count does: {0, 0, 9} must leave exactly one property.
      std::int32_t items = 0;
      std::int32_t offset = 0;
      for (VCM::TPropertyItem item; stored.Properties.NextItem(offset, item);) ++items;
      EXPECT_EQ(items, c.Listed[0] + c.Listed[1] + c.Listed[2]);
    }
  }

  // A member request that changes nothing writes nothing; one that changes writes only it.
  const std::string before = Fingerprint();
  Bytes listed;
  Put32(listed, plainAction);
  Put32(listed, 4);
  listed.push_back(1);
  EXPECT_EQ(Status(actions, 5, listed), 0);
  EXPECT_EQ(Fingerprint(), before);
  Bytes notified;
  Put32(notified, plainAction);
  Put32(notified, 7);
  // A flag of 0 removes: user 7 was the only one in the list of notified users, which must be
  // empty afterwards, while the operators stay {3, 4}.
  notified.push_back(0);
  EXPECT_EQ(Status(actions, 7, notified), 0);
  const auto stored = All<VDB::TIssueActionRecord>(&TSchemaTables::Actions);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(Ids(stored[0].NotifiedUsers).empty());
  EXPECT_EQ(Ids(stored[0].InvalidOperators), (std::vector<std::uint32_t>{3, 4}));
}

// ---- forms and form controls ----------------------------------------------------------------

// A control body as a client of the given generation sends it (the flag byte only from 2006.1).
void PutControl(Bytes& body, std::uint32_t form, const std::string& name, std::uint16_t x,
                std::uint16_t y, std::optional<std::uint8_t> flag) {
  // Writes the control without its own ID, so the same helper serves a create, a modify after the
  // ID and an expected list item after the ID.
  Put32(body, form);
  Put16(body, 2);  // TabOrder
  Put32(body, 0);  // MappedField
  PutText(body, name);
  PutText(body, "");
  Put16(body, x);
  Put16(body, y);
  Put16(body, x);  // Width and Height as X and Y: both pairs convert alike
  Put16(body, y);
  body.insert(body.end(), {4, 1, 10, 20, 30, 0, 0, 0, 0, 1, 9});
  PutText(body, "Sans");
  body.insert(body.end(), {0, 1});
  Put32(body, 0x00010000);
  // The byte stands at the very end, so a body without it is simply one byte shorter and the older
  // layout needs no other change.
  if (flag) body.push_back(*flag);
}

TEST_P(IssueSchemaTest, StateActionFormAndControlWritesNeedIssueAdministration) {
  const std::uint32_t type = AddType("Request");
  VDB::TIssueStateRecord state;
  state.IssueTypeID = type;
  state.Name = "Open";
  const std::uint32_t stateId = AddRecord(state, &TSchemaTables::States);
  VDB::TIssueActionRecord action;
  action.Type = type;
  action.Name = "Close";
  const std::uint32_t actionId = AddRecord(action, &TSchemaTables::Actions);
  VDB::TIssueFormRecord form;
  form.Type = type;
  form.Title = "Main";
  const std::uint32_t formId = AddRecord(form, &TSchemaTables::Forms);
  VDB::TIssueFormCtrlRecord control;
  control.FormID = formId;
  control.Name = "Summary";
  const std::uint32_t controlId = AddRecord(control, &TSchemaTables::Controls);
  // A delete needs no more than the ID. The same four bytes are also sent as a modify that breaks
  // off, to show where the refusal happens.
  const auto idOnly = [](std::uint32_t id) {
    Bytes body;
    Put32(body, id);
    return body;
  };
  // The body of a member request: the record, the member 5 and a flag of 1, which adds it.
  const auto member = [&](std::uint32_t id) {
    Bytes body = idOnly(id);
    Put32(body, 5);
    body.push_back(1);
    return body;
  };
  Bytes stateItem;
  PutStateItem(stateItem, type, "New", 1, 1, 0, {}, {});
  Bytes actionItem;
  PutActionItem(actionItem, type, "Drop", {0, 0, 0}, {});
  Bytes formItem;
  Put32(formItem, type);
  PutText(formItem, "Extra");
  Put16(formItem, 2);
  formItem.insert(formItem.end(), {0, 0, 9, 0, 9, 0, 0, 0, 0});
  Bytes controlItem;
  PutControl(controlItem, formId, "Detail", 1, 1, 0);
  Bytes controlModify = idOnly(controlId);
  PutControl(controlModify, formId, "Renamed", 1, 1, 0);
  Bytes validActions = idOnly(stateId);
  PutList(validActions, {5});
  const std::string denied = "The user does not have the Issue Admin policy enabled.";
  // One row for each write of the four targets, with the text of its event. Deletes, modifies and
  // member requests name the stored record, creates the requested one.
  const struct {
    std::uint16_t Slot;
    std::uint16_t Code;
    Bytes Body;
    std::string Text;
  } refusals[] = {
      // Modify requests are refused after the ID alone.
      {kIssueStatesMessage, 1, idOnly(stateId), "Failed to delete issue state 'Open'.  " + denied},
      {kIssueStatesMessage, 2, stateItem, "Failed to create issue state 'New'.  " + denied},
      {kIssueStatesMessage, 3, idOnly(stateId), "Failed to update issue state 'Open'.  " + denied},
      {kIssueStatesMessage, 4, member(stateId),
       "Failed to set issue field access for issue state 'Open'.  " + denied},
      {kIssueStatesMessage, 5, member(stateId),
       "Failed to set issue action access for issue state 'Open'.  " + denied},
      {kIssueStatesMessage, 6, validActions,
       "Failed to set invalid action for issue state 'Open'.  " + denied},
      {kIssueActionsMessage, 1, idOnly(actionId),
       "Failed to delete issue action 'Close'.  " + denied},
      {kIssueActionsMessage, 2, actionItem, "Failed to create issue action 'Drop'.  " + denied},
      {kIssueActionsMessage, 3, idOnly(actionId),
       "Failed to update issue action 'Close'.  " + denied},
      {kIssueActionsMessage, 4, member(actionId),
       "Failed to set end user for issue action 'Close'.  " + denied},
      {kIssueActionsMessage, 5, member(actionId),
       "Failed to set valid operator for issue action 'Close'.  " + denied},
      {kIssueActionsMessage, 6, member(actionId),
       "Failed to set mandatory field for issue action 'Close'.  " + denied},
      {kIssueActionsMessage, 7, member(actionId),
       "Failed to set notified user for issue action 'Close'.  " + denied},
      {kIssueFormsMessage, 1, idOnly(formId), "Failed to delete issue form 'Main'.  " + denied},
      {kIssueFormsMessage, 2, formItem, "Failed to create issue form 'Extra'.  " + denied},
      {kIssueFormsMessage, 3, idOnly(formId), "Failed to update issue form 'Main'.  " + denied},
      {kIssueFormCtrlsMessage, 1, idOnly(controlId),
       "Failed to delete issue form ctrl 'Summary'.  " + denied},
      {kIssueFormCtrlsMessage, 2, controlItem,
       "Failed to create issue form ctrl 'Detail'.  " + denied},
      // A control modify names the requested Name.
      {kIssueFormCtrlsMessage, 3, controlModify,
       "Failed to update issue form ctrl 'Renamed'.  " + denied},
  };
  // The texts for a missing record differ only in the action and the kind of object, so they are
  // put together from these two.
  const auto missing = [](const std::string& what, const std::string& object) {
    return "Failed to " + what + " with ID '99'.  The " + object + " doesn't exist!";
  };
  const struct {
    std::uint16_t Slot;
    std::uint16_t Code;
    Bytes Body;
    std::string Text;
  } absences[] = {
      {kIssueStatesMessage, 1, idOnly(kNoType), missing("delete issue state", "issue state")},
      {kIssueStatesMessage, 3, idOnly(kNoType), missing("update issue state", "issue state")},
      {kIssueStatesMessage, 4, member(kNoType),
       missing("set issue field access for issue state", "issue state")},
      {kIssueStatesMessage, 5, member(kNoType),
       missing("set issue action access for issue state", "issue state")},
      {kIssueStatesMessage, 6,
       [&] {
         // This request takes a whole list instead of one member, so the body needs at least a
         // count, here 0.
         Bytes body = idOnly(kNoType);
         PutList(body, {});
         return body;
       }(),
       missing("set invalid action for issue state", "issue state")},
      {kIssueActionsMessage, 1, idOnly(kNoType), missing("delete issue action", "issue action")},
      {kIssueActionsMessage, 3, idOnly(kNoType), missing("update issue action", "issue action")},
      {kIssueActionsMessage, 4, member(kNoType),
       missing("set end user for issue action", "issue action")},
      {kIssueActionsMessage, 5, member(kNoType),
       missing("set valid operator for issue action", "issue action")},
      {kIssueActionsMessage, 6, member(kNoType),
       missing("set mandatory field for issue action", "issue action")},
      {kIssueActionsMessage, 7, member(kNoType),
       missing("set notified user for issue action", "issue action")},
      {kIssueFormsMessage, 1, idOnly(kNoType), missing("delete issue form", "issue form")},
      {kIssueFormsMessage, 3, idOnly(kNoType), missing("update issue form", "issue form")},
      {kIssueFormCtrlsMessage, 1, idOnly(kNoType),
       missing("delete issue form ctrl", "issue form ctrl")},
      {kIssueFormCtrlsMessage, 3, idOnly(kNoType),
       missing("update issue form ctrl", "issue form ctrl")},
  };
  // The flag of the type is cleared before the fingerprint is taken. A refused form or control
  // write that still marked the dialog out of date would then change the type's line.
  CIssueTypeEnum::SetXRCOutOfDate(*m_application->GetDatabase(), type, false);
  SetAdministration(false);
  const std::string before = Fingerprint();
  // The body is shared by both tables, whose rows are different types with the same member names,
  // hence the generic parameter. An ASSERT that fails in here ends only this one check.
  const auto check = [&](const auto& c, std::uint8_t status) {
    SCOPED_TRACE(std::to_string(c.Slot) + "/" + std::to_string(c.Code));
    m_events.clear();
    // TargetOf drains the announcement and the list on first use, so Status sees nothing but the
    // answer to the write.
    EXPECT_EQ(Status(TargetOf(c.Slot), c.Code, c.Body), status);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Text, c.Text);
    EXPECT_EQ(Fingerprint(), before);
  };
  for (const auto& c : refusals) check(c, 4);
  // The policy is still off, so status 1 shows for each of these requests that a missing record is
  // reported before a missing right.
  for (const auto& c : absences) check(c, 1);
  // The events are cleared by each check, so the one left belongs to the last row, the update of a
  // missing control.
  EXPECT_EQ(m_events[0].Code, VSM::GetEventCatalogueRow(VSM::Event::W0071).Code);
}

TEST_P(IssueSchemaTest, FormsChangeOnlyTitleAndPageAndMarkTheirTypesDialogOutOfDate) {
  VDB::CDatabase& server = *m_application->GetDatabase();
  const std::uint32_t type = AddType("Request");
  VDB::TIssueFormRecord form;
  form.Type = type;
  form.Title = "Main";
  // The remaining columns get values other than zero, so a modify that reset them would be seen in
  // the list.
  form.PageNo = 1;
  form.Creation = true;
  form.Width = 300;
  form.Height = 200;
  form.SetBgCol = true;
  form.BgColR = 7;
  const std::uint32_t formId = AddRecord(form, &TSchemaTables::Forms);
  VDB::TIssueFormCtrlRecord control;
  control.FormID = formId;
  control.Name = "Summary";
  AddRecord(control, &TSchemaTables::Controls);
  const std::uint16_t forms = TargetOf(kIssueFormsMessage);
  const std::uint16_t controls = TargetOf(kIssueFormCtrlsMessage);

  // Whatever else the client sends after Title and PageNo is not read.
  CIssueTypeEnum::SetXRCOutOfDate(server, type, false);
  Bytes modify;
  Put32(modify, formId);
  PutText(modify, "Details");
  Put16(modify, 4);
  // Five zero bytes lie where the creation flag, the width and the height would follow. Were they
  // read, the list below would show 0, 0, 0 instead of 1, 300, 200.
  modify.insert(modify.end(), {0, 0, 0, 0, 0});
  EXPECT_EQ(Status(forms, 3, modify), 0);
  std::vector<TFrame> frames = Ask(forms, 0);
  ASSERT_EQ(frames.size(), 4u);
  Bytes expected;
  Put32(expected, formId);
  Put32(expected, type);
  PutText(expected, "Details");
  Put16(expected, 4);
  expected.push_back(1);
  Put16(expected, 300);
  Put16(expected, 200);
  expected.insert(expected.end(), {1, 7, 0, 0});
  EXPECT_EQ(frames[1].Body(), expected);
  EXPECT_TRUE(Type(type).IsXRCOutOfDate());

  // Create and delete mark the type too; the deleted form's controls stay and still list.
  CIssueTypeEnum::SetXRCOutOfDate(server, type, false);
  // The expected item without its first four bytes, the ID, is a valid create body, so a second
  // form with the same columns is made from it.
  Bytes create(expected.begin() + 4, expected.end());
  VCM::CBuffer rest;
  ASSERT_EQ(Status(forms, 2, create, &rest), 0);
  EXPECT_NE(rest.ReadUInt32(), formId);
  EXPECT_TRUE(Type(type).IsXRCOutOfDate());
  CIssueTypeEnum::SetXRCOutOfDate(server, type, false);
  // The body with the form's ID is used three times: for the delete, for listing the form's
  // controls and as the content of the closing message.
  Bytes remove;
  Put32(remove, formId);
  EXPECT_EQ(Status(forms, 1, remove), 0);
  EXPECT_TRUE(Type(type).IsXRCOutOfDate());
  frames = Ask(controls, 0, remove);
  // The control of the deleted form, the closing message and the reply. This list has no start
  // message, and its items carry message 0 and its end message 1.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Message, 0);
  EXPECT_EQ(frames[1].Message, 1);
  EXPECT_EQ(frames[1].Body(), remove);
  EXPECT_EQ(frames[2].Message, 0x8000);

  // A form without controls lists only the closing message.
  Bytes empty;
  Put32(empty, kNoType);
  frames = Ask(controls, 0, empty);
  // The form does not exist at all and still gets a closing message with its ID and a reply, not
  // an error.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 1);
  EXPECT_EQ(frames[0].Body(), empty);
}

TEST_P(IssueSchemaTest, ControlsReachOlderClientsInTheirUnitsAndAMoveMarksBothTypes) {
  VDB::CDatabase& server = *m_application->GetDatabase();
  const std::uint32_t request = AddType("Request");
  const std::uint32_t bug = AddType("Bug");
  VDB::TIssueFormRecord form;
  form.Type = request;
  const std::uint32_t requestForm = AddRecord(form, &TSchemaTables::Forms);
  form.Type = bug;
  const std::uint32_t bugForm = AddRecord(form, &TSchemaTables::Forms);

  // Placed by a newer client (flag 1) and by one that never sends it.
  const struct {
    std::uint16_t X, Y;
    std::uint8_t Flag;
    std::uint16_t OldX, OldY;
  } placements[] = {
      {123, 40, 1, 12, 4}, {0x8000 + 50, 40, 1, 0x8005, 0x8004}, {123, 40, 0, 123, 40}};
  std::vector<std::uint32_t> ids;
  for (const auto& p : placements) {
    Bytes body;
    // The names count up from C0, which lets the check below rebuild each expected name from the
    // index.
    PutControl(body, requestForm, "C" + std::to_string(ids.size()), p.X, p.Y, p.Flag);
    VCM::CBuffer rest;
    ASSERT_EQ(Status(TargetOf(kIssueFormCtrlsMessage), 2, body, &rest), 0);
    ids.push_back(rest.ReadUInt32());
  }
  Bytes listRequest;
  Put32(listRequest, requestForm);
  // The change lies between 2006.0 and 2006.1: from there on clients get the values as stored,
  // with the flag byte.
  const struct {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool Newer;
  } clients[] = {{2006, 0, false}, {2006, 1, true}, {2007, 0, true}};
  for (const auto& client : clients) {
    SCOPED_TRACE(std::to_string(client.Major) + "." + std::to_string(client.Minor));
    Fresh();
    HelloAndLogOn(client.Major, client.Minor, 0);
    const std::vector<TFrame> frames = Ask(TargetOf(kIssueFormCtrlsMessage), 0, listRequest);
    // The three controls come first, without a start message, followed by the closing message and
    // the reply, five frames in all.
    ASSERT_EQ(frames.size(), std::size(placements) + 2);
    for (std::size_t i = 0; i < std::size(placements); ++i) {
      const auto& p = placements[i];
      Bytes expected;
      Put32(expected, ids[i]);
      // For the older client the item has the converted numbers and ends one byte earlier, since
      // the flag is not sent to it.
      PutControl(expected, requestForm, "C" + std::to_string(i), client.Newer ? p.X : p.OldX,
                 client.Newer ? p.Y : p.OldY,
                 client.Newer ? std::optional<std::uint8_t>(p.Flag) : std::nullopt);
      EXPECT_EQ(frames[i].Message, 0);
      EXPECT_EQ(frames[i].Body(), expected) << i;
    }
  }

  // A modify from an older client clears the flag; moving the control to a form of another
  // type marks the dialogs of both types.
  Fresh();
  HelloAndLogOn(2006, 0, 0);
  // Both flags are cleared first, so that each of them can only be set by the move.
  CIssueTypeEnum::SetXRCOutOfDate(server, request, false);
  CIssueTypeEnum::SetXRCOutOfDate(server, bug, false);
  Bytes move;
  Put32(move, ids[0]);
  // The control moves from a form of the type Request to one of the type Bug. It leaves one dialog
  // and appears in the other, so both have to be built again.
  PutControl(move, bugForm, "Moved", 123, 40, std::nullopt);
  EXPECT_EQ(Status(TargetOf(kIssueFormCtrlsMessage), 3, move), 0);
  EXPECT_TRUE(Type(bug).IsXRCOutOfDate());
  EXPECT_TRUE(Type(request).IsXRCOutOfDate());
  for (const auto& stored : All<VDB::TIssueFormCtrlRecord>(&TSchemaTables::Controls)) {
    if (stored.ID != ids[0]) continue;
    EXPECT_EQ(stored.FormID, bugForm);
    // The variable starts at 9, a value that is never stored here, so a property that was not read
    // cannot pass for 0. The control was created with flag 1, so the 0 comes from the modify.
    std::uint8_t flag = 9;
    EXPECT_TRUE(
        stored.Properties.GetProperty(VDB::TIssueFormCtrlRecord::kPropClientFlag, &flag, 1));
    EXPECT_EQ(flag, 0);
  }
}

// ---- templates ------------------------------------------------------------------------------

class IssueTemplateTest : public IssueSchemaTest {
 protected:
  void SetUp() override {
    IssueSchemaTest::SetUp();
    // Access 1 makes a group and access 0 a plain user. Export writes only the group that the
    // schema uses, and devs is there as the target of the mapping on import.
    m_staff = AddUser("staff", 1);
    m_devs = AddUser("devs", 1);
    m_bob = AddUser("bob", 0);
  }
  std::uint32_t AddUser(const std::string& name, std::uint32_t access) {
    VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
    VDB::TUserRecord user;
    {
      // The ID is given by Add and read after the commit. The inner block ends the iterator before
      // that, as in Store.
      VDB::CIterator users(m_application->GetUserTable(), 0, &transaction);
      user.UserName = name;
      user.Description = name + " desc";
      user.EMailAddress = name + "@example.com";
      user.nAccess = access;
      user.PwdHash.SetData("01234567890123456789", 20);
      users.Add(user);
    }
    transaction.Commit();
    return user.ID;
  }

  struct TSchema {
    // Holds the IDs of one schema. The import test fills a second one for the new type and
    // compares the two.
    std::uint32_t Type = 0, Field = 0, Other = 0, State = 0, Action = 0;
  };
  // A type with an enumeration field, a text field, a state and an action that use them.
  TSchema AddSchema(const std::string& name) {
    TSchema ids;
    ids.Type = AddType(name);
    VDB::TIssueFieldRecord field;
    field.Type = ids.Type;
    field.Name = "Kind";
    // Quotes and backslashes are the characters that the CSV writer must escape, so the label goes
    // through export, list and import unharmed only if both directions agree.
    field.Label = "say \"hi\" in C:\\tmp";
    field.ValueType = 3;
    field.Values = "x;y";
    ids.Field = AddRecord(field, &TSchemaTables::Fields);
    // The same record is used again for the second field, so it keeps the label. The enumeration
    // values have to be cleared by hand.
    field.Name = "Notes";
    field.ValueType = 0;
    field.Values = "";
    ids.Other = AddRecord(field, &TSchemaTables::Fields);
    VDB::TIssueActionRecord action;
    action.Type = ids.Type;
    action.Name = "Close";
    // The list mixes a group, logical users and the plain user bob, and each kind is treated in
    // its own way on import.
    action.InvalidEndUsers = List({m_staff, 0u, VDB::LogicalUser::kActionPerformer,
                                   VDB::LogicalUser::kIssueOwner, VDB::LogicalUser::kNone, m_bob});
    action.InvalidOperators = List({m_staff, VDB::LogicalUser::kNone});
    action.NotifiedUsers = List({m_staff, VDB::LogicalUser::kNone, 0u});
    action.MandatoryFields = List({ids.Field});
    ids.Action = AddRecord(action, &TSchemaTables::Actions);
    VDB::TIssueStateRecord state;
    state.IssueTypeID = ids.Type;
    state.Name = "Open";
    state.ModifiableFields = List({ids.Field, ids.Other});
    state.ValidActions = List({ids.Action});
    // The state refers to the action in two places, in its list of valid actions and in this
    // property. Both need a new ID on import.
    state.Properties.SetUInt32(VDB::TIssueStateRecord::kPropActivationActionRef, ids.Action);
    ids.State = AddRecord(state, &TSchemaTables::States);
    {
      // The action's end state and the type's references, now that the ids exist.
      VDB::CTransaction transaction(*m_application->GetDatabase(), 60000);
      TSchemaTables tables(*m_application->GetDatabase());
      tables.Open(&transaction);
      // Action and state refer to each other, so one of them had to be stored with an open
      // reference. The action was stored first and gets its end state here.
      VDB::CIterator actions(&tables.Actions, 0, &transaction);
      VDB::TIssueActionRecord stored;
      stored.ID = ids.Action;
      EXPECT_TRUE(actions.GetEqual(stored, true));
      stored.EndState = ids.State;
      actions.Update(stored);
      VDB::CIterator types(&tables.Types, 0, &transaction);
      VDB::TIssueTypeRecord type;
      type.ID = ids.Type;
      EXPECT_TRUE(types.GetEqual(type, true));
      type.CreationAction = ids.Action;
      type.DisplayField = ids.Field;
      // The type allows itself as a child, so the export contains a reference of the type to
      // itself.
      type.ValidChildIssueTypes = List({ids.Type});
      type.SetDefaultSubmissionAction(12);
      types.Update(type);
      // Both iterators belong to this transaction and are closed before it commits.
      actions.Close();
      types.Close();
      transaction.Commit();
    }
    // The dialog name is raised with the Unicode aware function, because one test uses a type name
    // with umlauts.
    AddResource(ids.Type, 0, 0, "<object name=\"ID_DIALOG_" + VCM::UpperCaseText(name) + "\"/>");
    AddResource(ids.Type, 1, 0, "<resource/>");
    return ids;
  }

  // A template export is a request to the template target, while the import below goes to the
  // issue type target, since it creates a type.
  std::uint8_t Export(std::uint32_t type) {
    Bytes body;
    Put32(body, type);
    return Status(Templates(), 1, body);
  }
  std::uint8_t Import(const std::string& name, const std::string& templateName,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& users,
                      const std::vector<std::pair<std::uint32_t, std::string>>& values) {
    Bytes body;
    PutText(body, name);
    PutText(body, "N-$n");
    PutText(body, templateName);
    // Each mapping is a count in 16 bits followed by its pairs: the user ID in the template with
    // the one to use here, then the field ID in the template with its new values.
    Put16(body, static_cast<std::uint16_t>(users.size()));
    for (const auto& [from, to] : users) {
      Put32(body, from);
      Put32(body, to);
    }
    Put16(body, static_cast<std::uint16_t>(values.size()));
    for (const auto& [field, text] : values) {
      Put32(body, field);
      PutText(body, text);
    }
    return Status(Types(), 4, body);
  }
  static std::string FileBytes(const std::string& path) {
    // Opened in binary mode, so that the comparison of archives covers each byte.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string EntryNames(const std::string& archive) {
    std::string names;
    // The names are read by the unzip tool, so the archive is checked by a reader other than the
    // code under test. Its error output is joined in, so a damaged archive or a missing tool shows
    // up in the compared text.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        popen(("unzip -Z1 '" + archive + "' 2>&1").c_str(), "r"), &pclose);
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) names += buffer;
    return names;
  }

  std::uint32_t m_staff = 0;
  std::uint32_t m_devs = 0;
  std::uint32_t m_bob = 0;
};

TEST_P(IssueTemplateTest, ExportWritesTheSixTablesAsGoldenLinesAndNeverReplacesAnArchive) {
  const TSchema ids = AddSchema("Ticket");
  ASSERT_EQ(Export(ids.Type), 0);
  const std::string archive = Templates("Ticket.zip");
  EXPECT_EQ(EntryNames(archive),
            "types.csv\nfields.csv\nstates.csv\nactions.csv\ngroups.csv\nxrc.csv\n");

  // The IDs are given by the tables, so the expected lines are put together at run time from the
  // IDs of the schema.
  const std::string t = std::to_string(ids.Type);
  const std::string f = std::to_string(ids.Field);
  const std::string o = std::to_string(ids.Other);
  const std::string s = std::to_string(ids.State);
  const std::string a = std::to_string(ids.Action);
  const std::string staff = std::to_string(m_staff);
  const std::string bob = std::to_string(m_bob);
  // IDs appear in decimal, lists in square brackets and properties as key and hexadecimal value.
  // The default submission action 12 is therefore [6:0000000c], and the logical users are the
  // highest 32-bit numbers, from 4294967295 down.
  const struct {
    const char* Entry;
    std::string Lines;
  } entries[] = {
      {"types.csv",
       t + ",\"Ticket\"," + a + "," + f + ",\"Ticket-$n\",0,[],[" + t + "],[6:0000000c]\r\n"},
      {"fields.csv",
       f + "," + t + ",\"Kind\",\"say \\\"hi\\\" in C:\\\\tmp\",\"\",3,0,0,0,0,\"x;y\",[]\r\n" + o +
           "," + t + ",\"Notes\",\"say \\\"hi\\\" in C:\\\\tmp\",\"\",0,0,0,0,0,\"\",[]\r\n"},
      {"states.csv", s + "," + t + ",\"Open\",\"\",0,[" + f + "," + o + "],[" + a + "],[3:" +
                         [&] {
                           // Eight hexadecimal digits and the closing zero need nine characters.
                           char hex[9];
                           std::snprintf(hex, sizeof hex, "%08x", ids.Action);
                           return std::string(hex);
                         }() +
                         "]\r\n"},
      {"actions.csv", a + "," + t + ",\"Close\",\"\",0,0," + s + ",[" + staff +
                          ",0,4294967295,4294967294,4294967293," + bob + "],[" + staff +
                          ",4294967293],[" + f + "],[" + staff + ",4294967293,0],[]\r\n"},
      // Only the group, with ID, name and description; the PwdHash column stays empty.
      {"groups.csv", staff + ",\"staff\",\"staff desc\",\"\",0,,\"\",\"\",[],[]\r\n"},
      {"xrc.csv", t + ",0,0,\"<object name=\\\"ID_DIALOG_TICKET\\\"/>\",[]\r\n" + t +
                      ",1,0,\"<resource/>\",[]\r\n"},
  };
  // Each entry is compared as a whole, so a missing or additional line fails as well as a wrong
  // column.
  for (const auto& entry : entries)
    EXPECT_EQ(TemplateArchive::ReadEntry(archive, entry.Entry), entry.Lines) << entry.Entry;

  // A second export finds the archive and leaves it as it was.
  const std::string before = FileBytes(archive);
  m_events.clear();
  EXPECT_EQ(Export(ids.Type), 1);
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Code, VSM::GetEventCatalogueRow(VSM::Event::W0194).Code);
  EXPECT_EQ(m_events[0].Text,
            "Failed to create template for issue type 'Ticket'. A template with this name already "
            "exists.");
  EXPECT_EQ(FileBytes(archive), before);
}

TEST_P(IssueTemplateTest, ExportIsAnAdministratorsActAndStaysInTheTemplatesFolder) {
  const std::uint32_t plain = AddType("Plain");
  const std::uint32_t escaping = AddType("../escape");
  const std::uint32_t slashed = AddType("a/b");
  // The missing right and the two names that contain a path share one event text, and only the
  // status tells them apart: 4 for the right, 1 for the name. The missing type has an event of its
  // own.
  const struct {
    std::uint32_t Type;
    bool Policy;
    std::uint8_t Status;
    VSM::TEventRow Event;
    std::string Text;
  } cases[] = {
      {plain, false, 4, VSM::Event::W0195,
       "Failed to create template for issue type 'Plain'. Unable to create the 'templates' "
       "directory."},
      {escaping, true, 1, VSM::Event::W0195,
       "Failed to create template for issue type '../escape'. Unable to create the 'templates' "
       "directory."},
      {slashed, true, 1, VSM::Event::W0195,
       "Failed to create template for issue type 'a/b'. Unable to create the 'templates' "
       "directory."},
      {kNoType, true, 1, VSM::Event::W0192,
       "Failed to create template for issue type with ID 99. The issue type record does not "
       "exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The policy is set in each pass, because only the first case runs without it.
    SetAdministration(c.Policy);
    m_events.clear();
    EXPECT_EQ(Export(c.Type), c.Status);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Code, VSM::GetEventCatalogueRow(c.Event).Code);
    EXPECT_EQ(m_events[0].Text, c.Text);
  }
  // With an error code the exists function does not throw if a path cannot be examined. The three
  // checks look for a file above the folder, a folder made for "a/b" and the archive of the
  // refused export.
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(Templates("../escape.zip"), error));
  EXPECT_FALSE(std::filesystem::exists(Templates("a"), error));
  EXPECT_FALSE(std::filesystem::exists(Templates("Plain.zip"), error));
}

TEST_P(IssueTemplateTest, ImportRecreatesTheTypeWithRemappedIdsAndKeepsLogicalUsers) {
  // The umlauts pass through the file name, the CSV entries and the raising to upper case, each of
  // which has to treat the name as UTF-8.
  const TSchema source = AddSchema("Überprüfung");
  ASSERT_EQ(Export(source.Type), 0);
  ASSERT_TRUE(std::filesystem::exists(Templates("Überprüfung.zip")));
  m_events.clear();
  // Both maps use the IDs found in the template: the group staff becomes devs, and the field Kind
  // gets the values "p;q" in place of "x;y".
  ASSERT_EQ(Import("Prüfung", "Überprüfung", {{m_staff, m_devs}}, {{source.Field, "p;q"}}), 0);
  EXPECT_TRUE(m_events.empty());

  VDB::TIssueTypeRecord type;
  // The type is found by its new name and moved, which keeps its properties. An ID of 0 afterwards
  // means that there was no such type.
  for (auto& stored : All<VDB::TIssueTypeRecord>(&TSchemaTables::Types))
    if (stored.Name == "Prüfung") type = std::move(stored);
  ASSERT_NE(type.ID, 0u);
  EXPECT_EQ(type.IssueRefFormat, "N-$n");
  TSchema made;
  made.Type = type.ID;
  // The fields are told apart by name, because their new IDs are not known yet. Only Kind was in
  // the map, so the values of Notes stay empty.
  for (auto& field : All<VDB::TIssueFieldRecord>(&TSchemaTables::Fields)) {
    if (field.Type != type.ID) continue;
    if (field.Name == "Kind") {
      made.Field = field.ID;
      EXPECT_EQ(field.Values, "p;q");
      EXPECT_EQ(field.Label, "say \"hi\" in C:\\tmp");
    } else {
      made.Other = field.ID;
      EXPECT_EQ(field.Values, "");
    }
  }
  ASSERT_NE(made.Field, 0u);
  ASSERT_NE(made.Other, 0u);
  // The source type is still stored in the same table, so the copy must have got an ID of its own.
  EXPECT_NE(made.Field, source.Field);
  // This loop only finds the action's ID. The states are checked next and refer to it, while the
  // action is checked after them, since it needs the ID of the state.
  for (auto& action : All<VDB::TIssueActionRecord>(&TSchemaTables::Actions))
    if (action.Type == type.ID) made.Action = action.ID;
  for (auto& state : All<VDB::TIssueStateRecord>(&TSchemaTables::States)) {
    if (state.IssueTypeID != type.ID) continue;
    made.State = state.ID;
    // Both lists must name the records of the new type in their old order. An ID taken over
    // unchanged would point into the source type.
    EXPECT_EQ(Ids(state.ModifiableFields), (std::vector<std::uint32_t>{made.Field, made.Other}));
    EXPECT_EQ(Ids(state.ValidActions), (std::vector<std::uint32_t>{made.Action}));
    std::uint32_t activation = 0;
    EXPECT_TRUE(
        state.Properties.GetUInt32(VDB::TIssueStateRecord::kPropActivationActionRef, activation));
    EXPECT_EQ(activation, made.Action);
  }
  EXPECT_EQ(type.CreationAction, made.Action);
  EXPECT_EQ(type.DisplayField, made.Field);
  for (auto& action : All<VDB::TIssueActionRecord>(&TSchemaTables::Actions)) {
    if (action.Type != type.ID) continue;
    EXPECT_EQ(action.EndState, made.State);
    EXPECT_EQ(Ids(action.MandatoryFields), (std::vector<std::uint32_t>{made.Field}));
    // The mapped group, and the logical users each list keeps; bob is in no map.
    EXPECT_EQ(Ids(action.InvalidEndUsers),
              (std::vector<std::uint32_t>{m_devs, 0, VDB::LogicalUser::kActionPerformer,
                                          VDB::LogicalUser::kIssueOwner, VDB::LogicalUser::kNone}));
    EXPECT_EQ(Ids(action.InvalidOperators),
              (std::vector<std::uint32_t>{m_devs, VDB::LogicalUser::kNone}));
    // This list was {staff, none, 0} in the source. The group is mapped and 0 is kept, but the
    // logical user kNone is dropped here, although the list of operators keeps it.
    EXPECT_EQ(Ids(action.NotifiedUsers), (std::vector<std::uint32_t>{m_devs, 0}));
  }
  // The dialog name follows the new type name, with the umlaut raised to Ü, and the second
  // resource is copied as it was.
  EXPECT_EQ(Resource(type.ID, 0, 0), "<object name=\"ID_DIALOG_PRÜFUNG\"/>");
  EXPECT_EQ(Resource(type.ID, 1, 0), "<resource/>");
}

TEST_P(IssueTemplateTest, ABrokenOrForeignTemplateStoresNothing) {
  const TSchema source = AddSchema("Ticket");
  ASSERT_EQ(Export(source.Type), 0);
  // The same archive one folder up, where a name with a path could reach it.
  std::filesystem::copy_file(Templates("Ticket.zip"), Templates("../Outside.zip"));
  // A valid states.csv is put into both broken archives, so the fault lies in the entry for the
  // types and not in an archive that is empty.
  const std::string lines = TemplateArchive::ReadEntry(Templates("Ticket.zip"), "states.csv");
  ASSERT_TRUE(TemplateArchive::WriteArchive(Templates("NoType.zip"), {{"states.csv", lines}},
                                            wxDateTime::Now()));
  // The first column of this line should be a number but holds an x, so the entry exists and
  // cannot be read as a type.
  ASSERT_TRUE(TemplateArchive::WriteArchive(Templates("BadType.zip"),
                                            {{"types.csv", "x,\"Bad\"\r\n"}, {"states.csv", lines}},
                                            wxDateTime::Now()));
  const std::string before = Fingerprint();
  // The first three names lead to no template, though a file does exist at ../Outside.zip. An
  // archive without a type reports W0200, and a line that cannot be read reports W0202 before it.
  const struct {
    std::string Template;
    std::vector<VSM::TEventRow> Events;
  } cases[] = {
      {"..", {VSM::Event::W0201}},
      {"../Outside", {VSM::Event::W0201}},
      {"Missing", {VSM::Event::W0201}},
      {"NoType", {VSM::Event::W0200}},
      {"BadType", {VSM::Event::W0202, VSM::Event::W0200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Template);
    m_events.clear();
    EXPECT_EQ(Import("Fresh", c.Template, {}, {}), 1);
    ASSERT_EQ(m_events.size(), c.Events.size());
    for (std::size_t i = 0; i < c.Events.size(); ++i)
      EXPECT_EQ(m_events[i].Code, VSM::GetEventCatalogueRow(c.Events[i]).Code);
    // Compared after each case, so records stored before the fault was found would show up.
    EXPECT_EQ(Fingerprint(), before);
  }
  EXPECT_EQ(m_events.size(), 2u);
  m_events.clear();
  // Repeated for one name to check the text, which the loop above leaves out as it compares only
  // the codes.
  Import("Fresh", "..", {}, {});
  EXPECT_EQ(m_events.at(0).Text,
            "Failed to create issue type 'Fresh'.  The issue template '..' does not exist.");
}

TEST_P(IssueTemplateTest, ListShowsEachArchiveWithItsGroupsAndEnumerations) {
  const TSchema source = AddSchema("Ticket");
  ASSERT_EQ(Export(source.Type), 0);
  const std::string fields = TemplateArchive::ReadEntry(Templates("Ticket.zip"), "fields.csv");
  // No groups.csv; an upper-case extension; files and folders that are no templates.
  ASSERT_TRUE(TemplateArchive::WriteArchive(Templates("Bare.ZIP"), {{"fields.csv", fields}},
                                            wxDateTime::Now()));
  std::ofstream(Templates("notes.txt")) << "x";
  // A folder whose name ends in .zip must not be taken for an archive.
  std::filesystem::create_directory(Templates("folder.zip"));

  // The export has already opened the template target on the old connection. A fresh one is needed
  // to get the announcement and the list with the first request.
  Fresh();
  HelloAndLogOn(2010, 1, 0);
  const std::vector<TFrame> frames = OpenSlot(kIssueTemplatesMessage);
  // The announcement, the start of the list, two templates, its end and the reply. Bare comes
  // before Ticket.
  ASSERT_EQ(frames.size(), 6u);
  Bytes bare;
  PutText(bare, "Bare");
  Put32(bare, 0);
  // Only one field is counted: Kind is an enumeration with value type 3, while Notes is stored in
  // the same entry and left out.
  Put32(bare, 1);
  Put32(bare, source.Field);
  PutText(bare, "Kind");
  PutText(bare, "say \"hi\" in C:\\tmp");
  PutText(bare, "x;y");
  Bytes ticket;
  PutText(ticket, "Ticket");
  Put32(ticket, 1);
  Put32(ticket, m_staff);
  PutText(ticket, "staff");
  PutText(ticket, "staff desc");
  // The first ten bytes of the other item are skipped: two for the length, four for the name Bare
  // and four for its group count. What follows is the list of enumerations, which both archives
  // share.
  ticket.insert(ticket.end(), bare.begin() + 10, bare.end());  // the same F part
  EXPECT_EQ(frames[2].Body(), bare);
  EXPECT_EQ(frames[3].Body(), ticket);
}

TEST(TemplateArchiveTest, AnArchiveThatCannotBeWrittenWholeIsRemoved) {
  KORVAN::Test::TempDir temp;
  const std::string path = (temp.Path() / "Big.zip").string();
  // The seed is fixed, so each run writes the same bytes.
  std::mt19937 random(7);
  std::string bytes;
  // Random bytes stay close to 20000 after packing, well above the limit of 4096. Text that packs
  // well could fit below it, and the write would not fail.
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(random());  // does not deflate
  // The size limit holds for a whole process and could not be raised again without rights, so it
  // is set in a child and the test process stays as it was.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A file size limit stops the write part way, as a full disk would.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Going over the limit raises this signal, which ends a process by default. Ignored, it lets
    // the write return an error, and that is the case to be tested.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool written =
        TemplateArchive::WriteArchive(path, {{"types.csv", bytes}}, wxDateTime::Now());
    // Leaves with _exit, so the child runs none of the test framework's cleanup and does not flush
    // output buffers inherited from the parent. The exit code carries the result: 0 is the only
    // good one.
    _exit(written ? 1 : std::filesystem::exists(path) ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 1: reported as written; 2: the partial file stayed
  EXPECT_FALSE(std::filesystem::exists(path));
  // Without the limit the same archive is written whole.
  TemplateArchive::RegisterTemplateArchiveHandler();
  // Writing to the same path works now, which shows that the failure above came from the limit and
  // left nothing in the way.
  EXPECT_TRUE(TemplateArchive::WriteArchive(path, {{"types.csv", bytes}}, wxDateTime::Now()));
  // Compared inside EXPECT_TRUE, so that a failure does not print 20000 random bytes.
  EXPECT_TRUE(TemplateArchive::ReadEntry(path, "types.csv") == bytes);
}

// Gives the variants readable names in place of the index 0 and 1 that the framework would use.
std::string NativeFlagName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Native" : "SQLite";
}
// The derived fixture needs an instantiation of its own. It runs only its own tests on both
// engines, not those of its base again.
INSTANTIATE_TEST_SUITE_P(BackEnds, IssueSchemaTest, ::testing::Bool(), NativeFlagName);
INSTANTIATE_TEST_SUITE_P(BackEnds, IssueTemplateTest, ::testing::Bool(), NativeFlagName);

}  // namespace
}  // namespace KORVAN::VSO::Test
