#pragma once
// CFileEnum (ObjectKind 0): the folder listing target. The repository view hands a listing to
// a target that is not busy (making a new one when all are); a listing leaves the target busy
// until the client sends code 0.
//
// Listing messages (integers big-endian; text = u16 byte count + UTF-8; access list = u32 n,
// then n pairs {u32 user or group id, u32 right bits}):
//   0  always first (empty)
//   6  the stream does not exist; nothing follows (empty)
//   1  access list of the folder (the list that applies there)
//   2  per readable subfolder: u32 id, text name, the access list of its own record (n 0 when
//      none), and from client 2008.3 on u8 1 when it is the root of a shared folder
//   7  per readable deleted subfolder (include deleted): u32 id, text name
//   3  per readable file (not folders only): u32 id, text name, u32 revision twice (1 for a
//      file inherited from an ancestor, 0 without head), PackedDateTime, u16 lock flags, text
//      lock holders, u32 0, text file type, the access list of its own record
//   8  per readable deleted file (include deleted, not folders only): u32 id, text name
//   4  last, whenever the stream exists (empty)
// An entry is readable unless its own permission record withholds read (0x2) from the user; the
// entries are only listed when the folder itself is readable. An entry's own record is the
// stream's, else that of the nearest base stream that has one (ReadOwnFolderList); so is the
// list sent with it.
//
// Requests: 0 ends the busy state (no reply); 1 {u32 stream id, u32 file id} removes the file's
// locks (reply u8: 0 done, 1 without policy 39 "File Lock Administration").

#include <cstdint>

#include "server/CMsgTarget.h"

namespace KORVAN::VCM {
class CFilePath;
}

namespace KORVAN::VSO {

class CReposView;

namespace FileListRequest {
inline constexpr std::uint16_t kRelease = 0;
inline constexpr std::uint16_t kUnlockFile = 1;
}  // namespace FileListRequest

class CFileEnum : public VSM::CMsgTarget {
 public:
  CFileEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  bool IsBusy() const { return m_busy; }

  // Sends the listing of the folder at the path in the stream. Database failures throw and
  // leave the target busy.
  void SendFolderListing(const VCM::CFilePath& path, std::uint32_t streamId, bool foldersOnly,
                         bool includeDeleted);
  // Removes every lock on the file in the stream: 0 done, 1 refused (event reported).
  std::uint8_t UnlockFile(std::uint32_t streamId, std::uint32_t fileId);

 private:
  CReposView& m_view;
  bool m_busy = false;
};

}  // namespace KORVAN::VSO
