#pragma once
// CMergeState: the target through which a client merges changes of one stream into another in
// its own workspace (ObjectKind 31). The client configures the merge, starts it, and the target
// then turns every client-side action of its merge processor into messages, file contents in
// chunks of at most 1024 bytes. It writes nothing to the repository: the client submits the
// result itself. At the end it reports the changes the merge brought, and through their
// cross-references the further changes and issues they carry.
//
// Requests (integers big-endian; text = u16 byte count + UTF-8; paths and integration lists in
// their message forms):
//
//   REQUEST  BODY                                   EFFECT                        REPLY
//   0        -                                      start (Init); continue target {u8 0|1}
//   1        -                                      delete the target             -
//   2        -                                      close the processor,          -
//                                                   message 3, delete the target
//   3        u32 stream                             source stream                 -
//   4        path source, path target, u32 limit,   folder pair                   -
//            u8 copy flag
//   7 / 9 / 13  -                                   mode 0 / 2 / 3                -
//   8        text change reference                  mode 1 up to that change      -
//   10       text change reference                  one more listed change        -
//   11       u32 options                            option bits                   -
//   12       u32 file id, integrations              extra integrations of a file  -
//   14       u32 issue id                           one more listed issue         -
//   15       u32 stream                             change descriptions           {u8 0, text}
//   other    -                                      E0101 with the code           -
//
// Messages (target id = this target):
//
//   MESSAGE  BODY                                            SENT FOR
//   0        u16 view id, u32 client value, u32 destination  creation
//   1        -                                               the merge was aborted
//   2        -                                               the merge is complete
//   3        -                                               request 2
//   4        u32 actions still queued                        a changed count
//   5        path, text file type, integrations              an add starts
//   6        SHA-1 (20)                                      an add's content ended
//   7        path, text file type, integrations, u32 target  an edit starts
//            revision, rename (text before 2006.3, else
//            path), SHA-1 base (20), SHA-1 content (20)
//   8 / 9    -                                               an edit's base / content ended
//   10       u16 length + bytes (never compressed)           one chunk of content
//   11       path, text file type, integrations, u32 target  a delete
//            revision, text new name
//   12 / 27  u32 folder, path                                create / delete a folder
//   14..19, 22..25  path                                     notices (see SendNotice)
//   20       u32 change, u32 parent change, u32 stream,      end report: one change
//            text reference, u8 complete
//   21       u32 issue, text reference, u32 change,          end report: one issue
//            u8 complete
//   26       text change reference                           a listed change is unknown
//
// A merge from or into a stream the user may not see is refused by request 0 (reply 1) before
// anything of it is sent; what else he may not read is told as "no permission" notices that
// name no place inside a denied one (CMergeProcessor).
//
// States: configured --request 0, Init true--> running (continue target) --queues empty-->
// finished (end report and message 2 sent; Continue answers false) | running --end action or
// an edit without streams--> stopped (message 1 sent; no more action messages). Requests 1
// and 2 end the target in any state.

#include <cstdint>
#include <memory>
#include <set>

#include "server/CMsgTarget.h"
#include "serverobjects/merge/CMergeProcessor.h"
#include "serverobjects/merge/TMergeAction.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;
class CSight;

namespace MergeStateMessage {
inline constexpr std::uint16_t kCreated = 0;
inline constexpr std::uint16_t kAborted = 1;
inline constexpr std::uint16_t kComplete = 2;
inline constexpr std::uint16_t kClosed = 3;
inline constexpr std::uint16_t kRemaining = 4;
inline constexpr std::uint16_t kAddStart = 5;
inline constexpr std::uint16_t kAddEnd = 6;
inline constexpr std::uint16_t kEditStart = 7;
inline constexpr std::uint16_t kBaseEnd = 8;
inline constexpr std::uint16_t kEditEnd = 9;
inline constexpr std::uint16_t kChunk = 10;
inline constexpr std::uint16_t kDelete = 11;
inline constexpr std::uint16_t kCreateFolder = 12;
inline constexpr std::uint16_t kMergedChange = 20;
inline constexpr std::uint16_t kMergedIssue = 21;
inline constexpr std::uint16_t kChangeNotFound = 26;
inline constexpr std::uint16_t kDeleteFolder = 27;
}  // namespace MergeStateMessage

class CMergeState : public VSM::CMsgTarget {
 public:
  // At most this many actions or chunks per Continue.
  static constexpr int kStepsPerContinue = 10;

  // Registers and announces the target, sends message 0 and makes the processor (no
  // transaction: reads go through iterators of their own).
  CMergeState(VSM::CConnection* connection, CReposView& view, std::uint32_t clientValue,
              std::uint32_t destinationStreamId);
  // Leaves the connection's continue slot, deletes the current action with its streams and
  // the processor; the base sends message 7.
  ~CMergeState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // Sends the next actions or chunks; true while there is more.
  bool Continue() override;

  CMergeProcessor& GetProcessor() { return *m_processor; }
  bool IsStopped() const { return m_stopped; }
  bool IsFinished() const { return m_finished; }

 private:
  // Handles one request; false when it is not one of the target's.
  bool Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);
  // Sends what the current action asks for, one step of it.
  void HandleAction();
  void StepAdd();
  void StepEdit();
  // Sends one chunk of the stream as message 10; false at its end.
  bool SendChunk(bool base);
  // Builds and sends message 7; false when the edit cannot go (E0347: the action is gone).
  bool SendEditStart();
  void SendDelete();
  // What messages 7 and 11 start with: path, file type, integrations, target revision.
  static void WriteFileHead(VCM::CBuffer& message, const TMergeAction& action);
  void SendFolder(std::uint16_t message);
  // The notice message of a path notice type for this client; 0 for none.
  std::uint16_t NoticeMessage(std::int32_t type) const;
  // Deletes the current action and takes the next one.
  void DropAction();
  // Message 1 once; the current action goes.
  void Abort();
  void SendEndReport();
  // The changes and issues a change's cross-references lead to. `path` holds the changes on
  // the way down from the reported change: a cross-reference back into it is reported but not
  // followed, so damaged data with a cycle ends. A change of a stream the user may not see is
  // left out with what it leads to.
  void SendLinkedChanges(std::uint32_t changeId, bool complete, std::set<std::uint32_t>& path,
                         CSight& sight);
  VCM::CBuffer& EmptyMessage();
  VSM::CConnection& GetClient() const;

  CReposView& m_view;
  std::unique_ptr<CMergeProcessor> m_processor;
  std::unique_ptr<TMergeAction> m_current;
  VCM::CByteBuffer m_chunk;
  VCM::CBuffer m_message;
  std::int32_t m_lastRemaining = 0;
  std::uint32_t m_destinationStreamId;
  bool m_stopped = false;
  bool m_finished = false;
};

}  // namespace KORVAN::VSO
