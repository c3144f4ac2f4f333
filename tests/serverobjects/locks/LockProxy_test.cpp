// The lock proxy on built repositories, SQLite and native: workspace changes and their names,
// the holders of a file, the action log and its reset, and the mirroring of changes and items
// through shared folders into a linked stream.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ServerTestSupport.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/components/TComponent.h"
#include "serverobjects/locks/CLockProxy.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// A: "lib" holds x.c and y.c, "top.c" lies outside it. B: "shared" holds the same names (the
// copy a shared folder of A's "lib" would have made), and "own.c".
const char* const kLockHistory =
    "user alice\n"
    "stream A\n"
    "change A alice 2024-01-01T00:00:00Z one\n"
    "  add lib/x.c \"x\"\n  add lib/y.c \"y\"\n  add top.c \"t\"\nend\n"
    "stream B\n"
    "change B alice 2024-01-02T00:00:00Z two\n"
    "  add shared/x.c \"x\"\n  add shared/y.c \"y\"\n  add own.c \"o\"\nend\n";

// Gives an identity with the same value in each byte, so a test can name clients and workspaces by
// small numbers: two calls with the same number compare equal, two with different numbers do not.
VCM::TIdentity Identity(std::uint8_t fill) {
  std::uint8_t bytes[VCM::TIdentity::kLength];
  for (std::uint8_t& byte : bytes) byte = fill;
  return VCM::TIdentity(bytes);
}

// Fixture with streams A and B of kLockHistory. Its Add helpers write rows straight into the
// tables, past the proxy, so they neither mirror nor log anything. A test that needs a mirror or a
// log row has to go through a CLockProxy, normally by InProxy.
class LockProxyTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    // The history has to be built before the two stream lookups, because the streams exist only
    // once it has run.
    Build(kLockHistory);
    m_a = Stream("A").ID;
    m_b = Stream("B").ID;
  }

  // The id of the file at the path of a stream's head.
  std::uint32_t FileId(const std::string& path, std::uint32_t stream) {
    // The lookup goes by path in the head folders of the stream, so the same name in A and B gives
    // different files. A failed lookup is reported with the path but does not stop the test, since
    // a function that returns a value cannot use ASSERT; the caller then goes on with id 0.
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    bool permitted = false;
    const std::uint32_t id =
        m_view->GetFileRevision(folders, folderRevisions, file, revision, Path(path), stream, 0, 0,
                                false, permitted, false);
    EXPECT_NE(id, 0u) << path;
    return id;
  }

  // A record that is not stored and has no ID of its own yet: good for lookups by name, or for
  // handing to Add. The default client 1 and workspace 2 make changes built without further
  // arguments belong to one and the same workspace.
  VDB::TWSChangeRecord NewChange(std::uint32_t stream, const std::string& name, std::uint32_t flags,
                                 std::uint8_t client = 1, std::uint8_t workspace = 2) {
    VDB::TWSChangeRecord change;
    change.StreamID = stream;
    change.Client = Identity(client);
    change.Workspace = Identity(workspace);
    change.Change = name;
    change.Description = "work on " + name;
    change.SetFlags(flags);
    return change;
  }
  // Returns the record as it is after Add, with the ID of the stored row. Items and later lookups
  // refer to the change by that ID, so keep the returned copy rather than building a new one.
  VDB::TWSChangeRecord AddChange(std::uint32_t stream, const std::string& name, std::uint32_t flags,
                                 std::uint8_t client = 1, std::uint8_t workspace = 2) {
    VDB::TWSChangeRecord change = NewChange(stream, name, flags, client, workspace);
    Add(m_repository->GetWSChangeTable(), change);
    return change;
  }
  // The change needs its ID and StreamID set before this is called, as both are copied into the
  // item. The path must exist at the head of the change's stream, or FileId reports a failure.
  VDB::TWSChangeItemRecord NewItem(const VDB::TWSChangeRecord& change, std::uint32_t number,
                                   const std::string& path, std::uint32_t lockFlags) {
    VDB::TWSChangeItemRecord item;
    item.WSChange = change.ID;
    item.Item = number;
    item.Type = 1;
    item.LockFlags = lockFlags;
    item.Stream = change.StreamID;
    item.File = FileId(path, change.StreamID);
    item.Path = Path(path);
    return item;
  }
  VDB::TWSChangeItemRecord AddItem(const VDB::TWSChangeRecord& change, std::uint32_t number,
                                   const std::string& path, std::uint32_t lockFlags,
                                   std::uint32_t componentId = 0) {
    VDB::TWSChangeItemRecord item = NewItem(change, number, path, lockFlags);
    if (componentId != 0) item.SetComponentId(componentId);
    Add(m_repository->GetWSChangeItemTable(), item);
    return item;
  }
  // Supplies the "user@host" text that the proxy gives for a holder. A client number without such
  // a row comes out as "[Unknown]", which several tests rely on by leaving the client
  // unregistered.
  void AddClient(std::uint8_t client, const std::string& user, const std::string& host) {
    VDB::TClientIdentityRecord identity;
    identity.Identity = Identity(client);
    identity.UserName = user;
    identity.HostName = host;
    Add(m_repository->GetClientIdentityTable(), identity);
  }
  // A shared folder: the source stream's folder is shared into the destination stream's.
  std::uint32_t AddSharedFolder(std::uint32_t source, const std::string& sourcePath,
                                std::uint32_t destination, const std::string& destinationPath) {
    VDB::TStreamComponentRecord record =
        SharedFolder(source, sourcePath, destination, destinationPath);
    // The ID filled in by Add is what mirrored changes and items carry as their component id, so
    // it is returned for comparison.
    Add(m_repository->GetStreamComponentTable(), record);
    return record.ID;
  }
  // Builds the row without storing it. Its ID is not set, so a caller that wants to stand for a
  // stored folder must fill in the ID that AddSharedFolder returned.
  static VDB::TStreamComponentRecord SharedFolder(std::uint32_t source,
                                                  const std::string& sourcePath,
                                                  std::uint32_t destination,
                                                  const std::string& destinationPath) {
    VDB::TStreamComponentRecord record;
    record.SrcStreamID = source;
    record.SrcStreamPath = Path(sourcePath);
    record.DstStreamID = destination;
    record.DstStreamPath = Path(destinationPath);
    return record;
  }

  std::vector<VDB::TWSChangeRecord> Changes(std::uint32_t stream) {
    std::vector<VDB::TWSChangeRecord> rows;
    for (const auto& row :
         VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable()))
      if (row.StreamID == stream) rows.push_back(row);
    return rows;
  }
  // Empties the table for both streams. The rows are removed directly, so no mirror follows and no
  // action is logged; tests use this to clear what their own setup left behind.
  template <typename Record>
  void DeleteAll(VDB::CTable* table) {
    for (const Record& row : VSM::Test::ReadAll<Record>(table)) Remove(table, row);
  }
  std::vector<VDB::TWSChangeItemRecord> Items(std::uint32_t stream) {
    std::vector<VDB::TWSChangeItemRecord> rows;
    for (const auto& row : VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable()))
      if (row.Stream == stream) rows.push_back(row);
    return rows;
  }
  // The action log as "stream:file:flags:action" texts, in ID order.
  std::vector<std::string> Actions() {
    std::vector<std::string> rows;
    for (const auto& row : VSM::Test::ReadAll<VDB::TWSChangeItemActionRecord>(
             m_repository->GetWSChangeItemActionTable()))
      rows.push_back(std::to_string(row.Stream) + ":" + std::to_string(row.File) + ":" +
                     std::to_string(row.Flags) + ":" + std::to_string(row.Action));
    return rows;
  }
  // Builds the same text as a row of Actions, for expected values. Flags are given in hex by the
  // tests but printed in decimal: stream 1, file 5, flags 0x21 and action 2 give "1:5:33:2".
  std::string Action(std::uint32_t stream, std::uint32_t file, std::uint32_t flags,
                     std::uint32_t action) {
    return std::to_string(stream) + ":" + std::to_string(file) + ":" + std::to_string(flags) + ":" +
           std::to_string(action);
  }

  // Runs the work in a proxy for the stream in a transaction that is then committed.
  template <typename Work>
  void InProxy(std::uint32_t stream, Work work, std::uint32_t reachedThrough = 0) {
    // Work done through the proxy is committed before this returns, so the table reads that follow
    // a call see it. An exception from the work skips the commit.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    {
      // The inner block ends the proxy's life before the commit: it holds a pointer to the
      // transaction, and anything its destructor still does must happen while the transaction is
      // open.
      CLockProxy proxy(*m_view, stream, &transaction, reachedThrough);
      work(proxy);
    }
    transaction.Commit();
  }

  // Stream ids of A and B, looked up in SetUp; 0 until then.
  std::uint32_t m_a = 0;
  std::uint32_t m_b = 0;
};

