// The unshelve target and the sync proxy on the in-process connection, made through their view
// requests (62 and 72): a shelveset stored by a review submit sent back item by item, removal of
// shelvesets by owner, and the sync proxy's path resolution and content; SQLite and native.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "serverobjects/submit/CUnshelveState.h"
#include "serverobjects/sync/CSyncProxy.h"
#include "streams/CReadStream.h"
#include "streams/CWriteStream.h"
#include "support/BuildScript.h"
#include "vcm/CDirectoryData.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Main: src/a.txt (revision 2 longer than one sync chunk), src/b.txt, secret/s.txt, the empty
// folder "empty"; src/late.txt arrives in m2. Child branches from Main and has nothing of its
// own.
const char* const kUnshelveSyncHistory =
    "user alice\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add src/a.txt \"alpha one\"\n  add src/b.txt \"bravo\"\n  add secret/s.txt \"hidden\"\n"
    "  folder empty\nend\n"
    "change Main alice 2024-01-02T00:00:00Z m2\n"
    "  edit src/a.txt random:40000:3\n  add src/late.txt \"late\"\nend\n"
    "stream Child base Main\n";

constexpr std::uint16_t kUnshelveRequest = 62;
constexpr std::uint16_t kSyncProxyRequest = 72;
constexpr const char* kUnshelveFileType = "text/plain";

using TTargetMessage = std::pair<std::uint16_t, Bytes>;

VCM::CByteBuffer ChunkOf(const std::string& text) {
  VCM::CByteBuffer chunk;
  chunk.Append(text.data(), static_cast<std::uint32_t>(text.size()));
  return chunk;
}

// A message body written with the message buffer's own writers.
template <typename Write>
Bytes UnshelveBody(const Write& write) {
  VCM::CBuffer buffer;
  write(buffer);
  return BodyOf(buffer);
}

// What the chunk messages of one content carried, read back as a client reads them.
struct TChunks {
  std::string Text;
  std::size_t Count = 0;
  std::uint32_t Largest = 0;
  bool AllCompressed = true;
  bool NoneCompressed = true;
};

class UnshelveSyncTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kUnshelveSyncHistory);
    m_main = Stream("Main");
    m_child = Stream("Child");
    m_connection->SetClientUserName("ann");
    m_connection->SetClientHost("box");
  }

  // The client's hello; flags as its hello flag word.
  void Hello(std::uint16_t major, std::uint8_t minor, std::uint8_t flags = 0) {
    Bytes body = HelloBody(major, minor, 0, VCM::TIdentity());
    body[17] = flags;
    Request(7, body);
    Output();
  }

  // Sends a request to a target and answers every message the connection then wrote, with
  // the idle target served until it has nothing more to send.
  std::vector<TTargetMessage> Ask(std::uint16_t target, std::uint16_t code,
                                  const Bytes& body = {}) {
    Request(code, body, target);
    std::vector<TTargetMessage> all;
    for (;;) {
      const std::vector<KORVAN::Test::TFrame> frames = Output();
      if (frames.empty()) break;
      for (const KORVAN::Test::TFrame& frame : frames)
        if (frame.Target == target) all.emplace_back(frame.Message, frame.Body());
      // The frames read, the queue has room again for the idle target's work.
      m_connection->GetOutputQueue().Compact();
      m_connection->ServeIdleTarget();
    }
    return all;
  }
  // A new target through the view's request; its id.
  std::uint16_t Open(std::uint16_t code, const Bytes& body = {}) {
    Request(code, body, m_view->GetTargetId());
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Target != m_view->GetTargetId() || frame.Message != (code | 0x8000)) continue;
      const Bytes reply = frame.Body();
      EXPECT_EQ(reply.size(), 3u);
      EXPECT_EQ(reply[0], 0);
      if (reply.size() == 3) return static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    }
    ADD_FAILURE() << "no reply to request " << code;
    return 0;
  }

  // Reads chunk messages from `at` on (message id `chunk`), up to the first other message.
  static TChunks ReadChunks(const std::vector<TTargetMessage>& messages, std::size_t& at,
                            std::uint16_t chunk) {
    TChunks read;
    for (; at < messages.size() && messages[at].first == chunk; ++at) {
      const Bytes& body = messages[at].second;
      const bool compressed = body.size() >= 2 && (body[0] & 0x80) != 0;
      read.AllCompressed = read.AllCompressed && compressed;
      read.NoneCompressed = read.NoneCompressed && !compressed;
      VCM::CBuffer message;
      std::uint8_t* frame = message.Allocate(static_cast<std::int32_t>(8 + body.size()));
      std::fill(frame, frame + 8, std::uint8_t{0});
      std::copy(body.begin(), body.end(), frame + 8);
      VCM::CByteBuffer bytes;
      message.ReadCompressedBytes(bytes);
      read.Text.append(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
      read.Largest = std::max(read.Largest, bytes.GetLength());
      ++read.Count;
    }
    return read;
  }

  // A shelveset stored by a review submit in Main: a file add, an edit of src/b.txt, a delete
  // of src/late.txt and a folder delete.
  VDB::TWSChangeRecord StoreShelveset(const std::string& added, const std::string& edited) {
    CSubmitSequence sequence(m_view, &m_handler, nullptr, m_connection.get(), false, false);
    sequence.Mode = CSubmitSequence::kModeReview;
    EXPECT_FALSE(sequence.Begin("shelved work", m_main.ID, 0, m_main.Name, VCM::TIdentity(),
                                Path(""), VCM::MakeDateTime(1700000000), "", 0,
                                CArray<std::uint32_t>()));
    sequence.IsFwdDelta = false;
    const TSha1 addHash = Sha1Text(added);
    EXPECT_TRUE(sequence.ReviewAddFileStart(1, Path("empty/new.txt"), &addHash,
                                            VCM::MakeDateTime(1700000000), kUnshelveFileType, {},
                                            false));
    EXPECT_TRUE(sequence.ReviewAddFileData(ChunkOf(added)));
    EXPECT_TRUE(sequence.ReviewAddFileEnd(&addHash));
    const TSha1 editHash = Sha1Text(edited);
    EXPECT_TRUE(sequence.ReviewEditFileStart(Path("src/b.txt"), VCM::CFilePath(), 1, &editHash,
                                             VCM::MakeDateTime(1700000000), kUnshelveFileType, {},
                                             false, false));
    EXPECT_TRUE(sequence.ReviewEditFileData(ChunkOf(edited)));
    EXPECT_TRUE(sequence.ReviewEditFileEnd());
    EXPECT_TRUE(sequence.ReviewDeleteFile(Path("src/late.txt"), 1, {}));
    EXPECT_TRUE(sequence.ReviewDeleteFolder(Path("secret")));
    VDB::TWSChangeRecord stored = sequence.ReviewChange;
    bool empty = false;
    EXPECT_TRUE(sequence.Commit(true, &empty));
    sequence.Finish();
    // Shelving keeps the description as property 2, which the unshelve sends back.
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator changes(m_repository->GetWSChangeTable(), 0, &transaction);
    EXPECT_TRUE(changes.GetEqual(stored, true));
    stored.Props.SetString(VDB::WSChangeProperty::kDescription, stored.Description);
    changes.Update(stored);
    changes.Close();
    transaction.Commit();
    return stored;
  }

  // A workspace change of Main with one shelved item whose content is stored.
  VDB::TWSChangeRecord AddShelveset(const std::string& name, const VCM::TIdentity& client,
                                    std::uint32_t flags) {
    VDB::TWSChangeRecord change;
    change.StreamID = m_main.ID;
    change.Client = client;
    change.Change = name;
    change.SetFlags(flags);
    Add(m_repository->GetWSChangeTable(), change);
    VDB::TWSChangeItemRecord item;
    item.WSChange = change.ID;
    item.Item = 1;
    item.Stream = m_main.ID;
    item.LockFlags = VDB::kItemShelved;
    item.Path = Path("src/a.txt");
    Add(m_repository->GetWSChangeItemTable(), item);
    WriteItemContent(item, "parked text");
    return change;
  }
  bool Exists(std::uint32_t wsChange) {
    VDB::CIterator changes(m_repository->GetWSChangeTable(), 0);
    VDB::TWSChangeRecord change;
    change.ID = wsChange;
    return changes.GetEqual(change);
  }
  std::uint32_t ItemCount(std::uint32_t wsChange) {
    VDB::CIterator items(m_repository->GetWSChangeItemTable(), 0);
    VDB::TWSChangeItemRecord item;
    std::uint32_t count = 0;
    for (bool more = items.GetFirst(item); more; more = items.GetNext(item))
      if (item.WSChange == wsChange) ++count;
    return count;
  }

  // The file id a path of a stream holds and the revision found there.
  VDB::TFileRevRecord Revision(const VDB::TStreamRecord& stream, const std::string& path) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord found;
    EXPECT_TRUE(FindFileAt(stream.ID, path, file, found)) << path;
    return found;
  }
  static Bytes SyncBody(std::uint32_t tag, const std::string& path, std::uint32_t revision,
                        std::uint32_t fileId) {
    return UnshelveBody([&](VCM::CBuffer& b) {
      b.WriteUInt32(tag);
      b.WriteFilePath(Path(path));
      b.WriteUInt32(revision);
      b.WriteUInt32(fileId);
    });
  }
  // The stored item of a workspace change with that Type.
  VDB::TWSChangeItemRecord StoredItem(std::uint32_t wsChange, std::uint16_t type) {
    VDB::CIterator items(m_repository->GetWSChangeItemTable(), 0);
    VDB::TWSChangeItemRecord item;
    for (bool more = items.GetFirst(item); more; more = items.GetNext(item))
      if (item.WSChange == wsChange && item.Type == type) return item;
    ADD_FAILURE() << "no item of type " << type;
    return item;
  }
  std::vector<std::uint32_t> EventRows() const { return RowsOf(ReportedEvents()); }

  VDB::TStreamRecord m_main;
  VDB::TStreamRecord m_child;
  CRecordingHandler m_handler;
};

