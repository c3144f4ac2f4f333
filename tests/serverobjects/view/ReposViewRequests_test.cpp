// The view's file data by id, workspace change item data, access list and change requests on a
// built repository, called as the dispatcher calls them: a request buffer in, the reply body
// and the frames out.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "vcm/CPropertyList.h"
#include "vcm/TIntegration.h"
#include "vdb/tables/ReposConfigTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Trunk: m1 adds a large file, lib/x and the folder gone; m2 edits lib/x and removes gone.
const char* const kReposViewRequestsHistory =
    "user alice\n"
    "stream Trunk\n"
    "change Trunk alice 2024-01-01T00:00:00Z m1\n"
    "  add big random:3000:7\n  add lib/x \"x1\"\n  folder gone\nend\n"
    "change Trunk alice 2024-01-02T00:00:00Z m2\n  edit lib/x \"x2\"\n  rmfolder gone\nend\n";

// The content tests below rest on this bit: a list granting 0x1 withholds a file's data, one
// granting 0x3 (0x1 | 0x2) sends it.
constexpr std::uint32_t kRead = 0x2;
// A list in force that grants only kRead fails the setters' check, since 0x2 & 0x20 is 0; they
// then answer 4.
constexpr std::uint32_t kChangeAccess = 0x20;

// Handlers are called directly on m_view, so their frames pile up in the connection until Output()
// takes them. A test that reads frames must therefore empty the output between two requests, or it
// sees both.
class ReposViewRequestsTest : public BuiltRepositoryTest {
 protected:
  using Handler = void (CReposView::*)(VCM::CBuffer&, VCM::CBuffer&);

  // The order matters: the base set-up comes before Build, and the stream's ID can be looked up
  // only once the history is built.
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kReposViewRequestsHistory);
    m_trunk = Stream("Trunk").ID;
  }

  // Announces a client version, which decides reply layouts and behaviour in later requests. The
  // frames it brings are thrown away, so the next Output() holds only what the test's own request
  // caused. A test may call it again to change version halfway.
  void Hello(std::uint16_t major, std::uint8_t minor, std::uint8_t build = 0) {
    Request(7, HelloBody(major, minor, build, VCM::TIdentity()));
    Output();
  }
  // Runs a handler on a request the callback fills; answers the reply's body.
  Bytes Handle(Handler handler, const std::function<void(VCM::CBuffer&)>& fill) {
    VCM::CBuffer request;
    fill(request);
    VCM::CBuffer reply;
    // Called on a reference, not as (m_view->*handler): g++ 12's dynamic type check of a call
    // through a member pointer reached through `this` reads a register it never set.
    CReposView& view = *m_view;
    (view.*handler)(request, reply);
    // The buffer starts with an 8-byte header that GetLength() counts, so a reply of one status
    // byte has length 9 and gives a body of one byte.
    return Bytes(reply.GetData() + 8, reply.GetData() + reply.GetLength());
  }
  // For the handlers that return their status instead of writing a reply. The tests here expect 0
  // for done, 1 for a failed update and 4 for a refused one.
  std::uint8_t Status(std::uint8_t (CReposView::*handler)(VCM::CBuffer&),
                      const std::function<void(VCM::CBuffer&)>& fill) {
    VCM::CBuffer request;
    fill(request);
    CReposView& view = *m_view;  // as in Handle
    return (view.*handler)(request);
  }
  std::uint32_t User() { return m_connection->GetUserContext().GetRecord().ID; }

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. A missing path
  // is thus recorded as a failure and the test goes on with the record as it stands. The revision
  // found is dropped, as callers need only the file.
  VDB::TFileRecord File(const std::string& path) {
    VDB::TFileRecord file;
    VDB::TFileRevRecord revision;
    EXPECT_TRUE(FindFileAt(m_trunk, path, file, revision)) << path;
    return file;
  }
  std::uint32_t FolderId(const std::string& path) {
    std::uint32_t id = 0;
    EXPECT_EQ(m_view->GetFolderIdByPath(m_trunk, Path(path), id), 0);
    return id;
  }

  // Request 24 for a file of Trunk; the transfer is run to its end.
  Bytes FileById(std::uint32_t fileId, std::uint32_t revision, bool singleBlock = false) {
    // The handler reads the fields in this order: stream, file, revision, single-block flag.
    const Bytes reply = Handle(&CReposView::OnFileDataById, [&](VCM::CBuffer& request) {
      request.WriteUInt32(m_trunk);
      request.WriteUInt32(fileId);
      request.WriteUInt32(revision);
      request.WriteBool(singleBlock);
    });
    // The handler may return with data still to send, and each Continue sends more of it. Without
    // this loop Output() could lack the later data frames and the end message. The loop also hides
    // whether a transfer ended inside the request, so the one-batch test calls Handle itself.
    while (m_view->HasPendingData() && m_view->Continue()) {
    }
    return reply;
  }

  // A folder_permissions record granting the session user the bits.
  VDB::TFolderPermissionsRecord FolderList(std::uint32_t stream, std::uint32_t folder,
                                           std::uint32_t bits) {
    VDB::TFolderPermissionsRecord record;
    record.StreamID = stream;
    record.FolderID = folder;
    // AccessUsers and AccessPermissions are parallel arrays: the bits at an index belong to the
    // user at the same index, so the two must grow together.
    record.AccessUsers.Add(User());
    record.AccessPermissions.Add(bits);
    return record;
  }
  // Looks in the repository's table itself and not through the view, so a list that merely applies
  // by inheritance does not count. Stream and folder are the only fields set for the search.
  bool HasFolderList(std::uint32_t stream, std::uint32_t folder) {
    VDB::CIterator records(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = stream;
    record.FolderID = folder;
    return records.GetEqual(record);
  }

  std::uint32_t m_trunk = 0;
};

