#pragma once
// CSlowMergeState: the target through which a client merges changes of one stream into another,
// or rolls one change back, with the server doing the file work (ObjectKind 46). The client
// names the change(s) and the streams; the server drives a merge processor and, paced by the
// connection's continue mechanism, streams every action that needs a decision with the texts
// the client needs. The client then opens the changeset, accepts actions one by one by their
// ActionIndex (the server copies source revisions itself, so only texts the client merged
// travel back) and commits. The item work runs in a submit sequence inside one transaction.
//
// Requests (integers big-endian; string = u16 byte count + UTF-8; path = u16 byte count +
// serialised path; SHA-1 = 20 raw bytes):
//
//   CODE  BODY                                         EFFECT                  REPLY
//   0     u32 source, string ChangeID, u32             Init                    u8 0 | 1
//         destination, u8 rollback (2009.2.0 on, when
//         bytes remain), u8 force (2010.1.0 on, idem)
//   1     string comment                               Begin                   u8 0 | 1
//   2     -                                            Commit                  u8 0, string
//                                                                              reference | u8 5
//                                                                              (no items) | u8 1
//   3     u32 ActionIndex                              AddFile                 -
//   4     u32 ActionIndex                              EditFileStart           -
//   5     byte field (bit 15 of the word: snappy)      EditFileData            -
//   6     SHA-1 of the edited text                     EditFileEnd             -
//   7     u32 ActionIndex                              EditFileFromSource      -
//   8     u32 ActionIndex                              DeleteFile              -
//   9     u32 ActionIndex                              AddFolder               -
//   10    -                                            the target deletes itself
//   11    string ChangeID                              one more listed change  -
//   12    u32 ActionIndex                              DeleteFolder            -
//   other                                              E0461 with the code     -
// While Failed is set, requests 0, 1 and 2 are answered {u8 1} at once and all others (10
// included) are ignored.
//
// Messages the target sends on its own (the same encodings; date = PackedDateTime):
//
//   MESSAGE  BODY                                                  SENT
//   0        -                                                     the merge is aborted (once)
//   1        -                                                     every action has been sent
//   3        string ChangeID, u32 parent change number (else its   first Continue
//            own), u32 stream, string client, string description,
//            date
//   4        u32 index, path target, string type, u32 0, u32 0     an add (1) opens its text
//   5        SHA-1                                                 the add's text ended
//   6        u32 index, path target, string type, u32 text         an edit (7) opens text 0
//            number, u32 0 | 2 (2: no data, the text equals the    (new), 1 (base) or 2
//            one before), text 0 only: path rename                 (destination)
//   7        SHA-1                                                 an edit text ended
//   8        u32 index, path target, string type, u32 1, u32 0     a delete (8) opens the
//                                                                  destination's text
//   9        SHA-1                                                 that text ended
//   10       byte field: at most 1024 bytes of the open text,      between opening and end
//            snappy-compressed for clients from 2012.2
//   11 / 12  u32 index, path target                                create (12) / delete (9) a
//                                                                  folder
//   13..17   path source                                           notices 16, 17, 13, 14, 15;
//                                                                  the merge is then aborted
//   18 / 19  path source                                           notices 18, 19 / 20, 21
//   20..37, 44, 45                                                 a submit failure (OnFailure)
//
// States: created --request 0 ok--> running (the connection's continue target; Step 0 sends
// message 3, then Step 1..4 walk through the current action) --queues empty--> completed
// (message 1) --request 1--> changeset open --items--> --request 2--> committed | failed.
// OnAbort can end any phase after request 0: message 0 once, Failed set, the processor
// closed, the submit sequence and the transaction dropped.
//
// The changeset's transaction (request 1 to request 2) holds up the repository's other
// writers: it is held only while the client keeps the merge going (CClientHold). Every request
// and every step of the output renews the hold; when CClientHold::kBoundMs pass without one,
// the merge is aborted as by OnAbort (message 0, the transaction dropped), and request 2 then
// answers 1. A merge from or into a stream the user may not see, or one that names a change of
// such a stream, is refused by request 0 before anything is sent.
//
// Invariants:
//   1. The submit sequence never outlives the transaction it writes in: both go together,
//      the sequence first.
//   2. Every action taken from the processor consumes one ActionIndex; an action that was
//      handed on is kept in ActionsByIndex until the target ends.
//   3. Only the connection's thread touches the target; no lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "server/CMsgTarget.h"
#include "serverobjects/CClientHold.h"
#include "serverobjects/merge/TMergeAction.h"
#include "serverobjects/submit/CMergeInterface.h"
#include "serverobjects/submit/ISubmitProxyMsgHandler.h"
#include "vcm/CArray.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/tables/ChangeTables.h"

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CConnection;
class CRepository;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {

class CMergeProcessor;
class CReposView;
class CSubmitSequence;

namespace SlowMergeRequest {
inline constexpr std::uint16_t kInit = 0;
inline constexpr std::uint16_t kBegin = 1;
inline constexpr std::uint16_t kCommit = 2;
inline constexpr std::uint16_t kAddFile = 3;
inline constexpr std::uint16_t kEditFileStart = 4;
inline constexpr std::uint16_t kEditFileData = 5;
inline constexpr std::uint16_t kEditFileEnd = 6;
inline constexpr std::uint16_t kEditFileFromSource = 7;
inline constexpr std::uint16_t kDeleteFile = 8;
inline constexpr std::uint16_t kAddFolder = 9;
inline constexpr std::uint16_t kClose = 10;
inline constexpr std::uint16_t kAddChange = 11;
inline constexpr std::uint16_t kDeleteFolder = 12;
}  // namespace SlowMergeRequest

namespace SlowMergeMessage {
inline constexpr std::uint16_t kAborted = 0;
inline constexpr std::uint16_t kComplete = 1;
inline constexpr std::uint16_t kHeader = 3;
inline constexpr std::uint16_t kAddOpen = 4;
inline constexpr std::uint16_t kAddEnd = 5;
inline constexpr std::uint16_t kEditOpen = 6;
inline constexpr std::uint16_t kEditEnd = 7;
inline constexpr std::uint16_t kDeleteOpen = 8;
inline constexpr std::uint16_t kDeleteEnd = 9;
inline constexpr std::uint16_t kChunk = 10;
inline constexpr std::uint16_t kCreateFolder = 11;
inline constexpr std::uint16_t kDeleteFolder = 12;
inline constexpr std::uint16_t kNotMerged = 18;
inline constexpr std::uint16_t kDeleteNotMerged = 19;
}  // namespace SlowMergeMessage

class CSlowMergeState : public VSM::CMsgTarget,
                        public CIgnoringSubmitHandler,
                        public CMergeInterface {
 public:
  // Most bytes of one text chunk (message 10) and of one chunk copied into the submit.
  static constexpr std::uint32_t kChunkSize = 1024;
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // Processor options a forced merge sets: every option bit.
  static constexpr std::uint32_t kForceMergeOptions = 0x78;

  // Registers and announces the target (a null connection: id 0, nothing sent).
  CSlowMergeState(VSM::CConnection* connection, CReposView& view);
  // Leaves the connection's continue slot; drops the submit sequence, the processor, the
  // actions, the open text and the transaction (its work rolled back unless committed).
  ~CSlowMergeState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // One step of the merge's output (SlowMergeStreaming.cpp); true while more is to come.
  bool Continue() override;
  // The client let the changeset's hold run out: the merge is aborted.
  void OnDeadline() override;

  CSubmitSequence* GetSubmitSequence() override { return m_submitSequence.get(); }

  bool IsCompleted() const { return m_completed; }
  bool IsFailed() const { return m_failed; }

  // ---- the submit sequence's handler: failures become messages, the rest is not needed ----
  // The sequence gave up: the merge is aborted. The sequence is still running the call, so
  // it and the transaction are dropped once the request that led to it has returned.
  void OnSubmitFailed() override;
  void OnFailure(const TSubmitFailure& failure) override;

 private:
  // ---- requests 0 to 2, 10, 11 (CSlowMergeState.cpp) ----
  bool Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);
  bool Init(std::uint32_t sourceId, const std::string& changeId, std::uint32_t targetId,
            bool rollback, bool forceMerge);
  std::uint8_t Begin(const std::string& comment);
  void Commit(VCM::CBuffer& request, VCM::CBuffer& reply);
  // The merged change's client text without an earlier " [Merged by " tail; "[Unknown]" when
  // the change is not found.
  std::string GetChangeClientText();
  // After a rollback is committed: the change the rolled-back change merged goes back to
  // pending on its merge path.
  void RecordRolledBackMerge();
  // Message 0 once and Failed; the processor closed; the sequence and the transaction dropped.
  void OnAbort();
  void SendAbortOnce();
  // Drops the submit sequence, then aborts and drops the transaction (the caches Begin wrote
  // ahead of it are cleared).
  void ReleaseSubmit();

