// Issue migration of an old-schema repository during its initialisation.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "issues/CIssueConverter.h"
#include "issues/IssueTestSupport.h"
#include "repository/RepositoryTestSupport.h"
#include "vdb/CTablePeer.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VSM::Test {
namespace {

using Issues::Test::ReadRecords;

// Adds records keeping their ids, in a transaction of their own (the records are not copied:
// ordinary copies of schema records drop some fields).
template <typename Table, typename Record>
void AddWithIds(VDB::CDatabase& database, std::vector<Record>& records) {
  // Open, the iterator and the commit all share this transaction, so the rows appear together or
  // not at all. The failed ASSERT returns from this helper before the commit, but the calling test
  // goes on. An empty vector still opens the table, which a test below uses to get old tables
  // without records.
  VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
  Table table(database);
  ASSERT_TRUE(table.Open({}, &transaction, true));
  VDB::CIterator iterator(&table, 0, &transaction);
  for (Record& record : records) iterator.Add(record);
  iterator.Close();
  transaction.Commit();
}

// Asks the table's peer instead of opening the table, and does so outside a transaction. The tests
// use it to tell a dropped table from one that is merely empty.
template <typename Table>
bool Exists(VDB::CDatabase& database) {
  Table table(database);
  std::unique_ptr<VDB::CTablePeer> peer(database.CreateTablePeer(table));
  return peer->Exists(nullptr, {});
}

// Gives the array the type of the expected lists, so that EXPECT_EQ compares elements in order and
// can print both sides.
std::vector<std::uint32_t> Ids(const CArray<std::uint32_t>& array) {
  return std::vector<std::uint32_t>(array.begin(), array.end());
}

// The items of a property list as (id, text) pairs, in order.
std::vector<std::pair<std::uint16_t, std::string>> Items(const VCM::CPropertyList& list) {
  std::vector<std::pair<std::uint16_t, std::string>> items;
  std::int32_t offset = 0;
  // NextItem moves the offset on and returns false at the end, so the loop needs no item count.
  for (VCM::TPropertyItem item; list.NextItem(offset, item);) {
    std::string text(reinterpret_cast<const char*>(item.Value), item.Length);
    // Cuts the text at the first NUL, so a stored terminator does not disturb the comparison.
    // Without a NUL, find gives npos and min keeps the full length.
    text.resize(std::min(text.size(), text.find('\0')));
    items.emplace_back(item.Id, text);
  }
  return items;
}

// Returns a reference into the given vector, which therefore has to outlive it. The first match
// wins, so names that occur more than once need a narrowed vector. A missing name is a non-fatal
// failure: the caller goes on with a default record that is static, so the reference stays valid.
template <typename Record>
const Record& Named(const std::vector<Record>& records, const std::string& name) {
  for (const Record& record : records)
    if (record.Name == name) return record;
  ADD_FAILURE() << "no record named " << name;
  static const Record kNone;
  return kNone;
}

// Writes one condition of a view filter, with the operator last and as an empty element. Filters
// are compared as whole strings, so the element order and the missing white space matter. Either
// side may itself be the result of Cond, which is how conditions nest.
std::string Cond(const std::string& lhs, const std::string& op, const std::string& rhs) {
  return "<COND><LHS>" + lhs + "</LHS><RHS>" + rhs + "</RHS><OPERATOR><" + op + "></" + op +
         "></OPERATOR></COND>";
}
// Writes a field operand. Numbers come out in decimal, so the 0x30000 passed by ViewFilter appears
// as 196608.
std::string Db(std::uint32_t field, std::uint32_t type) {
  return "<DB><FIELD>" + std::to_string(field) + "</FIELD><TYPE>" + std::to_string(type) +
         "</TYPE></DB>";
}
std::string Int(std::uint32_t value) { return "<INT>" + std::to_string(value) + "</INT>"; }

// Puts an issue schema into the server database and can build an old repository with a schema of
// its own. The tests then reopen that repository and compare both databases.
class IssueMigrationTest : public RepositoryTest {
 protected:
  // Gives the server three types with different roles in a migration. Bug has the same fields,
  // states and action as the old repository's Bug and can be matched by name. Task lacks the old
  // one's Owner field, so it does not match. Task_2 occupies the next free name, which makes the
  // copy end up as Task_3.
  void SetUp() override {
    RepositoryTest::SetUp();
    VDB::CDatabase& server = *m_application->GetDatabase();
    std::vector<VDB::TIssueTypeRecord> types(3);
    types[0].Name = "Bug";
    types[1].Name = "Task";
    types[2].Name = "Task_2";
    // AddRecords writes the new ids back into the vector. The types must therefore be added before
    // the fields, states, actions and resources that point to them.
    Issues::Test::AddRecords<VDB::CIssueTypeTable>(server, types);
    m_serverBug = types[0].ID;
    std::vector<VDB::TIssueFieldRecord> fields(3);
    fields[0].Type = m_serverBug;
    fields[0].Name = "Priority";
    fields[0].Values = "Low;High";
    fields[1].Type = m_serverBug;
    fields[1].Name = "Title";
    fields[2].Type = types[1].ID;
    fields[2].Name = "Effort";
    Issues::Test::AddRecords<VDB::CIssueFieldTable>(server, fields);
    std::vector<VDB::TIssueStateRecord> states(2);
    states[0].IssueTypeID = m_serverBug;
    states[0].Name = "Open";
    states[1].IssueTypeID = m_serverBug;
    states[1].Name = "Closed";
    Issues::Test::AddRecords<VDB::CIssueStateTable>(server, states);
    std::vector<VDB::TIssueActionRecord> actions(1);
    actions[0].Type = m_serverBug;
    actions[0].Name = "Close";
    Issues::Test::AddRecords<VDB::CIssueActionTable>(server, actions);
    // This form resource belongs to the server's Bug. It differs from anything in the old
    // repository, so a test can see that matching a type leaves it alone.
    std::vector<VDB::TXRCIssueRecord> resources(1);
    resources[0].Type = m_serverBug;
    resources[0].XRC = "<server/>";
    Issues::Test::AddRecords<VDB::CXRCIssueTable>(server, resources);
    m_serverPriority = fields[0].ID;
    m_serverTitle = fields[1].ID;
    m_serverClosed = states[1].ID;
  }

