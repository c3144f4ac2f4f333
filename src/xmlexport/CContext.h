#pragma once
// CContext: the state of one running repository XML export that must survive from one step to
// the next: the options, the output buffer, the step number, the exported streams, the change
// selection, the issue map and the sets of ids referenced by what has been written so far.
//
// Selection, fixed at construction:
//   streams   option 101 names the one stream exported (none when unknown or a folder stream);
//             otherwise every stream of the repository's stream cache but folder streams, by id
//   changes   all-changes mode (flag 0x40 without 0x100000 and without an issue view): every
//             change of each exported stream inside the time window; listed mode otherwise:
//             only changes added through AddChange (references and merged-change results)
//   rights    with IExportRights, streams the user may not see are never exported, whichever
//             of the ways below selected them
//   merged    flag 0x100000: the streams and changes come from CMergedChangesIdentifier
//             (option 100 the stream lacking them, option 101 the stream holding them); with
//             0x200000 the issues linked to them, grouped by issue type in the issue map
//
// Invariants:
//   1. Every stream of GetStreams() is a non-folder stream, each once.
//   2. Every change number in the change map belongs to an exported stream and lies inside
//      the time window; each number is listed once per stream.
//   3. The issue map's type list holds each type once, in order of first addition, and each
//      type's issue list each issue once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/PolicyTable.h"
#include "vcm/CArray.h"
#include "vcm/CPropertyList.h"
#include "vcm/CXMLData.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/ClientTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/IssueHistoryTables.h"
#include "vdb/tables/IssueTables.h"
#include "vdb/tables/ServerTables.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"
#include "xmlexport/CIdSet.h"
#include "xmlexport/CIdWalk.h"
#include "xmlexport/CTimeWindow.h"

namespace KORVAN::VSM {
class CRepository;
}
namespace KORVAN::VCE {
class IExpression;
}
namespace KORVAN::VDB {
class CIssuePropBag;
}

namespace KORVAN::VSX {

class CStreamDataCursor;
class IExportRights;

class CContext {
 public:
  // The issue view id counts only with flag 0x1. With `rights` the export leaves out what they
  // do not let its user see (IExportRights.h); they must outlive the context.
  CContext(VSM::CRepository& repository, std::string schemaLocation, std::uint32_t issueViewId,
           std::uint32_t flags, const VCM::CPropertyList& options,
           IExportRights* rights = nullptr);
  virtual ~CContext();

  CContext(const CContext&) = delete;
  CContext& operator=(const CContext&) = delete;

  VSM::CRepository& GetRepository() const { return m_repository; }
  const std::string& GetSchemaLocation() const { return m_schemaLocation; }
  // 0 without flag 0x1, and once GetFirstIssueType found no view with the id.
  std::uint32_t GetIssueViewId() const { return m_issueView.ID; }
  const VDB::TIssueViewRecord& GetIssueView() const { return m_issueView; }
  std::uint32_t GetFlags() const { return m_flags; }
  bool HasFlag(std::uint32_t flag) const { return (m_flags & flag) != 0; }
  const VCM::CPropertyList& GetOptions() const { return m_options; }
  const CTimeWindow& GetTimeWindow() const { return m_window; }
  VCM::CXMLData& GetOutput() { return m_output; }
  std::int32_t GetStep() const { return m_step; }
  void SetStep(std::int32_t step) { m_step = step; }

  // ---- streams ----
  const CArray<VDB::TStreamRecord>& GetStreams() const { return m_streams; }
  bool IsStreamIncluded(std::uint32_t streamId) const;
  // The stream being written; the index must be one of GetStreams().
  void SetStreamIndex(std::int32_t index);
  std::int32_t GetStreamIndex() const { return m_streamIndex; }
  const VDB::TStreamRecord& GetCurrentStream() const { return m_streams[m_streamIndex]; }
  // The full path of a stream, its parents read from the stream table.
  std::string GetStreamPath(const VDB::TStreamRecord& stream);
  // The current stream's ChildStreams in stored order, an id met before passed over.
  bool GetFirstChildStream(std::uint32_t& streamId);
  bool GetNextChildStream(std::uint32_t& streamId);

