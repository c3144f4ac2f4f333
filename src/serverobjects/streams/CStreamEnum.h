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
//   CODE     BODY                                         REPLY
//   0        none                                         the list above, then an empty reply
//   1        u8 folder, u32 parent, u32 base stream,      u8 result, u32 new stream id (0 when
//            u32 base change (0: the base's latest),      none was made): create a stream or
//            string name, string description, access     a stream folder
//            list of the root folder, access list of
//            the stream, u8 keep links (from 2009.1)
//   2        u32 stream id                                u8 result: delete the stream
//   3        u32 stream id, u32 new parent, string name   u8 result: move and rename
//   4        u32 folder id                                u8 result: delete the folder and
//                                                         everything below it
//   5        u32 stream id, string description,           u8 result: set the description and
//            u32 lock user (clients from 2006.1),          properties 4 and 6
//            u32 merge-path options (from 2008.4)
//   6, 7, 9  any                                          u8 1 (refused; event E0444 asks for
//                                                         a newer client)
//   8        u32 stream id, u8 lock (non-zero: lock)      u8 result: lock or unlock
//
// Codes above 9 are never answered here. A field that an older client does not send in request
// 5 keeps its stored value, and the policy it needs is asked for only when a sent value differs
// from the stored one. A body
// shorter than its fields throws VCM::EBufferCorruption before anything is read from the database,
// and the request stays unanswered.
//
// Rights, on the effective stream-level list of the stream the request names: every request
// needs the sight of it (Access::kSeeStream) besides its own right, so that a stream the user
// may not see is refused (4) like one he may not act on, before anything else is looked at:
// 2 delete kDeleteStream (refused as failed, 1); 3 move kMoveStream, and kCreateStream (with
// sight) on the new parent or the top level; 4 delete folder kDeleteFolder; 5 kMoveStream for any
// change of the record (description, lock holder, merge-path options) besides the policies it
// asks for; 8 lock or unlock kMoveStream besides policy 34. A lock and the options are judged
// without the withholding of a lock in force (another user with the policy unlocks), a new
// description under it. Creation (1) is CStreamProxy's.
//
// Stream and folder deletions run with exclusive use of both the repository's and the server's
// database, so no other writer runs meanwhile; both transactions are committed only when everything
// was deleted, and the stream cache is emptied after that commit. A creation, and every other
// change, stores the records it writes in its transaction's layer of the caches, which they take
// when it commits, so that a rolled-back change never reaches them.
//
// Which streams are listed: the rows of the repository's stream view, each stream once, that
// the stream cache holds, that are folders or have a root folder, that are not pending
// deletion, and on whose effective stream-level list the user holds Access::kSeeStream.

#include <cstdint>
#include <optional>
#include <string>

#include "server/CMsgTarget.h"

namespace KORVAN::VCM {
class CBuffer;
class CFilePath;
}  // namespace KORVAN::VCM
namespace KORVAN::VDB {
class CIterator;
class CTransaction;
struct TStreamRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSM {
class CConnection;
}

namespace KORVAN::VSO {

class CReposView;

namespace StreamListRequest {
inline constexpr std::uint16_t kList = 0;
inline constexpr std::uint16_t kCreateStream = 1;
inline constexpr std::uint16_t kDeleteStream = 2;
inline constexpr std::uint16_t kMoveStream = 3;
inline constexpr std::uint16_t kDeleteFolder = 4;
inline constexpr std::uint16_t kSetProperties = 5;
inline constexpr std::uint16_t kLockStream = 8;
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
  // Code 1: the creation in a transaction of its own, committed when it answers kDone; the
  // new stream's id, 0 when none was made.
  std::uint8_t CreateStream(VCM::CBuffer& request, std::uint32_t& newStreamId);
  // Codes 2 and 4: the deletion of a stream or a folder in exclusive transactions on the
  // repository's and the server's database, both committed when it answers kDone.
  std::uint8_t RunDeletion(std::uint32_t id, bool folder);
  // Deletes a stream (not a folder, not one pending deletion) in the repository transaction;
  // the StreamListResult. Refusals are reported.
  std::uint8_t DeleteStream(VDB::CTransaction& transaction, std::uint32_t streamId);
  // Deletes a folder with every stream and folder below it, each with its own checks; the
  // first refusal ends it all (the caller rolls back).
  std::uint8_t DeleteFolder(VDB::CTransaction& transaction, std::uint32_t folderId);
  std::uint8_t MoveStream(std::uint32_t streamId, std::uint32_t parentId, const std::string& name);
  // An absent value is one the client did not send: it keeps the stored one.
  std::uint8_t SetStreamProperties(std::uint32_t streamId, const std::string& description,
                                   std::optional<std::uint32_t> lockUser,
                                   std::optional<std::uint32_t> mergePathOptions);
  std::uint8_t LockStream(std::uint32_t streamId, bool lock);

  // The names of the project items from `itemId` up through ParentID, top item first; empty
  // for item 0. The walk ends at a missing item, and at an item met before (a damaged chain).
  void BuildProjectPath(std::uint32_t itemId, VDB::CIterator& items, VCM::CFilePath& path);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
