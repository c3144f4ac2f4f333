// CApplication: the registry of client connections, the connect and disconnect hooks with the
// server script, and the custom-action requests waiting for answers.
//
// Connection notice for the plug-in worker (property list, big-endian values):
//   ITEM  VALUE
//     0   u16: 0 a connection, 1 a disconnection
//     3   user name (text)
//     4   client host (text)
//     5   client address (text)
//     6   u32: seconds since 1970 UTC, 0 when the clock has no valid time

#include <utility>

#include "platform/Clock.h"
#include "server/CApplication.h"
#include "server/CConnection.h"
#include "server/CPythonServerScript.h"
#include "server/EventRows.h"
#include "server/Messages.h"
#include "server/PolicyTable.h"
#include "server/ServerTrace.h"
#include "vcm/CCriticalSectionGuard.h"
#include "vcm/CTrace.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"

namespace KORVAN::VSM {

namespace {
// Pause between two tries of AcquireConnection while the connection's lock is taken.
constexpr std::uint32_t kAcquireBackOffMs = 50;
constexpr std::uint16_t kServerScriptId = 1;
constexpr std::uint16_t kNoticeConnected = 0;
constexpr std::uint16_t kNoticeDisconnected = 1;
constexpr std::uint16_t kNoticeUserName = 3;
constexpr std::uint16_t kNoticeHost = 4;
constexpr std::uint16_t kNoticeAddress = 5;
}  // namespace

namespace {
// User name and host decide, both compared without regard to case; the address plays no part.
// "Anna" on "PC1" and "anna" on "pc1" are one client.
bool SameClient(const CApplication::TConnectedClient& entry, const std::string& userName,
                const std::string& host) {
  return VCM::FoldCaseText(entry.UserName) == VCM::FoldCaseText(userName) &&
         VCM::FoldCaseText(entry.Host) == VCM::FoldCaseText(host);
}
}  // namespace

// Counts connections per client rather than listing each one. A further connection of a known
// client only raises Count, so the entry keeps the address and time of the first.
void CApplication::AddConnectedClient(const std::string& userName, const std::string& address,
                                      const std::string& host) {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  for (TConnectedClient& entry : m_connectedClients) {
    if (SameClient(entry, userName, host)) {
      ++entry.Count;
      return;
    }
  }
  // The clock value is divided from milliseconds down to whole seconds, dropping the fraction:
  // 1999 gives 1.
  const std::int64_t seconds = m_clock.Now().GetValue().GetValue() / 1000;
  m_connectedClients.push_back({userName, address, host, static_cast<std::uint32_t>(seconds), 1});
}

// Counterpart of AddConnectedClient, to be called once per counted connection: after two adds the
// first removal leaves Count at 1 and the second erases the entry. A client that is not listed is
// ignored.
void CApplication::RemoveConnectedClient(const std::string& userName, const std::string& host) {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  for (auto it = m_connectedClients.begin(); it != m_connectedClients.end(); ++it) {
    if (SameClient(*it, userName, host)) {
      // Erasing invalidates the iterator, so the loop must be left right after it.
      if (--it->Count == 0) m_connectedClients.erase(it);
      return;
    }
  }
}

// Returns a copy made under the lock, so the caller can walk it while clients come and go.
std::vector<CApplication::TConnectedClient> CApplication::GetConnectedClients() {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  return m_connectedClients;
}

// Decides whether a logged-on user may connect: first the secure-connection policy, then the
// server script. False means refused, with the text for the client in reason.
bool CApplication::OnClientConnect(const VDB::TUserRecord& user, const std::string& host,
                                   const std::string& address, std::string& reason,
                                   bool secureChannel) {
  const std::string& userName = user.UserName;
  {
    // The lock covers the trace line alone and is free again before the policy check and the
    // script call, so a slow script does not hold it.
    VCM::CCriticalSectionGuard guard(m_startLock);
    kServerTrace.Printf("CApplication::OnClientConnect('%s',%s','%s',%d)\n", userName.c_str(),
                        host.c_str(), address.c_str(), secureChannel ? 1 : 0);
  }
  // The user's record is the one the logon found and checked, not read again by name: one
  // renamed or deleted since would be found under no name, or another's, and pass unjudged.
  if (!secureChannel && user.ID != 0 &&
      ResolvePolicyFlag(Policy::kSecureConnectionsOnly, user, 0, 0)) {
    // This refusal comes before the notice and the script, so neither learns of the attempt.
    reason = Text::kSecureConnectionsOnly;
    return false;
  }
  // Queued before the script gives its verdict, so a connection the script refuses has been
  // announced as well.
  QueueConnectionNotice(kNoticeConnected, userName, host, address);
  const std::shared_ptr<IServerScript> script = GetServerScript();
  if (script && script->HasFunction("OnClientConnect"))
    reason = script->ExecuteFunction("OnClientConnect", "(sss)", {userName, host, address});
  // The text the script function returns is the refusal; empty text admits the client. Without
  // such a function reason stays as the caller passed it, so it must come in empty.
  return reason.empty();
}

// Traces and queues the notice without running a script function; m_startLock is held until the
// notice is queued.
void CApplication::OnClientDisconnect(const std::string& userName, const std::string& host,
                                      const std::string& address) {
  VCM::CCriticalSectionGuard guard(m_startLock);
  kServerTrace.Printf("CApplication::OnClientDisconnect('%s',%s','%s')\n", userName.c_str(),
                      host.c_str(), address.c_str());
  QueueConnectionNotice(kNoticeDisconnected, userName, host, address);
}

void CApplication::QueueConnectionNotice(std::uint16_t kind, const std::string& userName,
                                         const std::string& host, const std::string& address) {
  VCM::CPropertyList notice;
  notice.SetUInt16Prop0(kind);
  notice.SetString(kNoticeUserName, userName);
  notice.SetString(kNoticeHost, host);
  notice.SetString(kNoticeAddress, address);
  notice.SetTimeProp6(m_clock.Now());
  // False leaves noWake off, so the notice sets the plug-in worker's wake mark.
  QueuePluginNotification(notice, false);
}

// The caller gets its own reference, which keeps the script alive through a call even if another
// thread replaces it meanwhile.
std::shared_ptr<IServerScript> CApplication::GetServerScript() const {
  VCM::CCriticalSectionGuard guard(m_publishLock);
  return m_serverScript;
}

void CApplication::SetServerScript(std::shared_ptr<IServerScript> script) {
  {
    VCM::CCriticalSectionGuard guard(m_publishLock);
    // After the swap the parameter holds the old script, which is released when the function
    // returns. Releasing it inside the block could run its destructor with m_publishLock held.
    m_serverScript.swap(script);
  }
  // The script replaced goes here, outside the lock, or with the last call still running it.
}

std::shared_ptr<IServerScript> CApplication::BuildServerScript(const std::string& source,
                                                               std::string& error) {
  return CPythonServerScript::Load(source, error);
}

// Builds first and publishes only on success, so a source that fails to load leaves the current
// script in place and the reason in error.
bool CApplication::LoadServerScript(const std::string& source, std::string& error) {
  std::shared_ptr<IServerScript> script = BuildServerScript(source, error);
  if (!script) return false;
  SetServerScript(std::move(script));
  return true;
}

// Hands out rising numbers that put script stores in order; the number goes back in through
// PublishStoredServerScript.
std::uint64_t CApplication::TakeServerScriptStoreNumber() {
  VCM::CCriticalSectionGuard guard(m_publishLock);
  return ++m_serverScriptStores;
}

void CApplication::PublishStoredServerScript(std::shared_ptr<IServerScript> script,
                                             std::uint64_t number) {
  {
    VCM::CCriticalSectionGuard guard(m_publishLock);
    // Drops a script overtaken by a later store. If stores 1 and 2 finish building in reverse
    // order, 2 is published first and 1 is then ignored, so the last one stored wins.
    if (number < m_publishedScriptStore) return;
    m_publishedScriptStore = number;
    m_serverScript.swap(script);
  }
}

void CApplication::SetBackupUser(const VDB::TUserRecord& user) {
  VCM::CCriticalSectionGuard guard(m_publishLock);
  m_backupUser = user;
}

// Returned by value, since a reference would be read after the lock is gone and could meet
// SetBackupUser halfway through a write.
VDB::TUserRecord CApplication::GetBackupUser() const {
  VCM::CCriticalSectionGuard guard(m_publishLock);
  return m_backupUser;
}

// A missing table, a missing record and an empty source all count as having no script and return
// silently. A source that fails to load or a database error ends in event E0078, and the script in
// place stays.
void CApplication::LoadStoredServerScript() {
  std::string error;
  try {
    if (!m_scriptTable) return;
    VDB::CIterator scripts(m_scriptTable.get(), VDB::CScriptTable::kIndexScriptID);
    VDB::TScriptRecord record;
    record.ScriptID = kServerScriptId;
    if (!scripts.GetEqual(record) || record.Script.empty()) return;
    scripts.Close();
    if (LoadServerScript(record.Script, error)) return;
  } catch (const EBaseException& failure) {
    error = failure.GetMessageText();
  }
  ReportEvent(0, 0, 0, Event::E0078, error);
}

// Gives null when no factory is set, so callers must check the result.
std::unique_ptr<CMsgTarget> CApplication::MakeConnectionTarget(CConnection& connection,
                                                               ObjectKind kind) {
  if (!m_connectionTargetFactory) return nullptr;
  return m_connectionTargetFactory(connection, kind);
}

void CApplication::RegisterConnection(CConnection& connection) {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  connection.AddReference();
  // Filed under the connection's ID, which is how AcquireConnection finds it.
  m_connections.SetAt(connection.GetConnectionId(), &connection);
}

void CApplication::UnregisterConnection(CConnection& connection) {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  CConnection* const* filed = m_connections.Find(connection.GetConnectionId());
  // Removes the entry only if it is this very object; another connection filed under the same ID
  // stays registered.
  if (filed == nullptr || *filed != &connection) return;
  m_connections.RemoveKey(connection.GetConnectionId());
}

// Returns with the connection's lock held: it travels with the handle to
// CConnection::ReleaseHandle, which the lock analysis cannot follow across functions.
bool CApplication::AcquireConnection(std::uint32_t connectionId,
                                     CConnection*& connection) KORVAN_NO_THREAD_SAFETY_ANALYSIS {
  if (connectionId == 0) return false;
  // Locked by hand rather than with a guard because the loop has to let go of the registry while
  // it sleeps.
  m_registryLock.Lock();
  connection = nullptr;
  for (;;) {
    // Looked up afresh on each round: the connection may have been unregistered during the sleep,
    // and a pointer kept from the last round could be dangling. There is no limit on rounds; the
    // loop ends when the lock is won or the ID is gone.
    CConnection* const* filed = m_connections.Find(connectionId);
    if (filed == nullptr) {
      m_registryLock.Unlock();
      return false;
    }
    // Tried with the registry still locked, so the entry cannot be unregistered between the lookup
    // and the added reference.
    if ((*filed)->GetLock().TryLock()) {
      connection = *filed;
      connection->AddReference();
      m_registryLock.Unlock();
      return true;
    }
    // Never wait for a connection while holding the registry: its holder may need the
    // registry (its destructor unregisters it).
    m_registryLock.Unlock();
    m_clock.Sleep(kAcquireBackOffMs);
    m_registryLock.Lock();
  }
}

std::int32_t CApplication::GetConnectionCount() {
  VCM::CCriticalSectionGuard guard(m_registryLock);
  return m_connections.GetCount();
}

// Files a request and returns the key by which its answers find it. The connection's ID is noted
// now, so the reply can later be sent without following the target pointer.
std::uint16_t CApplication::AddPendingCustomAction(CMsgTarget* target,
                                                   std::uint16_t answersExpected,
                                                   std::string text) {
  VCM::CCriticalSectionGuard guard(m_lock);
  TPendingCustomAction entry;
  entry.Target = target;
  if (target != nullptr) {
    auto* connection = dynamic_cast<CConnection*>(target->GetConnection());
    if (connection != nullptr) entry.ConnectionId = connection->GetConnectionId();
  }
  entry.Key = m_nextCustomActionKey++;  // wraps from 65535 to 0
  entry.AnswersExpected = answersExpected;
  entry.Text = std::move(text);
  m_pendingCustomActions.Add(std::move(entry));
  // Read from the stored element, which is still the last one because m_lock is held; entry itself
  // has been moved from.
  return m_pendingCustomActions[m_pendingCustomActions.GetCount() - 1].Key;
}

// Takes one answer to a request. Earlier answers are only counted; the one that completes the
// request supplies the result sent to the client. An unknown key, such as that of a request
// already completed, is ignored.
void CApplication::CompletePendingCustomAction(const std::string& result, std::uint16_t key,
                                               bool final, bool flag) {
  TPendingCustomAction entry;
  {
    VCM::CCriticalSectionGuard guard(m_lock);
    std::int32_t index = 0;
    while (index < m_pendingCustomActions.GetCount() && m_pendingCustomActions[index].Key != key)
      ++index;
    if (index == m_pendingCustomActions.GetCount()) return;
    TPendingCustomAction& found = m_pendingCustomActions[index];
    // With three answers expected, the first two calls lower the count to 2 and then 1, and the
    // third completes the request. A final answer completes it at once, whatever the count.
    if (!final && found.AnswersExpected >= 2) {
      --found.AnswersExpected;
      return;
    }
    // Taken out of the list under the lock, so two threads answering together cannot both send the
    // reply.
    entry = std::move(found);
    m_pendingCustomActions.RemoveAt(index);
  }
  // The reply is written outside the application lock: acquiring the connection may back off
  // while its holder waits for the application lock.
  if (entry.Target == nullptr) return;
  CConnection* connection = nullptr;
  // Goes by ID, so if the connection has been unregistered since the request, the reply is
  // dropped.
  if (!AcquireConnection(entry.ConnectionId, connection)) return;
  connection->SendCustomActionResult(result, entry.Text, final, flag);
  // Gives back the lock that AcquireConnection returned with; leaving without this call would keep
  // the connection locked.
  CConnection::ReleaseHandle(&connection);
}

// Drops the requests made by the connection itself and those of other targets that belong to it,
// matched by ID.
void CApplication::RemovePendingCustomActions(const CConnection& connection) {
  VCM::CCriticalSectionGuard guard(m_lock);
  // The index moves on only when nothing was removed, because RemoveAt shifts the next entry into
  // the current place.
  for (std::int32_t i = 0; i < m_pendingCustomActions.GetCount();) {
    const TPendingCustomAction& entry = m_pendingCustomActions[i];
    if (entry.Target == &connection || entry.ConnectionId == connection.GetConnectionId())
      m_pendingCustomActions.RemoveAt(i);
    else
      ++i;
  }
}

// Tells how many answers are still awaited; an empty optional means that no request has this key,
// which differs from a count of zero.
std::optional<std::uint16_t> CApplication::GetPendingCustomActionAnswers(std::uint16_t key) {
  VCM::CCriticalSectionGuard guard(m_lock);
  for (const TPendingCustomAction& entry : m_pendingCustomActions)
    if (entry.Key == key) return entry.AnswersExpected;
  return std::nullopt;
}

std::int32_t CApplication::GetPendingCustomActionCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_pendingCustomActions.GetCount();
}

void CApplication::AddCustomActionListener() {
  VCM::CCriticalSectionGuard guard(m_lock);
  ++m_customActionListeners;
}

void CApplication::RemoveCustomActionListener() {
  VCM::CCriticalSectionGuard guard(m_lock);
  // Stops at zero, since the unsigned count would otherwise wrap to a huge number of listeners.
  if (m_customActionListeners > 0) --m_customActionListeners;
}

std::uint16_t CApplication::GetCustomActionListenerCount() {
  VCM::CCriticalSectionGuard guard(m_lock);
  return m_customActionListeners;
}

}  // namespace KORVAN::VSM
