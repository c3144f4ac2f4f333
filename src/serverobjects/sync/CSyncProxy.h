#pragma once
// CSyncProxy (ObjectKind 45): compares files of a client's workspace with one stream and sends
// the content of file revisions. The client names a file by path with the file id and revision
// it believes the path holds; the proxy resolves the path in the stream (as of a change
// reference, 0 = the latest) and either tells where the revision really lives or queues its
// content. Queued requests are served in arrival order, one chunk per Continue; the proxy is
// the connection's idle target for its whole life and costs nothing while the queue is empty.
//
// Requests (message id = code; integers big-endian; path = u16 length + serialised path); none
// is answered by a reply:
//
//   CODE  BODY                                          EFFECT
//   0     -                                             the target deletes itself
//   1     u32 tag, path, u32 revision, u32 file id      queue the revision's content
//   2     u32 tag, path, u32 revision, u32 file id      resolve the path (below)
//   3     -                                             nothing
//   4     u32 change reference                          paths resolve as of that change
//   other                                               event E0447 with the code
//
// Messages (tag = the request's, echoed):
//
//   ID  WHEN                                 BODY
//   0   construction                         u32 stream id
//   4   the path or revision cannot be       u32 tag
//       served
//   5   the user may not read the file       u32 tag
//   6   the revision lives elsewhere         u32 tag, path, u32 revision and u32 file id as
//                                            requested, u32 file id, u32 StreamID and u32
//                                            Revision of the revision holding the content
//   1   content follows                      u32 tag; for clients with hello flag 0x4 also u32
//                                            file id, u32 StreamID, u32 Revision, sha1 RevHash
//   2   a content chunk                      byte field (u16 word, bit 15 = snappy, done for
//                                            clients from 2011.2), at most kChunkSize bytes
//   3   end of the content                   -
//
// Both requests 1 and 2 resolve the path with the read right 0x2 and serve only the file the
// path resolves to: message 5 without the right, message 4 when the path holds another file.
// A revision with Options 0x10 has no content of its own: its content is that of the revision
// its first integration entry names. Such chains are followed for at most kMaxCopyLinks links,
// so that damaged records naming each other end in message 4.
//
// No transaction is used: each read sees the committed state of its moment.

#include <cstdint>
#include <list>
#include <memory>

#include "server/CMsgTarget.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CFilePath.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VDB {
struct TFileRevRecord;
}
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CConnectBase;
}

namespace KORVAN::VSO {

class CReposView;

namespace SyncProxyRequest {
inline constexpr std::uint16_t kClose = 0;
inline constexpr std::uint16_t kQueue = 1;
inline constexpr std::uint16_t kResolve = 2;
inline constexpr std::uint16_t kNothing = 3;
inline constexpr std::uint16_t kSetChange = 4;
}  // namespace SyncProxyRequest

namespace SyncProxyMessage {
inline constexpr std::uint16_t kStream = 0;
inline constexpr std::uint16_t kContentBegin = 1;
inline constexpr std::uint16_t kChunk = 2;
inline constexpr std::uint16_t kContentEnd = 3;
inline constexpr std::uint16_t kUnavailable = 4;
inline constexpr std::uint16_t kNotReadable = 5;
inline constexpr std::uint16_t kElsewhere = 6;
}  // namespace SyncProxyMessage

class CSyncProxy : public VSM::CMsgTarget {
 public:
  static constexpr std::uint32_t kChunkSize = 16384;
  // Links of a copy chain followed before it counts as a cycle.
  static constexpr std::uint32_t kMaxCopyLinks = 100000;

  // Registers and announces the target, becomes the idle target and sends message 0.
  CSyncProxy(VSM::CConnectBase* connection, CReposView& view, std::uint32_t streamId);
  ~CSyncProxy() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  bool Continue() override;

  std::size_t GetQueueLength() const { return m_queue.size(); }

 private:
  struct SyncRequest {
    std::uint32_t Tag = 0;
    VCM::CFilePath Path;
    std::uint32_t FileId = 0;
    std::uint32_t Revision = 0;
  };

  // The file the path holds, when the user may read it and it is the requested file; otherwise
  // message 4 or 5 is sent and false answered.
  bool ResolvePath(const SyncRequest& request, VDB::TFileRevRecord& found);
  void Queue(const SyncRequest& request);
  void Resolve(const SyncRequest& request);
  // Replaces the revision by the one holding its content; false when a record on the way is
  // missing or the chain is longer than kMaxCopyLinks.
  bool FollowCopyChain(VDB::TFileRevRecord& revision);
  void SendElsewhere(const SyncRequest& request, const VDB::TFileRevRecord& holder);
  void SendTag(std::uint16_t message, std::uint32_t tag);
  // Opens the first queued request's content and sends message 1. A request that cannot be
  // served is answered with message 4 and dropped: skipped when its content could not be
  // opened (the next one may go on in the same step), ended when its revision record failed.
  enum class EOpened { kOpened, kSkipped, kEnded };
  EOpened OpenFirst();
  // Message 3, the request dropped and its stream closed.
  void EndFirst();
  void DropFirst();

  CReposView& m_view;
  std::uint32_t m_changeRef = 0;
  VCM::CBuffer m_message;
  std::uint32_t m_streamId;
  std::list<SyncRequest> m_queue;
  std::unique_ptr<VFH::CReadStream> m_data;
  VDB::CIterator m_folders;
  VDB::CIterator m_folderRevisions;
  VDB::CIterator m_files;
  VDB::CIterator m_fileRevisions;
  VDB::TStreamRecord m_stream;
  VCM::CByteBuffer m_chunk;
  bool m_readFailureReported = false;
  bool m_compress = false;
};

}  // namespace KORVAN::VSO
