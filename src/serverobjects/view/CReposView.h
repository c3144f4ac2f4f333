#pragma once
// CReposView: one session's view of one open repository. It is a message target (ObjectKind 1)
// of the client's connection, and the object through which every repository-level server object
// of the session reaches the repository, reports events (with the session's user, the
// repository and the session's client identity) and checks the user's policies.
//
// Three creators: the connection when a client opens a repository (construction, then
// Initialise, then the view's id goes back to the client); the exporter on its in-process
// connection (no Initialise); the review submit of the repository worker, on the repository's
// own in-process connection whose user is the review's author while the review is submitted
// (no Initialise; never a client's connection). A view without Initialise reports its events
// with ClientID 0.
//
// Messages the view itself sends (integers big-endian, text = u16 byte count + UTF-8):
//
//   MESSAGE  FIELD            SIZE  DESCRIPTION
//   6        target id          2   construction, with a connection (through target id 0)
//            ObjectKind         1   1
//   4        ChangeRefFormat  2+n   Initialise, when the repository has a configuration record
//            item format      2+n   the item change reference format (config property 18)
//   3        sync level         2   Initialise, only to clients older than 2006.2
//   5        count a            4   Initialise: the repository's root-folder list (0, 0) ...
//            a pairs          8×a   ... {u32 user or group id, u32 right bits}
//            count b            4   the repository's stream-level list (0, 0xFFFFFFFF) ...
//            b pairs          8×b   ... empty when that record is missing
//   1        data chunk      2+n   Continue: at most 1024 bytes of the pending data (SendStream)
//   2        (empty)            0   Continue: the pending data is complete or failed
//   7        target id          2   destruction (through target id 0)
//
// States and transitions:
//   created (registered and announced; with policy 13 the stream list target is made and has
//   sent its list) --Initialise--> ClientID set (0 when the identity step failed)
//   any --SetPendingData--> sending (idle target of the connection)
//   sending --Continue sends the last chunk, or fails--> not sending (message 2 sent)
//   any --destruction--> message 7 sent, unregistered
//
// Ownership: sub-targets are registered with the connection, whose registry owns and deletes
// them; the view keeps a plain pointer to those the client cannot close (the stream list, the
// change items, the file revisions) and the id of the others, which it looks up again. The view
// owns the pending data stream. The repository outlives every view on it.
//
// The view holds no lock: it runs on the thread that delivers its connection's messages.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vcm/CArray.h"

namespace KORVAN::VCM {
class CBuffer;
class CFilePath;
}  // namespace KORVAN::VCM
namespace KORVAN::VDB {
class CIterator;
class CTransaction;
struct TChangeItemRecord;
struct TClientIdentityRecord;
struct TChangeRecord;
struct TFileRecord;
struct TFileRevRecord;
struct TFolderRecord;
struct TFolderRevRecord;
struct TMIMERecord;
struct TStreamRecord;
struct TWSChangeItemRecord;
struct TUserRecord;
struct TIssueRecord;
struct TIssueActionRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CApplication;
class CConnection;
class CRepository;
}  // namespace KORVAN::VSM

namespace KORVAN::VSO {

class CAnnotateState;
class CChangeEnum;
class CChangeItemEnum;
class CFileEnum;
class CFileHashEnum;
class CFileRevnEnum;
class CIssueEnum;
class CStreamEnum;
class CVisitedChanges;
struct TAccessList;

// The messages of the view (server to client).
namespace ReposViewMessage {
inline constexpr std::uint16_t kData = 1;
inline constexpr std::uint16_t kDataEnd = 2;
inline constexpr std::uint16_t kMIMESyncLevel = 3;
inline constexpr std::uint16_t kChangeRefFormats = 4;
inline constexpr std::uint16_t kRepositoryPermissions = 5;
}  // namespace ReposViewMessage

// The requests of the view that this class answers itself (the whole table is in
// ReposViewDispatch.cpp).
namespace ReposViewRequest {
inline constexpr std::uint16_t kStreamList = 0;
}  // namespace ReposViewRequest

class CReposView : public VSM::CMsgTarget {
 public:
  // Chunk size of the pending data's messages.
  static constexpr std::uint32_t kDataChunkSize = 1024;
  // Time-out of the view's transactions.
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // The status byte of the requests' replies, and the right that reading a file's content needs.
  static constexpr std::uint8_t kDone = 0;
  static constexpr std::uint8_t kFailed = 1;
  static constexpr std::uint8_t kRefused = 4;
  static constexpr std::uint32_t kReadRight = 0x2;
  // The right that changing a file needs.
  static constexpr std::uint32_t kEditRight = 0x4;
  // The right that deleting a file needs.
  static constexpr std::uint32_t kDeleteRight = 0x10;
  // The property of a notification that names its repository.
  static constexpr std::uint16_t kNotifyRepository = 1;

