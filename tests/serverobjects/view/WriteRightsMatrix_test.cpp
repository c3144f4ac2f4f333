// The write-rights matrix: every request that writes (or reads another workspace's work) against
// every right bit of the list that governs it, driven through the connection as bob's client
// sends it, on SQLite and native. Per row: with each bit the row needs taken away (every other
// bit of every list granted) the request is refused and nothing is stored; with exactly the
// bits it needs it is done and its change is stored. So each needed bit is needed, and no bit
// of that list beyond them is.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server/PolicyTable.h"
#include "serverobjects/RightsTest.h"
#include "serverobjects/components/CComponentEnum.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using Frames = std::vector<KORVAN::Test::TFrame>;

// The right bits a list may grant that the requests here look at.
constexpr std::uint32_t kBits[] = {0x2,  0x4,   0x8,   0x10,  0x20,  0x40,
                                   0x80, 0x100, 0x400, 0x800, 0x1000};

// The list a row varies (bob's entry in it; alice keeps every right).
enum class EList {
  kOpenFolder,     // Main: the folder "open"
  kSrcFolder,      // Main: the folder "src"
  kMainStream,     // Main's stream-level list
  kDevStream,      // Dev's stream-level list
  kDevRoot,        // Dev's root-folder list
  kProjectsFolder  // the stream folder Projects' stream-level list
};

class WriteRightsMatrixTest;

// One row: the request, the list it is governed by, the bits it needs there, and whether
// success stores something (an unshelve only reads).
struct TRow {
  const char* Name;
  EList List;
  std::uint32_t Needs;
  bool Writes;
  // Made before the request by somebody else (alice's shared folder, her shelveset); the value
  // is handed to the request.
  std::function<std::uint32_t(WriteRightsMatrixTest&)> Before;
  std::function<bool(WriteRightsMatrixTest&, std::uint32_t)> Request;
};

class WriteRightsMatrixTest : public RightsTest {
 protected:
  static const std::vector<TRow>& Rows();

  // The user's and alice's entries in the row's list; every other list keeps its setting.
  void Grant(EList list, std::uint32_t rights) {
    const TEntries entries = {{Alice(), kAllRights}, {Bob(), rights}};
    switch (list) {
      case EList::kOpenFolder: SetFolderList(m_main.ID, "open", entries); break;
      case EList::kSrcFolder: SetFolderList(m_main.ID, "src", entries); break;
      case EList::kMainStream: SetList(m_main.ID, kStreamLevelFolderID, entries); break;
      case EList::kDevStream: SetList(Dev().ID, kStreamLevelFolderID, entries); break;
      case EList::kDevRoot: SetList(Dev().ID, Dev().RootFolderID, entries); break;
      case EList::kProjectsFolder: SetList(Projects(), kStreamLevelFolderID, entries); break;
    }
  }
  const VDB::TStreamRecord& Dev() const { return Stream("Dev"); }
  std::uint32_t Projects() const { return Stream("Projects/Leaf").ParentID; }

