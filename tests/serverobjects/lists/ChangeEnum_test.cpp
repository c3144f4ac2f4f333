// The change list target on built repositories: stream lists with their branch entries, filters
// and links, the lookup by number, the workspace change lists and the description rewrite.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/lists/CChangeEnum.h"
#include "serverobjects/lists/CChangeItemEnum.h"
#include "serverobjects/lists/CFileEnum.h"
#include "vcm/DateTime.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/WorkspaceTables.h"
#include "vdb_sqlite/CDatabaseSQLite.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: m1, m2; Dev and Kid branch from Trunk at m2; then Trunk gets m3, s2 (two files) and
// m5 (which also edits a and deletes c); Dev's g merges m3 whole and one of s2's two files (the
// tests add the cross-references).
const char* const kChangeEnumHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n  add a \"1\"\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  add b \"1\"\nend\n"
    "stream Dev base Trunk\n"
    "stream Kid base Trunk\n"
    "change Trunk alice 2024-01-03T00:00:00Z m3\n  add c \"1\"\nend\n"
    "change Trunk alice 2024-01-04T00:00:00Z s2\n  add s/1 \"1\"\n  add s/2 \"2\"\nend\n"
    "change Trunk alice 2024-01-05T00:00:00Z m5\n  add d \"1\"\n  edit a \"2\"\n  delete c\nend\n"
    "change Dev alice 2024-01-06T00:00:00Z g\n  add g \"1\"\nend\n";

// A change entry (message 1) as the client reads it.
struct TEntry {
  // Filled by ReadEntry in the order the fields stand on the wire. An Id of 0 marks a branch
  // entry, which stands for a child stream and not for a stored change.
  std::uint32_t Id = 0;
  std::string Name;
  std::uint32_t ClientId = 0;
  std::uint32_t Number = 0;
  std::uint32_t Stream = 0;
  std::uint32_t Mapping = 0;
  std::string Description;
  std::string Client;
  Bytes Tail;  // the kind and flag bytes
};

// Takes the fields in wire order, so a field added to the message must be read here at its place
// or the ones behind it shift. The trailing bytes are not read one by one because their number
// depends on the client version; they are whatever is left of the body.
TEntry ReadEntry(const KORVAN::Test::TFrame& frame) {
  VCM::CBuffer body = frame.AsBuffer();
  TEntry entry;
  entry.Id = body.ReadUInt32();
  entry.Name = body.ReadString();
  entry.ClientId = body.ReadUInt32();
  entry.Number = body.ReadUInt32();
  entry.Stream = body.ReadUInt32();
  entry.Mapping = body.ReadUInt32();
  static_cast<void>(VCM::ReadDateTimeFromBuffer(body));
  entry.Description = body.ReadString();
  entry.Client = body.ReadString();
  const Bytes all = frame.Body();
  // The length of the parts before the tail: the id, a 16-bit length before each of the three
  // strings, four 32-bit numbers (16) and a date of seven 16-bit words (14). A name of 7
  // characters, the description "m5" and an empty client give 4+2+7+16+14+2+2+2+0 = 49, so the
  // tail starts at offset 49.
  const std::size_t fixed =
      4 + 2 + entry.Name.size() + 16 + 14 + 2 + entry.Description.size() + 2 + entry.Client.size();
  entry.Tail.assign(all.begin() + static_cast<std::ptrdiff_t>(fixed), all.end());
  return entry;
}

// Gives each test a freshly built repository with the history above and the helpers to make a list
// target, read its frames and add merges. The item, folder and view fixtures further down derive
// from it and so start from the same history.
class ChangeEnumTest : public BuiltRepositoryTest {
 protected:
  // The base SetUp has to run first, as Build works on the repository that it prepares.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kChangeEnumHistory);
  }

  // A change list target of a client of the version; the frames of its creation are checked
  // and read past.
  CChangeEnum* NewList(std::uint16_t major = 2011, std::uint8_t minor = 1, std::uint8_t build = 0) {
    // The hello fixes the client version before the target exists, since the lists shape their
    // entries by that version. Its answer is read away so that the next Output holds the creation
    // frames alone.
    Request(7, HelloBody(major, minor, build, VCM::TIdentity()));
    Output();
    // Handed to the test as a raw pointer. A test that makes several lists deletes each one
    // itself, and a close request from the client deletes the target too, after which the pointer
    // must not be used.
    auto* list = new CChangeEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 2u);
    if (frames.size() == 2) {
      // The target announces itself twice: message 6 on target 0 carries its id and the list type
      // (7 here, while items send 8, file revisions 9 and folders 0), then message 5 on the new
      // target names the view it belongs to.
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(list->GetTargetId()), {7}})));
      EXPECT_EQ(frames[1].Bytes, ExpectedFrame(list->GetTargetId(), 5, U16(m_view->GetTargetId())));
    }
    m_recorder->Calls.clear();
    return list;
  }

  // The message ids of the frames, with the entries' names (messages 1) and the linked
  // changes' ids (messages 3) beside them.
  std::vector<std::string> Listing() {
    // Lines look like "1 <name> 2 0" for an entry with its trailing bytes, "3 <name> 0 1" for a
    // linked change with its parent and its merged-whole byte, and a bare number for any other
    // message, such as "0" at the start and "2" at the end.
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      std::string line = std::to_string(frame.Message);
      if (frame.Message == ChangeListMessage::kEntry) {
        const TEntry entry = ReadEntry(frame);
        line += " " + entry.Name;
        for (std::uint8_t byte : entry.Tail) line += " " + std::to_string(byte);
      }
      if (frame.Message == ChangeListMessage::kLinkedChange) {
        VCM::CBuffer body = frame.AsBuffer();
        // The unused 32-bit numbers are still read, because that is what moves the buffer on to
        // the parent, the name and the last byte.
        body.ReadUInt32();
        const std::uint32_t parent = body.ReadUInt32();
        body.ReadUInt32();
        line += " " + body.ReadString() + " " + std::to_string(parent);
        line += " " + std::to_string(body.ReadUInt8());
      }
      lines.push_back(line);
    }
    return lines;
  }
  // Entries name a change by its ChangeID, while the history knows it by its description; this
  // turns the one into the other.
  std::string Name(const std::string& description) { return Change(description).ChangeID; }

  // g merges m3 whole and one of s2's two files.
  void MergeIntoDev() {
    // Whether a merge is whole comes from comparing the two numbers: one file merged of m3's one
    // is whole, one of s2's two is a part. The filter and link tests rest on exactly this
    // difference.
    AddXRef("g", "m3", 1);
    AddXRef("g", "s2", 1);
    SetFileChanges("m3", 1);
    SetFileChanges("s2", 2);
  }
  // Writes the file count of a stored change. The assertion ends this helper and not the calling
  // test, so a change that was not found shows up as a failure here and the test goes on.
  void SetFileChanges(const std::string& description, std::uint32_t count) {
    VDB::TChangeRecord change = Change(description);
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator byId(m_repository->GetChangeTable(), 0, &transaction);
    // Fetches the stored row inside the transaction, so that the update below works on the current
    // record and not on the copy kept by the model.
    ASSERT_TRUE(byId.GetEqual(change, true));
    // The old count is removed before the new one is added, so the record ends with the count
    // given here. The temporary behind data() lives until the end of the statement, long enough
    // for the call.
    change.Props.RemoveProperty(6);
    change.Props.AddProperty(6, U32(count).data(), 4);
    byId.Update(change);
    // The iterator works within the transaction, so it is closed before the commit ends that
    // transaction.
    byId.Close();
    transaction.Commit();
  }
};

