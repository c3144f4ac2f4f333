#pragma once
// CStreamDataEnum (ObjectKind 49): the target through which a client reads and administers the
// project items of one repository. The repository view makes it and keeps it; the client closes
// it with code 200 of the list protocol (CEnumBase.h).
//
// Requests beside those of CEnumBase (message id = code, fields big-endian behind the header;
// the reply goes out under the code with bit 15 set):
//
//   CODE  REQUEST                               REPLY
//   5     u32 item, u32 new parent              u8 result (0 moved, 3 moved with changes left
//                                               behind, 1 refused or failed)
//   6     u32 item [, u32 base change]          u8 result, u32 new stream
//   7     u32 item                              u8 result
//   8     u32 item, u32 change number           u8 result
//   9     u32 item                              u32 stream the item lives in (0: none)
//   10    u32 stream                            u32 item linked to it (0: none)
//   11    u32 item                              u8 1 when the item's source is empty, else 0
//   12    u32 item                              u8 result
//
// Query (code 0): property 1 (u16) names the kind, the other properties its arguments (see
// StreamDataQueries.cpp); items go out as message 0 written by WriteItem. The stream timeline
// (kind 8) also sends changes and merged changes:
//
//   MESSAGE  FIELDS
//   3        change: u32 ID, string ChangeID, u32 ClientID, u32 RefNo, u32 StreamID,
//            u32 MappingID, PackedDateTime Timestamp, string Description, string Client
//   4        merged change: u32 change ID, u32 ID of the change it went into (0: direct),
//            u32 its StreamID, string its ChangeID, u8 1 when every file change came along
//   5        merge summary (clients from 2011.1): u8 1 when the first merge came from a
//            feature's stream into a version's stream
//   200      failure notice, at most once per target: string kFailureNoticeText
//
// Readers answer true when the query failed (the list then ends with message 2) and false when
// it ran to its end. They read without a transaction; the stored-query indexes ("streamdata"
// by stream, "streamdatahistview", "mergepathchanges" by destination and state, history by
// time) are read with Execute and then GetNext on every back end.
//
// A stream the user may not see (Access::kSeeStream) is answered as one that is not there:
// nothing of it goes out, neither its changes nor the items found through it nor the merge flags
// of an item linked to it. So is an item out of his sight (CSight: every stream it names is out
// of sight, and its own stream bears its name): no query sends it (SendValue is the gate), a
// request that names it answers as for a missing item, and an entry of history that names a
// change or stream out of sight counts for nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/streams/CStreamProxy.h"
#include "serverobjects/view/CSight.h"
#include "vcm/CArray.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VDB {
class CTransaction;
struct TChangeRecord;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CReposView;

// The item format level (VRO::GetStreamDataFormatLevel) of the view's client; the newest level
// without a client.
std::uint32_t GetClientFormatLevel(const CReposView& view);
// The history entries of one item, oldest first ("streamdatahistory" index 1), or of one change
// by item and age (index 2), read without a transaction.
std::vector<VDB::TStreamDataHistoryRecord> ReadItemHistory(VSM::CRepository& repository,
                                                           std::uint32_t item);
std::vector<VDB::TStreamDataHistoryRecord> ReadChangeHistory(VSM::CRepository& repository,
                                                             std::uint32_t changeRef);

// The requests of the item target beside those of the list protocol.
namespace StreamDataRequest {
inline constexpr std::uint16_t kMove = 5;
inline constexpr std::uint16_t kCreateDataStream = 6;
inline constexpr std::uint16_t kCreateFolders = 7;
inline constexpr std::uint16_t kLinkChangeset = 8;
inline constexpr std::uint16_t kItemStream = 9;
inline constexpr std::uint16_t kStreamItem = 10;
inline constexpr std::uint16_t kIsSourceEmpty = 11;
inline constexpr std::uint16_t kConsolidate = 12;
}  // namespace StreamDataRequest

// The messages of the item target beside those of the list protocol.
namespace StreamDataMessage {
inline constexpr std::uint16_t kChange = 3;
inline constexpr std::uint16_t kMergedChange = 4;
inline constexpr std::uint16_t kMergeSummary = 5;
inline constexpr std::uint16_t kFailureNotice = 200;
}  // namespace StreamDataMessage

class CStreamDataEnum : public CEnumBase<VRO::TStreamData> {
 public:
  static constexpr const char* kFailureNoticeText =
      "Failed to get all streams. Please consult the event log.";