  // Registers and announces the view when the connection is not null; then, when the session
  // user holds policy 13 "Developer User" for the repository, makes the stream list target,
  // which sends the stream list (a failure of the list passes to the caller, and the list
  // target is gone again). Without a connection nothing is sent and the id is 0.
  CReposView(VSM::CConnection* connection, VSM::CRepository& repository);
  // Deletes the pending data stream; the base sends message 7 and unregisters the view. The
  // sub-targets stay with the connection.
  ~CReposView() override;

  // Run once by the open-repository request, right after construction: the client identity,
  // message 4, message 3 (old clients) and message 5. Each step reports its own failure and
  // the next still runs. Needs a connection.
  void Initialise();

  // The request dispatcher (ReposViewDispatch.cpp): runs the action of the request's code and
  // sends its reply under the code with bit 15 set. An unknown code reports E0089 and gets no
  // reply; an exception of an action reports E0088 and appends {u8 2, its text} to the reply,
  // and so does an allocation that fails (std::bad_alloc), with the out-of-memory text.
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // Sends the next chunks of the pending data; true while more is to come.
  bool Continue() override;

  // Makes the stream the view's pending data and the view the connection's idle target. With
  // singleBlock the transfer ends after the first Continue that sends data.
  void SetPendingData(std::unique_ptr<VFH::CReadStream> stream, bool singleBlock);
  bool HasPendingData() const { return m_pendingData != nullptr; }

  // Property 0 (u16) of the server's configuration record; 0 when absent or unreadable.
  std::uint16_t GetMIMESyncLevel();

  // Reports an event row with the session's user, the repository and ClientID.
  void ReportEvent(VSM::TEventRow row, std::string_view p1 = {}, std::string_view p2 = {},
                   std::string_view p3 = {}, std::string_view p4 = {});
  // The application's policy checks for the session's user, the repository and the stream
  // (0: the repository level).
  bool HasPolicy(std::uint32_t policy, std::uint32_t streamId);
  std::string GetPolicyValue(std::uint32_t policy, std::uint32_t streamId);

  // The effective stream-level access list of a stream: its own (stream, 0xFFFFFFFF) entry,
  // else its parent's, up to the server's default at stream 0. A stream that cannot be found
  // reports E0239 and empties the list. The iterators are on the repository's
  // "folder_permissions" and "stream" primary indexes (they fix transaction and locks).
  void GetFolderPermissions(std::uint32_t streamId, TAccessList& list,
                            VDB::CIterator& folderPermissions, VDB::CIterator& streams);
  // The effective access list of a stream's root folder: its (stream, RootFolderID) entry,
  // else its parent's; at stream 0 the repository's (0, 0) entry, else the server's default. A
  // stream missing from the stream cache reports E0238 and empties the list.
  void GetRootFolderPermissions(std::uint32_t streamId, TAccessList& list,
                                VDB::CIterator& folderPermissions);
  // Whether the session user sees the stream (Access::kSeeStream) and holds every bit of
  // `rights` on its effective stream-level list. Every request that acts on a stream asks this
  // before it looks any further, so that a stream the user may not see is refused like one he
  // may not act on. The iterators fix the transaction.
  bool HoldsStreamRights(const VDB::TStreamRecord& stream, std::uint32_t rights,
                         VDB::CIterator& folderPermissions, VDB::CIterator& streams);
  // The same for a stream by id, read without a transaction; false for a stream that is not
  // there.
  bool HoldsStreamRights(std::uint32_t streamId, std::uint32_t rights);
  // Whether the user may see the stream and write into it: see it, and edit under its root
  // folder's list (what a server-made change, a merge or a mirror, writes into it).
  bool MayWriteStream(std::uint32_t streamId);
  // Whether the user may name merges from the source into the destination (a merge path, a
  // pending merge-path change): the sight of the source, and the destination his to write into.
  bool MayRouteMerges(std::uint32_t srcStreamId, std::uint32_t dstStreamId);
  // Whether the change of that RefNo exists in a stream the user sees.
  bool MaySeeChange(std::uint32_t refNo);
  // Whether the user may put the stream below `parent` (ID 0: the top level), renamed or not, as
  // the stream list's move asks: the sight of both, Access::kMoveStream on the stream and
  // Access::kCreateStream below the parent. Refused, `refusal` names the missing right's event
  // (W0238 the stream's, W0239 the parent's). The iterators fix the transaction.
  bool MayMoveStream(const VDB::TStreamRecord& stream, const VDB::TStreamRecord& parent,
                     VDB::CIterator& folderPermissions, VDB::CIterator& streams,
                     VSM::TEventRow& refusal);
  // Whether the user may remove every merge path that has the stream as source or destination
  // (what closing its project item does): the stream his to edit (sight and
  // Access::kMoveStream) and each path his to delete (MayRouteMerges of its two streams, of
  // those still there). True for a stream without merge paths. Read in the transaction (none:
  // without one).
  bool MayDropMergePaths(std::uint32_t streamId, VDB::CTransaction* transaction);

