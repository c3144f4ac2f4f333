#pragma once
// The keys of the server's own folder permission records (stream 0), which the connection's
// permission messages read and write.

#include <cstdint>

namespace KORVAN::VSM {

inline constexpr std::uint32_t kGlobalFolder = 0;
inline constexpr std::uint32_t kGlobalStreamFolder = 0xFFFFFFFF;
inline constexpr std::uint32_t kEveryone = 0;
inline constexpr std::uint32_t kAllRights = 0xFFFFFFFF;

}  // namespace KORVAN::VSM