  // The old repository "alpha": schema version 0 with its own issue schema and issue records.
  void PrepareOldRepository(const std::function<void(VDB::CDatabase&)>& more = {}) {
    auto repository = MakeNew("alpha");
    std::vector<VDB::TReposConfigRecord> config(1);
    config[0].ID = 1;
    config[0].Props.SetUInt32(17, 102);
    RepositoryTest::AddRecords(repository->GetConfigTable(), config);
    VDB::CDatabase& db = *repository->GetDatabase();

    std::vector<VDB::TIssueTypeRecord> types(2);
    // The old ids follow a pattern that helps when reading the expectations: 5xx belongs to type
    // 50 and 6xx to type 60. The middle digit tells the table: 50x and 60x are fields, 51x and 61x
    // states, 52x and 62x actions, 63x forms and 64x controls.
    types[0].ID = 50;
    types[0].Name = "Bug";
    // The counters of an old type sit in its type record, partly in numbered properties and in the
    // two ValidChild lists. All the values differ, so a mix-up shows when they are read back from
    // the counters record: 12, 2025, 7, 9, 4, then 3 and 5.
    types[0].xxxNextIssueNo = 12;
    types[0].Props.SetUInt16(2, 2025);
    types[0].Props.SetUInt16(3, 7);
    types[0].Props.SetUInt16(4, 9);
    types[0].Props.SetUInt32(5, 4);
    types[0].ValidChildIssueUsers.Add(3);
    types[0].ValidChildIssueTypes.Add(5);
    types[1].ID = 60;
    types[1].Name = "Task";
    types[1].IssueRefFormat = "T-$n";
    // Both numbers point to records of tables filled further down: action 621 and field 602. The
    // new type record can be right only if they are translated after those records have new ids.
    types[1].CreationAction = 621;
    types[1].DisplayField = 602;
    AddWithIds<VDB::CIssueTypeTable>(db, types);
    std::vector<VDB::TIssueFieldRecord> fields(4);
    const std::tuple<std::uint32_t, std::uint32_t, const char*, const char*> fieldRows[] = {
        {501, 50, "Priority", "Low;High"},
        {502, 50, "Title", ""},
        {601, 60, "Effort", ""},
        {602, 60, "Owner", ""}};
    for (std::size_t i = 0; i < 4; ++i) {
      std::tie(fields[i].ID, fields[i].Type, std::ignore, std::ignore) = fieldRows[i];
      fields[i].Name = std::get<2>(fieldRows[i]);
      fields[i].Values = std::get<3>(fieldRows[i]);
    }
    AddWithIds<VDB::CIssueFieldTable>(db, fields);
    std::vector<VDB::TIssueStateRecord> states(3);
    states[0].ID = 511;
    states[0].IssueTypeID = 50;
    states[0].Name = "Open";
    states[1].ID = 512;
    states[1].IssueTypeID = 50;
    states[1].Name = "Closed";
    states[2].ID = 611;
    states[2].IssueTypeID = 60;
    states[2].Name = "New";
    // State 611 names action 621, and action 621 ends in state 611. With references in both
    // directions, copying one table after the other cannot know all the new ids when a record is
    // first written.
    states[2].ModifiableFields.Add(601);
    states[2].ModifiableFields.Add(602);
    states[2].ValidActions.Add(621);
    states[2].SetActivationAction(621);
    AddWithIds<VDB::CIssueStateTable>(db, states);
    std::vector<VDB::TIssueActionRecord> actions(2);
    actions[0].ID = 521;
    actions[0].Type = 50;
    actions[0].Name = "Close";
    actions[1].ID = 621;
    actions[1].Type = 60;
    actions[1].Name = "Start";
    actions[1].EndState = 611;
    actions[1].MandatoryFields.Add(601);
    // There is no field 999. The migrated list is expected to hold Effort alone, so an unknown
    // field id is dropped here.
    actions[1].MandatoryFields.Add(999);
    actions[1].InvalidOperators.Add(VDB::LogicalUser::kActionPerformer);
    // An ordinary user id beside a logical one. The migration is expected to keep both as they
    // are, in contrast to the unknown field above.
    actions[1].InvalidOperators.Add(77);
    AddWithIds<VDB::CIssueActionTable>(db, actions);
    std::vector<VDB::TIssueFormRecord> forms(1);
    forms[0].ID = 631;
    forms[0].Type = 60;
    forms[0].Title = "Main";
    AddWithIds<VDB::CIssueFormTable>(db, forms);
    std::vector<VDB::TIssueFormCtrlRecord> controls(1);
    controls[0].ID = 641;
    // The control depends on two translations at once, that of its form and that of its mapped
    // field.
    controls[0].FormID = 631;
    controls[0].MappedField = 601;
    controls[0].Name = "edEffort";
    AddWithIds<VDB::CIssueFormCtrlTable>(db, controls);
    std::vector<VDB::TXRCIssueRecord> resources(1);
    resources[0].Type = 60;
    // The dialog name contains the type name. When the type is copied as Task_3, the name is
    // expected to become ID_DIALOG_TASK_3.
    resources[0].XRC = "<object name=\"ID_DIALOG_TASK\"/>";
    AddWithIds<VDB::CXRCIssueTable>(db, resources);

    std::vector<VDB::TIssueRecord> issues(2);
    issues[0].Type = 50;
    issues[0].State = 512;
    issues[0].FieldValues.SetString(501, "High");
    // Field 503 has no field record and no content, and it is expected to vanish. Field 9999 below
    // is just as unknown but carries text, and it is expected to survive under its old number.
    issues[0].FieldValues.AppendItem(503, nullptr, 0);
    issues[0].FieldValues.SetString(502, "t");
    issues[0].FieldValues.SetString(9999, "x");
    issues[0].PrevFieldValues.SetString(501, "Low");
    issues[1].Type = 60;
    issues[1].State = 611;
    issues[1].FieldValues.SetString(601, "3");
    RepositoryTest::AddRecords(repository->GetIssueTable(), issues);
    std::vector<VDB::TIssueHistoryRecord> history(1);
    // The issue's id is known only after AddRecords has stored the issues, so the history has to
    // follow them.
    history[0].IssueID = issues[1].ID;
    history[0].ActionID = 621;
    RepositoryTest::AddRecords(repository->GetIssueHistoryTable(), history);
    std::vector<VDB::TIssuePermissionRecord> permissions(1);
    // Types 50 and 60 get new numbers, while 99 belongs to no type and is expected to stay in the
    // list.
    for (std::uint32_t id : {50u, 60u, 99u}) permissions[0].TypeIDs.Add(id);
    RepositoryTest::AddRecords(repository->GetIssuePermissionTable(), permissions);
    std::vector<VDB::TIssueViewRecord> views(2);
    // The two views differ in ViewType. The one with 1 is expected to have its type list, filter
    // key and filter text renumbered. The one with 0 keeps 60 everywhere, although 60 has a new
    // number.
    views[0].ViewType = 1;
    views[0].FilterTypes.Add(60);
    // The literal is split before the final e because that letter is a hex digit: joined, \x9Fe
    // would be read as one escape. The UTF-8 bytes check that non-ASCII text passes through the
    // rewriting unchanged.
    views[0].Filters.SetString(60, ViewFilter(131072, 60, 601, 611,
                                              "Gr\xC3\xB6\xC3\x9F"
                                              "e"));
    views[1].ViewType = 0;
    views[1].FilterTypes.Add(60);
    views[1].Filters.SetString(60, "kept");
    RepositoryTest::AddRecords(repository->GetIssueViewTable(), views);
    std::vector<VDB::TReportRecord> reports(1);
    reports[0].Name = "r";
    // Mixes parameters to be renumbered with a prefix that has no number and with type 7, which
    // does not exist. The last two are expected to stay as they are.
    reports[0].Params = "issuetype-60&issuefield-601&issuetype-&issuetype-7&issuefield-602";
    RepositoryTest::AddRecords(repository->GetReportTable(), reports);
    // The hook runs after all the old data is stored and while the repository is still open. The
    // database reference it receives ends with the reset below.
    if (more) more(db);
    // Releases the repository so that a test can open it afresh and trigger the migration.
    repository.reset();
    // Forgets the events logged while building the data, so the tests see just those of their own
    // opening.
    m_events.clear();
  }