// ---- workspace changes ---------------------------------------------------------------------

TEST_P(LockProxyTest, MakeUniqueWSChangeNameTakesTheFirstFreeCounter) {
  // Leaves a gap on purpose. With N, N-1 and N-3 taken the answer is N-2, not N-4, so the counter
  // is searched from the start rather than continued from the highest one.
  AddChange(m_a, "N", 0);
  AddChange(m_a, "N-1", 0);
  AddChange(m_a, "N-3", 0);
  AddChange(m_a, "M", 0, 9);  // another client's change of the name does not count
  InProxy(m_a, [&](CLockProxy& proxy) {
    EXPECT_EQ(proxy.MakeUniqueWSChangeName(NewChange(m_a, "N", 0)), "N-2");
    EXPECT_EQ(proxy.MakeUniqueWSChangeName(NewChange(m_a, "M", 0)), "M");
    // Names are unique per stream too: the three N changes are in A, so in B the plain name is
    // still free.
    EXPECT_EQ(proxy.MakeUniqueWSChangeName(NewChange(m_b, "N", 0)), "N");
  });
}

TEST_P(LockProxyTest, FindsChangesByExactNameAndItemsByNumber) {
  const VDB::TWSChangeRecord stored = AddChange(m_a, "Fix", 0);
  AddItem(stored, 1, "lib/x.c", 0x20);
  AddItem(stored, 2, "lib/y.c", 0x20);
  InProxy(m_a, [&](CLockProxy& proxy) {
    // The wanted record carries only the key: stream, client, workspace and name. A hit fills in
    // the rest, which is why its ID can be compared with the stored one afterwards.
    VDB::TWSChangeRecord wanted = NewChange(m_a, "Fix", 0);
    EXPECT_TRUE(proxy.FindWSChange(wanted, false));
    EXPECT_EQ(wanted.ID, stored.ID);
    VDB::TWSChangeRecord otherCase = NewChange(m_a, "fix", 0);
    EXPECT_FALSE(proxy.FindWSChange(otherCase, false));
    // Same client and name but workspace 3 instead of 2: a change belongs to the pair of client
    // and workspace, so this one is not found.
    VDB::TWSChangeRecord otherWorkspace = NewChange(m_a, "Fix", 0, 1, 3);
    EXPECT_FALSE(proxy.FindWSChange(otherWorkspace, false));

    // The item number is the input here and the other fields are output. It is set again before
    // the next lookup because the same record is reused.
    VDB::TWSChangeItemRecord item;
    item.Item = 2;
    std::uint32_t stream = 0;
    EXPECT_TRUE(proxy.FindWSChangeItem(stored.ID, stream, item));
    EXPECT_EQ(stream, m_a);
    EXPECT_TRUE(item.Path.IsEqual(Path("lib/y.c")));
    item.Item = 3;
    EXPECT_FALSE(proxy.FindWSChangeItem(stored.ID, stream, item));
    // Only one change is stored, so the next ID belongs to none. The lookup reports a miss and the
    // count below gives 0 instead of failing.
    EXPECT_FALSE(proxy.FindWSChangeItem(stored.ID + 1, stream, item));

    EXPECT_EQ(proxy.CountWSChangeItems(stored.ID), 2u);
    EXPECT_EQ(proxy.CountWSChangeItems(stored.ID + 1), 0u);
  });
}