  // ---- projects (flag 0x400000) ----
  const CArray<VDB::TStreamDataRecord>& GetProjects() const { return m_projects; }
  void SetProjectIndex(std::int32_t index);
  const VDB::TStreamDataRecord& GetCurrentProject() const { return m_projects[m_projectIndex]; }
  std::int32_t GetProjectIndex() const { return m_projectIndex; }
  // The item of option 106 (ID 0 when none) and whether it is a feature or project folder
  // still to be written.
  const VDB::TStreamDataRecord& GetSelectedItem() const { return m_selectedItem; }
  bool IsSelectedItemPending() const { return m_selectedItemPending; }
  void ClearSelectedItemPending() { m_selectedItemPending = false; }
  // The current project's versions (type 1) in the order of the type-owner-priority index;
  // with a selected item only the version it is or belongs to.
  // Whether the user the export is made for may see the project item (as stored), and the
  // entry of an item's history.
  bool MaySeeItem(const VDB::TStreamDataRecord& item) const;
  bool MaySeeItemEntry(const VDB::TStreamDataHistoryRecord& entry) const;
  bool GetFirstVersion(VDB::TStreamDataRecord& version);
  bool GetNextVersion(VDB::TStreamDataRecord& version);
  // The walk of the levels below versions, features and project folders: one cursor per open
  // level, each with the step to return to when its level ends.
  void PushCursor(std::uint32_t parentId, std::int32_t returnStep);
  CStreamDataCursor& GetTopCursor();
  // Deletes the top cursor and answers its return step; kProjectEndStep when none is left.
  std::int32_t PopCursor();
  static constexpr std::int32_t kProjectEndStep = 83;
  // Whether a project item is written: State 0, or inactive items asked for (flag 0x4000000).
  bool IsItemStateIncluded(std::uint32_t state) const;

  // ---- changes ----
  bool IsAllChangesMode() const;
  // Whether the change with the number is part of the export; in listed mode it is recorded
  // for its stream. Writers refer to a change only when this answers true.
  bool AddChange(std::uint32_t changeNumber);
  // The changes of the current stream in change-number order (Selection above).
  bool GetFirstChange(VDB::TChangeRecord& change);
  bool GetNextChange(VDB::TChangeRecord& change);
  std::uint32_t GetCurrentChangeID() const { return m_changeId; }
  std::uint32_t GetCurrentChangeNumber() const { return m_changeNumber; }
  // The items of the current change (flag 0x80) that the user may read, in item order.
  bool GetFirstChangeItem(VDB::TChangeItemRecord& item);
  bool GetNextChangeItem(VDB::TChangeItemRecord& item);
  // Whether the change's description is written: it has no items, or one the user may read.
  bool MayReadChangeText(const VDB::TChangeRecord& change);
  // The project-item history entries naming the current change number (flag 0x1000000).
  bool GetFirstChangeTask(VDB::TStreamDataHistoryRecord& entry);
  bool GetNextChangeTask(VDB::TStreamDataHistoryRecord& entry);
  // The ID of the change with the number; false when there is none.
  bool FindChangeID(std::uint32_t changeNumber, std::uint32_t& changeId);
  // The ID of the change with the number when its item with the number is one the export
  // writes (the user may read it); false otherwise.
  bool FindWrittenChangeItem(std::uint32_t changeNumber, std::uint32_t itemNumber,
                             std::uint32_t& changeId);

