#pragma once
// CStreamEnum: the stream list target of a repository view (ObjectKind 10). The view makes it on
// the client's first stream-list request, or at its own construction when the session user
// holds policy 13 "Developer User", and keeps it; the connection's registry owns it.
//
// The list (all with this target's id; bodies as in StreamListEntry.h):
//
//   MESSAGE  BODY
//   0        empty: the list begins
//   1        one stream the user may see (TStreamListEntry), once per stream
//   2        empty: the list ends
//
// Requests (message id = code; the reply carries code | 0x8000):
//
//   CODE     BODY   REPLY
//   0        none   the list above, then an empty reply
//   6, 7, 9  any    u8 1 (refused; event E0444 asks for a newer client)
//
// The administration requests (1 create, 2 delete, 3 move and rename, 4 delete a folder,
// 5 description and properties, 8 lock) are not answered by this target yet; codes above 9
// are never answered here.
//
// Which streams are listed: the rows of the repository's stream view, each stream once, that
// the stream cache holds, that are folders or have a root folder, that are not pending
// deletion, and on whose effective stream-level list the user holds Access::kSeeStream.

#include <cstdint>

#include "server/CMsgTarget.h"

namespace KORVAN::VCM {
class CBuffer;
class CFilePath;
}  // namespace KORVAN::VCM
namespace KORVAN::VDB {
class CIterator;
}
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;

namespace StreamListRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kSharedFolders6 = 6;
inline constexpr std::uint16_t kSharedFolders7 = 7;
inline constexpr std::uint16_t kSharedFolders9 = 9;
}  // namespace StreamListRequest

// The result byte of the administration requests.
namespace StreamListResult {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kFailed = 1;
}  // namespace StreamListResult

class CStreamEnum : public VSM::CMsgTarget {
 public:
  // Registers the target with the connection and announces it.
  CStreamEnum(VSM::CConnection* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Sends message 0, one message 1 per stream the user may see, message 2. Database failures
  // pass to the caller.
  void SendStreamList();

 private:
  // The names of the project items from `itemId` up through ParentID, top item first; empty
  // for item 0. The walk ends at a missing item, and at an item met before (a damaged chain).
  void BuildProjectPath(std::uint32_t itemId, VDB::CIterator& items, VCM::CFilePath& path);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