  // ---- revision lookup through streams (ReposViewLookup.cpp) ----
  // Every lookup reads through the iterators the caller opened (they fix the transaction);
  // folder records and folder revisions are read with `lock`, everything else without. A
  // revision satisfies a change limit when the limit is 0 or its ChangeRef is at most the
  // limit; the newest satisfying revision is taken, revision 1 when none does.
  //
  // The folder a path leads to in a stream: with pathNamesFolder every component is a folder,
  // otherwise the last one is a file name and its folder is the answer. Walks from the
  // stream's root folder through the listings (SubFolders, then DeletedSubFolders with
  // includeDeleted; older revisions of the stream's own folder revisions with searchOlder).
  // When `access` is given it receives the list that applies at the folder reached: the
  // stream's root folder list, replaced by the list of each folder on the way that has one of
  // its own as the stream sees it (ReadOwnFolderList: the stream's record, else a base
  // stream's). Every read check of a folder or file takes its lists from this walk.
  // Answers the folder's id with its record and revision, or 0: a missing stream, root folder
  // or revision reports its event, a name not found reports nothing.
  std::uint32_t GetFolderRevision(VDB::CIterator& folders, VDB::CIterator& folderRevisions,
                                  VDB::TFolderRecord& folder, VDB::TFolderRevRecord& revision,
                                  const VCM::CFilePath& path, std::uint32_t streamId,
                                  std::uint32_t changeLimit, bool pathNamesFolder, bool lock,
                                  bool includeDeleted, bool searchOlder, TAccessList* access,
                                  VDB::CIterator& folderPermissions);
  // The file at the end of the path: its id with its record and revision, or 0 when the path,
  // the file record or a revision at the file's head is missing. `permitted` tells whether the
  // session user holds every bit of `requiredBits` on the file (its own list as the stream sees
  // it, else that of the folders on its path).
  std::uint32_t GetFileRevision(VDB::CIterator& folders, VDB::CIterator& folderRevisions,
                                VDB::TFileRecord& file, VDB::TFileRevRecord& revision,
                                const VCM::CFilePath& path, std::uint32_t streamId,
                                std::uint32_t changeLimit, std::uint32_t requiredBits,
                                bool includeDeleted, bool& permitted, bool searchOlder);
  // Whether the session user may read the file's content in the stream: right 0x2 on the file
  // at its place, the path its revisions put it at (which must still lead to the file).
  bool MayReadFile(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream);
  // The session user's rights on the file in the stream at that place; 0 where the stream does
  // not hold the file (or its place is unknown).
  std::uint32_t GetFileRights(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream);
  // Whether the user may keep an item of a workspace change of the stream (a pending change, a
  // lock, a shelved file): the sight of the stream, and at every place the item names the read
  // right, for a lock (LockFlags 0x1) the edit right as well: at its path (a file not there yet
  // takes its folder's list), and at its new path after a rename with the right to add a file
  // there. A file the item names by id must be the one at its path (deleted ones of the stream
  // included): an item cannot borrow another file's rights. Stream 0 (a workspace that began no
  // sync) names no place and is not tested.
  bool MayHoldWorkspaceItem(std::uint32_t streamId, const VDB::TWSChangeItemRecord& item);
  // Whether the user may read an item of a workspace change of the stream (list it, take it
  // back): the read right at its path and at its new path after a rename, judged by the places
  // alone where its id names another file (a client's number for a file it adds, or a file
  // elsewhere: an item cannot borrow another file's list). Stream 0 names no place.
  bool MayReadWorkspaceItem(std::uint32_t streamId, const VDB::TWSChangeItemRecord& item);
  // Whether the user may act on an item of another user's workspace change of the stream (remove
  // it with its change): the edit right at its path and at its new path after a rename, judged by
  // the places alone where its id names another file. Stream 0 names no place.
  bool MayActOnWorkspaceItem(std::uint32_t streamId, const VDB::TWSChangeItemRecord& item);
  // The list that applies at a folder of the stream named by its id, gathered by the path walk
  // to its place (the stream's root folder, or the path its revisions put it at); false when
  // that path does not lead to the folder (or is unknown), which callers take as unreadable.
  bool GetFolderAccess(std::uint32_t folderId, const VDB::TStreamRecord& stream,
                       TAccessList& list);
  // Whether the list grants the session user the read right 0x2 in the stream.
  bool MayRead(const TAccessList& list, const VDB::TStreamRecord& stream) const;

