// Message targets and the connection base: framing, target ids, stream data, the in-process
// flush, output compression and the deadlines of targets.

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "server/ConnectionTestSupport.h"
#include "streams/CMemReadStream.h"
#include "vcm/CByteBuffer.h"
#include "vcm/Exceptions.h"

namespace KORVAN::VSM::Test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a stream of n bytes with the pattern i * 7 modulo 256, so a test can work out the byte
// expected at a position. For n = 0 one byte is still allocated, but the stream's length is zero.
std::unique_ptr<VFH::CMemReadStream> MemoryStream(std::uint32_t n) {
  auto data = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
  for (std::uint32_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  return std::make_unique<VFH::CMemReadStream>(std::move(data), n);
}

// A stream that hands its bytes out as one stored piece, as database streams do.
class CPieceStream : public VFH::CMemReadStream {
 public:
  // The base stream is given length zero, so ordinary reading yields nothing and the bytes can
  // come from GetChunk alone. The piece is copied, and the pointer handed out stays valid as long
  // as the stream does.
  explicit CPieceStream(const Bytes& piece)
      : VFH::CMemReadStream(std::make_unique<std::uint8_t[]>(1), 0), m_piece(piece) {}
  bool GetChunk(const std::uint8_t*& data, std::uint32_t& length) override {
    if (m_given) return false;
    m_given = true;
    data = m_piece.data();
    length = static_cast<std::uint32_t>(m_piece.size());
    return true;
  }

 private:
  Bytes m_piece;
  bool m_given = false;
};

TEST_F(ConnectionTest, NewTargetAnnouncesItselfWithExactFrame) {
  CTestTarget target(m_connection.get(), ObjectKind::kEventEnum);
  const std::uint16_t id = target.GetTargetId();
  ASSERT_NE(id, 0);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // A frame starts with a two-byte length that does not count itself, then a four-byte tag, a
  // two-byte target and a two-byte message number, all with the high byte first. Here 4 + 2 + 2 +
  // 3 body bytes give 0x0B. The announcement is message 6 to target 0, and its body holds the new
  // id and the object kind.
  EXPECT_EQ(frames[0].Bytes,
            (Bytes{0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
                   static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 24}));
}

TEST_F(ConnectionTest, DestroyedTargetSendsMessage7AndFreesItsId) {
  auto first = std::make_unique<CTestTarget>(m_connection.get());
  CTestTarget second(m_connection.get());
  const std::uint16_t id = first->GetTargetId();
  EXPECT_NE(id, second.GetTargetId());
  EXPECT_NE(second.GetTargetId(), 0);
  // Takes the two announcements out of the queue, so that the frame read after the reset is the
  // farewell alone.
  Output();
  first.reset();
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes,
            (Bytes{0x00, 0x0A, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x07,
                   static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}));
  EXPECT_EQ(m_connection->FindTarget(id), nullptr);
  EXPECT_EQ(m_connection->GetTargetCount(), 1);
}

TEST_F(ConnectionTest, TargetWithoutConnectionHasIdZeroAndSendsNothing) {
  {
    // A target may exist without a connection; its id 0 is the one that frames use for the
    // connection itself.
    CTestTarget loose(nullptr);
    EXPECT_EQ(loose.GetTargetId(), 0);
    VCM::CBuffer message;
    message.WriteUInt8(1);
    loose.Send(5, message);
  }
  EXPECT_TRUE(Output().empty());
}

TEST_F(ConnectionTest, RequestToTargetIsAnsweredWithReplyFlagAndOwnId) {
  CTestTarget target(m_connection.get());
  // The log-on comes before the request, and its output is discarded so that the answer is the one
  // frame left.
  LogOn();
  Output();
  Request(5, {}, target.GetTargetId(), 0x01020304);
  EXPECT_EQ(target.Requests, (std::vector<std::uint16_t>{5}));
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Target, target.GetTargetId());
  // An answer repeats the request's number with the top bit set: 5 becomes 0x8005.
  EXPECT_EQ(frames[0].Message, 0x8005);
  EXPECT_EQ(frames[0].Body(), Bytes{0});
}

