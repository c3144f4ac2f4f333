#pragma once
// What the crash writer (CrashWriter.cpp) writes, for the writer and the test that checks
// the database it leaves behind.

#include <cstdint>
#include <string>

namespace KORVAN::TDB::CrashLayout {

inline constexpr char kTable[] = "crash";
inline constexpr std::uint32_t kBaseRecords = 200;
// The victim deletes base keys 0..kDeletedBase-1 and adds keys from kFirstVictim on.
inline constexpr std::uint32_t kDeletedBase = 50;
inline constexpr std::uint32_t kFirstVictim = 1000;
inline constexpr std::uint32_t kSmallVictims = 60;
// 160 records of 5000 bytes: two continuation pages each, more than the 256 buffers the
// writer's page cache may keep.
inline constexpr std::uint32_t kLargeVictims = 160;

inline std::string Key(std::uint32_t n) {
  return std::string{'k', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline std::string BaseData(std::uint32_t n) { return "base-" + std::to_string(n); }

inline std::string VictimData(std::uint32_t n, bool large) {
  std::string data = "victim-" + std::to_string(n) + "-";
  data.resize(large ? 5000 : 40, static_cast<char>('a' + n % 26));
  return data;
}

}  // namespace KORVAN::TDB::CrashLayout
