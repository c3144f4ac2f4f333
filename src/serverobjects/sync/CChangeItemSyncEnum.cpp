// CChangeItemSyncEnum: construction, the request dispatcher, and the sync itself: begin, change
// and item actions, shelving, shelved file data and the finalise.

#include "serverobjects/sync/CChangeItemSyncEnum.h"

#include <utility>

#include "platform/PrivateFiles.h"
#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "server/PolicyTable.h"
#include "serverobjects/locks/CLockProxy.h"
#include "serverobjects/sync/CSyncJournal.h"
#include "serverobjects/sync/Messages.h"
#include "serverobjects/sync/SyncWire.h"
#include "serverobjects/view/CReposView.h"
#include "streams/CWriteStream.h"
#include "tdb/EDatabaseError.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CDatabase.h"
#include "vdb/CTransaction.h"
#include "vdb/CTransactionPeer.h"
#include "vdb/DatabaseExceptions.h"

namespace KORVAN::VSO {

namespace {

// Client versions that change the protocol.
constexpr std::uint16_t kBaseRevisionMajor = 2006;  // 2006.2.1: base revisions, message 10
constexpr std::uint8_t kBaseRevisionMinor = 2;
constexpr std::uint8_t kBaseRevisionBuild = 1;
constexpr std::uint16_t kIdentitiesMajor = 2007;  // 2007.3.0: lock generations, notices' ids
constexpr std::uint8_t kIdentitiesMinor = 3;
constexpr std::uint16_t kExclusiveMajor = 2011;  // 2011.1.0: the exclusive flag of request 13
constexpr std::uint8_t kExclusiveMinor = 1;
constexpr std::uint16_t kShelvesetIdMajor = 2010;  // 2010.1.4: request 9 answers the id
constexpr std::uint8_t kShelvesetIdMinor = 1;
constexpr std::uint8_t kShelvesetIdBuild = 4;

// Policy 15 "Changeset Administration": the user may act on every workspace's changes.

// Change actions of request 1.
constexpr std::uint8_t kChangeAdd = 0;
constexpr std::uint8_t kChangeUpdate = 1;
constexpr std::uint8_t kChangeRemove = 2;

// Item actions of request 2.
constexpr std::uint8_t kItemAdd = 0;
constexpr std::uint8_t kItemUpdate = 1;
constexpr std::uint8_t kItemUndo = 2;

// LockFlags bits an existing item keeps when a report updates it.
constexpr std::uint32_t kKeptItemFlags = VDB::kItemKeepLock | VDB::kItemShelved | VDB::kItemCurrent;

}  // namespace

using Sync::ReadIdentity;

CChangeItemSyncEnum::CChangeItemSyncEnum(CReposView& view)
    : CMsgTarget(view.GetClientConnection(), VSM::ObjectKind::kChangeItemSyncEnum),
      m_view(view) {}

CChangeItemSyncEnum::~CChangeItemSyncEnum() {
  // The proxy and the iterator may work in a transaction: they go first. A data stream left
  // open is dropped unfinished (outside a sync it writes without a transaction).
  m_lockProxy.reset();
  m_files.Close();
  m_data.reset();
  m_transaction.reset();
  m_journal.reset();
}

VSM::CConnection* CChangeItemSyncEnum::GetClient() const { return m_view.GetClientConnection(); }

bool CChangeItemSyncEnum::ClientAtLeast(std::uint16_t major, std::uint8_t minor,
                                        std::uint8_t build) const {
  const VSM::CConnection* client = GetClient();
  return client != nullptr && client->ClientVersionAtLeast(major, minor, build);
}

bool CChangeItemSyncEnum::MayActFor(const VCM::TIdentity& client) {
  if (client.IsNull()) return true;
  const VSM::CConnection* connection = GetClient();
  if (connection != nullptr && connection->GetClientIdentity() == client) return true;
  return m_view.HasPolicy(VSM::Policy::kChangesetAdministration, 0);
}

void CChangeItemSyncEnum::Fail(VSM::TEventRow row, const std::string& text) {
  m_ready = false;
  m_view.ReportEvent(row, text);
}

// ---- dispatcher ------------------------------------------------------------------------------

void CChangeItemSyncEnum::OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const std::uint16_t code = request.GetMessageId();
  try {
    Dispatch(code, request, reply);
  } catch (const EBaseException& exception) {
    // A request that could not be read: the operations catch their own failures.
    m_view.ReportEvent(VSM::Event::E0358, exception.GetMessageText());
    using namespace ChangeItemSyncRequest;
    switch (code) {
      case kBeginSyncShortWait:
      case kFinaliseSync:
      case kDeleteCurrentChangeset:
      case kDeleteShelveset:
      case kRemoveShelvesetOwnership:
      case kResetServerLocks:
        reply.WriteUInt8(ChangeItemSyncStatus::kFailed);
        SendReply(request, reply);
        break;
      case kUpdateShelveset:
        reply.WriteUInt8(ChangeItemSyncStatus::kFailed);
        if (ClientAtLeast(kShelvesetIdMajor, kShelvesetIdMinor, kShelvesetIdBuild))
          reply.WriteUInt32(0);
        SendReply(request, reply);
        break;
      default: break;
    }
  }
}