// Data frames as the client reads them: the concatenated bytes of messages 1 up to message 2.
struct TTransfer {
  // The body of message 0; stays empty when no header frame came.
  Bytes Header;
  Bytes Data;
  std::size_t DataFrames = 0;
  bool Ended = false;
};

// Looks at message numbers only, not at targets, so the frames passed in must come from a single
// transfer. Messages other than 0, 1 and 2 are skipped, and a data frame after the end message
// fails the test.
TTransfer ReadTransfer(const std::vector<KORVAN::Test::TFrame>& frames) {
  TTransfer transfer;
  for (const KORVAN::Test::TFrame& frame : frames) {
    const Bytes body = frame.Body();
    if (frame.Message == 0) transfer.Header = body;
    if (frame.Message == 1) {
      EXPECT_FALSE(transfer.Ended);
      // A data frame opens with its payload length in two bytes, high byte first, not counting
      // themselves. The content "x1" comes as 0, 2, 'x', '1': four bytes, 2 + (0 << 8 | 2).
      EXPECT_EQ(body.size(), 2u + (body.at(0) << 8 | body.at(1)));
      EXPECT_LE(body.size(), 2u + CReposView::kDataChunkSize);
      transfer.Data.insert(transfer.Data.end(), body.begin() + 2, body.end());
      ++transfer.DataFrames;
    }
    if (frame.Message == 2) transfer.Ended = true;
  }
  return transfer;
}

TEST_P(ReposViewRequestsTest, FileDataByIdHeaderFollowsTheClientVersion) {
  const VDB::TFileRecord x = File("lib/x");
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint8_t Build;
    std::size_t FixedBytes;  // without the type name
    bool Name;
  };
  // Each version adds to the header of the one before: 2 bytes, then 4, then 4 and a type name,
  // then 5 and the name.
  for (const TCase& c : {TCase{2005, 1, 3, 2, false}, TCase{2005, 1, 4, 4, false},
                         TCase{2006, 3, 0, 4, true}, TCase{2010, 2, 0, 5, true}}) {
    SCOPED_TRACE(::testing::Message() << c.Major << "." << int(c.Minor) << "." << int(c.Build));
    Hello(c.Major, c.Minor, c.Build);
    EXPECT_EQ(FileById(x.ID, 1), Bytes{0});
    const TTransfer transfer = ReadTransfer(Output());
    std::size_t size = c.FixedBytes;
    // The name is preceded by its length in two bytes at offsets 4 and 5. The offsets are the same
    // for 2010.2, so its fifth fixed byte comes after the name. A name of 10 characters makes 4 +
    // 2 + 10 = 16 bytes for 2006.3 and 17 for 2010.2.
    if (c.Name) size += 2 + (transfer.Header.at(4) << 8 | transfer.Header.at(5));
    EXPECT_EQ(transfer.Header.size(), size);
    EXPECT_EQ(transfer.Data, (Bytes{'x', '1'}));
    EXPECT_TRUE(transfer.Ended);
  }
  // The revision asked for, and nothing for an unknown file or stream.
  EXPECT_EQ(FileById(x.ID, 2), Bytes{0});
  EXPECT_EQ(ReadTransfer(Output()).Data, (Bytes{'x', '2'}));
  // No file of the built history has this id. The answer is the single byte 1, and not even a
  // header frame goes out.
  EXPECT_EQ(FileById(999999, 1), Bytes{1});
  EXPECT_TRUE(Output().empty());
}