TEST_F(ConnectionTest, TargetIdSearchStartsAtAddressBitsAndWraps) {
  CTestTarget a(nullptr), b(nullptr);
  // The search starts at the given number but skips 0, which is not a valid target id.
  EXPECT_EQ(m_connection->ChooseTargetId(0), 1);
  EXPECT_EQ(m_connection->RegisterTargetFrom(65535, &a), 65535);
  EXPECT_EQ(m_connection->RegisterTargetFrom(0, &b), 1);
  // 65535 is taken, so the search wraps round, passes over 0 and the registered 1, and ends at 2.
  // ChooseTargetId reserves nothing, so asking again changes no state.
  EXPECT_EQ(m_connection->ChooseTargetId(65535), 2);
  EXPECT_EQ(m_connection->ChooseTargetId(500), 500);
  m_connection->UnregisterTarget(65535);
  EXPECT_EQ(m_connection->ChooseTargetId(65535), 65535);
  // Both targets were made without a connection and cannot remove themselves at their end. The
  // test has to do it, or the connection would keep pointers to destroyed objects.
  m_connection->UnregisterTarget(1);
}

TEST_F(ConnectionTest, MessageLongerThanFrameLengthIsRefusedWhole) {
  VCM::CBuffer message;
  // The length word holds at most 65535, and 8 of those bytes go to the tag, the target and the
  // message number. This body is one byte too long.
  message.AppendText(std::string(65535 - 8 + 1, 'a'));
  const std::uint32_t before = m_connection->GetOutputQueue().GetUnreadCount();
  EXPECT_THROW(m_connection->SendFromConnection(3, message), VCM::EBufferSizeError);
  // The size must be checked before anything is queued; half a frame in the queue would put the
  // receiver out of step for all that follows.
  EXPECT_EQ(m_connection->GetOutputQueue().GetUnreadCount(), before);
  VCM::CBuffer largest;
  largest.AppendText(std::string(65535 - 8, 'a'));
  m_connection->SendFromConnection(3, largest);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  // The largest frame has 65535 counted bytes and the two of the length word.
  EXPECT_EQ(frames[0].Bytes.size(), 65537u);
}

TEST_F(ConnectionTest, StoredPieceGoesOutInChunksInOneCall) {
  Bytes piece(3000);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i);
  CPieceStream stream(piece);
  EXPECT_NE(m_connection->SendStream(0x0102, 0x0304, stream, 1024, false), 0u);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 3u);
  // 3000 bytes at 1024 a chunk make two full messages and a rest of 952.
  const std::uint32_t sizes[] = {1024, 1024, 952};
  std::size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    const Bytes& f = frames[i].Bytes;
    const std::uint32_t n = sizes[i];
    // The length counts 8 bytes of frame header, the two-byte data count and the data: for 1024
    // bytes that is 1034, or 04 0A. The count itself follows the message number, so the data begin
    // at offset 12.
    const Bytes header = {static_cast<std::uint8_t>((10 + n) >> 8),
                          static_cast<std::uint8_t>(10 + n),
                          0,
                          0,
                          0,
                          0,
                          0x01,
                          0x02,
                          0x03,
                          0x04,
                          static_cast<std::uint8_t>(n >> 8),
                          static_cast<std::uint8_t>(n)};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), header) << i;
    EXPECT_EQ(Bytes(f.begin() + 12, f.end()),
              Bytes(piece.begin() + offset, piece.begin() + offset + n));
    offset += n;
  }
  // The piece is used up: the stream reads nothing more.
  EXPECT_EQ(m_connection->SendStream(1, 2, stream, 1024, false), 0u);
}