// Trunk has six changes, counting the one that created it, and a maximum of 3 keeps the newest
// three. That makes five frames: the start, m5, s2, m3 and the end. Dev's newer change g does not
// appear, as it belongs to another stream.
TEST_P(ChangeEnumTest, StreamListSendsTheNewestChangesUpToTheMaximum) {
  SetPolicies({{12, true}});
  CChangeEnum* list = NewList();
  // The arguments are the stream, the maximum (0 for no limit), the filter kind, the second stream
  // that the filter tests against, and the search text.
  EXPECT_TRUE(list->SendStreamChanges(Stream("Trunk").ID, 3, 0, 0, ""));
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(list->GetTargetId(), 0));
  const VDB::TChangeRecord& m5 = Change("m5");
  const TEntry newest = ReadEntry(frames[1]);
  EXPECT_EQ(newest.Id, m5.ID);
  EXPECT_EQ(newest.Name, m5.ChangeID);
  EXPECT_EQ(newest.Number, m5.RefNo);
  EXPECT_EQ(newest.Stream, Stream("Trunk").ID);
  EXPECT_EQ(newest.Description, "m5");
  // Kind 2 (no visibility test), then the merge flag of a 2010.2.2 or later client.
  EXPECT_EQ(newest.Tail, (Bytes{2, 0}));
  EXPECT_EQ(ReadEntry(frames[2]).Name, Name("s2"));
  EXPECT_EQ(ReadEntry(frames[3]).Name, Name("m3"));
  EXPECT_EQ(frames[4].Bytes, ExpectedFrame(list->GetTargetId(), 2));
  EXPECT_TRUE(ReportedEvents().empty());
}

// A refused list is still framed by its start and end messages, so the client sees an empty list,
// while the false result and the one event carry the refusal. All three ways to ask for a list are
// tried on the same target.
TEST_P(ChangeEnumTest, ListsAreRefusedWithoutTheArchivedChangesetsPolicy) {
  SetPolicies({{12, false}});
  CChangeEnum* list = NewList();
  // Events 227 and 324 share their text; the code tells them apart.
  struct TCase {
    const char* Name;
    std::function<bool()> Run;
    const char* Code;
  };
  const std::uint32_t trunk = Stream("Trunk").ID;
  const std::vector<TCase> cases = {
      {"stream list", [&] { return list->SendStreamChanges(trunk, 0, 0, 0, ""); }, "W0091"},
      {"by number", [&] { return list->SendChangeByNumber(Change("m1").RefNo, 0, ""); }, "W0190"},
      {"reviews", [&] { return list->SendReviews(trunk, 0); }, "W0091"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Events pile up over the loop; without this the second case would count the first one's event
    // as well.
    m_events.clear();
    EXPECT_FALSE(c.Run());
    EXPECT_EQ(Listing(), (std::vector<std::string>{"0", "2"}));
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].Code, c.Code);
    EXPECT_EQ(m_events[0].Text,
              "Failed to read archived changesets.  The user does not have the 'Allow Viewing of "
              "Archived Changesets' policy enabled.");
  }
}

TEST_P(ChangeEnumTest, ChildStreamsBranchedAtAChangeComeFirstAsBranchEntries) {
  SetPolicies({{12, true}});
  // The expected order depends on these two facts of the built history: both children hang on m2,
  // and Dev has the lower stream id. If the builder changes, the test stops here and not at a
  // confusing index further down.
  ASSERT_EQ(Stream("Dev").BaseChangeRefNo, Change("m2").RefNo);
  ASSERT_LT(Stream("Dev").ID, Stream("Kid").ID);
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint32_t Filter;
    bool Branches;
  };
  // Branch entries need both filter kind 3 and a client from 2006.3 on. Kind 0 with a new client,
  // kind 5 with 2006.3 and kind 3 with 2006.2 each miss one of the two and get the plain six
  // entries.
  for (const TCase& c : {TCase{2011, 1, 3, true}, TCase{2011, 1, 0, false}, TCase{2006, 3, 3, true},
                         TCase{2006, 3, 5, false}, TCase{2006, 2, 3, false}}) {
    SCOPED_TRACE(::testing::Message() << c.Major << "." << int(c.Minor) << " kind " << c.Filter);
    CChangeEnum* list = NewList(c.Major, c.Minor);
    EXPECT_TRUE(list->SendStreamChanges(Stream("Trunk").ID, 0, c.Filter, 0, ""));
    std::vector<KORVAN::Test::TFrame> frames = Output();
    std::vector<TEntry> entries;
    for (const auto& frame : frames)
      if (frame.Message == ChangeListMessage::kEntry) entries.push_back(ReadEntry(frame));
    // Trunk's five changes and the change that created it.
    ASSERT_EQ(entries.size(), c.Branches ? 8u : 6u);
    if (c.Branches) {
      // Before m2, in ascending stream id; the first change numbered after the branch point
      // (the one that created Dev) fills them.
      const VDB::TChangeRecord& next = Change("Created stream Dev");
      ASSERT_EQ(next.RefNo, Change("m2").RefNo + 1);
      EXPECT_EQ(entries[2].Name, Name("m3"));
      // The full order is m5, s2, m3, Dev, Kid, m2, m1 and the change that created Trunk, at
      // indexes 0 to 7. The two branch entries are therefore 3 and 4, and m2 follows at 5.
      for (int i : {0, 1}) {
        const TEntry& branch = entries[3 + i];
        EXPECT_EQ(branch.Id, 0u);
        EXPECT_EQ(branch.Name, i == 0 ? "Dev" : "Kid");
        EXPECT_EQ(branch.Stream, Stream(i == 0 ? "Dev" : "Kid").ID);
        // Kid carries the same number as Dev, although another change created it: the number is
        // looked up from the branch point, which both share, and not from the child stream.
        EXPECT_EQ(branch.Number, next.RefNo);
        EXPECT_EQ(branch.ClientId, next.ClientID);
      }
      EXPECT_EQ(entries[5].Name, Name("m2"));
    }
    // The list is deleted and the output read away, so that nothing the deletion sends can turn up
    // among the frames that the next client version is checked on.
    delete list;
    Output();
  }
}

// The first trailing byte tells how far a change has reached the second stream: 0 not at all, 1 in
// part, 2 fully. The filter kind decides which of these are listed.
TEST_P(ChangeEnumTest, FilterKindsTestVisibilityInTheSecondStream) {
  SetPolicies({{12, true}});
  MergeIntoDev();
  struct TCase {
    std::uint32_t Filter;
    std::uint16_t Major;
    std::uint8_t Minor;
    std::vector<std::string> Entries;  // name and kind
  };
  // m1 and m2 reach Dev as its base, m3 through g whole, s2 in part, m5 not at all; only the
  // base counts when merges are not followed (kind 2). The change that created Trunk is
  // skipped by every filtered kind.
  const std::vector<TCase> cases = {
      {1, 2011, 1, {"m5 0", "s2 1"}}, {2, 2011, 1, {"m2 2", "m1 2"}},
      {4, 2011, 1, {"m5 0", "s2 1"}}, {4, 2013, 1, {"m5 0"}},
      {13, 2011, 1, {"s2 1"}},
  };
  // Kind 1 lists what Dev lacks: m5 with 0 and s2 with 1, leaving out m3 (merged whole) and m1 and
  // m2 (in the base). Kind 2 is the reverse and keeps m2 and m1. Kind 4 equals kind 1 for a 2011.1
  // client but drops the partly merged s2 for 2013.1, and kind 13 keeps s2 alone.
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.Filter << " client " << c.Major);
    CChangeEnum* list = NewList(c.Major, c.Minor);
    EXPECT_TRUE(list->SendStreamChanges(Stream("Trunk").ID, 0, c.Filter, Stream("Dev").ID, ""));
    std::vector<std::string> entries;
    for (const auto& frame : Output()) {
      if (frame.Message != ChangeListMessage::kEntry) continue;
      const TEntry entry = ReadEntry(frame);
      if (entry.Id == 0) continue;  // the branch entries
      // Uses at() so that an entry without trailing bytes throws and fails the test, where plain
      // indexing would read past the end.
      entries.push_back(entry.Description + " " + std::to_string(entry.Tail.at(0)));
    }
    EXPECT_EQ(entries, c.Entries);
    delete list;
    Output();
  }
}