  CStreamDataEnum(VSM::CConnectBase* connection, CReposView& view);
  ~CStreamDataEnum() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Writes a change record as message 3 holds it.
  virtual void WriteChange(VCM::CBuffer& buffer, const VDB::TChangeRecord& change);

  // Message 200, once per target.
  void SendFailureNotice();

  // ---- query readers (StreamDataQueries.cpp): true when the query failed -----------------------
  bool SendChangeItems(std::uint32_t changeRef);
  bool SendDescendants(std::uint32_t parent, std::uint32_t filter, std::uint32_t descend);
  bool SendUnmergedItems(std::uint32_t item);
  bool SendPendingMerges();
  bool SendAncestors(std::uint32_t item);
  bool SendItem(std::uint32_t item, std::uint32_t flag);
  bool SendStreamItems(std::uint32_t stream, std::uint32_t mode);
  bool SendMyTasks(std::uint32_t filter);
  bool SendStreamTimeline(std::uint32_t stream, std::uint32_t limit);
  bool SendNamedChildren(const std::string& name, std::uint32_t parent);
  bool SendItemsOfType(std::uint32_t type, std::uint32_t filter, std::uint32_t descend);
  bool SendReleasesOfItem(std::uint32_t item);
  bool SendUpdatedItems(std::uint32_t project, std::uint32_t time);
  bool SendCreationHistory(std::uint32_t item);

  // ---- merged changes and the items of a change (StreamDataMergeTree.cpp) ----------------------
  // Messages 4 for the changes merged into `change`, transitively, then message 5.
  void SendChangeMerges(const VDB::TChangeRecord& change);
  // The tasks linked to the change, or its feature alone; whether any was found.
  bool CollectChangeItems(const VDB::TChangeRecord& change, CArray<VRO::TStreamData>& items);

  // ---- moving an item with its subtree (StreamDataMove.cpp) ----------------------------------
  // Request 5: 0 moved, 3 moved but a change could not be handed over, 1 refused or failed.
  std::uint8_t Move(std::uint32_t itemId, std::uint32_t newParentId);
  // The hand-over of the changes of the streams the last move replaced: 0, or 3 on a failure.
  std::uint8_t CarryOverChanges();

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  void ReadItem(VCM::CBuffer& request, VRO::TStreamData& item) override;
  void WriteItem(VCM::CBuffer& message, const VRO::TStreamData& item) override;
  // ---- add, modify and delete (StreamDataChanges.cpp) ----------------------------------------
  std::uint8_t Add(VRO::TStreamData& item) override;
  std::uint8_t Modify(VRO::TStreamData& item) override;
  std::uint8_t Delete(std::uint32_t id) override;

  CReposView& GetView() const { return m_view; }
  // The client's item format level (VRO::GetStreamDataFormatLevel).
  std::uint32_t GetFormatLevel() const;
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;

 private:
  void SendValue(const VRO::TStreamData& item);
  // The walk of SendDescendants below `parent`; exceptions pass to the caller.
  void SendSubtree(std::uint32_t parent, std::uint32_t filter, std::uint32_t descend);
  void SendTasksOfOwner(std::uint32_t owner);
  void SendPendingMergesOfType(std::uint32_t type);
  bool SendItemsOfTypeAndOwner(std::uint32_t type, std::uint32_t owner, std::uint32_t filter,
                               std::uint32_t descend);
  bool SubtreeMatches(const VRO::TStreamData& item, std::uint32_t descend);
  void CollectDerivedStreams(const VDB::TStreamRecord& stream, std::uint32_t changeRef,
                             CArray<std::uint32_t>& streams);
  void CollectUnmergedItems(std::uint32_t item, std::uint32_t stream,
                            const VDB::TStreamRecord& base);
  void SendMergedChange(std::uint32_t parent, const VDB::TChangeRecord& change, bool complete,
                        CArray<std::uint32_t>& visited);
  // The steps of Move, all in m_transaction; `children` on "streamdata" index 1, `history` on
  // "streamdatahistory" index 0, `streams` on "stream" index 0.
  std::uint8_t MoveInTransaction(std::uint32_t itemId, std::uint32_t newParentId);
  void EndMoveTransaction();
  bool CanMoveSubtree(VDB::CIterator& children, VDB::CIterator& streams,
                      const VRO::TStreamData& item, std::uint32_t oldStream,
                      std::uint32_t newStream);
  bool MoveItem(VDB::CIterator& history, VDB::CIterator& children, VDB::CIterator& streams,
                VRO::TStreamData& item, const VRO::TStreamData& newParent, std::uint32_t oldStream,
                std::uint32_t newStream);
  bool CopyMoveItem(VDB::CIterator& history, VDB::CIterator& children, VDB::CIterator& streams,
                    const VDB::TStreamDataRecord& itemRecord, const VRO::TStreamData& newParent,
                    std::uint32_t oldStream, std::uint32_t newStream);
  bool FollowStreamChange(VDB::CIterator& streams, VRO::TStreamData& item, std::uint32_t oldStream,
                          std::uint32_t newStream, std::uint32_t& childOld,
                          std::uint32_t& childNew);
  bool MoveChildren(VDB::CIterator& children, VDB::CIterator& history, VDB::CIterator& streams,
                    const VRO::TStreamData& parent, std::uint32_t oldStream,
                    std::uint32_t newStream);
  // The statistics of a record moved from `stored` to `moved`.
  void CountMove(const VDB::TStreamDataRecord& stored, const VDB::TStreamDataRecord& moved);

