#pragma once
// CStreamDataHistoryEnum (ObjectKind 50): lists the history entries of project items
// ("streamdatahistory"): the newest entries of the repository, or every entry of one item. It
// only answers queries (codes 1 to 4 answer status 1) and checks no right of its own but the
// user's sight: an entry out of it (CSight: of an item out of sight, or naming a stream or
// change out of sight) is left out, and does not count against the limit. The client closes
// the target with code 200.
//
// Query properties (big-endian; absent values count as 0):
//
//   ID  SIZE  MEANING
//    1    2   kind: 0 the newest entries, 6 the entries of one item; any other kind fails
//    5    4   kind 0: only entries of this version (0: any)
//   12    4   kind 0: only entries of this project (0: any); kind 6: the item
//
// Kind 0 reads the table backwards from its newest entry and sends at most kRecentLimit entries
// (skipped ones do not count); kind 6 sends the item's entries oldest first, without a limit.
// Each entry goes out as message 0 in the history wire form of the client's format level
// (repository/ProjectItemValues.h), with StreamItemID taken from "streamxref". Message 200,
// at most once per target, holds one string, kFailureNoticeText.

#include <cstdint>

#include "repository/ProjectItemValues.h"
#include "serverobjects/CEnumBase.h"
#include "serverobjects/view/CSight.h"

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSO {

class CReposView;

class CStreamDataHistoryEnum : public CEnumBase<VRO::TStreamDataHistory> {
 public:
  static constexpr const char* kFailureNoticeText =
      "Failed to get all stream history. Please consult the event log.";
  static constexpr std::uint32_t kRecentLimit = 100;

  CStreamDataHistoryEnum(VSM::CConnectBase* connection, CReposView& view);

  // Each answers false when the list went out whole and true after a reported failure (the
  // entries sent before it stay sent).
  bool SendRecentHistory(std::uint32_t project, std::uint32_t version);
  bool SendItemHistory(std::uint32_t item);
  // Message 200, once per target.
  void SendFailureNotice();

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  void ReadItem(VCM::CBuffer& request, VRO::TStreamDataHistory& entry) override;
  // The entry in the client's format, its StreamItemID looked up through `links` ("streamxref"
  // index 1).
  virtual void WriteEntry(VCM::CBuffer& buffer, const VRO::TStreamDataHistory& entry,
                          VDB::CIterator& links);

 private:
  void SendEntry(const VRO::TStreamDataHistory& entry, VDB::CIterator& links);

  CReposView& m_view;
  bool m_failureSent = false;
  // What the user may see, asked again by each query.
  CSight m_sight;
};

}  // namespace KORVAN::VSO