TEST_P(ReposViewRequestsTest, FileDataByIdInChunksOrOneBatch) {
  Hello(2011, 1);
  const VDB::TFileRecord big = File("big");
  EXPECT_EQ(FileById(big.ID, 1, false), Bytes{0});
  const TTransfer whole = ReadTransfer(Output());
  EXPECT_EQ(whole.Data.size(), 3000u);
  // Three frames for 3000 bytes show that the content was split; ReadTransfer has checked each
  // frame against the chunk limit.
  EXPECT_EQ(whole.DataFrames, 3u);
  EXPECT_TRUE(whole.Ended);

  // One batch: the transfer ends with the first Continue, inside the request.
  const Bytes reply = Handle(&CReposView::OnFileDataById, [&](VCM::CBuffer& request) {
    request.WriteUInt32(m_trunk);
    request.WriteUInt32(big.ID);
    request.WriteUInt32(1);
    request.WriteBool(true);
  });
  EXPECT_EQ(reply, Bytes{0});
  // Handle was called without the Continue loop of FileById, so nothing pending here means that
  // the handler finished the transfer itself.
  EXPECT_FALSE(m_view->HasPendingData());
  const TTransfer batch = ReadTransfer(Output());
  EXPECT_TRUE(batch.Ended);
  EXPECT_GE(batch.DataFrames, 1u);
  // How much one batch carries is not fixed by this test. Whatever came must be the start of the
  // content, so it is compared with a prefix of the same length.
  EXPECT_EQ(Bytes(whole.Data.begin(),
                  whole.Data.begin() + static_cast<std::ptrdiff_t>(batch.Data.size())),
            batch.Data);
}

// The content is withheld as in the listing: the file's own list, else its folder's.
TEST_P(ReposViewRequestsTest, FileDataByIdNeedsTheReadRight) {
  Hello(2011, 1);
  const VDB::TFileRecord x = File("lib/x");
  struct TCase {
    const char* Name;
    bool OwnList;
    std::uint32_t FolderBits;  // 0: no folder record
    std::uint32_t FileBits;
    bool Sent;
  };
  // The second case gives the folder 0x1 and the file 0x3 and still expects the content, so the
  // file's own list replaces the folder's and the two are not intersected. The first has no folder
  // list at all: 0x1 on the file is enough to withhold.
  const std::vector<TCase> cases = {
      {"own list without read", true, 0, 0x1, false},
      {"own list with read wins over the folder's", true, 0x1, 0x3, true},
      {"folder list without read", false, 0x1, 0, false},
      {"folder list with read", false, 0x3, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VDB::TFilePermissionsRecord own;
    own.StreamID = m_trunk;
    own.FileID = x.ID;
    own.AccessUsers.Add(User());
    own.AccessPermissions.Add(c.FileBits);
    // The record is filled in for each case but stored only when the case asks for it; an unstored
    // one has no effect on the request.
    if (c.OwnList) Add(m_repository->GetFilePermissionsTable(), own);
    VDB::TFolderPermissionsRecord folder = FolderList(m_trunk, FolderId("lib"), c.FolderBits);
    if (c.FolderBits != 0) Add(m_repository->GetFolderPermissionsTable(), folder);

    // A withheld file gets the same answer as an unknown one: the byte 1 and no frames.
    EXPECT_EQ(FileById(x.ID, 1), Bytes{c.Sent ? std::uint8_t{0} : std::uint8_t{1}});
    EXPECT_EQ(Output().empty(), !c.Sent);

    // The cases share one repository, so each takes its lists away again; a list left behind would
    // decide the next case.
    if (c.OwnList) Remove(m_repository->GetFilePermissionsTable(), own);
    if (c.FolderBits != 0) Remove(m_repository->GetFolderPermissionsTable(), folder);
  }
}

TEST_P(ReposViewRequestsTest, FolderListingShowsDeletedEntriesOnlyWhenAsked) {
  Hello(2011, 1);
  for (const bool includeDeleted : {false, true}) {
    SCOPED_TRACE(includeDeleted);
    const Bytes reply = Handle(&CReposView::OnFolderList, [&](VCM::CBuffer& request) {
      request.WriteUInt32(m_trunk);
      request.WriteFilePath(Path(""));
      request.WriteUInt8(0);
      request.WriteBool(includeDeleted);
    });
    ASSERT_EQ(reply.size(), 3u);
    // The reply is a status byte and then the id of the list's target, high byte first. The
    // entries come as frames of that target, so frames of others are skipped below.
    const std::uint16_t list = static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    std::vector<std::string> lines;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      if (frame.Target != list) continue;
      std::string line = std::to_string(frame.Message);
      // Messages 0, 1 and 4 are noted by number only. The others are read as an entry: a 32-bit
      // value, which is skipped, and then the name.
      if (frame.Message >= 2 && frame.Message != 4) {
        VCM::CBuffer body = frame.AsBuffer();
        body.ReadUInt32();
        line += " " + body.ReadString();
      }
      lines.push_back(line);
    }
    using Lines = std::vector<std::string>;
    // The order is compared too. The deleted folder comes as message 7 where the living one comes
    // as 2, and it stands between lib and the file big.
    const Lines expected = includeDeleted ? Lines{"0", "1", "2 lib", "7 gone", "3 big", "4"}
                                          : Lines{"0", "1", "2 lib", "3 big", "4"};
    EXPECT_EQ(lines, expected);
  }
}