// Without the extra row, kind 1 lists m5 and s2, as the filter test shows. The row in state 2
// counts m5 as dealt with between the two streams although no cross-reference exists, so s2 is
// left alone.
TEST_P(ChangeEnumTest, AMergedMergePathChangeHidesTheChangeFromTheUnmergedList) {
  SetPolicies({{12, true}});
  MergeIntoDev();
  VDB::TMergePathChangeRecord row;
  // The row points to the change by its number (RefNo), not by its record ID; with the ID it would
  // refer to a different change or to none.
  row.ChangeRef = Change("m5").RefNo;
  row.SrcStreamID = Stream("Trunk").ID;
  row.DstStreamID = Stream("Dev").ID;
  row.State = 2;
  Add(m_repository->GetMergePathChangeTable(), row);
  CChangeEnum* list = NewList();
  list->SendStreamChanges(Stream("Trunk").ID, 0, 1, Stream("Dev").ID, "");
  std::vector<std::string> names;
  for (const auto& frame : Output())
    if (frame.Message == ChangeListMessage::kEntry && ReadEntry(frame).Id != 0)
      names.push_back(ReadEntry(frame).Description);
  EXPECT_EQ(names, (std::vector<std::string>{"s2"}));
}

// Linked changes follow directly behind the entry they belong to, before the end message. The
// maximum of 1 counts entries and not links: g is the one entry and still brings both of its
// links.
TEST_P(ChangeEnumTest, ListedChangesCarryTheirLinkedChanges) {
  SetPolicies({{12, true}});
  MergeIntoDev();
  // A link back into the change's own stream is not followed.
  AddXRef("g", "g", 1);
  CChangeEnum* list = NewList();
  // Read the expected lines as follows: g has kind 2 and merge flag 0; both links have parent 0;
  // the last byte is 1 for m3, merged whole, and 0 for s2, where one of two files was merged.
  EXPECT_TRUE(list->SendStreamChanges(Stream("Dev").ID, 1, 0, 0, ""));
  // In LinkChangeID order: m3 merged whole, s2 in part.
  const std::vector<std::string> expected = {
      "0", "1 " + Name("g") + " 2 0", "3 " + Name("m3") + " 0 1", "3 " + Name("s2") + " 0 0", "2"};
  EXPECT_EQ(Listing(), expected);
}

// The same change m5 is sent to four client versions. A 2004.4 client gets 0 where later ones get
// kind 2, and the second byte appears from build 2010.2.2 on, so 2010.2.1 is the last tested
// version without it. A wrong length here would make the client misread the stream.
TEST_P(ChangeEnumTest, ClientVersionsDecideTheTrailingBytes) {
  SetPolicies({{12, true}});
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint8_t Build;
    Bytes Tail;
  };
  for (const TCase& c : {TCase{2004, 4, 0, {0}}, TCase{2005, 1, 0, {2}}, TCase{2010, 2, 1, {2}},
                         TCase{2010, 2, 2, {2, 0}}}) {
    SCOPED_TRACE(::testing::Message() << c.Major << "." << int(c.Minor) << "." << int(c.Build));
    CChangeEnum* list = NewList(c.Major, c.Minor, c.Build);
    list->SendStreamChanges(Stream("Trunk").ID, 1, 0, 0, "");
    const auto frames = Output();
    // The start, the single entry that the maximum of 1 allows, and the end.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(ReadEntry(frames[1]).Tail, c.Tail);
    delete list;
    Output();
  }
}

// Stream 0 turns the request into a search over the changes of all streams, which is why Dev's g
// heads the list here and is missing from Trunk's list.
TEST_P(ChangeEnumTest, SearchOverAllChangesMatchesThePattern) {
  SetPolicies({{12, true}});
  CChangeEnum* list = NewList();
  MergeIntoDev();
  // Gives "description kind" for the entries found and passes over the other messages. The lambda
  // returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
  auto search = [&](const std::string& text, std::uint32_t maximum) {
    EXPECT_TRUE(list->SendStreamChanges(0, maximum, 0, 0, text));
    std::vector<std::string> found;
    for (const auto& frame : Output())
      if (frame.Message == ChangeListMessage::kEntry)
        found.push_back(ReadEntry(frame).Description + " " +
                        std::to_string(ReadEntry(frame).Tail.at(0)));
    return found;
  };
  // Kind 0 and no links, even for g, which has some.
  EXPECT_EQ(search("s2", 0), (std::vector<std::string>{"s2 0"}));
  // An empty text finds every change, newest first; the maximum cuts the list.
  const std::vector<std::string> all = search("", 0);
  // The count includes the changes that created the streams, not just the six that the history
  // text writes out.
  EXPECT_EQ(all.size(), m_model.GetChanges().size());
  EXPECT_EQ(search("", 2), (std::vector<std::string>{"g 0", "m5 0"}));
}

// The number is tried first, then the id, then the text. The result tells whether something was
// asked for and not whether it was found: an unknown name gives true with an empty list, and a
// request with nothing in it gives false.
TEST_P(ChangeEnumTest, ChangeByNumberIdOrName) {
  SetPolicies({{12, true}});
  const VDB::TChangeRecord& m2 = Change("m2");
  CChangeEnum* list = NewList();
  struct TCase {
    const char* Name;
    std::uint32_t Number;
    std::uint32_t Id;
    std::string Text;
    bool Result;
    std::vector<std::string> Listing;
  };
  // A change looked up this way is sent with kind 0, unlike the 2 of an unfiltered stream list.
  // The second 0 is the merge flag that a 2011.1 client gets.
  const std::string entry = "1 " + m2.ChangeID + " 0 0";
  const std::vector<TCase> cases = {
      {"number", m2.RefNo, 0, "", true, {"0", entry, "2"}},
      {"unknown number, then the id", 999, m2.ID, "", true, {"0", entry, "2"}},
      {"name", 0, 0, m2.ChangeID, true, {"0", entry, "2"}},
      {"unknown name", 0, 0, "nothing", true, {"0", "2"}},
      {"nothing asked", 0, 0, "", false, {"0", "2"}},
  };
  // All cases run on one target, which shows that a lookup that found nothing leaves no trace in
  // the next one.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(list->SendChangeByNumber(c.Number, c.Id, c.Text), c.Result);
    EXPECT_EQ(Listing(), c.Listing);
  }
}

// Four workspace changes are stored, and each list has to pick out exactly one: the open review,
// the plain shelveset or the current changeset. The accepted review appears in none of them.
TEST_P(ChangeEnumTest, WorkspaceChangeLists) {
  SetPolicies({{12, true}});
  VDB::TClientIdentityRecord identity;
  identity.Identity = VCM::TIdentity::Generate();
  identity.HostName = "h";
  identity.UserName = "u";
  // Added before the changes because Add fills in identity.ID, which the reviews then store as
  // their client id.
  Add(m_repository->GetClientIdentityTable(), identity);
  const std::uint32_t trunk = Stream("Trunk").ID;
  // Flag 0x1 makes a shelved change and 0x2 a current one. A review state of 0 or more turns a
  // shelved change into a review and also stores its client and mapping ids; a negative one leaves
  // all three unset.
  auto wsChange = [&](const std::string& name, std::uint32_t flags, int review) {
    VDB::TWSChangeRecord record;
    record.StreamID = trunk;
    record.Client = identity.Identity;
    record.Change = name;
    record.Description = name;
    record.SetFlags(flags);
    if (review >= 0) {
      record.SetReviewState(static_cast<std::uint32_t>(review));
      record.SetClientID(identity.ID);
      record.SetMappingID(9);
    }
    Add(m_repository->GetWSChangeTable(), record);
    // Add has set the ID on the record by now; the test needs it to find the review again.
    return record.ID;
  };
  const std::uint32_t review = wsChange("r", 0x1, 0);
  wsChange("accepted", 0x1, 1);
  wsChange("shelf", 0x1, -1);
  wsChange("current", 0x2, -1);
  CChangeEnum* list = NewList();

  EXPECT_TRUE(list->SendReviews(trunk, 0));
  auto frames = Output();
  ASSERT_EQ(frames.size(), 3u);
  TEntry entry = ReadEntry(frames[1]);
  EXPECT_EQ(entry.Id, review);
  // A review is named by its record ID and not by its stored name "r"; that name does not reach
  // the entry's name.
  EXPECT_EQ(entry.Name, "review/" + std::to_string(review));
  EXPECT_EQ(entry.ClientId, identity.ID);
  EXPECT_EQ(entry.Number, 0u);
  EXPECT_EQ(entry.Mapping, 9u);
  // Put together as user@host from the identity row.
  EXPECT_EQ(entry.Client, "u@h");
  EXPECT_EQ(entry.Tail, (Bytes{0, 0}));

  // Trunk's shelveset is listed although both arguments are 0, whereas the current changes below
  // give an empty list for stream 0.
  list->SendShelvesets(0, 0);
  // A shelveset entry ends with three bytes, while the review entry above ends with two.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"0", "1 shelf 0 0 0", "2"}));
  list->SendCurrentChanges(trunk, 0);
  frames = Output();
  ASSERT_EQ(frames.size(), 3u);
  entry = ReadEntry(frames[1]);
  EXPECT_EQ(entry.Name, "current");
  // This record never had its client id set, as wsChange does that for reviews alone. The id is
  // found through the stored identity, which therefore has to match a row of the identity table.
  EXPECT_EQ(entry.ClientId, identity.ID);
  EXPECT_EQ(entry.Client, "u@h");
  // Stream 0 names no stream of a current changeset.
  list->SendCurrentChanges(0, 0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"0", "2"}));
}

