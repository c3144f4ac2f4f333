// Workspace changes as bob meets them (RightsTest.h: no sight of Hidden, read-only in "ro",
// nothing in "deny" or "open/inner"), on SQLite and native with a fresh server's default
// policies, which give everyone policy 15 "Changeset Administration": another user's work is his
// to remove only where he may write every place it names, never in a stream he may not see; his
// own workspace keeps only items judged where they say they are; the lists of others' work name
// none of what lies where he may not read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "server/PolicyTable.h"
#include "serverobjects/RightsTest.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Frames = std::vector<KORVAN::Test::TFrame>;

class DeniedWorkspacesTest : public RightsTest {
 protected:
  // The ids of the workspace changes stored, in id order.
  std::vector<std::uint32_t> Stored() {
    std::vector<std::uint32_t> ids;
    for (const auto& change :
         VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable()))
      ids.push_back(change.ID);
    return ids;
  }
  VDB::TWSChangeRecord StoredChange(std::uint32_t id) {
    for (const auto& change :
         VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable()))
      if (change.ID == id) return change;
    ADD_FAILURE() << "no workspace change " << id;
    return {};
  }
  std::size_t ItemCount() {
    return VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable())
        .size();
  }
  // A maintenance request of the sync target that names a workspace change; its status.
  int Maintain(std::uint16_t target, std::uint16_t code, std::uint32_t id) {
    VCM::CBuffer fields;
    fields.WriteUInt32(id);
    return AskStatus(target, code, fields);
  }
  // The names (and descriptions) of the workspace changes a list of the view sends: request 56
  // (current changesets) or 58 (shelvesets) of the stream.
  Frames WorkspaceList(std::uint16_t code, std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WritePropertyList(VCM::CPropertyList());
    return Ask(m_view->GetTargetId(), code, fields);
  }
  static bool Shows(const Frames& frames, const std::string& text) {
    for (const auto& frame : frames)
      if (std::string(frame.Bytes.begin(), frame.Bytes.end()).find(text) != std::string::npos)
        return true;
    return false;
  }
};

// alice's work, in Hidden and where bob may not write, stays whatever he asks; what lies where
// he may write, policy 15 lets him remove. His own work is his, but not in a stream he may not
// see.
TEST_P(DeniedWorkspacesTest, OthersWorkIsRemovedOnlyWhereTheUserMayWrite) {
  struct TPlace {
    std::uint32_t Stream;
    const char* Path;
    bool Removed;
  };
  const TPlace places[] = {{m_hidden.ID, "parked.txt", false},
                           {m_main.ID, "deny/parked.txt", false},
                           {m_main.ID, "open/inner/parked.txt", false},
                           {m_main.ID, "ro/parked.txt", false},
                           {m_main.ID, "open/parked.txt", true}};
  struct TRequest {
    std::uint16_t Code;
    std::uint32_t Flags;
    std::uint32_t LockFlags;
    int Refused;
  };
  const TRequest requests[] = {
      {ChangeItemSyncRequest::kDeleteShelveset, VDB::kWSChangeShelveset, VDB::kItemShelved, 4},
      {ChangeItemSyncRequest::kRemoveShelvesetOwnership, VDB::kWSChangeShelveset,
       VDB::kItemShelved, 1},
      {ChangeItemSyncRequest::kDeleteCurrentChangeset, VDB::kWSChangeCurrent,
       VDB::kItemCurrent | VDB::kItemLocked, 4},
  };
  for (const TRequest& request : requests) {
    Prepare();
    std::vector<std::uint32_t> ids;
    for (const TPlace& place : places)
      ids.push_back(AliceWork(place.Stream, place.Path, request.Flags, request.LockFlags));
    const std::uint16_t target = OpenTarget(55);
    const bool detaches = request.Code == ChangeItemSyncRequest::kRemoveShelvesetOwnership;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TPlace& place = places[i];
      SCOPED_TRACE(std::to_string(request.Code) + " " + place.Path);
      EXPECT_EQ(Maintain(target, request.Code, ids[i]), place.Removed ? 0 : request.Refused);
      const std::vector<std::uint32_t> stored = Stored();
      const bool kept = std::find(stored.begin(), stored.end(), ids[i]) != stored.end();
      EXPECT_EQ(kept, !place.Removed || detaches);
      if (kept) {
        EXPECT_EQ(StoredChange(ids[i]).Client.IsNull(), place.Removed);
      }
    }
    EXPECT_EQ(ItemCount(), detaches ? ids.size() : ids.size() - 1);
  }

  // Without the policy alice's work in "open" stays too.
  Prepare();
  SetUserPolicies(Bob(), {{VSM::Policy::kChangesetAdministration, false}});
  const std::uint32_t open = AliceShelves(m_main.ID, "open/parked.txt");
  EXPECT_EQ(Maintain(OpenTarget(55), ChangeItemSyncRequest::kDeleteShelveset, open), 4);
  EXPECT_EQ(Stored(), std::vector<std::uint32_t>{open});

  // bob's own shelveset (its client identity names his client), in deny and in Hidden.
  SetUserPolicies(Bob(), {{VSM::Policy::kChangesetAdministration, true}});
  VDB::TClientIdentityRecord identity;
  identity.Identity = IdentityOf(200);
  identity.UserName = "bob";
  identity.HostName = "ws-bob";
  Add(m_repository->GetClientIdentityTable(), identity);
  const std::uint32_t denied = AliceShelves(m_main.ID, "deny/own.txt");
  const std::uint32_t hidden = AliceShelves(m_hidden.ID, "own.txt");
  const std::uint16_t target = OpenTarget(55);
  EXPECT_EQ(Maintain(target, ChangeItemSyncRequest::kDeleteShelveset, denied), 0);
  EXPECT_EQ(Maintain(target, ChangeItemSyncRequest::kDeleteShelveset, hidden), 4);
  EXPECT_EQ(Stored(), (std::vector<std::uint32_t>{open, hidden}));
}