  // A view condition: Type = type AND (field = text OR State = state).
  static std::string ViewFilter(std::uint32_t typeField, std::uint32_t type, std::uint32_t field,
                                std::uint32_t state, const std::string& text) {
    // Used for the stored filter as well as for the expected one. Old ids 60, 601 and 611 go in
    // first, and the new ids of the same records are passed later, so the two texts differ in
    // nothing but the numbers.
    return Cond(Cond(Db(typeField, 1), "OPERATOR_EQUALS", Int(type)), "OPERATOR_AND",
                Cond(Cond(Db(field, 2), "OPERATOR_EQUALS", "<STR>" + text + "</STR>"),
                     "OPERATOR_OR", Cond(Db(0x30000, 1), "OPERATOR_EQUALS", Int(state))));
  }

  // Hands back the result of Initialise, where the migration runs, so a test can expect failure
  // too. Assigning to the parameter releases a repository held from an earlier call, and database
  // references taken from that one become invalid.
  bool Reopen(std::unique_ptr<CRepository>& repository) {
    repository = Make("alpha");
    EXPECT_TRUE(repository->OpenDatabase());
    return repository->Initialise(nullptr);
  }

  // Ids that the server database gave to its Bug records, set by SetUp. The expectations use them
  // in place of literals because the database picks the numbers.
  std::uint32_t m_serverBug = 0;
  std::uint32_t m_serverPriority = 0;
  std::uint32_t m_serverTitle = 0;
  std::uint32_t m_serverClosed = 0;
};

TEST_F(IssueMigrationTest, OldRepositoryMovesItsSchemaToTheServer) {
  PrepareOldRepository();
  std::unique_ptr<CRepository> repository;
  ASSERT_TRUE(Reopen(repository)) << ::testing::PrintToString(Codes());
  VDB::CDatabase& server = *m_application->GetDatabase();
  VDB::CDatabase& db = *repository->GetDatabase();

  // Bug matched the server's type; Task differs (one more field) and was copied as Task_3.
  const auto types = ReadRecords<VDB::CIssueTypeTable, VDB::TIssueTypeRecord>(server);
  // The three types of the server plus the copy of Task. A fifth would mean that Bug had been
  // copied instead of matched.
  ASSERT_EQ(types.size(), 4u);
  const auto& task = Named(types, "Task_3");
  EXPECT_EQ(task.IssueRefFormat, "T-$n");
  const auto fields = ReadRecords<VDB::CIssueFieldTable, VDB::TIssueFieldRecord>(server);
  std::vector<VDB::TIssueFieldRecord> taskFields;
  // The server's own Task also has a field named Effort. Without this selection by type, Named
  // could return that one, and the checks on renumbered references would compare with the wrong
  // id.
  for (const auto& field : fields)
    if (field.Type == task.ID) taskFields.push_back(field);
  ASSERT_EQ(taskFields.size(), 2u);
  const std::uint32_t effort = Named(taskFields, "Effort").ID;
  const std::uint32_t owner = Named(taskFields, "Owner").ID;
  const auto states = ReadRecords<VDB::CIssueStateTable, VDB::TIssueStateRecord>(server);
  // New and Start occur just in the copied type, so here a search by name over the whole table is
  // enough.
  const auto& state = Named(states, "New");
  const auto actions = ReadRecords<VDB::CIssueActionTable, VDB::TIssueActionRecord>(server);
  const auto& start = Named(actions, "Start");
  EXPECT_EQ(state.IssueTypeID, task.ID);
  EXPECT_EQ(Ids(state.ModifiableFields), (std::vector<std::uint32_t>{effort, owner}));
  EXPECT_EQ(Ids(state.ValidActions), std::vector<std::uint32_t>{start.ID});
  std::uint32_t activation = 0;
  // The value set with SetActivationAction is read back from property 3 of the state, which shows
  // that ids held in properties are translated like those in plain fields.
  EXPECT_TRUE(state.Properties.GetUInt32(3, activation));
  EXPECT_EQ(activation, start.ID);
  EXPECT_EQ(start.Type, task.ID);
  EXPECT_EQ(start.EndState, state.ID);
  EXPECT_EQ(Ids(start.MandatoryFields), std::vector<std::uint32_t>{effort});
  EXPECT_EQ(Ids(start.InvalidOperators),
            (std::vector<std::uint32_t>{VDB::LogicalUser::kActionPerformer, 77}));
  EXPECT_EQ(task.CreationAction, start.ID);
  EXPECT_EQ(task.DisplayField, owner);
  const auto forms = ReadRecords<VDB::CIssueFormTable, VDB::TIssueFormRecord>(server);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].Type, task.ID);
  const auto controls = ReadRecords<VDB::CIssueFormCtrlTable, VDB::TIssueFormCtrlRecord>(server);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].FormID, forms[0].ID);
  EXPECT_EQ(controls[0].MappedField, effort);
  const auto resources = ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(server);
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].XRC, "<server/>");  // the matched type keeps the server's forms
  EXPECT_EQ(resources[1].Type, task.ID);
  EXPECT_EQ(resources[1].XRC, "<object name=\"ID_DIALOG_TASK_3\"/>");

  // The repository's records, renumbered.
  const auto counters = ReadRecords<VDB::CIssueTypeReposTable, VDB::TIssueTypeReposRecord>(db);
  // One counters record for each type of the old repository, keyed by the server's type id,
  // whether the type was matched or copied.
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(counters[0].ID, m_serverBug);
  EXPECT_EQ(counters[0].NextIssueNo, 12u);
  EXPECT_EQ(counters[0].LastChangeNo, 4u);
  EXPECT_EQ(counters[0].LastChangeYear, 2025u);
  EXPECT_EQ(counters[0].LastChangeMonth, 7u);
  EXPECT_EQ(counters[0].LastChangeDay, 9u);
  EXPECT_EQ(Ids(counters[0].anNextIssueUser), std::vector<std::uint32_t>{3});
  EXPECT_EQ(Ids(counters[0].anNextIssueNo), std::vector<std::uint32_t>{5});
  EXPECT_EQ(counters[1].ID, task.ID);
  const auto issues = ReadRecords<VDB::CIssueTable, VDB::TIssueRecord>(db);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].Type, m_serverBug);
  EXPECT_EQ(issues[0].State, m_serverClosed);
  using Items_t = std::vector<std::pair<std::uint16_t, std::string>>;
  EXPECT_EQ(Items(issues[0].FieldValues),
            (Items_t{{m_serverPriority, "High"}, {m_serverTitle, "t"}, {9999, "x"}}));
  // The previous values go through the same field translation as the current ones.
  EXPECT_EQ(Items(issues[0].PrevFieldValues), (Items_t{{m_serverPriority, "Low"}}));
  EXPECT_EQ(issues[1].Type, task.ID);
  EXPECT_EQ(issues[1].State, state.ID);
  EXPECT_EQ(Items(issues[1].FieldValues), (Items_t{{effort, "3"}}));
  const auto history = ReadRecords<VDB::CIssueHistoryTable, VDB::TIssueHistoryRecord>(db);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ActionID, start.ID);
  const auto permissions = ReadRecords<VDB::CIssuePermissionTable, VDB::TIssuePermissionRecord>(db);
  ASSERT_EQ(permissions.size(), 1u);
  EXPECT_EQ(Ids(permissions[0].TypeIDs), (std::vector<std::uint32_t>{m_serverBug, task.ID, 99}));
  const auto views = ReadRecords<VDB::CIssueViewTable, VDB::TIssueViewRecord>(db);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(Ids(views[0].FilterTypes), std::vector<std::uint32_t>{task.ID});
  EXPECT_EQ(Items(views[0].Filters),
            (Items_t{{task.ID, ViewFilter(131072, task.ID, effort, state.ID,
                                          "Gr\xC3\xB6\xC3\x9F"
                                          "e")}}));
  EXPECT_EQ(Ids(views[1].FilterTypes), std::vector<std::uint32_t>{60});
  EXPECT_EQ(Items(views[1].Filters), (Items_t{{60, "kept"}}));
  const auto reports = ReadRecords<VDB::CReportTable, VDB::TReportRecord>(db);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Params, "issuetype-" + std::to_string(task.ID) + "&issuefield-" +
                                   std::to_string(effort) + "&issuetype-&issuetype-7&issuefield-" +
                                   std::to_string(owner));

  // The six old schema tables are gone; the old xrc_table stays.
  EXPECT_FALSE(Exists<VDB::CIssueTypeTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueFieldTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueStateTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueActionTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueFormTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueFormCtrlTable>(db));
  EXPECT_TRUE(Exists<VDB::CXRCIssueTable>(db));

  // Opening again migrates nothing.
  ASSERT_TRUE(Reopen(repository));
  EXPECT_EQ((ReadRecords<VDB::CIssueTypeTable, VDB::TIssueTypeRecord>(server).size()), 4u);
  // Reopen has replaced the repository, so the database is fetched again here; the db reference
  // above belonged to the released one.
  EXPECT_EQ((ReadRecords<VDB::CIssueTypeReposTable, VDB::TIssueTypeReposRecord>(
                 *repository->GetDatabase())
                 .size()),
            2u);
  EXPECT_EQ(CountCode("E0274"), 0);
}

