// CConnection: the requests that concern the server as a whole rather than one repository
// (client to server, target id 0, big-endian; strings are a u16 byte length and UTF-8):
//
//   4   u32 repository id, string name            -> {0, u16 view id} or {1}, under the
//                                                    request's tag
//   5   string name, string first stream, u8 x3, string change reference format,
//       u32 n, n x {u32 user, u32 rights}, u32 m, m x {u32, u32}   -> status 0, 1 or 4
//   6   u32 repository id, string name            -> status 0, 1 or 4
//   14  (none) begin backup                       -> status 0, 1 or 4
//   15  (none) end backup                         -> status 0, 1 or 4
//   32  u32 custom action id, u32 repository id, u32 stream id, and from client 2016.1.0 on
//       when present u32 change number            -> status 0 or 4
//   33  u32 n, n x {u32 user or group id, u32 rights}   global permissions -> 0, 1 or 4
//   34  as 33, global stream permissions        -> 0, 1 or 4
//   38  (none)                                    -> u8: 1 the database was marked before
//   39  (none)                                    -> {0, u16 plug-in list id} or {4}
//   40  u32 plug-in task number, u16 state        -> status 0 or 4
//   41  (none) database statistics as messages 27 -> status 0, 1 or 4
//   42  (none) reset the statistics               -> status 0, 1 or 4
//
// Refusals and failures are reported as events and answered with their status; none closes
// the connection. A request shorter than its fields fails in the dispatch.
//
// Custom action request (property list offered to the plug-in worker):
//   ITEM  VALUE
//     0   u16 13
//     1   repository name          (texts NUL-terminated UTF-8; empty for what does not exist)
//     2   stream path
//     7   ChangeID of the change
//    13   custom action name
//     3   client user name
//     6   current time
//    14   u16 key of the pending entry

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/EventRows.h"
#include "server/FolderPermissionKeys.h"
#include "server/ListAdministration.h"
#include "server/PolicyTable.h"
#include "vcm/CBuffer.h"
#include "vcm/CPropertyList.h"
#include "vdb/CDatabase.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSM {

namespace {

namespace Msg = ConnectionMessage;

constexpr std::uint32_t kTransactionTimeoutMs = 60000;

// An access list entry of a request: u32 user or group id, u32 right bits.
constexpr std::uint32_t kAccessPairSize = 8;

// Server configuration property that message 38 sets: 1 once a client has seen the database.
constexpr std::uint16_t kPropDatabaseSeen = 1;

// Custom action request properties.
constexpr std::uint16_t kCustomActionRequestKind = 13;
constexpr std::uint16_t kPropRepositoryName = 1;
constexpr std::uint16_t kPropStreamPath = 2;
constexpr std::uint16_t kPropUserName = 3;
constexpr std::uint16_t kPropChangeId = 7;
constexpr std::uint16_t kPropActionName = 13;
constexpr std::uint16_t kPropPendingKey = 14;

// Clients from this version may send the change number of a custom action.
constexpr std::uint16_t kCustomActionChangeMajor = 2016;

// The status of a request whose handler failed with an exception: its event, then 1.
template <typename Handler>
std::uint8_t FailedWith(CApplication& application, std::uint32_t userId, TEventRow row,
                        Handler handler) {
  try {
    return handler();
  } catch (const EBaseException& error) {
    application.ReportEvent(userId, 0, 0, row, error.GetMessageText());
    return ConnectionStatus::kFailure;
  }
}

// "Root/Child/.../Stream": the stream's name after those of its parents, read by id; a parent
// that is missing, or met twice in a damaged table, ends the path there.
std::string StreamPath(VDB::CIterator& streams, VDB::TStreamRecord stream) {
  std::string path = stream.Name;
  std::set<std::uint32_t> passed{stream.ID};
  while (stream.ParentID != 0 && passed.insert(stream.ParentID).second) {
    VDB::TStreamRecord parent;
    parent.ID = stream.ParentID;
    if (!streams.GetEqual(parent)) break;
    path = parent.Name + "/" + path;
    stream = parent;
  }
  return path;
}

}  // namespace