TEST_P(LockProxyTest, DeleteWSChangeAndItemsDiscardsShelvedContent) {
  const VDB::TWSChangeRecord shelf = AddChange(m_a, "Shelf", VDB::kWSChangeShelveset);
  const VDB::TWSChangeItemRecord shelved = AddItem(shelf, 1, "lib/x.c", VDB::kItemShelved);
  AddItem(shelf, 2, "lib/y.c", VDB::kItemCurrent);
  const VDB::TWSChangeRecord other = AddChange(m_a, "Other", 0);
  // Holds the same file as the shelveset's first item. It must survive, which shows that items are
  // deleted by their change and not by their file.
  AddItem(other, 1, "lib/x.c", VDB::kItemCurrent);
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    auto data = m_repository->CreateChangeItemWriteStream(&transaction, shelved);
    ASSERT_TRUE(data);
    // The 13 characters of the text, without the terminating zero.
    data->Write("shelved bytes", 13);
    data->Close();
    // The stream was opened on this transaction, so it is closed and released before the commit.
    data.reset();
    transaction.Commit();
  }
  // Proves that the content can be opened before the delete; without this the last check of the
  // test would also pass if nothing had ever been written.
  ASSERT_TRUE(m_repository->OpenChangeItemStream(nullptr, shelved));

  InProxy(m_a, [&](CLockProxy& proxy) {
    EXPECT_TRUE(proxy.DeleteWSChangeAndItems(shelf.ID));
    // The second call runs in the same transaction and already sees the change gone, so it returns
    // false.
    EXPECT_FALSE(proxy.DeleteWSChangeAndItems(shelf.ID));
  });
  const auto changes = Changes(m_a);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Change, "Other");
  const auto items = Items(m_a);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].WSChange, other.ID);
  EXPECT_FALSE(m_repository->OpenChangeItemStream(nullptr, shelved));
}

// ---- holders of a file ---------------------------------------------------------------------

TEST_P(LockProxyTest, GetFileHoldersNamesEveryHolderInItemOrder) {
  // Only client 1 gets a name. Client 4 needs none, since a shelveset is named by its change ID,
  // and client 8 is left out to give "[Unknown]".
  AddClient(1, "u", "h");
  const VDB::TWSChangeRecord shelf = AddChange(m_a, "Shelf", VDB::kWSChangeShelveset, 4, 4);
  const VDB::TWSChangeRecord current = AddChange(m_a, "Work", VDB::kWSChangeCurrent);
  const VDB::TWSChangeRecord stranger = AddChange(m_a, "Far", VDB::kWSChangeCurrent, 8, 8);
  // This change is never stored. NewItem needs just its ID and stream, so the item made from it
  // points to a workspace change that does not exist.
  VDB::TWSChangeRecord missing;
  missing.ID = 999;
  missing.StreamID = m_a;
  AddItem(shelf, 1, "lib/x.c", VDB::kItemShelved);
  AddItem(current, 1, "lib/x.c", VDB::kItemCurrent | VDB::kItemLocked);
  AddItem(missing, 1, "lib/y.c", VDB::kItemCurrent);
  AddItem(stranger, 1, "top.c", VDB::kItemCurrent);
  AddItem(shelf, 2, "top.c", VDB::kItemShelved);
  // In B: one change both current (named by its client) and a shelveset.
  const VDB::TWSChangeRecord both =
      AddChange(m_b, "Both", VDB::kWSChangeCurrent | VDB::kWSChangeShelveset);
  // The item has only the shelved bit, yet the expected text names the client as well as the
  // shelveset: what is listed follows the flags of the change, not those of the item.
  AddItem(both, 1, "own.c", VDB::kItemShelved);

  const std::string shelfText = "Shelveset/" + std::to_string(shelf.ID);
  struct TCase {
    std::uint32_t Stream;
    const char* Path;
    std::string Text;
    std::uint16_t Flags;
  };
  // For top.c the shelveset's item is added after the stranger's but is listed first, so the order
  // is not that of insertion; the shelveset has the lower change ID. Flag 0x2 appears only for
  // lib/x.c, the one file here with a locked item.
  const TCase cases[] = {
      {m_a, "lib/x.c", shelfText + ",u@h", 0x2},    // shelveset, then a locked item
      {m_a, "lib/y.c", "[Unknown]", 0},             // its workspace change is missing
      {m_a, "top.c", shelfText + ",[Unknown]", 0},  // an unknown client, a shelveset
      {m_b, "own.c", "u@h,Shelveset/" + std::to_string(both.ID), 0},
      {m_b, "shared/x.c", "", 0},  // no items
  };
  for (const TCase& c : cases) {
    InProxy(c.Stream, [&](CLockProxy& proxy) {
      std::string text;
      // A locked file must add its bit to what is there: 0x100 becomes 0x102 for lib/x.c and stays
      // 0x100 for the others.
      std::uint16_t flags = 0x100;  // bits already set stay
      proxy.GetFileHolders(FileId(c.Path, c.Stream), text, flags);
      EXPECT_EQ(text, c.Text) << c.Path;
      EXPECT_EQ(flags, 0x100 | c.Flags) << c.Path;
    });
  }
}