  CReposView& m_view;
  bool m_failureSent = false;
  CStreamProxy m_streamProxy;
  // The work of a running move, data-stream or folder request.
  std::unique_ptr<VDB::CTransaction> m_transaction;
  VDB::TStreamDataRecord m_workRecord;
  VDB::CIterator m_itemIterator;  // "streamdata" index 0 in m_transaction
  // The item linked to the stream of the last timeline query (ID 0: none).
  VDB::TStreamDataRecord m_streamItem;
  // Key of the pending merge-path change lookup of WriteItem.
  VDB::TMergePathChangeRecord m_pendingKey;
  // A move's old parent streams, the item streams it replaced and those it made.
  CArray<std::uint32_t> m_movedFromParentStreams;
  CArray<std::uint32_t> m_movedOldStreams;
  CArray<std::uint32_t> m_movedNewStreams;
  // The reply buffer of the items a query sends, emptied after each message.
  VCM::CBuffer m_message;
  // What the user may see, asked again by each request.
  CSight m_sight;
};

// ---- adding, modifying and deleting items (StreamDataChanges.cpp) ---------------------------
// Each in a transaction of its own, answering 0 when done and 1 (after its event) when not. Add
// fills in the new ID and the parent's ProjectID, VersionID and task number; delete refuses
// always.
std::uint8_t AddProjectItem(CReposView& view, VRO::TStreamData& item);
// Keeps the item's "streamxref" row (`links` on index 0) in step with its stream: set, added,
// or deleted when the stream is 0.
void SetItemStreamLink(VDB::CIterator& links, std::uint32_t itemId, std::uint32_t streamId);
// The session's user with the project roles of his policies (no user without a client).
VRO::TStreamDataUser GetSessionItemUser(CReposView& view);
std::uint8_t ModifyProjectItem(CReposView& view, VRO::TStreamData& item);
std::uint8_t DeleteProjectItem(CReposView& view, std::uint32_t itemId);
// Whether the item may stand under its ParentID (read through `items`, filling `parent`).
bool CheckItemParent(CReposView& view, const VRO::TStreamData& item, VRO::TStreamData& parent,
                     VDB::CIterator& items);
// Renames the stream in the transaction only while it still has the old name; failures leave
// it as it is. True when renamed: the caller's commit must then drop the cached stream records.
bool RenameItemStream(CReposView& view, std::uint32_t streamId, const std::string& oldName,
                      const std::string& newName, VDB::CTransaction& transaction);

// ---- the data streams and stream folders of items (StreamDataStreams.cpp) -----------------------
// Each works in the caller's transaction and answers 0 when done, 1 (after its event) when not;
// what it wrote stays in the transaction for the caller to commit or roll back. `items` is a
// "streamdata" index 0 iterator in that transaction.

// The data stream of an item, made (with its folders and the stream of its base item) when it
// is missing; an item that may not own a stream, or that shares its base's, gets the base's.
std::uint8_t CreateItemStream(const VRO::TStreamData& item, VDB::CIterator& items,
                              CReposView& view, CStreamProxy& proxy,
                              VDB::CTransaction& transaction, std::uint32_t& streamId,
                              std::uint32_t baseChange);
// The folder of the item's version that holds the streams of items of the item's type.
std::uint8_t CreateItemStreamFolder(const VRO::TStreamData& item, VDB::CIterator& items,
                                    CReposView& view, CStreamProxy& proxy,
                                    VDB::CTransaction& transaction, std::uint32_t& folderId);