TEST_F(IssueMigrationTest, FailingMigrationRollsBothDatabasesBack) {
  // A counters record of the server's Bug already in the repository makes the migration's
  // own record a duplicate, after Task was copied into the server.
  PrepareOldRepository([this](VDB::CDatabase& db) {
    std::vector<VDB::TIssueTypeReposRecord> counters(1);
    // The migration is expected to write a counters record with this same id for the matched Bug.
    counters[0].ID = m_serverBug;
    AddWithIds<VDB::CIssueTypeReposTable>(db, counters);
  });
  std::unique_ptr<CRepository> repository;
  EXPECT_FALSE(Reopen(repository));
  EXPECT_EQ(CountCode("E0274"), 1);
  EXPECT_EQ(TextOf("E0274"), "Issue migration failure.");
  VDB::CDatabase& server = *m_application->GetDatabase();
  // Three types and one resource are what SetUp stored, so the copied Task_3 and its form are gone
  // from the server again.
  EXPECT_EQ((ReadRecords<VDB::CIssueTypeTable, VDB::TIssueTypeRecord>(server).size()), 3u);
  EXPECT_EQ((ReadRecords<VDB::CXRCIssueTable, VDB::TXRCIssueRecord>(server).size()), 1u);
  VDB::CDatabase& db = *repository->GetDatabase();
  EXPECT_TRUE(Exists<VDB::CIssueTypeTable>(db));
  const auto issues = ReadRecords<VDB::CIssueTable, VDB::TIssueRecord>(db);
  ASSERT_EQ(issues.size(), 2u);
  // The old type number shows that the repository's side was undone as well, not just the
  // server's.
  EXPECT_EQ(issues[0].Type, 50u);
}

