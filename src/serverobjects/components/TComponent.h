#pragma once
// TComponent: a shared folder as clients receive it. A shared folder ties a folder of one stream
// (its destination) to a folder of another (its source); a TComponent names the two sides as
// "first" and "second", in the order the reader asked for, and bit ComponentSourceFirst says
// which of them is the source.
//
// Filled from a "streamcomponents" record by Assign: a component is valid only when its ID and
// both stream ids are non-zero, and an invalid one is never sent or collected. CopyRefNo is
// property item 0 of the record (u32, big-endian), 0 when the item is missing or has another
// length.
//
// Flags:
//   0x1 kComponentSourceFirst   the first side is the record's source side
//   0x2 kComponentContainsPath  (set by CComponentList::Find) the folder contains the searched
//                               path
//   0x4 kComponentBelowPath     (set by CComponentList::Find) the folder lies strictly below
//                               the searched path
// Neither of 0x2 and 0x4: the folder is the searched path itself.

#include <cstdint>
#include <string>

#include "vcm/CFilePath.h"

namespace KORVAN::VDB {
struct TStreamComponentRecord;
}

namespace KORVAN::VRO {

inline constexpr std::uint32_t kComponentSourceFirst = 0x1;
inline constexpr std::uint32_t kComponentContainsPath = 0x2;
inline constexpr std::uint32_t kComponentBelowPath = 0x4;

// Property item 0 of a shared-folder record: the RefNo of the destination-stream change that
// last copied the source folder in.
inline constexpr std::uint16_t kComponentPropCopyRefNo = 0;

struct TComponent {
  std::uint32_t ID = 0;
  std::uint32_t FirstStreamID = 0;
  VCM::CFilePath FirstPath;
  std::uint32_t SecondStreamID = 0;
  VCM::CFilePath SecondPath;
  std::uint32_t CopyRefNo = 0;
  std::uint32_t Flags = 0;

  TComponent() = default;
  // As Assign.
  TComponent(const VDB::TStreamComponentRecord& record, std::uint32_t flags);

  // Fills the component from the record: with kComponentSourceFirst in the flags the source
  // side comes first, else the destination side. True when the component is valid.
  bool Assign(const VDB::TStreamComponentRecord& record, std::uint32_t flags);
  bool IsValid() const { return ID != 0 && FirstStreamID != 0 && SecondStreamID != 0; }

  // The side's path as PathTextOrRoot gives it.
  std::string GetFirstPath() const;
  std::string GetSecondPath() const;
};

// The path joined with "/" behind a leading "/"; "/" for the empty path.
std::string PathTextOrRoot(const VCM::CFilePath& path);

}  // namespace KORVAN::VRO
