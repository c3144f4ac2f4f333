// The write transactions that targets keep open for their clients (SQLite and native), driven
// through the connection: a quick merge whose run failed gives its transaction up at once; a
// quick merge waiting for its finish and a server-side merge's open changeset keep it no longer
// than CClientHold::kBoundMs after the client's last request, then end it and tell the client;
// another session's submit goes through then. A begun change item sync keeps none.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverobjects/CClientHold.h"
#include "serverobjects/DeniedPlacesTest.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "vcm/DateTime.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

// Requests and messages of the targets used here.
constexpr std::uint16_t kQuickEndDone = 1;
constexpr std::uint16_t kQuickChangeUnknown = 27;
constexpr std::uint16_t kSlowBegin = 1;
constexpr std::uint16_t kSlowCommit = 2;
constexpr std::uint16_t kSlowAddChange = 11;
constexpr std::uint16_t kSlowComplete = 1;
constexpr std::uint16_t kSyncBegin = 13;
constexpr std::uint16_t kSyncFinalise = 3;

class ClientHoldTest : public DeniedPlacesTest {
 protected:
  void SetUp() override {
    DeniedPlacesTest::SetUp();
    As(m_alice);
  }

  // Whether another writer's submit (a new folder in Main) goes through now.
  bool OtherWriterCommits(const std::string& folder) {
    try {
      CRecordingHandler handler;
      CSubmitSequence submit(m_view, &handler, nullptr, m_connection.get(), false, false);
      if (submit.Begin("another writer", m_main, 0, "Main", VCM::TIdentity(), PathOf(""),
                       VCM::MakeDateTime(1700000000), "", 0, CArray<std::uint32_t>()))
        return false;
      if (!submit.AddFolder(0, PathOf(folder), nullptr, true, nullptr)) return false;
      const bool committed = submit.Commit(true, nullptr);
      submit.Finish();
      return committed;
    } catch (const EBaseException&) {
      return false;
    }
  }
  // The clock moves on and the connection wakes the targets whose deadline came; what they
  // sent.
  std::vector<TFrame> Wait(std::int64_t milliseconds) {
    m_clock.Advance(milliseconds);
    m_connection->ServeDeadlines(m_clock.MonotonicMilliseconds());
    return Take();
  }
  Bytes QuickSetup(const std::string& change) {
    return CRequestBody().U32(m_main).Text(change).U32(m_dev).Text("quick").U16(0);
  }
};

// A quick merge of a change that is not there fails at once: its transaction goes then, not
// when the client finishes.
TEST_P(ClientHoldTest, AQuickMergeThatFailedGivesItsTransactionUpAtOnce) {
  const std::uint16_t target = Open(64);
  const std::vector<TFrame> frames = Ask(target, kQuickSetup, QuickSetup("Alpha/999"));
  EXPECT_EQ(ReplyOf(frames, target, kQuickSetup), 0);
  EXPECT_EQ(MessagesOf(frames, target),
            (std::vector<std::uint16_t>{0x8000, kQuickChangeUnknown, kQuickEndFailed}));
  EXPECT_TRUE(OtherWriterCommits("meanwhile"));
  EXPECT_EQ(ReplyOf(Ask(target, kQuickFinish), target, kQuickFinish), 1);
}

// A quick merge waiting for its finish: within the bound it commits; past the bound it is
// abandoned (message 0), the other writer goes through, and the finish answers 1.
TEST_P(ClientHoldTest, AQuickMergeWaitingForItsFinishIsAbandonedPastTheBound) {
  std::uint16_t target = Open(64);
  std::vector<TFrame> frames = Ask(target, kQuickSetup, QuickSetup(Change("vault-work").ChangeID));
  EXPECT_EQ(MessagesOf(frames, target), (std::vector<std::uint16_t>{0x8000, kQuickEndDone}));
  EXPECT_TRUE(Wait(CClientHold::kBoundMs - 1).empty());
  EXPECT_EQ(ReplyOf(Ask(target, kQuickFinish), target, kQuickFinish), 0);
  EXPECT_EQ(HeadContent(m_dev, "vault/key.txt"), "vault key two\n");

  target = Open(64);
  frames = Ask(target, kQuickSetup, QuickSetup(Change("mixed-work").ChangeID));
  EXPECT_EQ(MessagesOf(frames, target), (std::vector<std::uint16_t>{0x8000, kQuickEndDone}));
  EXPECT_TRUE(Wait(CClientHold::kBoundMs - 1).empty());
  EXPECT_EQ(MessagesOf(Wait(1), target), std::vector<std::uint16_t>{kQuickEndFailed});
  EXPECT_TRUE(OtherWriterCommits("meanwhile"));
  EXPECT_EQ(ReplyOf(Ask(target, kQuickFinish), target, kQuickFinish), 1);
  EXPECT_EQ(HeadContent(m_dev, "open/o.txt"), "open one\n");
}