TEST_F(IssueMigrationTest, TheExporterRefusesAnOldRepositoryUnchanged) {
  PrepareOldRepository();
  // Opening the database still succeeds in export mode; the refusal comes from Initialise.
  // Comparing the full list of codes also rules out further events.
  auto repository = Make("alpha", CRepository::EOpenMode::kExport);
  ASSERT_TRUE(repository->OpenDatabase());
  EXPECT_FALSE(repository->Initialise(nullptr));
  EXPECT_EQ(Codes(), std::vector<std::string>{"E0274"});
  EXPECT_TRUE(Exists<VDB::CIssueTypeTable>(*repository->GetDatabase()));
  EXPECT_EQ((ReadRecords<VDB::CIssueTypeTable, VDB::TIssueTypeRecord>(*m_application->GetDatabase())
                 .size()),
            3u);
}

TEST_F(IssueMigrationTest, RepositoryWithoutIssueTypesLosesItsOldTables) {
  {
    // The inner block releases this repository at its end, before Reopen opens the same one again.
    auto repository = MakeNew("alpha");
    VDB::CDatabase& db = *repository->GetDatabase();
    std::vector<VDB::TIssueTypeRecord> types;
    AddWithIds<VDB::CIssueTypeTable>(db, types);
    std::vector<VDB::TIssueFieldRecord> fields;
    AddWithIds<VDB::CIssueFieldTable>(db, fields);
    std::vector<VDB::TIssueViewRecord> views(1);
    // This view and the report below name type 60, for which no record exists. With no types there
    // is nothing to translate to, so both are expected to come back unchanged.
    views[0].ViewType = 1;
    views[0].FilterTypes.Add(60);
    views[0].Filters.SetString(60, "<BOOL>1</BOOL>");
    RepositoryTest::AddRecords(repository->GetIssueViewTable(), views);
    std::vector<VDB::TReportRecord> reports(1);
    reports[0].Params = "issuetype-60";
    RepositoryTest::AddRecords(repository->GetReportTable(), reports);
  }
  std::unique_ptr<CRepository> repository;
  ASSERT_TRUE(Reopen(repository)) << ::testing::PrintToString(Codes());
  VDB::CDatabase& db = *repository->GetDatabase();
  EXPECT_FALSE(Exists<VDB::CIssueTypeTable>(db));
  EXPECT_FALSE(Exists<VDB::CIssueFieldTable>(db));
  const auto views = ReadRecords<VDB::CIssueViewTable, VDB::TIssueViewRecord>(db);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(Items(views[0].Filters),
            (std::vector<std::pair<std::uint16_t, std::string>>{{60, "<BOOL>1</BOOL>"}}));
  EXPECT_EQ((ReadRecords<VDB::CReportTable, VDB::TReportRecord>(db)[0].Params), "issuetype-60");
}