void CConnection::ReportUserEvent(TEventRow row, const std::string& p1, const std::string& p2) {
  m_application.ReportEvent(GetUserContext().GetRecord().ID, 0, 0, row, p1, p2);
}

// ---- slot targets ---------------------------------------------------------------------------

CMsgTarget* CConnection::GetIssueTemplateEnum() {
  return OpenSlotTarget(Slot::kIssueTemplates, ObjectKind::kIssueTemplateEnum);
}
CMsgTarget* CConnection::GetIssueTypeEnum() {
  return OpenSlotTarget(Slot::kIssueTypes, ObjectKind::kIssueTypeEnum);
}
CMsgTarget* CConnection::GetIssueStateEnum() {
  return OpenSlotTarget(Slot::kIssueStates, ObjectKind::kIssueStateEnum);
}
CMsgTarget* CConnection::GetIssueActionEnum() {
  return OpenSlotTarget(Slot::kIssueActions, ObjectKind::kIssueActionEnum);
}
CMsgTarget* CConnection::GetIssueFieldEnum() {
  return OpenSlotTarget(Slot::kIssueFields, ObjectKind::kIssueFieldEnum);
}
CMsgTarget* CConnection::GetIssueFormEnum() {
  return OpenSlotTarget(Slot::kIssueForms, ObjectKind::kIssueFormEnum);
}
CMsgTarget* CConnection::GetIssueFormCtrlEnum() {
  return OpenSlotTarget(Slot::kIssueFormCtrls, ObjectKind::kIssueFormCtrlEnum);
}

// ---- repositories ---------------------------------------------------------------------------

void CConnection::OnOpenRepository(VCM::CBuffer& request, VCM::CBuffer& reply) {
  const VCM::CBuffer whole = request;
  const std::uint32_t repositoryId = request.ReadUInt32();
  const std::string name = request.ReadString();
  // Served again after the opening it waited for: the repository is as that opening left it.
  const bool waited = std::exchange(m_openingEnded, false);
  if (!waited && AwaitOpeningAside(whole, name)) return;
  std::uint16_t viewId = 0;
  reply.SetRequestId(request.GetRequestId());
  if (!OpenRepositoryView(repositoryId, name, viewId, waited))
    return ReplyStatus(request, reply, ConnectionStatus::kFailure);
  reply.WriteUInt8(ConnectionStatus::kSuccess);
  reply.WriteUInt16(viewId);
  SendReply(request, reply);
}

bool CConnection::AwaitOpeningAside(const VCM::CBuffer& whole, const std::string& name) {
  // A repository's opening may take long (a recovery replays its log): a worker of the
  // transport that waited for it would be lost to every other connection meanwhile, so the
  // request waits without one and the connection serves nothing until it is woken.
  if (m_socket == nullptr) return false;
  std::function<void()> wakeUp = m_socket->MakeOpeningWakeUp();
  if (!wakeUp || !m_application.OpenRepositoryAside(name, std::move(wakeUp))) return false;
  m_requestAwaitingOpening = whole;
  m_openingRunning = true;
  return true;
}

void CConnection::OnOpeningEnded() {
  if (!m_openingRunning) return;
  m_openingRunning = false;
  m_openingEnded = true;
}

bool CConnection::OpenRepositoryView(std::uint32_t repositoryId, const std::string& name,
                                     std::uint16_t& viewId, bool waited) {
  IRepository* repository = waited ? m_application.FindOpenRepositoryByName(name)
                                   : m_application.FindRepositoryByName(name);
  if (repository == nullptr || repository->GetId() != repositoryId) return false;
  // The factory's view row builds the view on the repository being opened and runs its
  // start-up step; the view then belongs to the target map, which deletes it at the end.
  m_repositoryBeingOpened = repository;
  std::unique_ptr<CMsgTarget> view;
  try {
    view = m_application.MakeConnectionTarget(*this, ObjectKind::kReposView);
  } catch (...) {
    m_repositoryBeingOpened = nullptr;
    throw;
  }
  m_repositoryBeingOpened = nullptr;
  if (!view) return false;
  viewId = view.release()->GetTargetId();
  return true;
}

