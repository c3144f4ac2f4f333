#pragma once
// CQuickMergeState: the target through which a client has the server merge one change into a
// destination stream (ObjectKind 41). It drives a CQuickMergeProxy and is that proxy's (and
// its submit sequence's) handler: every failure goes to the client as a message, then the end
// notice; request 1 commits and answers the result.
//
// Requests (integers big-endian; string = u16 byte count + UTF-8):
//
//   CODE  BODY                                     EFFECT                          REPLY
//   0     u32 source stream, string change ref,    Setup; on success the target    {u8 0, string
//   new
//         u32 destination, string description,     becomes the continue target     change ref} |
//         [u16 options, only when bytes remain]                                    {u8 1}
//   1     -                                        leaves the continue slot,       {u8 result}: 0
//   committed,
//                                                  Finish                          1 failed, 5
//                                                  nothing
//   2     -                                        deletes the target              -
//   other -                                        event E0329 with the code       -
//
// Messages (path = u16 count + serialised path):
//
//   ID      BODY                                   SENT FOR
//   0       -                                      end notice: something failed
//   1       -                                      end notice: all went well
//   2       u32 number, path                       failure kind 0
//   3,4,5   path                                   kinds 1, 2, 3
//   14      path                                   kind 4
//   6..10   path                                   kinds 5 to 9
//   11      path, string, string                   kind 10 (the lock holder and its detail)
//   12      path, u32, u32                         kind 11 (client and head revision)
//   13      path                                   kind 12
//   15      string                                 kind 13 (the issue text)
//   16      string                                 kind 14 (the task text)
//   17      -                                      kind 15
//   18..26  path                                   kinds 16 to 24 (kind k: message k + 2)
//   27      -                                      kind 25
//
// States: created --request 0 true--> running (continue target; Continue runs the proxy)
// --proxy ended--> ended (end notice sent) --request 1--> finished. Request 1 in any state
// stops the running and finishes; request 2 and the connection's end delete the target.
//
// The changeset's transaction, begun by request 0, holds up the repository's other writers
// until request 1 commits it. It is held only while the client keeps the merge going
// (CClientHold): a run that failed gives it up at once, and a run that waited on its client
// longer than CClientHold::kBoundMs (for request 1, or for room to send) is abandoned: the
// transaction ends, the client gets message 0 (the end notice of a failed merge, again if
// message 1 went out before), and request 1 answers 1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/CMsgTarget.h"
#include "serverobjects/CClientHold.h"
#include "serverobjects/submit/ISubmitProxyMsgHandler.h"

namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CQuickMergeProxy;
class CReposView;

class CQuickMergeState : public VSM::CMsgTarget, public CIgnoringSubmitHandler {
 public:
  // Registers and announces the target and makes the proxy with this target as its handler.
  CQuickMergeState(VSM::CConnection* connection, CReposView& view);
  // Leaves the connection's continue slot; the proxy drops an uncommitted changeset and its
  // private folder. The base sends message 7.
  ~CQuickMergeState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // One Run of the proxy; true while it must be called again.
  bool Continue() override;
  // The client let the hold run out: the merge is abandoned (message 0).
  void OnDeadline() override;

  CQuickMergeProxy& GetProxy() { return *m_proxy; }

  // The message a failure kind is sent as; none for kinds the client is not told of.
  static std::optional<std::uint16_t> FailureMessage(SubmitFailureKind kind);

  // ---- the handler part: failures and the end notice; the rest is ignored (the sequence
  // sets its own Failed) ----
  void OnFailure(const TSubmitFailure& failure) override;
  void NotifyEnd(bool failed) override;

 private:
  // Handles one request; false when the code is not one of the target's.
  bool Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply);
  void LeaveContinueSlot();

  // Renews the hold while the proxy holds its transaction, ends it otherwise.
  void KeepHold();

  CReposView& m_view;
  std::unique_ptr<CQuickMergeProxy> m_proxy;
  CClientHold m_hold;
};

}  // namespace KORVAN::VSO
