/*
 * Lets a client drive a server-side merge by requests. Request 0 sets up the proxy and, on
 * success, puts the target in the connection's continue slot; Continue then advances the proxy one
 * slice per call, and request 1 leaves the slot and finishes. KeepHold follows these steps and
 * matches the client hold to the proxy's transaction, so the deadline runs only while that
 * transaction is open. The proxy reports back through OnFailure and NotifyEnd, which turn its
 * results into messages.
 */
#include "serverobjects/merge/CQuickMergeState.h"

#include <string>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/merge/CQuickMergeProxy.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VSO {

namespace {

namespace QuickMergeRequest {
constexpr std::uint16_t kSetup = 0;
constexpr std::uint16_t kFinish = 1;
constexpr std::uint16_t kClose = 2;
}  // namespace QuickMergeRequest

namespace QuickMergeMessage {
constexpr std::uint16_t kEndFailed = 0;
constexpr std::uint16_t kEndDone = 1;
}  // namespace QuickMergeMessage

}  // namespace

CQuickMergeState::CQuickMergeState(VSM::CConnection* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kQuickMergeState),
      m_view(view),
      m_proxy(std::make_unique<CQuickMergeProxy>(connection, &view, this, false)),
      m_hold(*this, view.GetApplication().GetClock()) {}

// The slot and the hold go first, so neither can call into a proxy that is being torn down. The
// proxy is destroyed here in the body because it keeps this object as its handler, which is still
// whole at this point.
CQuickMergeState::~CQuickMergeState() {
  LeaveContinueSlot();
  m_hold.End();
  m_proxy.reset();
}

void CQuickMergeState::KeepHold() {
  if (m_proxy->HoldsTransaction())
    m_hold.Renew();
  else
    m_hold.End();
}

void CQuickMergeState::OnDeadline() {
  m_hold.Expired();
  // A run that already gave up its transaction has nothing to abandon, and the client gets no
  // second end notice from here.
  if (!m_proxy->HoldsTransaction()) return;
  LeaveContinueSlot();
  m_proxy->Abandon();
  NotifyEnd(true);
}

void CQuickMergeState::LeaveContinueSlot() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
}

void CQuickMergeState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  try {
    // Request 2 deletes this object inside Dispatch, which then answers true; nothing after the
    // call may touch a member on that path.
    if (!Dispatch(code, request, reply))
      m_view.ReportEvent(VSM::Event::E0329, std::to_string(code));
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0328, exception.GetMessageText());
  }
}

bool CQuickMergeState::Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply) {
  switch (code) {
    case QuickMergeRequest::kSetup: {
      const std::uint32_t source = request.ReadUInt32();
      const std::string changeRef = request.ReadString();
      const std::uint32_t destination = request.ReadUInt32();
      const std::string description = request.ReadString();
      // Older clients send no options.
      const std::uint16_t options =
          request.GetReadPosition() < request.GetLength() ? request.ReadUInt16() : 0;
      std::string newChangeRef;
      const bool ready =
          m_proxy->Setup(source, changeRef, destination, description, newChangeRef, options);
      if (ready && GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
      // Called for both outcomes: a set-up that left no transaction open ends the hold, any other
      // starts it.
      KeepHold();
      if (ready) {
        reply.WriteUInt8(0);
        reply.WriteString(newChangeRef);
      } else {
        reply.WriteUInt8(1);
      }
      SendReply(request, reply);
      return true;
    }
    case QuickMergeRequest::kFinish: {
      LeaveContinueSlot();
      reply.WriteUInt8(m_proxy->Finish());
      // Comes after Finish, so that the hold sees whether the transaction is gone.
      KeepHold();
      SendReply(request, reply);
      return true;
    }
    case QuickMergeRequest::kClose: delete this; return true;
    default: return false;
  }
}

bool CQuickMergeState::Continue() {
  try {
    const bool more = m_proxy->Run();
    KeepHold();
    return more;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0668, exception.GetMessageText());
    // Nothing of a run that broke off is committed: its transaction goes now.
    m_proxy->Abandon();
    // The throw skipped KeepHold, so the hold is ended here.
    m_hold.End();
    NotifyEnd(true);
    return false;
  }
}

// Kind 4 has the out-of-sequence message 14, so the offset changes around it: kind 3 gives 5,
// kinds 5 to 12 are one ahead (12 gives 13), and from 13 on they are two ahead to step over 14 (13
// gives 15, 25 gives 27).
std::optional<std::uint16_t> CQuickMergeState::FailureMessage(SubmitFailureKind kind) {
  const auto k = static_cast<std::uint32_t>(kind);
  if (k == 0) return 2;
  if (k <= 3) return static_cast<std::uint16_t>(k + 2);
  if (k == 4) return 14;
  if (k <= 12) return static_cast<std::uint16_t>(k + 1);
  if (k <= 25) return static_cast<std::uint16_t>(k + 2);
  return std::nullopt;
}

void CQuickMergeState::OnFailure(const TSubmitFailure& failure) {
  const std::optional<std::uint16_t> id = FailureMessage(failure.Kind);
  if (!id) return;
  using K = SubmitFailureKind;
  VCM::CBuffer message;
  switch (failure.Kind) {
    case K::FileExists:
      message.WriteUInt32(failure.Value);
      message.WriteFilePath(failure.Path);
      break;
    case K::FileLocked:
      message.WriteFilePath(failure.Path);
      message.WriteString(failure.LockHolder);
      message.WriteString(failure.LockDetail);
      break;
    case K::OutOfDate:
      message.WriteFilePath(failure.Path);
      message.WriteUInt32(failure.ClientRevision);
      message.WriteUInt32(failure.HeadRevision);
      break;
    case K::IssueActionFailed: message.WriteString(failure.IssueText); break;
    case K::TaskRequired: message.WriteString(failure.TaskText); break;
    case K::NoItems:
    case K::MergeInvalidChange: break;
    // Reached only by kinds up to 25, since higher ones have no message id and returned above.
    default: message.WriteFilePath(failure.Path); break;
  }
  Send(*id, message);
}

void CQuickMergeState::NotifyEnd(bool failed) {
  SendEmpty(failed ? QuickMergeMessage::kEndFailed : QuickMergeMessage::kEndDone);
}

}  // namespace KORVAN::VSO
