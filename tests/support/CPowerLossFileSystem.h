#pragma once
// An engine file system (Platform::IFileSystem) that records into a power-loss log
// (CPowerLossLog.h) what the native engine sends towards the disk, and passes every call on
// to the real files:
//
//   call                                  event
//   Open of a missing file (not existing  Create
//     only)
//   WriteAt                               Write of the bytes the file took
//   SetSize                               Truncate
//   Sync                                  Sync (the real file is not synced)
//   Remove                                Delete
//   Rename                                Rename
//   SyncFolder                            FolderSync (the real folder is not synced)
//
// A created, renamed or removed name stays pending (a coin at each power loss) until the engine
// syncs its folder. Files opened that the run did not create are not recorded.

#include <memory>
#include <string>

#include "platform/RandomAccessFile.h"
#include "support/CPowerLossLog.h"

namespace KORVAN::Test {

class CPowerLossFileSystem final : public Platform::IFileSystem {
 public:
  explicit CPowerLossFileSystem(CPowerLossLog& log,
                                Platform::IFileSystem& inner = Platform::GetPosixFileSystem())
      : m_log(log), m_inner(inner) {}

  std::unique_ptr<Platform::IRandomAccessFile> Open(const std::string& path,
                                                    bool existingOnly) override;
  bool Exists(const std::string& path) override { return m_inner.Exists(path); }
  bool Remove(const std::string& path) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool SyncFolder(const std::string& folder) override;

 private:
  CPowerLossLog& m_log;
  Platform::IFileSystem& m_inner;
};

}  // namespace KORVAN::Test
