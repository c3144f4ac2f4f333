// The export context's selection on a built repository: streams, the change lists of the
// all-changes and listed modes with the time window, and merged-change mode.

#include "xmlexport/CContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "serverobjects/BuiltRepositoryTest.h"
#include "vcm/DateTime.h"
#include "vdb/tables/IssueTables.h"
#include "xmlexport/ExportOptions.h"

namespace KORVAN::VSO::Test {
namespace {

using VSX::CContext;
namespace ExportFlag = VSX::ExportFlag;
namespace ExportOption = VSX::ExportOption;

// Main is a stream folder holding Dev, which branches from Trunk at m2.
const char* const kHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  add b \"1\"\nend\n"
    "stream Main/Dev base Trunk\n"
    "change Main/Dev alice 2024-01-03T00:00:00Z d1\n  add d \"1\"\nend\n"
    "change Main/Dev alice 2024-01-04T00:00:00Z d2\n  add e \"1\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z m3\n  add c \"1\"\nend\n"
    "stream Other\n"
    "change Other alice 2024-01-06T00:00:00Z x\n  add x \"1\"\nend\n";

// Gives midnight UTC of a day in January 2024, the hour at which kHistory dates its changes.
// Seconds(2) is therefore exactly the time of m2, and a window bound can be set on the very edge
// of a change.
std::uint32_t Seconds(int day) {
  return static_cast<std::uint32_t>(VCM::MakeDateTimeUTC(2024, 1, day, 0, 0, 0, 0).GetTicks());
}

class ExportContextTest : public BuiltRepositoryTest {
 protected:
  // The base class is set up first, then the history is built, so each test starts from the same
  // streams and changes and may add records without affecting another.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kHistory);
  }

  std::unique_ptr<CContext> MakeContext(std::uint32_t flags, const VCM::CPropertyList& options,
                                        std::uint32_t issueViewId = 0) {
    // Each call gives a context of its own. Its streams are already selected when the constructor
    // returns, as the tests read them without a further call.
    return std::make_unique<CContext>(m_view->GetRepository(), "schema.xsd", issueViewId, flags,
                                      options);
  }

  static std::vector<std::string> StreamNames(const CContext& context) {
    std::vector<std::string> names;
    // The record's name is the last part of the path only, so the stream created as Main/Dev
    // appears as "Dev".
    for (const VDB::TStreamRecord& stream : context.GetStreams()) names.push_back(stream.Name);
    return names;
  }

  // The descriptions of the changes listed for the named exported stream.
  static std::vector<std::string> Changes(CContext& context, const std::string& stream) {
    std::vector<std::string> descriptions;
    for (std::int32_t i = 0; i < context.GetStreams().GetCount(); ++i) {
      if (context.GetStreams()[i].Name != stream) continue;
      // The change walk works on the stream set here, so the index must be set before
      // GetFirstChange. A stream that is not exported never gets this far and yields an empty
      // list, like one without changes.
      context.SetStreamIndex(i);
      VDB::TChangeRecord change;
      for (bool more = context.GetFirstChange(change); more; more = context.GetNextChange(change)) {
        // The context's current number and ID have to move along with the walk, so they are
        // compared at each step and not just at its end.
        EXPECT_EQ(context.GetCurrentChangeNumber(), change.RefNo);
        EXPECT_EQ(context.GetCurrentChangeID(), change.ID);
        descriptions.push_back(change.Description);
      }
    }
    return descriptions;
  }

  static std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
    return std::vector<std::uint32_t>(array.begin(), array.end());
  }
};

