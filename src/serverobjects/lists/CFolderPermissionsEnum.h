#pragma once
// CFolderPermissionsEnum (ObjectKind 54): every access list record of the repository and the
// server, with the current path of its folder or file, for the administrator. A record list
// (CEnumBase) with only Query of its own: codes 1 to 4 answer status 1. Needs policy 4 "User
// Administration" for the repository; without it the query is refused (status 4, message 2).
//
// Record (message 0; integers big-endian):
//
//   FIELD          SIZE   DESCRIPTION
//   kind             2    kServerRecord, kFileRecord, kFolderRecord, or kStreamLevelRecord for
//                         a folder record (of either database) with folder id 0xFFFFFFFF
//   stream id        4
//   folder/file id   4
//   users        4+4×n    u32 n, then n user or group ids (AccessUsers)
//   permissions  4+4×m    u32 m, then m right masks (AccessPermissions)
//   path           path   as CBuffer writes it: the path of the change item that made the
//                         stream's head revision of the folder or file (its new path after a
//                         rename); empty for the server's records, folder id 0 and whatever
//                         cannot be resolved
//
// The server's records go first, then the repository's folder records, then its file records.

#include <cstdint>

#include "serverobjects/CEnumBase.h"
#include "vdb/tables/FileTables.h"

namespace KORVAN::VCM {
class CFilePath;
}

namespace KORVAN::VSO {

class CReposView;

namespace FolderPermissionsKind {
inline constexpr std::uint16_t kServerRecord = 0;
inline constexpr std::uint16_t kFileRecord = 1;
inline constexpr std::uint16_t kFolderRecord = 2;
inline constexpr std::uint16_t kStreamLevelRecord = 4;
}  // namespace FolderPermissionsKind

class CFolderPermissionsEnum : public CEnumBase<VDB::TFolderPermissionsRecord> {
 public:
  CFolderPermissionsEnum(VSM::CConnectBase* connection, CReposView& view);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;

 private:
  void SendRecord(VCM::CBuffer& message, std::uint16_t kind, std::uint32_t streamId,
                  std::uint32_t id, const CArray<std::uint32_t>& users,
                  const CArray<std::uint32_t>& permissions, const VCM::CFilePath& path);

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
