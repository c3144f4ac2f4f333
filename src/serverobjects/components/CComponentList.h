#pragma once
// CComponentList: the shared folders that touch one stream, found by the relation of their path
// on that stream's side to a searched path. Every place that follows shared folders (listing,
// the checks before creating one, mirroring workspace changes and submits) looks them up here,
// so the path rules below are the one definition of "inside a shared folder".
//
// Match flags of Find. F is a shared folder's path on the searched stream's side, P the searched
// path; "X at or below Y" means every component of Y equals, without regard to case, the
// component at the same place of X. The relation goes into the found component's Flags.
//
//   BIT   NAME                  F MATCHES WHEN                        RELATION
//   0x1   kMatchFirstOnly       (no rule) stop after the first component collected
//   0x2   kMatchAll             always                                0
//   0x4   kMatchExact           F equals P                            0
//   0x8   kMatchOverlap         F at or below P, else P at or below F 0 equal, 0x4 F deeper,
//                                                                     0x2 P deeper
//   0x10  kMatchInside          F at or below P                       0 equal, 0x4 deeper
//   0x20  kMatchContaining      P at or below F                       0x2
//   0x40  kMatchChild           F equals P (sets the inside flag), or 0 equal, 0x4 one below
//                               F is one level below P
//   0x80  kMatchNoteContaining  never; when nothing else matched and the inside flag is clear,
//                               the inside flag is set when P lies at or below F
//
// The rules are tried in this order: kMatchAll, then kMatchExact, each deciding at once; then,
// with kMatchOverlap or kMatchInside, F at or below P matches; otherwise with kMatchOverlap or
// kMatchContaining the answer is whether P lies at or below F, and the test ends; only without
// both of those do kMatchChild and then kMatchNoteContaining apply.
//
// The list accumulates: a second Find appends to what the first one collected.

#include <cstdint>

#include "serverobjects/components/TComponent.h"
#include "vcm/CArray.h"

namespace KORVAN::VDB {
class CTransaction;
}
namespace KORVAN::VSM {
class CRepository;
}

namespace KORVAN::VSO {

inline constexpr std::uint32_t kMatchFirstOnly = 0x1;
inline constexpr std::uint32_t kMatchAll = 0x2;
inline constexpr std::uint32_t kMatchExact = 0x4;
inline constexpr std::uint32_t kMatchOverlap = 0x8;
inline constexpr std::uint32_t kMatchInside = 0x10;
inline constexpr std::uint32_t kMatchContaining = 0x20;
inline constexpr std::uint32_t kMatchChild = 0x40;
inline constexpr std::uint32_t kMatchNoteContaining = 0x80;

class CComponentList {
 public:
  explicit CComponentList(VSM::CRepository& repository);

  // Appends every valid shared folder of the stream whose path on the stream's side matches:
  // first those whose destination is the stream (in the order of the destination index), then
  // those whose source is the stream (in the order of the source index). The record whose ID
  // is excludedId is skipped. With otherStreamFirst false the searched stream is the first side
  // of each component, else the other stream is. Reads in the transaction when one is given.
  // True when the list holds at least one component afterwards.
  bool Find(std::uint32_t streamId, const VCM::CFilePath& path, std::uint32_t matchFlags,
            bool otherStreamFirst, std::uint32_t excludedId,
            VDB::CTransaction* transaction = nullptr);

  // Copies the component at the position and advances it; false past the end.
  bool GetNext(VRO::TComponent& component, std::int32_t& position) const;

  // True when the inside flag is set (the searched path is a shared folder, or lies in one, as
  // kMatchChild and kMatchNoteContaining noted); otherwise whether the last component of any
  // found component's FirstPath equals the name exactly.
  bool IsSharedName(const std::string& name) const;

  const CArray<VRO::TComponent>& GetComponents() const { return m_components; }
  std::int32_t GetCount() const { return m_components.GetCount(); }
  bool IsInside() const { return m_inside; }

 private:
  // Whether a folder at `folder` on the searched side matches the searched path under the
  // flags; on a match the relation bits. May set the inside flag (kMatchChild,
  // kMatchNoteContaining).
  bool Matches(const VCM::CFilePath& folder, const VCM::CFilePath& path, std::uint32_t matchFlags,
               std::uint32_t& relation);

  VSM::CRepository& m_repository;
  CArray<VRO::TComponent> m_components;
  bool m_inside = false;
};

// The path seen through the component: when it lies at or below the FirstPath, the SecondPath
// followed by the rest of the path; otherwise the empty path.
VCM::CFilePath MapPathThroughComponent(const VRO::TComponent& component,
                                       const VCM::CFilePath& path);

}  // namespace KORVAN::VSO