TEST_P(ExportContextTest, StreamSelection) {
  struct TCase {
    const char* Name;
    std::uint32_t Stream;  // option 101; 0: absent
    std::vector<std::string> Streams;
  };
  // The built history has four streams, but Main is a folder and is missing from the first list.
  // Naming the folder itself selects nothing either: its child Dev is not taken in its place.
  const TCase cases[] = {
      {"every stream but folders, by id", 0, {"Trunk", "Dev", "Other"}},
      {"one stream", Stream("Main/Dev").ID, {"Dev"}},
      {"a folder stream", Stream("Main/Dev").ParentID, {}},
      {"an unknown stream", 999, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VCM::CPropertyList options;
    // For 0 the option is left out altogether, so the first case tests a missing option and not
    // one set to 0.
    if (c.Stream != 0) options.SetUInt32(ExportOption::kStream, c.Stream);
    const auto context = MakeContext(ExportFlag::kChangesets, options);
    EXPECT_EQ(StreamNames(*context), c.Streams);
    for (const std::string& name : c.Streams)
      EXPECT_TRUE(context->IsStreamIncluded(Stream(name == "Dev" ? "Main/Dev" : name).ID));
    // In the last case 999 is the very stream asked for, and even then it does not count as
    // included, because no such stream exists.
    EXPECT_FALSE(context->IsStreamIncluded(999));
  }
}

// Flag 0x40 alone lists every change of each stream inside the time window; 0 for a bound is
// no bound. The stream's creation change is dated by the change before it.
TEST_P(ExportContextTest, AllChangesModeKeepsToTheWindow) {
  struct TCase {
    const char* Name;
    std::uint32_t From, To;
    std::vector<std::string> Trunk;
  };
  // Both bounds belong to the window: m2 is dated day 2 and stays in with a start of Seconds(2),
  // and m1 of day 1 stays in with an end of Seconds(1). With days 2 to 4, m1 falls before the
  // window and m3 of day 5 after it.
  const TCase cases[] = {
      {"no bounds", 0, 0, {"Created stream Trunk", "m1", "m2", "m3"}},
      {"both bounds", Seconds(2), Seconds(4), {"m2"}},
      {"start only", Seconds(2), 0, {"m2", "m3"}},
      {"end only", 0, Seconds(1), {"Created stream Trunk", "m1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VCM::CPropertyList options;
    // Both options are set in every case, also when the bound is 0, so this covers a bound given
    // as 0 and not one left out.
    options.SetUInt32(ExportOption::kTimeFrom, c.From);
    options.SetUInt32(ExportOption::kTimeTo, c.To);
    const auto context = MakeContext(ExportFlag::kChangesets, options);
    ASSERT_TRUE(context->IsAllChangesMode());
    EXPECT_EQ(Changes(*context, "Trunk"), c.Trunk);
    // A change outside the window is not referred to.
    EXPECT_EQ(context->AddChange(Change("m3").RefNo),
              std::find(c.Trunk.begin(), c.Trunk.end(), "m3") != c.Trunk.end());
  }
}

// With an issue view only the changes referred to are listed, each once, in number order.
TEST_P(ExportContextTest, ListedModeListsTheChangesAdded) {
  VCM::CPropertyList options;
  options.SetUInt32(ExportOption::kStream, Stream("Trunk").ID);
  // The end lies one unit before the time of m3, so m3 is the nearest change that must be refused,
  // while m1 and m2 are inside.
  options.SetUInt32(ExportOption::kTimeTo, Seconds(5) - 1);
  const auto context = MakeContext(ExportFlag::kChangesets | ExportFlag::kIssueView, options, 4);
  ASSERT_FALSE(context->IsAllChangesMode());
  EXPECT_EQ(context->GetIssueViewId(), 4u);
  // The window holds m1 and m2, yet the list is empty at first: in this mode the window only
  // limits what AddChange takes and lists nothing by itself.
  EXPECT_TRUE(Changes(*context, "Trunk").empty());
  struct TCase {
    const char* Name;
    std::uint32_t Number;
    bool Taken;
  };
  // The higher number is added first and m1 twice, so the result m1, m2 shows both the ordering
  // and the single entry. Adding m1 again still answers true: the answer says that the change is
  // part of the export, not that it is new.
  const TCase cases[] = {
      {"m2", Change("m2").RefNo, true},
      {"m1", Change("m1").RefNo, true},
      {"m1 again", Change("m1").RefNo, true},
      {"after the window", Change("m3").RefNo, false},
      {"stream not exported", Change("x").RefNo, false},
      {"unknown number", 999, false},
  };
  // The calls act on one context and fill the list that the next check reads, so the cases are not
  // independent of each other.
  for (const TCase& c : cases) EXPECT_EQ(context->AddChange(c.Number), c.Taken) << c.Name;
  EXPECT_EQ(Changes(*context, "Trunk"), (std::vector<std::string>{"m1", "m2"}));

  // Without flag 0x40 no change is part of the export.
  const auto without = MakeContext(ExportFlag::kIssueView, options, 4);
  // The same number was accepted above with the same options and view, so the missing flag alone
  // makes the difference.
  EXPECT_FALSE(without->AddChange(Change("m1").RefNo));
  // The issue view id counts only with flag 0x1.
  EXPECT_EQ(MakeContext(ExportFlag::kChangesets, options, 4)->GetIssueViewId(), 0u);
}

// Merged-change mode: the streams and changes Trunk lacks from Dev, and with 0x200000 the
// issues linked to those changes, grouped by issue type in order of first sight.
TEST_P(ExportContextTest, MergedChangeModeGroupsLinkedIssuesByType) {
  std::uint32_t issueIds[3];
  // The first and the third issue share type 3, so three issues must end up in two groups.
  const std::uint32_t types[3] = {3, 5, 3};
  for (int i = 0; i < 3; ++i) {
    VDB::TIssueRecord issue;
    issue.Type = types[i];
    issue.Ref = "I" + std::to_string(i);
    Add(m_repository->GetIssueTable(), issue);
    // Add leaves the ID of the stored record in the issue, so it can only be read after the call.
    issueIds[i] = issue.ID;
  }
  auto link = [&](std::uint32_t issueId, const char* change) {
    VDB::TIssueXRefRecord xref;
    xref.IssueID = issueId;
    xref.ChangeID = Change(change).ID;
    Add(m_repository->GetIssueXRefTable(), xref);
  };
  // The type 5 issue is linked first, yet type 3 is expected to lead below, so the order in which
  // links are added does not decide the order of the types. The first issue is linked to both d1
  // and d2 and must still be listed once.
  link(issueIds[1], "d1");
  link(issueIds[0], "d1");
  link(issueIds[2], "d2");
  link(issueIds[0], "d2");
  link(999, "d2");  // an issue without record

  VCM::CPropertyList options;
  // The first stream is the one that lacks the changes and the other is the one that has them.
  // Swapping the two options would ask for what Dev lacks from Trunk instead.
  options.SetUInt32(ExportOption::kFirstStream, Stream("Trunk").ID);
  options.SetUInt32(ExportOption::kStream, Stream("Main/Dev").ID);
  const std::uint32_t merged =
      ExportFlag::kChangesets | ExportFlag::kMergedChanges | ExportFlag::kMergedIssues;
  const auto context = MakeContext(merged, options);
  EXPECT_EQ(StreamNames(*context), (std::vector<std::string>{"Dev"}));
  // Dev left Trunk at m2 and nothing was merged back, so all three of its changes are missing in
  // Trunk, the one that created the stream included.
  EXPECT_EQ(Changes(*context, "Dev"), (std::vector<std::string>{"Created stream Dev", "d1", "d2"}));
  EXPECT_EQ(Values(context->GetIssueTypeIds()), (std::vector<std::uint32_t>{3, 5}));
  // Issue 999 appears under neither type: it has no record from which a type could be read, so its
  // link is passed over.
  EXPECT_EQ(Values(context->GetIssueIds(3)),
            (std::vector<std::uint32_t>{issueIds[0], issueIds[2]}));
  EXPECT_EQ(Values(context->GetIssueIds(5)), (std::vector<std::uint32_t>{issueIds[1]}));

  // Without 0x200000 the issue map stays empty.
  const auto withoutIssues =
      MakeContext(ExportFlag::kChangesets | ExportFlag::kMergedChanges, options);
  // The links are still in the database, so the empty map comes from the missing flag and not from
  // missing data. The stream selection does not depend on that flag.
  EXPECT_TRUE(withoutIssues->GetIssueTypeIds().IsEmpty());
  EXPECT_EQ(StreamNames(*withoutIssues), (std::vector<std::string>{"Dev"}));
}

TEST_P(ExportContextTest, ReferencedIdsAreKeptOnlyWhenNotAllAreWritten) {
  const VCM::CPropertyList options;
  const auto some = MakeContext(0, options);
  const auto all =
      MakeContext(ExportFlag::kEvents | ExportFlag::kAllFiles | ExportFlag::kAllFolders, options);
  // Both contexts are given the same four ids, so any difference below comes from the flags alone.
  for (CContext* context : {some.get(), all.get()}) {
    context->AddClient(4);
    context->AddFile(5);
    context->AddFolder(6);
    context->AddUser(7);
  }
  EXPECT_EQ(Values(some->GetClients().Sorted()), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(Values(some->GetFiles().Sorted()), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(Values(some->GetFolders().Sorted()), (std::vector<std::uint32_t>{6}));
  // When all records of a kind are written anyway, its references are not collected, and the three
  // sets stay empty in spite of the calls above.
  EXPECT_EQ(
      all->GetClients().GetCount() + all->GetFiles().GetCount() + all->GetFolders().GetCount(), 0);
  // None of the three flags covers users, so a referenced user is still kept.
  EXPECT_TRUE(all->GetUsers().Contains(7));
}

// Files, folders and clients: every record with the flag, else the referenced ids in ascending
// order, ids without a record passed over; an id referenced during the walk is still met.
TEST_P(ExportContextTest, FilesFoldersAndClientsFromTheFlagsOrTheReferences) {
  // The expected ids come from the model of the built repository, in its order, so the full walks
  // are checked for completeness and order alike.
  std::vector<std::uint32_t> allFiles, allFolders, allClients;
  for (const VDB::TFileRecord& file : m_model.GetFiles()) allFiles.push_back(file.ID);
  for (const VDB::TFolderRecord& folder : m_model.GetFolders()) allFolders.push_back(folder.ID);
  for (const VDB::TClientIdentityRecord& client : m_model.GetClientIdentities())
    allClients.push_back(client.ID);
  // These sizes guard the fixed positions used further down: files up to [3], folders up to [1]
  // and the first client.
  ASSERT_GE(allFiles.size(), 4u);
  ASSERT_GE(allFolders.size(), 2u);
  ASSERT_FALSE(allClients.empty());

  auto files = [](CContext& context, std::uint32_t laterId) {
    std::vector<std::uint32_t> ids;
    VDB::TFileRecord file;
    for (bool more = context.GetFirstFile(file); more; more = context.GetNextFile(file)) {
      ids.push_back(file.ID);
      // The id is added at every step, also after the walk has met it, so this shows as well that
      // adding it again does not make it come twice. With 0 nothing is added.
      if (laterId != 0) context.AddFile(laterId);
    }
    return ids;
  };
  auto folders = [](CContext& context) {
    std::vector<std::uint32_t> ids;
    VDB::TFolderRecord folder;
    for (bool more = context.GetFirstFolder(folder); more; more = context.GetNextFolder(folder))
      ids.push_back(folder.ID);
    return ids;
  };
  auto clients = [](CContext& context) {
    std::vector<std::uint32_t> ids;
    VDB::TClientIdentityRecord client;
    for (bool more = context.GetFirstClient(client); more; more = context.GetNextClient(client))
      ids.push_back(client.ID);
    return ids;
  };

  const VCM::CPropertyList options;
  const auto all =
      MakeContext(ExportFlag::kAllFiles | ExportFlag::kAllFolders | ExportFlag::kEvents, options);
  EXPECT_EQ(files(*all, 0), allFiles);
  EXPECT_EQ(folders(*all), allFolders);
  EXPECT_EQ(clients(*all), allClients);

  const auto referenced = MakeContext(0, options);
  // With neither flag nor reference the walk gives nothing; an empty set of references does not
  // stand for all files.
  EXPECT_TRUE(files(*referenced, 0).empty());
  // The references are added out of order and with an id that has no record. The walk is expected
  // to sort them and to pass over 999.
  referenced->AddFile(allFiles[2]);
  referenced->AddFile(999);
  referenced->AddFile(allFiles[0]);
  referenced->AddFolder(allFolders[1]);
  referenced->AddClient(allClients[0]);
  referenced->AddClient(888);
  // The last file is referenced while the first is written.
  EXPECT_EQ(files(*referenced, allFiles[3]),
            (std::vector<std::uint32_t>{allFiles[0], allFiles[2], allFiles[3]}));
  EXPECT_EQ(folders(*referenced), (std::vector<std::uint32_t>{allFolders[1]}));
  EXPECT_EQ(clients(*referenced), (std::vector<std::uint32_t>{allClients[0]}));
}

// Users and groups: the referenced ids in ascending order; an id without a record is a user
// named "[Deleted]", never a group. With flag 0x2 every user and group of the server is
// referenced.
TEST_P(ExportContextTest, UsersAndGroupsOfTheReferencedIds) {
  auto addUser = [this](const char* name, std::uint32_t access) {
    VDB::TUserRecord user;
    user.UserName = name;
    user.nAccess = access;
    Add(m_application->GetUserTable(), user, true);
    return user.ID;
  };
  // The access value decides which walk gives a record: the one with 0x1 is expected among the
  // groups, the one with 0x4 among the users.
  const std::uint32_t group = addUser("devs", 0x1);
  const std::uint32_t bob = addUser("bob", 0x4);
  // No record has this id. It lies above bob's, so the placeholder has to come after bob in the
  // ascending list.
  const std::uint32_t deleted = bob + 100;

  using TNamed = std::pair<std::uint32_t, std::string>;
  auto users = [](CContext& context) {
    std::vector<TNamed> named;
    VDB::TUserRecord user;
    for (bool more = context.GetFirstUser(user); more; more = context.GetNextUser(user))
      named.emplace_back(user.ID, user.UserName);
    return named;
  };
  auto groups = [](CContext& context) {
    std::vector<TNamed> named;
    VDB::TUserRecord record;
    for (bool more = context.GetFirstGroup(record); more; more = context.GetNextGroup(record))
      named.emplace_back(record.ID, record.UserName);
    return named;
  };

  const VCM::CPropertyList options;
  const auto referenced = MakeContext(0, options);
  // The ids go in from the highest to the lowest and into one set. Both walks read that set and
  // each picks its own kind, which is why the group is missing from the users.
  for (std::uint32_t id : {deleted, bob, group}) referenced->AddUser(id);
  EXPECT_EQ(users(*referenced), (std::vector<TNamed>{{bob, "bob"}, {deleted, "[Deleted]"}}));
  EXPECT_EQ(groups(*referenced), (std::vector<TNamed>{{group, "devs"}}));

  const auto full = MakeContext(ExportFlag::kUsersInFull, options);
  // No AddUser call comes before this, so whatever is listed was referenced by the flag. The
  // checks ask only whether bob and alice are in it, as the server may hold other users.
  const std::vector<TNamed> all = users(*full);
  EXPECT_NE(std::find(all.begin(), all.end(), TNamed{bob, "bob"}), all.end());
  EXPECT_NE(
      std::find_if(all.begin(), all.end(), [](const TNamed& n) { return n.second == "alice"; }),
      all.end());
  // Pairs compare by their first member first, so this checks that the ids ascend.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(groups(*full), (std::vector<TNamed>{{group, "devs"}}));
}

// Policy sets of this repository bound to an exported stream, with the values each holds of
// the kind its row asks for; the policy rows 0 to 56. Nothing without flag 0x8.
TEST_P(ExportContextTest, PolicySetsAndPolicies) {
  // These checks pin the table rows the test relies on: 0 and 20 must ask for a flag, 3 and 21 for
  // a value. No set below fills row 3, so it must not turn up among the values.
  ASSERT_EQ(VSM::PolicyTable[0].Kind, VSM::kPolicyFlag);
  ASSERT_EQ(VSM::PolicyTable[3].Kind, VSM::kPolicyValue);
  ASSERT_EQ(VSM::PolicyTable[20].Kind, VSM::kPolicyFlag);
  ASSERT_EQ(VSM::PolicyTable[21].Kind, VSM::kPolicyValue);
  const std::uint32_t repository = m_repository->GetRecord().ID;
  auto addSet = [this](const char* name, std::uint32_t repos, std::uint32_t stream) {
    VDB::TPolicySetRecord set;
    set.Name = name;
    set.Repos = repos;
    set.Stream = stream;
    const std::uint8_t on = 1;
    const std::uint8_t wide[2] = {1, 0};
    // Each set carries the same three properties, so the values expected in the walk below are the
    // same for every set that is let through.
    set.PolicySet.AddProperty(0, &on, 1);
    set.PolicySet.AddProperty(20, wide, 2);  // a flag of the wrong width is no value
    set.PolicySet.SetString(21, "10.0.0.0/8");
    Add(m_application->GetPolicySetTable(), set, true);
  };
  // The second set has no stream and the third belongs to another repository, so both drop out.
  // The first shows that repository 0 fits this one too.
  addSet("any repository", 0, Stream("Trunk").ID);
  addSet("no stream", repository, 0);
  addSet("other repository", repository + 1, Stream("Trunk").ID);
  addSet("this repository", repository, Stream("Other").ID);

  auto sets = [](CContext& context) {
    std::vector<std::string> names;
    VDB::TPolicySetRecord set;
    for (bool more = context.GetFirstPolicySet(set); more; more = context.GetNextPolicySet(set)) {
      names.push_back(set.Name);
      CContext::TPolicyValue value;
      std::vector<std::pair<std::int32_t, std::string>> values;
      // The value walk has no separate first call: it starts anew with each set fetched, so it has
      // to run inside the loop, before the next set is read. The row's kind tells which member to
      // read, the flag or the text.
      while (context.GetNextPolicyValue(value))
        values.emplace_back(value.Index, value.Row->Kind == VSM::kPolicyFlag
                                             ? (value.Flag ? "true" : "false")
                                             : value.Text);
      // Property 20 is missing here because it was stored with two bytes where a flag has one; 0
      // and 21 come out in index order.
      EXPECT_EQ(values, (std::vector<std::pair<std::int32_t, std::string>>{{0, "true"},
                                                                           {21, "10.0.0.0/8"}}));
    }
    return names;
  };
  VCM::CPropertyList options;
  const auto context = MakeContext(ExportFlag::kPolicies, options);
  EXPECT_EQ(sets(*context), (std::vector<std::string>{"any repository", "this repository"}));
  std::int32_t count = 0;
  const VSM::TPolicyTableRow* row = nullptr;
  std::int32_t index = -1;
  for (bool more = context->GetFirstPolicy(row, index); more;
       more = context->GetNextPolicy(row, index)) {
    // The index has to run on from 0 without a gap, and the row must be the table's own entry, not
    // a copy, since addresses are compared.
    EXPECT_EQ(index, count++);
    EXPECT_EQ(row, &VSM::PolicyTable[index]);
  }
  EXPECT_EQ(count, 57);

  // The set bound to Other falls away once only Trunk is exported: being bound to some stream of
  // the repository is not enough.
  options.SetUInt32(ExportOption::kStream, Stream("Trunk").ID);
  EXPECT_EQ(sets(*MakeContext(ExportFlag::kPolicies, options)),
            (std::vector<std::string>{"any repository"}));
  // The options still name Trunk, to which the first set is bound, so the missing flag alone
  // empties the result.
  const auto without = MakeContext(0, options);
  EXPECT_TRUE(sets(*without).empty());
  EXPECT_FALSE(without->GetFirstPolicy(row, index));
}

// Tests written with TEST_P run only once they are instantiated. This line does that, so every
// test above runs for each back end, and it has to stay after the fixture's definition.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ExportContextTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