// ---- workspace change item data ----

class WSChangeItemDataTest : public ReposViewRequestsTest {
 protected:
  // A workspace change of Trunk with one item on lib/x, whose uploaded content is "upload".
  VDB::TWSChangeItemRecord AddItem(std::uint16_t type, const std::string& mime) {
    VDB::TWSChangeRecord change;
    change.StreamID = m_trunk;
    change.Change = "shelf";
    change.SetFlags(VDB::kWSChangeShelveset);
    // Stored before the item is filled in, because the item refers to the change by the ID the
    // record has after Add.
    Add(m_repository->GetWSChangeTable(), change);
    const VDB::TFileRecord x = File("lib/x");
    VDB::TWSChangeItemRecord item;
    item.WSChange = change.ID;
    item.Item = 1;
    item.Type = type;
    item.Stream = m_trunk;
    item.File = x.ID;
    item.Folder = FolderId("lib");
    item.Path = Path("lib/x");
    item.MIME = mime;
    // The base is revision 1 while the head of lib/x is revision 2, so a request for the base must
    // give "x1"; "x2" would show that the head was sent.
    item.IntegratedRev = 1;
    Add(m_repository->GetWSChangeItemTable(), item);
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    auto data = m_repository->CreateChangeItemWriteStream(&transaction, item);
    EXPECT_NE(data, nullptr);
    if (data != nullptr) {
      data->Write("upload", 6);
      data->Close();
    }
    // The stream was created on this transaction, so it is closed and released before the commit.
    data.reset();
    transaction.Commit();
    return item;
  }
  // Sends the change, the item number and a byte that chooses the base revision over the uploaded
  // content, then runs the transfer to its end as FileById does.
  Bytes ItemData(Handler handler, const VDB::TWSChangeItemRecord& item, bool base) {
    const Bytes reply = Handle(handler, [&](VCM::CBuffer& request) {
      request.WriteUInt32(item.WSChange);
      request.WriteUInt32(item.Item);
      request.WriteUInt8(base ? 1 : 0);
    });
    while (m_view->HasPendingData() && m_view->Continue()) {
    }
    return reply;
  }
};

TEST_P(WSChangeItemDataTest, UploadedContentOrBaseRevision) {
  Hello(2011, 1);
  const VDB::TWSChangeItemRecord edit = AddItem(1, "");
  struct TCase {
    Handler Run;
    bool Base;
    std::string Data;
  };
  // Both handlers must give the same content for the same item; they are run on one stored item,
  // with and without the base flag.
  for (const TCase& c : {TCase{&CReposView::SendWSChangeItemData, false, "upload"},
                         TCase{&CReposView::SendWSChangeItemData, true, "x1"},
                         TCase{&CReposView::SendWSChangeItemData2, false, "upload"},
                         TCase{&CReposView::SendWSChangeItemData2, true, "x1"}}) {
    SCOPED_TRACE(c.Data);
    EXPECT_EQ(ItemData(c.Run, edit, c.Base), Bytes{0});
    const TTransfer transfer = ReadTransfer(Output());
    EXPECT_EQ(std::string(transfer.Data.begin(), transfer.Data.end()), c.Data);
    EXPECT_TRUE(transfer.Ended);
    // Reserved byte, then the code; the name is the item's (empty) type for 41.
    ASSERT_GE(transfer.Header.size(), 6u);
    EXPECT_EQ(transfer.Header[1], 0);
  }
  // An unknown item: {1} and nothing sent.
  VDB::TWSChangeItemRecord missing = edit;
  // The change still exists and only the item number is wrong, as AddItem stored item 1 alone. The
  // failure therefore comes from the item and not from its change.
  missing.Item = 7;
  EXPECT_EQ(ItemData(&CReposView::SendWSChangeItemData, missing, false), Bytes{1});
  EXPECT_TRUE(Output().empty());
}

TEST_P(WSChangeItemDataTest, ItemDataNeedsTheReadRight) {
  Hello(2011, 1);
  const VDB::TWSChangeItemRecord edit = AddItem(0, "text/plain");
  // The list grants 0x1 without the read bit on the item's folder. The uploaded content is refused
  // as well, although it belongs to the workspace change and not to a revision of the stream.
  Add(m_repository->GetFolderPermissionsTable(), FolderList(m_trunk, edit.Folder, 0x1));
  for (Handler run : {&CReposView::SendWSChangeItemData, &CReposView::SendWSChangeItemData2}) {
    EXPECT_EQ(ItemData(run, edit, false), Bytes{1});
    EXPECT_FALSE(m_view->HasPendingData());
    EXPECT_TRUE(Output().empty());
  }
}

// ---- access lists ----