void CChangeItemSyncEnum::Dispatch(std::uint16_t code, VCM::CBuffer& request, VCM::CBuffer& reply) {
  using namespace ChangeItemSyncRequest;
  // Answers a request that has a status reply.
  auto answer = [&](std::uint8_t status) {
    reply.WriteUInt8(status);
    SendReply(request, reply);
  };
  switch (code) {
    case kBeginSync:
    case kBeginSyncShortWait: {
      const std::uint32_t stream = request.ReadUInt32();
      const VCM::TIdentity client = ReadIdentity(request);
      const VCM::TIdentity workspace = ReadIdentity(request);
      VCM::CFilePath path;
      request.ReadFilePath(path);
      bool exclusive = false;
      if (code == kBeginSyncShortWait && ClientAtLeast(kExclusiveMajor, kExclusiveMinor, 0) &&
          request.GetReadPosition() < request.GetLength())
        exclusive = request.ReadBool();
      std::uint8_t status = ChangeItemSyncStatus::kFailed;
      // A workspace of a stream has both identities: the workspace changes without them are
      // those released from their workspace, nobody's to sync.
      if (!MayActFor(client) || (stream != 0 && (client.IsNull() || workspace.IsNull()))) {
        // Another workspace's changes are not this session's to rewrite: the reports that
        // follow are ignored and the finalise abandons whatever is open.
        m_ready = false;
        m_view.ReportEvent(VSM::Event::E0358, SyncMessages::kNotOwnClient);
      } else {
        m_stream = VDB::TStreamRecord();
        m_stream.ID = stream;
        m_client = client;
        m_workspace = workspace;
        status = BeginSync(code == kBeginSync, exclusive);
      }
      if (code == kBeginSyncShortWait) answer(status);
      return;
    }
    case kFinaliseSync: answer(FinaliseSync()); return;
    case kChangeAction: {
      const std::string name = request.ReadString();
      const std::string description = request.ReadString();
      const std::uint8_t action = request.ReadUInt8();
      // Whether the change exists may rest on the sync's own earlier reports: it is looked at
      // when they are applied.
      if (m_ready && !KeepReport(request, VSM::Event::E0516, {}))
        AddChangeAction(name, description, action);
      return;
    }
    case kItemAction: {
      VDB::TWSChangeItemRecord item;
      const std::string name = request.ReadString();
      item.Item = request.ReadUInt32();
      const std::uint8_t action = request.ReadUInt8();
      item.Type = request.ReadUInt16();
      item.LockFlags = request.ReadUInt32();
      item.File = request.ReadUInt32();
      item.Folder = request.ReadUInt32();
      request.ReadFilePath(item.Path);
      request.ReadFilePath(item.RenamePath);
      item.MIME = request.ReadString();
      if (ClientAtLeast(kBaseRevisionMajor, kBaseRevisionMinor, kBaseRevisionBuild))
        item.LatestIntegratedRev = request.ReadUInt32();
      item.Stream = m_stream.ID;
      const auto apply = [&] { AddItemAction(name, item, action); };
      if (m_ready && !KeepReport(request, VSM::Event::E0517, apply)) apply();
      return;
    }
    case kShelveItem: {
      const std::string name = request.ReadString();
      const std::uint32_t item = request.ReadUInt32();
      if (m_ready && !KeepReport(request, VSM::Event::E0518, {})) ShelveItem(name, item);
      return;
    }
    case kBeginFileData: {
      const std::uint32_t base = request.ReadUInt32();
      const bool forward = request.ReadUInt8() != 0;
      const std::string name = request.ReadString();
      const std::uint32_t item = request.ReadUInt32();
      if (m_ready && !KeepReport(request, VSM::Event::E0519, {}))
        BeginFileData(base, forward, name, item);
      return;
    }
    case kFileData: {
      VCM::CByteBuffer bytes;
      request.ReadCompressedBytes(bytes);
      if (m_ready && !KeepReport(request, VSM::Event::E0520, {})) WriteFileData(bytes);
      return;
    }
    case kEndFileData:
      if (m_ready && !KeepReport(request, VSM::Event::E0521, {})) EndFileData();
      return;
    case kDownloadLocks: {
      TLockRequest locks;
      locks.Stream = request.ReadUInt32();
      locks.Workspace = ReadIdentity(request);
      locks.LastAction = request.ReadUInt32();
      locks.LastIdentity = request.ReadUInt32();
      locks.MaxEntries = request.ReadUInt32();
      if (ClientAtLeast(kIdentitiesMajor, kIdentitiesMinor, 0))
        locks.Generation = request.ReadUInt32();
      if (request.GetReadPosition() < request.GetLength()) locks.FullReload = request.ReadBool();
      DownloadServerLocks(locks);
      return;
    }
    case kDeleteCurrentChangeset:
    case kDeleteShelveset:
    case kRemoveShelvesetOwnership: {
      const std::uint32_t id = request.ReadUInt32();
      std::uint8_t status = ChangeItemSyncStatus::kFailed;
      if (m_ready && code == kDeleteCurrentChangeset) status = DeleteCurrentChangeset(id);
      if (m_ready && code == kDeleteShelveset) status = DeleteShelveset(id);
      if (m_ready && code == kRemoveShelvesetOwnership) status = RemoveShelvesetOwnership(id);
      answer(status);
      return;
    }
    case kUpdateShelveset: {
      const std::string name = request.ReadString();
      const bool release = request.ReadUInt8() != 0;
      std::uint32_t id = 0;
      std::uint8_t status = ChangeItemSyncStatus::kFailed;
      if (!m_ready) {
      } else if (!IsSyncOpen()) {
        status = UpdateShelveset(name, release, id);
      } else if (!m_refused) {
        // The shelveset may be one the open sync's reports make: they are applied first, and
        // its answer names a workspace change that is stored. A sync already refused stores
        // nothing, this update included.
        if (!CommitReports([&] { status = UpdateShelveset(name, release, id); })) {
          status = ChangeItemSyncStatus::kFailed;
          id = 0;
        }
      }
      reply.WriteUInt8(status);
      if (ClientAtLeast(kShelvesetIdMajor, kShelvesetIdMinor, kShelvesetIdBuild))
        reply.WriteUInt32(id);
      SendReply(request, reply);
      return;
    }
    case kWorkspaceNotices: {
      const std::uint32_t stream = request.ReadUInt32();
      const std::uint32_t lastChange = request.ReadUInt32();
      VCM::TIdentity client;
      VCM::TIdentity workspace;
      if (ClientAtLeast(kIdentitiesMajor, kIdentitiesMinor, 0)) {
        client = ReadIdentity(request);
        workspace = ReadIdentity(request);
      }
      // Another client's review notices are not this session's to read; the stream's
      // changed files are anyone's.
      const bool mine = MayActFor(client);
      if (!mine) m_view.ReportEvent(VSM::Event::E0358, SyncMessages::kNotOwnClient);
      SendWorkspaceNotices(stream, lastChange, client, workspace, mine);
      return;
    }
    case kResetServerLocks: answer(ResetServerLocks()); return;
    case kDeleteFinishedReviews: {
      const std::uint32_t stream = request.ReadUInt32();
      const VCM::TIdentity client = ReadIdentity(request);
      const VCM::TIdentity workspace = ReadIdentity(request);
      if (!MayActFor(client)) {
        m_view.ReportEvent(VSM::Event::E0358, SyncMessages::kNotOwnClient);
        return;
      }
      DeleteFinishedReviews(stream, client, workspace);
      return;
    }
    default:
      // Codes the target does not know are ignored.
      return;
  }
}