std::uint8_t CConnection::OnCreateRepository(VCM::CBuffer& request) {
  const std::string name = request.ReadString();
  TRepositoryDefaults defaults;
  defaults.FirstStreamName = request.ReadString();
  defaults.CreateDevelopment = request.ReadUInt8() != 0;
  defaults.CreateRelease = request.ReadUInt8() != 0;
  defaults.CreateTesting = request.ReadUInt8() != 0;
  defaults.ChangeRefFormat = request.ReadString();
  auto readPairs = [&request](CArray<std::uint32_t>& first, CArray<std::uint32_t>& second) {
    const std::uint32_t n = request.ReadUInt32Count(kAccessPairSize);
    for (std::uint32_t i = 0; i < n; ++i) {
      first.Add(request.ReadUInt32());
      second.Add(request.ReadUInt32());
    }
  };
  readPairs(defaults.RepositoryUsers, defaults.RepositoryPermissions);
  readPairs(defaults.SecondUsers, defaults.SecondPermissions);

  const VDB::TUserRecord& user = GetUserContext().GetRecord();
  if (!m_application.ResolvePolicyFlag(Policy::kRepositoryAdministration, user, 0, 0)) {
    ReportUserEvent(Event::W0030, name, m_clientUserName);
    return ConnectionStatus::kRefused;
  }
  defaults.ProjectMode = HasServerPolicy(Policy::kProjectsUser);
  defaults.UserId = user.ID;
  // A failed creation has been reported once, with its reason or as unexpected (W0032).
  bool created = false;
  try {
    created = m_application.CreateRepository(name, defaults);
  } catch (const EBaseException&) {
    created = false;
  }
  if (!created) return ConnectionStatus::kFailure;
  SendRepositoryList();
  return ConnectionStatus::kSuccess;
}

std::uint8_t CConnection::OnDeleteRepository(VCM::CBuffer& request) {
  const std::uint32_t repositoryId = request.ReadUInt32();
  const std::string name = request.ReadString();
  if (!m_application.ResolvePolicyFlag(Policy::kRepositoryAdministration,
                                       GetUserContext().GetRecord(), 0, 0)) {
    ReportUserEvent(Event::W0231, name, m_clientUserName);
    return ConnectionStatus::kRefused;
  }
  // A failed deletion has been reported with its reason (no such repository or record, another
  // id, an exception): nothing unexpected is left to say.
  if (!m_application.DeleteRepository(repositoryId, name)) return ConnectionStatus::kFailure;
  SendRepositoryList();
  return ConnectionStatus::kSuccess;
}

// ---- backup ---------------------------------------------------------------------------------

