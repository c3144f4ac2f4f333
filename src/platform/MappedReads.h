#pragma once
// Reads through a memory map of a file that another process may cut short. A page of a shared
// map that lies beyond the file's end since the map was made raises SIGBUS when touched; the
// reader would die of it. While a file is registered here (a CMappedFileScope lives), a SIGBUS
// of a bad address (BUS_ADRERR) writes one line naming the registered files to standard error
// and ends the process with kMappedReadFailureStatus at once: nothing the reader had not yet
// written goes out, and no value read from the map after the cut is used. Other SIGBUS faults,
// and any while no file is registered, go to the handler that was there before (or end the
// process as the signal's default does).
//
// Which registered file was cut is not known from the faulting address (the maps are made by
// the library that reads the file), so the line names every registered one; at most
// kMaxMappedFiles are named (the rest still count).

#include <cstdint>
#include <memory>
#include <string>

namespace KORVAN::Platform {

inline constexpr int kMappedReadFailureStatus = 1;
inline constexpr int kMaxMappedFiles = 8;

class CMappedFileScope {
 public:
  // Registers `path`; the handler is installed with the first registration of the process.
  explicit CMappedFileScope(const std::string& path);
  ~CMappedFileScope();
  CMappedFileScope(const CMappedFileScope&) = delete;
  CMappedFileScope& operator=(const CMappedFileScope&) = delete;

 private:
  int m_slot = -1;  // the slot naming the file, or -1 when all were taken
};

// A read-only shared map (PROT_READ, MAP_SHARED) of a whole file, at the length the file had
// when it was mapped: its bytes are the system's cached pages of the file, shared with every
// other reader, not memory of the process's own. Bytes the file gains later lie beyond the map
// (map the file again); bytes it loses raise SIGBUS when touched (register the file with a
// CMappedFileScope for as long as the map is read).
class CReadOnlyFileMap {
 public:
  // Maps the file open for reading on `fd`; null with errno set when the file is empty, does not
  // fit the address room, or cannot be mapped (the caller reads with pread instead).
  static std::unique_ptr<CReadOnlyFileMap> Map(int fd);
  ~CReadOnlyFileMap();
  CReadOnlyFileMap(const CReadOnlyFileMap&) = delete;
  CReadOnlyFileMap& operator=(const CReadOnlyFileMap&) = delete;

  const std::uint8_t* Data() const { return m_data; }
  std::uint64_t GetLength() const { return m_length; }
  // Whether [offset, offset + count) lies within the map.
  bool Covers(std::uint64_t offset, std::uint64_t count) const {
    return offset <= m_length && count <= m_length - offset;
  }

 private:
  CReadOnlyFileMap(const std::uint8_t* data, std::uint64_t length)
      : m_data(data), m_length(length) {}

  const std::uint8_t* m_data;
  std::uint64_t m_length;
};

}  // namespace KORVAN::Platform
