// What the merges tell a user of places he may not read or see (SQLite and native), driven
// through the connection: the client-driven merge (request 36), the quick merge (64), the
// server-side merge and rollback (73). No path inside the denied folder and no description of
// its change goes out; the part of a merge that needs rights the user lacks is one "no
// permission" notice that names no place he may not read; a merge from or into a stream he
// may not see is refused before anything of it is sent.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serverobjects/DeniedPlacesTest.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

// Requests and messages of the three merge targets used here.
constexpr std::uint16_t kMergeStart = 0;
constexpr std::uint16_t kMergeClose = 2;
constexpr std::uint16_t kMergeSource = 3;
constexpr std::uint16_t kMergeFolderPair = 4;
constexpr std::uint16_t kMergeAllChanges = 7;
constexpr std::uint16_t kMergeListedChanges = 9;
constexpr std::uint16_t kMergeListChange = 10;
constexpr std::uint16_t kMergeChangeText = 15;
constexpr std::uint16_t kMergeNoPermission = 16;
constexpr std::uint16_t kMergeClosed = 3;
constexpr std::uint16_t kQuickEditDenied = 4;
constexpr std::uint16_t kSlowClose = 10;
constexpr std::uint16_t kSlowHeader = 3;
constexpr std::uint16_t kSlowNoPermission = 16;

class DeniedMergesTest : public DeniedPlacesTest {
 protected:
  // A client-driven merge of `source` into `destination` over the whole tree: the listed
  // changes (none: all changes, with the tree walked); the frames of the start, the change
  // text of the source and the close. `target` receives the merge target's id.
  std::vector<TFrame> ClientMerge(std::uint32_t source, std::uint32_t destination,
                                  const std::vector<std::string>& changes, std::uint16_t& target) {
    target = Open(36, CRequestBody().U32(5).U32(destination));
    Ask(target, kMergeSource, CRequestBody().U32(source));
    Ask(target, kMergeFolderPair, CRequestBody().Path("").Path("").U32(0).U8(changes.empty()));
    Ask(target, changes.empty() ? kMergeAllChanges : kMergeListedChanges);
    for (const std::string& change : changes)
      Ask(target, kMergeListChange, CRequestBody().Text(Change(change).ChangeID));
    std::vector<TFrame> frames = Ask(target, kMergeStart);
    for (TFrame& frame : Ask(target, kMergeChangeText, CRequestBody().U32(source)))
      frames.push_back(std::move(frame));
    for (TFrame& frame : Ask(target, kMergeClose)) frames.push_back(std::move(frame));
    return frames;
  }
  // A quick merge of the change into the destination, set up and finished.
  std::vector<TFrame> QuickMerge(std::uint32_t source, const std::string& change,
                                 std::uint32_t destination, std::uint16_t& target) {
    target = Open(64);
    std::vector<TFrame> frames =
        Ask(target, kQuickSetup,
            CRequestBody().U32(source).Text(Change(change).ChangeID).U32(destination).Text("q").U16(0));
    for (TFrame& frame : Ask(target, kQuickFinish)) frames.push_back(std::move(frame));
    return frames;
  }
  // A server-side merge (or rollback) of the change: request 0 and what it streams.
  std::vector<TFrame> SlowMerge(std::uint32_t source, const std::string& change,
                                std::uint32_t destination, bool rollback, std::uint16_t& target) {
    target = Open(73);
    std::vector<TFrame> frames =
        Ask(target, kSlowInit,
            CRequestBody().U32(source).Text(Change(change).ChangeID).U32(destination).U8(rollback).U8(0));
    for (TFrame& frame : Ask(target, kSlowClose)) frames.push_back(std::move(frame));
    return frames;
  }
  // The root's path as NoticePaths gives it.
  static std::string Root() { return VCM::CFilePath().GetPath(true); }
  // The paths of the notices with the message id, as text.
  static std::vector<std::string> NoticePaths(const std::vector<TFrame>& frames,
                                              std::uint16_t target, std::uint16_t message) {
    std::vector<std::string> paths;
    for (const TFrame& frame : FramesOf(frames, target, message)) {
      VCM::CBuffer notice = frame.AsBuffer();
      VCM::CFilePath path;
      notice.ReadFilePath(path);
      paths.push_back(path.GetPath(true));
    }
    return paths;
  }
};

struct TMergeCase {
  const char* Name;
  std::function<std::vector<TFrame>(std::uint16_t&)> Run;
  // What bob must be told besides: a check on his frames.
  std::function<void(const std::vector<TFrame>&, std::uint16_t)> Bob;
  bool AliceCommits = false;  // a quick merge: alice's is committed (it names no path)
};