TEST_F(ConnectionTest, ReadStreamSendsOneMessagePerCallUntilExhausted) {
  auto empty = MemoryStream(0);
  // Zero means that nothing was read and nothing sent; an empty stream does not produce an empty
  // message.
  EXPECT_EQ(m_connection->SendStream(1, 2, *empty, 1024, false), 0u);
  EXPECT_TRUE(Output().empty());

  auto stream = MemoryStream(2500);
  std::vector<std::uint32_t> counts;
  // Unlike a stored piece, a stream that is read gives one message per call. The caller repeats
  // until zero comes back, here after 1024, 1024 and 452 bytes.
  while (std::uint32_t n = m_connection->SendStream(1, 2, *stream, 1024, false))
    counts.push_back(n);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1024, 1024, 452}));
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].Bytes.size(), 12u + 452u);
  // The first data byte of the third message is byte 2048 of the stream, which shows that no byte
  // was skipped or sent twice at the earlier cuts.
  EXPECT_EQ(frames[2].Bytes[12], static_cast<std::uint8_t>(2048 * 7));
}

TEST_F(ConnectionTest, CompressedDataMessageDecodesToTheChunk) {
  auto stream = MemoryStream(1500);
  // The result counts the bytes taken from the stream and not the compressed bytes sent, so a
  // caller can track its progress the same way in both modes.
  EXPECT_EQ(m_connection->SendStream(9, 4, *stream, 1024, true), 1024u);
  const auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Target, 9);
  EXPECT_EQ(frames[0].Message, 4);
  EXPECT_EQ(frames[0].Tag, 0u);
  EXPECT_NE(frames[0].Bytes[10] & 0x80, 0);  // the word's compression flag
  VCM::CBuffer message = frames[0].AsBuffer();
  VCM::CByteBuffer bytes;
  message.ReadCompressedBytes(bytes);
  ASSERT_EQ(bytes.GetLength(), 1024u);
  for (std::uint32_t i = 0; i < 1024; ++i)
    ASSERT_EQ(bytes.GetData()[i], static_cast<std::uint8_t>(i * 7));
}

TEST_F(ConnectionTest, ClearIdleTargetOnlyClearsItself) {
  CTestTarget idle(m_connection.get()), other(m_connection.get());
  m_connection->SetIdleTarget(&idle);
  m_connection->ClearIdleTarget(&other);
  EXPECT_EQ(m_connection->GetIdleTarget(), &idle);
  m_connection->ClearIdleTarget(&idle);
  EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
}

TEST_F(ConnectionTest, FlushLetsIdleTargetWorkWhileOutputIsBelowHalf) {
  CTestTarget idle(m_connection.get());
  // Far more steps than the queue has room for, so the fill level and not the supply of work ends
  // the loop.
  idle.Steps = 100;
  idle.StepBytes = 1000;
  m_connection->SetIdleTarget(&idle);
  m_connection->FlushOutput();
  // Without a sink the output stays queued: work stops once the queue passes half of 16 KB.
  EXPECT_EQ(idle.StepsDone, 9);
  EXPECT_GE(m_connection->GetOutputQueue().GetFillLevel(), 2);

  // The address is kept for comparison and is not dereferenced once the target is gone.
  CTestTarget* gone = nullptr;
  {
    CTestTarget done(m_connection.get());
    m_connection->SetIdleTarget(&done);
    gone = &done;
  }
  EXPECT_NE(m_connection->GetIdleTarget(), gone);  // a destroyed target never stays idle
}

