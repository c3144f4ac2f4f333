/*
 * Streams a stored shelveset to a client piece by piece and deletes shelvesets on request. A start
 * request loads the shelveset and its stream, counts the items the user may read, stops at the
 * first of them and registers the target as the connection's idle target. Continue then does one
 * step per call on the current item, m_item, keeping a half-sent file in m_base and m_content, and
 * after the last item sends the description. The finish and close requests delete the target. A
 * removal uses a transaction and lock proxy of its own, so it needs no start before it.
 */
#include "serverobjects/submit/CUnshelveState.h"

#include <string>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/sync/CChangeItemSyncEnum.h"
#include "serverobjects/view/CReposView.h"
#include "serverobjects/view/ReadRights.h"
#include "streams/CReadStream.h"
#include "vcm/EBaseException.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VSO {

namespace {

// The rename path as the item messages carry it: empty when the item keeps its path.
VCM::CFilePath RenameOf(const VDB::TWSChangeItemRecord& item) {
  return item.RenamePath.IsEqual(item.Path, true) ? VCM::CFilePath() : item.RenamePath;
}

}  // namespace

CUnshelveState::CUnshelveState(VSM::CConnectBase* connection, CReposView& view)
    : CMsgTarget(connection, VSM::ObjectKind::kUnshelveState), m_view(view) {
  // The view may have no client connection; the chunks then go out uncompressed, as they do for
  // clients before 2011.2.
  const VSM::CConnection* client = view.GetClientConnection();
  m_compress = client != nullptr && client->ClientVersionAtLeast(2011, 2, 0);
}

// The connection must forget this target first, or it would keep a pointer to a deleted object.
// The content streams go before the table reads, since the base stream was opened through
// m_fileRevisions.
CUnshelveState::~CUnshelveState() {
  if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
  m_base.reset();
  m_content.reset();
  CloseReads();
}

// False without a client connection, so such a view gets the older message forms.
bool CUnshelveState::ClientAtLeast(std::uint16_t major, std::uint8_t minor) const {
  const VSM::CConnection* client = m_view.GetClientConnection();
  return client != nullptr && client->ClientVersionAtLeast(major, minor, 0);
}

void CUnshelveState::CloseReads() {
  m_items.Close();
  m_folders.Close();
  m_folderRevisions.Close();
  m_fileRevisions.Close();
  m_streams.Close();
  m_lockProxy.reset();
}

// Tells the client once, however often it is called. Once m_failed is set, OnMessage drops every
// request without a reply and Continue does no more steps.
void CUnshelveState::Fail() {
  if (!m_failed) {
    m_message = VCM::CBuffer();
    Send(UnshelveMessage::kFailed, m_message);
  }
  m_failed = true;
}

// Only start and remove are answered through the reply. An exception that gets here, for example
// from reading the request's fields, is reported as E0294 and no reply follows.
void CUnshelveState::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (m_failed) return;
  const std::uint16_t code = request.GetMessageId();
  try {
    switch (code) {
      case UnshelveRequest::kStart: {
        const std::uint32_t id = request.ReadUInt32();
        std::uint32_t count = 0;
        const std::uint8_t status = Start(id, count);
        reply.WriteUInt8(status);
        // The count follows only a successful start; a failed one is answered by the status byte
        // alone.
        if (status == kDone) reply.WriteUInt32(count);
        SendReply(request, reply);
        return;
      }
      // Close drops the target silently, while finish sends kFinished first. Both delete this
      // object, so no member may be touched after either call.
      case UnshelveRequest::kClose: delete this; return;
      case UnshelveRequest::kFinish: Finish(); return;
      case UnshelveRequest::kRemove: {
        const std::uint32_t id = request.ReadUInt32();
        reply.WriteUInt8(Remove(id));
        SendReply(request, reply);
        return;
      }
      default: m_view.ReportEvent(VSM::Event::E0293, std::to_string(code)); return;
    }
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0294, exception.GetMessageText());
  }
}