// Sent as a request and not called directly, so that the reply is covered too: message 0x8001 with
// a single result byte, here 4 for the refusal. Changing a description has its own policy, 15,
// apart from the 12 that guards reading.
TEST_P(ChangeEnumTest, DescriptionUpdateNeedsTheChangesetAdministrationPolicy) {
  SetPolicies({{15, false}});
  CChangeEnum* list = NewList();
  const VDB::TChangeRecord& m2 = Change("m2");
  Request(ChangeListRequest::kUpdateDescription, Cat({U32(m2.RefNo), U16(1), {'x'}}),
          list->GetTargetId());
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(list->GetTargetId(), 0x8001, {4}));
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to update changeset description. You user does not have the 'Changeset "
            "Administrator' policy enabled.");
}

TEST_P(ChangeEnumTest, DescriptionUpdate) {
  SetPolicies({{15, true}});
  CChangeEnum* list = NewList();
  const VDB::TChangeRecord& m2 = Change("m2");
  // The body is the change number, a 16-bit length and then the text without a terminator. With no
  // reply frame the lambda answers empty bytes, so the comparison fails cleanly and nothing
  // indexes an empty vector.
  auto update = [&](std::uint32_t number, const std::string& text) {
    Bytes body = Cat({U32(number), U16(static_cast<std::uint32_t>(text.size()))});
    body.insert(body.end(), text.begin(), text.end());
    Request(ChangeListRequest::kUpdateDescription, body, list->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Bytes{} : frames[0].Body();
  };
  // Result 1 stands for a failed update and 0 for a done one. The unknown number is tried first,
  // while no other event exists that could blur the count.
  EXPECT_EQ(update(999, "new"), Bytes{1});
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to update changeset description. Unable to find the record for changeset "
            "with ID 999.");

  EXPECT_EQ(update(m2.RefNo, "new"), Bytes{0});
  // Reads the row back from the table, since the model's m2 still holds the old description. The
  // ID alone is enough to find it under key 0; GetEqual fills in the rest.
  VDB::TChangeRecord stored;
  stored.ID = m2.ID;
  VDB::CIterator byId(m_repository->GetChangeTable(), 0);
  ASSERT_TRUE(byId.GetEqual(stored));
  EXPECT_EQ(stored.Description, "new");
}

// An error thrown by the database must not leave UpdateDescription: it is caught there, turned
// into result 1 and reported with the error's own text. Because the two back ends fail in
// different ways, the expected text is chosen by the test parameter.
TEST_P(ChangeEnumTest, AFailedDescriptionUpdateIsReportedAsSuch) {
  SetPolicies({{15, true}});
  CChangeEnum* list = NewList();
  const VDB::TChangeRecord& m2 = Change("m2");
  // The write fails inside the update: the native engine refuses a text that is not UTF-8,
  // SQLite a change row refused by a trigger.
  std::string failure = "Message buffer encoding error detected";
  if (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite) {
    // The trigger is created on the raw SQLite handle because it is no part of the normal schema.
    // It refuses any update of the table, whatever the text, and SQLite reports RAISE(ABORT) as a
    // constraint error, which explains the wording expected below.
    sqlite3* handle =
        dynamic_cast<VDB::CDatabaseSQLite&>(*m_repository->GetDatabase()).GetHandle(nullptr);
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TRIGGER refuse BEFORE UPDATE ON change "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    failure = "Database error: Table:[change] Error: Constraint violation (duplicate key?)";
  }
  // The byte 0xFF can never occur in valid UTF-8, so the native engine cannot encode the text.
  // This is a direct call, so the result comes back as a value and not as a reply frame.
  EXPECT_EQ(list->UpdateDescription(m2.RefNo, "\xFF"), 1);
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text, "Handled exception updating changeset description with ID " +
                                  std::to_string(m2.RefNo) + " (" + failure + ").");
}

TEST_P(ChangeEnumTest, CloseDeletesTheTarget) {
  CChangeEnum* list = NewList();
  // Copied before the close request, as the target no longer exists afterwards and the expected
  // frames still need its id.
  const std::uint16_t id = list->GetTargetId();
  Request(ChangeListRequest::kNothing, {}, id);
  Request(ChangeListRequest::kClose, {}, id);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 2u);
  // The first request gets an empty reply on the target itself. The close gets no such reply but
  // an announcement on target 0, message 7 with the id, the counterpart of message 6 at creation.
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(id, 0x8000));
  EXPECT_EQ(frames[1].Bytes, ExpectedFrame(0, 7, U16(id)));
}

// Runs the tests above once for each back end that the macro names. A TEST_P without such an
// instantiation would not run at all, so a new fixture needs its own line.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ChangeEnumTest);

// ---- the change item and file revision targets ----

// An item entry as the client reads it.
struct TItem {
  std::uint32_t Id = 0;
  std::string Name;
  std::uint32_t Item = 0;
  std::uint16_t Type = 0;
  std::uint32_t File = 0;
  std::uint32_t A = 0;
  std::uint32_t B = 0;
  wxDateTime Time;
  std::uint8_t Flag = 0;
  std::uint32_t LockFlags = 0;
};

// Works like ReadEntry, but reads to the last field, as the item entry is taken to have the same
// layout for these tests. Fields that no test looks at are read and dropped to keep the position
// right.
TItem ReadItem(const KORVAN::Test::TFrame& frame) {
  VCM::CBuffer body = frame.AsBuffer();
  TItem item;
  item.Id = body.ReadUInt32();
  item.Name = body.ReadString();
  item.Item = body.ReadUInt32();
  item.Type = body.ReadUInt16();
  body.ReadUInt32();
  item.File = body.ReadUInt32();
  // Both paths go into the same variable because neither is checked. They vary in length, so they
  // have to be parsed and cannot be skipped by a fixed count.
  VCM::CFilePath path;
  body.ReadFilePath(path);
  body.ReadFilePath(path);
  body.ReadString();
  item.A = body.ReadUInt32();
  item.B = body.ReadUInt32();
  item.Time = VCM::ReadDateTimeFromBuffer(body);
  item.Flag = body.ReadUInt8();
  item.LockFlags = body.ReadUInt32();
  return item;
}

