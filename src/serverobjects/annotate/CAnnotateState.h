#pragma once
// CAnnotateState (ObjectKind 39): a client's annotation of a file revision. The server walks the
// file's revisions from the requested one backwards (CAnnotateEngine) and sends, per revision,
// the blocks of lines it shares with the revision before it; the client chains the blocks and
// attributes every line to the oldest revision that still holds it. The walk and the messages
// run as the connection's idle target, one comparison or one message per Continue.
//
// Requests (integers big-endian); none is answered:
//   0  u32 file id | u32 stream id | u32 revision | u8 follow origins | u8 ignore whitespace |
//      u8 ignore case                                    starts a walk (an open one is ended)
//   other                                                event E0301, nothing else changes
//
// Messages, one per Continue while sending:
//   0  u32 stream id | u32 revision | u32 change reference      a revision begins
//   1  u16 start line here | u16 start line before | u16 count  one block of that revision
//   2  (empty)                                                  the revision's blocks are done
//   4  (empty)                                                  the annotation is complete
//   3  (empty)                                                  the annotation failed
// Block values are 16 bits on the wire while texts may hold up to 100000 lines: a block is sent
// only as far as both of its start lines plus its count stay within 16 bits (a block crossing
// that bound is shortened, one starting beyond it is left out), so no value is ever cut. Lines
// beyond the bound then carry no block, and the client attributes them to the revision
// annotated; the stored blocks keep their full values.
//
// The user needs the read right 0x2 on the file's place in the stream asked for
// (CReposView::MayReadFile): without it the start sends message 3 at once and no walk begins.
// The walk stops before a revision of a stream (reached through an origin or a base) where the
// user may not read the file: the revision before it is then the oldest sent, without blocks.
//
// Phases:
//   idle (0) --request 0--> walking (1; idle target)
//   walking --the engine reaches the oldest revision--> sending (2)
//   sending --message 4--> idle; the next Continue leaves the idle slot and writes the blocks
//     the walk computed, in one short transaction, for the next annotation
//   any --exception--> message 3, the computed blocks dropped, idle slot left
// No transaction is open while the target waits for its client between two Continue calls:
// the walk reads without one, read by read.
//
// Ownership: the connection's registry owns the target; the target owns its helper.

#include <cstdint>
#include <memory>
#include <vector>

#include "server/CMsgTarget.h"
#include "serverobjects/annotate/CAnnotateEngine.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSM {
class CRevLCSHelper;
}

namespace KORVAN::VSO {

class CReposView;

namespace AnnotateRequest {
inline constexpr std::uint16_t kStart = 0;
}

namespace AnnotateMessage {
inline constexpr std::uint16_t kRevision = 0;
inline constexpr std::uint16_t kBlock = 1;
inline constexpr std::uint16_t kRevisionEnd = 2;
inline constexpr std::uint16_t kFailed = 3;
inline constexpr std::uint16_t kComplete = 4;
}  // namespace AnnotateMessage

class CAnnotateState : public VSM::CMsgTarget {
 public:
  // The longest wait for the transaction that writes a walk's blocks.
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // The largest value a block field can carry.
  static constexpr std::uint32_t kWireLimit = 0xFFFF;

  CAnnotateState(VSM::CConnectBase* connection, CReposView& view);
  ~CAnnotateState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  bool Continue() override;

  // Starts a walk; an earlier one still open is ended first as a completed one is.
  void Start(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
             bool followOrigins, bool ignoreWhitespace, bool ignoreCase);

  // The part of a block that the wire can carry; false when nothing of it can be sent.
  static bool FitBlockToWire(const VCM::TLCSBlock& block, VCM::TLCSBlock& sent);

 private:
  enum class EPhase { kIdle = 0, kWalking = 1, kSending = 2 };

  // One message of the results; false once all are sent.
  bool SendNext();
  // Leaves the idle slot, closes the helper (writing the blocks it computed with `commit`,
  // else dropping them) and forgets the results.
  void EndWalk(bool commit);

  // Whether the user may read the walk's file in the stream (a missing file or stream holds
  // nothing to protect); the streams found readable are remembered for the walk.
  bool MayReadIn(std::uint32_t streamId);
  // Drops the results from the first one of a stream the user may not read on; the one before
  // it loses its blocks. False when one was dropped.
  bool KeepReadableResults(std::int32_t from);

  CReposView& m_view;
  CArray<VWA::TRevisionLCS> m_results;
  std::int32_t m_resultIndex = 0;
  std::int32_t m_blockIndex = 0;
  VWA::CAnnotateEngine m_engine;
  std::unique_ptr<VSM::CRevLCSHelper> m_helper;
  std::uint32_t m_fileId = 0;
  std::vector<std::uint32_t> m_readableStreams;
  VCM::CBuffer m_message;
  EPhase m_phase = EPhase::kIdle;
};

}  // namespace KORVAN::VSO