TEST_P(ReposViewRequestsTest, AnEmptyListDeletesTheRecordAndTheInheritedOneAppliesAgain) {
  Hello(2011, 1);
  const VDB::TFileRecord x = File("lib/x");
  // The folder's own list lets the user change it but not read what is in it.
  const std::uint32_t lib = FolderId("lib");
  // The list needs 0x20 for the updates below to be allowed, and must lack 0x2 so that the file is
  // unreadable while the list is in force.
  Add(m_repository->GetFolderPermissionsTable(), FolderList(m_trunk, lib, kChangeAccess));
  EXPECT_EQ(FileById(x.ID, 1), Bytes{1});
  // Sends a complete new list for lib: the folder's place, the number of pairs, then each id with
  // its bits. No pairs at all is a valid request.
  auto folderRequest = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
    return Status(&CReposView::SetFolderPermissions, [&](VCM::CBuffer& request) {
      request.WriteUInt32(m_trunk);
      request.WriteUInt32(0);
      request.WriteFilePath(Path("lib"));
      request.WriteUInt32(static_cast<std::uint32_t>(pairs.size()));
      for (const auto& [id, bits] : pairs) {
        request.WriteUInt32(id);
        request.WriteUInt32(bits);
      }
    });
  };
  // The new list keeps kChangeAccess for the user. Without it the next request would be judged by
  // this list and refused.
  EXPECT_EQ(folderRequest({{User(), kChangeAccess}, {0, 0x1}}), 0);
  ASSERT_TRUE(HasFolderList(m_trunk, lib));
  EXPECT_EQ(folderRequest({}), 0);
  EXPECT_FALSE(HasFolderList(m_trunk, lib));
  // The file can be read again although no request granted 0x2: with the folder's record gone, its
  // list no longer withholds the content.
  EXPECT_EQ(FileById(x.ID, 1), Bytes{0});
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(ReposViewRequestsTest, RefusedWithoutTheRightUnderTheListInForce) {
  Hello(2011, 1);
  const VDB::TFileRecord x = File("lib/x");
  const std::uint32_t lib = FolderId("lib");
  const std::uint32_t root = Stream("Trunk").RootFolderID;
  const std::uint32_t all = kStreamLevelFolderID;
  struct TCase {
    const char* Name;
    std::uint8_t (CReposView::*Run)(VCM::CBuffer&);
    // Writes the leading fields that name the object, which differ between the handlers. The loop
    // below appends the list itself, which has the same form for all of them.
    std::function<void(VCM::CBuffer&)> Key;
    VDB::TFolderPermissionsRecord Blocking;  // the list in force, without 0x20
    std::uint32_t Row;
    std::uint32_t Stream;  // the record the request would write
    std::uint32_t Folder;
  };
  const auto filePath = [&](VCM::CBuffer& r) {
    r.WriteUInt32(m_trunk);
    r.WriteUInt32(x.ID);
    r.WriteFilePath(Path("lib/x"));
  };
  const auto folderPath = [&](VCM::CBuffer& r) {
    r.WriteUInt32(m_trunk);
    r.WriteUInt32(0);
    r.WriteFilePath(Path("lib"));
  };
  // The inner lambda copies the id, as it is called long after the outer one has returned.
  const auto stream = [](std::uint32_t id) { return [id](VCM::CBuffer& r) { r.WriteUInt32(id); }; };
  // Streams and folders of 0 in a blocking record stand for the repository-wide list. The file
  // case leaves its last two fields at 0 because they are not looked at.
  const std::vector<TCase> cases = {
      {"file, inherited from its folder", &CReposView::SetFilePermissions, filePath,
       FolderList(m_trunk, lib, kRead), VSM::Event::W0135, 0, 0},
      {"folder, own list", &CReposView::SetFolderPermissions, folderPath,
       FolderList(m_trunk, lib, kRead), VSM::Event::W0137, m_trunk, lib},
      {"root folder, own list", &CReposView::SetRootFolderPermissions, stream(m_trunk),
       FolderList(m_trunk, root, kRead), VSM::Event::W0146, m_trunk, root},
      {"root folder, inherited from the repository", &CReposView::SetRootFolderPermissions,
       stream(m_trunk), FolderList(0, 0, kRead), VSM::Event::W0146, m_trunk, root},
      {"stream level, inherited from the repository", &CReposView::SetStreamPermissions,
       stream(m_trunk), FolderList(0, all, kRead), VSM::Event::W0240, m_trunk, all},
      {"stream level, own list", &CReposView::SetStreamPermissions, stream(m_trunk),
       FolderList(m_trunk, all, kRead), VSM::Event::W0240, m_trunk, all},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VDB::TFolderPermissionsRecord blocking = c.Blocking;
    Add(m_repository->GetFolderPermissionsTable(), blocking);
    // True where the blocking list is the very record the request would replace, false where it is
    // inherited. For the root folder under the repository's list, the record (0, 0) blocks while
    // (Trunk, root) does not exist and must not appear.
    const bool existed = HasFolderList(c.Stream, c.Folder);
    // Forgets the events of earlier cases, so that the count of one below belongs to this request.
    m_recorder->Calls.clear();
    EXPECT_EQ(Status(c.Run,
                     [&](VCM::CBuffer& request) {
                       c.Key(request);
                       // One pair that would grant every bit to id 0. A request that got through
                       // would thus leave a visible record.
                       request.WriteUInt32(1);
                       request.WriteUInt32(0);
                       request.WriteUInt32(0xFFFFFFFF);
                     }),
              4);
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, c.Row);
    // Nothing written.
    if (c.Run != &CReposView::SetFilePermissions) {
      // The file setter is left out because the check looks at folder records only.
      EXPECT_EQ(HasFolderList(c.Stream, c.Folder), existed);
    }
    Remove(m_repository->GetFolderPermissionsTable(), blocking);
  }
}

