#pragma once
// CChangeItemEnum (ObjectKind 8): the items of one change, review, current changeset or
// shelveset; CFileRevnEnum (ObjectKind 9): the revisions of one file as a stream sees them.
// The repository view makes them and calls one list operation; neither sends message 5.
//
// Item entry (message 1; integers big-endian, text = u16 byte count + UTF-8):
//   u32 change or workspace change id | text name | u32 Item | u16 Type | u32 folder |
//   u32 file | path | rename path | text MIME type | u32 a | u32 b | PackedDateTime time |
//   u8 flag | u32 LockFlags
//   submitted change: name = its ChangeID, a and b = item properties 1 and 2, time = that of
//     the file revision the item made (no date for folder items), flag = item property 0
//   review: name "review/<id>", a = IntegratedRev, b = LatestIntegratedRev, the item's time,
//     flag = IsReinstate
//   current changeset and shelveset items (LockFlags 0x20, 0x10): name = the stored change
//     name, a = 0 (shelveset: IntegratedRev), b = 0, the workspace change's time, flag 0
//
// Revision entry (message 1 of CFileRevnEnum):
//   text ChangeID | u32 revision (1 when inherited) | PackedDateTime | text MIME type |
//   integrations | text Client | u16 item Type (1 without item details, 0 for a missing item)
//   | rename path
//
// An item the user may not read (right 0x2 on its file or folder at its path, and at its new
// path after a rename) is left out of every list, and does not count against a maximum. A
// change, workspace change or file of a stream the user may not see lists nothing, as a
// missing one.
//
// Lists: 0 first (not for submitted changes and reviews), entries, 2 last. A missing change,
// workspace change or stream ends a submitted change's or review's list without any message.

#include <cstdint>
#include <string>

#include "server/CMsgTarget.h"

namespace KORVAN::VSO {

class CReposView;

class CChangeItemEnum : public VSM::CMsgTarget {
 public:
  CChangeItemEnum(VSM::CConnectBase* connection, CReposView& view);

  // Every message is ignored: the view deletes the target.
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // False (nothing sent) when the change, workspace change or its stream is missing. A maximum
  // of 0 lists every item.
  bool SendChangeItems(const std::string& changeId, std::uint32_t maximum);
  bool SendReviewItems(std::uint32_t wsChangeId, std::uint32_t maximum);
  void SendCurrentChangeItems(std::uint32_t wsChangeId, std::uint32_t maximum);
  void SendShelvesetItems(std::uint32_t wsChangeId, std::uint32_t maximum);

 private:
  // The current changeset's (0x20) or shelveset's (0x10) items of a workspace change.
  void SendFlaggedItems(std::uint32_t wsChangeId, std::uint32_t maximum, std::uint32_t flag);

  CReposView& m_view;
};

class CFileRevnEnum : public VSM::CMsgTarget {
 public:
  CFileRevnEnum(VSM::CConnectBase* connection, CReposView& view);

  // Code 0 gets an empty reply; every other code is ignored.
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // The file's revisions in the stream, or the one inherited revision (numbered 1, named by
  // the stream's creation change) when the file's head lies in an ancestor. An unresolvable
  // file or stream lists nothing, nor does a file the user may not read (right 0x2 at its
  // place, CReposView::MayReadFile).
  void SendFileRevisions(std::uint32_t streamId, std::uint32_t fileId, bool itemDetails);

 private:
  CReposView& m_view;
};

}  // namespace KORVAN::VSO
