#pragma once
// CFileHashEnum (ObjectKind 42): the tree below one folder of a stream, folder by folder, with
// the revision of every folder and file and the content hash of every file, as the tree stands
// now or as it stood at a change. The walk runs as the connection's idle target, one work item
// per Continue, so other requests interleave with a long walk.
//
// Requests (integers big-endian, text = u16 byte count + UTF-8):
//   0  u32 stream id | u32 folder id (0: the stream's root) | text change id (empty: no limit)
//      failure: reply with message id 3 and no body; success: no reply, the walk follows
//   1  release: pooled by the view for reuse, or deleted when three are pooled already; a
//      release of a target already pooled is refused (nothing changes)
//
// Messages of a walk:
//   1  folder: u8 1 | u32 folder id | u32 parent id (0 for the start) | u32 revision |
//              text name (empty for the start folder)
//   1  file:   u8 0 | u32 file id | u32 parent id | u32 revision | text name |
//              20 bytes SHA-1 of the content (the revision record's RevHash)
//   2  the walk is complete
// The revision sent is the revision number when the revision belongs to the walked stream,
// else 1.
//
// States: idle (new or pooled) -> walking (Start succeeded: idle target, queue not empty)
// -> complete (message 2 sent, iterators closed) -> released (in the view's pool, at most once,
// or deleted). A start while walking discards the queue. Missing records are reported and skip
// one file or one subtree; they never stop the walk.
//
// A folder or file the user may not read (right 0x2) is left out silently, a folder with its
// whole subtree. The list that decides is the one the path walk of a folder listing or of file
// data would find: the start folder's is gathered by that walk to the folder's place, and each
// item below takes its own list as the stream sees it, else its folder's.

#include <cstdint>
#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "serverobjects/lists/TFolderTreeReaders.h"
#include "serverobjects/view/AccessList.h"
#include "vcm/CDirectoryData.h"
#include "vdb/CIterator.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VDB {
struct TFileRevRecord;
}

namespace KORVAN::VSO {

class CReposView;

namespace FileHashRequest {
inline constexpr std::uint16_t kStart = 0;
inline constexpr std::uint16_t kRelease = 1;
}  // namespace FileHashRequest

namespace FileHashMessage {
inline constexpr std::uint16_t kEntry = 1;
inline constexpr std::uint16_t kComplete = 2;
inline constexpr std::uint16_t kStartFailed = 3;
}  // namespace FileHashMessage

// One pending step of a walk: a folder to visit, or the files of a visited folder.
struct TFileHashWorkItem {
  enum Kind : std::uint8_t { kFolder = 0, kFiles = 1 };
  std::uint32_t ParentID = 0;
  std::uint8_t Kind = kFolder;
  std::string Name;           // empty for a files item
  std::uint32_t ID = 0;       // the folder; 0 for a files item
  VCM::CDirectoryData Files;  // the folder revision's file listing (files items)
  TAccessList Access;         // the list of the parent folder (folder items) or of the folder
};

class CFileHashEnum : public VSM::CMsgTarget {
 public:
  // The view keeps at most this many released targets for reuse.
  static constexpr std::size_t kPoolSize = 3;

  CFileHashEnum(VSM::CConnectBase* connection, CReposView& view);
  ~CFileHashEnum() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;
  // Works off the item on top of the queue; sends message 2 and returns false once it is empty.
  bool Continue() override;

  // False (reported) when the stream or the change is missing; the target is then not the
  // connection's idle target and its queue is empty.
  bool Start(std::uint32_t streamId, std::uint32_t folderId, const std::string& changeId);

 private:
  // `access` is the list the item inherits; VisitFolder hands the folder's own on to its items.
  void VisitFolder(std::uint32_t parentId, const std::string& name, std::uint32_t folderId,
                   TAccessList access);
  void VisitFile(std::uint32_t parentId, const std::string& name, std::uint32_t fileId,
                 TAccessList access);
  // The revision of the item the change limit sees, starting at its head; false when the item
  // did not exist then. A stream without base stream where the walk must go on throws
  // EArrayIndexOutOfRange.
  template <typename Revision>
  bool FindRevisionAtLimit(VDB::CIterator& revisions, const auto& item, std::uint32_t headStream,
                           std::uint32_t headRevision, Revision& record);

  CReposView& m_view;
  VDB::TStreamRecord m_stream;
  TFolderTreeReaders m_readers;
  std::uint32_t m_changeLimit = 0;
  std::vector<TFileHashWorkItem> m_queue;  // a stack: the back is taken first
};

}  // namespace KORVAN::VSO