  // ---- issue type permissions, stream paths and change visibility (ReposViewVisibility.cpp)
  // The issue types the session user may use in a stream, from the "issue_permission" records
  // of the nearest stream up the tree that has any (stream 0: the repository's): the user's
  // own record, else the union of the user's groups' records (a group record without types
  // empties the list and decides), else the record for everyone. The two flags are the
  // records' properties 0 and 1 (true when absent); over groups flag 0 is OR-ed and flag 1
  // AND-ed into the values passed in. False only when a stream on the way up is missing (or
  // met twice: a damaged table).
  bool GetPermittedIssueTypes(std::uint32_t streamId, CArray<std::uint32_t>& typeIds, bool& flag0,
                              bool& flag1, VDB::CTransaction* transaction);
  // Whether the action leads to a state that accepts changes (false when the action or its
  // end state is missing).
  bool IsChangeAcceptAction(std::uint32_t issueTypeId, std::uint32_t actionId);

  // ---- issue actions (ReposViewIssueActions.cpp) ----
  // Applies an action to an issue in the caller's repository transaction: creates the issue
  // (ID 0: its Ref from the counters) or updates the stored one (the action's end state, the
  // end user, a reverse delta of the field values in the history entry); follows the issue's
  // review link and rejects the review, or accepts it when every linked issue is in a state
  // that accepts changes (reviewAccepted then tells the caller to wake the repository worker);
  // writes the history entry (its id into historyId when given), links it to the change with
  // RefNo changeRefNo and runs the issue action trigger. reviewChangeId links the issue to that
  // review first. 0 done; 1 failed and 4 refused (policy 9), reported, with nothing written in
  // the transaction, which the caller then aborts. Database failures pass to the caller.
  std::uint8_t PerformIssueAction(VDB::CTransaction* transaction, VDB::TIssueRecord& issue,
                                  std::uint32_t actionId, std::uint32_t endUserId,
                                  const std::string& completionTime, const std::string& description,
                                  bool& reviewAccepted, std::uint32_t changeRefNo,
                                  std::uint32_t reviewChangeId, std::uint32_t* historyId);
  // Whether the user may be an action's operator or end user by the list: an entry for him,
  // for everyone (0), for the session user (0xFFFFFFFE) or for a group he belongs to; the
  // logical user 0xFFFFFFFD only by its own entry. Kind 1 admits only groups, 2 only users.
  bool IsUserInList(std::uint32_t userId, const CArray<std::uint32_t>& list, std::uint8_t kind);
  // Whether the issue has a non-empty value for every field of the list.
  bool HasMandatoryFields(const CArray<std::uint32_t>& fieldIds, const VDB::TIssueRecord& issue);

  // "Root/Child/.../Stream", the parents taken from the stream cache; a missing parent, or a
  // parent met before (a damaged table), ends the path there.
  std::string& GetStreamPath(std::string& path, const VDB::TStreamRecord& stream);
  // Whether a change is present in a stream: made there, made in an ancestor at or before the
  // branch point, or brought in by merges (change cross-references). `partial` tells that only
  // some of the change's file changes arrived. IsChangeInStream starts a test of its own;
  // IsChangeInStreamEx continues one, with the changes tested so far in `visited` (each is
  // tested once, so cycles end); followSources also counts changes whose merged-in sources are
  // present, followMerges changes that a present change merged. Database failures throw.
  bool IsChangeInStream(const VDB::TChangeRecord& change, const VDB::TStreamRecord& stream,
                        bool& partial, VDB::CTransaction* transaction, bool followMerges);
  bool IsChangeInStreamEx(const VDB::TChangeRecord& change, const VDB::TStreamRecord& stream,
                          bool& partial, VDB::CIterator& streams, CVisitedChanges& visited,
                          VDB::CTransaction* transaction, bool followSources, bool followMerges);

