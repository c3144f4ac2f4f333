#pragma once
// CFileHistoryEnum (ObjectKind 43): the history of one file as one stream sees it, newest
// first. A record list (CEnumBase): code 0 runs the walk; Add, Modify, Delete and Clear answer
// status 1. The repository view makes the target with the file, the stream and the options.
//
// History item (message 0; integers big-endian, text = u16 byte count + UTF-8):
//
//   FIELD          WIRE                 MEANING
//   kind           u8                   1 a revision, 2 a parent or origin stream begins,
//                                       4 a child stream branched off
//   change id      text                 the change's ChangeID; the stream's full path for 2, 4
//   description    text                 the change's Description
//   revision       u32                  1 for a branch-base item, 0 for stream items
//   time           PackedDateTime       the change's Timestamp (no date for stream items)
//   file type      text                 the revision's MIMEType
//   client         text                 the change's Client
//   item type      u16                  the change item's Type
//   path           CFilePath            the change item's RenamePath
//   integrations   integration list     the change item's PartialIntegs, or the origin of a
//                                       branch-base item
//   stream id      u32                  the stream of the revision or of the stream item
//   file id        u32                  0 for branch-base and stream items; absent from what a
//                                       client older than 2008.1 sends
//
// The user needs the read right 0x2 on the file's place in the stream (CReposView::MayReadFile):
// without it the query is refused (status 4) with nothing sent; the part of a parent or origin
// stream where the user may not read the file is left out, and so are the streams he may not
// see (Access::kSeeStream): a child, base or origin stream of those is not named, and the walk
// does not go on into a base or origin of them.
//
// Message 200 carries the failure notice (one text) at most once per target: the first time
// a walk reports a missing record. The walk goes on where it can, so a partial list still ends
// with message 1; an exception ends it with message 2.

#include <cstdint>
#include <string>
#include <vector>

#include "server/EventRow.h"
#include "serverobjects/CEnumBase.h"
#include "vcm/CArray.h"
#include "vcm/CFilePath.h"
#include "vcm/TIntegration.h"
#include "vdb/CIterator.h"
#include "vdb/tables/ChangeTables.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VRO {

struct THistoryItem {
  std::uint8_t Kind = 0;
  std::string ChangeID;
  std::string Description;
  std::uint32_t Revision = 0;
  wxDateTime Time;
  std::string FileType;
  std::string Client;
  std::uint16_t ItemType = 0;
  VCM::CFilePath Path;
  CArray<VCM::TIntegration> Integrations;
  std::uint32_t StreamID = 0;
  std::uint32_t FileID = 0;
};

}  // namespace KORVAN::VRO

namespace KORVAN::VSO {

class CReposView;

namespace FileHistory {
inline constexpr std::uint8_t kRevisionItem = 1;
inline constexpr std::uint8_t kBaseStreamItem = 2;
inline constexpr std::uint8_t kChildStreamItem = 4;
// Options of the creating request.
inline constexpr std::uint32_t kFollowBase = 0x2;
inline constexpr std::uint32_t kShowChildren = 0x4;
inline constexpr std::uint16_t kFailureNotice = 200;
inline constexpr const char kFailureNoticeText[] =
    "Failed to get complete file history. Please consult the event log.";
}  // namespace FileHistory

class CFileHistoryEnum : public CEnumBase<VRO::THistoryItem> {
 public:
  CFileHistoryEnum(VSM::CConnectBase* connection, CReposView& view, std::uint32_t streamId,
                   std::uint32_t fileId, std::uint32_t options);
  ~CFileHistoryEnum() override;

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  void ReadItem(VCM::CBuffer& request, VRO::THistoryItem& item) override;
  void WriteItem(VCM::CBuffer& message, const VRO::THistoryItem& item) override;

 private:
  // One stream's part of the history; a change limit of 0 lists every revision. Follows the
  // base or origin stream by calling itself.
  void Walk(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t changeLimit, bool children,
            std::vector<std::uint32_t> visited);
  void SendRevision(const VDB::TFileRevRecord& revision, const VDB::TStreamRecord& stream);
  // Revision 1 of a file the stream never changed: named by the stream's creation change,
  // with the parent's revision at the branch point as its origin.
  void SendBranchBase(const VDB::TStreamRecord& stream, std::uint32_t fileId);
  void SendStream(const VDB::TStreamRecord& stream, std::uint8_t kind);

  bool ReadRevision(std::uint32_t fileId, std::uint32_t streamId, std::uint32_t revision,
                    VDB::TFileRevRecord& record);
  bool ReadChange(std::uint32_t refNo);
  // The change fields of an item from the change read last.
  void TakeChange(VRO::THistoryItem& item) const;
  // Reports the event and sends the failure notice when it has not gone out yet.
  void Fail(VSM::TEventRow event, std::string_view p1, std::string_view p2 = {},
            std::string_view p3 = {});
  void OpenIterators();
  void CloseIterators();

  CReposView& m_view;
  VDB::CIterator m_files;
  VDB::CIterator m_revisions;
  VDB::CIterator m_streams;
  VDB::CIterator m_changes;  // by RefNo
  VDB::CIterator m_items;
  VDB::TFileRecord m_file;
  VDB::TFileRevRecord m_revision;
  VDB::TChangeRecord m_change;
  VDB::TChangeItemRecord m_item;
  std::uint32_t m_streamId;
  std::uint32_t m_fileId;
  std::uint32_t m_options;
  bool m_noticeSent = false;
  VCM::CBuffer m_message;
};

}  // namespace KORVAN::VSO