TEST_P(ReposViewRequestsTest, RepositoryWideListsNeedTheRightOnTheServerDefaults) {
  Hello(2011, 1);
  // The server's defaults deny the user 0x20; the repository has no lists of its own.
  Add(m_application->GetFolderPermissionsTable(), FolderList(0, 0, kRead), true);
  Add(m_application->GetFolderPermissionsTable(), FolderList(0, kStreamLevelFolderID, kRead), true);
  // Stream 0 in the request addresses the repository-wide lists. With none stored there, the
  // application's defaults are the lists in force, and they grant 0x2 but not 0x20.
  for (auto run : {&CReposView::SetRootFolderPermissions, &CReposView::SetStreamPermissions}) {
    EXPECT_EQ(Status(run,
                     [](VCM::CBuffer& request) {
                       request.WriteUInt32(0);
                       request.WriteUInt32(1);
                       request.WriteUInt32(0);
                       request.WriteUInt32(0xFFFFFFFF);
                     }),
              4);
  }
  EXPECT_FALSE(HasFolderList(0, 0));
  EXPECT_FALSE(HasFolderList(0, kStreamLevelFolderID));
}

TEST_P(ReposViewRequestsTest, FailedUpdatesAnswerOneAndWriteNothing) {
  Hello(2011, 1);
  const std::uint32_t lib = FolderId("lib");
  struct TCase {
    const char* Name;
    std::uint8_t (CReposView::*Run)(VCM::CBuffer&);
    std::function<void(VCM::CBuffer&)> Fill;
    std::uint32_t Row;
  };
  const std::vector<TCase> cases = {
      {"unknown stream", &CReposView::SetRootFolderPermissions,
       [](VCM::CBuffer& r) {
         r.WriteUInt32(999);
         r.WriteUInt32(0);
       },
       VSM::Event::W0243},
      {"pairs cut short", &CReposView::SetFolderPermissions,
       [&](VCM::CBuffer& r) {
         r.WriteUInt32(m_trunk);
         r.WriteUInt32(0);
         r.WriteFilePath(Path("lib"));
         // Announces two pairs but only one follows. The whole request must fail: the check after
         // the loop shows that the first, complete pair was not stored either.
         r.WriteUInt32(2);
         r.WriteUInt32(User());
         r.WriteUInt32(kRead);
       },
       VSM::Event::W0132},
      {"missing folder", &CReposView::SetFolderPermissions,
       [&](VCM::CBuffer& r) {
         r.WriteUInt32(m_trunk);
         r.WriteUInt32(0);
         r.WriteFilePath(Path("nothing"));
         // The empty list would only delete a record, yet a folder that cannot be found still
         // makes the request fail.
         r.WriteUInt32(0);
       },
       VSM::Event::W0136},
  };
  // All three answer 1, so only the reported event tells the causes apart.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    m_recorder->Calls.clear();
    EXPECT_EQ(Status(c.Run, c.Fill), 1);
    ASSERT_EQ(ReportedEvents().size(), 1u);
    EXPECT_EQ(ReportedEvents()[0].Row, c.Row);
  }
  EXPECT_FALSE(HasFolderList(m_trunk, lib));
}

TEST_P(ReposViewRequestsTest, RightsTests) {
  // The two lists differ so that each test shows which one it reads: 0x4 is missing from the root
  // folder's 0x3 but present in the stream level's 0x5.
  Add(m_repository->GetFolderPermissionsTable(),
      FolderList(m_trunk, Stream("Trunk").RootFolderID, 0x3));
  Add(m_repository->GetFolderPermissionsTable(), FolderList(m_trunk, kStreamLevelFolderID, 0x5));
  EXPECT_TRUE(m_view->HasFileRights(0, m_trunk));
  EXPECT_TRUE(m_view->HasFileRights(0x3, m_trunk));
  EXPECT_FALSE(m_view->HasFileRights(0x4, m_trunk));
  EXPECT_TRUE(m_view->HasStreamRights(0x4, m_trunk));
  // All the bits asked for must be granted: 0x6 & 0x5 is 0x4, which is not 0x6. Asking for no
  // bits, as in the first check, succeeds.
  EXPECT_FALSE(m_view->HasStreamRights(0x6, m_trunk));
}