TEST_F(IssueMigrationTest, UserMapRewritesTheUserListsOfActions) {
  VDB::CDatabase& server = *m_application->GetDatabase();
  using VDB::LogicalUser::kActionPerformer;
  using VDB::LogicalUser::kIssueOwner;
  using VDB::LogicalUser::kNone;
  std::vector<VDB::TIssueActionRecord> actions(1);
  actions[0].Type = m_serverBug;
  actions[0].Name = "Assign";
  // The three lists mix logical users with the ordinary ids 501 and 7. The map below knows 7 but
  // not 501, so each outcome occurs: translated, dropped and kept.
  for (std::uint32_t id : {kActionPerformer, 501u}) actions[0].InvalidOperators.Add(id);
  for (std::uint32_t id : {kNone, 7u}) actions[0].InvalidEndUsers.Add(id);
  for (std::uint32_t id : {kNone, kIssueOwner, 7u}) actions[0].NotifiedUsers.Add(id);
  Issues::Test::AddRecords<VDB::CIssueActionTable>(server, actions);
  VSO::CIssueConverterData data;
  VSO::IdMap users;
  users.SetAt(7, 70);
  // Reads the action from the database on each call, so the checks see what was stored. If the
  // action is missing, a default record comes back and the list comparisons fail.
  const auto assign = [&] {
    for (auto& action : ReadRecords<VDB::CIssueActionTable, VDB::TIssueActionRecord>(server))
      if (action.Name == "Assign") return action;
    return VDB::TIssueActionRecord();
  };
  // The pass without a map has to come first, because the second one changes the stored lists for
  // good.
  const VSO::IdMap* const maps[] = {nullptr, &users};
  for (const VSO::IdMap* map : maps) {
    VDB::CTransaction transaction(server, VDB::CTransaction::kDefaultTimeoutMs);
    // The return value reads the other way round from what one may expect: false when the type
    // exists, and true for the missing type 999 at the end of this test.
    EXPECT_FALSE(VSO::CIssueConverter::RemapIssueTypeReferences(m_serverBug, data, map, transaction,
                                                                *m_application));
    transaction.Commit();
    const auto action = assign();
    if (map == nullptr) {  // without a user map the lists stay
      EXPECT_EQ(Ids(action.InvalidOperators), (std::vector<std::uint32_t>{kActionPerformer, 501}));
      continue;
    }
    // User 501 is not in the map and is dropped, while the logical kActionPerformer stays. In the
    // next two lists 7 becomes 70, and kNone is kept among the invalid end users but removed from
    // the notified ones.
    EXPECT_EQ(Ids(action.InvalidOperators), std::vector<std::uint32_t>{kActionPerformer});
    EXPECT_EQ(Ids(action.InvalidEndUsers), (std::vector<std::uint32_t>{kNone, 70}));
    EXPECT_EQ(Ids(action.NotifiedUsers), (std::vector<std::uint32_t>{kIssueOwner, 70}));
  }
  VDB::CTransaction transaction(server, VDB::CTransaction::kDefaultTimeoutMs);
  EXPECT_TRUE(VSO::CIssueConverter::RemapIssueTypeReferences(999, data, &users, transaction,
                                                             *m_application));
  EXPECT_EQ(TextOf("W0200"),
            "Failed to copy issue type with ID '999'.  The issue type record does not exist.");
}

