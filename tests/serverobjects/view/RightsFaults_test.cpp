// Requests that wrote where the user may not write, or read what the user may not see, each
// driven as the client sends it, on SQLite and native: renames into folders the user may not
// write, streams based on streams the user may not see, administration of such streams, folder
// copies refused half-way, the lists that hold for a whole repository or server, the policy of
// merge paths, shared folders and merge-path records of places the user may not read, and the
// add that a refused start leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/PolicyTable.h"
#include "serverobjects/RightsTest.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Frames = std::vector<KORVAN::Test::TFrame>;

class RightsFaultsTest : public RightsTest {
 protected:
  // Stream-list code 1: a stream below the top level with the base and the two lists.
  VCM::CBuffer CreateFields(std::uint32_t base, const std::string& name, const TEntries& rootList,
                            const TEntries& streamList) {
    VCM::CBuffer fields;
    fields.WriteUInt8(0);
    fields.WriteUInt32(0);
    fields.WriteUInt32(base);
    fields.WriteUInt32(0);
    fields.WriteString(name);
    fields.WriteString("");
    WriteEntries(fields, rootList);
    WriteEntries(fields, streamList);
    fields.WriteUInt8(0);
    return fields;
  }
  bool StreamNamed(const std::string& name) {
    for (const auto& stream :
         VSM::Test::ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable()))
      if (stream.Name == name) return true;
    return false;
  }
  // An access list as requests carry it: u32 n, then n pairs.
  static void WriteEntries(VCM::CBuffer& fields, const TEntries& entries) {
    fields.WriteUInt32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [user, rights] : entries) {
      fields.WriteUInt32(user);
      fields.WriteUInt32(rights);
    }
  }
  static VCM::CBuffer ListFields(std::uint32_t stream, const TEntries& entries) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    WriteEntries(fields, entries);
    return fields;
  }
  static VCM::CBuffer ServerListFields(const TEntries& entries) {
    VCM::CBuffer fields;
    WriteEntries(fields, entries);
    return fields;
  }
  // The administration policies of a fresh server, all off for the user.
  void WithoutAdministration(std::uint32_t user) {
    SetUserPolicies(user, {{VSM::Policy::kUserAdministration, false},
                           {VSM::Policy::kPolicyAdministration, false},
                           {VSM::Policy::kRepositoryAdministration, false},
                           {VSM::Policy::kEventAdministration, false},
                           {VSM::Policy::kMergeRuleAdministration, false}});
  }
  std::size_t ComponentCount() {
    return VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable())
        .size();
  }
};

// A rename needs the right to add a file where it puts the file, under the lists that folder
// inherits; moving out of the folder the user may write into one he may only read, or not
// even read, stores nothing.
TEST_P(RightsFaultsTest, RenameNeedsTheAddRightAtItsDestination) {
  const std::size_t before = ChangeCount();
  for (const char* destination : {"deny/o.txt", "ro/o.txt"}) {
    SCOPED_TRACE(destination);
    const TSubmitOutcome outcome =
        Submit(m_main.ID, {TSubmitItem::Edited("open/o.txt", destination)});
    EXPECT_FALSE(outcome.Committed);
    EXPECT_EQ(Content(m_main.ID, "open/o.txt"), "open");
    EXPECT_EQ(Content(m_main.ID, destination), "<none>");
    EXPECT_EQ(ChangeCount(), before);
  }
  // Within the folder he may write, and into a folder he may add to, the rename goes through.
  const TSubmitOutcome outcome =
      Submit(m_main.ID, {TSubmitItem::Edited("open/o.txt", "src/o.txt")});
  EXPECT_TRUE(outcome.Committed);
  EXPECT_EQ(Content(m_main.ID, "src/o.txt"), "edited");
}

