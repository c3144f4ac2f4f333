#pragma once
// CUnshelveState (ObjectKind 38): takes a shelveset (a stored workspace change with its items)
// back into a client's workspace. After the start the target is the connection's idle target
// and sends the items one step per Continue: the item's message, then its content in chunks.
// A separate request removes a shelveset once the client has taken it.
//
// Requests (message id = code; integers big-endian; replies go out as code | 0x8000):
//
//   CODE  BODY                 REPLY
//   0     u32 shelveset id     u8 0 and u32 item count, or u8 1      start
//   1     -                    none                                  the target deletes itself
//   2     -                    none                                  finish: message 2, the
//                                                                    target deletes itself
//   3     u32 shelveset id     u8 0 removed, u8 1 not removed        remove the shelveset
//   other                      none                                  event E0293 with the code
// After a failure every request is ignored, also 1 and 2.
//
// Messages (path = u16 length + serialised path; string = u16 byte count + UTF-8; sha1 = 20
// raw bytes; chunk = byte field: u16 word, bit 15 set when snappy-compressed, which is done for
// clients from 2011.2, then at most kChunkSize content bytes in their stored form):
//
//   ID  WHEN                        BODY
//   0   failure, once               -
//   1   all items sent              string property 2 of the shelveset's Props (empty: none)
//   2   finish                      -
//   3   FileAdd                     path Path, string MIME
//   5   FileEdit                    path Path, string MIME, u32 IntegratedRev, RenamePath
//                                   (empty when equal to Path; a path from 2006.3, else its
//                                   text), sha1 RevHash of the base revision
//   8   a content chunk             chunk
//   4   end of a FileAdd's content  sha1 of the content sent
//   6   end of an edit's base       -
//   7   end of an edit's content    sha1 of the new content sent
//   9   FileDelete                  path Path, string MIME, u32 IntegratedRev, path RenamePath
//                                   (empty when equal to Path), path RenamePath
//   10  FolderAdd                   u32 File, u32 Folder, path Path
//   11  FolderDelete                u32 File, u32 Folder, path Path
//   12  FileEdit, no base content   path Path
//   13  FileEdit, no stored content path Path
//   14  FileEdit/FileDelete, the file at Path is another       path: the deepest folder on
//       than the item names and the user may not read it      Path the user may read
//   15  FileEdit/FileDelete, no file at Path (deleted included)  path Path
// Messages 12 to 15 end their item; the unshelve goes on. A shelveset of a stream the user may
// not see (Access::kSeeStream) is answered at the start as one that is not there. Of another
// workspace's shelveset, the items the user may not read where they lie (their path, and their
// new path after a rename) are not there for him: not counted in the start's reply, not sent;
// a shelveset that holds only such items is answered as one that is not there (as the
// shelveset lists, requests 58 and 60, answer it).
//
// States:
//   created --request 0--> started (idle target, on the first item)
//   started --Continue, last item done--> done (message 1)
//   started/done --request 2--> message 2, deleted
//   any but failed --request 1--> deleted
//   any --failure--> failed (message 0 once; nothing more is answered)
// Request 3 works in a short write transaction of its own and needs no start.
//
// Transactions: the unshelve only reads, and reads outside any transaction: a transaction held
// from the start to the finish would wait on the client, and on the SQL back ends every writer
// of the repository (the same target's request 3 included) would wait on it in turn.
//
// Removal is allowed for a shelveset (flag 0x1) of the user's own client, one whose ownership
// was released (all-zero client identity) or to a user with policy 15 "Changeset
// Administration"; anything else is refused with event 494 and nothing changes.
//
// Ownership: the connection's registry owns the target; the target owns the lock proxy, the
// iterators and the open streams.

#include <cstdint>
#include <memory>

#include "server/CMsgTarget.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/CSHA1Hash.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VDB {
class CTransaction;
struct TFileRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VFH {
class CReadStream;
}
namespace KORVAN::VSM {
class CConnectBase;
}

