#pragma once
// CIssuePermissionEnum (ObjectKind 23): which issue types each user may use in a stream, the
// repository's "issue_permission" records. Reading also gives the entries a stream inherits:
// those of its nearest ancestor that has any, else the repository-wide ones (StreamID 0).
// Replacing needs policy 6 "Repository Administration" on the stream.
//
// Entry (both directions; integers big-endian):
//
//   SIZE   DESCRIPTION
//     4    UserID
//   2+4n   u16 n, then n issue type ids
//     1    flag 0 (Properties item 0; 1 when absent); only for clients at least 2004.4
//     1    flag 1 (Properties item 1; 1 when absent); only for clients at least 2004.4
//
// Requests:
//   CODE  BODY                          ANSWER
//   0     u32 StreamID                  messages 0 (begin), 1 per own entry, 2 per inherited
//                                       entry, 3 (end); no reply
//   1     u32 StreamID, u16 n, n entries reply u8: 0 done, 1 failed (E0073), 4 refused (W0295)
//   other                               ignored
//
// A replace is one transaction: a body that ends inside an entry leaves the old entries.

#include <cstdint>

#include "server/CMsgTarget.h"

namespace KORVAN::VDB {
class CIterator;
}

namespace KORVAN::VSO {

class CReposView;

namespace IssuePermissionRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kReplace = 1;
}  // namespace IssuePermissionRequest

namespace IssuePermissionMessage {
inline constexpr std::uint16_t kBegin = 0;
inline constexpr std::uint16_t kOwn = 1;
inline constexpr std::uint16_t kInherited = 2;
inline constexpr std::uint16_t kEnd = 3;
}  // namespace IssuePermissionMessage

class CIssuePermissionEnum : public VSM::CMsgTarget {
 public:
  CIssuePermissionEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  void SendPermissions(std::uint32_t streamId);
  std::uint8_t ReplacePermissions(VCM::CBuffer& request);

 private:
  // The stream whose entries the stream inherits: the nearest ancestor with entries, else 0.
  std::uint32_t FindInheritedStream(std::uint32_t streamId, VDB::CIterator& permissions);
  void SendStreamEntries(VDB::CIterator& permissions, std::uint32_t streamId,
                         std::uint16_t messageId, VCM::CBuffer& message);
  bool ClientHasFlags() const;

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