// A stream may only be based on a stream the user sees, and its lists may narrow what the
// base's lists allow the creator, never widen it: he would read through the new stream what
// the base keeps from him.
TEST_P(RightsFaultsTest, ANewStreamNeitherSeesNorWidensWhatItsBaseHides) {
  const std::uint16_t list = StreamList();
  const std::uint32_t everything = kAllRights;
  const Frames hidden =
      Ask(list, StreamListRequest::kCreateStream,
          CreateFields(m_hidden.ID, "Peek", {{Bob(), everything}}, {{Bob(), everything}}));
  EXPECT_EQ(Status(hidden, list, StreamListRequest::kCreateStream), StreamListResult::kNoRight);
  EXPECT_FALSE(StreamNamed("Peek"));
  EXPECT_FALSE(Mentions(hidden, "Hidden"));

  // NoWrite lets bob read only: a stream on it that gives him more, by its own lists or by the
  // defaults it would inherit without them, is refused; one that keeps him to reading is made.
  for (const auto& [rootList, streamList] :
       {std::pair<TEntries, TEntries>{{{Bob(), everything}}, {{Bob(), kRead}}},
        std::pair<TEntries, TEntries>{{{Bob(), kRead}}, {{Bob(), everything}}},
        std::pair<TEntries, TEntries>{{}, {}}}) {
    const Frames widened = Ask(list, StreamListRequest::kCreateStream,
                               CreateFields(m_noWrite.ID, "Wider", rootList, streamList));
    EXPECT_EQ(Status(widened, list, StreamListRequest::kCreateStream), StreamListResult::kNoRight);
    EXPECT_FALSE(StreamNamed("Wider"));
  }
  const Frames narrow =
      Ask(list, StreamListRequest::kCreateStream,
          CreateFields(m_noWrite.ID, "Narrow", {{Alice(), everything}, {Bob(), kRead}},
                       {{Alice(), everything}, {Bob(), kRead}}));
  EXPECT_EQ(Status(narrow, list, StreamListRequest::kCreateStream), StreamListResult::kDone);
  EXPECT_TRUE(StreamNamed("Narrow"));
}

// Every administration request of the stream list needs the right to see the stream and the
// right that administers it; a stream the user may not see is refused like one he may not
// administer, and nothing changes.
TEST_P(RightsFaultsTest, StreamAdministrationNeedsSightAndItsRight) {
  const std::uint16_t list = StreamList();
  const auto lockFields = [](std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteUInt8(1);
    return fields;
  };
  const auto propertyFields = [](std::uint32_t stream, std::uint32_t lockUser) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteString("");
    fields.WriteUInt32(lockUser);
    fields.WriteUInt32(1);
    return fields;
  };
  const auto moveFields = [](std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteUInt32(0);
    fields.WriteString("Moved");
    return fields;
  };
  const auto deleteFields = [](std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    return fields;
  };
  for (const VDB::TStreamRecord* stream : {&m_hidden, &m_noWrite}) {
    SCOPED_TRACE(stream->Name);
    struct TCase {
      std::uint16_t Code;
      VCM::CBuffer Fields;
    };
    const TCase cases[] = {
        {StreamListRequest::kLockStream, lockFields(stream->ID)},
        {StreamListRequest::kSetProperties, propertyFields(stream->ID, Bob())},
        {StreamListRequest::kMoveStream, moveFields(stream->ID)},
        {StreamListRequest::kDeleteStream, deleteFields(stream->ID)},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Code);
      // A deletion refused answers as failed.
      EXPECT_EQ(AskStatus(list, c.Code, c.Fields), c.Code == StreamListRequest::kDeleteStream
                                                       ? StreamListResult::kFailed
                                                       : StreamListResult::kNoRight);
    }
    m_repository->ClearStreamCache();
    VDB::TStreamRecord stored;
    ASSERT_TRUE(m_repository->FindStream(stream->ID, stored));
    EXPECT_EQ(stored.GetLockUserID(), 0u);
    EXPECT_EQ(stored.Name, stream->Name);
    EXPECT_FALSE(stored.IsPendingDeletion());
  }
  // Alice still adds to the streams bob tried to lock.
  As("alice");
  EXPECT_TRUE(Submit(m_hidden.ID, {TSubmitItem::Added("after.txt")}).Committed);
}