// ---- change requests ----

TEST_P(ReposViewRequestsTest, IntegrationRanges) {
  const VDB::TFileRecord x = File("lib/x");
  struct TCase {
    std::uint32_t Base;
    std::vector<std::uint32_t> Revisions;
    std::string Text;
  };
  // A base above 0 opens the text with the range from 1 to it, and runs of consecutive revisions
  // are joined after that. Base 0 with 3, 4, 5, 9 gives "3-5,9". The base range is not joined to a
  // run that continues it: base 4 with 5, 6 gives "1-4,5-6". A repeated revision is no run, so 5,
  // 5 stays "5,5".
  const std::vector<TCase> cases = {
      {0, {3, 4, 5, 9}, "3-5,9"}, {1, {3}, "1,3"},        {7, {}, "1-7"},
      {0, {2, 4, 5}, "2,4-5"},    {4, {5, 6}, "1-4,5-6"}, {0, {5, 5}, "5,5"}};
  VCM::CBuffer request;
  // One more than the cases, for the unknown file added after them. The count in the reply must be
  // without it.
  request.WriteUInt32(static_cast<std::uint32_t>(cases.size() + 1));
  for (const TCase& c : cases) {
    request.WriteUInt32(m_trunk);
    request.WriteUInt32(x.ID);
    request.WriteUInt32(c.Base);
    request.WriteUInt32(static_cast<std::uint32_t>(c.Revisions.size()));
    for (std::uint32_t revision : c.Revisions) request.WriteUInt32(revision);
  }
  // An unknown file is left out.
  for (std::uint32_t field : {m_trunk, 999999u, 1u, 0u}) request.WriteUInt32(field);
  VCM::CBuffer reply;
  m_view->SendIntegrationRanges(request, reply);
  VCM::CBuffer body = reply;
  EXPECT_EQ(body.ReadUInt8(), 0);
  ASSERT_EQ(body.ReadUInt32(), cases.size());
  for (const TCase& c : cases) {
    EXPECT_EQ(body.ReadUInt32(), m_trunk);
    VCM::CFilePath path;
    body.ReadFilePath(path);
    // The item of m2 that made the head revision.
    EXPECT_EQ(path.GetPath(false), "lib/x");
    EXPECT_EQ(body.ReadString(), c.Text);
  }
  // A list cut short appends 1.
  VCM::CBuffer shortRequest;
  // Announces one entry and gives none.
  shortRequest.WriteUInt32(1);
  VCM::CBuffer failed;
  m_view->SendIntegrationRanges(shortRequest, failed);
  EXPECT_EQ(Bytes(failed.GetData() + 8, failed.GetData() + failed.GetLength()), Bytes{1});
}

TEST_P(ReposViewRequestsTest, LatestChangeAndFolderByPath) {
  bool last = false;
  EXPECT_EQ(m_view->IsLatestChange(m_trunk, Change("m2").RefNo, last), 0);
  EXPECT_TRUE(last);
  // The status only says whether the question could be answered; the result is in the last
  // argument. A number beyond the newest change, as in the next check, also counts as latest.
  EXPECT_EQ(m_view->IsLatestChange(m_trunk, Change("m1").RefNo, last), 0);
  EXPECT_FALSE(last);
  EXPECT_EQ(m_view->IsLatestChange(m_trunk, Change("m2").RefNo + 100, last), 0);
  EXPECT_TRUE(last);

  // A folder deleted in the stream is still found.
  std::uint32_t gone = 0;
  EXPECT_EQ(m_view->GetFolderIdByPath(m_trunk, Path("gone"), gone), 0);
  EXPECT_NE(gone, 0u);
  EXPECT_NE(FolderId("lib"), gone);
  std::uint32_t none = 0;
  EXPECT_EQ(m_view->GetFolderIdByPath(m_trunk, Path("nothing"), none), 1);
  // A folder lib exists, but at the root. It must not be found under a parent that does not exist,
  // so each part of the path counts.
  EXPECT_EQ(m_view->GetFolderIdByPath(m_trunk, Path("nothing/lib"), none), 1);
}