TEST_P(LockProxyTest, FindConflictingLockPassesOverOwnAndKeptLocks) {
  AddClient(1, "u", "h");
  // Both changes are of client 1 and differ only in the workspace, 2 against 3. That makes the
  // cases below show that a lock counts as the caller's own only when client and workspace both
  // match.
  const VDB::TWSChangeRecord mine = AddChange(m_a, "Mine", VDB::kWSChangeCurrent, 1, 2);
  const VDB::TWSChangeRecord theirs = AddChange(m_a, "Theirs", VDB::kWSChangeCurrent, 1, 3);
  const VDB::TWSChangeRecord unknown = AddChange(m_a, "Far", VDB::kWSChangeCurrent, 7, 7);
  AddItem(mine, 1, "lib/x.c", VDB::kItemLocked);
  AddItem(theirs, 1, "lib/y.c", VDB::kItemKeepLock);
  AddItem(unknown, 1, "top.c", VDB::kItemLocked);
  AddItem(unknown, 2, "lib/x.c", VDB::kItemCurrent);  // not a lock

  struct TCase {
    const char* Path;
    std::uint8_t Client;  // 0: a caller without an identity
    std::uint8_t Workspace;
    bool Conflict;
    const char* Holder;
    const char* Detail;
  };
  // An ordinary lock stops other callers with or without an identity, while a kept lock stops only
  // those that have one. Without a conflict, holder and detail stay empty; with one, detail is the
  // name of the holding change.
  const TCase cases[] = {
      {"lib/x.c", 1, 2, false, "", ""},          // the caller's own lock
      {"lib/x.c", 1, 3, true, "u@h", "Mine"},    // same client, other workspace
      {"lib/y.c", 1, 2, true, "u@h", "Theirs"},  // a kept lock of another workspace
      {"lib/y.c", 0, 0, false, "", ""},          // kept locks do not stop a caller without one
      {"top.c", 0, 0, true, "[Unknown]", "Far"},
  };
  InProxy(m_a, [&](CLockProxy& proxy) {
    for (const TCase& c : cases) {
      // Fresh strings for each case, so that an empty result cannot be hidden by text left from
      // the case before.
      std::string holder;
      std::string detail;
      // Client 0 in the table means a default-constructed identity, not one made by Identity.
      const VCM::TIdentity client = c.Client == 0 ? VCM::TIdentity() : Identity(c.Client);
      EXPECT_EQ(proxy.FindConflictingLock(FileId(c.Path, m_a), holder, detail, client,
                                          Identity(c.Workspace)),
                c.Conflict)
          << c.Path << " " << int(c.Client) << "/" << int(c.Workspace);
      EXPECT_EQ(holder, c.Holder) << c.Path;
      EXPECT_EQ(detail, c.Detail) << c.Path;
    }
  });
}

TEST_P(LockProxyTest, IsLockedByOtherLooksAtOtherChangesCurrentItems) {
  const VDB::TWSChangeRecord mine = AddChange(m_a, "Mine", VDB::kWSChangeCurrent);
  const VDB::TWSChangeRecord other = AddChange(m_a, "Other", VDB::kWSChangeCurrent, 5, 5);
  const VDB::TWSChangeRecord third = AddChange(m_a, "Third", VDB::kWSChangeCurrent, 6, 6);
  AddItem(mine, 1, "lib/x.c", VDB::kItemCurrent | VDB::kItemLocked);
  AddItem(other, 1, "lib/y.c", VDB::kItemCurrent);
  AddItem(third, 1, "lib/y.c", VDB::kItemCurrent | VDB::kItemLocked);
  AddItem(other, 2, "top.c", VDB::kItemLocked);  // locked but not in a current changeset
  InProxy(m_a, [&](CLockProxy& proxy) {
    bool locked = false;
    // Two answers come back: the result says whether another change has the file as a current
    // item, and the flag whether such an item is locked. The last argument is the change to leave
    // out, so the holder itself gets false for both.
    EXPECT_FALSE(proxy.IsLockedByOther(FileId("lib/x.c", m_a), locked, mine.ID));
    EXPECT_FALSE(locked);
    EXPECT_TRUE(proxy.IsLockedByOther(FileId("lib/x.c", m_a), locked, other.ID));
    EXPECT_TRUE(locked);
    // Set back so that the next check shows what that call did, not what the previous one left.
    locked = false;
    // The walk goes on past the first holder: the third change's lock is seen.
    EXPECT_TRUE(proxy.IsLockedByOther(FileId("lib/y.c", m_a), locked, mine.ID));
    EXPECT_TRUE(locked);
    locked = false;
    EXPECT_FALSE(proxy.IsLockedByOther(FileId("top.c", m_a), locked, mine.ID));
    EXPECT_FALSE(locked);
  });
}

