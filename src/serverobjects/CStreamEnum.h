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
//   CODE     BODY           REPLY
//   0        none           the list above, then an empty reply
//   2        u32 stream id  u8 result: delete the stream
//   6, 7, 9  any            u8 1 (refused; event E0444 asks for a newer client)
//
// The other administration requests (1 create, 3 move and rename, 4 delete a folder,
// 5 description and properties, 8 lock) are not answered by this target yet; codes above 9
// are never answered here. A body shorter than its fields throws VCM::EBufferCorruption before
// anything is read from the database, and the request stays unanswered.
//
// A deletion runs with exclusive use of both the repository's and the server's database, so
// no other writer runs meanwhile; both transactions are committed only when the stream was
// deleted, and the stream cache is emptied after that commit.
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
class CTransaction;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;

namespace StreamListRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kDeleteStream = 2;
inline constexpr std::uint16_t kSharedFolders6 = 6;
inline constexpr std::uint16_t kSharedFolders7 = 7;
inline constexpr std::uint16_t kSharedFolders9 = 9;
}  // namespace StreamListRequest

// The result byte of the administration requests.
namespace StreamListResult {
inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kNoRight = 4;
inline constexpr std::uint8_t kNotIsolated = 6;  // no exclusive transaction was granted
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
  // Code 2: the exclusive transactions around DeleteStream, committed on success.
  std::uint8_t DeleteStreamRequest(std::uint32_t streamId);
  // Deletes a stream (not a folder, not one pending deletion) in the repository transaction;
  // the StreamListResult. Refusals are reported.
  std::uint8_t DeleteStream(VDB::CTransaction& transaction, std::uint32_t streamId);

  // The names of the project items from `itemId` up through ParentID, top item first; empty
  // for item 0. The walk ends at a missing item, and at an item met before (a damaged chain).
  void BuildProjectPath(std::uint32_t itemId, VDB::CIterator& items, VCM::CFilePath& path);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