class ChangeRefFormatTest : public ReposViewRequestsTest {
 protected:
  // With nullopt the request ends after the text, which is not the same as sending false: the
  // handler then has no trailing byte to read.
  std::uint8_t Format(const std::string& text, std::optional<bool> item) {
    return Status(&CReposView::SetChangeRefFormat, [&](VCM::CBuffer& request) {
      request.WriteString(text);
      if (item) request.WriteBool(*item);
    });
  }
  // The cached record's two formats, "change|item".
  std::string Cached() {
    // Reads the record through the repository's cache. A test that wants to see the table calls
    // ClearConfigCache first.
    VDB::TReposConfigRecord config;
    m_repository->GetConfigRecord(config);
    std::string item;
    config.Props.GetString(18, item);
    return config.ChangeRefFormat + "|" + item;
  }
};

TEST_P(ChangeRefFormatTest, RefusedWithoutRepositoryAdministration) {
  SetPolicies({{6, false}});
  Hello(2013, 2);
  const std::string before = Cached();
  EXPECT_EQ(Format("F-%d", false), 4);
  ASSERT_EQ(ReportedEvents().size(), 1u);
  EXPECT_EQ(ReportedEvents()[0].Row, VSM::Event::W0147);
  // Makes Cached() load the record anew, so the comparison also covers a change that reached the
  // table but not the cache.
  m_repository->ClearConfigCache();
  EXPECT_EQ(Cached(), before);
}

TEST_P(ChangeRefFormatTest, SetsTheFormatAndTheCachedRecordAtOnce) {
  SetPolicies({{6, true}});
  Hello(2013, 2);
  const std::string before = Cached();
  // The part before the bar is the change format, which a request for the item format must leave
  // alone.
  const std::string original = before.substr(0, before.find('|'));
  // A 2013.2 client with a trailing true sets the item format only.
  EXPECT_EQ(Format("I-%d", true), 0);
  EXPECT_EQ(Cached(), original + "|I-%d");
  EXPECT_EQ(Format("C-%d", std::nullopt), 0);
  EXPECT_EQ(Cached(), "C-%d|I-%d");
  // A 2013.1 client's trailing byte is not read.
  Hello(2013, 1);
  EXPECT_EQ(Format("D-%d", true), 0);
  // The same trailing true that chose the item format for 2013.2 has no effect here: the text
  // becomes the change format and the item format stays.
  EXPECT_EQ(Cached(), "D-%d|I-%d");
  // The table holds what the cache shows.
  m_repository->ClearConfigCache();
  EXPECT_EQ(Cached(), "D-%d|I-%d");
  EXPECT_TRUE(ReportedEvents().empty());
}

TEST_P(ReposViewRequestsTest, ReviewShelvesetAndItemListRequests) {
  SetPolicies({{12, true}});
  // Opens a list on Trunk with an empty property list and gives back the id of its target, taken
  // from a reply of one status byte and two id bytes, high byte first.
  auto open = [&](Handler handler) {
    const Bytes reply = Handle(handler, [&](VCM::CBuffer& request) {
      request.WriteUInt32(m_trunk);
      request.WritePropertyList(VCM::CPropertyList());
    });
    EXPECT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply.at(0), 0);
    return static_cast<std::uint16_t>(reply.at(1) << 8 | reply.at(2));
  };
  // Clients from 2009.1.1 on own each list target; older ones have it replaced.
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "2009.1.0" : "2009.1.1");
    Hello(2009, 1, old ? 0 : 1);
    const std::uint16_t first = open(&CReposView::OpenReviewList);
    // Drops the frames of the first list, so that frames[0] below is the first one the second
    // opening caused.
    Output();
    const std::uint16_t second = open(&CReposView::OpenShelvesetList);
    const auto frames = Output();
    ASSERT_FALSE(frames.empty());
    // For the old client the first frame must be message 7 naming the first list, which is being
    // replaced. For the newer one it must be something else, hence the comparison with old.
    EXPECT_EQ(frames[0].Bytes == ExpectedFrame(0, 7, U16(first)), old);
    EXPECT_NE(m_connection->FindTarget(second), nullptr);
    if (!old) {
      EXPECT_NE(m_connection->FindTarget(first), nullptr);
    }
  }
  // Each item list replaces the one before.
  std::uint16_t previous = 0;
  for (Handler handler : {&CReposView::OpenReviewItems, &CReposView::OpenCurrentChangeItems,
                          &CReposView::OpenShelvesetItems}) {
    const std::uint16_t id = open(handler);
    EXPECT_NE(m_connection->FindTarget(id), nullptr);
    const auto frames = Output();
    ASSERT_FALSE(frames.empty());
    // The first item list has none before it to replace. This loop still runs as client 2009.1.1,
    // the last version set above, so replacing item lists does not depend on an old client.
    if (previous != 0) {
      EXPECT_EQ(frames[0].Bytes, ExpectedFrame(0, 7, U16(previous)));
    }
    previous = id;
  }
}

// Each fixture class is a test suite of its own to gtest, so each needs its own line. The derived
// fixtures do not run the tests of their base again.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ReposViewRequestsTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(WSChangeItemDataTest);
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ChangeRefFormatTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