  // ---- issue types and issues ----
  // With an issue view the view's FilterTypes (the view is looked up here; a missing view
  // sets the view id to 0), else the issue map's types; ids without record are passed over.
  bool GetFirstIssueType(VDB::TIssueTypeRecord& type);
  bool GetNextIssueType(VDB::TIssueTypeRecord& type);
  const VDB::TIssueTypeRecord& GetCurrentIssueType() const { return m_issueType; }
  // Of the current type: fields (flag 0x10000 or 0x40000), actions (0x10000 or 0x20000),
  // states (always).
  bool GetFirstIssueField(VDB::TIssueFieldRecord& field);
  bool GetNextIssueField(VDB::TIssueFieldRecord& field);
  bool GetFirstIssueAction(VDB::TIssueActionRecord& action);
  bool GetNextIssueAction(VDB::TIssueActionRecord& action);
  bool GetFirstIssueState(VDB::TIssueStateRecord& state);
  bool GetNextIssueState(VDB::TIssueStateRecord& state);
  // The issues of the current type: through the view's condition for the type, else the
  // issue map's ids of the type.
  bool GetFirstIssue(VDB::TIssueRecord& issue);
  bool GetNextIssue(VDB::TIssueRecord& issue);
  // The current issue's values (flag 0x40000): each field of its type with a non-empty text.
  bool GetFirstFieldValue(VDB::TIssueFieldRecord& field, std::string& text);
  bool GetNextFieldValue(VDB::TIssueFieldRecord& field, std::string& text);
  // The current issue's history inside the time window (flag 0x20000).
  bool GetFirstIssueHistory(VDB::TIssueHistoryRecord& entry);
  bool GetNextIssueHistory(VDB::TIssueHistoryRecord& entry);

  // ---- issue map ----
  void AddIssue(std::uint32_t typeId, std::uint32_t issueId);
  const CArray<std::uint32_t>& GetIssueTypeIds() const { return m_issueTypeIds; }
  // The issues added under the type, in order of addition; empty for a type never added.
  const CArray<std::uint32_t>& GetIssueIds(std::uint32_t typeId) const;

  // ---- referenced ids ----
  void AddUser(std::uint32_t userId) { m_users.Add(userId); }
  // Recorded only while the export does not write all of them anyway (flags 0x4, 0x1000,
  // 0x2000).
  void AddClient(std::uint32_t clientId);
  void AddFile(std::uint32_t fileId);
  void AddFolder(std::uint32_t folderId);
  CIdSet& GetUsers() { return m_users; }
  CIdSet& GetClients() { return m_clients; }
  CIdSet& GetFiles() { return m_files; }
  CIdSet& GetFolders() { return m_folders; }

  // ---- files, folders and clients ----
  // Every record with flags 0x1000 / 0x2000 / 0x4, else the referenced ones in ascending id.
  bool GetFirstFile(VDB::TFileRecord& file);
  bool GetNextFile(VDB::TFileRecord& file) { return m_fileWalk.Next(file); }
  bool GetFirstFolder(VDB::TFolderRecord& folder);
  bool GetNextFolder(VDB::TFolderRecord& folder) { return m_folderWalk.Next(folder); }
  bool GetFirstClient(VDB::TClientIdentityRecord& client);
  bool GetNextClient(VDB::TClientIdentityRecord& client) { return m_clientWalk.Next(client); }
  // The revisions in the current stream of the files (folders) of GetFirstFile
  // (GetFirstFolder), file by file in revision order.
  bool GetFirstFileRev(VDB::TFileRevRecord& revision);
  bool GetNextFileRev(VDB::TFileRevRecord& revision);
  bool GetFirstFolderRev(VDB::TFolderRevRecord& revision);
  bool GetNextFolderRev(VDB::TFolderRevRecord& revision);
  // The current folder revision's sub-folders (flag 0x2000) and files (flag 0x1000) in name
  // order.
  bool GetFirstChildFolder(std::uint32_t& folderId);
  bool GetNextChildFolder(std::uint32_t& folderId);
  bool GetFirstChildFile(std::uint32_t& fileId);
  bool GetNextChildFile(std::uint32_t& fileId);
  // The repository's file types (flag 0x4000), and the server's events.
  bool GetFirstFileType(VDB::TMIMERecord& type);
  bool GetNextFileType(VDB::TMIMERecord& type);
  bool GetFirstEvent(VDB::TEventRecord& event);
  bool GetNextEvent(VDB::TEventRecord& event);