// ---- unshelving ---------------------------------------------------------------------------

struct TUnshelveClient {
  std::uint16_t Major;
  std::uint8_t Minor;
  bool Compressed;
};

TEST_P(UnshelveSyncTest, AShelvesetIsSentItemByItemWithItsContentInChunks) {
  const std::string added = KORVAN::Test::MakeRandomContent(2500, 11);
  const std::string edited = "bravo, edited on the shelf";
  const VDB::TWSChangeRecord shelveset = StoreShelveset(added, edited);
  const std::string base = "bravo";
  const VDB::TFileRevRecord baseRevision = [&] {
    VDB::TFileRevRecord record = Revision(m_main, "src/b.txt");
    EXPECT_EQ(record.Revision, 1u);
    return record;
  }();

  const VDB::TWSChangeItemRecord deleted = StoredItem(shelveset.ID, 3);
  const VDB::TWSChangeItemRecord folderDeleted = StoredItem(shelveset.ID, 4);
  m_recorder->Calls.clear();

  for (const TUnshelveClient client :
       {TUnshelveClient{2011, 2, true}, TUnshelveClient{2011, 1, false}}) {
    SCOPED_TRACE(client.Minor);
    Hello(client.Major, client.Minor);
    const std::uint16_t target = Open(kUnshelveRequest);
    const std::vector<TTargetMessage> messages =
        Ask(target, UnshelveRequest::kStart, U32(shelveset.ID));
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], (TTargetMessage{0x8000, Cat({{0}, U32(4)})}));

    std::size_t at = 1;
    // The file add: message 3, three chunks of at most 1024 bytes, message 4 with the hash.
    EXPECT_EQ(messages[at++],
              (TTargetMessage{UnshelveMessage::kFileAdd, UnshelveBody([](VCM::CBuffer& b) {
                                b.WriteFilePath(Path("empty/new.txt"));
                                b.WriteString(kUnshelveFileType);
                              })}));
    TChunks chunks = ReadChunks(messages, at, UnshelveMessage::kChunk);
    EXPECT_EQ(chunks.Text, added);
    EXPECT_EQ(chunks.Count, 3u);
    EXPECT_EQ(chunks.Largest, 1024u);
    EXPECT_EQ(chunks.AllCompressed, client.Compressed);
    EXPECT_EQ(chunks.NoneCompressed, !client.Compressed);
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at++],
              (TTargetMessage{UnshelveMessage::kFileAddEnd, UnshelveBody([&](VCM::CBuffer& b) {
                                b.WriteSHA1(Sha1Text(added));
                              })}));
    // The edit: message 5, the base revision's content, 6, the new content, 7 with its hash.
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at++],
              (TTargetMessage{UnshelveMessage::kFileEdit, UnshelveBody([&](VCM::CBuffer& b) {
                                b.WriteFilePath(Path("src/b.txt"));
                                b.WriteString(kUnshelveFileType);
                                b.WriteUInt32(1);
                                b.WriteFilePath(VCM::CFilePath());
                                b.WriteSHA1(baseRevision.RevHash);
                              })}));
    EXPECT_EQ(ReadChunks(messages, at, UnshelveMessage::kChunk).Text, base);
    ASSERT_LT(at, messages.size());
    EXPECT_EQ(messages[at++], (TTargetMessage{UnshelveMessage::kBaseEnd, {}}));
    EXPECT_EQ(ReadChunks(messages, at, UnshelveMessage::kChunk).Text, edited);
    const std::vector<TTargetMessage> rest(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                           messages.end());
    const VCM::CFilePath late = Path("src/late.txt");
    EXPECT_EQ(rest, (std::vector<TTargetMessage>{
                        {UnshelveMessage::kFileEditEnd,
                         UnshelveBody([&](VCM::CBuffer& m) { m.WriteSHA1(Sha1Text(edited)); })},
                        {UnshelveMessage::kFileDelete, UnshelveBody([&](VCM::CBuffer& m) {
                           m.WriteFilePath(late);
                           m.WriteString(deleted.MIME);
                           m.WriteUInt32(1);
                           m.WriteFilePath(VCM::CFilePath());
                           m.WriteFilePath(VCM::CFilePath());
                         })},
                        {UnshelveMessage::kFolderDelete, UnshelveBody([&](VCM::CBuffer& m) {
                           m.WriteUInt32(folderDeleted.File);
                           m.WriteUInt32(folderDeleted.Folder);
                           m.WriteFilePath(Path("secret"));
                         })},
                        {UnshelveMessage::kAllSent,
                         UnshelveBody([](VCM::CBuffer& m) { m.WriteString("shelved work"); })}}));

    // The finish commits, answers message 2 and closes the target.
    EXPECT_EQ(Ask(target, UnshelveRequest::kFinish),
              (std::vector<TTargetMessage>{{UnshelveMessage::kFinished, {}}}));
    EXPECT_EQ(m_connection->FindTarget(target), nullptr);
    EXPECT_TRUE(Exists(shelveset.ID));
  }
  EXPECT_TRUE(EventRows().empty());
}