// Reuses the history and helpers of ChangeEnumTest. Its tests are not run a second time, since a
// TEST_P belongs to the fixture it names.
class ChangeItemEnumTest : public ChangeEnumTest {
 protected:
  // Collects the stored items of a change by walking index 1 with ChangeID as the prefix. The
  // filter has to be set before GetFirst, which overwrites the record that served as the key.
  std::vector<VDB::TChangeItemRecord> Items(const std::string& description) {
    std::vector<VDB::TChangeItemRecord> found;
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0);
    VDB::TChangeItemRecord item;
    item.ChangeID = Change(description).ID;
    items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
    for (bool more = items.GetFirst(item); more; more = items.GetNext(item)) found.push_back(item);
    return found;
  }
  // The message ids of the frames.
  std::vector<std::uint16_t> Messages(const std::vector<KORVAN::Test::TFrame>& frames) {
    std::vector<std::uint16_t> ids;
    for (const auto& frame : frames) ids.push_back(frame.Message);
    return ids;
  }
  // A workspace change of Trunk with items of the given LockFlags (numbered from 1).
  VDB::TWSChangeRecord WSChange(int review, const std::vector<std::uint32_t>& lockFlags) {
    VDB::TWSChangeRecord change;
    change.StreamID = Stream("Trunk").ID;
    change.Change = "shelf";
    // A fixed time, so that a listed item can be compared exactly with its change.
    change.Timestamp = VCM::MakeDateTime(1700000000);
    // A negative review value leaves the state unset, as in the workspace list test above.
    if (review >= 0) change.SetReviewState(static_cast<std::uint32_t>(review));
    Add(m_repository->GetWSChangeTable(), change);
    std::uint32_t number = 1;
    for (std::uint32_t flags : lockFlags) {
      VDB::TWSChangeItemRecord item;
      // The change was added first because its ID, set by Add, is what ties the items to it.
      item.WSChange = change.ID;
      item.Item = number++;
      item.LockFlags = flags;
      item.IntegratedRev = 5;
      item.LatestIntegratedRev = 6;
      Add(m_repository->GetWSChangeItemTable(), item);
    }
    return change;
  }
};

// Items of a submitted change come without a start message: just the entries and the end, hence
// the stored count plus one. For an unknown change not even the end is sent, and false is the sole
// sign.
TEST_P(ChangeItemEnumTest, SubmittedChangeItems) {
  Output();
  auto* list = new CChangeItemEnum(m_connection.get(), *m_view);
  auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(list->GetTargetId()), {8}})));

  // An unknown change sends nothing at all.
  EXPECT_FALSE(list->SendChangeItems("Alpha/999", 0));
  EXPECT_TRUE(Output().empty());

  const VDB::TChangeRecord& s2 = Change("s2");
  const std::vector<VDB::TChangeItemRecord> stored = Items("s2");
  // At least two, for s/1 and s/2; the change may hold further items, so the loop compares with
  // what is stored and not with a fixed number.
  ASSERT_GE(stored.size(), 2u);
  EXPECT_TRUE(list->SendChangeItems(s2.ChangeID, 0));
  frames = Output();
  ASSERT_EQ(frames.size(), stored.size() + 1);
  EXPECT_EQ(frames.back().Message, 2);
  // Guards the loop: if no item had type 0 or 1, the checks on the revision time would be passed
  // over without anyone noticing.
  bool sawFile = false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const TItem item = ReadItem(frames[i]);
    EXPECT_EQ(item.Id, s2.ID);
    EXPECT_EQ(item.Name, s2.ChangeID);
    EXPECT_EQ(item.Item, stored[i].Item);
    EXPECT_EQ(item.Type, stored[i].Type);
    EXPECT_EQ(item.B, stored[i].GetUIntProp2());
    if (stored[i].Type <= 1) {
      // The time of the revision the item made: the change's own time.
      sawFile = true;
      EXPECT_TRUE(item.Time.IsValid());
      EXPECT_EQ(item.Time, s2.Timestamp);
    } else {
      EXPECT_FALSE(item.Time.IsValid());
    }
  }
  EXPECT_TRUE(sawFile);

  // The maximum counts the items; the end message is sent on top of it.
  EXPECT_TRUE(list->SendChangeItems(s2.ChangeID, 1));
  EXPECT_EQ(Messages(Output()), (std::vector<std::uint16_t>{1, 2}));
}

// An item of type 2 has no file revision to take a time from. The entry still keeps the room for
// the date, filled with zeros, so the fields behind it stay where the client expects them.
TEST_P(ChangeItemEnumTest, AFolderItemCarriesSevenZeroTimeWords) {
  VDB::TChangeItemRecord folder;
  folder.ChangeID = Change("m1").ID;
  // Far above the numbers of m1's own items, so the folder comes last among the entries, right
  // before the end message; that is why the test takes the frame at size - 2.
  folder.Item = 50;
  folder.Type = 2;
  Add(m_repository->GetChangeItemTable(), folder);
  auto* list = new CChangeItemEnum(m_connection.get(), *m_view);
  Output();
  EXPECT_TRUE(list->SendChangeItems(Change("m1").ChangeID, 0));
  const auto frames = Output();
  ASSERT_GE(frames.size(), 2u);
  const KORVAN::Test::TFrame& last = frames[frames.size() - 2];
  ASSERT_EQ(ReadItem(last).Item, 50u);
  // The entry ends with 14 bytes of time, 1 flag byte and 4 bytes of LockFlags, 19 in all. Leaving
  // out the last 5 gives the 14 time bytes, which are checked raw because an invalid date would
  // not prove that they are zero.
  const Bytes body = last.Body();
  // Time, flag byte and LockFlags end the entry.
  EXPECT_EQ(Bytes(body.end() - 19, body.end() - 5), Bytes(14, 0));
}