  // ---- users and groups ----
  // The name of a referenced user whose record is gone.
  static constexpr std::string_view kDeletedUserName = "[Deleted]";
  // The referenced users in ascending id: records without the group bit, and ids without a
  // record as a user named kDeletedUserName. With flag 0x2 every user and group of the server
  // is referenced first.
  bool GetFirstUser(VDB::TUserRecord& user);
  bool GetNextUser(VDB::TUserRecord& user) { return NextReferencedUser(false, user); }
  // The referenced records with the group bit, in ascending id.
  bool GetFirstGroup(VDB::TUserRecord& group);
  bool GetNextGroup(VDB::TUserRecord& group) { return NextReferencedUser(true, group); }
  // The UserGroupMap of the user or group last returned, in stored order (flag 0x2).
  bool GetFirstGroupRef(std::uint32_t& id);
  bool GetNextGroupRef(std::uint32_t& id);

  // ---- policy sets and policies (flag 0x8) ----
  // The rows exported: 0 up to the one before the end marker.
  static constexpr std::int32_t kPolicyRowCount = static_cast<std::int32_t>(VSM::kPolicyEndMarker);
  // The server's policy sets of this repository (Repos 0 or its id) bound to an exported
  // stream; a set bound to no stream is not exported.
  bool GetFirstPolicySet(VDB::TPolicySetRecord& set);
  bool GetNextPolicySet(VDB::TPolicySetRecord& set);
  // One value of the current policy set: the row, its index and the value (a flag policy's
  // byte as Flag, a value policy's text as Text).
  struct TPolicyValue {
    const VSM::TPolicyTableRow* Row = nullptr;
    std::int32_t Index = 0;
    bool Flag = false;
    std::string Text;
  };
  // The next row, from the position after the last one returned, for which the current set
  // holds a value of the row's kind.
  bool GetNextPolicyValue(TPolicyValue& value);
  // The policy rows in order; the index of the row is returned alongside.
  bool GetFirstPolicy(const VSM::TPolicyTableRow*& row, std::int32_t& index);
  bool GetNextPolicy(const VSM::TPolicyTableRow*& row, std::int32_t& index);

 private:
  void SelectProjects();
  void SelectStreams();
  bool NextIssueOfView(bool found, VDB::TIssueRecord& issue);
  bool NextFieldValue(bool found, VDB::TIssueFieldRecord& field, std::string& text);
  bool NextIssueHistory(bool found, VDB::TIssueHistoryRecord& entry);
  bool NextVersion(bool found, VDB::TStreamDataRecord& version);
  bool NextFileRevOfFile(bool more, VDB::TFileRevRecord& revision);
  bool NextFolderRevOfFolder(bool more, VDB::TFolderRevRecord& revision);
  void IdentifyMergedChanges();
  bool TakeChange(VDB::TChangeRecord& change);
  bool NextReferencedUser(bool groups, VDB::TUserRecord& record);
  bool TakePolicySet(bool found, VDB::TPolicySetRecord& set);
  // The next readable item from the cursor's position (found: the cursor's last answer).
  bool NextReadableItem(bool found, VDB::TChangeItemRecord& item);
  // Whether the user may see the stream (true without rights).
  bool MaySee(const VDB::TStreamRecord& stream) const;
  // The next entry of the change's tasks that the user may see, from `found` on.
  bool NextChangeTask(bool found, VDB::TStreamDataHistoryRecord& entry);

  VSM::CRepository& m_repository;
  IExportRights* m_rights;
  std::string m_schemaLocation;
  VDB::TIssueViewRecord m_issueView;
  std::uint32_t m_flags = 0;
  VCM::CPropertyList m_options;
  std::int32_t m_step = 0;
  VCM::CXMLData m_output;
  CTimeWindow m_window;