// A copy of stream folders is one change: a step its checks refuse (the leftovers of the
// target in a folder the user may not touch) stores nothing of the copy, and neither the
// answer nor the events name what the user may not read.
TEST_P(RightsFaultsTest, AFolderCopyRefusedInPartStoresNothing) {
  const std::size_t before = ChangeCount();
  TakeCodes();
  Frames copied;
  EXPECT_EQ(CopyFolders(m_main.ID, "ro", m_main.ID, "open", &copied), CopyFoldersResult::kFailed);
  EXPECT_EQ(ChangeCount(), before);
  EXPECT_EQ(Content(m_main.ID, "open/o.txt"), "open");
  EXPECT_EQ(Content(m_main.ID, "open/r.txt"), "<none>");
  EXPECT_FALSE(Mentions(copied, "secretinner"));
  EXPECT_FALSE(Mentions(copied, "inner"));
}

// A shared folder's creation is such a copy: refused in part, it leaves no record, no change
// and no word of the folder the user may not read.
TEST_P(RightsFaultsTest, ASharedFolderRefusedInPartLeavesNothing) {
  const std::size_t before = ChangeCount();
  TakeCodes();
  Frames created;
  EXPECT_NE(CreateSharedFolder(m_main.ID, "open", m_main.ID, "ro", &created), 0);
  EXPECT_EQ(ComponentCount(), 0u);
  EXPECT_EQ(ChangeCount(), before);
  EXPECT_EQ(Content(m_main.ID, "open/o.txt"), "open");
  EXPECT_FALSE(Mentions(created, "secretinner"));
  EXPECT_FALSE(Mentions(created, "inner"));
}

// The lists that hold for the whole repository (requests 43 and 27 with stream 0) need an
// administration policy besides the list's change right, and no list may be stored that
// leaves no administrator able to change it.
TEST_P(RightsFaultsTest, RepositoryWideListsNeedAnAdministrator) {
  const std::uint16_t view = m_view->GetTargetId();
  for (const std::uint16_t code : {std::uint16_t{43}, std::uint16_t{27}}) {
    SCOPED_TRACE(code);
    const std::uint32_t folder = code == 43 ? kStreamLevelFolderID : 0;
    WithoutAdministration(Bob());
    EXPECT_EQ(AskStatus(view, code, ListFields(0, {{Bob(), kAllRights}})), 4);
    EXPECT_EQ(StoredList(0, folder), std::nullopt);

    // An administrator may, but not so that nobody administering keeps the change right.
    SetUserPolicies(Bob(), {{VSM::Policy::kRepositoryAdministration, true}});
    SetUserPolicies(Alice(), {{VSM::Policy::kRepositoryAdministration, false}});
    EXPECT_EQ(AskStatus(view, code, ListFields(0, {{Alice(), kAllRights}, {0, kRead}})), 4);
    EXPECT_EQ(StoredList(0, folder), std::nullopt);
    EXPECT_EQ(AskStatus(view, code, ListFields(0, {{Bob(), kAllRights}, {0, 0x1DF}})), 0);
    EXPECT_EQ(StoredList(0, folder), (TEntries{{Bob(), kAllRights}, {0, 0x1DF}}));
    // Removing it lets the defaults hold again, which give everyone every right.
    EXPECT_EQ(AskStatus(view, code, ListFields(0, {})), 0);
    EXPECT_EQ(StoredList(0, folder), std::nullopt);
    SetUserPolicies(Alice(), {{VSM::Policy::kRepositoryAdministration, true}});
  }
}