// A quick merge abandoned (its run failed, or its hold ran out) gave its changeset up: a new
// request 0 on the same target sets up a merge of its own, which commits.
TEST_P(ClientHoldTest, AQuickMergeAbandonedCanBeSetUpAgain) {
  struct TAbandonment {
    const char* Name;
    std::string Change;
    std::int64_t Wait;
  };
  const TAbandonment ways[] = {
      {"a failed run", "Alpha/999", 0},
      {"the hold ran out", Change("vault-work").ChangeID, CClientHold::kBoundMs},
  };
  for (const TAbandonment& way : ways) {
    Restart();
    As(m_alice);
    const std::uint16_t target = Open(64);
    EXPECT_EQ(ReplyOf(Ask(target, kQuickSetup, QuickSetup(way.Change)), target, kQuickSetup), 0)
        << way.Name;
    if (way.Wait != 0) Wait(way.Wait);
    const std::vector<TFrame> frames =
        Ask(target, kQuickSetup, QuickSetup(Change("vault-work").ChangeID));
    EXPECT_EQ(MessagesOf(frames, target), (std::vector<std::uint16_t>{0x8000, kQuickEndDone}))
        << way.Name;
    EXPECT_EQ(ReplyOf(Ask(target, kQuickFinish), target, kQuickFinish), 0) << way.Name;
    EXPECT_EQ(HeadContent(m_dev, "vault/key.txt"), "vault key two\n") << way.Name;
  }
}

// A server-side merge whose changeset is open: each request of the client renews the hold;
// past the bound without one the merge is aborted and the commit answers 1.
TEST_P(ClientHoldTest, AServerSideMergesOpenChangesetIsAbortedPastTheBound) {
  const std::uint16_t target = Open(73);
  const std::vector<TFrame> frames =
      Ask(target, kSlowInit,
          CRequestBody().U32(m_main).Text(Change("mixed-work").ChangeID).U32(m_dev).U8(0).U8(0));
  EXPECT_EQ(ReplyOf(frames, target, kSlowInit), 0);
  EXPECT_EQ(MessagesOf(frames, target).back(), kSlowComplete);
  EXPECT_EQ(ReplyOf(Ask(target, kSlowBegin, CRequestBody().Text("slow")), target, kSlowBegin), 0);
  EXPECT_TRUE(Wait(CClientHold::kBoundMs - 1).empty());
  Ask(target, kSlowAddChange, CRequestBody().Text("Alpha/1"));
  EXPECT_TRUE(Wait(CClientHold::kBoundMs - 1).empty());
  EXPECT_EQ(MessagesOf(Wait(1), target), std::vector<std::uint16_t>{kSlowAborted});
  EXPECT_TRUE(OtherWriterCommits("meanwhile"));
  EXPECT_EQ(ReplyOf(Ask(target, kSlowCommit), target, kSlowCommit), 1);
}

// A begun change item sync holds no transaction while it waits for its client: another writer
// goes through at once, and the sync, finalised long past the bound, still commits.
TEST_P(ClientHoldTest, ABegunChangeItemSyncHoldsNothingForItsClient) {
  const std::uint16_t target = Open(55);
  const Bytes begin =
      CRequestBody().U32(m_main).Identity(IdentityOf(9)).Identity(IdentityOf(10)).Path("").U8(0);
  EXPECT_EQ(ReplyOf(Ask(target, kSyncBegin, begin), target, kSyncBegin), 0);
  EXPECT_TRUE(OtherWriterCommits("meanwhile"));
  EXPECT_TRUE(Wait(CClientHold::kBoundMs).empty());
  EXPECT_EQ(ReplyOf(Ask(target, kSyncFinalise), target, kSyncFinalise), 0);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(ClientHoldTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