namespace KORVAN::VSO {

class CLockProxy;
class CReposView;

namespace UnshelveRequest {
inline constexpr std::uint16_t kStart = 0;
inline constexpr std::uint16_t kClose = 1;
inline constexpr std::uint16_t kFinish = 2;
inline constexpr std::uint16_t kRemove = 3;
}  // namespace UnshelveRequest

namespace UnshelveMessage {
inline constexpr std::uint16_t kFailed = 0;
inline constexpr std::uint16_t kAllSent = 1;
inline constexpr std::uint16_t kFinished = 2;
inline constexpr std::uint16_t kFileAdd = 3;
inline constexpr std::uint16_t kFileAddEnd = 4;
inline constexpr std::uint16_t kFileEdit = 5;
inline constexpr std::uint16_t kBaseEnd = 6;
inline constexpr std::uint16_t kFileEditEnd = 7;
inline constexpr std::uint16_t kChunk = 8;
inline constexpr std::uint16_t kFileDelete = 9;
inline constexpr std::uint16_t kFolderAdd = 10;
inline constexpr std::uint16_t kFolderDelete = 11;
inline constexpr std::uint16_t kNoBaseContent = 12;
inline constexpr std::uint16_t kNoStoredContent = 13;
inline constexpr std::uint16_t kNotReadable = 14;
inline constexpr std::uint16_t kNoFile = 15;
}  // namespace UnshelveMessage

// The Type of a shelveset item.
namespace ShelvedItemType {
inline constexpr std::uint16_t kFileAdd = 0;
inline constexpr std::uint16_t kFileEdit = 1;
inline constexpr std::uint16_t kFolderAdd = 2;
inline constexpr std::uint16_t kFileDelete = 3;
inline constexpr std::uint16_t kFolderDelete = 4;
}  // namespace ShelvedItemType

class CUnshelveState : public VSM::CMsgTarget {
 public:
  static constexpr std::uint32_t kTransactionTimeoutMs = 60000;
  // Content bytes per chunk message.
  static constexpr std::uint32_t kChunkSize = 1024;
  static constexpr std::uint8_t kDone = 0;
  static constexpr std::uint8_t kFailedStatus = 1;

  CUnshelveState(VSM::CConnectBase* connection, CReposView& view);
  // Leaves the idle slot and closes the streams and iterators.
  ~CUnshelveState() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  bool Continue() override;

 private:
  // The requests; each answers its reply's body where it has one.
  std::uint8_t Start(std::uint32_t id, std::uint32_t& count);
  void Finish();
  std::uint8_t Remove(std::uint32_t id);
  // Whether the user may remove the workspace change (see the header).
  bool MayRemove(const VDB::TWSChangeRecord& change, VDB::CTransaction& transaction);

  // One step of the current item; the item is done when no stream is open afterwards.
  void StepFileAdd();
  void StepFileEdit();
  void StepFileDelete();
  void SendFolderItem(std::uint16_t message);
  // The file at the item's Path in the shelveset's stream, deleted ones included; sends 15 or
  // 14 and answers false when there is none or it may not be read.
  bool FindItemFile(VDB::TFileRecord& file);
  // Sends the next chunk of the stream as message 8; false (nothing sent) at its end. With a
  // hash, the bytes sent are added to it.
  bool SendChunk(VFH::CReadStream& stream, VCM::CSHA1Hash* hash);
  void SendPath(std::uint16_t message);
  // Message 14 for the current item, naming the deepest place on its path the user may read.
  void SendNotReadable(bool pathNamesFolder);
  // Whether the user may read the item where it lies (CReposView::MayReadWorkspaceItem): at its
  // path, and at its new path after a rename.
  bool MayRead(const VDB::TWSChangeItemRecord& item);
  // From `found` on, m_item moved to the next item the user may read; false when none is left.
  bool NextReadable(bool found);
  // Sends message 0 once and freezes the target.
  void Fail();
  // Closes the iterators and the lock proxy.
  void CloseReads();
  bool ClientAtLeast(std::uint16_t major, std::uint8_t minor) const;

  CReposView& m_view;
  std::unique_ptr<CLockProxy> m_lockProxy;
  VDB::CIterator m_streams;
  VDB::TStreamRecord m_stream;
  VDB::CIterator m_fileRevisions;
  VDB::TWSChangeRecord m_shelveset;
  VCM::CBuffer m_message;
  VCM::CByteBuffer m_chunk;
  VDB::TWSChangeItemRecord m_item;
  VDB::CIterator m_items;
  VDB::CIterator m_folders;
  VDB::CIterator m_folderRevisions;
  std::unique_ptr<VFH::CReadStream> m_base;
  std::unique_ptr<VFH::CReadStream> m_content;
  VCM::CSHA1Hash m_contentHash;
  std::uint32_t m_count = 0;
  bool m_done = false;
  bool m_failed = false;
  bool m_compress = false;
};

}  // namespace KORVAN::VSO
