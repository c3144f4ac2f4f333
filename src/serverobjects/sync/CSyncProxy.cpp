/*
 * Answers a client's requests about files of one stream and feeds it their content in chunks.
 * OnMessage decodes a request and hands it to Queue or Resolve, which both check the path through
 * ResolvePath before anything enters m_queue. Continue works on the front of that queue: it opens
 * m_data for it, sends one chunk per call and drops the request when the content ends. An open
 * m_data therefore belongs to the first queued request, and DropFirst removes the two together.
 */
#include "serverobjects/sync/CSyncProxy.h"

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CReadStream.h"
#include "vcm/EBaseException.h"
#include "vcm/TIntegration.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {

namespace {

// Options bit of a file revision whose content is that of its first integration entry.
constexpr std::uint32_t kContentByIntegration = 0x10;

}  // namespace

CSyncProxy::CSyncProxy(VSM::CConnectBase* connection, CReposView& view, std::uint32_t streamId)
    : CMsgTarget(connection, VSM::ObjectKind::kSyncProxy), m_view(view), m_streamId(streamId) {
  if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
  VSM::CRepository& repository = view.GetRepository();
  m_folders.Open(repository.GetFolderTable(), 0);
  m_folderRevisions.Open(repository.GetFolderRevTable(), 0);
  m_files.Open(repository.GetFileTable(), 0);
  m_fileRevisions.Open(repository.GetFileRevTable(), 0);
  // A stream that is not found leaves an empty record, and construction goes on.
  if (!repository.FindStream(streamId, m_stream)) m_stream = VDB::TStreamRecord();
  const VSM::CConnection* client = view.GetClientConnection();
  m_compress = client != nullptr && client->ClientVersionAtLeast(2011, 2, 0);
  m_message.WriteUInt32(streamId);
  Send(SyncProxyMessage::kStream, m_message);
}

CSyncProxy::~CSyncProxy() {
  // Withdrawn before the members go, so the connection is not left with a pointer to a destroyed
  // idle target.
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  m_data.reset();
}

void CSyncProxy::OnMessage(VCM::CBuffer& request, VCM::CBuffer& /*reply*/) {
  const std::uint16_t code = request.GetMessageId();
  try {
    switch (code) {
      // No member may be touched after the delete, so the handler returns at once.
      case SyncProxyRequest::kClose: delete this; return;
      case SyncProxyRequest::kQueue:
      case SyncProxyRequest::kResolve: {
        SyncRequest read;
        // The reads follow the wire order, revision before file id, which is not the order of the
        // struct's fields.
        read.Tag = request.ReadUInt32();
        request.ReadFilePath(read.Path);
        read.Revision = request.ReadUInt32();
        read.FileId = request.ReadUInt32();
        if (code == SyncProxyRequest::kQueue)
          Queue(read);
        else
          Resolve(read);
        return;
      }
      case SyncProxyRequest::kNothing: return;
      // Affects only paths resolved from now on: a queued request has passed ResolvePath and is
      // later opened by file id and revision.
      case SyncProxyRequest::kSetChange: m_changeRef = request.ReadUInt32(); return;
      default: m_view.ReportEvent(VSM::Event::E0447, std::to_string(code)); return;
    }
  } catch (const EBaseException& exception) {
    // What the table reads or FollowCopyChain throw also ends here, as an event, and the target
    // stays usable for the next request.
    m_view.ReportEvent(VSM::Event::E0448, exception.GetMessageText());
  }
}

void CSyncProxy::SendTag(std::uint16_t message, std::uint32_t tag) {
  m_message = VCM::CBuffer();
  m_message.WriteUInt32(tag);
  Send(message, m_message);
}