// Each merge as alice runs it shows her the denied places; as bob runs it, nothing of them.
TEST_P(DeniedMergesTest, NoMergeNamesOrDescribesWhatTheUserMayNotRead) {
  const TMergeCase cases[] = {
      {"a client-driven merge of the listed changes into Dev",
       [&](std::uint16_t& target) {
         return ClientMerge(m_main, m_dev, {"vault-work", "mixed-work"}, target);
       },
       [&](const std::vector<TFrame>& frames, std::uint16_t target) {
         // The part in vault is one notice about the root; o.txt is merged.
         EXPECT_EQ(NoticePaths(frames, target, kMergeNoPermission), std::vector<std::string>{Root()});
         EXPECT_TRUE(Shows(frames, "o.txt"));
         EXPECT_TRUE(Shows(frames, "mixed-work"));
       }},
      {"a client-driven merge of all changes, the tree walked",
       [&](std::uint16_t& target) {
         return ClientMerge(m_main, m_dev, {}, target);
       },
       [&](const std::vector<TFrame>& frames, std::uint16_t target) {
         EXPECT_EQ(ReplyOf(frames, target, kMergeStart), 0);
       }},
      {"a quick merge of the denied folder's change",
       [&](std::uint16_t& target) {
         return QuickMerge(m_main, "vault-work", m_dev, target);
       },
       [&](const std::vector<TFrame>& frames, std::uint16_t target) {
         EXPECT_EQ(NoticePaths(frames, target, kQuickEditDenied), std::vector<std::string>{Root()});
         EXPECT_EQ(FramesOf(frames, target, kQuickEndFailed).size(), 1u);
         EXPECT_EQ(ReplyOf(frames, target, kQuickFinish), 1);
       },
       true},
      {"a server-side merge of the denied folder's change",
       [&](std::uint16_t& target) {
         return SlowMerge(m_main, "vault-work", m_dev, false, target);
       },
       [&](const std::vector<TFrame>& frames, std::uint16_t target) {
         // The header goes out without the change's description; the notice ends the merge.
         EXPECT_EQ(FramesOf(frames, target, kSlowHeader).size(), 1u);
         EXPECT_EQ(NoticePaths(frames, target, kSlowNoPermission), std::vector<std::string>{Root()});
         EXPECT_EQ(FramesOf(frames, target, kSlowAborted).size(), 1u);
       }},
      {"a rollback of the mixed change",
       [&](std::uint16_t& target) {
         return SlowMerge(m_main, "mixed-work", m_main, true, target);
       },
       [&](const std::vector<TFrame>& frames, std::uint16_t target) {
         EXPECT_EQ(NoticePaths(frames, target, kSlowNoPermission), std::vector<std::string>{Root()});
       }},
  };
  for (const TMergeCase& merge : cases) {
    std::uint16_t target = 0;
    As(m_alice);
    const std::vector<TFrame> alice = merge.Run(target);
    // A quick merge that goes well sends only its end notice: alice's commits instead.
    if (merge.AliceCommits) {
      EXPECT_EQ(ReplyOf(alice, target, kQuickFinish), 0) << "alice: " << merge.Name;
    } else {
      EXPECT_TRUE(ShowsDenied(alice)) << "alice: " << merge.Name;
    }
    // What alice's merge committed is gone again for bob's.
    Restart();
    As(m_bob);
    const std::vector<TFrame> bob = merge.Run(target);
    EXPECT_FALSE(ShowsDenied(bob)) << "bob: " << merge.Name;
    merge.Bob(bob, target);
  }
}

// A merge from or into a stream bob may not see is refused by its first request, and nothing
// of it reaches him: no header, no notice, no action. alice's starts.
TEST_P(DeniedMergesTest, AMergeFromOrIntoAStreamTheUserMayNotSeeIsRefusedBeforeAnythingIsSent) {
  struct TRefusal {
    const char* Name;
    std::function<std::vector<TFrame>(std::uint16_t&)> Run;
    std::uint16_t Code;
  };
  const TRefusal refusals[] = {
      {"a client-driven merge from Shadow",
       [&](std::uint16_t& target) {
         return ClientMerge(m_shadow, m_dev, {"shadow-work"}, target);
       },
       kMergeStart},
      {"a client-driven merge into Shadow",
       [&](std::uint16_t& target) {
         return ClientMerge(m_main, m_shadow, {"mixed-work"}, target);
       },
       kMergeStart},
      {"a quick merge from Shadow",
       [&](std::uint16_t& target) {
         return QuickMerge(m_shadow, "shadow-work", m_main, target);
       },
       kQuickSetup},
      {"a quick merge into Shadow",
       [&](std::uint16_t& target) {
         return QuickMerge(m_main, "mixed-work", m_shadow, target);
       },
       kQuickSetup},
      {"a server-side merge from Shadow",
       [&](std::uint16_t& target) {
         return SlowMerge(m_shadow, "shadow-work", m_dev, false, target);
       },
       kSlowInit},
      {"a server-side merge of Shadow's change named in Main",
       [&](std::uint16_t& target) {
         return SlowMerge(m_main, "shadow-work", m_dev, false, target);
       },
       kSlowInit},
      {"a rollback in Shadow",
       [&](std::uint16_t& target) {
         return SlowMerge(m_shadow, "shadow-work", m_shadow, true, target);
       },
       kSlowInit},
  };
  for (const TRefusal& refusal : refusals) {
    std::uint16_t target = 0;
    As(m_alice);
    const std::vector<TFrame> alice = refusal.Run(target);
    EXPECT_EQ(ReplyOf(alice, target, refusal.Code), 0) << refusal.Name;
    Restart();
    As(m_bob);
    const std::vector<TFrame> bob = refusal.Run(target);
    EXPECT_EQ(ReplyOf(bob, target, refusal.Code), 1) << refusal.Name;
    EXPECT_FALSE(ShowsDenied(bob)) << refusal.Name;
    // Nothing from the target but its replies (and the client-driven merge's close, message 3).
    for (const TFrame& frame : bob)
      if (frame.Target == target) {
        EXPECT_TRUE((frame.Message & 0x8000) != 0 || (refusal.Code == kMergeStart &&
                                                       frame.Message == kMergeClosed))
            << refusal.Name << ": message " << frame.Message;
      }
  }
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(DeniedMergesTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
