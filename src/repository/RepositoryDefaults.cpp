// CRepository: the default content of a new repository, written once after its creation.
//
// All of it goes into one repository transaction, so that a failure stores nothing:
//   stream mode:  the top-level stream folders asked for ("Development", "Release",
//                 "Testing", in that order), then the first stream under the first of them
//                 (or at the top) with its root folder and that folder's revision 1;
//   project mode: the first project item and its first history entry;
//   both:         the repository-wide access lists and the configuration record (change
//                 reference formats, upgrade level; never a database version, so the next
//                 open still runs the steps for databases of version 0).

#include <string>

#include "repository/CRepository.h"
#include "repository/ProjectItemValues.h"
#include "server/EventRows.h"
#include "vdb/CIterator.h"
#include "vdb/CTransaction.h"

namespace KORVAN::VSM {

namespace {

constexpr std::uint16_t kConfigPropItemChangeRefFormat = 18;
constexpr const char* kItemChangeRefFormat = "$p/$v/$t";
constexpr std::uint32_t kSecondListFolderId = 0xFFFFFFFF;

struct TDefaultFolder {
  bool TRepositoryDefaults::*Flag;
  const char* Name;
  const char* Description;
};

constexpr TDefaultFolder kDefaultFolders[] = {
    {&TRepositoryDefaults::CreateDevelopment, "Development", "Streams/Projects in Development"},
    {&TRepositoryDefaults::CreateRelease, "Release", "Releases of Streams/Projects"},
    {&TRepositoryDefaults::CreateTesting, "Testing", "Streams/Projects for Testing"},
};

}  // namespace

void CRepository::CreateDefaults(const TRepositoryDefaults& defaults) {
  try {
    VDB::CTransaction transaction(*m_database, VDB::CTransaction::kDefaultTimeoutMs);
    if (!defaults.ProjectMode) {
      if (!CreateFirstStream(defaults, transaction)) return;  // reported; nothing committed
    } else if (!defaults.FirstStreamName.empty()) {
      VDB::CIterator items(m_streamDataTable.get(), VDB::CStreamDataTable::kIndexID, &transaction);
      VDB::TStreamDataRecord project;
      project.Name = defaults.FirstStreamName;
      project.Type = VDB::TStreamDataRecord::kTypeProject;
      project.CreateNewStream = 1;
      items.Add(project);
      VDB::TStreamDataHistoryRecord history =
          VRO::MakeStreamDataHistory(project, defaults.UserId, VDB::TStreamDataRecord(project.ID));
      VDB::CIterator entries(m_streamDataHistoryTable.get(), VDB::CStreamDataHistoryTable::kIndexID,
                             &transaction);
      entries.Add(history);
    }

    {
      VDB::CIterator permissions(m_folderPermissionsTable.get(),
                                 VDB::CFolderPermissionsTable::kIndexStreamFolder, &transaction);
      const auto addList = [&permissions](std::uint32_t folderId,
                                          const CArray<std::uint32_t>& users,
                                          const CArray<std::uint32_t>& rights) {
        if (users.IsEmpty()) return;
        VDB::TFolderPermissionsRecord record;
        record.StreamID = 0;
        record.FolderID = folderId;
        record.AccessUsers = users;
        record.AccessPermissions = rights;
        permissions.Add(record);
      };
      addList(0, defaults.RepositoryUsers, defaults.RepositoryPermissions);
      addList(kSecondListFolderId, defaults.SecondUsers, defaults.SecondPermissions);
    }

    {
      VDB::TReposConfigRecord config;
      config.ChangeRefFormat =
          defaults.ChangeRefFormat.empty() ? GetName() + "/$n" : defaults.ChangeRefFormat;
      config.NextChangeNo = 1;
      config.NextChangeRef = 1;
      config.LastIntegChangeRef = 0;
      config.SetCurrentUpgradeLevel();
      config.Props.SetString(kConfigPropItemChangeRefFormat, kItemChangeRefFormat);
      VDB::CIterator iterator(m_configTable.get(), VDB::CReposConfigTable::kIndexID, &transaction);
      iterator.Add(config);
    }
    transaction.Commit();
  } catch (const EBaseException& error) {
    ReportEvent(Event::E0053, error.GetMessageText());
    return;
  }
  // The caches may have been filled from the empty tables.
  ClearStreamCache();
  ClearConfigCache();
  // A plug-in worker would be told of the new stream here; this system has none.
  LoadMIMECache(nullptr, nullptr);
}

bool CRepository::CreateFirstStream(const TRepositoryDefaults& defaults,
                                    VDB::CTransaction& transaction) {
  VDB::CIterator streams(m_streamTable.get(), VDB::CStreamTable::kIndexParentIDName, &transaction);
  std::uint32_t firstFolderId = 0;
  for (const TDefaultFolder& folder : kDefaultFolders) {
    if (!(defaults.*folder.Flag)) continue;
    VDB::TStreamRecord record;
    record.ParentID = 0;
    record.Name = folder.Name;
    record.Description = folder.Description;
    record.IsFolder = 1;
    streams.Add(record);
    if (firstFolderId == 0) firstFolderId = record.ID;
  }
  if (defaults.FirstStreamName.empty()) return true;

  VDB::TStreamRecord stream;
  stream.ParentID = firstFolderId;
  stream.Name = defaults.FirstStreamName;
  stream.IsFolder = 0;
  streams.Add(stream);

  VDB::TFolderRecord root;
  root.Streams.Add(stream.ID);
  root.HeadRevisions.Add(1);
  {
    VDB::CIterator folders(m_folderTable.get(), VDB::CFolderTable::kIndexID, &transaction);
    folders.Add(root);
  }
  {
    VDB::TFolderRevRecord revision;
    revision.ID = root.ID;
    revision.Stream = stream.ID;
    revision.Revision = 1;
    VDB::CIterator revisions(m_folderRevTable.get(),
                             VDB::CFolderRevTable::kIndexFolderStreamRevision, &transaction);
    revisions.Add(revision);
  }

  VDB::TStreamRecord stored;
  stored.ParentID = stream.ParentID;
  stored.Name = stream.Name;
  if (!streams.GetEqual(stored, true)) {
    ReportEvent(Event::E0057, {}, {}, {}, {});
    return false;
  }
  stored.RootFolderID = root.ID;
  streams.Update(stored);
  return true;
}

}  // namespace KORVAN::VSM
