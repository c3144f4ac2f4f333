#pragma once
// What the integrity checker's files share: the change item types they test and the int form
// its report lines print ids in.

#include <cstdint>

namespace KORVAN::VDB::Integ {

// Change item types.
inline constexpr std::uint16_t kItemFileAdd = 0;
inline constexpr std::uint16_t kItemFileEdit = 1;
inline constexpr std::uint16_t kItemFolderAdd = 2;
inline constexpr std::uint16_t kItemFileDelete = 3;
inline constexpr std::uint16_t kItemFolderDelete = 4;  // the highest valid type

// Ids are printed with %d, as the report has always shown them.
inline int AsInt(std::uint32_t value) { return static_cast<int>(value); }

}  // namespace KORVAN::VDB::Integ