bool CSyncProxy::ResolvePath(const SyncRequest& request, VDB::TFileRevRecord& found) {
  VDB::TFileRecord file;
  bool permitted = false;
  // A result of 0 is answered as unavailable; a missing right comes back separately in permitted,
  // so the client can tell the two cases apart.
  if (m_view.GetFileRevision(m_folders, m_folderRevisions, file, found, request.Path, m_streamId,
                             m_changeRef, CReposView::kReadRight, false, permitted, false) == 0) {
    SendTag(SyncProxyMessage::kUnavailable, request.Tag);
    return false;
  }
  if (!permitted) {
    SendTag(SyncProxyMessage::kNotReadable, request.Tag);
    return false;
  }
  // Only the file the path holds is served: a file id alone names any file of the repository.
  if (file.ID != request.FileId) {
    SendTag(SyncProxyMessage::kUnavailable, request.Tag);
    return false;
  }
  return true;
}

void CSyncProxy::Queue(const SyncRequest& request) {
  VDB::TFileRevRecord found;
  // Only the success of the check matters here. The requested revision is not compared with the
  // one found; OpenFirst looks it up when its turn comes.
  if (ResolvePath(request, found)) m_queue.push_back(request);
}

void CSyncProxy::Resolve(const SyncRequest& request) {
  VDB::TFileRevRecord found;
  if (!ResolvePath(request, found)) return;
  // The path shows a revision held by another stream, so the client is told where the content is
  // instead of being sent it. A copy is first followed to the revision that has the content.
  if (found.StreamID != m_streamId) {
    if ((found.Options & kContentByIntegration) != 0 && !FollowCopyChain(found)) {
      SendTag(SyncProxyMessage::kUnavailable, request.Tag);
      return;
    }
    SendElsewhere(request, found);
    return;
  }
  // File and stream are already set in found, so only the number changes: with the path at
  // revision 7 and a request for 5, the record of revision 5 is read. The options tested below are
  // then those of the requested revision.
  if (request.Revision != found.Revision) {
    found.Revision = request.Revision;
    if (!m_fileRevisions.GetEqual(found)) {
      SendTag(SyncProxyMessage::kUnavailable, request.Tag);
      return;
    }
  }
  if ((found.Options & kContentByIntegration) == 0) {
    m_queue.push_back(request);
    return;
  }
  if (!FollowCopyChain(found)) {
    SendTag(SyncProxyMessage::kUnavailable, request.Tag);
    return;
  }
  SendElsewhere(request, found);
}

bool CSyncProxy::FollowCopyChain(VDB::TFileRevRecord& revision) {
  for (std::uint32_t links = 0; (revision.Options & kContentByIntegration) != 0; ++links) {
    // Tested before a link is followed, so kMaxCopyLinks links are still allowed and a record that
    // is a copy even after them is refused. For a copy of a copy the loop body runs twice.
    if (links == kMaxCopyLinks) return false;
    // A revision without an entry throws EArrayIndexOutOfRange: damaged records.
    const VCM::TIntegration& entry = revision.Integrations[0];
    VDB::TFileRevRecord next;
    next.ID = entry.File;
    next.StreamID = entry.Stream;
    next.Revision = entry.GetBaseRevision();
    if (!m_fileRevisions.GetEqual(next)) return false;
    // The entry may refer into revision, so it must not be used after this assignment. When a
    // lookup fails, revision is left at the last record reached, not at the one passed in.
    revision = next;
  }
  return true;
}

void CSyncProxy::SendElsewhere(const SyncRequest& request, const VDB::TFileRevRecord& holder) {
  m_message = VCM::CBuffer();
  m_message.WriteUInt32(request.Tag);
  m_message.WriteFilePath(request.Path);
  m_message.WriteUInt32(request.Revision);
  m_message.WriteUInt32(request.FileId);
  m_message.WriteUInt32(holder.ID);
  m_message.WriteUInt32(holder.StreamID);
  m_message.WriteUInt32(holder.Revision);
  Send(SyncProxyMessage::kElsewhere, m_message);
}

void CSyncProxy::DropFirst() {
  // The queue must not be empty here. Any reference to its first element is invalid afterwards.
  m_queue.pop_front();
  m_data.reset();
}

void CSyncProxy::EndFirst() {
  m_message = VCM::CBuffer();
  Send(SyncProxyMessage::kContentEnd, m_message);
  DropFirst();
}