  // ---- Continue and the item requests (SlowMergeStreaming.cpp) ----
  void SendMergeHeader();
  void TakeNextAction();
  void DispatchAction();
  void SendAddAction();
  void SendEditAction();
  void SendDestinationText();
  void SendRevisionAction();
  // Sends a path message (notices, folder actions) for the current action.
  void SendPathMessage(std::uint16_t message, bool withIndex, const VCM::CFilePath& path);
  // Opens the text: hashing on, the opening message sent, the closing message remembered.
  void OpenText(std::unique_ptr<VFH::CReadStream> text, std::uint16_t closing);
  // Message 6 for one text of an edit.
  void SendEditOpen(std::uint32_t textNumber, std::uint32_t noData);
  // One chunk of the open text (message 10), or, at its end, the closing message with the
  // digest, and the next Step.
  void SendNextChunk();
  // The closing message of a text with LastDigest, and the next Step.
  void SendTextEnd(std::uint16_t closing);
  void AdvanceStep() { m_step = m_step % 4 + 1; }

  void AddFile(std::uint32_t index);
  void EditFileStart(std::uint32_t index);
  void EditFileData(VCM::CBuffer& request);
  void EditFileEnd(VCM::CBuffer& request);
  void EditFileFromSource(std::uint32_t index);
  void DeleteFile(std::uint32_t index);
  void AddFolder(std::uint32_t index);
  void DeleteFolder(std::uint32_t index);
  // The action handed on under the index with a processor and a submit sequence to work on;
  // null (the merge aborted) when any is missing.
  TMergeAction* ItemAction(std::uint32_t index);
  // A refused submit step: abort when it wrote something or the user lacks policy 1
  // "Automatic Merge" on the destination; otherwise the item is skipped.
  void OnRefusedItem(bool touched);
  // The edit's start with the action's fields; false when refused (OnRefusedItem ran).
  bool StartEdit(const TMergeAction& action);
  // Copies the revision of the file at `path` in the stream, as of the change limit, into the
  // open item through `write`, then ends it through `end` with the SHA-1 read. False (the merge
  // aborted) when the revision is missing or a step is refused.
  template <typename Write, typename End>
  bool CopySourceRevision(const VCM::CFilePath& path, std::uint32_t streamId,
                          std::uint32_t changeLimit, std::uint32_t right, Write write, End end);