// The server-wide lists (connection messages 33 and 34) follow the same rule.
TEST_P(RightsFaultsTest, ServerWideListsNeedAnAdministrator) {
  for (const auto& [message, folder] :
       {std::pair<std::uint16_t, std::uint32_t>{33, 0}, {34, kStreamLevelFolderID}}) {
    SCOPED_TRACE(message);
    WithoutAdministration(Bob());
    EXPECT_EQ(AskStatus(0, message, ServerListFields({{Bob(), kAllRights}})), 4);
    EXPECT_EQ(StoredList(0, folder, true), std::nullopt);

    SetUserPolicies(Bob(), {{VSM::Policy::kRepositoryAdministration, true}});
    SetUserPolicies(Alice(), {{VSM::Policy::kRepositoryAdministration, false}});
    EXPECT_EQ(AskStatus(0, message, ServerListFields({{Alice(), kAllRights}})), 4);
    EXPECT_EQ(StoredList(0, folder, true), std::nullopt);
    // The scripts user holds the default policies but never logs on: no way back either.
    const std::uint32_t scripts = m_application->GetScriptsUserId();
    ASSERT_NE(scripts, 0u);
    EXPECT_EQ(AskStatus(0, message, ServerListFields({{scripts, kAllRights}, {0, kRead}})), 4);
    EXPECT_EQ(StoredList(0, folder, true), std::nullopt);
    EXPECT_EQ(AskStatus(0, message, ServerListFields({{Bob(), kAllRights}, {0, kRead}})), 0);
    EXPECT_EQ(StoredList(0, folder, true), (TEntries{{Bob(), kAllRights}, {0, kRead}}));
    // Bob keeps the way back: the list leaves him the change right.
    EXPECT_EQ(AskStatus(0, message, ServerListFields({{0, kAllRights}})), 0);
    SetUserPolicies(Alice(), {{VSM::Policy::kRepositoryAdministration, true}});
  }
}

// After an administrator's repository-wide stream list leaves alice without the right that
// exempts her from tasks, her submit to Main is refused the same way on both back ends.
TEST_P(RightsFaultsTest, BothBackEndsJudgeTheRepositoryListAlike) {
  SetUserPolicies(Bob(), {{VSM::Policy::kRepositoryAdministration, true}});
  EXPECT_EQ(AskStatus(m_view->GetTargetId(), 43, ListFields(0, {{Bob(), kAllRights}})), 0);
  As("alice");
  TakeCodes();
  const TSubmitOutcome outcome = Submit(m_main.ID, {TSubmitItem::Added("open/alice.txt")});
  EXPECT_FALSE(outcome.Committed);
  const std::vector<std::string> codes = TakeCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), "W0499"), codes.end());
  EXPECT_EQ(Content(m_main.ID, "open/alice.txt"), "<none>");
}

// A merge path needs policy 42 "Merge Rule Administration", which the default policy set gives
// everyone alike on both back ends, and the sight of its source and the right to write into its
// destination: into a stream bob may only read, or may not see, it is refused either way.
TEST_P(RightsFaultsTest, AMergePathNeedsItsPolicyAndItsStreams) {
  const std::uint16_t paths = OpenTarget(74);
  const auto add = [&](std::uint32_t destination) {
    VCM::CBuffer fields;
    fields.WriteUInt32(0);
    fields.WriteUInt32(m_main.ID);
    fields.WriteUInt32(destination);
    fields.WriteUInt16(1);
    fields.WritePropertyList(VCM::CPropertyList());
    return AskStatus(paths, 1, fields);
  };
  const auto stored = [this] {
    std::vector<std::uint32_t> destinations;
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      destinations.push_back(path.DstStreamID);
    return destinations;
  };
  for (const VDB::TStreamRecord* destination : {&m_noWrite, &m_hidden})
    EXPECT_EQ(add(destination->ID), 4) << destination->Name;
  EXPECT_EQ(stored(), std::vector<std::uint32_t>{});
  const std::uint32_t dev = Stream("Dev").ID;
  EXPECT_EQ(add(dev), 0);
  EXPECT_EQ(stored(), std::vector<std::uint32_t>{dev});

  SetUserPolicies(Bob(), {{VSM::Policy::kMergeRuleAdministration, false}});
  for (const VDB::TStreamRecord* destination : {&m_noWrite, &m_hidden})
    EXPECT_EQ(add(destination->ID), 4) << destination->Name;
  EXPECT_EQ(stored(), std::vector<std::uint32_t>{dev});
}