// ---- begin and finalise ----------------------------------------------------------------------

std::uint8_t CChangeItemSyncEnum::BeginSync(bool longWait, bool exclusive) {
  m_files.Close();
  m_lockProxy.reset();
  // Whatever the previous sync kept and did not finalise is dropped.
  m_journal.reset();
  m_change = VDB::TWSChangeRecord();
  // A workspace of a stream out of the user's sight keeps nothing on the server: its reports
  // are ignored until a begin that may.
  if (m_stream.ID != 0 && !m_view.HoldsStreamRights(m_stream.ID, 0)) {
    m_ready = false;
    return ChangeItemSyncStatus::kFailed;
  }
  try {
    VDB::CDatabase& database = *m_view.GetRepository().GetDatabase();
    if (!longWait && database.IsBackupActive()) return ChangeItemSyncStatus::kBusy;
    const std::uint32_t wait = longWait ? kLongWaitMs : kShortWaitMs;
    {
      // The transaction the finalise will need, tried now so that a busy repository is told
      // at once, and let go before the answer.
      VDB::CTransaction trial(database, wait);
      if (exclusive && !trial.GetPeer()->SetExclusive(true, wait))
        return ChangeItemSyncStatus::kBusy;
      trial.Abort();
    }
    m_journal = CSyncJournal::Create(JournalFolder());
    if (m_journal == nullptr) {
      Fail(VSM::Event::E0349, SyncMessages::kNoJournal);
      return ChangeItemSyncStatus::kFailed;
    }
    m_wait = wait;
    m_exclusive = exclusive;
    m_view.GetRepository().FindStream(m_stream.ID, m_stream);
    // The checks of the reports read what is stored.
    m_files.Open(m_view.GetRepository().GetFileTable(), VDB::CFileTable::kIndexID);
    m_ready = true;
    m_refused = false;
    return ChangeItemSyncStatus::kDone;
  } catch (const TDB::ELockTimeout&) {
    return ChangeItemSyncStatus::kBusy;
  } catch (const VDB::ETimoutError&) {
    return ChangeItemSyncStatus::kBusy;
  } catch (const EBaseException& exception) {
    m_journal.reset();
    Fail(VSM::Event::E0349, exception.GetMessageText());
    return ChangeItemSyncStatus::kFailed;
  }
}