  // ---- change, item, revision and folder list requests (ReposViewLists.cpp) ----
  // Each reads its request from the read position and writes the whole reply body; failures
  // are reported here and answered in the reply. The caller sends the reply.
  //   15 change list of a stream, 16 one submitted change, 56 current changes: a new change
  //      list target (the one held before is deleted first); {0, id}, {4} when refused, {1, 0}
  //      on failure. From client 2009.1.1 on the client owns the target after the reply.
  //   17 items of a submitted change: a new change item target; {0, id}, else {1, 0}
  //   18, 19 revisions of a file (by id, by path): the view's file revision target; {0, id},
  //      else {1}
  //   22 folder listing: the first file list target that is not busy (or a new one); {0, id},
  //      {1, 0} on failure (the failed target is deleted)
  void OnChangeList(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnSubmittedChange(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnCurrentChanges(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnChangeItems(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnFileRevisions(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnFileRevisionsByPath(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnFolderList(VCM::CBuffer& request, VCM::CBuffer& reply);
  //   23 file data by path {u32 stream, path, u32 revision}: the file data header (message 0)
  //      and the first data at once, the rest on later Continue calls; {0}, else {1}. A file
  //      the user may not read (bit 0x2) answers {1} as a missing one and sends nothing.
  //      Header: u8 binary, u8 keywords ("k"), from 2005.1.4 u16 file type code, from 2006.3.0
  //      text file type name, from 2010.2.0 u8 stream mode bit 0x1000.
  void OnFileData(VCM::CBuffer& request, VCM::CBuffer& reply);
  //   24 file data by file id {u32 stream, u32 file, u32 revision, from 2007.2 bool single
  //      block}: as 23, for the revision the stream sees; the header's binary flag is file type
  //      code 4 and its last flag the type's "L". Read right as for 23, at the path the
  //      file's head revision in the stream was made under.
  void OnFileDataById(VCM::CBuffer& request, VCM::CBuffer& reply);

  // ---- workspace change item data, access lists and rights (ReposViewAccess.cpp) ----
  //   41, 61 the data of a workspace change item {u32 workspace change, u32 item, u8 base}: the
  //      header (message 0) and the data as for 23; {0}, else {1}. 61 describes an edit by its
  //      base revision's type when the data is that revision or the item names no type.
  void SendWSChangeItemData(VCM::CBuffer& request, VCM::CBuffer& reply);
  void SendWSChangeItemData2(VCM::CBuffer& request, VCM::CBuffer& reply);
  // 25 {u32 stream, u32 file, path}, 26 {u32 stream, u32 -, path}, 27 {u32 stream (0: the
  // repository)}, 43 {u32 stream}, each followed by the new list {u32 n, n pairs}: replaces the
  // file's, folder's, root folder's or stream-level list; 0 done, 1 failed, 4 refused (right
  // 0x20 missing under the list in force, own or inherited; for 25 to 27, a stream out of the
  // user's sight, whatever its lists grant him). 25 and 26 read their key fields
  // before their own failure handling: a request too short for them throws.
  std::uint8_t SetFilePermissions(VCM::CBuffer& request);
  std::uint8_t SetFolderPermissions(VCM::CBuffer& request);
  std::uint8_t SetRootFolderPermissions(VCM::CBuffer& request);
  std::uint8_t SetStreamPermissions(VCM::CBuffer& request);
  // 45, 46: whether the user holds every bit of the mask under the stream's root folder list,
  // or its stream-level list.
  bool HasFileRights(std::uint16_t mask, std::uint32_t streamId);
  bool HasStreamRights(std::uint16_t mask, std::uint32_t streamId);
  // The session user's rights on an item at a path of a stream: the file's own list as the
  // stream sees it (fileId 0: none), else the list of the nearest folder on the path that has
  // one, else the root folder's. With pathNamesFolder the item is the folder the whole path
  // names (its own list included), else the last component is a file name. Folders of the path
  // that do not exist (yet, or any more without includeDeleted) inherit from the last one that
  // does.
  std::uint32_t GetItemRights(std::uint32_t streamId, const VCM::CFilePath& path,
                              std::uint32_t fileId, bool pathNamesFolder = false,
                              bool includeDeleted = false);

  // ---- change format, integration ranges and change questions (ReposViewChanges.cpp) ----
  // 28 {text format, from 2013.2 optional bool item}: the change reference format (item: the
  // item format, property 18) in the configuration record and its cached copy; 0 done, 1
  // failed, 4 refused without policy 6.
  std::uint8_t SetChangeRefFormat(VCM::CBuffer& request);
  // 37 {integration list}: {0, u32 k, k × {u32 stream, path, text range}}; {1} appended on
  // failure. An entry of a stream out of sight, or of a file the user may not read there, is
  // left out; the path of the item that made the revision goes out only when he may read it,
  // at both its paths (else it is empty, as for a missing item).
  void SendIntegrationRanges(VCM::CBuffer& request, VCM::CBuffer& reply);
  // 66: whether no later change of the stream follows the number; answers 0. A stream out of
  // the user's sight answers as a missing one (last, whatever the number).
  std::uint8_t IsLatestChange(std::uint32_t streamId, std::uint32_t number, bool& last);
  // 69: the id of the folder the path names in the stream, deleted ones included; 0 found, 1
  // not (folderId then untouched).
  std::uint8_t GetFolderIdByPath(std::uint32_t streamId, const VCM::CFilePath& path,
                                 std::uint32_t& folderId);
  // 38 reviews, 58 shelvesets {u32 stream, properties: 0 maximum}: a new change list target
  // as for 15; 38 answers {4} when refused. 40 review items, 57 current changeset items, 60
  // shelveset items {u32 workspace change, properties: 0 maximum}: a new change item target.
  // {0, id}. A request too short throws.
  void OpenReviewList(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OpenShelvesetList(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OpenReviewItems(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OpenCurrentChangeItems(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OpenShelvesetItems(VCM::CBuffer& request, VCM::CBuffer& reply);

  // ---- merge descendants and project paths (ReposViewDescendantsAndPaths.cpp) ----
  // 52 {u32 change RefNo}: where the change has gone. Per change that merged a change of the
  // tree, depth first: message 9 {u32 merging change ID, u32 the ID of the change it merged (0
  // for the requested one), text its stream's Name ("[UNKNOWN]" when not cached), u32 its
  // StreamID, text its ChangeID, u8 full: IntegFileChanges at least the merged change's
  // property 6}, then message 10 {u32 issue ID, u32 merging change ID, text issue Ref, u8 the
  // same full} per linked issue. Last, message 11 {u8 0 done, 1 unknown RefNo, 2 an exception
  // ended the walk}. The caller sends the empty reply.
  void SendMergeDescendants(std::uint32_t changeRefNo);
  // The messages 9 and 10 of the changes that merged `change`, each followed by its own tree;
  // `streams` holds the streams on the way down, and a merge into one of them is not followed.
  // Database failures throw.
  bool SendMergeDescendantsOf(const VDB::TChangeRecord& change, std::uint32_t parentId,
                              const CArray<std::uint32_t>& streams);
  // 84 {path of project item names}: {u8 status 0 resolved or 5 not, u32 item id, u32 complete
  // item id, u16 the id of a new folder listing target or 0}; {u8 2} after a reported
  // exception. A path that goes on below a Version or Feature with a stream of its own lists
  // the rest of the path in that stream.
  void ResolveProjectPath(VCM::CBuffer& request, VCM::CBuffer& reply);

  // ---- child streams that see an item through a stream (ChildStreamUpdates.cpp) ----
  // Before the stream gives the folder or file a new revision: each of its ChildStreams that
  // has no revision of its own and sees the item through the stream or one of its bases, at a
  // revision no newer than the child's branch point, gets its own revision 1 (a copy made at
  // the child's creation change) and joins the item's Streams with head revision 1. All in the
  // iterators' transaction; the item record is re-read with a lock through its iterator and
  // updated, and the caller's record takes the new lists. A missing child stream or head entry
  // is reported and skips that child; database failures pass to the caller.
  void UpdateFolderInChildStreams(const VDB::TStreamRecord& stream, VDB::TFolderRecord& folder,
                                  VDB::CIterator& folders, VDB::CIterator& folderRevisions);
  // The same for a file, with its content (see ChildStreamUpdates.cpp). Without `write` the
  // file record is changed only in the caller's record, which the caller writes. True when a
  // child saw the file through the stream's line; false otherwise and after a content copy
  // failed (reported), which ends the walk.
  bool UpdateFileInChildStreams(const VDB::TStreamRecord& stream, VDB::TFileRecord& file,
                                VDB::CIterator& files, VDB::CIterator& fileRevisions, bool write);
  // Gives `target` (its key set by the caller) the content of the stored revision `source` of
  // `file` without an upload, in the iterator's transaction, and sets target's Options: 0x10
  // (content by its first integration entry) when the revision store keeps no shared
  // fragments; else the source's fragments shared ((source & 0x180) | 0x2) when the source is
  // a full text; else the content rebuilt and stored as a full text. False after E0659 (the
  // source cannot be read) or E0658 (no write stream); nothing is stored then.
  bool CopyRevisionContent(const VDB::TFileRecord& file, const VDB::TFileRevRecord& source,
                           VDB::TFileRevRecord& target, VDB::CIterator& fileRevisions);

  // ---- annotation (ReposViewAnnotate.cpp) ----
  //   63 the view's annotation target, made on first use and kept: {0, id}
  void OnAnnotate(VCM::CBuffer& request, VCM::CBuffer& reply);

  // File hash targets their clients released, kept for reuse; owned by the connection.
  std::vector<CFileHashEnum*>& GetFileHashPool() { return m_fileHashPool; }
  // The connection the view was made on; null for a view made without one.
  VSM::CConnection* GetClientConnection() const { return m_clientConnection; }
  VSM::CRepository& GetRepository() const { return m_repository; }
  // The repository's application.
  VSM::CApplication& GetApplication() const;
  // The session's user; the empty record (ID 0) without a connection.
  const VDB::TUserRecord& GetUser() const;
  // ID of the session's client identity record; 0 until Initialise has set it.
  std::uint32_t GetClientID() const { return m_clientId; }
  // For a view that Initialise does not run: the repository worker's, submitting a review.
  void SetClientID(std::uint32_t id) { m_clientId = id; }
  // Before each request: writes the client identity record that the view's opening could not
  // write then (another client held the repository's write transaction), if it can now without
  // waiting. A failure other than the wait is reported (E0086) and not tried again.
  void WriteUnwrittenClientIdentity();
  // The stream list target; null until it is made.
  CStreamEnum* GetStreamList() const { return m_streamList; }

 private:
  // The stream list target, made (and its list sent) on first use.
  CStreamEnum& OpenStreamList();
  // The steps of Initialise.
  void InitialiseClientIdentity();
  // Whether the client identity record names the session's identity, user, client user and
  // host.
  bool MatchesSession(const VDB::TClientIdentityRecord& record) const;
  // Writes the session's client identity record when the repository's write transaction is
  // free now; returns having written nothing when another holds it.
  void TryWriteClientIdentity();
  void SendChangeRefFormats();
  void SendRepositoryPermissions();
  // The change list target the view still holds, found in the connection's registry: a client
  // may have closed it since. Null when none is held.
  CChangeEnum* HeldChangeList() const;
  // Deletes the held change list target and makes a new one, held until the reply is written.
  CChangeEnum& NewChangeList();
  // After the reply: clients from 2009.1.1 on own the target and close it themselves.
  void HandOverChangeList();
  CFileRevnEnum& FileRevisions();

  // Sends the file data header (message 0) for the client's version, makes the data pending
  // and sends the first of it.
  void StartFileData(std::unique_ptr<VFH::CReadStream> data, bool singleBlock, bool binary,
                     bool keywords, const VDB::TMIMERecord& fileType, const std::string& typeName,
                     bool lastFlag);
  std::uint8_t StartWSChangeItemData(VCM::CBuffer& request, bool typeOfBase);
  // Whether the user holds every bit of `atPath` at the workspace item's path (the file's own
  // list first, where the file it names by id is the one there) and of `atNewPath` at its new
  // path after a rename; with fileMustBeThere an id that names another file refuses it.
  bool HoldsAtItemPlaces(std::uint32_t streamId, const VDB::TWSChangeItemRecord& item,
                         std::uint32_t atPath, std::uint32_t atNewPath, bool fileMustBeThere);
  // Opens a revision's content and starts its transfer with the header of request 23 (byId
  // false) or 24; false, with nothing sent, when the content cannot be opened.
  bool SendRevisionData(const VDB::TFileRecord& file, const VDB::TStreamRecord& stream,
                        std::uint32_t revisionNumber, bool singleBlock, bool byId);
  // GetFolderRevision without lock, change limit or older revisions, on iterators of its own
  // without transaction.
  std::uint32_t FindFolder(const VCM::CFilePath& path, std::uint32_t streamId, bool pathNamesFolder,
                           bool includeDeleted, TAccessList* access,
                           VDB::TFolderRevRecord& revision);
  // 27 (root folder, or the repository's for stream 0) and 43 (stream level).
  std::uint8_t ReplaceStreamList(VCM::CBuffer& request, bool streamLevel);
  // The change item (number itemNumber of the change with RefNo changeRef) that made a
  // revision; false when the change or the item is gone.
  bool FindRevisionItem(std::uint32_t changeRef, std::uint32_t itemNumber,
                        VDB::TChangeItemRecord& item);
  // The path of a folder or file in a stream: the one the change item of the newest revision the
  // stream sees that a change item made gives (its new path for a rename); false when a
  // revision, change or item on the way is missing.
  template <typename Item, typename Revision>
  bool FindItemPath(const Item& item, const VDB::TStreamRecord& stream, VCM::CFilePath& path);
  // The path of a file in the stream's tree as it stands (deleted entries included), for a
  // file whose revisions name no place: the walk reads the whole tree. False when the tree
  // does not hold the file.
  bool FindFileInTree(std::uint32_t fileId, const VDB::TStreamRecord& stream, VCM::CFilePath& path);
  // Deletes the held change item target and makes a new one.
  CChangeItemEnum& NewChangeItems();
  // The reply of a request that opened a target: {0, its id}.
  static void WriteOpenedTarget(VCM::CBuffer& reply, const VSM::CMsgTarget& target);
  // Replaces the record's list under the rights of the list in force (its own, else the
  // inherited one). A list of the whole repository (whenRemoved: what holds once it is gone)
  // follows the rule of the server's and repositories' lists (server/ListAdministration.h).
  template <typename Record>
  std::uint8_t ReplaceAccessList(VCM::CBuffer& request, VDB::CTransaction& transaction,
                                 VDB::CIterator& records, Record& record,
                                 const TAccessList& inherited, const VDB::TStreamRecord& stream,
                                 const TAccessList* whenRemoved = nullptr);

  // Ends the data transfer: message 2, the idle target cleared.
  void EndDataTransfer();

  // The parts of the lookups and of the visibility test.
  struct TFolderWalk;
  std::uint32_t ResolveFolderPath(const TFolderWalk& walk, VDB::TFolderRecord& folder,
                                  VDB::TFolderRevRecord& revision, std::uint32_t index);
  bool IsChangeInBaseStreams(const VDB::TChangeRecord& change, const VDB::TStreamRecord& stream);
  bool IsMergeOfVisibleChange(const VDB::TChangeRecord& change, const VDB::TStreamRecord& stream,
                              bool& partial, VDB::CIterator& streams, CVisitedChanges& visited,
                              VDB::CTransaction* transaction);
  bool IsChangeMergedInto(const VDB::TChangeRecord& change, const VDB::TStreamRecord& stream,
                          bool& partial, VDB::CIterator& streams, CVisitedChanges& visited,
                          VDB::CTransaction* transaction);

  VSM::CConnection* m_clientConnection;
  VSM::CRepository& m_repository;
  CStreamEnum* m_streamList = nullptr;
  // Sub-targets, owned by the connection's registry. The change list target is held by id: the
  // client can close it.
  std::uint16_t m_changeListId = 0;
  CChangeItemEnum* m_changeItems = nullptr;
  CFileRevnEnum* m_fileRevisions = nullptr;
  std::vector<CFileEnum*> m_fileLists;
  std::uint32_t m_clientId = 0;
  // The client identity record still waits to be written (TryWriteClientIdentity).
  bool m_clientIdentityUnwritten = false;
  std::unique_ptr<VFH::CReadStream> m_pendingData;
  bool m_singleBlock = false;
  std::vector<CFileHashEnum*> m_fileHashPool;
  // The annotation target of request 63, owned by the connection's registry.
  CAnnotateState* m_annotateState = nullptr;

  // ---- request dispatcher (ReposViewDispatch.cpp) ----
  // The actions of the request table.
  struct TRequestActions;
  friend struct TRequestActions;
  // 79: adds the path to the stream's "Ignore File Paths" when the user sees the stream, holds
  // its stream right 0x4000 "Exclude Files" and may add files wherever the path reaches
  // (MayExcludePath); 0 done, 1 failed (missing stream, or any failure), 4 refused.
  std::uint8_t ExcludePathInStream(std::uint32_t streamId, const VCM::CFilePath& path);
  // Whether the user holds the add right 0x8 wherever an exclusion of the path reaches: at the
  // file a path without wildcards names; for a pattern, at every folder (deleted ones included)
  // below the one its leading components without a wildcard name, and at that one.
  bool MayExcludePath(std::uint32_t streamId, const VCM::CFilePath& path);
  // The cached sub-targets of requests 13, 47, 48, 49 and 55, held by id: a client can close
  // some of them, and the next request then makes a new one.
  std::uint16_t m_fileTypesId = 0;
  std::uint16_t m_reportsId = 0;
  std::uint16_t m_xmlExportId = 0;
  std::uint16_t m_reportTemplatesId = 0;
  std::uint16_t m_changeItemSyncId = 0;
  // The script target of request 35 (cached), and the merge path and merge path change targets
  // that every request 74 and 75 replaces.
  std::uint16_t m_scriptsId = 0;
  std::uint16_t m_mergePathsId = 0;
  std::uint16_t m_mergePathChangesId = 0;

  // ---- issue query targets (issue/CIssueEnum.cpp) ----
  // The view's own issue target (requests 1, 2, 42, 50 and 54), made on first need and never
  // closed by its client; and the pooled ones (51, 65, 67) their clients closed, kept for
  // reuse. All are owned by the connection's registry.
  friend class CIssueEnum;
  CIssueEnum* m_ownIssueEnum = nullptr;
  std::vector<CIssueEnum*> m_idleIssueEnums;
  // The issue history (10), saved issue view (11) and issue permission (12) targets, made on
  // first use and held by id; an issue action hands its history entry to the history target.
  std::uint16_t m_issueHistoryId = 0;
  std::uint16_t m_issueViewsId = 0;
  std::uint16_t m_issuePermissionsId = 0;

  // ---- issue actions (ReposViewIssueActions.cpp) ----
  // The review handling of an action on an issue linked to a review (workspace change) still
  // under review: rejecting it applies the action to the review's other issues of the issue's
  // type; accepting it (true) needs every linked issue in a state that accepts changes.
  void RejectReview(VDB::CTransaction* transaction, VDB::TIssueRecord& issue,
                    const VDB::TIssueActionRecord& action, std::uint32_t endUserId,
                    const std::string& completionTime, const std::string& description,
                    std::uint32_t changeRefNo);
  bool AcceptReview(VDB::CTransaction* transaction, const VDB::TIssueRecord& issue,
                    const std::string& description, VDB::CIterator& states);
};

}  // namespace KORVAN::VSO
