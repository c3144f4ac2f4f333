#pragma once
// A file system for crash and failure tests that passes everything to another file system
// (normally the POSIX one) and injects faults on request:
//
//   write fault   the n-th write from now fails (EIO), stores only half of its bytes (a short
//                 write the caller must retry), or finds the disk full: it stores half and
//                 every later write fails with ENOSPC until the faults are cleared;
//   power loss    every write and size change not yet made durable by Sync is undone, file
//                 by file, as if the machine had lost power at this instant.
//
// To undo, each write first records the bytes it overwrites and the file's old size; Sync
// forgets a file's records. Files are told apart by the path they were opened with.
// Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RandomAccessFile.h"

namespace KORVAN::Platform {

class CFaultInjectingFileSystem final : public IFileSystem {
 public:
  enum class Fault { kNone, kError, kShortWrite, kDiskFull };

  explicit CFaultInjectingFileSystem(IFileSystem& inner = GetPosixFileSystem()) : m_inner(inner) {}

  std::unique_ptr<IRandomAccessFile> Open(const std::string& path, bool existingOnly) override;
  bool Exists(const std::string& path) override { return m_inner.Exists(path); }
  bool Remove(const std::string& path) override;

  // Arms `fault` for the n-th write from now (1 = the next one).
  void FailWrite(std::uint64_t n, Fault fault);
  // Disarms every fault; a full disk has room again.
  void ClearFaults();
  // Undoes every unsynced write and size change of every file.
  void SimulatePowerLoss();
  // Writes seen since construction (faulty ones included).
  std::uint64_t GetWriteCount() const;

 private:
  class CFile;
  struct TUndo {
    std::uint64_t offset;
    std::vector<unsigned char> oldBytes;  // what the range held, up to the old end of file
    std::uint64_t oldSize;
  };

  // Decides the fate of one write of `count` bytes: the bytes to store (maybe fewer), or -1
  // with errno set for a write that fails outright.
  std::int64_t AdmitWrite(std::size_t count);
  void RecordUndo(const std::string& path, IRandomAccessFile& file, std::uint64_t offset,
                  std::uint64_t count);
  void ForgetUndo(const std::string& path);

  IFileSystem& m_inner;
  mutable std::mutex m_mutex;
  std::uint64_t m_writes = 0;
  std::uint64_t m_faultAt = 0;  // write number that faults; 0 = none armed
  Fault m_fault = Fault::kNone;
  bool m_diskFull = false;
  std::map<std::string, std::vector<TUndo>> m_undo;
};

}  // namespace KORVAN::Platform