std::uint8_t CChangeItemSyncEnum::FinaliseSync() {
  std::uint8_t status = ChangeItemSyncStatus::kFailed;
  if (IsSyncOpen() && m_ready && !m_refused && CommitReports({}))
    status = ChangeItemSyncStatus::kDone;
  m_change = VDB::TWSChangeRecord();
  m_lockProxy.reset();
  m_files.Close();
  m_journal.reset();
  return status;
}

bool CChangeItemSyncEnum::KeepReport(const VCM::CBuffer& request, VSM::TEventRow failedRow,
                                     const std::function<void()>& check) {
  if (!IsSyncOpen() || m_applying) return false;
  if (check) {
    struct TChecking {
      bool& Flag;
      explicit TChecking(bool& flag) : Flag(flag) { Flag = true; }
      ~TChecking() { Flag = false; }
    } checking(m_checking);
    check();
  }
  // A refused sync commits nothing: what follows is still checked, for its notices.
  if (!m_ready || m_refused) return true;
  try {
    m_journal->Append(request);
  } catch (const EBaseException& exception) {
    Fail(failedRow, exception.GetMessageText());
  }
  return true;
}

bool CChangeItemSyncEnum::CommitReports(const std::function<void()>& more) {
  // The checks' proxy, iterator and cached workspace change read outside the transaction.
  m_change = VDB::TWSChangeRecord();
  m_lockProxy.reset();
  m_files.Close();
  bool committed = false;
  try {
    VSM::CRepository& repository = m_view.GetRepository();
    m_transaction = std::make_unique<VDB::CTransaction>(*repository.GetDatabase(), m_wait);
    if (m_exclusive && !m_transaction->GetPeer()->SetExclusive(true, m_wait)) {
      m_ready = false;
    } else {
      m_lockProxy = std::make_unique<CLockProxy>(m_view, m_stream.ID, m_transaction.get(), 0);
      // Before the first write, in every sync alike (see CLockProxy).
      m_lockProxy->TakeLockTakersTurn();
      m_files.Open(repository.GetFileTable(), VDB::CFileTable::kIndexID, m_transaction.get());
      m_applying = true;
      m_journal->Replay([this](VCM::CBuffer& request) {
        VCM::CBuffer reply;
        Dispatch(request.GetMessageId(), request, reply);
      });
      if (more) more();
      m_applying = false;
      // Data that never saw its end request is not a whole file.
      if (m_data != nullptr) {
        std::unique_ptr<VFH::CWriteStream> open = std::move(m_data);
        open->Abort();
      }
      m_change = VDB::TWSChangeRecord();
      m_lockProxy.reset();
      m_files.Close();
      if (m_ready && !m_refused) {
        m_transaction->Commit();
        committed = true;
      }
    }
  } catch (const TDB::ELockTimeout&) {
    // As busy as a begin finds it: the sync is abandoned, and the client begins it again.
    m_ready = false;
  } catch (const VDB::ETimoutError&) {
    m_ready = false;
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0522, exception.GetMessageText());
  }
  // Whatever was not committed is rolled back with the transaction.
  m_applying = false;
  m_change = VDB::TWSChangeRecord();
  m_lockProxy.reset();
  m_files.Close();
  m_data.reset();
  m_transaction.reset();
  try {
    if (m_journal != nullptr) m_journal->Clear();
  } catch (const EBaseException& exception) {
    // The sync cannot go on without its journal.
    Fail(VSM::Event::E0522, exception.GetMessageText());
    m_journal.reset();
  }
  if (IsSyncOpen()) m_files.Open(m_view.GetRepository().GetFileTable(), VDB::CFileTable::kIndexID);
  return committed;
}