// ---- the action log ------------------------------------------------------------------------

TEST_P(LockProxyTest, ResetThenKeepOnlyShelvesetsLeavesShelvesetsDescribed) {
  // Both a shelveset and a current changeset, to show below that such a change is kept but loses
  // its current bit.
  const VDB::TWSChangeRecord shelf =
      AddChange(m_a, "Shelf", VDB::kWSChangeShelveset | VDB::kWSChangeCurrent);
  AddItem(shelf, 1, "lib/x.c", VDB::kItemShelved | VDB::kItemLocked);
  const VDB::TWSChangeRecord current = AddChange(m_b, "Work", VDB::kWSChangeCurrent);
  AddItem(current, 1, "own.c", VDB::kItemCurrent);
  // Puts one row into the action log, so that there is an old entry for the reset to deal with. No
  // shared folder exists in this test, hence exactly one row.
  InProxy(m_a, [&](CLockProxy& proxy) {
    VDB::TWSChangeRecord change = current;
    VDB::TWSChangeItemRecord item = NewItem(current, 2, "shared/x.c", VDB::kItemCurrent);
    proxy.ApplyItemAction(change, item, ItemAction::kAdd, true, false);
  });
  ASSERT_EQ(Actions().size(), 1u);

  // Starts as true so that the false expected below can only come from the call.
  bool unchanged = true;
  InProxy(m_a, [&](CLockProxy& proxy) {
    unchanged = proxy.ResetItemActions();
    proxy.KeepOnlyShelvesets();
  });
  EXPECT_FALSE(unchanged);
  VDB::TReposConfigRecord config;
  m_repository->GetConfigRecord(config);
  std::uint32_t generation = 0;
  EXPECT_TRUE(
      config.Props.GetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation));
  EXPECT_EQ(generation, 2u);
  // The first read may be served from the cache. Dropping the cache and reading again shows that
  // the new generation was also stored.
  m_repository->ClearConfigCache();
  m_repository->GetConfigRecord(config);
  EXPECT_TRUE(
      config.Props.GetUInt32(VDB::ReposConfigProperty::kWorkspaceActionGeneration, generation));
  EXPECT_EQ(generation, 2u);

  EXPECT_TRUE(Changes(m_b).empty());
  EXPECT_TRUE(Items(m_b).empty());
  const auto kept = Changes(m_a);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].GetFlags(), VDB::kWSChangeShelveset);
  // The old row for shared/x.c is gone and the kept item is logged afresh as an add (0). Its flags
  // 0x11 are shelved (0x10) and locked (0x01). The deleted item of B leaves no row.
  EXPECT_EQ(Actions(), (std::vector<std::string>{Action(m_a, FileId("lib/x.c", m_a), 0x11, 0)}));
}

// ---- items and their mirrors ---------------------------------------------------------------

class LockMirrorTest : public LockProxyTest {
 protected:
  void SetUp() override {
    LockProxyTest::SetUp();
    // The folder must be there before a test applies an item, since mirroring goes through the
    // shared folders stored at that time.
    m_shared = AddSharedFolder(m_a, "lib", m_b, "shared");
    // Stored directly, so B has no counterpart yet. The mirror change appears in B when the first
    // item inside "lib" is applied.
    m_change = AddChange(m_a, "Work", VDB::kWSChangeCurrent);
  }

  // Applies an action to an item of the change in A, logged, in a committed transaction.
  void Apply(VDB::TWSChangeItemRecord& item, std::uint16_t action,
             const VDB::TWSChangeRecord* change = nullptr) {
    InProxy(m_a, [&](CLockProxy& proxy) {
      proxy.ApplyItemAction(change != nullptr ? *change : m_change, item, action, true, false);
    });
  }
  // The component as the mirroring sees it from A.
  VRO::TComponent FromA() const {
    // Builds the same link as in SetUp, with A's side as the first. The ID is set by hand because
    // mirrored rows are tied to the folder by it.
    VDB::TStreamComponentRecord record = SharedFolder(m_a, "lib", m_b, "shared");
    record.ID = m_shared;
    return VRO::TComponent(record, VRO::kComponentSourceFirst);
  }

  std::uint32_t m_shared = 0;
  VDB::TWSChangeRecord m_change;
};

