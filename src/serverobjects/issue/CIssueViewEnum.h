#pragma once
// CIssueViewEnum (ObjectKind 22): the repository's tree of saved issue views, folders
// (ViewType 0) and saved queries (ViewType 1), and their access lists. A record list (CEnumBase)
// with three codes of its own. Every operation needs rights of the session's user on the entry,
// taken from the nearest access list up the folder tree; the list stored for ID 0 is the default
// of the whole tree, and a tree without any list grants every right.
//
// Record from the client (add, modify; integers big-endian):
//
//   SIZE      DESCRIPTION
//     4       ID
//     4       Parent (0 at the top)
//   2+n       Name
//     1       ViewType
//     1       N, the number of conditions
//   N×(4+2+n) issue type id, condition tag text
//     1       flag (Filters item 0); only from clients at least 2007.1, older ones store 0
//
// Record to the client (message 0 of a query, the add's reply): the same up to the conditions
// (N is the number of FilterTypes cut to 8 bits, and only the first N go out), then u32 the
// user's rights on the entry (0xFFFFFFFF when no list applies), then for clients at least 2007.1
// the flag byte (1 when Filters item 0 is non-zero).
//
// Codes of this target (replies under the request's code with bit 15 set):
//   CODE  BODY                               REPLY
//   5     none                               u32 rights on the root (0 after a failure)
//   6     u32 ID                             u8 0, u8 inherited, u16 n, n×{u32 id, u32 bits};
//                                            u8 1 after a failure
//   7     u32 ID, u16 n, n×{u32 id, u32 bits} u8 0 and u32 the new rights; u8 4 without
//                                            right 32; u8 1 after a failure
//
// Invariant: the Parent links form a tree. A move under the entry itself or one of its
// descendants is refused, and every walk up the links carries a visited set, so a loop already
// stored ends the walk. A walk that ends without a list (a loop, or a Parent that no longer
// exists, as after a folder was deleted) takes the list of ID 0: the entries of a deleted
// folder keep the tree's default, not every right.

#include <cstdint>
#include <optional>

#include "serverobjects/CEnumBase.h"
#include "serverobjects/view/AccessList.h"
#include "vdb/tables/IssueHistoryTables.h"

namespace KORVAN::VSO {

class CReposView;

namespace IssueViewRequest {
inline constexpr std::uint16_t kRootRights = 5;
inline constexpr std::uint16_t kGetAccessList = 6;
inline constexpr std::uint16_t kSetAccessList = 7;
}  // namespace IssueViewRequest

// The right bits of an issue view access list.
namespace IssueViewAccess {
inline constexpr std::uint32_t kSee = 2;
inline constexpr std::uint32_t kChange = 4;
inline constexpr std::uint32_t kAddQuery = 8;
inline constexpr std::uint32_t kDeleteQuery = 16;
inline constexpr std::uint32_t kChangeAccess = 32;
inline constexpr std::uint32_t kAddFolder = 64;
inline constexpr std::uint32_t kDeleteFolder = 128;
}  // namespace IssueViewAccess

// The access list that applies to an entry, and whether it belongs to an ancestor.
struct TIssueViewAccess {
  TAccessList List;
  bool Inherited = false;
};

class CIssueViewEnum : public CEnumBase<VDB::TIssueViewRecord> {
 public:
  CIssueViewEnum(VSM::CConnectBase* connection, CReposView& view);

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // The list of the entry, else of its nearest ancestor, else of ID 0; none when ID 0 has none.
  std::optional<TIssueViewAccess> FindAccessList(std::uint32_t id);
  // True when no list applies or the user holds every bit of `bits` under the list.
  bool HasRights(std::uint32_t id, std::uint32_t bits);

 protected:
  std::uint8_t Query(const VCM::CPropertyList& criteria) override;
  std::uint8_t Add(VDB::TIssueViewRecord& record) override;
  std::uint8_t Modify(VDB::TIssueViewRecord& record) override;
  std::uint8_t Delete(std::uint32_t id) override;
  void ReadItem(VCM::CBuffer& request, VDB::TIssueViewRecord& record) override;
  void WriteItem(VCM::CBuffer& message, const VDB::TIssueViewRecord& record) override;

 private:
  std::uint32_t RightsOn(std::uint32_t id);
  // True when `folder` is the entry or lies below it.
  bool IsWithin(std::uint32_t folder, std::uint32_t entry);
  void OnRootRights(VCM::CBuffer& reply);
  void OnGetAccessList(VCM::CBuffer& request, VCM::CBuffer& reply);
  void OnSetAccessList(VCM::CBuffer& request, VCM::CBuffer& reply);
  bool ClientHasFlag() const;

  CReposView& m_view;
};

}  // namespace KORVAN::VSO