// Leaves m_item on the first readable item, which is where Continue begins. The stream record has
// to be loaded before the items are looked at, because MayRead checks them against m_stream.
std::uint8_t CUnshelveState::Start(std::uint32_t id, std::uint32_t& count) {
  try {
    // A second start begins afresh.
    if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
    m_base.reset();
    m_content.reset();
    CloseReads();
    m_done = false;

    VSM::CRepository& repository = m_view.GetRepository();
    m_lockProxy = std::make_unique<CLockProxy>(m_view, 0, nullptr);
    m_streams.Open(repository.GetStreamTable(), VDB::CStreamTable::kIndexID);
    m_folders.Open(repository.GetFolderTable(), 0);
    m_folderRevisions.Open(repository.GetFolderRevTable(), 0);
    m_fileRevisions.Open(repository.GetFileRevTable(), 0);

    m_shelveset = VDB::TWSChangeRecord();
    m_shelveset.ID = id;
    if (!m_lockProxy->ReadWSChangeById(m_shelveset, false)) {
      m_view.ReportEvent(VSM::Event::E0298, std::to_string(id));
      Fail();
      return kFailedStatus;
    }
    m_stream = VDB::TStreamRecord();
    m_stream.ID = m_shelveset.StreamID;
    if (!m_streams.GetEqual(m_stream)) {
      m_view.ReportEvent(VSM::Event::E0299);
      Fail();
      return kFailedStatus;
    }
    // A shelveset of a stream out of the user's sight is answered as one that is not there:
    // neither its items nor its description are his to read.
    if (!m_view.HoldsStreamRights(m_stream.ID, 0)) {
      m_view.ReportEvent(VSM::Event::E0298, std::to_string(id));
      Fail();
      return kFailedStatus;
    }
    // Another workspace's shelveset may hold items where the user may not read: those are not
    // there for him (not sent, not counted), and one that holds only such items is answered as
    // one that is not there, as the shelveset lists answer it.
    m_items.Open(repository.GetWSChangeItemTable(), VDB::CWSChangeItemTable::kIndexWSChangeItem);
    m_item = VDB::TWSChangeItemRecord();
    m_item.WSChange = id;
    // Limits the iterator to entries whose first key field, the shelveset id, matches, so GetNext
    // ends with this shelveset's last item.
    m_items.SetKeyFilter(m_item, 1, VDB::KeyFilterMode::Prefix);
    // The items are walked twice: once to count, then again to stand on the first readable one.
    // With five items of which two are unreadable, the count is 3 and the same two are passed over
    // when sending.
    m_count = 0;
    for (bool found = m_items.GetFirst(m_item); found; found = m_items.GetNext(m_item))
      if (MayRead(m_item)) ++m_count;
    // The counting loop has overwritten m_item, so the key is set again before GetFirst.
    m_item = VDB::TWSChangeItemRecord();
    m_item.WSChange = id;
    if (m_count == 0 || !NextReadable(m_items.GetFirst(m_item))) {
      m_view.ReportEvent(VSM::Event::E0298, std::to_string(id));
      Fail();
      return kFailedStatus;
    }
    // Registered only once there is a current item, since Continue relies on m_item being filled.
    if (GetConnection() != nullptr) GetConnection()->SetIdleTarget(this);
    count = m_count;
    return kDone;
  } catch (const EBaseException& exception) {
    // Unlike the refusals above, an exception does not call Fail: the client gets the failed
    // status, and a later start is still accepted.
    m_view.ReportEvent(VSM::Event::E0295, exception.GetMessageText());
    return kFailedStatus;
  }
}

// The target is deleted even when closing the reads or sending the message throws.
void CUnshelveState::Finish() {
  try {
    CloseReads();
    m_message = VCM::CBuffer();
    Send(UnshelveMessage::kFinished, m_message);
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0296, exception.GetMessageText());
  }
  delete this;
}

// Only shelvesets can be removed here; any other stored workspace change is refused. One that
// still has a client is left to MayRemoveWorkspaceChange to decide.
bool CUnshelveState::MayRemove(const VDB::TWSChangeRecord& change, VDB::CTransaction& transaction) {
  if ((change.GetFlags() & VDB::kWSChangeShelveset) == 0) return false;
  // Released shelvesets are left for anyone who sees their stream to take.
  if (change.Client.IsNull())
    return change.StreamID == 0 || !IsHiddenStream(m_view, change.StreamID);
  return MayRemoveWorkspaceChange(m_view, change, transaction);
}

std::uint8_t CUnshelveState::Remove(std::uint32_t id) {
  try {
    VDB::CTransaction transaction(*m_view.GetRepository().GetDatabase(), kTransactionTimeoutMs);
    // Declared after the transaction it points to, so it is destroyed first on every return path.
    CLockProxy proxy(m_view, 0, &transaction);
    VDB::TWSChangeRecord change;
    change.ID = id;
    if (!proxy.ReadWSChangeById(change, true)) {
      m_view.ReportEvent(VSM::Event::E0326, std::to_string(id));
      return kFailedStatus;
    }
    if (!MayRemove(change, transaction)) {
      m_view.ReportEvent(VSM::Event::W0362);
      return kFailedStatus;
    }
    if (!proxy.DeleteWSChangeAndItems(id)) {
      m_view.ReportEvent(VSM::Event::E0326, std::to_string(id));
      return kFailedStatus;
    }
    // The proxy's iterators work within this transaction, so they are closed before it commits.
    proxy.CloseIterators();
    transaction.Commit();
    return kDone;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::E0327, exception.GetMessageText());
    return kFailedStatus;
  }
}