// A reset of the server locks deletes every current changeset of the repository, and the
// deletion of finished reviews those of a workspace: neither acts on alice's in Hidden.
TEST_P(DeniedWorkspacesTest, ResetsAndReviewDeletionsLeaveWhatTheUserMayNotRemove) {
  const std::uint32_t hidden = AliceWork(m_hidden.ID, "parked.txt", VDB::kWSChangeCurrent,
                                         VDB::kItemCurrent | VDB::kItemLocked);
  const std::uint32_t open = AliceWork(m_main.ID, "open/parked.txt", VDB::kWSChangeCurrent,
                                       VDB::kItemCurrent | VDB::kItemLocked);
  const std::uint16_t target = OpenTarget(55);
  EXPECT_EQ(AskStatus(target, ChangeItemSyncRequest::kResetServerLocks), 1);
  EXPECT_EQ(Stored(), (std::vector<std::uint32_t>{hidden, open}));
  EXPECT_EQ(TakeCodes(), std::vector<std::string>{"W0361"});

  // Finished reviews, in Hidden and in Main.
  std::vector<std::uint32_t> reviews;
  for (const std::uint32_t stream : {m_hidden.ID, m_main.ID}) {
    const std::uint32_t id = AliceShelves(stream, stream == m_main.ID ? "open/r.txt" : "r.txt");
    VDB::TWSChangeRecord review = StoredChange(id);
    review.SetReviewState(VDB::kReviewRejected);
    {
      VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
      VDB::CIterator changes(m_repository->GetWSChangeTable(), 0, &transaction);
      VDB::TWSChangeRecord stored = review;
      ASSERT_TRUE(changes.GetEqual(stored, true));
      changes.Update(review);
      changes.Close();
      transaction.Commit();
    }
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteSHA1(IdentityOf(200).GetBytes());
    fields.WriteSHA1(IdentityOf(201).GetBytes());
    Ask(target, ChangeItemSyncRequest::kDeleteFinishedReviews, fields);
    reviews.push_back(id);
  }
  EXPECT_EQ(Stored(), (std::vector<std::uint32_t>{hidden, open, reviews[0]}));
}

// A sync holds no transaction between its client's requests: a maintenance request sent while
// the session's own sync is open is judged and done at once, alike on both back ends, and the
// sync goes on to its finalise.
TEST_P(DeniedWorkspacesTest, MaintenanceBesideTheOwnSyncIsDoneAlikeOnBothBackEnds) {
  const std::uint32_t open = AliceShelves(m_main.ID, "open/parked.txt");
  const std::uint16_t target = OpenTarget(55);
  VCM::CBuffer begin;
  begin.WriteUInt32(m_main.ID);
  begin.WriteSHA1(IdentityOf(m_seed).GetBytes());
  begin.WriteSHA1(IdentityOf(static_cast<std::uint8_t>(m_seed + 1)).GetBytes());
  begin.WriteFilePath(VCM::CFilePath());
  Ask(target, ChangeItemSyncRequest::kBeginSync, begin);
  TakeCodes();
  EXPECT_EQ(Maintain(target, ChangeItemSyncRequest::kDeleteShelveset, open), 0);
  EXPECT_EQ(TakeCodes(), std::vector<std::string>{});
  EXPECT_EQ(Stored(), std::vector<std::uint32_t>{});
  EXPECT_EQ(AskStatus(target, ChangeItemSyncRequest::kFinaliseSync), 0);
}