std::string CChangeItemSyncEnum::JournalFolder() const {
  // The data path ends with its separator.
  const std::string data = m_view.GetApplication().GetDataPath();
  if (data.empty()) return {};
  const std::string folder = data + "sync-temp";
  return Platform::EnsurePrivateDirectory(folder) ? folder : std::string();
}

// ---- workspace changes and items -------------------------------------------------------------

CLockProxy& CChangeItemSyncEnum::EnsureLockProxy() {
  if (m_lockProxy == nullptr)
    m_lockProxy = std::make_unique<CLockProxy>(m_view, IsSyncOpen() ? m_stream.ID : 0, nullptr, 0);
  return *m_lockProxy;
}

void CChangeItemSyncEnum::AttachLockProxy(std::uint32_t stream, VDB::CTransaction* transaction) {
  m_lockProxy.reset();
  m_lockProxy = std::make_unique<CLockProxy>(m_view, stream, transaction, 0);
}

bool CChangeItemSyncEnum::FindOwnWSChange(const std::string& name, VDB::TWSChangeRecord& change,
                                          bool forUpdate) {
  change = VDB::TWSChangeRecord();
  change.StreamID = m_stream.ID;
  change.Client = m_client;
  change.Workspace = m_workspace;
  change.Change = name;
  return EnsureLockProxy().FindWSChange(change, forUpdate);
}