// A shared folder whose destination the user may not read is not his to remove.
TEST_P(RightsFaultsTest, ASharedFolderInAPlaceTheUserMayNotReadStays) {
  As("alice");
  ASSERT_EQ(CreateSharedFolder(m_main.ID, "deny/sh", m_main.ID, "open"), 0);
  ASSERT_EQ(ComponentCount(), 1u);
  const std::uint32_t id =
      VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable())[0]
          .ID;
  As("bob");
  const std::uint16_t target = OpenTarget(71);
  TakeCodes();
  VCM::CBuffer remove;
  remove.WriteUInt32(id);
  remove.WriteUInt8(0);  // the destination side
  remove.WriteUInt8(0);  // keep the content
  const Frames removed = Ask(target, ComponentRequest::kDelete, remove);
  EXPECT_EQ(Status(removed, target, ComponentRequest::kDelete), 4);
  EXPECT_EQ(ComponentCount(), 1u);
  EXPECT_FALSE(Mentions(removed, "deny"));
}

// A shared folder into a place out of the user's sight is refused before anything is looked up
// there: the answer is the same whether a shared folder is there or not, and the refusal does
// not name a stream he may not see.
TEST_P(RightsFaultsTest, ASharedFolderOutOfSightIsRefusedBeforeLooking) {
  As("alice");
  ASSERT_EQ(CreateSharedFolder(m_main.ID, "deny/sh", m_main.ID, "open"), 0);
  As("bob");
  for (const char* destination : {"deny/sh", "deny/none"}) {
    SCOPED_TRACE(destination);
    TakeCodes();
    EXPECT_EQ(CreateSharedFolder(m_main.ID, destination, m_main.ID, "src"), 4);
    EXPECT_EQ(TakeCodes(), std::vector<std::string>{"W0383"});
  }
  Frames created;
  EXPECT_EQ(CreateSharedFolder(m_hidden.ID, "sh", m_main.ID, "src", &created), 4);
  EXPECT_FALSE(Mentions(created, "Hidden"));
  EXPECT_EQ(ComponentCount(), 1u);
}

// Merge-path change records name a change and two streams: a user who may not see them may
// neither store nor change nor delete such a record, nor learn the change's reference.
TEST_P(RightsFaultsTest, MergePathChangeRecordsNeedSightOfWhatTheyName) {
  const VDB::TChangeRecord& hiddenChange = Change("h1");
  const std::uint16_t target = OpenTarget(75);
  const auto item = [](std::uint32_t changeRef, std::uint32_t src, std::uint32_t dst,
                       std::uint16_t state) {
    VCM::CBuffer fields;
    fields.WriteUInt32(0);
    fields.WriteUInt32(changeRef);
    fields.WriteUInt32(src);
    fields.WriteUInt32(dst);
    fields.WriteUInt16(state);
    fields.WritePropertyList(VCM::CPropertyList());
    return fields;
  };
  const Frames added = Ask(
      target, 1, item(hiddenChange.RefNo, m_hidden.ID, m_main.ID, VDB::kMergePathChangePending));
  EXPECT_EQ(Status(added, target, 1), 4);
  EXPECT_FALSE(Mentions(added, hiddenChange.ChangeID));
  EXPECT_TRUE(
      VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable())
          .empty());

  // Alice's record of her change in Main towards Hidden.
  VDB::TMergePathChangeRecord record;
  record.ChangeRef = Change("m1").RefNo;
  record.SrcStreamID = m_main.ID;
  record.DstStreamID = m_hidden.ID;
  record.State = VDB::kMergePathChangePending;
  Add(m_repository->GetMergePathChangeTable(), record);
  EXPECT_EQ(AskStatus(target, 3, item(record.ChangeRef, m_main.ID, m_hidden.ID, 2)), 4);
  EXPECT_EQ(AskStatus(target, 2, item(record.ChangeRef, m_main.ID, m_hidden.ID, 1)), 4);
  const auto stored =
      VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].State, VDB::kMergePathChangePending);
}

// The end of an add whose start was refused acts on nothing: not on the add before it.
TEST_P(RightsFaultsTest, TheEndOfARefusedAddActsOnNothing) {
  const std::size_t before = ChangeCount();
  TakeCodes();
  const TSubmitOutcome outcome =
      Submit(m_main.ID, {TSubmitItem::Added("open/fine.txt"), TSubmitItem::Added("deny/no.txt")});
  EXPECT_FALSE(outcome.Committed);
  const std::vector<std::string> codes = TakeCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "E0018"), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "W0138"), 1);
  EXPECT_EQ(ChangeCount(), before);
  EXPECT_EQ(Content(m_main.ID, "open/fine.txt"), "<none>");
}