std::uint8_t CConnection::BeginBackup() {
  if (!HasServerPolicy(Policy::kBackupAdministration)) {
    ReportUserEvent(Event::W0168);
    return ConnectionStatus::kRefused;
  }
  VDB::CDatabase& server = *m_application.GetDatabase();
  // The databases this request has locked, so that a failure unlocks exactly those: ending
  // the backup as a whole would stop at the first database not locked and leave the others
  // locked until the server stops.
  std::vector<VDB::CDatabase*> locked;
  auto unlockAll = [&locked] {
    for (VDB::CDatabase* database : locked) {
      try {
        database->EndBackup();
      } catch (const EBaseException&) {
        // The request fails already; the other databases are still unlocked.
      }
    }
  };
  try {
    // A repository registered at the start and not used since is opened now, so that its
    // database is held for the backup too; one that cannot be opened has no database in use.
    for (IRepository* repository : m_application.OpenRepositories()) {
      VDB::CDatabase* database = repository->GetDatabase();
      if (database == nullptr || !database->BeginBackup()) {
        ReportUserEvent(Event::W0170, server.GetPath());
        unlockAll();
        return ConnectionStatus::kFailure;
      }
      locked.push_back(database);
    }
    ReportUserEvent(Event::I0031);
    if (!server.BeginBackup()) {
      ReportUserEvent(Event::W0169, server.GetPath());
      unlockAll();
      return ConnectionStatus::kFailure;
    }
    m_application.SetBackupUser(GetUserContext().GetRecord());
    return ConnectionStatus::kSuccess;
  } catch (const EBaseException& error) {
    ReportUserEvent(Event::E0221, error.GetMessageText());
    unlockAll();
    return ConnectionStatus::kFailure;
  }
}

std::uint8_t CConnection::EndBackup() {
  if (!HasServerPolicy(Policy::kBackupAdministration)) {
    ReportUserEvent(Event::W0171);
    return ConnectionStatus::kRefused;
  }
  return FailedWith(m_application, GetUserContext().GetRecord().ID, Event::E0219, [this] {
    VDB::CDatabase& server = *m_application.GetDatabase();
    if (!server.EndBackup()) {
      ReportUserEvent(Event::W0172, server.GetPath());
      return ConnectionStatus::kFailure;
    }
    for (IRepository* repository : m_application.GetRepositories()) {
      // One not open was not opened by the begin (it came later, or could not be opened): its
      // database holds no backup lock.
      if (!repository->IsOpen()) continue;
      VDB::CDatabase* database = repository->GetDatabase();
      if (database == nullptr || !database->EndBackup()) {
        ReportUserEvent(Event::W0173,
                        database != nullptr ? database->GetPath() : repository->GetName());
        return ConnectionStatus::kFailure;
      }
    }
    m_application.SetBackupUser(VDB::TUserRecord());
    ReportUserEvent(Event::I0032);
    return ConnectionStatus::kSuccess;
  });
}

// ---- global permissions ---------------------------------------------------------------------

std::uint8_t CConnection::SetGlobalPermissions(VCM::CBuffer& request) {
  return StoreServerPermissions(request, kGlobalFolder, Event::W0146, Event::W0332);
}

std::uint8_t CConnection::SetGlobalStreamPermissions(VCM::CBuffer& request) {
  return StoreServerPermissions(request, kGlobalStreamFolder, Event::W0240, Event::W0333);
}