std::vector<VDB::TWSChangeItemRecord> CChangeItemSyncEnum::ReadItems(std::uint32_t wsChange) {
  VDB::CTransaction* transaction = EnsureLockProxy().GetTransaction();
  std::vector<VDB::TWSChangeItemRecord> items;
  VDB::CIterator iterator(m_view.GetRepository().GetWSChangeItemTable(),
                          VDB::CWSChangeItemTable::kIndexWSChangeItem, transaction);
  VDB::TWSChangeItemRecord item;
  item.WSChange = wsChange;
  iterator.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = iterator.GetFirst(item); more; more = iterator.GetNext(item))
    items.push_back(item);
  return items;
}

void CChangeItemSyncEnum::AddChangeAction(const std::string& name, const std::string& description,
                                          std::uint8_t action) {
  try {
    CLockProxy& proxy = EnsureLockProxy();
    m_change = VDB::TWSChangeRecord();
    const bool found = FindOwnWSChange(name, m_change, true);
    if (found) {
      const std::uint32_t flags = m_change.GetFlags();
      if (action == kChangeAdd || action == kChangeUpdate) {
        m_change.SetFlags(flags | VDB::kWSChangeCurrent);
        m_change.Description = description;
        proxy.UpdateWSChange(m_change, true);
      } else if (action == kChangeRemove) {
        ReleaseChangeItems(m_change);
        if ((flags & VDB::kWSChangeShelveset) != 0) {
          m_change.SetFlags(flags & ~VDB::kWSChangeCurrent);
          proxy.UpdateWSChange(m_change, true);
        } else {
          proxy.DeleteWSChange(m_change);
        }
      } else {
        VCM::CBuffer notice;
        notice.WriteString(name);
        Send(ChangeItemSyncMessage::kChangeRefused, notice);
        m_refused = true;
      }
    } else if (action <= kChangeUpdate) {
      m_change.Description = description;
      m_change.SetFlags(VDB::kWSChangeCurrent);
      AddWSChange(m_change);
    }
  } catch (const EBaseException& exception) {
    m_change = VDB::TWSChangeRecord();
    Fail(VSM::Event::E0516, exception.GetMessageText());
  }
}

void CChangeItemSyncEnum::ReleaseChangeItems(const VDB::TWSChangeRecord& change) {
  VDB::TWSChangeRecord owner = change;
  for (VDB::TWSChangeItemRecord item : ReadItems(change.ID)) {
    if (!ReadItemForUpdate(item)) continue;
    if ((item.LockFlags & VDB::kItemShelved) != 0) {
      item.LockFlags &= ~VDB::kItemCurrent;
      ApplyItemAction(owner, item, ItemAction::kUpdate, true);
    } else {
      ApplyItemAction(owner, item, ItemAction::kDelete, true);
    }
  }
}

bool CChangeItemSyncEnum::FindOwnItem(const std::string& name, std::uint32_t number,
                                      VDB::TWSChangeRecord& change,
                                      VDB::TWSChangeItemRecord& item) {
  if (!FindOwnWSChange(name, change, false)) return false;
  item = VDB::TWSChangeItemRecord();
  item.WSChange = change.ID;
  item.Item = number;
  return ReadItemForUpdate(item);
}

bool CChangeItemSyncEnum::ReadItemForUpdate(VDB::TWSChangeItemRecord& item) {
  VDB::CTransaction* transaction = EnsureLockProxy().GetTransaction();
  VDB::CIterator items(m_view.GetRepository().GetWSChangeItemTable(),
                       VDB::CWSChangeItemTable::kIndexWSChangeItem, transaction);
  return items.GetEqual(item, transaction != nullptr);
}

void CChangeItemSyncEnum::ApplyItemAction(VDB::TWSChangeRecord& change,
                                          VDB::TWSChangeItemRecord& item, std::uint16_t action,
                                          bool log) {
  if (m_checking) return;
  EnsureLockProxy().ApplyItemAction(change, item, action, log, false);
}

void CChangeItemSyncEnum::AddWSChange(VDB::TWSChangeRecord& change) {
  // A new workspace change has no items yet, so there is nothing to mirror: its mirrors are
  // made with the first item that lies in a shared folder.
  if (m_checking) return;
  CLockProxy& proxy = EnsureLockProxy();
  VDB::CIterator changes(m_view.GetRepository().GetWSChangeTable(), VDB::CWSChangeTable::kIndexID,
                         proxy.GetTransaction());
  changes.Add(change);
}

