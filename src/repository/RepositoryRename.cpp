// CRepository: rename, and the clean-up of the folder records a workspace change made.
//
// Rename: the server's "repos" record holds "<repository name>|<database name>". The database
// name is what the database files or table prefix are named after; a rename changes only the
// repository name and keeps the database name it had (the old repository name when the record
// had none), so that the next start opens the same database. While the record changes the
// repository is out of the application's registry, so that no client finds it under either
// name; it goes back under the new name on success and under the old one on any failure.
// A new name must be a valid repository name (a "|" in it would move the repository onto
// another database at the next start) and must not be too similar to the name of another
// registered repository (the registry would lose one of the two).

#include "repository/CRepository.h"
#include "server/CApplication.h"
#include "server/EventRows.h"
#include "vdb/CIterator.h"
#include "vdb/CIteratorPeer.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

constexpr std::uint16_t kFolderItemType = 2;

}  // namespace

bool CRepository::RenameRepository(const std::string& newName) {
  if (!CApplication::IsValidRepositoryName(newName)) {
    ReportEvent(Event::E0353, newName);
    return false;
  }
  // The registry holds one repository per name: a second one under the new name would hide
  // the first. The new name is reserved until the rename ended, against creations and other
  // renames meanwhile; the repository's own name, out of the registry then, is no other's.
  m_application.RemoveRepository(GetId());
  if (!m_application.ReserveRepositoryName(newName)) {
    m_application.AddRepository(this);
    return false;
  }
  const bool renamed = RenameReserved(newName);
  m_application.AddRepository(this);
  m_application.ReleaseRepositoryName(newName);
  return renamed;
}

bool CRepository::RenameReserved(const std::string& newName) {
  try {
    VDB::TRepositoryRecord record;
    record.ID = GetId();
    bool found = false;
    {
      VDB::CTransaction transaction(*m_application.GetDatabase(),
                                    VDB::CTransaction::kDefaultTimeoutMs);
      {
        VDB::CIterator iterator(m_application.GetRepositoryTable(),
                                VDB::CRepositoryTable::kIndexID, &transaction);
        found = iterator.GetEqual(record, true);
        if (found) {
          record.SetReposName(newName, GetEffectiveDatabaseName());
          iterator.Update(record);
        }
      }
      if (found) transaction.Commit();
    }
    // Reported once the transaction ended: the server script hears of the event.
    if (!found) {
      ReportEvent(Event::E0515, GetName());
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(m_nameLock);
      if (m_databaseName.empty()) m_databaseName = m_repositoryName;
      m_repositoryName = newName;
      m_record.Name = record.Name;
    }
  } catch (const EBaseException& error) {
    ReportEvent(Event::E0510, error.GetMessageText());
    return false;
  }
  return true;
}

void CRepository::DeleteWorkspaceChangeFolders(std::uint32_t workspaceChangeId,
                                               VDB::CTransaction& transaction) {
  VDB::CIterator items(m_wsChangeItemTable.get(), VDB::CWSChangeItemTable::kIndexWSChangeItem,
                       &transaction);
  VDB::CIterator folders(m_folderTable.get(), VDB::CFolderTable::kIndexID, &transaction);
  VDB::TWSChangeItemRecord item;
  item.WSChange = workspaceChangeId;
  items.SetKeyFilter(item, 1, VDB::KeyFilterMode::Prefix);
  for (bool more = items.GetFirst(item, true); more && item.WSChange == workspaceChangeId;
       more = items.GetNext(item, true)) {
    if (item.Type != kFolderItemType) continue;
    VDB::TFolderRecord folder;
    folder.ID = item.File;
    if (!folders.GetEqual(folder, true)) continue;
    folders.Delete(folder);
    item.File = 0;
    items.Update(item);
  }
}

}  // namespace KORVAN::VSM