// A shelveset may be another workspace's: the file it adds into a folder the user may not read
// is not there for him, neither counted in the start's reply nor sent, nor named by message 14;
// the unshelve goes on with what he may read.
TEST_P(UnshelveSyncTest, AnAddedFileIsSentOnlyToAUserWhoMayReadItsFolder) {
  const VDB::TWSChangeRecord shelveset = StoreShelveset("kept off the shelf", "bravo, edited");
  std::uint32_t emptyFolder = 0;
  for (const auto& [key, revision] : m_model.GetFolderRevisions()) {
    VCM::CDirectoryData listing = revision.SubFolders;
    listing.Find("empty", emptyFolder);
  }
  ASSERT_NE(emptyFolder, 0u);
  // A list on the folder for another user only.
  Add(m_repository->GetFolderPermissionsTable(), FolderPermissions(m_main.ID, emptyFolder, {999},
                                                                   {0xFFFFFFFF}));
  m_recorder->Calls.clear();
  Hello(2011, 2);
  const std::uint16_t target = Open(kUnshelveRequest);
  const std::vector<TTargetMessage> messages =
      Ask(target, UnshelveRequest::kStart, U32(shelveset.ID));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], (TTargetMessage{0x8000, Cat({{0}, U32(3)})}));
  // The edit of a readable file follows at once.
  EXPECT_EQ(messages[1].first, UnshelveMessage::kFileEdit);
  for (const TTargetMessage& message : messages) {
    EXPECT_NE(message.first, UnshelveMessage::kFileAdd);
    EXPECT_NE(message.first, UnshelveMessage::kNotReadable);
    const std::string body(message.second.begin(), message.second.end());
    EXPECT_EQ(body.find("kept off the shelf"), std::string::npos);
    EXPECT_EQ(body.find("new.txt"), std::string::npos);
  }
  EXPECT_EQ(messages.back().first, UnshelveMessage::kAllSent);
}

