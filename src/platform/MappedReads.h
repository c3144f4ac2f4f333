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

}  // namespace KORVAN::Platform