TEST_P(LockMirrorTest, AnAddedItemIsMirroredUnderTheMirrorName) {
  VDB::TWSChangeItemRecord item =
      NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent | VDB::kItemShelved | VDB::kItemLocked);
  Apply(item, ItemAction::kAdd);
  VDB::TWSChangeItemRecord outside = NewItem(m_change, 2, "top.c", VDB::kItemCurrent);
  Apply(outside, ItemAction::kAdd);

  EXPECT_EQ(Items(m_a).size(), 2u);
  const auto mirrors = Changes(m_b);
  ASSERT_EQ(mirrors.size(), 1u);
  // The mirror's name is the original name, then "#\" and the folder on the other side: "Work"
  // becomes "Work#\shared".
  EXPECT_EQ(mirrors[0].Change, "Work#\\shared");
  EXPECT_EQ(mirrors[0].Client, m_change.Client);
  EXPECT_EQ(mirrors[0].Workspace, m_change.Workspace);
  EXPECT_EQ(mirrors[0].Description, "work on Work");
  EXPECT_EQ(mirrors[0].GetComponentId(), m_shared);
  EXPECT_EQ(mirrors[0].GetFlags(), VDB::kWSChangeCurrent);
  EXPECT_EQ(mirrors[0].GetReviewState(), VDB::kNoReview);
  const auto items = Items(m_b);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].WSChange, mirrors[0].ID);
  EXPECT_EQ(items[0].Item, 1u);
  EXPECT_TRUE(items[0].Path.IsEqual(Path("shared/x.c")));
  EXPECT_EQ(items[0].File, FileId("shared/x.c", m_b));
  // The shelved bit is not mirrored: 0x31 in A becomes 0x21 in B. Shelved content stays with the
  // original change.
  EXPECT_EQ(items[0].LockFlags, VDB::kItemCurrent | VDB::kItemLocked);
  EXPECT_EQ(items[0].GetComponentId(), m_shared);
  // Both sides logged the add; the item outside the shared folder only on its own side.
  EXPECT_EQ(Actions(), (std::vector<std::string>{Action(m_a, item.File, 0x31, 0),
                                                 Action(m_b, items[0].File, 0x21, 0),
                                                 Action(m_a, outside.File, 0x20, 0)}));
}

TEST_P(LockMirrorTest, MirrorItemCases) {
  // Each case starts from the item x.c of "Work" in A; `mirrored` says whether its mirror
  // (change and item) exists in B before the action. The action is applied with the item
  // locked besides.
  struct TCase {
    const char* Name;
    std::uint16_t Action;
    bool Mirrored;
    int FlagsInA;  // -1: A's item is gone
    std::size_t ChangesInB;
    int FlagsInB;       // -1: B has no item
    const char* Codes;  // the action codes logged, A's first
  };
  // Kept as int so that -1 can mean "no item" in the same column as real flags.
  const int current = VDB::kItemCurrent;
  const int locked = VDB::kItemCurrent | VDB::kItemLocked;
  // In the third case the update finds no mirror item and turns into an add on B's side, hence the
  // codes "1,0". Cases that remove the mirror item still leave the mirror change in B, so
  // ChangesInB is 0 only where none was ever made. A take over keeps A's lock and removes just B's
  // item.
  const TCase cases[] = {
      {"delete without a mirror change", ItemAction::kDelete, false, -1, 0, -1, "2"},
      {"delete with a mirror", ItemAction::kDelete, true, -1, 1, -1, "2,2"},
      {"update without a mirror item", ItemAction::kUpdate, false, locked, 1, locked, "1,0"},
      {"current released", ItemAction::kCurrentReleased, true, current, 1, current, "3,3"},
      {"shelveset deleted", ItemAction::kShelvesetDeleted, true, current, 1, current, "4,4"},
      {"current deleted", ItemAction::kCurrentDeleted, true, -1, 1, -1, "6,6"},
      {"take over", ItemAction::kTakeOver, true, locked, 1, -1, "5,5"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Back to the starting state: mirror changes of the previous case go first, then the items of
    // both streams. The change "Work" in A stays, as the next case uses it again.
    for (const auto& change : Changes(m_b))
      InProxy(m_b, [&](CLockProxy& proxy) { proxy.DeleteWSChangeAndItems(change.ID); });
    DeleteAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable());

    VDB::TWSChangeItemRecord item = NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
    // Going through the proxy makes the mirror change and item in B; the plain insert gives A the
    // same item with nothing in B.
    if (c.Mirrored) {
      Apply(item, ItemAction::kAdd);
    } else {
      Add(m_repository->GetWSChangeItemTable(), item);
    }
    // The setup and the cleanup may have logged rows of their own; only the action under test is
    // to show up in the codes.
    DeleteAll<VDB::TWSChangeItemActionRecord>(m_repository->GetWSChangeItemActionTable());
    // Changed in the record only, not in the table, so the stored flags tell whether the action
    // wrote the item it was given: an update ends at current and locked, a release at current
    // alone.
    item.LockFlags |= VDB::kItemLocked;
    Apply(item, c.Action);

    const auto inA = Items(m_a);
    ASSERT_EQ(inA.size(), c.FlagsInA < 0 ? 0u : 1u);
    if (!inA.empty()) {
      EXPECT_EQ(int(inA[0].LockFlags), c.FlagsInA);
    }
    EXPECT_EQ(Changes(m_b).size(), c.ChangesInB);
    const auto inB = Items(m_b);
    ASSERT_EQ(inB.size(), c.FlagsInB < 0 ? 0u : 1u);
    if (!inB.empty()) {
      EXPECT_EQ(int(inB[0].LockFlags), c.FlagsInB);
      EXPECT_TRUE(inB[0].Path.IsEqual(Path("shared/x.c")));
      EXPECT_EQ(inB[0].GetComponentId(), m_shared);
    }
    std::string codes;
    // Takes what follows the last colon, so "1:5:33:2" gives "2"; two such rows are joined as
    // "2,2".
    for (const std::string& row : Actions())
      codes += (codes.empty() ? "" : ",") + row.substr(row.rfind(':') + 1);
    EXPECT_EQ(codes, c.Codes);
  }
}