  // What the requests here store, in one text: the changes, shared folders, merge paths and
  // their changes, workspace changes and items, and every stream's record.
  std::string Stored() {
    std::ostringstream text;
    text << "changes " << ChangeCount();
    for (const auto& link :
         VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable()))
      text << " link " << link.SrcStreamID << ":" << link.SrcStreamPath.ToWindowsString() << ">"
           << link.DstStreamID << ":" << link.DstStreamPath.ToWindowsString();
    for (const auto& path :
         VSM::Test::ReadAll<VDB::TMergePathRecord>(m_repository->GetMergePathTable()))
      text << " path " << path.SrcStreamID << ">" << path.DstStreamID << "/" << path.Type;
    for (const auto& change :
         VSM::Test::ReadAll<VDB::TMergePathChangeRecord>(m_repository->GetMergePathChangeTable()))
      text << " pending " << change.ChangeRef << ":" << change.SrcStreamID << ">"
           << change.DstStreamID << "/" << change.State;
    text << " workspace "
         << VSM::Test::ReadAll<VDB::TWSChangeRecord>(m_repository->GetWSChangeTable()).size() << "/"
         << VSM::Test::ReadAll<VDB::TWSChangeItemRecord>(m_repository->GetWSChangeItemTable())
                .size();
    for (const auto& stream :
         VSM::Test::ReadAll<VDB::TStreamRecord>(m_repository->GetStreamTable()))
      text << " stream " << stream.ID << ":" << stream.ParentID << ":" << stream.Name << ":"
           << stream.Description << ":" << stream.GetLockUserID();
    return text.str();
  }

  // ---- the requests ----

  bool Committed(const std::vector<TSubmitItem>& items) {
    return Submit(m_main.ID, items).Committed;
  }
  bool CopyFolder(const std::string& source, const std::string& target) {
    return CopyFolders(m_main.ID, source, m_main.ID, target) == CopyFoldersResult::kCopied;
  }
  bool CreateSharedFolder(const std::string& destination, const std::string& source) {
    return RightsTest::CreateSharedFolder(m_main.ID, destination, m_main.ID, source) == 0;
  }
  // Alice's shared folder open/sh of src; its id.
  std::uint32_t AliceSharesSrc() {
    As("alice");
    EXPECT_TRUE(CreateSharedFolder("open/sh", "src"));
    As("bob");
    const auto links =
        VSM::Test::ReadAll<VDB::TStreamComponentRecord>(m_repository->GetStreamComponentTable());
    return links.empty() ? 0 : links.back().ID;
  }
  bool UpdateSharedFolder(std::uint32_t id, const std::string& source) {
    const std::uint16_t target = OpenTarget(71);
    VCM::CBuffer fields;
    fields.WriteUInt32(id);
    fields.WriteUInt8(0);
    fields.WriteUInt32(m_main.ID);
    fields.WriteFilePath(Path(source));
    return AskStatus(target, ComponentRequest::kUpdate, fields) == 0;
  }
  bool RemoveSharedFolder(std::uint32_t id) {
    const std::uint16_t target = OpenTarget(71);
    VCM::CBuffer fields;
    fields.WriteUInt32(id);
    fields.WriteUInt8(0);
    fields.WriteUInt8(0);
    return AskStatus(target, ComponentRequest::kDelete, fields) == 0;
  }
  bool StreamRequest(std::uint16_t code, const VCM::CBuffer& fields) {
    return AskStatus(StreamList(), code, fields) == StreamListResult::kDone;
  }
  bool LockStream(std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteUInt8(1);
    return StreamRequest(StreamListRequest::kLockStream, fields);
  }
  bool Describe(std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    fields.WriteString("described");
    fields.WriteUInt32(0);
    fields.WriteUInt32(1);
    return StreamRequest(StreamListRequest::kSetProperties, fields);
  }
  bool DeleteStream(std::uint32_t stream) {
    VCM::CBuffer fields;
    fields.WriteUInt32(stream);
    return StreamRequest(StreamListRequest::kDeleteStream, fields);
  }
  // Stream-list request 1: a stream below the parent, on the base, with lists that give bob
  // reading only.
  bool CreateStream(std::uint32_t parent, std::uint32_t base) {
    VCM::CBuffer fields;
    fields.WriteUInt8(0);
    fields.WriteUInt32(parent);
    fields.WriteUInt32(base);
    fields.WriteUInt32(0);
    fields.WriteString("Made");
    fields.WriteString("");
    for (int list = 0; list < 2; ++list) {
      fields.WriteUInt32(2);
      fields.WriteUInt32(Alice());
      fields.WriteUInt32(kAllRights);
      fields.WriteUInt32(Bob());
      fields.WriteUInt32(base != 0 ? kRead : kAllRights);
    }
    fields.WriteUInt8(0);
    return StreamRequest(StreamListRequest::kCreateStream, fields);
  }
  bool AddMergePath(std::uint32_t source, std::uint32_t destination) {
    const std::uint16_t target = OpenTarget(74);
    VCM::CBuffer fields;
    fields.WriteUInt32(0);
    fields.WriteUInt32(source);
    fields.WriteUInt32(destination);
    fields.WriteUInt16(1);
    fields.WritePropertyList(VCM::CPropertyList());
    return AskStatus(target, 1, fields) == 0;
  }
  bool AddMergePathChange(std::uint32_t source, std::uint32_t destination) {
    const std::uint16_t target = OpenTarget(75);
    VCM::CBuffer fields;
    fields.WriteUInt32(0);
    fields.WriteUInt32(Change("m1").RefNo);
    fields.WriteUInt32(source);
    fields.WriteUInt32(destination);
    fields.WriteUInt16(VDB::kMergePathChangePending);
    fields.WritePropertyList(VCM::CPropertyList());
    return AskStatus(target, 1, fields) == 0;
  }
};

std::uint32_t Nothing(WriteRightsMatrixTest&) { return 0; }