void CChangeItemSyncEnum::SelectWSChange(const std::string& name) {
  if (m_change.ID != 0 && m_change.StreamID == m_stream.ID && m_change.Client == m_client &&
      m_change.Workspace == m_workspace && m_change.Change == name)
    return;
  if (!FindOwnWSChange(name, m_change, false)) {
    m_change.SetFlags(VDB::kWSChangeCurrent);
    AddWSChange(m_change);
  }
}

bool CChangeItemSyncEnum::IsOutOfDate(const VDB::TWSChangeItemRecord& reported) {
  if (reported.LatestIntegratedRev == 0 || !m_files.IsOpen()) return false;
  m_file = VDB::TFileRecord();
  m_file.ID = reported.File;
  if (!m_files.GetEqual(m_file)) return false;
  std::uint32_t headStream = 0;
  std::uint32_t headRevision = 0;
  if (m_file.FindStreamHead(m_stream, headStream, headRevision) < 0) return false;
  return headStream == m_stream.ID && reported.LatestIntegratedRev < headRevision;
}

void CChangeItemSyncEnum::SendItemNotice(std::uint16_t message, const std::string& name,
                                         const VDB::TWSChangeItemRecord& item) {
  VCM::CBuffer notice;
  notice.WriteString(name);
  notice.WriteUInt32(item.Item);
  notice.WriteUInt32(item.File);
  notice.WriteFilePath(item.Path);
  Send(message, notice);
  m_refused = true;
}

void CChangeItemSyncEnum::SendOutOfDate(const std::string& name,
                                        const VDB::TWSChangeItemRecord& item, bool lock) {
  if (m_applying && !lock) return;
  if (lock && m_ready) m_refused = true;
  // Clients before base revisions were reported cannot read the notice.
  if (!ClientAtLeast(kBaseRevisionMajor, kBaseRevisionMinor, kBaseRevisionBuild)) {
    m_refused = true;
    return;
  }
  VCM::CBuffer notice;
  notice.WriteString(name);
  notice.WriteUInt32(item.Item);
  notice.WriteUInt32(item.File);
  notice.WriteFilePath(item.Path);
  notice.WriteUInt8(lock ? 1 : 0);
  Send(ChangeItemSyncMessage::kOutOfDate, notice);
}