// One workspace change serves all three kinds of item list, as they find it by its ID. They differ
// in which items they take, in the name and fields they send and in how they treat a change that
// does not exist.
TEST_P(ChangeItemEnumTest, WorkspaceChangeItemLists) {
  const VDB::TWSChangeRecord review = WSChange(0, {0x10, 0x20, 0x30, 0, 0x10});
  auto* list = new CChangeItemEnum(m_connection.get(), *m_view);
  Output();

  // For a missing review nothing is sent and the result is false, unlike the other two lists,
  // which send an empty list between start and end.
  EXPECT_FALSE(list->SendReviewItems(review.ID + 100, 0));
  EXPECT_TRUE(Output().empty());
  // The maximum of 2 cuts the five items, and there is no start message.
  EXPECT_TRUE(list->SendReviewItems(review.ID, 2));
  auto frames = Output();
  ASSERT_EQ(Messages(frames), (std::vector<std::uint16_t>{1, 1, 2}));
  TItem item = ReadItem(frames[0]);
  EXPECT_EQ(item.Name, "review/" + std::to_string(review.ID));
  EXPECT_EQ(item.A, 5u);
  EXPECT_EQ(item.B, 6u);
  // The first item is stored with 0x10, yet a review entry sends 0 here; the other two lists send
  // the flags.
  EXPECT_EQ(item.LockFlags, 0u);

  struct TCase {
    const char* Name;
    std::function<void()> Run;
    std::vector<std::uint32_t> Items;
    std::uint32_t A;
  };
  // Bit 0x10 puts an item in the shelveset and 0x20 in the current changeset. Of the flags 0x10,
  // 0x20, 0x30, 0 and 0x10, items 1, 3 and 5 have the first bit, 2 and 3 the second, and 4
  // neither. Item 3 is in both lists. A maximum of 2 keeps items 1 and 3.
  const std::vector<TCase> cases = {
      {"shelveset", [&] { list->SendShelvesetItems(review.ID, 0); }, {1, 3, 5}, 5},
      {"current changeset", [&] { list->SendCurrentChangeItems(review.ID, 0); }, {2, 3}, 0},
      {"shelveset, at most 2", [&] { list->SendShelvesetItems(review.ID, 2); }, {1, 3}, 5},
      {"missing", [&] { list->SendShelvesetItems(review.ID + 100, 0); }, {}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Run();
    frames = Output();
    // The listed items plus the start and the end message, which come for the missing change as
    // well.
    ASSERT_EQ(frames.size(), c.Items.size() + 2);
    EXPECT_EQ(frames.front().Message, 0);
    EXPECT_EQ(frames.back().Message, 2);
    for (std::size_t i = 0; i < c.Items.size(); ++i) {
      item = ReadItem(frames[i + 1]);
      EXPECT_EQ(item.Item, c.Items[i]);
      // Here the entry has the stored name, not the "review/" form, even though the change is a
      // review.
      EXPECT_EQ(item.Name, "shelf");
      EXPECT_EQ(item.A, c.A);
      EXPECT_EQ(item.B, 0u);
      // These items have not made a revision yet, so the time sent is that of the workspace
      // change.
      EXPECT_EQ(item.Time, review.Timestamp);
      EXPECT_NE(item.LockFlags, 0u);
    }
  }
}

TEST_P(ChangeItemEnumTest, FileRevisionsAsAStreamSeesThem) {
  // The item by which m2 added file b. Its FileID is used throughout, and the item itself is
  // changed and removed further down.
  const VDB::TChangeItemRecord added = Items("m2").at(0);
  ASSERT_EQ(added.Type, 0);
  Output();
  auto* list = new CFileRevnEnum(m_connection.get(), *m_view);
  auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(list->GetTargetId()), {9}})));

  struct TRevision {
    std::string Change;
    std::uint32_t Revision;
    std::uint16_t ItemType;
  };
  // Lists the revisions of b as the given stream sees them and reads the frames between the start
  // and the end. Date, strings and integrations are parsed just to reach the item type behind
  // them.
  auto revisions = [&](const std::string& stream, bool details) {
    list->SendFileRevisions(Stream(stream).ID, added.FileID, details);
    std::vector<TRevision> found;
    const auto all = Output();
    EXPECT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().Message, 0);
    EXPECT_EQ(all.back().Message, 2);
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
      VCM::CBuffer body = all[i].AsBuffer();
      TRevision revision;
      revision.Change = body.ReadString();
      revision.Revision = body.ReadUInt32();
      static_cast<void>(VCM::ReadDateTimeFromBuffer(body));
      body.ReadString();
      CArray<VCM::TIntegration> integrations;
      body.ReadIntegrations(integrations);
      body.ReadString();
      revision.ItemType = body.ReadUInt16();
      found.push_back(revision);
    }
    return found;
  };
  // The assertion on the size leaves this lambda alone, which is enough to keep the loop within
  // both vectors.
  auto expect = [](const std::vector<TRevision>& found, const std::vector<TRevision>& wanted) {
    ASSERT_EQ(found.size(), wanted.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].Change, wanted[i].Change);
      EXPECT_EQ(found[i].Revision, wanted[i].Revision);
      EXPECT_EQ(found[i].ItemType, wanted[i].ItemType);
    }
  };
  // Without details the type is sent as 1 whatever the item holds; with details it is the stored
  // type, 0 for an added file. The lines below repeat this with type 4 and with no item at all.
  expect(revisions("Trunk", false), {{Name("m2"), 1, 1}});
  expect(revisions("Trunk", true), {{Name("m2"), 1, 0}});
  // With details the entry carries the item's own type.
  VDB::TChangeItemRecord edited = added;
  edited.Type = 4;
  Remove(m_repository->GetChangeItemTable(), added);
  Add(m_repository->GetChangeItemTable(), edited);
  expect(revisions("Trunk", true), {{Name("m2"), 1, 4}});
  // Never changed in Dev: one entry, revision 1, named by the change that created Dev.
  expect(revisions("Dev", false), {{Name("Created stream Dev"), 1, 1}});

  // A missing change item gives type 0 with details.
  Remove(m_repository->GetChangeItemTable(), edited);
  // The revision is still listed after its change item is gone, so the list does not depend on
  // that table; the item just supplies the type.
  expect(revisions("Trunk", true), {{Name("m2"), 1, 0}});
  expect(revisions("Trunk", false), {{Name("m2"), 1, 1}});
  // An unknown file lists nothing.
  list->SendFileRevisions(Stream("Trunk").ID, 999999, false);
  EXPECT_EQ(Messages(Output()), (std::vector<std::uint16_t>{0, 2}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ChangeItemEnumTest);

// ---- the folder listing target ----

class FileEnumTest : public ChangeItemEnumTest {
 protected:
  // The folder list announces itself with type 0 and, unlike the change list, with a single frame.
  CFileEnum* NewFileList(std::uint16_t major = 2011, std::uint8_t minor = 1) {
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    auto* list = new CFileEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(list->GetTargetId()), {0}})));
    }
    return list;
  }
  // The file of the first item of a change: b for m2, and d for m5, which adds d before it touches
  // a and c. A change without items makes at() throw.
  std::uint32_t FileId(const std::string& description) { return Items(description).at(0).FileID; }

  // One line per message: its id, and for entries the name with the fields that matter.
  std::vector<std::string> Listing(CFileEnum& list, const std::string& stream, bool foldersOnly,
                                   bool includeDeleted) {
    // An empty stream name stands for a stream that does not exist, sent as id 999. This overload
    // also hides the Listing without arguments of ChangeEnumTest for this fixture and those
    // derived from it.
    list.SendFolderListing(Path(""), stream.empty() ? 999 : Stream(stream).ID, foldersOnly,
                           includeDeleted);
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer body = frame.AsBuffer();
      std::string line = std::to_string(frame.Message);
      switch (frame.Message) {
        // A folder: an id, the name, a count and two 32-bit numbers for each counted element.
        case 2: {
          body.ReadUInt32();
          line += " " + body.ReadString();
          const std::uint32_t count = body.ReadUInt32();
          line += " n" + std::to_string(count);
          for (std::uint32_t i = 0; i < 2 * count; ++i) body.ReadUInt32();
          // The shared byte is sent to clients from 2008.3 on, so it is read only if something is
          // left of the body. This lets one parser serve both client versions tested.
          if (body.GetReadPosition() < body.GetLength())
            line += " shared" + std::to_string(body.ReadUInt8());
          break;
        }
        // A file: after the name come two revision numbers, the date, the flags and the lock
        // holder, giving lines such as "3 a r2/2 f0 ''".
        case 3: {
          body.ReadUInt32();
          line += " " + body.ReadString();
          line += " r" + std::to_string(body.ReadUInt32());
          line += "/" + std::to_string(body.ReadUInt32());
          static_cast<void>(VCM::ReadDateTimeFromBuffer(body));
          line += " f" + std::to_string(body.ReadUInt16());
          line += " '" + body.ReadString() + "'";
          break;
        }
        case 7:
        case 8:
          body.ReadUInt32();
          line += " " + body.ReadString();
          break;
        default: break;
      }
      lines.push_back(line);
    }
    return lines;
  }
};

TEST_P(FileEnumTest, FolderListings) {
  // Paths in the listing are those directly in the root, so s/1 and s/2 show up as the one folder
  // s.
  CFileEnum* list = NewFileList();
  using Lines = std::vector<std::string>;
  // Trunk's own files: a at its second revision; c is deleted.
  EXPECT_EQ(Listing(*list, "Trunk", false, false),
            (Lines{"0", "1", "2 s n0 shared0", "3 a r2/2 f0 ''", "3 b r1/1 f0 ''", "3 d r1/1 f0 ''",
                   "4"}));
  // Sending the whole listing does not free the target. It stays busy until the client's release
  // request below, which gets no reply.
  EXPECT_TRUE(list->IsBusy());
  EXPECT_EQ(Listing(*list, "Trunk", false, true),
            (Lines{"0", "1", "2 s n0 shared0", "3 a r2/2 f0 ''", "3 b r1/1 f0 ''", "3 d r1/1 f0 ''",
                   "8 c", "4"}));
  // Asking for folders alone drops the files and also the deleted c, even though deleted entries
  // were asked for.
  EXPECT_EQ(Listing(*list, "Trunk", true, true), (Lines{"0", "1", "2 s n0 shared0", "4"}));
  // Dev inherits a and b from Trunk's branch point: revision 1, twice.
  EXPECT_EQ(Listing(*list, "Dev", false, false),
            (Lines{"0", "1", "3 a r1/1 f0 ''", "3 b r1/1 f0 ''", "3 g r1/1 f0 ''", "4"}));
  // For an unknown stream, message 6 takes the place of the whole listing, and no end message
  // follows.
  EXPECT_EQ(Listing(*list, "", false, false), (Lines{"0", "6"}));
  Request(FileListRequest::kRelease, {}, list->GetTargetId());
  EXPECT_FALSE(list->IsBusy());
  EXPECT_TRUE(Output().empty());
}