// The stream folder of the item itself when it is a Project or Folder, else of its project.
std::uint8_t EnsureContainerFolder(std::uint32_t& folderId, std::uint32_t itemId,
                                   VDB::CIterator& items, CReposView& view,
                                   VDB::CTransaction& transaction, CStreamProxy& proxy);
// The stream folder of a Project or Folder record.
std::uint8_t CreateItemFolders(std::uint32_t& folderId, const VDB::TStreamDataRecord& record,
                               VDB::CIterator& items, CReposView& view,
                               VDB::CTransaction& transaction, CStreamProxy& proxy);
// A valid stream name, at most 252 characters before a "_N" suffix, free under the parent.
std::uint8_t MakeUniqueStreamName(const std::string& name, std::uint32_t parentId,
                                  CReposView& view, VDB::CTransaction& transaction,
                                  std::string& unique);
// A stream folder with the merge-path options and access lists of the item type's row.
std::uint8_t CreateFolderStream(CReposView& view, CStreamProxy& proxy,
                                VDB::CTransaction& transaction,
                                const VRO::TStreamDataTypeEntry& type, std::uint32_t parentId,
                                const std::string& name, const std::string& description,
                                std::uint32_t& folderId);
// The stream's name; "Unknown" when it cannot be read.
std::string GetStreamName(std::uint32_t streamId, CReposView& view);
// The requests for an item's data stream and folders, each in a transaction of its own that is
// committed only when the result is 0; and the link of an item to a changeset (a history entry).
std::uint8_t CreateItemDataStream(CReposView& view, std::uint32_t itemId, std::uint32_t& streamId,
                                  std::uint32_t baseChange);
std::uint8_t CreateItemFolderStreams(CReposView& view, std::uint32_t itemId);
std::uint8_t LinkItemChangeset(CReposView& view, std::uint32_t itemId, std::uint32_t changeRef);
// Whether an item without a stream of its own starts from an empty source: its CreateFromID
// chain ends in an item with neither, or in an item whose stream's root folder is empty.
bool IsItemSourceEmpty(CReposView& view, std::uint32_t itemId);
// Runs `body` in a transaction of its own (60000 ms) with a "streamdata" index 0 iterator and a
// stream proxy in it, and commits when it answers 0. An exception rolls back, goes to
// `reportException` with its text and answers 1. The repository's caches are emptied after.
using ItemStreamRequestBody = std::function<std::uint8_t(VDB::CIterator& items, CStreamProxy& proxy,
                                                         VDB::CTransaction& transaction)>;
std::uint8_t RunItemStreamRequest(CReposView& view, const ItemStreamRequestBody& body,
                                  const std::function<void(const std::string&)>& reportException);

// ---- consolidating the streams of a project (StreamDataConsolidate.cpp) ----------------------
// Request 12: rebuilds the stream folders of a project item in a transaction of its own. The
// item's stream folder, and those of the Folder items below it, are let go (ResetProjectFolders)
// and the streams of the project's open versions, features and releases are moved into folders
// made afresh (MoveChildStreams). 0 when done; otherwise the failing step's result, after its
// event, and nothing is kept. The old folders stay, with what was not moved.
std::uint8_t ConsolidateProjectStreams(CReposView& view, std::uint32_t itemId);
// Clears the folder properties of the Version children of `parent` and the stream of its Folder
// children (which then want a new one), and so on below each such Folder. `children` is a
// "streamdata" index 1 iterator, `items` index 0 and `links` "streamxref" index 0, all in one
// transaction. 0 when done.
std::uint8_t ResetProjectFolders(const VDB::TStreamDataRecord& parent, VDB::CIterator& children,
                                 VDB::CIterator& items, VDB::CIterator& links);
// Moves the stream of every open Version, Feature and Release of `project` that has one under
// the folder CreateItemStreamFolder finds or makes for it. `projectItems` is a "streamdata"
// index 3 iterator, `items` index 0 and `streams` "stream" index 0, all in `transaction`. 0 when
// done; else the failed creation's result after E0655, or 4 after W0238 or W0239 for a stream
// the user may not move there (CReposView::MayMoveStream), and the walk ends.
std::uint8_t MoveChildStreams(CReposView& view, const VDB::TStreamDataRecord& project,
                              VDB::CIterator& projectItems, VDB::CIterator& items,
                              VDB::CIterator& streams, CStreamProxy& proxy,
                              VDB::CTransaction& transaction);

}  // namespace KORVAN::VSO
