#pragma once
// The share of physical memory in use, as the native engine's page pool weighs it before it
// makes more page buffers: (MemTotal - MemAvailable) / MemTotal from /proc/meminfo.

#include <optional>
#include <string>

namespace KORVAN::Platform {

// The load in percent (0-100) from the text of /proc/meminfo; nullopt when either figure is
// missing or MemTotal is 0.
std::optional<int> ParseMemoryLoad(const std::string& meminfo);

// The load now; 100 when /proc/meminfo cannot be read (so nobody grows on a guess).
int GetMemoryLoadPercent();

}  // namespace KORVAN::Platform