TEST_P(LockMirrorTest, AnUpdateReachesAnExistingMirrorItem) {
  VDB::TWSChangeItemRecord item = NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
  Apply(item, ItemAction::kAdd);
  item.LockFlags |= VDB::kItemLocked;
  // A field besides the flags, to show that the update copies the item's content while the mirror
  // keeps its own path and component id.
  item.MIME = "text/x-c";
  Apply(item, ItemAction::kUpdate);
  const auto mirrored = Items(m_b);
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0].LockFlags, VDB::kItemCurrent | VDB::kItemLocked);
  EXPECT_EQ(mirrored[0].MIME, "text/x-c");
  EXPECT_TRUE(mirrored[0].Path.IsEqual(Path("shared/x.c")));
  EXPECT_EQ(mirrored[0].GetComponentId(), m_shared);
}

TEST_P(LockMirrorTest, AFileMissingOnTheOtherSideIsNotMirrored) {
  // "lib/z.c" has no counterpart in B's "shared".
  VDB::TWSChangeItemRecord item = NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
  // Set after NewItem, whose FileId would fail for a path that does not exist. The item still has
  // the file id of x.c, so the missing mirror shows that the counterpart is looked for by path.
  item.Path = Path("lib/z.c");
  Apply(item, ItemAction::kAdd);
  EXPECT_EQ(Items(m_a).size(), 1u);
  EXPECT_TRUE(Changes(m_b).empty());
}

TEST_P(LockMirrorTest, ChangeUpdatesAndDeletesReachTheMirror) {
  VDB::TWSChangeItemRecord item = NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
  Apply(item, ItemAction::kAdd);
  // A second shared folder linking the same streams the other way round.
  AddSharedFolder(m_b, "shared", m_a, "lib");

  // A copy that keeps the ID of "Work". m_change itself stays as first stored and is used again
  // for the delete below.
  VDB::TWSChangeRecord changed = m_change;
  changed.Description = "reworded";
  changed.SetFlags(VDB::kWSChangeCurrent | VDB::kWSChangeShelveset);
  changed.SetReviewState(VDB::kReviewAwaiting);
  InProxy(m_a, [&](CLockProxy& proxy) { EXPECT_TRUE(proxy.UpdateWSChange(changed, true)); });
  auto inA = Changes(m_a);
  ASSERT_EQ(inA.size(), 1u);
  EXPECT_EQ(inA[0].Description, "reworded");
  // Not written back as a mirror would be (that would drop the shelveset bit).
  EXPECT_EQ(inA[0].GetFlags(), VDB::kWSChangeCurrent | VDB::kWSChangeShelveset);
  EXPECT_EQ(inA[0].GetReviewState(), VDB::kReviewAwaiting);
  EXPECT_EQ(inA[0].GetComponentId(), 0u);
  auto inB = Changes(m_b);
  // Description follows the original, while the shelveset bit and the review state stay behind:
  // the mirror has just the current bit and no review.
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_EQ(inB[0].Change, "Work#\\shared");
  EXPECT_EQ(inB[0].Description, "reworded");
  EXPECT_EQ(inB[0].GetFlags(), VDB::kWSChangeCurrent);
  EXPECT_EQ(inB[0].GetReviewState(), VDB::kNoReview);
  EXPECT_EQ(inB[0].GetComponentId(), m_shared);

  changed.Description = "by id";
  InProxy(m_a, [&](CLockProxy& proxy) { EXPECT_TRUE(proxy.UpdateWSChangeById(changed)); });
  EXPECT_EQ(Changes(m_b)[0].Description, "by id");

  // m_change still has the old description and flags, so the delete does not depend on them. With
  // two folders linking the streams both ways, the change and its mirror must each go without the
  // walk going round in circles.
  InProxy(m_a, [&](CLockProxy& proxy) { EXPECT_TRUE(proxy.DeleteWSChange(m_change)); });
  EXPECT_TRUE(Changes(m_a).empty());
  EXPECT_TRUE(Changes(m_b).empty());
}

TEST_P(LockMirrorTest, FindMirroredWSChangeFallsBackToTheBaseName) {
  VDB::TWSChangeRecord mirror = NewChange(m_b, "Work#\\shared", VDB::kWSChangeCurrent);
  mirror.SetComponentId(m_shared);
  Add(m_repository->GetWSChangeTable(), mirror);
  const VRO::TComponent fromA = FromA();
  // The same link seen from B: swapping ids and paths makes B's "shared" the first side and A's
  // "lib" the second.
  VRO::TComponent fromB = fromA;
  std::swap(fromB.FirstStreamID, fromB.SecondStreamID);
  std::swap(fromB.FirstPath, fromB.SecondPath);
  InProxy(m_a, [&](CLockProxy& proxy) {
    VDB::TWSChangeRecord found;
    EXPECT_TRUE(proxy.FindMirroredWSChange(found, false, fromA, m_change));
    EXPECT_EQ(found.ID, mirror.ID);
    // Back from the mirror: "Work#\lib" does not exist, "Work" does.
    EXPECT_TRUE(proxy.FindMirroredWSChange(found, false, fromB, mirror));
    EXPECT_EQ(found.ID, m_change.ID);
    VDB::TWSChangeRecord plain = NewChange(m_b, "Plain", 0);
    EXPECT_FALSE(proxy.FindMirroredWSChange(found, false, fromB, plain));
    // A miss leaves the mirrored name in the record, not the base name that may be tried after it.
    EXPECT_EQ(found.Change, "Plain#\\lib");
  });
}

