/*
 * Runs one annotation for a client in small portions, so that a long history does not occupy the
 * connection in one go. OnMessage decodes the request and Start checks the read right, prepares
 * engine and helper and takes the connection's idle slot. Continue then first collects all
 * results, and only afterwards sends them through SendNext. EndWalk is the common way out: it
 * frees the slot, drops the results and either writes or discards the computed blocks.
 */
#include "serverobjects/annotate/CAnnotateState.h"

#include <algorithm>

#include "repository/CRepository.h"
#include "server/CConnectBase.h"
#include "server/EventRows.h"
#include "serverobjects/annotate/CRevLCSHelper.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO {

CAnnotateState::CAnnotateState(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kAnnotateState), m_view(view) {}

// Leaves the idle slot so that the connection keeps no pointer to a destroyed target. Blocks not
// yet written are lost with the helper.
CAnnotateState::~CAnnotateState() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
}

void CAnnotateState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& /*reply*/) {
  try {
    if (request.GetMessageId() != AnnotateRequest::kStart) {
      m_view.ReportEvent(VSM::Event::E0301);
      return;
    }
    // All fields are read before Start is called, so an exception while reading leaves an open
    // walk untouched.
    const std::uint32_t fileId = request.ReadUInt32();
    const std::uint32_t streamId = request.ReadUInt32();
    const std::uint32_t revision = request.ReadUInt32();
    const bool followOrigins = request.ReadBool();
    const bool ignoreWhitespace = request.ReadBool();
    const bool ignoreCase = request.ReadBool();
    Start(fileId, streamId, revision, followOrigins, ignoreWhitespace, ignoreCase);
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0302, exception.GetMessageText());
  }
}

void CAnnotateState::Start(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                           bool followOrigins, bool ignoreWhitespace, bool ignoreCase) {
  // Each block list computed so far is a complete comparison of two revisions, so it is worth
  // storing even though the walk was cut short.
  if (m_helper) EndWalk(true);
  m_phase = EPhase::kIdle;
  m_fileId = fileId;
  // The remembered streams hold for one file and one walk; MayReadIn also needs m_fileId, so both
  // are set before the check.
  m_readableStreams.clear();
  if (!MayReadIn(streamId)) {
    m_message = VCM::CBuffer();
    Send(AnnotateMessage::kFailed, m_message);
    return;
  }
  m_engine.Start(fileId, streamId, revision, followOrigins, ignoreWhitespace, ignoreCase);
  m_helper = std::make_unique<VSM::CRevLCSHelper>(m_view.GetRepository(), true);
  m_phase = EPhase::kWalking;
  // The slot is taken last, because Continue uses m_helper without a test while walking.
  if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
}

void CAnnotateState::EndWalk(bool commit) {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  // Taken out first: a write that throws still leaves the target without a walk.
  std::unique_ptr<VSM::CRevLCSHelper> helper = std::move(m_helper);
  m_results.RemoveAll();
  m_resultIndex = 0;
  m_blockIndex = 0;
  if (commit && helper) helper->WriteStored(kTransactionTimeoutMs);
}

bool CAnnotateState::MayReadIn(std::uint32_t streamId) {
  if (std::find(m_readableStreams.begin(), m_readableStreams.end(), streamId) !=
      m_readableStreams.end())
    return true;
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TFileRecord file;
  file.ID = m_fileId;
  VDB::TStreamRecord stream;
  const bool exists = VDB::CIterator(repository.GetFileTable(), 0).GetEqual(file) &&
                      file.ID == m_fileId && repository.FindStream(streamId, stream);
  // A refusal is not remembered; it needs no entry, since the first one ends the walk.
  if (exists && !m_view.MayReadFile(file, stream)) return false;
  m_readableStreams.push_back(streamId);
  return true;
}