TEST_P(UnshelveSyncTest, AMissingShelvesetFailsOnceAndFreezesTheTarget) {
  Hello(2011, 2);
  const std::uint16_t target = Open(kUnshelveRequest);
  EXPECT_EQ(Ask(target, UnshelveRequest::kStart, U32(999)),
            (std::vector<TTargetMessage>{{UnshelveMessage::kFailed, {}}, {0x8000, {1}}}));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0298});
  // Frozen: neither the finish nor the close is answered or done.
  EXPECT_TRUE(Ask(target, UnshelveRequest::kFinish).empty());
  EXPECT_TRUE(Ask(target, UnshelveRequest::kClose).empty());
  EXPECT_NE(m_connection->FindTarget(target), nullptr);
}

// A started unshelve holds no write transaction while its client takes the items: a submit in
// the repository commits at once, and the same target's removal of the shelveset is done in a
// short transaction of its own (on SQLite the start's transaction used to hold the repository's
// write lock until the finish).
TEST_P(UnshelveSyncTest, AStartedUnshelveLetsSubmitsAndItsRemovalThrough) {
  const VDB::TWSChangeRecord shelveset =
      AddShelveset("parked", VCM::TIdentity(), VDB::kWSChangeShelveset);
  Hello(2011, 2);
  const std::uint16_t target = Open(kUnshelveRequest);
  // Started, the item sent; the client has not finished.
  const std::vector<TTargetMessage> started =
      Ask(target, UnshelveRequest::kStart, U32(shelveset.ID));
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started.front(), (TTargetMessage{0x8000, Cat({{0}, U32(1)})}));
  EXPECT_EQ(started.back().first, UnshelveMessage::kAllSent);

  CSubmitSequence submit(m_view, &m_handler, nullptr, m_connection.get(), false, false);
  ASSERT_FALSE(submit.Begin("while unshelving", m_main.ID, 0, m_main.Name, VCM::TIdentity(),
                            Path(""), VCM::MakeDateTime(1700000000), "", 0,
                            CArray<std::uint32_t>()));
  ASSERT_TRUE(submit.AddFolder(0, Path("during"), nullptr, true, nullptr));
  EXPECT_TRUE(submit.Commit(true, nullptr));
  submit.Finish();
  VDB::TFolderRecord folder;
  VDB::TFolderRevRecord revision;
  VDB::CIterator folders(m_repository->GetFolderTable(), 0);
  VDB::CIterator revisions(m_repository->GetFolderRevTable(), 0);
  VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
  EXPECT_NE(m_view->GetFolderRevision(folders, revisions, folder, revision, Path("during"),
                                      m_main.ID, 0, true, false, false, false, nullptr,
                                      permissions),
            0u);

  m_recorder->Calls.clear();
  EXPECT_EQ(Ask(target, UnshelveRequest::kRemove, U32(shelveset.ID)),
            (std::vector<TTargetMessage>{{UnshelveRequest::kRemove | 0x8000, {0}}}));
  EXPECT_TRUE(EventRows().empty());
  EXPECT_FALSE(Exists(shelveset.ID));
  EXPECT_EQ(ItemCount(shelveset.ID), 0u);
}

// Removal (request 3) by owner: the session is "ann@box".
struct TRemoval {
  const char* Name;
  bool OwnClient;       // the shelveset's client identity names ann@box
  bool Released;        // all-zero client identity
  std::uint32_t Flags;  // the workspace change's flag word
  bool Administrator;   // policy 15
  std::uint8_t Status;
};