TEST_P(FileEnumTest, EntriesWhoseOwnRecordWithholdsReadAreLeftOut) {
  const std::uint32_t user = m_connection->GetUserContext().GetRecord().ID;
  VDB::TFilePermissionsRecord denied;
  denied.StreamID = Stream("Trunk").ID;
  denied.FileID = FileId("m2");  // b
  // Users and permissions are parallel lists: the entry at an index of the one belongs to the same
  // index of the other, so both have to grow together.
  denied.AccessUsers.Add(user);
  denied.AccessPermissions.Add(0x1);
  Add(m_repository->GetFilePermissionsTable(), denied);
  VDB::TFilePermissionsRecord granted = denied;
  granted.FileID = FileId("m5");  // d
  // Shows that a record of its own does not hide a file by itself: with 0x3 the user still sees d,
  // while 0x1 leaves out b.
  granted.AccessPermissions[0] = 0x3;
  Add(m_repository->GetFilePermissionsTable(), granted);
  CFileEnum* list = NewFileList(2008, 2);
  using Lines = std::vector<std::string>;
  // A client before 2008.3 gets no shared-folder byte.
  EXPECT_EQ(Listing(*list, "Trunk", false, false),
            (Lines{"0", "1", "2 s n0", "3 a r2/2 f0 ''", "3 d r1/1 f0 ''", "4"}));
}

TEST_P(FileEnumTest, LockHoldersAndUnlock) {
  VDB::TClientIdentityRecord identity;
  identity.Identity = VCM::TIdentity::Generate();
  identity.HostName = "h";
  identity.UserName = "u";
  Add(m_repository->GetClientIdentityTable(), identity);
  VDB::TWSChangeRecord current;
  current.StreamID = Stream("Trunk").ID;
  current.Client = identity.Identity;
  current.Change = "u@h";
  current.SetFlags(VDB::kWSChangeCurrent);
  Add(m_repository->GetWSChangeTable(), current);
  VDB::TWSChangeItemRecord item;
  item.WSChange = current.ID;
  item.Item = 1;
  item.Stream = Stream("Trunk").ID;
  item.File = FileId("m2");  // b
  item.LockFlags = VDB::kItemLocked | VDB::kItemCurrent;
  Add(m_repository->GetWSChangeItemTable(), item);

  SetPolicies({{39, false}});
  // Policy 39 is off here, which must not affect the listing: the lock and its holder are visible
  // to a user who may not remove it.
  CFileEnum* list = NewFileList();
  const std::vector<std::string> lines = Listing(*list, "Trunk", false, false);
  // The lines are the two opening messages, folder s, the files a, b and d, and the end, so b is
  // at index 4. The test must stop here on another count, as the next line uses that index.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "3 b r1/1 f2 'u@h'");

  // Without the lock administration policy: 1, and the lock stays.
  Request(FileListRequest::kUnlockFile, Cat({U32(Stream("Trunk").ID), U32(item.File)}),
          list->GetTargetId());
  auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // Result 1 for the refusal, where the refused description update answers 4.
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(list->GetTargetId(), 0x8001, {1}));
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Text,
            "Failed to unlock file. The user does not have the lock administration policy "
            "enabled.");
  // Listing again proves that the refused request changed nothing in the table.
  EXPECT_EQ(Listing(*list, "Trunk", false, false)[4], "3 b r1/1 f2 'u@h'");
}

TEST_P(FileEnumTest, UnlockRemovesTheLocks) {
  VDB::TWSChangeRecord current;
  current.StreamID = Stream("Trunk").ID;
  current.Change = "c";
  current.SetFlags(VDB::kWSChangeCurrent);
  Add(m_repository->GetWSChangeTable(), current);
  VDB::TWSChangeItemRecord item;
  item.WSChange = current.ID;
  item.Item = 1;
  item.Stream = Stream("Trunk").ID;
  item.File = FileId("m2");
  item.LockFlags = VDB::kItemLocked | VDB::kItemCurrent;
  Add(m_repository->GetWSChangeItemTable(), item);
  SetPolicies({{39, true}});
  CFileEnum* list = NewFileList();
  // With the policy on, the direct call returns 0, and the listing that follows shows flags 0 and
  // an empty holder for b.
  EXPECT_EQ(list->UnlockFile(Stream("Trunk").ID, item.File), 0);
  EXPECT_EQ(Listing(*list, "Trunk", false, false)[4], "3 b r1/1 f0 ''");
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(FileEnumTest);

// ---- the view's list requests ----

class ReposViewListsTest : public FileEnumTest {
 protected:
  using Handler = void (CReposView::*)(VCM::CBuffer&, VCM::CBuffer&);
  // Runs a handler of the view on a request the callback fills; answers the reply's body.
  Bytes Handle(Handler handler, const std::function<void(VCM::CBuffer&)>& fill) {
    // The handler is called directly and its reply is never sent, so a following Output holds just
    // the frames that the handler's targets and the view sent themselves.
    VCM::CBuffer request;
    fill(request);
    VCM::CBuffer reply;
    // Called on a reference, not as (m_view->*handler): g++ 12's dynamic type check of a call
    // through a member pointer reached through `this` reads a register it never set.
    CReposView& view = *m_view;
    (view.*handler)(request, reply);
    // The reply buffer begins with eight bytes that are not part of the body; behind them comes
    // the result byte, which the tests compare first.
    return Bytes(reply.GetData() + 8, reply.GetData() + reply.GetLength());
  }
  void Hello(std::uint16_t major, std::uint8_t minor, std::uint8_t build = 0) {
    Request(7, HelloBody(major, minor, build, VCM::TIdentity()));
    Output();
  }
  // Request 15 for a stream with a maximum count (property 0).
  Bytes ChangeList(std::uint32_t stream, std::uint32_t maximum) {
    return Handle(&CReposView::OnChangeList, [&](VCM::CBuffer& request) {
      request.WriteUInt32(stream);
      // The maximum travels as property 0 with four bytes, not as a plain field behind the stream
      // id.
      VCM::CPropertyList properties;
      properties.AddProperty(0, U32(maximum).data(), 4);
      request.WritePropertyList(properties);
    });
  }
  static std::uint16_t TargetOf(const Bytes& reply) {
    // Behind the result byte the target id follows with its high byte first: {0, 0x12, 0x34} gives
    // 0x1234. A shorter reply, such as the single byte of a refusal, has no id and gives 0.
    return reply.size() < 3 ? 0 : static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
  }
};

// The request makes a new target and fills it at once, so the seven frames are the two of the
// creation, the start, three entries and the end. The reply holds 0 and the same id as the
// creation frame.
TEST_P(ReposViewListsTest, ChangeListRequest) {
  SetPolicies({{12, true}});
  Hello(2011, 1);
  const Bytes reply = ChangeList(Stream("Trunk").ID, 3);
  const std::uint16_t id = TargetOf(reply);
  EXPECT_EQ(reply, Cat({{0}, U16(id)}));
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 6, Cat({U16(id), {7}})));
  EXPECT_EQ(frames[1].Bytes, ExpectedFrame(id, 5, U16(m_view->GetTargetId())));
  EXPECT_EQ(frames[2].Bytes, ExpectedFrame(id, 0));
  for (int i : {3, 4, 5}) EXPECT_EQ(frames[i].Message, 1);
  EXPECT_EQ(ReadEntry(frames[3]).Description, "m5");
  EXPECT_EQ(frames[6].Bytes, ExpectedFrame(id, 2));
}

TEST_P(ReposViewListsTest, ChangeListRequestRefused) {
  SetPolicies({{12, false}});
  Hello(2011, 1);
  // The refusal is a lone result byte without a target id, yet the target was already made and has
  // sent its creation frames and an empty list, as the messages below show.
  EXPECT_EQ(ChangeList(Stream("Trunk").ID, 3), Bytes{4});
  std::vector<std::uint16_t> messages;
  for (const auto& frame : Output()) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{6, 5, 0, 2}));
  ASSERT_EQ(m_events.size(), 1u);
  EXPECT_EQ(m_events[0].Code, "W0091");
  EXPECT_EQ(m_events[0].Text,
            "Failed to read archived changesets.  The user does not have the 'Allow Viewing of "
            "Archived Changesets' policy enabled.");
}