// Output handed to the sink outside the idle target's turn (answers that go out while the
// session waits for a worker) leaves the queue empty to the idle target too: at its next turn
// it goes on.
TEST_F(ConnectionTest, DrainedOutputLetsTheIdleTargetGoOn) {
  CRecordingSink& sink = m_sink;
  m_connection->SetOutputSink(&sink);
  CTestTarget idle(m_connection.get());
  idle.Steps = 14;
  // Called directly, the steps bypass the connection's check of the fill level, so the queue gets
  // fuller than idle work alone would make it. One of the 14 steps is left for the turn that
  // follows.
  for (int i = 0; i < 13; ++i) idle.Continue();
  ASSERT_GE(m_connection->GetOutputQueue().GetFillLevel(), 2);
  m_connection->DrainOutput();
  EXPECT_EQ(m_connection->GetOutputQueue().GetFillLevel(), 0);
  m_connection->SetIdleTarget(&idle);
  // Had the connection gone by the level before the drain, this turn would do nothing and the
  // count would stay at 13.
  m_connection->ServeIdleTarget();
  EXPECT_EQ(idle.StepsDone, 14);
  m_connection->SetOutputSink(nullptr);
}

TEST_F(ConnectionTest, FlushHandsEveryBlockToTheSink) {
  CRecordingSink& sink = m_sink;
  m_connection->SetOutputSink(&sink);
  CTestTarget target(m_connection.get());
  m_connection->FlushOutput();
  EXPECT_EQ(m_connection->GetOutputQueue().GetUnreadCount(), 0u);
  const auto frames = sink.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, 6);
  m_connection->SetOutputSink(nullptr);
}

// Pending mode 1 (sync flushes) and 2 (a finished deflate stream per flush).
class OutputCompressionTest
    : public ConnectionTest,
      public ::testing::WithParamInterface<CConnectBase::PendingCompression> {};

TEST_P(OutputCompressionTest, Message17GoesOutPlainAndEverythingAfterDeflated) {
  CRecordingSink& sink = m_sink;
  m_connection->SetOutputSink(&sink);
  m_connection->SetPendingCompression(GetParam());
  m_connection->FlushOutput();
  EXPECT_TRUE(m_connection->IsOutputCompressed());
  EXPECT_EQ(m_connection->GetPendingCompression(), CConnectBase::PendingCompression::kNone);
  ASSERT_GE(sink.Bytes.size(), 10u);
  // Message 17 has no body, so its frame is 10 bytes: the length 8, then tag, target and 0x11. It
  // has to go out uncompressed, because it tells the receiver that what follows is deflated.
  EXPECT_EQ(Bytes(sink.Bytes.begin(), sink.Bytes.begin() + 10),
            (Bytes{0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x11}));

  std::vector<std::unique_ptr<CTestTarget>> targets;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(std::make_unique<CTestTarget>(m_connection.get(), ObjectKind::kStreamEnum));
    auto stream = MemoryStream(4000);
    while (m_connection->SendStream(targets.back()->GetTargetId(), 5, *stream, 1024, false) != 0) {
    }
    // A flush for each target puts several flush points into the output, which is where the two
    // modes differ.
    m_connection->FlushOutput();
  }
  // A second pending mode does not start compression again.
  m_connection->SetPendingCompression(CConnectBase::PendingCompression::kFullFlush);
  m_connection->FlushOutput();

  // The size without compression: for each target 13 bytes of announcement, four data headers of
  // 12 bytes and 4000 bytes of data, 12183 in all.
  const std::size_t plain = 3 * (13 + 4 * 12 + 4000);
  EXPECT_LT(sink.Bytes.size(), 10 + plain);  // deflated
  const auto frames = sink.Frames();
  // Message 17, then five frames for each target: the announcement and data messages of 1024,
  // 1024, 1024 and 928 bytes.
  ASSERT_EQ(frames.size(), 1u + 3 * 5);
  EXPECT_EQ(frames[0].Message, 17);
  for (int i = 0; i < 3; ++i) {
    const auto& created = frames[1 + i * 5];
    EXPECT_EQ(created.Message, 6);
    // The third body byte is the object kind, after the two bytes of the id.
    EXPECT_EQ(created.Body()[2], 10);
    std::size_t total = 0;
    // The group of target i starts at 1 + 5 * i with the announcement, so its data messages are at
    // 5 * i + 2 to 5 * i + 5; the last of them is added below.
    for (int k = 2; k < 5; ++k) total += frames[i * 5 + k].Bytes.size() - 12;
    total += frames[i * 5 + 5].Bytes.size() - 12;
    EXPECT_EQ(total, 4000u);
  }
  int seventeen = 0;
  for (const auto& frame : frames) seventeen += frame.Message == 17 && frame.Target == 0;
  EXPECT_EQ(seventeen, 1);
  m_connection->SetOutputSink(nullptr);
}