CSyncProxy::EOpened CSyncProxy::OpenFirst() {
  // A reference into the queue: on each failure below the tag is sent before DropFirst destroys
  // the request.
  const SyncRequest& first = m_queue.front();
  VSM::CRepository& repository = m_view.GetRepository();
  VDB::TFileRecord file;
  file.ID = first.FileId;
  // A missing file record leaves m_data null, as Continue calls this only without an open stream,
  // so the test below covers both failures.
  if (m_files.GetEqual(file))
    m_data = repository.OpenRevisionStream(file, m_stream, first.Revision, m_fileRevisions);
  if (!m_data) {
    SendTag(SyncProxyMessage::kUnavailable, first.Tag);
    DropFirst();
    return EOpened::kSkipped;
  }
  const VSM::CConnection* client = m_view.GetClientConnection();
  if (client == nullptr ||
      (client->GetClientFlags() & VSM::CConnection::kClientAnswersLatencyProbe) == 0) {
    SendTag(SyncProxyMessage::kContentBegin, first.Tag);
    return EOpened::kOpened;
  }
  // The revision that holds the content: the stream's own, or an inherited revision 1.
  VDB::TFileRevRecord sent;
  sent.ID = file.ID;
  bool known = file.FindStreamHead(m_stream, sent.StreamID, sent.Revision) >= 0;
  // With the head in this stream, the requested number replaces the head's: head 7 and request 5
  // look up revision 5. With the head in another stream, only a request for revision 1 is
  // accepted, and the head's own number is kept.
  if (known && sent.StreamID == m_streamId)
    sent.Revision = first.Revision;
  else if (first.Revision != 1)
    known = false;
  if (!known || !m_fileRevisions.GetEqual(sent)) {
    // The content is already open but not yet announced, so message 4 takes the place of message 1
    // and DropFirst closes the stream.
    SendTag(SyncProxyMessage::kUnavailable, first.Tag);
    DropFirst();
    return EOpened::kEnded;
  }
  m_message = VCM::CBuffer();
  m_message.WriteUInt32(first.Tag);
  m_message.WriteUInt32(sent.ID);
  m_message.WriteUInt32(sent.StreamID);
  m_message.WriteUInt32(sent.Revision);
  m_message.WriteSHA1(sent.RevHash);
  Send(SyncProxyMessage::kContentBegin, m_message);
  return EOpened::kOpened;
}

// Returns false only when nothing is open and the queue is empty. The end of the last request
// still gives true, so one further call finds the queue empty.
bool CSyncProxy::Continue() {
  try {
    // Requests whose content cannot be opened are answered and dropped, and the next one is
    // tried at once.
    while (!m_data) {
      if (m_queue.empty()) return false;
      if (OpenFirst() == EOpened::kEnded) return true;
    }
    // Back to full size each time, because the previous chunk may have set a shorter length.
    std::uint8_t* bytes = m_chunk.Resize(kChunkSize, false);
    // If each read fills the buffer, 40000 bytes go out as 16384, 16384 and 7232, and the fourth
    // read gives 0 and ends the request. Empty content gets no chunk at all.
    const std::uint32_t n = m_data->Read(bytes, kChunkSize);
    if (n == 0) {
      EndFirst();
      return true;
    }
    m_chunk.SetLength(n);
    m_message = VCM::CBuffer();
    m_message.WriteCompressedBytes(m_chunk, m_compress);
    Send(SyncProxyMessage::kChunk, m_message);
    return true;
  } catch (const EBaseException& exception) {
    // One event per proxy: the flag is not cleared again, so later failures are only answered to
    // the client.
    if (!m_readFailureReported) {
      m_view.ReportEvent(VSM::Event::E0573, exception.GetMessageText());
      m_readFailureReported = true;
    }
    // An open stream is closed with message 3, a request without one is answered with message 4.
    // Either way it leaves the queue, so the next call does not run into the same failure again.
    if (m_data) {
      EndFirst();
    } else if (!m_queue.empty()) {
      SendTag(SyncProxyMessage::kUnavailable, m_queue.front().Tag);
      DropFirst();
    }
    return true;
  }
}

}  // namespace KORVAN::VSO