std::uint8_t CConnection::StoreServerPermissions(VCM::CBuffer& request, std::uint32_t folderId,
                                                 TEventRow refusedRow, TEventRow failedRow) {
  const VDB::TUserRecord& user = GetUserContext().GetRecord();
  return FailedWith(m_application, user.ID, failedRow, [&]() -> std::uint8_t {
    VDB::CTransaction transaction(*m_application.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator permissions(m_application.GetFolderPermissionsTable(),
                               VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);
    VDB::TFolderPermissionsRecord record;
    record.StreamID = 0;
    record.FolderID = folderId;
    const bool exists = permissions.GetEqual(record, true);
    if (!exists) {
      record.AccessUsers.Add(kEveryone);
      record.AccessPermissions.Add(kAllRights);
    }
    // The list holds for the whole server: the administration policy, the change right under
    // the list in force, and an administrator left who may change the new one (the request's
    // pairs are read only once the user may change the list at all).
    const auto refuse = [&] {
      ReportUserEvent(refusedRow, {}, GetClientName());
      return ConnectionStatus::kRefused;
    };
    if (MayChangeList(m_application, user, 0, record.AccessUsers, record.AccessPermissions) !=
        EListChange::kAllowed)
      return refuse();
    VDB::TFolderPermissionsRecord next = record;
    next.AccessUsers.RemoveAll(false);
    next.AccessPermissions.RemoveAll(false);
    const std::uint32_t count = request.ReadUInt32Count(kAccessPairSize);
    for (std::uint32_t i = 0; i < count; ++i) {
      next.AccessUsers.Add(request.ReadUInt32());
      next.AccessPermissions.Add(request.ReadUInt32());
    }
    if (CheckNextList(m_application, 0, next.AccessUsers, next.AccessPermissions) !=
        EListChange::kAllowed)
      return refuse();
    if (exists)
      permissions.Update(next);
    else
      permissions.Add(next);
    permissions.Close();
    transaction.Commit();
    return ConnectionStatus::kSuccess;
  });
}

// ---- custom actions -------------------------------------------------------------------------

std::uint8_t CConnection::RunCustomAction(VCM::CBuffer& request) {
  const std::uint32_t actionId = request.ReadUInt32();
  const std::uint32_t repositoryId = request.ReadUInt32();
  const std::uint32_t streamId = request.ReadUInt32();
  std::uint32_t change = 0;
  if (ClientVersionAtLeast(kCustomActionChangeMajor, 1, 0) &&
      request.GetReadPosition() < request.GetLength())
    change = request.ReadUInt32();
  if (!HasServerPolicy(Policy::kCustomActionUser)) {
    ReportUserEvent(Event::W0330);
    return ConnectionStatus::kRefused;
  }
  VDB::TCustomActionRecord action;
  action.ID = actionId;
  {
    VDB::CIterator actions(m_application.GetCustomActionTable(), VDB::CCustomActionTable::kIndexID);
    if (!actions.GetEqual(action)) return ConnectionStatus::kSuccess;
  }
  VCM::CPropertyList properties =
      BuildCustomActionProperties(action.Name, repositoryId, streamId, change);
  // Listening clients learn of the request only through the plug-in worker: without one
  // nobody would ever answer, so the request completes at once as when nobody listens.
  const std::uint16_t listeners = m_application.GetCustomActionListenerCount();
  const bool offered = listeners != 0 && m_application.HasPluginWorker();
  const std::uint16_t key =
      m_application.AddPendingCustomAction(this, offered ? listeners : 0, action.Name);
  properties.SetUInt16(kPropPendingKey, key);
  if (offered)
    m_application.QueuePluginNotification(properties, false);
  else
    m_application.CompletePendingCustomAction({}, key, false, false);
  return ConnectionStatus::kSuccess;
}

VCM::CPropertyList CConnection::BuildCustomActionProperties(const std::string& actionName,
                                                            std::uint32_t repositoryId,
                                                            std::uint32_t streamId,
                                                            std::uint32_t change) {
  std::string repositoryName;
  std::string streamPath;
  std::string changeId;
  IRepository* repository =
      repositoryId != 0 ? m_application.FindRepositoryById(repositoryId) : nullptr;
  VDB::CDatabase* database = repository != nullptr ? repository->GetDatabase() : nullptr;
  if (repository != nullptr) repositoryName = repository->GetName();
  if (database != nullptr && streamId != 0) {
    VDB::CStreamTable streamTable(*database);
    streamTable.Open();
    VDB::CIterator streams(&streamTable, VDB::CStreamTable::kIndexID);
    VDB::TStreamRecord stream;
    stream.ID = streamId;
    if (streams.GetEqual(stream)) {
      streamPath = StreamPath(streams, stream);
      if (change != 0) {
        VDB::CChangeTable changeTable(*database);
        changeTable.Open();
        VDB::CIterator changes(&changeTable, VDB::CChangeTable::kIndexRefNo);
        VDB::TChangeRecord record;
        record.RefNo = change;
        if (changes.GetEqual(record)) changeId = record.ChangeID;
      }
    }
  }
  VCM::CPropertyList properties;
  properties.SetUInt16Prop0(kCustomActionRequestKind);
  properties.SetString(kPropRepositoryName, repositoryName);
  properties.SetString(kPropStreamPath, streamPath);
  properties.SetString(kPropChangeId, changeId);
  properties.SetString(kPropActionName, actionName);
  properties.SetString(kPropUserName, m_clientUserName);
  properties.SetTimeProp6(m_application.GetClock().Now());
  return properties;
}

// ---- statistics, the new-database marker and plug-ins ---------------------------------------

std::uint8_t CConnection::WriteStatistics() {
  if (!HasServerPolicy(Policy::kBackupAdministration)) {
    ReportUserEvent(Event::E0449);
    return ConnectionStatus::kRefused;
  }
  return FailedWith(m_application, GetUserContext().GetRecord().ID, Event::E0450, [this] {
    m_application.ReportDatabaseStatistics(*this);
    return ConnectionStatus::kSuccess;
  });
}

std::uint8_t CConnection::ClearStatistics() {
  if (!HasServerPolicy(Policy::kBackupAdministration)) {
    ReportUserEvent(Event::E0451);
    return ConnectionStatus::kRefused;
  }
  return FailedWith(m_application, GetUserContext().GetRecord().ID, Event::E0452, [this] {
    m_application.ResetDatabaseStatistics();
    return ConnectionStatus::kSuccess;
  });
}

bool CConnection::MarkDatabaseNotNew() {
  // Whether the configuration record marks the database as not seen yet (a missing mark is
  // "seen").
  const auto unseen = [](VDB::CIterator& configuration, VDB::TServerConfigRecord& record,
                         bool forUpdate) {
    std::uint16_t seen = 1;
    return configuration.GetFirst(record, forUpdate) &&
           record.Props.GetUInt16(kPropDatabaseSeen, seen) && seen != 1;
  };
  // Looked at first outside any transaction, which would wait for the server database's other
  // writers (on SQLite it takes the write lock): only the first answer changes the record.
  {
    VDB::CIterator configuration(m_application.GetServerConfigTable(),
                                 VDB::CServerConfigTable::kIndexID);
    VDB::TServerConfigRecord record;
    if (!unseen(configuration, record, false)) return true;
  }
  VDB::CTransaction transaction(*m_application.GetDatabase(), kTransactionTimeoutMs);
  VDB::CIterator configuration(m_application.GetServerConfigTable(),
                               VDB::CServerConfigTable::kIndexID, &transaction);
  VDB::TServerConfigRecord record;
  if (!unseen(configuration, record, true)) return true;
  record.Props.SetUInt16(kPropDatabaseSeen, 1);
  configuration.Update(record);
  configuration.Close();
  transaction.Commit();
  return false;
}

void CConnection::OnPluginList(VCM::CBuffer& request, VCM::CBuffer& reply) {
  if (!HasServerPolicy(Policy::kPluginAdministration))
    return ReplyStatus(request, reply, ConnectionStatus::kRefused);
  // A new list for each request: the factory's row makes it, and it sends the task list. It
  // belongs to the target map from then on.
  std::unique_ptr<CMsgTarget> list =
      m_application.MakeConnectionTarget(*this, ObjectKind::kPluginEnum);
  if (!list) return ReplyStatus(request, reply, ConnectionStatus::kFailure);
  reply.WriteUInt8(ConnectionStatus::kSuccess);
  reply.WriteUInt16(list.release()->GetTargetId());
  SendReply(request, reply);
}

std::uint8_t CConnection::OnPluginTaskState(VCM::CBuffer& request) {
  if (!HasServerPolicy(Policy::kPluginAdministration)) return ConnectionStatus::kRefused;
  const std::uint32_t task = request.ReadUInt32();
  const std::uint16_t state = request.ReadUInt16();
  IKVNPluginProvider& host = m_application;
  host.SetTaskState(static_cast<std::int32_t>(task), state);
  return ConnectionStatus::kSuccess;
}

}  // namespace KORVAN::VSM