// A 2008 client has one change list at a time, so its second request closes the first target
// before the new one is made. A 2010 client keeps both until it closes them.
TEST_P(ReposViewListsTest, OlderClientsHaveTheirChangeListTargetReplaced) {
  SetPolicies({{12, true}});
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "2008" : "2010");
    Hello(old ? 2008 : 2010, 1);
    const std::uint16_t first = TargetOf(ChangeList(Stream("Trunk").ID, 1));
    Output();
    const std::uint16_t second = TargetOf(ChangeList(Stream("Trunk").ID, 1));
    const auto frames = Output();
    ASSERT_FALSE(frames.empty());
    // The close has to be the very first frame of the second request, ahead of the creation of the
    // new target.
    const bool closed = frames[0].Bytes == ExpectedFrame(0, 7, U16(first));
    EXPECT_EQ(closed, old);
    EXPECT_NE(m_connection->FindTarget(second), nullptr);
    if (old) {
      // The replaced target is gone. Target ids come from the target's address, so the new
      // one may take the freed id again.
      if (second != first) {
        EXPECT_EQ(m_connection->FindTarget(first), nullptr);
      }
    } else {
      EXPECT_NE(second, first);
      EXPECT_NE(m_connection->FindTarget(first), nullptr);
    }
    // The first target is still open just for the newer client. For the older one its id may
    // already belong to the second target, and a close sent here could hit that one.
    if (!old) Request(ChangeListRequest::kClose, {}, first);
    Request(ChangeListRequest::kClose, {}, second);
    Output();
  }
}

TEST_P(ReposViewListsTest, AChangeListTargetTheClientClosedIsNotTouchedAgain) {
  SetPolicies({{12, true}});
  Hello(2008, 1);
  const std::uint16_t first = TargetOf(ChangeList(Stream("Trunk").ID, 1));
  // The client closes the target itself, behind the view's back. The second request of an old
  // client would normally begin by closing the first target, which is the case tried here.
  Request(ChangeListRequest::kClose, {}, first);
  Output();
  EXPECT_EQ(m_connection->FindTarget(first), nullptr);
  // The view still names the closed target; the next request neither uses nor deletes it.
  const std::uint16_t second = TargetOf(ChangeList(Stream("Trunk").ID, 1));
  const auto frames = Output();
  ASSERT_FALSE(frames.empty());
  // Creation comes first. A 7 in this place would mean that the view tried to close a target that
  // is already gone.
  EXPECT_EQ(frames[0].Message, 6);
  EXPECT_NE(m_connection->FindTarget(second), nullptr);
  // Nothing failed on the way.
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(ReposViewListsTest, ItemRevisionAndFolderRequests) {
  Hello(2011, 1);
  // 17 for an unknown change: {1, 0}, and no list frames.
  EXPECT_EQ(Handle(&CReposView::OnChangeItems,
                   [](VCM::CBuffer& request) {
                     request.WriteString("Alpha/999");
                     request.WritePropertyList(VCM::CPropertyList());
                   }),
            (Bytes{1, 0, 0}));
  auto frames = Output();
  // The item list target was made and announced even though the change is unknown; nothing was
  // sent on it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 6);

  // 18 and 19 share the view's one file revision target.
  const std::uint32_t file = FileId("m2");
  // Asks by file id, the last field saying that no details are wanted; the request below asks for
  // the same file by its path.
  const Bytes byId = Handle(&CReposView::OnFileRevisions, [&](VCM::CBuffer& request) {
    request.WriteUInt32(Stream("Trunk").ID);
    request.WriteUInt32(file);
    request.WriteBool(false);
  });
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_EQ(byId[0], 0);
  const Bytes byPath = Handle(&CReposView::OnFileRevisionsByPath, [&](VCM::CBuffer& request) {
    request.WriteUInt32(Stream("Trunk").ID);
    request.WriteFilePath(Path("b"));
  });
  // Equal replies mean equal target ids, so the second request reused the target. The messages
  // confirm it: a single 6 and then two complete lists.
  EXPECT_EQ(byPath, byId);
  frames = Output();
  std::vector<std::uint16_t> messages;
  for (const auto& frame : frames) messages.push_back(frame.Message);
  EXPECT_EQ(messages, (std::vector<std::uint16_t>{6, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(Handle(&CReposView::OnFileRevisionsByPath,
                   [&](VCM::CBuffer& request) {
                     request.WriteUInt32(Stream("Trunk").ID);
                     request.WriteFilePath(Path("missing"));
                   }),
            Bytes{1});
  EXPECT_TRUE(ReportedEvents().empty());

  // 22 while the only file list target is busy makes a second one.
  auto folderList = [&] {
    // None of these calls releases the target it gets, so it stays busy until the explicit release
    // further down.
    return TargetOf(Handle(&CReposView::OnFolderList, [&](VCM::CBuffer& request) {
      request.WriteUInt32(Stream("Trunk").ID);
      request.WriteFilePath(Path(""));
      request.WriteUInt8(1);
    }));
  };
  const std::uint16_t first = folderList();
  const std::uint16_t second = folderList();
  EXPECT_NE(first, 0);
  EXPECT_NE(second, first);
  Request(FileListRequest::kRelease, {}, first);
  // After the release the first target is free again and is used in place of a third one.
  EXPECT_EQ(folderList(), first);
}

TEST_P(ReposViewListsTest, FileDataByPath) {
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint8_t Build;
    std::size_t FixedBytes;  // without the file type name
    bool Name;
  };
  // The header in front of the file data grew with the client version: 2 bytes, then 4 from
  // 2005.1.4, the file type name with its length by 2006.3, and one more byte by 2010.2.
  for (const TCase& c : {TCase{2005, 1, 3, 2, false}, TCase{2005, 1, 4, 4, false},
                         TCase{2006, 3, 0, 4, true}, TCase{2010, 2, 0, 5, true}}) {
    SCOPED_TRACE(::testing::Message() << c.Major << "." << int(c.Minor) << "." << int(c.Build));
    Hello(c.Major, c.Minor, c.Build);
    EXPECT_EQ(Handle(&CReposView::OnFileData,
                     [&](VCM::CBuffer& request) {
                       request.WriteUInt32(Stream("Trunk").ID);
                       request.WriteFilePath(Path("b"));
                       request.WriteUInt32(1);
                     }),
              Bytes{0});
    // The handler just answers 0 and leaves the data waiting; each Continue sends a part, until it
    // returns false. Without this loop the data frames checked below would be missing.
    while (m_view->Continue()) {
    }
    const auto frames = Output();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Target, m_view->GetTargetId());
    EXPECT_EQ(frames[0].Message, 0);
    const Bytes header = frames[0].Body();
    std::size_t size = c.FixedBytes;
    // The name's 16-bit length is at bytes 4 and 5, high byte first. For a 2006.3 client and a
    // name of 4 characters the header has 4 + 2 + 4 = 10 bytes.
    if (c.Name) size += 2 + (header.at(4) << 8 | header.at(5));
    EXPECT_EQ(header.size(), size);
    // The content of b is the single character "1", sent as a 16-bit length and the bytes.
    EXPECT_EQ(frames[1].Bytes, ExpectedFrame(m_view->GetTargetId(), 1, Cat({U16(1), {'1'}})));
    EXPECT_EQ(frames[2].Bytes, ExpectedFrame(m_view->GetTargetId(), 2));
  }
}

// The same kind of record that hides b from a folder listing also refuses its content when it is
// asked for by path.
TEST_P(ReposViewListsTest, FileDataNeedsTheReadRight) {
  VDB::TFilePermissionsRecord denied;
  denied.StreamID = Stream("Trunk").ID;
  denied.FileID = FileId("m2");  // b
  denied.AccessUsers.Add(m_connection->GetUserContext().GetRecord().ID);
  denied.AccessPermissions.Add(0x1);
  Add(m_repository->GetFilePermissionsTable(), denied);
  Hello(2011, 1);
  EXPECT_EQ(Handle(&CReposView::OnFileData,
                   [&](VCM::CBuffer& request) {
                     request.WriteUInt32(Stream("Trunk").ID);
                     request.WriteFilePath(Path("b"));
                     request.WriteUInt32(1);
                   }),
            Bytes{1});
  // The refusal must come before any data is queued; otherwise a later Continue would send the
  // file in spite of the result 1.
  EXPECT_FALSE(m_view->HasPendingData());
  EXPECT_TRUE(Output().empty());
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposViewListsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
