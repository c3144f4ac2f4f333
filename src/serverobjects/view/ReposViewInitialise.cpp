// CReposView::Initialise: the session's client identity, the change reference formats, the MIME
// sync level for old clients and the repository's access lists.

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
  const VDB::TUserRecord& user = GetUser();
  auto matches = [&](const VDB::TClientIdentityRecord& record) {
    return record.Identity == connection.GetClientIdentity() && record.UserID == user.ID &&
           record.UserName == connection.GetClientUserName() &&
           record.HostName == connection.GetClientHost();
  };

  VDB::TClientIdentityRecord record;
  record.Identity = connection.GetClientIdentity();
  bool found = false;
  {
    VDB::CIterator lookup(m_repository.GetClientIdentityTable(),
                          VDB::CClientIdentityTable::kIndexIdentity);
    found = lookup.GetEqual(record);
  }
  if (!found || !matches(record)) {
    VDB::CTransaction transaction(*m_repository.GetDatabase(), kTransactionTimeoutMs);
    VDB::CIterator iterator(m_repository.GetClientIdentityTable(),
                            VDB::CClientIdentityTable::kIndexIdentity, &transaction);
    // The record read without a transaction may have gone since: then it is added anew.
    if (found) {
      record.Identity = connection.GetClientIdentity();
      found = iterator.GetEqual(record, true);
    }
    if (!found) record = VDB::TClientIdentityRecord();
    record.HostName = connection.GetClientHost();
    record.UserName = connection.GetClientUserName();
    record.UserID = user.ID;
    record.Identity = connection.GetClientIdentity();
    if (found) {
      iterator.Update(record);
    } else {
      iterator.Add(record);
    }
    iterator.Close();
    transaction.Commit();
  }
  m_clientId = record.ID;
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