  // Issue cursors. The condition reads the current issue through the bag.
  VDB::CIterator m_issueTypeIterator;  // index 0
  VDB::TIssueTypeRecord m_issueType;
  std::int32_t m_issueTypePosition = 0;
  std::unique_ptr<VDB::CTable> m_issueFieldTable;
  VDB::CIterator m_issueFieldIterator;   // index 1 (Type)
  VDB::CIterator m_fieldValueIterator;   // index 1 (Type)
  VDB::CIterator m_issueActionIterator;  // index 1 (Type)
  VDB::CIterator m_issueStateIterator;   // index 1 (IssueTypeID)
  VDB::CIterator m_issueIterator;
  VDB::TIssueRecord m_issue;
  std::unique_ptr<VDB::CIssuePropBag> m_issueBag;
  std::unique_ptr<VCE::IExpression> m_condition;
  bool m_conditionRanged = false;
  std::int32_t m_issuePosition = 0;
  VDB::CIterator m_issueHistoryIterator;  // index 1 (IssueID)

  VDB::CIterator m_streamIterator;  // index 0, for stream paths
  CArray<VDB::TStreamRecord> m_streams;
  std::int32_t m_streamIndex = 0;
  std::int32_t m_childStreamPosition = 0;

  VDB::TStreamDataRecord m_selectedItem;
  bool m_selectedItemPending = false;
  CArray<VDB::TStreamDataRecord> m_projects;
  std::int32_t m_projectIndex = 0;
  VDB::CIterator m_versionIterator;  // index 2 (Type, OwnerID, Priority, ID)
  std::vector<std::unique_ptr<CStreamDataCursor>> m_cursors;
  std::vector<std::int32_t> m_returnSteps;

  VDB::CIterator m_streamChangeIterator;  // change index 3 (StreamID, RefNo)
  VDB::CIterator m_changeNumberIterator;  // change index 2 (RefNo)
  std::uint32_t m_changeId = 0;
  std::uint32_t m_changeNumber = 0;
  bool m_changesEnded = true;  // all-changes mode: the current stream's list has ended
  // Listed mode: the current stream's listed numbers, ascending, and the next to look up.
  CArray<std::uint32_t> m_listedChanges;
  std::int32_t m_listedPosition = 0;
  std::map<std::uint32_t, CArray<std::uint32_t>> m_changeMap;  // stream id -> change numbers
  VDB::CIterator m_changeItemIterator;                         // index 0 (ChangeID, Item)
  VDB::CIterator m_changeTaskIterator;  // project-item history, index 2 (ChangeRef, ...)

  CArray<std::uint32_t> m_issueTypeIds;
  std::map<std::uint32_t, CArray<std::uint32_t>> m_issueMap;  // issue type id -> issue ids

  CIdSet m_users;
  CIdSet m_clients;
  CIdSet m_files;
  CIdSet m_folders;
  CIdWalk m_fileWalk;
  CIdWalk m_folderWalk;
  CIdWalk m_clientWalk;
  CIdWalk m_userWalk;
  VDB::TUserRecord m_user;  // the user or group last returned
  std::int32_t m_groupRefPosition = 0;
  VDB::TFileRecord m_file;  // the file whose revisions are being walked
  VDB::TFolderRecord m_folder;
  bool m_revisionWalkStarted = false;  // a file (folder) is being walked in the revision index
  VDB::CIterator m_fileRevIterator;    // index 0 (ID, StreamID, Revision)
  VDB::CIterator m_folderRevIterator;  // index 0 (ID, Stream, Revision)
  VDB::TFolderRevRecord m_folderRev;   // the current folder revision, for its children
  std::uint32_t m_childPosition = 0;
  VDB::CIterator m_fileTypeIterator;   // the repository's file types, index 0
  VDB::CIterator m_eventIterator;      // the server's events, index 0
  VDB::CIterator m_policySetIterator;  // the server's policy sets, index 0
  VDB::TPolicySetRecord m_policySet;   // the current set
  std::int32_t m_policyRow = 0;        // next row of GetNextPolicyValue / GetNextPolicy
};

}  // namespace KORVAN::VSX
