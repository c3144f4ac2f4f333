// The encoding of one stream of the stream list, for each client version.

#include "serverobjects/streams/StreamListEntry.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/ConnectionTestSupport.h"
#include "serverobjects/ServerObjectsTestSupport.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO::Test {
namespace {

class StreamListEntryTest : public VSM::Test::ConnectionTest {
 protected:
  Bytes Encode(const TStreamListEntry& entry, std::uint16_t major, std::uint8_t minor) {
    Fresh();
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    VCM::CBuffer message;
    WriteStreamListEntry(message, entry, *m_connection);
    return Bytes(message.GetData() + 8, message.GetData() + message.GetLength());
  }
};

TStreamListEntry SampleEntry() {
  TStreamListEntry entry;
  VDB::TStreamRecord& stream = entry.Stream;
  stream.ID = 5;
  stream.ParentID = 2;
  stream.Name = "Main";
  stream.Description = "D";
  stream.RootFolderID = 9;
  stream.BaseStreams.Add(2);
  stream.ChildStreams.Add(6);
  stream.ChildStreams.Add(7);
  stream.BaseChangeRefNo = 0x10;
  stream.LastChangeRefNo = 0x33;
  stream.Props.SetUInt32(VDB::TStreamRecord::kPropLockUserID, 0x2A);
  entry.RootFolder.Users.Add(0);
  entry.RootFolder.Permissions.Add(0x2);
  // A damaged own stream-level entry: two users, one permission word.
  entry.StreamLevel.Users.Add(1);
  entry.StreamLevel.Users.Add(2);
  entry.StreamLevel.Permissions.Add(3);
  entry.ParentStreamLevel.Users.Add(0);
  entry.ParentStreamLevel.Permissions.Add(0xFFFFFFFF);
  entry.StreamDataID = 0x44;
  entry.MergePathChangeID = 3;
  entry.ProjectPath.AppendComponent("P");
  entry.ProjectPath.AppendComponent("Q");
  return entry;
}

// The whole message of a 2011.1 client; older clients get a prefix of it.
const Bytes kSampleBody = {
    0, 0, 0, 5,                                  // ID
    0, 0, 0, 2,                                  // ParentID
    0, 4, 'M', 'a', 'i', 'n',                    // Name
    0, 1, 'D',                                   // Description
    0, 0, 0, 9,                                  // RootFolderID
    0,                                           // IsFolder
    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2,          // own root-folder list
    0, 0, 0, 0,                                  // parent's root-folder list
    0, 0, 0, 0,                                  // own stream-level list (damaged: empty)
    0, 0, 0, 1, 0, 0, 0, 0, 255, 255, 255, 255,  // parent's stream-level list
    // 2004.4
    0, 0, 0, 1, 0, 0, 0, 2,              // BaseStreams
    0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 7,  // ChildStreams
    // 2006.1
    0, 0, 0, 0x10,  // BaseChangeRefNo (LastParentRefNo is 0)
    0, 0, 0, 0,     // reserved
    0, 0, 0, 0x2A,  // lock user
    // 2008.4
    0, 0, 0, 1,  // merge-path options, absent
    // 2011.1
    1,                     // a merge into the stream is pending
    0, 4, 'P', 0, 'Q', 0,  // project path
    0, 0, 0, 0x44,         // StreamDataID
    0, 0, 0, 0x33,         // LastChangeRefNo
};

TEST_F(StreamListEntryTest, FieldsGrowWithTheClientVersion) {
  struct Case {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::size_t Length;
  };
  const Case cases[] = {{2004, 3, 54}, {2004, 4, 74}, {2006, 0, 74},  {2006, 1, 86}, {2008, 3, 86},
                        {2008, 4, 90}, {2011, 0, 90}, {2011, 1, 105}, {2012, 0, 105}};
  ASSERT_EQ(kSampleBody.size(), 105u);
  const TStreamListEntry entry = SampleEntry();
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(entry, c.Major, c.Minor),
              Bytes(kSampleBody.begin(), kSampleBody.begin() + static_cast<long>(c.Length)))
        << c.Major << "." << static_cast<int>(c.Minor);
  }
}

TEST_F(StreamListEntryTest, LastParentChangeAndStoredOptionsWin) {
  TStreamListEntry entry;
  entry.Stream.ID = 1;
  entry.Stream.IsFolder = 1;
  entry.Stream.BaseChangeRefNo = 0x10;
  entry.Stream.LastParentRefNo = 0x20;
  entry.Stream.Props.SetUInt32(kStreamPropMergePathOptions, 0);
  const Bytes body = Encode(entry, 2011, 1);
  // No project item: no pending merge, an empty path, item 0.
  const Bytes tail = {0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,  // change, reserved, lock user
                      0, 0, 0, 0,                             // options as stored
                      0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0};    // flag, path, item, last change
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(Bytes(body.end() - static_cast<long>(tail.size()), body.end()), tail);
  EXPECT_EQ(body[16], 1);  // IsFolder, after the empty texts
}

}  // namespace
}  // namespace KORVAN::VSO::Test