TEST(ReportParamsTest, PrefixesWithoutAKnownNumberStayAsTheyAre) {
  VSO::CIssueConverterData data;
  data.TypeMap.SetAt(5, 50);
  // Stored as 4294967294. In "issuetype--2" the first dash belongs to the prefix and the second is
  // the minus sign, so the number read is -2, which has to find this entry.
  data.TypeMap.SetAt(static_cast<std::uint32_t>(-2), 20);
  data.FieldMap.SetAt(7, 70);
  // Types and fields use separate maps, so 5 is known only after issuetype- and 7 only after
  // issuefield-. A number ends at the first character that is not a digit:
  // "issuetype-5issuetype-5" holds two references, and both become 50. The prefix is found
  // anywhere in the text, whatever the separator.
  const struct {
    const char* Params;
    const char* Expected;
  } kCases[] = {
      {"issuetype-5", "issuetype-50"},
      {"a=issuetype-5;b=issuefield-7", "a=issuetype-50;b=issuefield-70"},
      {"issuetype-;issuetype-5", "issuetype-;issuetype-50"},  // no number: unchanged
      {"issuetype-x", "issuetype-x"},
      {"issuetype-6,issuefield-", "issuetype-6,issuefield-"},  // unknown number: unchanged
      {"issuetype--2", "issuetype-20"},
      {"issuefield-7", "issuefield-70"},
      {"issuetype-5issuetype-5", "issuetype-50issuetype-50"},
      {"", ""},
  };
  // The input is printed with a failure, since all cases share this one line.
  for (const auto& c : kCases)
    EXPECT_EQ(VSO::CIssueConverter::RewriteReportParams(c.Params, data), c.Expected) << c.Params;
}

}  // namespace
}  // namespace KORVAN::VSM::Test