// Every policy resolves alike on both back ends: a fresh data folder's server database holds the
// default policy set whichever engine holds it, and request 44 answers from it for a user
// without policy sets of his own.
TEST_P(RightsFaultsTest, EveryPolicyResolvesAlikeOnBothBackEnds) {
  // The policies the default policy set and the policy table grant everyone.
  const std::vector<std::uint16_t> held = {0,  1,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                           14, 15, 16, 18, 19, 23, 24, 29, 32, 33, 34, 37,
                                           38, 42, 44, 45, 46, 47, 48, 49, 51, 52, 53, 56};
  for (std::uint16_t policy = 0; policy < 57; ++policy) {
    VCM::CBuffer fields;
    fields.WriteUInt16(policy);
    fields.WriteUInt32(m_main.ID);
    const bool expected = std::find(held.begin(), held.end(), policy) != held.end();
    EXPECT_EQ(AskStatus(m_view->GetTargetId(), 44, fields), expected ? 1 : 0) << policy;
  }
}

// Workspace items, locks and shelved files name files: a workspace may keep on the server only
// what its user may see, and lock only what he may edit; a stream out of his sight tells him
// nothing of what other workspaces do there. Tried from outside, a lock on a file he may not
// read held it against its owner.
TEST_P(RightsFaultsTest, WorkspacesKeepOnlyWhatTheUserMaySee) {
  const auto stored = [this] {
    return VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable())
        .size();
  };
  // Locks and shelved content of files he may not read, or only read, are refused whole.
  EXPECT_FALSE(SyncItem(m_main.ID, "deny/d.txt", true, false));
  EXPECT_FALSE(SyncItem(m_main.ID, "ro/r.txt", true, false));
  EXPECT_FALSE(SyncItem(m_main.ID, "deny/d.txt", false, true));
  EXPECT_FALSE(SyncItem(m_hidden.ID, "hiddenfile.txt", true, false));
  EXPECT_EQ(stored(), 0u);
  // A file he may read he may shelve, and one he may edit lock (the same item of his pending
  // change, reported again).
  EXPECT_TRUE(SyncItem(m_main.ID, "ro/r.txt", false, true));
  EXPECT_EQ(stored(), 1u);
  EXPECT_TRUE(SyncItem(m_main.ID, "open/o.txt", true, false));
  const auto items =
      VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Path.ToWindowsString(), "\\open\\o.txt");
  EXPECT_NE(items[0].LockFlags & VDB::kItemLocked, 0u);

  // Alice edits the files bob tried to lock.
  As("alice");
  EXPECT_TRUE(Submit(m_main.ID, {TSubmitItem::Edited("deny/d.txt")}).Committed);
  EXPECT_TRUE(Submit(m_hidden.ID, {TSubmitItem::Edited("hiddenfile.txt")}).Committed);
  const std::uint32_t shelveset = AliceShelves(m_hidden.ID, "parked.txt");
  const std::uint32_t denied = AliceShelves(m_main.ID, "deny/parked.txt");
  const std::uint32_t open = AliceShelves(m_main.ID, "open/parked.txt");

  As("bob");
  // Her shelvesets in Hidden and in deny are not his to read; the one in open is.
  EXPECT_FALSE(Unshelve(shelveset));
  EXPECT_FALSE(Unshelve(denied));
  EXPECT_TRUE(Unshelve(open));

  // The lock download of Hidden fails; of Main it goes on.
  const std::uint16_t target = OpenTarget(55);
  for (const auto& [stream, last] : {std::pair{m_hidden.ID, ChangeItemSyncMessage::kLocksFailed},
                                     std::pair{m_main.ID, ChangeItemSyncMessage::kLocksEnd}}) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteSHA1(IdentityOf(99).GetBytes());
    fields.WriteUInt32(0);
    fields.WriteUInt32(0);
    fields.WriteUInt32(0);
    fields.WriteUInt32(0);
    const Frames frames = Ask(target, ChangeItemSyncRequest::kDownloadLocks, fields);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().Message, last) << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RightsFaultsTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