TEST_P(LockMirrorTest, ReleaseFileItemsRemovesEveryHolderOnBothSides) {
  VDB::TWSChangeItemRecord item = NewItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
  Apply(item, ItemAction::kAdd);
  const VDB::TWSChangeRecord other = AddChange(m_a, "Other", VDB::kWSChangeCurrent, 5, 5);
  // Inserted directly, so unlike the item of "Work" it has no mirror in B.
  AddItem(other, 1, "lib/x.c", VDB::kItemLocked);
  VDB::TWSChangeRecord gone;
  gone.ID = 999;
  gone.StreamID = m_a;
  AddItem(gone, 1, "lib/x.c", VDB::kItemLocked);  // of a workspace change that is missing
  AddItem(other, 2, "lib/y.c", VDB::kItemLocked);
  DeleteAll<VDB::TWSChangeItemActionRecord>(m_repository->GetWSChangeItemActionTable());

  const std::uint32_t x = FileId("lib/x.c", m_a);
  InProxy(m_a, [&](CLockProxy& proxy) { proxy.ReleaseFileItems(x); });
  const auto left = Items(m_a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].Path.IsEqual(Path("lib/y.c")));
  EXPECT_TRUE(Items(m_b).empty());
  // Three rows for four removed items: "Work" in A, its mirror in B, then "Other" in A with only
  // the locked bit. The item whose change is missing is removed as well but leaves no log row.
  EXPECT_EQ(Actions(), (std::vector<std::string>{Action(m_a, x, 0x20, 2),
                                                 Action(m_b, FileId("shared/x.c", m_b), 0x20, 2),
                                                 Action(m_a, x, 0x01, 2)}));
}

TEST_P(LockMirrorTest, CreatingAndDeletingASharedFolderMirrorsAndRemovesLocks) {
  // Items of A's own changes exist before the shared folder B "shared" <- A "lib" is made.
  DeleteAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable());
  AddItem(m_change, 1, "lib/x.c", VDB::kItemCurrent);
  AddItem(m_change, 2, "lib/y.c", VDB::kItemLocked);  // not part of a current changeset
  AddItem(m_change, 3, "top.c", VDB::kItemCurrent);   // outside the folder
  const std::uint32_t id = AddSharedFolder(m_a, "lib", m_b, "shared");
  VDB::TStreamComponentRecord record = SharedFolder(m_a, "lib", m_b, "shared");
  record.ID = id;
  // Runs in a proxy for B, the destination, and passes the new folder's id as the one it was
  // reached through. Of A's three items only lib/x.c is both current and inside the folder, so one
  // mirror is expected.
  InProxy(
      m_b, [&](CLockProxy& proxy) { proxy.MirrorComponentLocks(record); }, id);
  auto mirrored = Items(m_b);
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_TRUE(mirrored[0].Path.IsEqual(Path("shared/x.c")));
  EXPECT_EQ(mirrored[0].GetComponentId(), id);

  // B also has an item that came in through the folder from elsewhere (no mirror in A) and one
  // of its own inside the folder, mirrored into A.
  const VDB::TWSChangeRecord bOwn = AddChange(m_b, "BOwn", VDB::kWSChangeCurrent, 6, 6);
  VDB::TWSChangeItemRecord bItem = NewItem(bOwn, 1, "shared/y.c", VDB::kItemCurrent);
  // Goes through the proxy so that this item gets a mirror in A: three items there become four.
  InProxy(m_b, [&](CLockProxy& proxy) {
    proxy.ApplyItemAction(bOwn, bItem, ItemAction::kAdd, true, false);
  });
  ASSERT_EQ(Items(m_a).size(), 4u);

  // Deleting the shared folder on B's side: B's items that came through it go, and A's
  // mirrors of B's own items go; B's own items and A's own items stay.
  const VRO::TComponent fromB(record, 0);
  InProxy(
      m_b, [&](CLockProxy& proxy) { proxy.RemoveComponentLocks(fromB); }, id);
  const auto inB = Items(m_b);
  // B goes from two items to one, losing the mirror of lib/x.c, and A from four to three, losing
  // the mirror of shared/y.c.
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_EQ(inB[0].WSChange, bOwn.ID);
  const auto inA = Items(m_a);
  ASSERT_EQ(inA.size(), 3u);
  for (const auto& row : inA) EXPECT_EQ(row.WSChange, m_change.ID);
}

// TEST_P tests run only for a suite that is instantiated. LockMirrorTest inherits the helpers of
// LockProxyTest but not its instantiation, so it needs a line of its own.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(LockProxyTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(LockMirrorTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