const std::vector<TRow>& WriteRightsMatrixTest::Rows() {
  using T = WriteRightsMatrixTest;
  using Item = TSubmitItem;
  static const std::vector<TRow> rows = {
      {"add", EList::kOpenFolder, 0x8, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::Added("open/new.txt")}); }},
      {"edit", EList::kOpenFolder, 0x4, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::Edited("open/o.txt")}); }},
      {"delete", EList::kOpenFolder, 0x10, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::Deleted("open/o.txt")}); }},
      {"rename source", EList::kOpenFolder, 0x4 | 0x100, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::Edited("open/o.txt", "src/o.txt")}); }},
      {"rename destination", EList::kOpenFolder, 0x8, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::Edited("src/s.txt", "open/s.txt")}); }},
      {"folder add", EList::kOpenFolder, 0x40, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::FolderAdded("open/made")}); }},
      {"folder delete", EList::kOpenFolder, 0x80, true, Nothing,
       [](T& t, std::uint32_t) { return t.Committed({Item::FolderDeleted("open/empty")}); }},
      {"copy into", EList::kOpenFolder, 0x8 | 0x40, true, Nothing,
       [](T& t, std::uint32_t) { return t.CopyFolder("ro", "open/copied"); }},
      {"copy from", EList::kSrcFolder, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.CopyFolder("src", "open/copied"); }},
      {"shared folder create, streams", EList::kMainStream, 0x2 | 0x800 | 0x1000, true, Nothing,
       [](T& t, std::uint32_t) { return t.CreateSharedFolder("open/sh", "src"); }},
      {"shared folder create, destination", EList::kOpenFolder, 0x2 | 0x8 | 0x40, true, Nothing,
       [](T& t, std::uint32_t) { return t.CreateSharedFolder("open/sh", "src"); }},
      {"shared folder create, source", EList::kSrcFolder, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.CreateSharedFolder("open/sh", "src"); }},
      {"shared folder update", EList::kMainStream, 0x2 | 0x800 | 0x1000, true,
       [](T& t) { return t.AliceSharesSrc(); },
       [](T& t, std::uint32_t id) { return t.UpdateSharedFolder(id, "ro"); }},
      {"shared folder remove", EList::kMainStream, 0x2 | 0x1000, true,
       [](T& t) { return t.AliceSharesSrc(); },
       [](T& t, std::uint32_t id) { return t.RemoveSharedFolder(id); }},
      {"shared folder remove, destination", EList::kOpenFolder, 0x2, true,
       [](T& t) { return t.AliceSharesSrc(); },
       [](T& t, std::uint32_t id) { return t.RemoveSharedFolder(id); }},
      {"stream lock", EList::kMainStream, 0x2 | 0x400, true, Nothing,
       [](T& t, std::uint32_t) { return t.LockStream(t.m_main.ID); }},
      {"stream administer", EList::kDevStream, 0x2 | 0x400, true, Nothing,
       [](T& t, std::uint32_t) { return t.Describe(t.Dev().ID); }},
      {"stream delete", EList::kDevStream, 0x2 | 0x10, true, Nothing,
       [](T& t, std::uint32_t) { return t.DeleteStream(t.Dev().ID); }},
      {"stream create, base", EList::kMainStream, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.CreateStream(0, t.m_main.ID); }},
      {"stream create, parent", EList::kProjectsFolder, 0x2 | 0x8, true, Nothing,
       [](T& t, std::uint32_t) { return t.CreateStream(t.Projects(), 0); }},
      {"merge path, destination", EList::kDevRoot, 0x4, true, Nothing,
       [](T& t, std::uint32_t) { return t.AddMergePath(t.m_main.ID, t.Dev().ID); }},
      {"merge path, source", EList::kMainStream, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.AddMergePath(t.m_main.ID, t.Dev().ID); }},
      {"merge-path change, destination", EList::kDevRoot, 0x4, true, Nothing,
       [](T& t, std::uint32_t) { return t.AddMergePathChange(t.m_main.ID, t.Dev().ID); }},
      {"merge-path change, source", EList::kMainStream, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.AddMergePathChange(t.m_main.ID, t.Dev().ID); }},
      {"workspace lock", EList::kOpenFolder, 0x2 | 0x4, true, Nothing,
       [](T& t, std::uint32_t) { return t.SyncItem(t.m_main.ID, "open/o.txt", true, false); }},
      {"shelve", EList::kOpenFolder, 0x2, true, Nothing,
       [](T& t, std::uint32_t) { return t.SyncItem(t.m_main.ID, "open/o.txt", false, true); }},
      {"unshelve", EList::kOpenFolder, 0x2, false,
       [](T& t) { return t.AliceShelves(t.m_main.ID, "open/shelved.txt"); },
       [](T& t, std::uint32_t id) { return t.Unshelve(id); }},
  };
  return rows;
}

TEST_P(WriteRightsMatrixTest, EachRequestNeedsExactlyItsRights) {
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.Name);
    Prepare();
    // Bob is no task user: the task rule would refuse his submits for its own reasons.
    SetUserPolicies(Bob(),
                    {{VSM::Policy::kTaskUser, false}, {VSM::Policy::kTaskAdministrator, false}});
    const std::uint32_t made = row.Before(*this);
    for (const std::uint32_t bit : kBits) {
      if ((row.Needs & bit) == 0) continue;
      SCOPED_TRACE("without " + std::to_string(bit));
      Grant(row.List, kAllRights & ~bit);
      As("bob");
      const std::string before = Stored();
      EXPECT_FALSE(row.Request(*this, made));
      EXPECT_EQ(Stored(), before);
    }
    Grant(row.List, row.Needs);
    As("bob");
    const std::string before = Stored();
    EXPECT_TRUE(row.Request(*this, made));
    if (row.Writes) {
      EXPECT_NE(Stored(), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, WriteRightsMatrixTest,
                         ::testing::Values(CRepositoryBuilder::EBackEnd::kSQLite,
                                           CRepositoryBuilder::EBackEnd::kNative),
                         BackEndName);

}  // namespace
}  // namespace KORVAN::VSO::Test
