#pragma once
// CChangeEnum: the change list target (ObjectKind 7). The repository view makes one per list
// request, runs one list operation on it and answers with its id; the client reads the list
// from the target and closes it with code 2.
//
// Messages (target id stamped by Send; integers big-endian; text = u16 byte count + UTF-8):
//   6  construction, through target id 0: u16 id, u8 kind 7
//   5  construction, right after 6: u16 target id of the view
//   0  start of every list (empty)          2  end of every list (empty)
//   1  change entry:
//        SIZE  FIELD
//          4   id (change ID; 0 for a branch entry; the workspace change ID)
//        2+n   name (ChangeID; the child stream's path; "review/<id>"; the stored change name)
//          4   client id        4  change number      4  stream      4  mapping
//         14   time (PackedDateTime)
//        2+n   description    2+n client text
//          1   visibility kind (0 for clients before 2005.1)
//          1   change property 5 as a flag (clients from 2010.2.2 only)
//      Current changesets and shelvesets end in two zero bytes, three from 2010.2.2 on.
//   3  linked change: u32 change id, u32 id of the change it was merged into (0: direct),
//      u32 stream, text ChangeID, u8 1 when all its file changes were merged
//   4  issue of a linked change: u32 issue id, u32 change id, text Ref, u8 the change's flag
//   6  after the links of a change of a version whose link leads into a feature (empty)
//
// Requests: 0 nothing (empty reply); 1 {u32 change number, text description} rewrites the
// description (reply u8 status: 0 done, 1 failed, 4 refused: policy 15 "Changeset
// Administration"; a change whose description the user may not read fails as a missing one);
// 2 deletes the target (message 7).
//
// What a user denied a stream or a folder is told (view/ReadRights.h): the changes and
// workspace changes of a stream he may not see are not listed (a stream list of it is empty, a
// change of it asked for by number is not found, a second stream he may not see is no second
// stream, branch entries and links into it are left out); a change none of whose items he may
// read is listed with an empty description, and a search for a text does not list it; a
// current changeset or shelveset none of whose items he may read, with an empty name as well.

#include <cstdint>
#include <string>

#include "server/CMsgTarget.h"
#include "server/EventRow.h"
#include "vcm/CArray.h"
#include "vdb/tables/StreamDataTables.h"

namespace KORVAN::VCM {
class CBuffer;
}
namespace KORVAN::VDB {
class CIterator;
struct TChangeRecord;
struct TStreamRecord;
}  // namespace KORVAN::VDB

namespace KORVAN::VSO {

class CReposView;
class CSight;

namespace ChangeListRequest {
inline constexpr std::uint16_t kNothing = 0;
inline constexpr std::uint16_t kUpdateDescription = 1;
inline constexpr std::uint16_t kClose = 2;
}  // namespace ChangeListRequest

namespace ChangeListMessage {
inline constexpr std::uint16_t kBegin = 0;
inline constexpr std::uint16_t kEntry = 1;
inline constexpr std::uint16_t kEnd = 2;
inline constexpr std::uint16_t kLinkedChange = 3;
inline constexpr std::uint16_t kLinkedIssue = 4;
inline constexpr std::uint16_t kViewId = 5;
inline constexpr std::uint16_t kFeatureLinked = 6;
}  // namespace ChangeListMessage

class CChangeEnum : public VSM::CMsgTarget {
 public:
  CChangeEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  CReposView& GetView() const { return m_view; }

  // The list operations; each sends message 0 first and message 2 last. False when policy 12
  // refuses the list (event reported), and for SendChangeByNumber when nothing is asked.
  // Database failures and texts that cannot be encoded throw out of them.
  //   stream 0 searches all changes for the text (newest 1000, kind 0, no links); else the
  //   stream's changes newest first, at most `maximum` (0: all), filtered by `filter` against
  //   the second stream.
  bool SendStreamChanges(std::uint32_t streamId, std::uint32_t maximum, std::uint32_t filter,
                         std::uint32_t secondStreamId, const std::string& text);
  bool SendChangeByNumber(std::uint32_t number, std::uint32_t changeId, const std::string& name);
  // Workspace changes under review, current changesets and shelvesets of a stream (0: all
  // streams for reviews and shelvesets).
  bool SendReviews(std::uint32_t streamId, std::uint32_t maximum);
  void SendCurrentChanges(std::uint32_t streamId, std::uint32_t maximum);
  void SendShelvesets(std::uint32_t streamId, std::uint32_t maximum);

  // Rewrites the description of the change with the number: 0 done, 1 not found or failed,
  // 4 without policy 15.
  std::uint8_t UpdateDescription(std::uint32_t number, const std::string& description);

 private:
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor, std::uint8_t build) const;
  void ResetProjectItem();
  bool MayViewArchived(VSM::TEventRow refusedRow);
  // Whether the change passes the filter; `kind` receives its visibility kind.
  bool PassesFilter(const VDB::TChangeRecord& change, std::uint32_t filter,
                    const VDB::TStreamRecord& stream, const VDB::TStreamRecord* second,
                    std::uint8_t& kind);
  void SendChange(const VDB::TChangeRecord& change, std::uint8_t kind);
  void SendBranchEntry(const VDB::TStreamRecord& child);
  void SendChangeLinks(const VDB::TChangeRecord& change);
  void SendLinkedChange(std::uint32_t parentId, const VDB::TChangeRecord& change, bool fully,
                        CArray<std::uint32_t>& visited, VDB::CIterator& xrefs,
                        VDB::CIterator& changes, CSight& sight);
  // Workspace change lists: reviews (0), current changesets (1), shelvesets (2).
  void SendWorkspaceChanges(int list, std::uint32_t streamId, std::uint32_t maximum);

  CReposView& m_view;
  // The project item of the stream whose change's links are being sent, looked up once per
  // list.
  VDB::TStreamDataRecord m_projectItem;
  bool m_projectItemLooked = false;
};

}  // namespace KORVAN::VSO