TEST_P(UnshelveSyncTest, OnlyAShelvesetOfTheOwnClientOrAReleasedOneIsRemoved) {
  const VCM::TIdentity own = IdentityOf(0x10);
  const VCM::TIdentity other = IdentityOf(0x50);
  for (const auto& [id, user] : {std::pair{own, "ann"}, std::pair{other, "bob"}}) {
    VDB::TClientIdentityRecord identity;
    identity.Identity = id;
    identity.UserName = user;
    identity.HostName = "box";
    Add(m_repository->GetClientIdentityTable(), identity);
  }
  const TRemoval cases[] = {
      {"own shelveset", true, false, VDB::kWSChangeShelveset, false, 0},
      {"released shelveset", false, true, VDB::kWSChangeShelveset, false, 0},
      {"another user's shelveset", false, false, VDB::kWSChangeShelveset, false, 1},
      {"own current changeset", true, false, VDB::kWSChangeCurrent, false, 1},
      {"another user's, administrator", false, false, VDB::kWSChangeShelveset, true, 0},
      {"another user's current changeset, administrator", false, false, VDB::kWSChangeCurrent, true,
       1},
  };
  Hello(2011, 2);
  const std::uint16_t target = Open(kUnshelveRequest);
  for (const TRemoval& c : cases) {
    SCOPED_TRACE(c.Name);
    SetPolicies({{15, c.Administrator}});
    const VDB::TWSChangeRecord change = AddShelveset(c.Name,
                                                     c.Released    ? VCM::TIdentity()
                                                     : c.OwnClient ? own
                                                                   : other,
                                                     c.Flags);
    m_recorder->Calls.clear();
    EXPECT_EQ(Ask(target, UnshelveRequest::kRemove, U32(change.ID)),
              (std::vector<TTargetMessage>{{UnshelveRequest::kRemove | 0x8000, {c.Status}}}));
    if (c.Status == 0) {
      EXPECT_TRUE(EventRows().empty());
      EXPECT_FALSE(Exists(change.ID));
      EXPECT_EQ(ItemCount(change.ID), 0u);
    } else {
      EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0362});
      EXPECT_TRUE(Exists(change.ID));
      EXPECT_EQ(ItemCount(change.ID), 1u);
    }
  }
  m_recorder->Calls.clear();
  EXPECT_EQ(Ask(target, UnshelveRequest::kRemove, U32(999)),
            (std::vector<TTargetMessage>{{UnshelveRequest::kRemove | 0x8000, {1}}}));
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0326});
}

// ---- the sync proxy -----------------------------------------------------------------------

TEST_P(UnshelveSyncTest, ARevisionOfABaseStreamIsNamedAndTheStreamsOwnIsSentInChunks) {
  Hello(2011, 2, 0x4);
  const VDB::TFileRevRecord head = Revision(m_main, "src/a.txt");
  ASSERT_EQ(head.Revision, 2u);

  // Child sees Main's revision: message 6 names it.
  const std::uint16_t child = Open(kSyncProxyRequest, U32(m_child.ID));
  EXPECT_EQ(Ask(child, SyncProxyRequest::kResolve, SyncBody(5, "src/a.txt", 2, head.ID)),
            (std::vector<TTargetMessage>{
                {SyncProxyMessage::kElsewhere, Cat({SyncBody(5, "src/a.txt", 2, head.ID),
                                                    U32(head.ID), U32(m_main.ID), U32(2)})}}));

  // Main's own revision: message 1 with the revision, chunks of at most 16384 bytes, message 3.
  const std::uint16_t main = Open(kSyncProxyRequest, U32(m_main.ID));
  const std::vector<TTargetMessage> messages =
      Ask(main, SyncProxyRequest::kResolve, SyncBody(9, "src/a.txt", 2, head.ID));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0],
            (TTargetMessage{SyncProxyMessage::kContentBegin, UnshelveBody([&](VCM::CBuffer& b) {
                              b.WriteUInt32(9);
                              b.WriteUInt32(head.ID);
                              b.WriteUInt32(m_main.ID);
                              b.WriteUInt32(2);
                              b.WriteSHA1(head.RevHash);
                            })}));
  std::size_t at = 1;
  const TChunks chunks = ReadChunks(messages, at, SyncProxyMessage::kChunk);
  EXPECT_EQ(chunks.Text, KORVAN::Test::MakeRandomContent(40000, 3));
  EXPECT_EQ(chunks.Count, 3u);
  EXPECT_EQ(chunks.Largest, CSyncProxy::kChunkSize);
  EXPECT_TRUE(chunks.AllCompressed);
  EXPECT_EQ(std::vector<TTargetMessage>(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                        messages.end()),
            (std::vector<TTargetMessage>{{SyncProxyMessage::kContentEnd, {}}}));

  // As of m1, src/late.txt is not there yet; revision 1 of src/a.txt is the stream's own.
  const VDB::TFileRevRecord late = Revision(m_main, "src/late.txt");
  Ask(main, SyncProxyRequest::kSetChange, U32(Change("m1").RefNo));
  EXPECT_EQ(Ask(main, SyncProxyRequest::kResolve, SyncBody(3, "src/late.txt", 1, late.ID)),
            (std::vector<TTargetMessage>{{SyncProxyMessage::kUnavailable, U32(3)}}));
  const std::vector<TTargetMessage> first =
      Ask(main, SyncProxyRequest::kQueue, SyncBody(4, "src/a.txt", 1, head.ID));
  ASSERT_EQ(first.size(), 3u);
  at = 1;
  EXPECT_EQ(ReadChunks(first, at, SyncProxyMessage::kChunk).Text, "alpha one");
  EXPECT_TRUE(EventRows().empty());
}

