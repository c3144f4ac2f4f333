// CReposView::Initialise: the session's client identity, the change reference formats, the MIME
// sync level for old clients and the repository's access lists.
//
// The client identity record is read without a transaction; when it is missing or names
// another user, host or client user, it is written only if the repository's write transaction
// can be had at once. Otherwise each later request of the view tries again, without waiting,
// until it is written: opening a repository never waits for another client's submit.

#include <optional>

#include "repository/CRepository.h"
#include "server/CConnection.h"
#include "server/EventRows.h"
#include "serverobjects/view/AccessList.h"
#include "serverobjects/view/CReposView.h"
#include "vcm/Assert.h"
#include "vcm/CBuffer.h"
#include "vcm/EBaseException.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"
#include "vdb/DatabaseExceptions.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/ReposConfigTables.h"

namespace KORVAN::VSO {

namespace {

// Clients older than this get the MIME sync level (message 3).
constexpr std::uint16_t kSyncLevelBeforeMajor = 2006;
constexpr std::uint8_t kSyncLevelBeforeMinor = 2;

}  // namespace

void CReposView::Initialise() {
  VCM_ASSERT(m_clientConnection != nullptr);
  try {
    InitialiseClientIdentity();
  } catch (const EBaseException& exception) {
    m_clientIdentityUnwritten = false;
    ReportEvent(VSM::Event::E0086, exception.GetMessageText());
  }
  SendChangeRefFormats();
  if (!m_clientConnection->ClientVersionAtLeast(kSyncLevelBeforeMajor, kSyncLevelBeforeMinor, 0)) {
    VCM::CBuffer message;
    message.WriteUInt16(GetMIMESyncLevel());
    Send(ReposViewMessage::kMIMESyncLevel, message);
  }
  try {
    SendRepositoryPermissions();
  } catch (const EBaseException& exception) {
    ReportEvent(VSM::Event::E0087, exception.GetMessageText());
  }
}

void CReposView::InitialiseClientIdentity() {
  const VSM::CConnection& connection = *m_clientConnection;
  VDB::TClientIdentityRecord record;
  record.Identity = connection.GetClientIdentity();
  bool found = false;
  {
    VDB::CIterator lookup(m_repository.GetClientIdentityTable(),
                          VDB::CClientIdentityTable::kIndexIdentity);
    found = lookup.GetEqual(record);
  }
  if (found) m_clientId = record.ID;
  m_clientIdentityUnwritten = !found || !MatchesSession(record);
  if (m_clientIdentityUnwritten) TryWriteClientIdentity();
}

bool CReposView::MatchesSession(const VDB::TClientIdentityRecord& record) const {
  const VSM::CConnection& connection = *m_clientConnection;
  return record.Identity == connection.GetClientIdentity() && record.UserID == GetUser().ID &&
         record.UserName == connection.GetClientUserName() &&
         record.HostName == connection.GetClientHost();
}

void CReposView::TryWriteClientIdentity() {
  const VSM::CConnection& connection = *m_clientConnection;
  // Without waiting: another client may hold the repository's write transaction across its
  // requests (a submit), and a view must not wait for that.
  std::optional<VDB::CTransaction> transaction;
  try {
    transaction.emplace(*m_repository.GetDatabase(), 0);
  } catch (const VDB::ETimoutError&) {
    return;
  }
  VDB::CIterator iterator(m_repository.GetClientIdentityTable(),
                          VDB::CClientIdentityTable::kIndexIdentity, &*transaction);
  VDB::TClientIdentityRecord record;
  record.Identity = connection.GetClientIdentity();
  // Read again under the transaction: the record may have come or gone since.
  const bool found = iterator.GetEqual(record, true);
  if (!found) record = VDB::TClientIdentityRecord();
  record.HostName = connection.GetClientHost();
  record.UserName = connection.GetClientUserName();
  record.UserID = GetUser().ID;
  record.Identity = connection.GetClientIdentity();
  if (found) {
    iterator.Update(record);
  } else {
    iterator.Add(record);
  }
  iterator.Close();
  transaction->Commit();
  m_clientId = record.ID;
  m_clientIdentityUnwritten = false;
}

void CReposView::WriteUnwrittenClientIdentity() {
  if (!m_clientIdentityUnwritten) return;
  try {
    TryWriteClientIdentity();
  } catch (const EBaseException& exception) {
    // Reported once, as at the view's opening; the view goes on with what it has.
    m_clientIdentityUnwritten = false;
    ReportEvent(VSM::Event::E0086, exception.GetMessageText());
  }
}

void CReposView::SendChangeRefFormats() {
  try {
    VDB::CIterator iterator(m_repository.GetConfigTable(), 0);
    VDB::TReposConfigRecord config;
    if (!iterator.GetFirst(config)) {
      ReportEvent(VSM::Event::E0084);
      return;
    }
    VCM::CBuffer message;
    message.WriteString(config.ChangeRefFormat);
    message.WriteString(config.GetItemChangeRefFormat());
    Send(ReposViewMessage::kChangeRefFormats, message);
  } catch (const EBaseException& exception) {
    ReportEvent(VSM::Event::E0085, exception.GetMessageText());
  }
}

void CReposView::SendRepositoryPermissions() {
  VDB::CIterator iterator(m_repository.GetFolderPermissionsTable(),
                          VDB::CFolderPermissionsTable::kIndexStreamFolder);
  TAccessList rootFolder;
  ReadFolderPermissions(iterator, 0, 0, rootFolder);
  // A repository without a stream-level record of its own sends that list empty, not the
  // root-folder list again: the two lists grant different rights.
  TAccessList streamLevel;
  ReadFolderPermissions(iterator, 0, kStreamLevelFolderID, streamLevel);
  VCM::CBuffer message;
  WriteAccessList(message, rootFolder);
  WriteAccessList(message, streamLevel);
  Send(ReposViewMessage::kRepositoryPermissions, message);
}

}  // namespace KORVAN::VSO