// Does one step and returns true while more remains. For an edit whose base takes two reads and
// whose content takes one, six calls are needed: the kFileEdit header, two chunks, kBaseEnd, one
// chunk, kFileEditEnd. The call that ends the last item also sends kAllSent.
bool CUnshelveState::Continue() {
  if (m_done || m_failed) return false;
  try {
    switch (m_item.Type) {
      case ShelvedItemType::kFileAdd: StepFileAdd(); break;
      case ShelvedItemType::kFileEdit: StepFileEdit(); break;
      case ShelvedItemType::kFileDelete: StepFileDelete(); break;
      case ShelvedItemType::kFolderAdd: SendFolderItem(UnshelveMessage::kFolderAdd); break;
      case ShelvedItemType::kFolderDelete: SendFolderItem(UnshelveMessage::kFolderDelete); break;
      // An item of another type sends nothing and is passed over, though Start has counted it.
      default: break;
    }
    if (m_failed) return false;
    // Open content means the current file is unfinished. This also covers an edit still sending
    // its base, because StepFileEdit opens both streams together. Steps that skip an item must
    // therefore leave m_content empty.
    if (m_content) return true;
    if (NextReadable(m_items.GetNext(m_item))) return true;
    std::string description;
    m_shelveset.Props.GetString(VDB::WSChangeProperty::kDescription, description);
    m_message = VCM::CBuffer();
    m_message.WriteString(description);
    Send(UnshelveMessage::kAllSent, m_message);
    // Keeps further calls from stepping past the end; only a new start clears it.
    m_done = true;
    if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
    return false;
  } catch (const EBaseException& exception) {
    m_view.ReportEvent(VSM::Event::W0376, exception.GetMessageText());
    m_base.reset();
    m_content.reset();
    Fail();
    if (GetConnection() != nullptr) GetConnection()->ClearIdleTarget(this);
    return false;
  }
}

// Sends the next piece, or returns false at the end of the stream without sending anything, which
// leaves the caller to send its end message. An empty file thus gives a header and an end message
// with no chunk between.
bool CUnshelveState::SendChunk(VFH::CReadStream& stream, VCM::CSHA1Hash* hash) {
  std::uint8_t* bytes = m_chunk.Resize(kChunkSize, false);
  const std::uint32_t n = stream.Read(bytes, kChunkSize);
  if (n == 0) return false;
  // Cuts the buffer to what was read, as the last piece is usually shorter than kChunkSize.
  m_chunk.SetLength(n);
  // The hash covers the plain bytes, before any compression for sending.
  if (hash != nullptr) hash->Update(m_chunk.GetData(), n);
  m_message = VCM::CBuffer();
  m_message.WriteCompressedBytes(m_chunk, m_compress);
  Send(UnshelveMessage::kChunk, m_message);
  return true;
}

void CUnshelveState::SendPath(std::uint16_t message) {
  m_message = VCM::CBuffer();
  m_message.WriteFilePath(m_item.Path);
  Send(message, m_message);
}

bool CUnshelveState::MayRead(const VDB::TWSChangeItemRecord& item) {
  return m_view.MayReadWorkspaceItem(m_stream.ID, item);
}

// Takes the result of a read that has already filled m_item, checks that item first and moves on
// only while items are unreadable. False means none is left.
bool CUnshelveState::NextReadable(bool found) {
  for (; found; found = m_items.GetNext(m_item))
    if (MayRead(m_item)) return true;
  return false;
}

// File items pass false and folder items true, telling ReadablePart what the last part of the path
// names.
void CUnshelveState::SendNotReadable(bool pathNamesFolder) {
  // The item's place holds something the user may not read after all (another file than the
  // one the item names, with a list of its own): named by the deepest folder he may read.
  m_message = VCM::CBuffer();
  m_message.WriteFilePath(ReadablePart(m_view, m_stream.ID, m_item.Path, pathNamesFolder));
  Send(UnshelveMessage::kNotReadable, m_message);
}

// The first call opens the content and sends the header, later calls send one chunk each, and the
// call that finds the end sends the hash.
void CUnshelveState::StepFileAdd() {
  if (!m_content) {
    // The shelveset may be another workspace's: its new file is read only by a user who may
    // read the folder it goes into.
    if ((m_view.GetItemRights(m_stream.ID, m_item.Path, 0) & CReposView::kReadRight) == 0) {
      SendNotReadable(false);
      return;
    }
    m_content = m_view.GetRepository().OpenChangeItemStream(nullptr, m_item);
    if (!m_content) {
      // Missing content of a new file ends the whole unshelve, whereas StepFileEdit reports the
      // item and goes on to the next.
      m_view.ReportEvent(VSM::Event::E0297);
      Fail();
      return;
    }
    m_contentHash.Reset();
    m_message = VCM::CBuffer();
    m_message.WriteFilePath(m_item.Path);
    m_message.WriteString(m_item.MIME);
    Send(UnshelveMessage::kFileAdd, m_message);
    return;
  }
  if (SendChunk(*m_content, &m_contentHash)) return;
  m_message = VCM::CBuffer();
  m_message.WriteSHA1(m_contentHash.Finish());
  Send(UnshelveMessage::kFileAddEnd, m_message);
  m_content.reset();
}