TEST_P(UnshelveSyncTest, OnlyAReadableFileThatThePathHoldsIsServed) {
  Hello(2011, 1);
  const VDB::TFileRevRecord secret = Revision(m_main, "secret/s.txt");
  const VDB::TFileRevRecord a = Revision(m_main, "src/a.txt");
  // The user may not read the folder "secret".
  std::uint32_t secretFolder = 0;
  ASSERT_EQ(m_view->GetFolderIdByPath(m_main.ID, Path("secret"), secretFolder), 0);
  Add(m_repository->GetFolderPermissionsTable(),
      FolderPermissions(m_main.ID, secretFolder, {m_connection->GetUserContext().GetRecord().ID},
                        {0x1}));

  const std::uint16_t proxy = Open(kSyncProxyRequest, U32(m_main.ID));
  for (const std::uint16_t code : {SyncProxyRequest::kQueue, SyncProxyRequest::kResolve}) {
    SCOPED_TRACE(code);
    // Unreadable: message 5. Another file's id under a readable path: message 4.
    EXPECT_EQ(Ask(proxy, code, SyncBody(1, "secret/s.txt", 1, secret.ID)),
              (std::vector<TTargetMessage>{{SyncProxyMessage::kNotReadable, U32(1)}}));
    EXPECT_EQ(Ask(proxy, code, SyncBody(2, "src/b.txt", 1, secret.ID)),
              (std::vector<TTargetMessage>{{SyncProxyMessage::kUnavailable, U32(2)}}));
    EXPECT_EQ(Ask(proxy, code, SyncBody(3, "src/nothing.txt", 1, a.ID)),
              (std::vector<TTargetMessage>{{SyncProxyMessage::kUnavailable, U32(3)}}));
  }
  EXPECT_EQ(dynamic_cast<CSyncProxy*>(m_connection->FindTarget(proxy))->GetQueueLength(), 0u);
}

TEST_P(UnshelveSyncTest, ACopyChainThatNamesItselfEndsInMessageFour) {
  Hello(2011, 2);
  VDB::TFileRevRecord head = Revision(m_main, "src/a.txt");
  // Main's head revision of src/a.txt claims to hold the content of itself.
  {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator revisions(m_repository->GetFileRevTable(), 0, &transaction);
    ASSERT_TRUE(revisions.GetEqual(head, true));
    head.Options |= 0x10;
    VCM::TIntegration self;
    self.Stream = m_main.ID;
    self.File = head.ID;
    self.BaseRevision = head.Revision;
    head.Integrations.Add(self);
    revisions.Update(head);
    revisions.Close();
    transaction.Commit();
  }
  const std::uint16_t child = Open(kSyncProxyRequest, U32(m_child.ID));
  EXPECT_EQ(Ask(child, SyncProxyRequest::kResolve, SyncBody(8, "src/a.txt", 2, head.ID)),
            (std::vector<TTargetMessage>{{SyncProxyMessage::kUnavailable, U32(8)}}));
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(UnshelveSyncTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