void CChangeItemSyncEnum::AddItemAction(const std::string& name,
                                        const VDB::TWSChangeItemRecord& reported,
                                        std::uint8_t action) {
  try {
    // An item added or changed names a file (or the place of one to come) and may lock it
    // against everybody else: it must be in the user's sight, and a lock his to edit. Undoing
    // one gives something up and needs nothing.
    if ((action == kItemAdd || action == kItemUpdate) &&
        !m_view.MayHoldWorkspaceItem(m_stream.ID, reported))
      return SendItemNotice(ChangeItemSyncMessage::kItemRefused, name, reported);
    CLockProxy& proxy = EnsureLockProxy();
    proxy.TakeLockTakersTurn();  // before SelectWSChange may write
    SelectWSChange(name);
    bool inUse = false;
    bool locked = false;
    if (reported.File != 0) inUse = proxy.IsLockedByOther(reported.File, locked, m_change.ID);
    const bool outOfDate = IsOutOfDate(reported);
    const bool wantsLock = (reported.LockFlags & VDB::kItemLocked) != 0;

    VDB::TWSChangeItemRecord item;
    item.WSChange = m_change.ID;
    item.Item = reported.Item;
    const bool exists = ReadItemForUpdate(item);
    if (exists) {
      if (action == kItemAdd || action == kItemUpdate) {
        if (locked) return SendItemNotice(ChangeItemSyncMessage::kLockedElsewhere, name, reported);
        if (inUse && wantsLock)
          return SendItemNotice(ChangeItemSyncMessage::kInUseElsewhere, name, reported);
        if (outOfDate && wantsLock) return SendOutOfDate(name, reported, true);
        const std::uint32_t kept = item.LockFlags & kKeptItemFlags;
        item.Type = reported.Type;
        item.File = reported.File;
        item.Folder = reported.Folder;
        item.Item = reported.Item;
        item.Stream = reported.Stream;
        item.Path = reported.Path;
        item.RenamePath = reported.RenamePath;
        item.MIME = reported.MIME;
        item.LockFlags = kept | reported.LockFlags | VDB::kItemCurrent;
        ApplyItemAction(m_change, item, ItemAction::kUpdate, true);
      } else if (action == kItemUndo) {
        const std::uint32_t old = item.LockFlags;
        item.LockFlags &= ~VDB::kItemCurrent;
        if ((old & VDB::kItemKeepLock) == 0) item.LockFlags &= ~VDB::kItemLocked;
        // A shelved item stays for its shelveset; nobody else needs to hear of it.
        if ((item.LockFlags & VDB::kItemShelved) != 0)
          ApplyItemAction(m_change, item, ItemAction::kUpdate, false);
        else
          ApplyItemAction(m_change, item, ItemAction::kDelete, true);
      } else if (!m_checking) {
        // Whether the item is there may rest on the sync's own earlier reports: this is told
        // when they are applied.
        SendItemNotice(ChangeItemSyncMessage::kItemRefused, name, reported);
      }
      return;
    }
    if (action > kItemUpdate) return;
    if (locked) return SendItemNotice(ChangeItemSyncMessage::kLockedElsewhere, name, reported);
    if (inUse && wantsLock)
      return SendItemNotice(ChangeItemSyncMessage::kInUseElsewhere, name, reported);
    if (outOfDate) {
      SendOutOfDate(name, reported, wantsLock);
      if (wantsLock) return;
    }
    VDB::TWSChangeItemRecord added = reported;
    added.WSChange = m_change.ID;
    added.LockFlags |= VDB::kItemCurrent;
    ApplyItemAction(m_change, added, ItemAction::kAdd, true);
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0517, exception.GetMessageText());
  }
}

// ---- shelving and shelved file data ----------------------------------------------------------

void CChangeItemSyncEnum::ShelveItem(const std::string& name, std::uint32_t number) {
  try {
    VDB::TWSChangeRecord change;
    VDB::TWSChangeItemRecord item;
    if (!FindOwnItem(name, number, change, item)) return;
    item.LockFlags |= VDB::kItemShelved;
    ApplyItemAction(change, item, ItemAction::kUpdate, false);
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0518, exception.GetMessageText());
  }
}

void CChangeItemSyncEnum::BeginFileData(std::uint32_t baseRevision, bool forwardDelta,
                                        const std::string& name, std::uint32_t number) {
  try {
    if (m_data != nullptr) {
      std::unique_ptr<VFH::CWriteStream> open = std::move(m_data);
      open->Close();
    }
    VDB::TWSChangeRecord change;
    VDB::TWSChangeItemRecord item;
    if (!FindOwnItem(name, number, change, item)) return;
    item.IntegratedRev = baseRevision;
    item.IsFwdDelta = forwardDelta ? 1 : 0;
    item.LockFlags |= VDB::kItemShelved;
    // The store writes a forward delta or the whole content, as IsFwdDelta says.
    m_data = m_view.GetRepository().CreateChangeItemWriteStream(m_transaction.get(), item);
    // Without a store the data would be dropped while the client believes it shelved.
    if (m_data == nullptr) return Fail(VSM::Event::E0519, SyncMessages::kNoShelveStore);
    ApplyItemAction(change, item, ItemAction::kUpdate, false);
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0519, exception.GetMessageText());
  }
}

void CChangeItemSyncEnum::WriteFileData(const VCM::CByteBuffer& bytes) {
  try {
    if (m_data != nullptr) m_data->Write(bytes.GetData(), bytes.GetLength());
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0520, exception.GetMessageText());
  }
}

void CChangeItemSyncEnum::EndFileData() {
  try {
    if (m_data == nullptr) return;
    std::unique_ptr<VFH::CWriteStream> open = std::move(m_data);
    open->Close();
  } catch (const EBaseException& exception) {
    Fail(VSM::Event::E0521, exception.GetMessageText());
  }
}

}  // namespace KORVAN::VSO