  std::uint32_t TargetStreamId() const { return m_targetStreamId; }
  VCM::CBuffer& EmptyMessage();

  CReposView& m_view;
  // The view's repository, kept for the destructor: the view may be gone by then.
  VSM::CRepository& m_repository;
  VSM::CConnection* m_client;
  std::unique_ptr<VDB::CTransaction> m_transaction;
  std::unique_ptr<CMergeProcessor> m_processor;
  VCM::CBuffer m_messageBuffer;
  std::unique_ptr<TMergeAction> m_currentAction;
  std::map<std::uint32_t, std::unique_ptr<TMergeAction>> m_actionsByIndex;
  CArray<std::string> m_changeIds;
  std::int32_t m_step = 0;
  std::unique_ptr<VFH::CReadStream> m_dataStream;
  std::uint16_t m_closingMessage = 0;
  VCM::CByteBuffer m_chunkBuffer;
  VCM::CSHA1Hash::Digest m_lastDigest{};
  std::string m_changeId;
  VDB::TChangeRecord m_mergedChange;
  std::unique_ptr<CSubmitSequence> m_submitSequence;
  std::uint32_t m_sourceStreamId = 0;
  std::uint32_t m_targetStreamId = 0;
  std::uint32_t m_nextActionIndex = 0;
  bool m_completed = false;
  bool m_failed = false;
  bool m_compressData = false;
  bool m_rollback = false;
  bool m_forceMerge = false;
  // OnSubmitFailed ran inside a sequence call: release the submit after the request.
  bool m_releasePending = false;
  // The bound on the changeset's transaction while the client is waited for.
  CClientHold m_hold;
};

}  // namespace KORVAN::VSO
