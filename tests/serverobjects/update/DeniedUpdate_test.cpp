// What the workspace update tells a user of places he may not read or see (SQLite and native),
// through the view's request 20 and the update target on the connection: the update of a stream
// he may not see is refused before anything of it (its path, its issue types) is sent, and the
// folder revisions of a stream he may see do not list the folder he may not read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverobjects/DeniedPlacesTest.h"
#include "serverobjects/update/CUpdateState.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

class DeniedUpdateTest : public DeniedPlacesTest {
 protected:
  // Request 20 for the stream, then its start (request 0) for the whole tree from change 0:
  // the frames of both, and the id of the update target.
  std::vector<TFrame> Update(std::uint32_t stream, std::uint16_t& target) {
    std::vector<TFrame> frames;
    target = Open(20, CRequestBody().U32(0).U32(stream).Identity(IdentityOf(3)).U32(0), &frames);
    for (TFrame& frame : Ask(target, UpdateRequest::kStart,
                             CRequestBody().Path("").U8(1).U32(0).U32(0)))
      frames.push_back(std::move(frame));
    return frames;
  }
  // The start's reply byte.
  static std::uint8_t StartResult(const std::vector<TFrame>& frames, std::uint16_t target) {
    return ReplyOf(frames, target, UpdateRequest::kStart);
  }
};

// The update of Shadow: alice's runs (its path in the reply, its tree and issue types sent);
// bob's start fails as that of a stream that is not there, and nothing of Shadow reached him.
TEST_P(DeniedUpdateTest, TheUpdateOfAStreamTheUserMayNotSeeIsRefused) {
  std::uint16_t target = 0;
  As(m_alice);
  std::vector<TFrame> frames = Update(m_shadow, target);
  EXPECT_EQ(StartResult(frames, target), 0);
  EXPECT_TRUE(Shows(frames, "Shadow"));
  EXPECT_TRUE(Shows(frames, "shade.txt"));
  EXPECT_EQ(FramesOf(frames, target, UpdateMessage::kIssueTypes).size(), 1u);

  As(m_bob);
  frames = Update(m_shadow, target);
  EXPECT_EQ(StartResult(frames, target), 1);
  EXPECT_FALSE(ShowsDenied(frames));
  EXPECT_TRUE(FramesOf(frames, target, UpdateMessage::kIssueTypes).empty());
  EXPECT_TRUE(FramesOf(frames, target, UpdateMessage::kFolderRevision).empty());
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
}

// The root folder revisions of Main list "vault" to alice; to bob they list the open folder
// only (as a folder listing does), and the walk tells him of vault by its id alone.
TEST_P(DeniedUpdateTest, AFolderRevisionDoesNotListTheFolderTheUserMayNotRead) {
  const auto subFolders = [](const std::vector<TFrame>& frames, std::uint16_t target,
                             std::uint32_t folder) {
    std::vector<std::string> names;
    for (const TFrame& frame : FramesOf(frames, target, UpdateMessage::kFolderRevision)) {
      VCM::CBuffer message = frame.AsBuffer();
      if (message.ReadUInt32() != folder) continue;
      message.ReadUInt32();
      message.ReadUInt32();
      VCM::CDirectoryData files;
      VCM::CDirectoryData folders;
      message.ReadDirectoryData(files);
      message.ReadDirectoryData(folders);
      std::string name;
      std::uint32_t id = 0;
      for (std::uint32_t at = folders.GetFirst(); folders.GetNext(at, name, id);)
        names.push_back(name);
    }
    return names;
  };
  const std::uint32_t root = Stream("Main").RootFolderID;
  std::uint16_t target = 0;
  As(m_alice);
  std::vector<TFrame> frames = Update(m_main, target);
  EXPECT_TRUE(ShowsDenied(frames));
  std::vector<std::string> names = subFolders(frames, target, root);
  EXPECT_NE(std::find(names.begin(), names.end(), "vault"), names.end());

  As(m_bob);
  frames = Update(m_main, target);
  EXPECT_EQ(StartResult(frames, target), 0);
  EXPECT_FALSE(ShowsDenied(frames));
  names = subFolders(frames, target, root);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) EXPECT_EQ(name, "open");
  std::vector<std::uint32_t> refused;
  for (const TFrame& frame : FramesOf(frames, target, UpdateMessage::kFolderRefused))
    refused.push_back(frame.AsBuffer().ReadUInt32());
  EXPECT_EQ(refused, std::vector<std::uint32_t>{m_vault});
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(DeniedUpdateTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
