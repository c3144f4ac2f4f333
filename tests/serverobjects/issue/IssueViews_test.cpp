/*
 * Drives two server targets, one for issue views and one for the issue types allowed per stream,
 * with raw requests on a repository built for each test. Both fixtures write records straight into
 * the tables, create a target on the connection after a hello that gives the client version, then
 * send requests to that target's ID. Tests compare the decoded replies, the stored records and the
 * reported events. The creation frames must be read off before a request, because the helpers take
 * whatever Output returns as the reply to their own request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/issue/CIssuePermissionEnum.h"
#include "serverobjects/issue/CIssueViewEnum.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VSO::Test {
namespace {

using VDB::TIssueViewRecord;

constexpr std::uint32_t kViewsEveryRight = 0xFFFFFFFF;

// One record as the target writes it to a client.
struct TViewItem {
  std::uint32_t ID = 0;
  std::uint32_t Parent = 0;
  std::string Name;
  std::uint8_t ViewType = 0;
  std::vector<std::pair<std::uint32_t, std::string>> Conditions;
  std::uint32_t Rights = 0;
  int Flag = -1;  // -1: no flag byte
};

// Entries and access lists go straight into the tables; the rights checks under test happen in the
// requests sent to the target. A list is stored under a view's ID, and the one under ID 0 is the
// root list for views that find none on their way up.
class IssueViewsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(
        "user alice\nstream Main\nchange Main alice 2024-01-01T00:00:00Z v1\n  add a \"1\"\nend\n");
    m_user = m_connection->GetUserContext().GetRecord().ID;
  }

  // The target for a client of the version; its creation frames are read past.
  CIssueViewEnum* NewTarget(std::uint16_t major = 2011, std::uint8_t minor = 1) {
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    auto* target = new CIssueViewEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.at(0).Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {22}})));
    // Start with empty logs, so that m_events.at(0) is the first event the test's own requests
    // cause.
    m_recorder->Calls.clear();
    m_events.clear();
    return target;
  }

  // The ID returned is the one Add leaves in the record, which callers then use as Parent of
  // further entries. Parent 0 places an entry at the top.
  std::uint32_t AddView(std::uint32_t parent, const std::string& name, std::uint8_t type) {
    TIssueViewRecord record;
    record.Parent = parent;
    record.Name = name;
    record.ViewType = type;
    Add(m_repository->GetIssueViewTable(), record);
    return record.ID;
  }
  // Rewrites the stored link directly, so a test can build a loop that a modify request would
  // refuse. An unknown ID makes ASSERT_TRUE return from this helper before Update, but the calling
  // test goes on.
  void SetParent(std::uint32_t id, std::uint32_t parent) {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator views(m_repository->GetIssueViewTable(), 0, &transaction);
    TIssueViewRecord record;
    record.ID = id;
    ASSERT_TRUE(views.GetEqual(record, true));
    record.Parent = parent;
    views.Update(record);
    views.Close();
    transaction.Commit();
  }
  TIssueViewRecord Stored(std::uint32_t id) {
    VDB::CIterator views(m_repository->GetIssueViewTable(), 0);
    TIssueViewRecord record;
    record.ID = id;
    EXPECT_TRUE(views.GetEqual(record));
    return record;
  }
  // users[i] and bits[i] form one pair, so both vectors need the same length. It adds a record
  // without looking for an earlier one; use it for an ID that has no list yet.
  void SetList(std::uint32_t id, std::vector<std::uint32_t> users,
               std::vector<std::uint32_t> bits) {
    VDB::TIssueViewPermissionsRecord list;
    list.IssueViewID = id;
    for (std::uint32_t user : users) list.AccessUsers.Add(user);
    for (std::uint32_t right : bits) list.AccessPermissions.Add(right);
    Add(m_repository->GetIssueViewPermissionsTable(), list);
  }

  // Sends one request and answers the body of the reply that must follow.
  VCM::CBuffer Call(CIssueViewEnum* target, std::uint16_t code, const Bytes& body) {
    Request(code, body, target->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    // A reply carries the request's code with the top bit set: code 6 comes back as 0x8006.
    EXPECT_EQ(frames.back().Message, code | 0x8000);
    return frames.back().AsBuffer();
  }

  // Code 6: {status, inherited, pairs}.
  std::string AccessListOf(CIssueViewEnum* target, std::uint32_t id) {
    // The text holds the status, the inherited byte and then user:rights pairs. A successful
    // request that finds an inherited list with rights 2 for user 0 gives "0 1 0:2".
    VCM::CBuffer reply = Call(target, IssueViewRequest::kGetAccessList, U32(id));
    std::string text = std::to_string(reply.ReadUInt8());
    text += " " + std::to_string(reply.ReadUInt8());
    const std::uint16_t count = reply.ReadUInt16();
    for (std::uint16_t i = 0; i < count; ++i) {
      text += " " + std::to_string(reply.ReadUInt32());
      text += ":" + std::to_string(reply.ReadUInt32());
    }
    EXPECT_EQ(reply.GetReadPosition(), reply.GetLength());
    return text;
  }

  // Reads from the buffer's current position, so it serves both a bare item and an add reply whose
  // status byte has been taken. The flag argument must match the client version: false for a body
  // that has the byte leaves one byte unread, which the final check reports.
  static TViewItem ReadViewItem(VCM::CBuffer& body, bool flag) {
    TViewItem item;
    item.ID = body.ReadUInt32();
    item.Parent = body.ReadUInt32();
    item.Name = body.ReadString();
    item.ViewType = body.ReadUInt8();
    const std::uint8_t count = body.ReadUInt8();
    for (std::uint8_t i = 0; i < count; ++i) {
      // Read into a local first, since C++ does not fix the order in which function arguments are
      // evaluated and the text could otherwise be read before the type.
      const std::uint32_t type = body.ReadUInt32();
      item.Conditions.emplace_back(type, body.ReadString());
    }
    item.Rights = body.ReadUInt32();
    if (flag) item.Flag = body.ReadUInt8();
    EXPECT_EQ(body.GetReadPosition(), body.GetLength());
    return item;
  }

  // Runs a query: the items, and the closing message.
  std::vector<TViewItem> Query(CIssueViewEnum* target, bool flag, std::uint16_t& closing) {
    VCM::CBuffer criteria;
    criteria.WritePropertyList(VCM::CPropertyList());
    Request(EnumRequest::kQuery, BodyOf(criteria), target->GetTargetId());
    std::vector<TViewItem> items;
    const auto frames = Output();
    closing = frames.empty() ? 0xFFFF : frames.back().Message;
    // Written as i + 1 so that an empty vector ends the loop at once; size() - 1 would wrap to a
    // huge unsigned number.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Message, EnumMessage::kItem);
      VCM::CBuffer body = frames[i].AsBuffer();
      items.push_back(ReadViewItem(body, flag));
    }
    return items;
  }

  // A modify request that keeps the entry's name and type and sets its Parent.
  std::uint8_t Move(CIssueViewEnum* target, std::uint32_t id, std::uint32_t parent) {
    const TIssueViewRecord stored = Stored(id);
    VCM::CBuffer body;
    body.WriteUInt32(id);
    body.WriteUInt32(parent);
    body.WriteString(stored.Name);
    body.WriteUInt8(stored.ViewType);
    // No conditions, then the flag byte. That byte belongs only to clients from 2007.1, so Move
    // fits targets made with NewTarget's default version.
    body.WriteUInt8(0);
    body.WriteUInt8(0);
    return Call(target, EnumRequest::kModify, BodyOf(body)).ReadUInt8();
  }

  std::vector<std::uint32_t> ReportedRows() const { return RowsOf(ReportedEvents()); }

  std::uint32_t m_user = 0;
};

// An entry's own list wins; without one the search goes up the Parent links, and with no list
// anywhere every right is given. The steps build on each other: the query inherits the folder's
// list, gets its own, loses it again and then follows the folder's reduced one.
TEST_P(IssueViewsTest, FolderListAppliesToItsEntriesUntilOneHasItsOwn) {
  const std::uint32_t folder = AddView(0, "Team", 0);
  const std::uint32_t query = AddView(folder, "Open bugs", 1);
  CIssueViewEnum* target = NewTarget();

  // No list anywhere: every right, as if from the top.
  EXPECT_EQ(AccessListOf(target, query), "0 1 0:4294967295");
  EXPECT_EQ(Call(target, IssueViewRequest::kRootRights, {}).ReadUInt32(), kViewsEveryRight);

  // The user gets 2 + 4 + 32 = 38 and user 0 gets 2. Right 32 is what later lets the connection
  // change lists.
  SetList(folder, {m_user, 0}, {2 | 4 | 32, 2});
  const std::string folderList = "0 1 " + std::to_string(m_user) + ":38 0:2";
  EXPECT_EQ(AccessListOf(target, query), folderList);
  EXPECT_EQ(AccessListOf(target, folder), "0 0 " + std::to_string(m_user) + ":38 0:2");

  // Its own list: no longer inherited; the reply carries the rights it now gives.
  VCM::CBuffer reply = Call(target, IssueViewRequest::kSetAccessList,
                            Cat({U32(query), U16(1), U32(m_user), U32(0xFF)}));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(reply.ReadUInt32(), 0xFFu);
  EXPECT_EQ(AccessListOf(target, query), "0 0 " + std::to_string(m_user) + ":255");

  // Count 0 deletes it: the folder's list applies again.
  reply = Call(target, IssueViewRequest::kSetAccessList, Cat({U32(query), U16(0)}));
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(reply.ReadUInt32(), 38u);
  EXPECT_EQ(AccessListOf(target, query), folderList);

  // Once the folder's list withholds right 32, the entry's list cannot be changed.
  reply = Call(target, IssueViewRequest::kSetAccessList,
               Cat({U32(folder), U16(1), U32(m_user), U32(2)}));
  // This change still passes, because the folder's old value 38 includes 32. From here the value
  // is 2, and 2 & 32 is 0, so the next request is refused.
  EXPECT_EQ(reply.ReadUInt8(), 0);
  EXPECT_EQ(reply.ReadUInt32(), 2u);
  reply = Call(target, IssueViewRequest::kSetAccessList,
               Cat({U32(query), U16(1), U32(m_user), U32(0xFF)}));
  EXPECT_EQ(reply.ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(ReportedRows().back(), VSM::Event::W0277);
  EXPECT_EQ(m_events.back().Text, "Failed to update permissions for issue view with id '" +
                                      std::to_string(query) +
                                      "'.  The user does not have the necessary permissions.");
}

// Moving an entry under itself or one of its descendants would make a loop of its Parent links.
TEST_P(IssueViewsTest, MoveUnderItselfOrADescendantIsRefused) {
  const std::uint32_t top = AddView(0, "Top", 0);
  const std::uint32_t middle = AddView(top, "Middle", 0);
  const std::uint32_t query = AddView(middle, "Mine", 1);
  CIssueViewEnum* target = NewTarget();

  // The order matters, since the cases share the stored entries. The four refusals must leave the
  // chain Top, Middle, Mine intact; only then is Mine moved up to Top and Middle to the top level.
  const struct {
    std::uint32_t Entry;
    std::uint32_t NewParent;
    std::uint8_t Status;
  } cases[] = {
      {top, top, EnumStatus::kRefused},   {top, middle, EnumStatus::kRefused},
      {top, query, EnumStatus::kRefused}, {middle, query, EnumStatus::kRefused},
      {query, top, EnumStatus::kDone},    {middle, 0, EnumStatus::kDone},
  };
  for (const auto& move : cases) {
    SCOPED_TRACE(std::to_string(move.Entry) + " under " + std::to_string(move.NewParent));
    const std::uint32_t before = Stored(move.Entry).Parent;
    m_recorder->Calls.clear();
    m_events.clear();
    EXPECT_EQ(Move(target, move.Entry, move.NewParent), move.Status);
    if (move.Status == EnumStatus::kRefused) {
      EXPECT_EQ(Stored(move.Entry).Parent, before);
      // No list is stored here, so every right is held and the loop alone causes the refusal,
      // which is reported with the text for a missing add permission.
      EXPECT_EQ(ReportedRows(), std::vector<std::uint32_t>{VSM::Event::W0291});
      EXPECT_EQ(m_events.at(0).Text,
                "Failed to move issue view '" + Stored(move.Entry).Name +
                    "'.  The user does not have the add permission for the new parent folder.");
    } else {
      EXPECT_EQ(Stored(move.Entry).Parent, move.NewParent);
      EXPECT_TRUE(ReportedRows().empty());
    }
  }
}

// A loop of stored Parent links and a Parent that is gone both end at the list of ID 0.
TEST_P(IssueViewsTest, StoredLoopAndBrokenChainTakeTheRootList) {
  // First must exist before Second can name it, so the loop is closed afterwards through
  // SetParent; Move would be refused.
  const std::uint32_t first = AddView(0, "First", 0);
  const std::uint32_t second = AddView(first, "Second", 0);
  SetParent(first, second);
  const std::uint32_t gone = AddView(0, "Gone", 0);
  const std::uint32_t orphan = AddView(gone, "Orphan", 1);
  const std::uint32_t visible = AddView(0, "Visible", 1);
  SetList(0, {m_user}, {2 | 4});
  CIssueViewEnum* target = NewTarget();
  // The root list gives 2 + 4 = 6, which is not enough for a delete request, so the record is then
  // removed from the table directly.
  EXPECT_EQ(Call(target, EnumRequest::kDelete, U32(gone)).ReadUInt8(), EnumStatus::kRefused);
  Remove(m_repository->GetIssueViewTable(), Stored(gone));

  const std::string rootList = "0 1 " + std::to_string(m_user) + ":6";
  EXPECT_EQ(AccessListOf(target, first), rootList);
  EXPECT_EQ(AccessListOf(target, second), rootList);
  EXPECT_EQ(AccessListOf(target, orphan), rootList);

  std::uint16_t closing = 0;
  const std::vector<TViewItem> items = Query(target, true, closing);
  EXPECT_EQ(closing, EnumMessage::kComplete);
  std::vector<std::pair<std::string, std::uint32_t>> rights;
  for (const TViewItem& item : items) rights.emplace_back(item.Name, item.Rights);
  EXPECT_EQ(rights, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"First", 6}, {"Second", 6}, {"Orphan", 6}, {"Visible", 6}}));
  // The orphan may not be deleted: the root list withholds right 16.
  EXPECT_EQ(Call(target, EnumRequest::kDelete, U32(orphan)).ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(Stored(visible).Name, "Visible");
}

// The flag byte travels only with clients from 2007.1; the count of conditions is one byte.
TEST_P(IssueViewsTest, WireRecordsFollowTheClientVersion) {
  const struct {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool Flag;
  } clients[] = {{2007, 1, true}, {2006, 1, false}};
  for (const auto& client : clients) {
    SCOPED_TRACE(client.Major);
    CIssueViewEnum* target = NewTarget(client.Major, client.Minor);
    VCM::CBuffer body;
    body.WriteUInt32(0);
    body.WriteUInt32(0);
    body.WriteString("Bugs");
    body.WriteUInt8(1);
    body.WriteUInt8(2);
    body.WriteUInt32(4);
    body.WriteString("<State>Open</State>");
    body.WriteUInt32(9);
    body.WriteString("<User>7</User>");
    if (client.Flag) body.WriteUInt8(1);
    VCM::CBuffer reply = Call(target, EnumRequest::kAdd, BodyOf(body));
    EXPECT_EQ(reply.ReadUInt8(), EnumStatus::kDone);
    const TViewItem added = ReadViewItem(reply, client.Flag);
    EXPECT_NE(added.ID, 0u);
    EXPECT_EQ(added.Name, "Bugs");
    EXPECT_EQ(added.Conditions, (std::vector<std::pair<std::uint32_t, std::string>>{
                                    {4, "<State>Open</State>"}, {9, "<User>7</User>"}}));
    EXPECT_EQ(added.Rights, kViewsEveryRight);
    EXPECT_EQ(added.Flag, client.Flag ? 1 : -1);
    // The flag is kept as property 0 of Filters, beside the condition texts; after an add without
    // the byte it reads as false.
    EXPECT_EQ(VDB::GetFlagProperty(Stored(added.ID).Filters, 0, true), client.Flag);
    Request(EnumRequest::kClose, {}, target->GetTargetId());
    Output();
  }

  TIssueViewRecord wide;
  wide.Name = "Wide";
  wide.ViewType = 1;
  // Types start at 1 because property 0 of Filters is the flag. 300 conditions do not fit the
  // one-byte count: 300 - 256 = 44, so the item lists types 1 to 44 and ends with "c44".
  for (std::uint32_t type = 1; type <= 300; ++type) {
    wide.FilterTypes.Add(type);
    wide.Filters.SetString(static_cast<std::uint16_t>(type), "c" + std::to_string(type));
  }
  Add(m_repository->GetIssueViewTable(), wide);
  CIssueViewEnum* target = NewTarget();
  std::uint16_t closing = 0;
  const std::vector<TViewItem> items = Query(target, true, closing);
  ASSERT_EQ(items.size(), 3u);
  const TViewItem& listed = items.back();
  EXPECT_EQ(listed.Name, "Wide");
  ASSERT_EQ(listed.Conditions.size(), 44u);
  EXPECT_EQ(listed.Conditions.back(), (std::pair<std::uint32_t, std::string>{44, "c44"}));
}

// Each operation asks for its own right; refused ones change nothing.
TEST_P(IssueViewsTest, EachOperationNeedsItsRight) {
  const std::uint32_t folder = AddView(0, "Folder", 0);
  const std::uint32_t query = AddView(folder, "Query", 1);
  // Folder and Query have no list of their own, so both take 2 + 8 = 10 from the root.
  SetList(0, {m_user}, {2 | 8});
  CIssueViewEnum* target = NewTarget();

  VCM::CBuffer add;
  add.WriteUInt32(0);
  add.WriteUInt32(0);
  add.WriteString("Other");
  // Right 8 is held at the root, yet the add is refused: it does not cover an entry of type 2.
  add.WriteUInt8(2);
  add.WriteUInt8(0);
  add.WriteUInt8(0);
  EXPECT_EQ(Call(target, EnumRequest::kAdd, BodyOf(add)).ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(m_events.at(0).Text,
            "Failed to add issue view 'Other'.  The user does not have the add permission.");
  EXPECT_EQ(Call(target, EnumRequest::kDelete, U32(query)).ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(Call(target, EnumRequest::kDelete, U32(folder)).ReadUInt8(), EnumStatus::kRefused);
  EXPECT_EQ(Move(target, query, 0), EnumStatus::kRefused);
  // The move is refused for want of a right on the entry itself and is reported as W0087, unlike
  // W0291 for a refused new parent.
  EXPECT_EQ(ReportedRows(), (std::vector<std::uint32_t>{VSM::Event::W0083, VSM::Event::W0275,
                                                        VSM::Event::W0275, VSM::Event::W0087}));
  EXPECT_EQ(Stored(query).Parent, folder);
  EXPECT_EQ(Call(target, IssueViewRequest::kRootRights, {}).ReadUInt32(), 10u);

  // Right 16 on the entry and 8 on the new folder make a move; the folder's children stay
  // when it is deleted.
  SetList(query, {m_user}, {4 | 16});
  // Query's own list now counts and gives 4 + 16 = 20, so 16 is held; the new parent is the root,
  // whose 10 includes 8.
  EXPECT_EQ(Move(target, query, 0), EnumStatus::kDone);
  SetList(folder, {m_user}, {128});
  // The move took Query out of the folder; it goes back by a direct write because the folder's new
  // list, 128 alone, lacks the 8 that Move needs.
  SetParent(query, folder);
  EXPECT_EQ(Call(target, EnumRequest::kDelete, U32(folder)).ReadUInt8(), EnumStatus::kDone);
  EXPECT_EQ(Stored(query).Parent, folder);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssueViewsTest);

// ---- the issue types each user may use per stream ----

class IssuePermissionsTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(
        "user alice\nstream Main\nstream Team/Mid/Leaf\nstream Other\n"
        "change Main alice 2024-01-01T00:00:00Z p1\n  add a \"1\"\nend\n");
  }

  CIssuePermissionEnum* NewTarget(std::uint16_t major, std::uint8_t minor) {
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    auto* target = new CIssuePermissionEnum(m_connection.get(), *m_view);
    const auto frames = Output();
    EXPECT_EQ(frames.at(0).Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {23}})));
    return target;
  }

  // No flags are written, and such an entry is listed with both set, as "11".
  void AddEntry(std::uint32_t stream, std::uint32_t user, std::vector<std::uint32_t> types) {
    VDB::TIssuePermissionRecord record;
    record.StreamID = stream;
    record.UserID = user;
    for (std::uint32_t type : types) record.TypeIDs.Add(type);
    Add(m_repository->GetIssuePermissionTable(), record);
  }

  // Code 0 as lines "message user:types flags".
  std::vector<std::string> Listing(CIssuePermissionEnum* target, std::uint32_t stream, bool flags) {
    Request(IssuePermissionRequest::kList, U32(stream), target->GetTargetId());
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      VCM::CBuffer body = frame.AsBuffer();
      std::string line = std::to_string(frame.Message);
      // Messages 0 and 3 open and close the list and carry no body, which the position check below
      // confirms. An inherited entry for user 8 without types becomes "2 8: 11".
      if (frame.Message == IssuePermissionMessage::kOwn ||
          frame.Message == IssuePermissionMessage::kInherited) {
        line += " " + std::to_string(body.ReadUInt32()) + ":";
        const std::uint16_t count = body.ReadUInt16();
        for (std::uint16_t i = 0; i < count; ++i)
          line += (i == 0 ? "" : ",") + std::to_string(body.ReadUInt32());
        if (flags) {
          line += " " + std::to_string(body.ReadUInt8());
          line += std::to_string(body.ReadUInt8());
        }
      }
      EXPECT_EQ(body.GetReadPosition(), body.GetLength()) << line;
      lines.push_back(line);
    }
    return lines;
  }

  std::uint8_t Replace(CIssuePermissionEnum* target, const Bytes& body) {
    Request(IssuePermissionRequest::kReplace, body, target->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return 0xFF;
    EXPECT_EQ(frames[0].Message, 0x8001);
    return frames[0].AsBuffer().ReadUInt8();
  }
};

using PermissionLines = std::vector<std::string>;

TEST_P(IssuePermissionsTest, ListsOwnEntriesThenTheNearestAncestorsOrTheRepositorys) {
  // Leaf lies in the folder streams Team/Mid.
  const std::uint32_t leaf = Stream("Team/Mid/Leaf").ID;
  const std::uint32_t mid = Stream("Team/Mid/Leaf").ParentID;
  VDB::TStreamRecord midRecord;
  ASSERT_TRUE(m_repository->FindStream(mid, midRecord));
  const std::uint32_t team = midRecord.ParentID;
  // ID 0 stands for the repository in this table, so a Team of 0 would mix its entries with the
  // repository's.
  ASSERT_NE(team, 0u);
  AddEntry(0, 5, {1});
  AddEntry(team, 6, {2, 3});
  AddEntry(team, 8, {});
  CIssuePermissionEnum* target = NewTarget(2011, 1);
  // Leaf and Mid have no entries and take Team's as message 2; the search stops there, so the
  // repository's entry for user 5 does not appear. Team lists its own as message 1 and then the
  // repository's. Stream 0 is the repository itself, so its entry counts as its own.
  const struct {
    std::uint32_t Stream;
    PermissionLines Lines;
  } cases[] = {
      {leaf, {"0", "2 6:2,3 11", "2 8: 11", "3"}},
      {mid, {"0", "2 6:2,3 11", "2 8: 11", "3"}},
      {team, {"0", "1 6:2,3 11", "1 8: 11", "2 5:1 11", "3"}},
      {Stream("Other").ID, {"0", "2 5:1 11", "3"}},
      {0, {"0", "1 5:1 11", "3"}},
  };
  for (const auto& query : cases) {
    SCOPED_TRACE(query.Stream);
    EXPECT_EQ(Listing(target, query.Stream, true), query.Lines);
  }
}

TEST_P(IssuePermissionsTest, ReplaceNeedsRepositoryAdministration) {
  SetPolicies({{6, false}});
  const std::uint32_t main = Stream("Main").ID;
  AddEntry(main, 6, {2});
  CIssuePermissionEnum* target = NewTarget(2011, 1);
  EXPECT_EQ(Replace(target, Cat({U32(main), U16(0)})), EnumStatus::kRefused);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0295);
  EXPECT_EQ(m_events.at(0).Text,
            "Failed to update issue permissions. The user does not have the 'Repos Admin' policy "
            "enabled.");
  // Listing still works without the policy, and the entry is unchanged.
  EXPECT_EQ(Listing(target, main, true), (PermissionLines{"0", "1 6:2 11", "3"}));
}

TEST_P(IssuePermissionsTest, ReplaceIsWholeOrNothing) {
  SetPolicies({{6, true}});
  const std::uint32_t main = Stream("Main").ID;
  AddEntry(main, 6, {2});
  CIssuePermissionEnum* target = NewTarget(2011, 1);

  // A body that ends inside its second entry keeps the old entries.
  const Bytes entry9 = Cat({U32(9), U16(2), U32(4), U32(5), {0, 1}});
  // The count promises two entries but the second stops after its user ID, so the first, complete
  // one must not be stored either.
  EXPECT_EQ(Replace(target, Cat({U32(main), U16(2), entry9, U32(10)})), EnumStatus::kFailed);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::E0073);
  EXPECT_EQ(m_events.at(0).Text, "Handled exception updating Issue Permissions.");
  EXPECT_EQ(Listing(target, main, true), (PermissionLines{"0", "1 6:2 11", "3"}));

  EXPECT_EQ(Replace(target, Cat({U32(main), U16(1), entry9})), EnumStatus::kDone);
  EXPECT_EQ(Listing(target, main, true), (PermissionLines{"0", "1 9:4,5 01", "3"}));

  // A client before 2004.4 sends no flags; the new entries read as both flags set.
  CIssuePermissionEnum* old = NewTarget(2004, 3);
  EXPECT_EQ(Replace(old, Cat({U32(main), U16(1), U32(11), U16(1), U32(7)})), EnumStatus::kDone);
  EXPECT_EQ(Listing(old, main, false), (PermissionLines{"0", "1 11:7", "3"}));
  CIssuePermissionEnum* current = NewTarget(2011, 1);
  EXPECT_EQ(Listing(current, main, true), (PermissionLines{"0", "1 11:7 11", "3"}));

  // Count 0 is valid and leaves the stream without entries: only the opening and closing messages
  // remain.
  EXPECT_EQ(Replace(current, Cat({U32(main), U16(0)})), EnumStatus::kDone);
  EXPECT_EQ(Listing(current, main, true), (PermissionLines{"0", "3"}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssuePermissionsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