// Looks up the file at the item's path in the shelveset's stream. On false the client has already
// been told why, so the caller just returns and Continue moves to the next item.
bool CUnshelveState::FindItemFile(VDB::TFileRecord& file) {
  VDB::TFileRevRecord revision;
  bool permitted = false;
  if (m_view.GetFileRevision(m_folders, m_folderRevisions, file, revision, m_item.Path, m_stream.ID,
                             0, CReposView::kReadRight, true, permitted, false) == 0) {
    SendPath(UnshelveMessage::kNoFile);
    return false;
  }
  if (!permitted) {
    SendNotReadable(false);
    return false;
  }
  return true;
}

// Sends the header, then the whole base revision, then the shelved content. Which streams are open
// tells the phase: none before the header, both during the base, only m_content afterwards.
void CUnshelveState::StepFileEdit() {
  if (!m_base && !m_content) {
    VDB::TFileRecord file;
    if (!FindItemFile(file)) return;
    VSM::CRepository& repository = m_view.GetRepository();
    VCM::CSHA1Hash::Digest baseHash{};
    // Opens the revision the edit was based on, IntegratedRev, and gets its hash for the header.
    m_base = repository.OpenRevisionStream(file, m_stream, m_item.IntegratedRev, m_fileRevisions,
                                           &baseHash);
    if (!m_base) {
      SendPath(UnshelveMessage::kNoBaseContent);
      return;
    }
    m_content = repository.OpenChangeItemStream(nullptr, m_item);
    if (!m_content) {
      // A base left open would make the next edited file skip its header and send this file's base
      // instead.
      m_base.reset();
      SendPath(UnshelveMessage::kNoStoredContent);
      return;
    }
    m_contentHash.Reset();
    m_message = VCM::CBuffer();
    m_message.WriteFilePath(m_item.Path);
    m_message.WriteString(m_item.MIME);
    m_message.WriteUInt32(m_item.IntegratedRev);
    const VCM::CFilePath rename = RenameOf(m_item);
    // Clients before 2006.3 get the rename as a Windows path string, empty when the file keeps its
    // path.
    if (ClientAtLeast(2006, 3))
      m_message.WriteFilePath(rename);
    else
      m_message.WriteString(rename.GetCount() != 0 ? rename.ToWindowsString() : std::string());
    m_message.WriteSHA1(baseHash);
    Send(UnshelveMessage::kFileEdit, m_message);
    return;
  }
  if (m_base) {
    // No hash is computed here, since the header already carried the base's hash.
    if (SendChunk(*m_base, nullptr)) return;
    m_message = VCM::CBuffer();
    Send(UnshelveMessage::kBaseEnd, m_message);
    m_base.reset();
    return;
  }
  if (SendChunk(*m_content, &m_contentHash)) return;
  m_message = VCM::CBuffer();
  m_message.WriteSHA1(m_contentHash.Finish());
  Send(UnshelveMessage::kFileEditEnd, m_message);
  m_content.reset();
}

// Needs a single call, as no content is sent; m_content stays empty and Continue moves on at once.
void CUnshelveState::StepFileDelete() {
  VDB::TFileRecord file;
  if (!FindItemFile(file)) return;
  m_message = VCM::CBuffer();
  m_message.WriteFilePath(m_item.Path);
  m_message.WriteString(m_item.MIME);
  m_message.WriteUInt32(m_item.IntegratedRev);
  // The rename goes out twice: first empty if the path is unchanged, then as stored. For an item
  // that keeps its path, the first is empty and the second is whatever RenamePath holds.
  m_message.WriteFilePath(RenameOf(m_item));
  m_message.WriteFilePath(m_item.RenamePath);
  Send(UnshelveMessage::kFileDelete, m_message);
}

// Serves both folder adds and folder deletes, which differ only in the message code.
void CUnshelveState::SendFolderItem(std::uint16_t message) {
  // A folder item is read as the folder it names: another workspace's shelved folder in a
  // place the user may not read is not his to learn of.
  if ((m_view.GetItemRights(m_stream.ID, m_item.Path, 0, true) & CReposView::kReadRight) == 0) {
    SendNotReadable(true);
    return;
  }
  m_message = VCM::CBuffer();
  m_message.WriteUInt32(m_item.File);
  m_message.WriteUInt32(m_item.Folder);
  m_message.WriteFilePath(m_item.Path);
  Send(message, m_message);
}

}  // namespace KORVAN::VSO
