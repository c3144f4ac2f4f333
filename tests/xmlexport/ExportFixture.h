/*
 * Builds one repository whose records refer to each other, and gives tests two ways to turn it
 * into an export document. SetUp runs the script, gives the change records new IDs and then adds
 * further records through Put, which uses the transactions AddRecords holds open. Records go in
 * after those whose IDs they store. Export steps a generator until the context reports its end;
 * ExportThroughTarget sends hello, options and start as a client does and collects the frames the
 * target produces when served.
 */
#pragma once
// The repository every export document test works on: two streams with adds, edits, a rename,
// a folder and a delete; issue types with fields, actions, states and issues with history; two
// projects with a version, a feature, a task and a release; file types, client identities, a
// deleted user, a group, events and policy sets. Change IDs are moved above the change
// numbers so that a reference that takes one for the other shows.
//
// Export runs the writers over a context directly; the target's tests drive the same through
// the connection with the target helpers below.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/CXMLGenerator.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "vcm/DateTime.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "xmlexport/CContext.h"
#include "xmlexport/CKorvanGenerator.h"
#include "xmlexport/ExportOptions.h"
#include "xmlexport/ExportSteps.h"

namespace KORVAN::VSO::Test {

namespace ExportFlag = VSX::ExportFlag;
namespace ExportOption = VSX::ExportOption;

inline const char* const kExportHistory =
    "user alice alice@example.com\n"
    "user bob\n"
    "user carol\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z first\n"
    "  add src/a.txt \"a\"\n  add src/b.txt \"b\"\nend\n"
    "change Trunk bob 2024-01-02T00:00:00Z \"second <edit>\"\n"
    "  edit src/a.txt \"a2\"\n  rename src/b.txt src/c.txt\nend\n"
    "stream Dev base Trunk\n"
    "change Dev carol 2024-01-03T00:00:00Z dev\n"
    "  add d.txt \"d\"\n  delete src/a.txt\nend\n"
    "change Trunk alice 2024-01-04T00:00:00Z third\n"
    "  folder docs\n  add docs/r.txt \"r\"\nend\n"
    "stream Box/Spare base Dev\n";

// Every flag the export reads but 0x100000, 0x200000 and 0x4000000.
inline constexpr std::uint32_t kAllParts =
    ExportFlag::kIssueView | ExportFlag::kUsersInFull | ExportFlag::kEvents |
    ExportFlag::kPolicies | ExportFlag::kChangesets | ExportFlag::kChangesetItems |
    ExportFlag::kAllFiles | ExportFlag::kAllFolders | ExportFlag::kFileTypes |
    ExportFlag::kHeadRevisions | ExportFlag::kIssueTypeDetails | ExportFlag::kIssueHistory |
    ExportFlag::kIssueFields | ExportFlag::kStreamRelations | ExportFlag::kProjects |
    ExportFlag::kFeatures | ExportFlag::kTasks | ExportFlag::kTaskHistory | ExportFlag::kBacklog;

// A derived fixture may skip this SetUp, call Build with its own script and pass its own records
// to AddRecords, as long as it sets m_issueView before it uses ExportThroughTarget.
class ExportFixture : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kExportHistory);
    // Has to come before AddRecords: the cross reference added there stores a change ID, and one
    // taken before the renumbering would point at a deleted record.
    RenumberChanges();
    AddRecords([this] {
      AddIssueRecords();
      AddProjects();
      AddServerRecords();
    });
  }

  // Runs `add`, which puts records with Put, with one transaction per database.
  void AddRecords(const std::function<void()>& add) {
    // Both transactions stay open for the whole callback, so records in one database can use IDs
    // just assigned in the other.
    VDB::CTransaction server(*m_application->GetDatabase(), 60000);
    VDB::CTransaction repository(*m_repository->GetDatabase(), 60000);
    m_serverTransaction = &server;
    m_repositoryTransaction = &repository;
    // A failed ASSERT inside a builder returns from that builder only; the ones after it still run
    // and the commits below still happen.
    add();
    // The pointers refer to locals of this function, so they must not outlive it.
    m_serverTransaction = m_repositoryTransaction = nullptr;
    repository.Commit();
    server.Commit();
  }

  // Picks the transaction by `server`, which must match the database the table belongs to: true
  // for tables of m_application, false for those of m_repository. The record is taken by reference
  // because Add stores the new ID in it, and callers read that ID right after the call.
  template <typename Record>
  void Put(VDB::CTable* table, Record& record, bool server = false) {
    VDB::CIterator iterator(table, 0, server ? m_serverTransaction : m_repositoryTransaction);
    iterator.Add(record);
  }

  // Noon UTC on a day of February 2024, later than every change in the script, which are all from
  // January. Valid days are 1 to 29.
  static wxDateTime Day(int day) { return VCM::MakeDateTimeUTC(2024, 2, day, 12, 0, 0, 0); }
  // Searches the model of the script and not the user table, so carol's ID is still found after
  // her record is deleted.
  std::uint32_t UserId(const std::string& name) const {
    for (const auto& user : m_model.GetUsers())
      if (user.Name == name) return user.UserID;
    // ASSERT macros need a void function; this one records the failure and lets the test go on
    // with user 0.
    ADD_FAILURE() << name;
    return 0;
  }

  // Every change and its items again: the change records are added anew after all others,
  // so each gets an ID above every change number.
  void RenumberChanges() {
    // Both tables are read completely into memory before anything is changed, so the walks never
    // meet a record that was deleted or added here. Change numbers stay as they are, which keeps
    // references by number valid.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetChangeTable(), 0, &transaction);
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0, &transaction);
    std::vector<VDB::TChangeRecord> changeRecords;
    std::vector<VDB::TChangeItemRecord> itemRecords;
    VDB::TChangeRecord change;
    for (bool found = changes.GetFirst(change); found; found = changes.GetNext(change))
      changeRecords.push_back(change);
    VDB::TChangeItemRecord item;
    for (bool found = items.GetFirst(item); found; found = items.GetNext(item))
      itemRecords.push_back(item);
    // Old change ID to new one. If the change with ID 2 comes back as 6, newIds[2] is 6 and its
    // items are stored again with ChangeID 6.
    std::map<std::uint32_t, std::uint32_t> newIds;
    for (VDB::TChangeRecord& record : changeRecords) {
      // The iterator must stand on the record before Delete or Update; the other deletes and
      // updates in this fixture follow the same pattern.
      ASSERT_TRUE(changes.GetEqual(record, true));
      changes.Delete(record);
    }
    for (VDB::TChangeRecord& record : changeRecords) {
      const std::uint32_t old = record.ID;
      // With ID 0 the table assigns the next ID and Add writes it back into the record, where the
      // map picks it up.
      record.ID = 0;
      changes.Add(record);
      newIds[old] = record.ID;
      // The tests rest on this difference: with equal values, a writer that confused ID and number
      // would still give the right output.
      ASSERT_NE(record.ID, record.RefNo);
    }
    for (VDB::TChangeItemRecord& record : itemRecords) {
      ASSERT_TRUE(items.GetEqual(record, true));
      items.Delete(record);
      // Changed only after the delete, since the stored row still carries the old change ID. An
      // item whose change is unknown makes at() throw.
      record.ChangeID = newIds.at(record.ChangeID);
      items.Add(record);
    }
    // The iterators work inside the transaction, so they are closed before it commits.
    changes.Close();
    items.Close();
    transaction.Commit();
  }

  // The order follows the references: fields, states and actions need the type's ID, the action
  // needs its end state, issues need type, state and fields, and the history needs the issue and
  // the action.
  void AddIssueRecords() {
    VDB::TIssueTypeRecord bug;
    bug.Name = "Bug";
    bug.IssueRefFormat = "BUG-%N";
    Put(m_application->GetIssueTypeTable(), bug, true);
    VDB::TIssueTypeRecord task;
    task.Name = "Chore";
    Put(m_application->GetIssueTypeTable(), task, true);
    m_bugType = bug.ID;

    VDB::CIssueFieldTable fieldTable(*m_application->GetDatabase());
    ASSERT_TRUE(fieldTable.Open());
    // Adds one field of the bug type and returns its ID. The label is the name plus a colon, as in
    // "Title:", and the limits are the same for every value type.
    auto field = [&](const char* name, std::uint8_t type, const char* defaultText,
                     const char* values) {
      VDB::TIssueFieldRecord record;
      record.Type = bug.ID;
      record.Name = name;
      record.Label = std::string(name) + ":";
      record.ValueType = type;
      record.Default = defaultText;
      record.Values = values;
      record.MaxChars = 80;
      record.MaxValue = 10;
      Put(&fieldTable, record, true);
      return record.ID;
    };
    const std::uint32_t title = field("Title", VDB::TIssueFieldRecord::kValueString, "", "");
    // The value list has an empty entry in the middle and a separator at the end, so splitting
    // "a;;b;" at semicolons gives empty pieces beside "a" and "b".
    const std::uint32_t severity =
        field("Severity", VDB::TIssueFieldRecord::kValueEnum, "1", "a;;b;");
    const std::uint32_t estimate =
        field("Estimate", VDB::TIssueFieldRecord::kValueInteger, "5", "");
    const std::uint32_t urgent = field("Urgent", VDB::TIssueFieldRecord::kValueBool, "0", "");
    {
      // The type could not name its display field when it was added, because the field needs the
      // type's ID first. The record is therefore updated once the title field exists.
      VDB::CIterator types(m_application->GetIssueTypeTable(), 0, m_serverTransaction);
      ASSERT_TRUE(types.GetEqual(bug, true));
      // Set after GetEqual, which fills the record from the table and would overwrite an earlier
      // assignment.
      bug.DisplayField = title;
      types.Update(bug);
    }

    VDB::TIssueStateRecord open;
    open.IssueTypeID = bug.ID;
    open.Name = "Open";
    open.ModifiableFields.Add(title);
    Put(m_application->GetIssueStateTable(), open, true);
    VDB::TIssueStateRecord closed;
    closed.IssueTypeID = bug.ID;
    closed.Name = "Closed";
    closed.SetActiveState(false);
    Put(m_application->GetIssueStateTable(), closed, true);

    VDB::TIssueActionRecord resolve;
    resolve.Type = bug.ID;
    resolve.Name = "Resolve";
    resolve.EndState = closed.ID;
    resolve.EndUserType = 2;
    // Mixes a real user with two logical ones, so the writer meets both kinds of entry in one
    // list.
    for (std::uint32_t entry :
         {UserId("bob"), VDB::LogicalUser::kAll, VDB::LogicalUser::kActionPerformer})
      resolve.InvalidEndUsers.Add(entry);
    resolve.MandatoryFields.Add(estimate);
    resolve.SetRequiresTime(true);
    Put(m_application->GetIssueActionTable(), resolve, true);

    VDB::TIssueRecord issue;
    issue.Type = bug.ID;
    issue.Ref = "BUG-1";
    issue.State = open.ID;
    issue.User = UserId("alice");
    // Field values are keyed by the field's ID cut to 16 bits, so field IDs must stay below 65536.
    // The ampersand in this text needs escaping.
    issue.FieldValues.SetString(static_cast<std::uint16_t>(title), "Crash & burn");
    issue.FieldValues.SetString(static_cast<std::uint16_t>(severity), "b");
    issue.FieldValues.SetString(static_cast<std::uint16_t>(estimate), "3");
    issue.FieldValues.SetString(static_cast<std::uint16_t>(urgent), "1");
    // The review change is stored as a change number, while the cross reference below stores a
    // change ID. Since the two never match for a change, mixing them up gives a wrong reference.
    issue.SetReviewChange(Change("third").RefNo);
    Put(m_repository->GetIssueTable(), issue);
    VDB::TIssueXRefRecord xref;
    xref.IssueID = issue.ID;
    xref.ChangeID = ChangeIdOf("dev");
    Put(m_repository->GetIssueXRefTable(), xref);
    // The counterpart to the first issue: closed, without field values, and with a logical user in
    // place of a real one.
    VDB::TIssueRecord other;
    other.Type = bug.ID;
    other.Ref = "BUG-2";
    other.State = closed.ID;
    other.User = VDB::LogicalUser::kIssueOwner;
    Put(m_repository->GetIssueTable(), other);

    // One history entry per change, so that every change is part of the export.
    const char* completions[] = {"1.5", "1.2.3", "4.", "0"};
    // Counts the entries. The script has four changes, so each completion text is used once, from
    // "1.5" on 1 February to "0" on 4 February; the modulo keeps the index in range if changes are
    // added.
    int n = 0;
    for (const VDB::TChangeRecord& change : m_model.GetChanges()) {
      VDB::TIssueHistoryRecord entry;
      entry.IssueID = issue.ID;
      entry.ChangeRef = change.RefNo;
      entry.ActionID = resolve.ID;
      entry.OperatorID = UserId("bob");
      // Only the first entry has a user and a description, so the export also covers entries
      // without them.
      entry.UserID = n == 0 ? UserId("alice") : VDB::LogicalUser::kNone;
      entry.Description = n == 0 ? "fixed" : "";
      // Property 1 is what the export writes as CompletionTime.
      entry.Properties.SetString(1, completions[n % 4]);
      entry.TimeStamp = Day(1 + n);
      Put(m_repository->GetIssueHistoryTable(), entry);
      ++n;
    }

    VDB::TIssueViewRecord view;
    view.Name = "All bugs";
    view.FilterTypes.Add(bug.ID);
    view.FilterTypes.Add(999);  // a type without record
    view.Filters.SetString(static_cast<std::uint16_t>(bug.ID), "<BOOL>1</BOOL>");
    Put(m_repository->GetIssueViewTable(), view);
    m_issueView = view.ID;
  }

  // The ID the change has in the repository (RenumberChanges moved it).
  std::uint32_t ChangeIdOf(const std::string& description) {
    // Searches by change number through the RefNo index. It reads in the open repository
    // transaction, so it belongs inside an AddRecords callback.
    VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexRefNo,
                           m_repositoryTransaction);
    VDB::TChangeRecord change;
    change.RefNo = Change(description).RefNo;
    EXPECT_TRUE(changes.GetEqual(change));
    return change.ID;
  }

  // Builds this tree: Apollo holds version 1.0 and "Backlog task"; 1.0 holds feature Login and
  // release R1; Login holds tasks Form and Old. Gemini stays empty.
  void AddProjects() {
    // Returns the record as stored, with its ID, so that children can name it as parent. Fields
    // beyond these five are set on the returned copy and written with UpdateItem.
    auto item = [this](const char* name, std::uint8_t type, std::uint32_t parent,
                       std::uint32_t project, std::uint32_t version) {
      VDB::TStreamDataRecord record;
      record.Name = name;
      record.Type = type;
      record.ParentID = parent;
      record.ProjectID = project;
      record.VersionID = version;
      Put(m_repository->GetStreamDataTable(), record);
      return record;
    };
    const auto project = item("Apollo", VDB::TStreamDataRecord::kTypeProject, 0, 0, 0);
    item("Gemini", VDB::TStreamDataRecord::kTypeProject, 0, 0, 0);
    const auto version =
        item("1.0", VDB::TStreamDataRecord::kTypeVersion, project.ID, project.ID, 0);
    auto feature =
        item("Login", VDB::TStreamDataRecord::kTypeFeature, version.ID, project.ID, version.ID);
    feature.StreamID = Stream("Dev").ID;
    feature.OwnerID = UserId("alice");
    UpdateItem(feature);
    auto task = item("Form", VDB::TStreamDataRecord::kTypeTask, feature.ID, project.ID, version.ID);
    task.IsActive = 1;
    task.Priority = 2;
    UpdateItem(task);
    m_taskId = task.ID;
    auto closedTask =
        item("Old", VDB::TStreamDataRecord::kTypeTask, feature.ID, project.ID, version.ID);
    closedTask.State = VDB::TStreamDataRecord::kStateClosed;
    UpdateItem(closedTask);
    const auto release =
        item("R1", VDB::TStreamDataRecord::kTypeRelease, version.ID, project.ID, version.ID);
    // Its parent is the project itself and its version is 0, unlike the two tasks below the
    // feature.
    item("Backlog task", VDB::TStreamDataRecord::kTypeTask, project.ID, project.ID, 0);

    VDB::TStreamDataHistoryRecord entry;
    entry.StreamDataID = task.ID;
    entry.UserID = UserId("bob");
    // AddServerRecords deletes carol's record later, so this owner ends up without a user record.
    entry.OwnerID = UserId("carol");
    entry.ChangeRef = Change("dev").RefNo;
    entry.IsActive = 1;
    entry.Timestamp = Day(3);
    Put(m_repository->GetStreamDataHistoryTable(), entry);
    // User, owner and change keep their defaults here, so the writer also meets a history entry
    // that has only an item and a time.
    VDB::TStreamDataHistoryRecord created;
    created.StreamDataID = release.ID;
    created.Timestamp = Day(4);
    Put(m_repository->GetStreamDataHistoryTable(), created);
  }

  // Finds the stored row through a separate key record, because GetEqual fills whatever it is
  // given and would overwrite the new values in the item.
  void UpdateItem(const VDB::TStreamDataRecord& item) {
    VDB::CIterator iterator(m_repository->GetStreamDataTable(), 0, m_repositoryTransaction);
    VDB::TStreamDataRecord key(item.ID);
    ASSERT_TRUE(iterator.GetEqual(key, true));
    VDB::TStreamDataRecord copy = item;
    iterator.Update(copy);
  }

  void AddServerRecords() {
    const std::uint32_t repository = m_repository->GetRecord().ID;
    // carol's record goes: what refers to her is written as a user named "[Deleted]".
    {
      VDB::CIterator users(m_application->GetUserTable(), 0, m_serverTransaction);
      VDB::TUserRecord carol;
      carol.ID = UserId("carol");
      ASSERT_TRUE(users.GetEqual(carol, true));
      users.Delete(carol);
    }
    VDB::TUserRecord group;
    group.UserName = "devs";
    group.nAccess = 0x1;
    group.UserGroupMap.Add(UserId("alice"));
    Put(m_application->GetUserTable(), group, true);

    // The four events differ in what an export of this repository has to tell apart: its own event
    // with markup in the text, one of another repository, one whose row number equals the
    // catalogue's row count, and one with repository 0.
    auto event = [&](std::uint32_t row, std::uint32_t repos, const char* p1) {
      VDB::TEventRecord record;
      record.MsgID = row;
      record.Repos = repos;
      record.User = UserId("bob");
      record.Param1 = p1;
      record.Timestamp = Day(5);
      Put(m_application->GetEventTable(), record, true);
    };
    event(VSM::Event::E0254, repository, "disk <full>");
    event(VSM::Event::E0254, repository + 1, "elsewhere");
    event(VSM::kEventCatalogueRowCount, repository, "no such row");
    event(VSM::Event::W0438, 0, "");

    // Each set holds a text property and a one-byte property, so both forms are exported. Stream 0
    // leaves the set without a stream.
    auto policySet = [&](const char* name, std::uint32_t stream) {
      VDB::TPolicySetRecord set;
      set.Name = name;
      set.Repos = repository;
      set.Stream = stream;
      const std::uint8_t off = 0;
      set.PolicySet.SetString(21, "10.0.0.0/8");
      set.PolicySet.AddProperty(0, &off, 1);
      Put(m_application->GetPolicySetTable(), set, true);
    };
    policySet("trunk rules", Stream("Trunk").ID);
    policySet("unbound", 0);
  }

  // The whole document the writers give for the options.
  std::string Export(std::uint32_t flags, const VCM::CPropertyList& options = {},
                     std::uint32_t issueView = 0) {
    VSX::CContext context(m_view->GetRepository(), "korvan.xsd", issueView, flags, options);
    VSX::CKorvanGenerator generator;
    // Generate does a part of the work per call and moves the context's step forward. The limit
    // turns an export that never ends into a test failure after 100001 calls, and the output so
    // far is still returned.
    for (int steps = 0; context.GetStep() < VSX::Step::kEnded; ++steps) {
      if (steps > 100000) {
        ADD_FAILURE() << "the export does not end; step " << context.GetStep();
        break;
      }
      generator.Generate(context);
    }
    // The buffer's length counts 8 bytes in front of the text, so a length of 108 gives a string
    // of 100 characters.
    const VCM::CXMLData& output = context.GetOutput();
    return std::string(reinterpret_cast<const char*>(output.GetData()) + 8,
                       static_cast<std::size_t>(output.GetLength() - 8));
  }

  // ---- the export target on the in-process connection ----

  struct TReceived {
    std::vector<std::string> Chunks;  // the texts of message 0, in order
    std::vector<std::uint16_t> Ends;  // messages 1 and 2
  };

  // The client's hello of that version; the session stays the fixture's user.
  void Hello(std::uint16_t major, std::uint8_t minor) {
    // The hello would otherwise change the session's user, so the ID is kept and put back. Reading
    // the output at the end drops the reply, which Receive would take for a frame of the target.
    const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
    Request(7, HelloBody(major, minor, 0, {}));
    m_connection->GetUserContext().GetRecord().ID = user;
    Output();
  }
  CXMLGenerator& NewGenerator() {
    // Do not delete it in a test; the reference is valid only while the connection keeps the
    // target.
    auto* generator = new CXMLGenerator(*m_view);  // the connection deletes it
    Output();
    return *generator;
  }
  // The options message as a client of 2005.4 or later (bag) or before (extra word).
  void SendOptions(CXMLGenerator& target, std::uint32_t issueView, std::uint32_t flags,
                   const VCM::CPropertyList* bag, const std::string& schema = "korvan.xsd") {
    VCM::CBuffer body;
    body.WriteString(schema);
    // Exactly one of the extra word and the bag is sent: the old layout is schema, word, view,
    // flags, and the new one is schema, view, flags, bag. The word's value is arbitrary filler.
    if (bag == nullptr) body.WriteUInt32(0xDEADBEEF);
    body.WriteUInt32(issueView);
    body.WriteUInt32(flags);
    if (bag != nullptr) body.WritePropertyList(*bag);
    // As in Export, the first 8 bytes of the buffer are not part of the body.
    const std::uint8_t* bytes = body.GetData() + 8;
    Request(XMLGeneratorRequest::kOptions,
            std::vector<std::uint8_t>(bytes, bytes + body.GetLength() - 8), target.GetTargetId());
  }
  void Start(CXMLGenerator& target) {
    Request(XMLGeneratorRequest::kStart, {}, target.GetTargetId());
  }
  // Lets the connection serve the target until the output stops it, then reads what arrived;
  // `rounds` times at most, or until message 1 or 2.
  TReceived Receive(CXMLGenerator& target, int rounds = 10000) {
    TReceived received;
    // When the rounds run out, the result simply has no Ends; no failure is recorded, so callers
    // check Ends themselves.
    for (int round = 0; round < rounds && received.Ends.empty(); ++round) {
      m_connection->ServeIdleTarget();
      for (const KORVAN::Test::TFrame& frame : Output()) {
        EXPECT_EQ(frame.Target, target.GetTargetId());
        EXPECT_EQ(frame.Tag, 0u);
        if (frame.Message == XMLGeneratorMessage::kChunk) {
          const std::vector<std::uint8_t> body = frame.Body();
          received.Chunks.emplace_back(body.begin(), body.end());
        } else {
          // Every message other than a chunk counts as an end. The remaining frames of the round
          // are still read, so a second end message would show up in Ends.
          received.Ends.push_back(frame.Message);
          EXPECT_TRUE(frame.Body().empty());
        }
      }
      // What the client read frees its room (the queue keeps its fill level until then).
      m_connection->GetOutputQueue().Compact();
    }
    return received;
  }
  // A client of 2007.3 exports with the flags, the fixture's issue view and an empty option
  // bag through a new target: what it received.
  TReceived ExportThroughTarget(std::uint32_t flags, const std::string& schema = "korvan.xsd") {
    // The hello comes first because the version decides which options layout the server expects;
    // 2007.3 needs the bag, even an empty one.
    Hello(2007, 3);
    CXMLGenerator& target = NewGenerator();
    const VCM::CPropertyList bag;
    SendOptions(target, m_issueView, flags, &bag, schema);
    Start(target);
    return Receive(target);
  }
  static std::string Joined(const TReceived& received) {
    std::string text;
    // Chunks are consecutive pieces of one document, so nothing goes between them.
    for (const std::string& chunk : received.Chunks) text += chunk;
    return text;
  }

  // Both are null outside AddRecords.
  VDB::CTransaction* m_serverTransaction = nullptr;
  VDB::CTransaction* m_repositoryTransaction = nullptr;
  // IDs of the bug type, the view "All bugs" and the task "Form", for tests to use; 0 until the
  // builders have run.
  std::uint32_t m_bugType = 0;
  std::uint32_t m_issueView = 0;
  std::uint32_t m_taskId = 0;
};

}  // namespace KORVAN::VSO::Test