// Runs the test once per mode and names the runs by it, since the default suffix would be a bare
// index. Such names may hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, OutputCompressionTest,
    ::testing::Values(CConnectBase::PendingCompression::kSyncFlush,
                      CConnectBase::PendingCompression::kFullFlush),
    [](const ::testing::TestParamInfo<CConnectBase::PendingCompression>& mode) {
      return mode.param == CConnectBase::PendingCompression::kSyncFlush ? std::string("SyncFlush")
                                                                        : std::string("FullFlush");
    });

}  // namespace
}  // namespace KORVAN::VSM::Test

namespace KORVAN::VSM::Test {
namespace {

// A target that counts its deadlines, and on one sets itself another when asked to.
class CDeadlineTarget : public CTestTarget {
 public:
  explicit CDeadlineTarget(CConnectBase* connection) : CTestTarget(connection) {}
  void OnDeadline() override {
    ++Woken;
    // The new deadline is set from inside the call that serves the old one, so the connection must
    // allow its list to change at that point. Clearing the request afterwards makes it count once.
    if (Again != 0) GetConnection()->SetDeadline(this, Again);
    Again = 0;
  }
  int Woken = 0;
  std::int64_t Again = 0;
};

// Deadlines are served in their order, each once and only when due; setting one again moves
// it, clearing it or the target's end removes it.
TEST_F(ConnectionTest, DeadlinesAreServedWhenDueEachOnceAndGoWithTheirTarget) {
  CDeadlineTarget early(m_connection.get());
  CDeadlineTarget late(m_connection.get());
  auto gone = std::make_unique<CDeadlineTarget>(m_connection.get());
  CDeadlineTarget cleared(m_connection.get());
  EXPECT_FALSE(m_connection->GetNextDeadline().has_value());
  m_connection->SetDeadline(&late, 300);
  m_connection->SetDeadline(&early, 500);
  m_connection->SetDeadline(&early, 100);  // replaces 500
  m_connection->SetDeadline(gone.get(), 50);
  m_connection->SetDeadline(&cleared, 60);
  m_connection->ClearDeadline(&cleared);
  // The cleared 60 is out, so the earliest is 50. It belongs to the target destroyed next, after
  // which 100 must come forward and not the replaced 500.
  EXPECT_EQ(m_connection->GetNextDeadline(), std::optional<std::int64_t>(50));
  gone.reset();
  EXPECT_EQ(m_connection->GetNextDeadline(), std::optional<std::int64_t>(100));
  m_connection->CheckInvariants();

  m_connection->ServeDeadlines(99);
  EXPECT_EQ(early.Woken, 0);
  early.Again = 400;  // a woken target may ask again
  // A deadline equal to the given time is due, so this serves both 100 and 300. The new deadline
  // of 400 set during the call lies beyond it and has to wait.
  m_connection->ServeDeadlines(300);
  EXPECT_EQ(early.Woken, 1);
  EXPECT_EQ(late.Woken, 1);
  EXPECT_EQ(cleared.Woken, 0);
  EXPECT_EQ(m_connection->GetNextDeadline(), std::optional<std::int64_t>(400));
  m_connection->ServeDeadlines(1000);
  // The second wake comes from the deadline set during the first. The other target stays at one,
  // because a served deadline is gone.
  EXPECT_EQ(early.Woken, 2);
  EXPECT_EQ(late.Woken, 1);
  EXPECT_FALSE(m_connection->GetNextDeadline().has_value());
}

}  // namespace
}  // namespace KORVAN::VSM::Test
