#pragma once
// CStreamProxy: the facade through which server objects change the streams of a repository. It
// is built on the caller's stack for one operation and works inside the caller's transaction:
// it never commits or rolls back.
//
// CreateStream stores the stream records it writes and the advanced configuration in the
// transaction's layer of the repository's caches: the creation itself reads them back there,
// other readers see them only once the caller commits, and a rollback leaves the caches as
// they were.
//
// Rights (effective stream-level lists, Access bits): the sight of the parent and the right to
// create a stream (kCreateStream) or folder (kCreateFolder) below it; for a stream with a base,
// the sight of the base, and the new stream's lists (its own, else those it inherits through
// its parent) may grant the creator no bit that the base's lists withhold from him: a stream
// sees its base's files, so it could otherwise show him what the base keeps from him.
//
// Stream properties written (big-endian u32 values in the stream's Props):
//   2  the stream's change counter, advanced by the creation change's reference
//   3  RefNo of the change that created the stream
//   6  merge-path options of a folder, when given (absent: 1)
// Merge-path option bits: 0x1 take the parent's options; 0x2 a merge path from the base to a
// new stream, its Type bit 0 from 0x8 and bit 1 from 0x10; 0x4 a merge path from a new stream to
// its base, Type bit 0 from 0x40 and bit 1 from 0x80.

#include <cstdint>
#include <string>
#include <vector>

namespace KORVAN::VDB {
class CIterator;
class CTransaction;
struct TReposConfigRecord;
struct TStreamDataRecord;
struct TStreamRecord;
}  // namespace KORVAN::VDB
namespace KORVAN::VSO {

class CReposView;
struct TAccessList;

// The results of CreateStream.
namespace StreamProxyResult {
inline constexpr std::uint8_t kCreated = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kNoRight = 4;
}  // namespace StreamProxyResult

// What CreateStream makes.
struct TNewStream {
  bool IsFolder = false;
  std::uint32_t ParentID = 0;      // the stream folder that holds it; 0 for the top level
  std::uint32_t BaseStreamID = 0;  // 0: a new line of development with its own root folder
  // The base's change the stream branches at; 0 (the base's latest) is replaced by the number.
  std::uint32_t BaseChange = 0;
  std::string Name;
  std::string Description;
  bool KeepLinks = false;  // the base's shared folders are not copied
  std::uint32_t MergePathOptions = 0;
  bool ForceMergePathOptions = false;  // store the options of a folder also when 0
  // The project item the stream serves; a version item's reference format names it.
  const VDB::TStreamDataRecord* Item = nullptr;
};

class CStreamProxy {
 public:
  explicit CStreamProxy(CReposView& view);
  virtual ~CStreamProxy() = default;

  // Creates the stream or stream folder in the transaction and sets the new id (0 when none
  // was made). StreamProxyResult: kCreated, kFailed or kNoRight; every failure reports its
  // event and leaves what was written for the caller to roll back.
  std::uint8_t CreateStream(VDB::CTransaction& transaction, TNewStream& request,
                            const TAccessList& rootFolderAccess, const TAccessList& streamAccess,
                            std::uint32_t& newStreamId);

  // Removes every merge path that has the stream as source or destination, with all the merge
  // path changes of that source and destination. Database failures pass to the caller.
  void DeleteMergePaths(VDB::CTransaction& transaction, std::uint32_t streamId);

 private:
  std::uint8_t Create(VDB::CTransaction& transaction, TNewStream& request,
                      const TAccessList& rootFolderAccess, const TAccessList& streamAccess,
                      std::uint32_t& newStreamId);
  // Whether the user may base the new stream on its base: the sight of the base, and lists of
  // the new stream (its own or inherited) that give him nothing the base's lists keep from him;
  // true without a base.
  bool MayBranchFrom(const TNewStream& request, const TAccessList& rootFolderAccess,
                     const TAccessList& streamAccess, VDB::CIterator& permissions,
                     VDB::CIterator& streams);
  // The creation change's reference, unique among the changes; advances the stream's counter.
  std::string MakeChangeID(VDB::CTransaction& transaction, VDB::TStreamRecord& stream,
                           const std::string& path, const TNewStream& request,
                           VDB::CIterator& changes, VDB::TReposConfigRecord& config);
  // Property 6 of the stream, or of its parent while bit 0x1 says so; 0 for a stream that
  // cannot be read.
  std::uint32_t GetMergePathOptions(VDB::CIterator& streams, std::uint32_t streamId);
  void AddMergePaths(VDB::CTransaction& transaction, const VDB::TStreamRecord& stream,
                     std::uint32_t baseId, VDB::CIterator& streams);
  void CopySharedFolderLinks(VDB::CTransaction& transaction, std::uint32_t streamId,
                             std::uint32_t baseId, std::uint32_t changeRef);
  // Gives the new stream its own first revision of the folder as it stood at the change, and
  // so of everything below it; false when a record cannot be read or locked, or the folder is
  // one of those `above` it.
  bool RestoreFolderAtChange(VDB::CTransaction& transaction, std::uint32_t change,
                             const VDB::TStreamRecord& stream, std::uint32_t folderId,
                             std::vector<std::uint32_t>& above);
  bool RestoreFileAtChange(VDB::CTransaction& transaction, std::uint32_t change,
                           const VDB::TStreamRecord& stream, std::uint32_t fileId);

  CReposView& m_view;  // whose repository is changed, whose session user's rights apply
};

}  // namespace KORVAN::VSO