// A shelveset released from its workspace has no client and no workspace identity: a sync that
// names none is refused, and what it would then report touches nothing of alice's released work
// (making it a shelveset again dropped its items).
TEST_P(DeniedWorkspacesTest, AReleasedShelvesetIsNobodysToSync) {
  const std::uint32_t id = AliceShelves(m_main.ID, "deny/parked.txt");
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetWSChangeTable(), 0, &transaction);
    VDB::TWSChangeRecord change;
    change.ID = id;
    ASSERT_TRUE(changes.GetEqual(change, true));
    change.Client = VCM::TIdentity();
    change.Workspace = VCM::TIdentity();
    changes.Update(change);
    changes.Close();
    transaction.Commit();
  }
  const std::uint16_t target = OpenTarget(55);
  VCM::CBuffer begin;
  begin.WriteUInt32(m_main.ID);
  begin.WriteSHA1(VCM::TIdentity().GetBytes());
  begin.WriteSHA1(VCM::TIdentity().GetBytes());
  begin.WriteFilePath(VCM::CFilePath());
  EXPECT_EQ(AskStatus(target, ChangeItemSyncRequest::kBeginSyncShortWait, begin), 1);
  VCM::CBuffer update;
  update.WriteString("parked deny/parked.txt");
  update.WriteUInt8(0);
  EXPECT_EQ(AskStatus(target, ChangeItemSyncRequest::kUpdateShelveset, update), 1);
  EXPECT_EQ(AskStatus(target, ChangeItemSyncRequest::kFinaliseSync), 1);
  EXPECT_EQ(Stored(), std::vector<std::uint32_t>{id});
  EXPECT_EQ(ItemCount(), 1u);
}

// An item bob's workspace reports is judged where it says it is and where its rename puts the
// file: the id of open/o.txt, which he may edit, lends nothing to a lock, a shelved content or
// a rename naming deny, open/inner or ro. Nothing of such a sync is stored.
TEST_P(DeniedWorkspacesTest, AWorkspaceItemBorrowsNoOtherFilesRights) {
  VDB::TFileRecord open;
  VDB::TFileRevRecord head;
  ASSERT_TRUE(FindFileAt(m_main.ID, "open/o.txt", open, head));
  struct TCase {
    const char* Path;
    const char* NewPath;
    bool Lock;
    bool Shelve;
  };
  const TCase refused[] = {
      {"deny/d.txt", "", true, false},
      {"open/inner/secretinner.txt", "", false, true},
      {"ro/r.txt", "", true, false},
      {"deny/o.txt", "", false, true},
      {"open/o.txt", "deny/o.txt", false, false},
      {"open/o.txt", "open/inner/o.txt", false, true},
      {"open/o.txt", "ro/o.txt", false, false},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(std::string(c.Path) + " -> " + c.NewPath);
    EXPECT_FALSE(SyncEdit(m_main.ID, c.Path, open.ID, head.Revision, c.NewPath, c.Lock, c.Shelve));
    EXPECT_EQ(ItemCount(), 0u);
  }
  // The file's own item, locked, shelved and renamed within "open", is kept.
  EXPECT_TRUE(SyncEdit(m_main.ID, "open/o.txt", open.ID, head.Revision, "open/o2.txt", true, true));
  EXPECT_EQ(ItemCount(), 1u);
}

// The lists of current changesets (56) and shelvesets (58) name alice's work only where bob may
// read some of its items; of the rest he learns neither name nor description. She is told all.
TEST_P(DeniedWorkspacesTest, ListsNameNoWorkOfPlacesTheUserMayNotRead) {
  AliceWork(m_main.ID, "deny/current.txt", VDB::kWSChangeCurrent, VDB::kItemCurrent);
  AliceWork(m_main.ID, "deny/shelved.txt", VDB::kWSChangeShelveset, VDB::kItemShelved);
  AliceWork(m_main.ID, "open/current.txt", VDB::kWSChangeCurrent, VDB::kItemCurrent);
  AliceWork(m_main.ID, "open/shelved.txt", VDB::kWSChangeShelveset, VDB::kItemShelved);
  for (const std::string user : {"bob", "alice"}) {
    As(user);
    for (const auto& [code, kind] : {std::pair{std::uint16_t{56}, "current"},
                                     std::pair{std::uint16_t{58}, "shelved"}}) {
      SCOPED_TRACE(user + " " + kind);
      const Frames frames = WorkspaceList(code, m_main.ID);
      EXPECT_TRUE(Shows(frames, std::string("parked open/") + kind));
      EXPECT_TRUE(Shows(frames, std::string("about open/") + kind));
      EXPECT_EQ(Shows(frames, "deny"), user == "alice");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DeniedWorkspacesTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