// Checks the results from index `from` on. If result 2 is the first unreadable one, it and all
// later ones go, and result 1 loses its blocks, which describe lines shared with the hidden
// revision. With i = 0, possible when the engine moved to an origin at once, no result remains and
// the client gets just the completion message.
bool CAnnotateState::KeepReadableResults(std::int32_t from) {
  for (std::int32_t i = from; i < m_results.GetCount(); ++i) {
    if (MayReadIn(m_results[i].StreamID)) continue;
    while (m_results.GetCount() > i) m_results.RemoveAt(m_results.GetCount() - 1);
    if (i > 0) m_results[i - 1].Blocks.RemoveAll();
    return false;
  }
  return true;
}

bool CAnnotateState::FitBlockToWire(const VCM::TLCSBlock& block, VCM::TLCSBlock& sent) {
  const auto start1 = static_cast<std::uint32_t>(block.Start1);
  const auto start2 = static_cast<std::uint32_t>(block.Start2);
  const auto count = static_cast<std::uint32_t>(block.Count);
  // This test must precede the subtractions below, which would wrap around for a larger start.
  // Negative starts become huge values by the cast and are refused here too.
  if (start1 > kWireLimit || start2 > kWireLimit) return false;
  // For starts 65530 and 65000 with count 100, the minimum of 100, 5 and 535 gives 5 lines.
  const std::uint32_t fitting = std::min({count, kWireLimit - start1, kWireLimit - start2});
  // A block cut down to nothing says nothing; an empty one (the ends of the list) still goes.
  if (fitting == 0 && count != 0) return false;
  sent = {block.Start1, block.Start2, static_cast<std::int32_t>(fitting)};
  return true;
}

bool CAnnotateState::SendNext() {
  if (m_resultIndex >= m_results.GetCount()) return false;
  const VWA::TRevisionLCS& result = m_results[m_resultIndex];
  // Index 0 marks a revision not yet opened. This call sends the header and goes on to the first
  // block or the end, so a revision with two sendable blocks takes three calls: header and block,
  // block, end.
  if (m_blockIndex == 0) {
    m_message = VCM::CBuffer();
    m_message.WriteUInt32(result.StreamID);
    m_message.WriteUInt32(result.Revision);
    m_message.WriteUInt32(result.ChangeRef);
    Send(AnnotateMessage::kRevision, m_message);
  }
  VCM::TLCSBlock sent;
  while (m_blockIndex < result.Blocks.GetCount() &&
         !FitBlockToWire(result.Blocks[m_blockIndex], sent))
    ++m_blockIndex;
  m_message = VCM::CBuffer();
  if (m_blockIndex < result.Blocks.GetCount()) {
    m_message.WriteUInt16(static_cast<std::uint16_t>(sent.Start1));
    m_message.WriteUInt16(static_cast<std::uint16_t>(sent.Start2));
    m_message.WriteUInt16(static_cast<std::uint16_t>(sent.Count));
    Send(AnnotateMessage::kBlock, m_message);
    ++m_blockIndex;
    return true;
  }
  Send(AnnotateMessage::kRevisionEnd, m_message);
  ++m_resultIndex;
  m_blockIndex = 0;
  return true;
}

bool CAnnotateState::Continue() {
  try {
    switch (m_phase) {
      case EPhase::kWalking: {
        const std::int32_t known = m_results.GetCount();
        const bool more = m_engine.Step(*m_helper, m_results);
        // The rights check stands first in the condition so that it also runs on the result of the
        // last step, when `more` is false.
        if (!KeepReadableResults(known) || !more) m_phase = EPhase::kSending;
        return true;
      }
      case EPhase::kSending:
        if (!SendNext()) {
          m_message = VCM::CBuffer();
          Send(AnnotateMessage::kComplete, m_message);
          m_phase = EPhase::kIdle;
        }
        return true;
      case EPhase::kIdle: EndWalk(true); return false;
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0359, exception.GetMessageText());
    m_phase = EPhase::kIdle;
    // Passing false keeps the cleanup away from the database, so it cannot fail there a second
    // time.
    EndWalk(false);
    m_message = VCM::CBuffer();
    Send(AnnotateMessage::kFailed, m_message);
  }
  return false;
}

}  // namespace KORVAN::VSO
