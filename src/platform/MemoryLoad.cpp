/*
 * Turns the text of /proc/meminfo into a load percentage: the parser finds two fields by line
 * prefix and computes the used share, while the live reader supplies the file's text.
 */
#include "platform/MemoryLoad.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace KORVAN::Platform {
namespace {

// The number of kilobytes on the line that starts with `key` ("MemTotal:").
std::optional<std::uint64_t> FindField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream value(line.substr(key.size()));
    std::uint64_t kb = 0;
    if (value >> kb) return kb;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseMemoryLoad(const std::string& meminfo) {
  const auto total = FindField(meminfo, "MemTotal:");
  const auto available = FindField(meminfo, "MemAvailable:");
  if (!total || !available || *total == 0) return std::nullopt;
  // Keeps the unsigned subtraction below from wrapping.
  if (*available >= *total) return 0;
  // Multiplying first keeps the fraction that integer division would drop: 8000 total with 2000
  // available gives 600000 / 8000 = 75.
  return static_cast<int>((*total - *available) * 100 / *total);
}

int GetMemoryLoadPercent() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMemoryLoad(text.str()).value_or(100);
}

}  // namespace KORVAN::Platform
