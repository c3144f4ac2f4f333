/*
 * Wraps real files so that a change to them also becomes an event in the power-loss log. Open ties
 * a path to an inode number of the log, and the file wrapper logs writes, size changes and syncs
 * under that number, so they still belong to the same file after a rename. Removals and renames
 * are logged once the real operation has succeeded. Reads and range locks go straight through.
 */
#include "support/CPowerLossFileSystem.h"

#include <utility>

namespace KORVAN::Test {

namespace {

using EventType = CPowerLossLog::EventType;

class CRecordingFile final : public Platform::IRandomAccessFile {
 public:
  CRecordingFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CPowerLossLog& log,
                 std::uint32_t inode)
      : m_inner(std::move(inner)), m_log(log), m_inode(inode) {}

  std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
    const std::int64_t written = m_inner->WriteAt(offset, bytes, count);
    // Logs just the bytes the file took: if 300 of 512 were written, the event holds 300. Inode 0
    // marks a file the run did not create, which stays out of the log.
    if (written > 0 && m_inode != 0) {
      const auto* data = static_cast<const std::uint8_t*>(bytes);
      m_log.Log({EventType::Write,
                 m_inode,
                 {},
                 static_cast<std::int64_t>(offset),
                 {data, data + written},
                 {}});
    }
    return written;
  }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    return m_inner->ReadAt(offset, buffer, count);
  }
  std::int64_t GetSize() override { return m_inner->GetSize(); }
  bool SetSize(std::uint64_t size) override {
    const bool done = m_inner->SetSize(size);
    if (done && m_inode != 0)
      m_log.Log({EventType::Truncate, m_inode, {}, static_cast<std::int64_t>(size), {}, {}});
    return done;
  }
  // The log is what counts; the real file is not synced, so that runs stay fast.
  bool Sync() override {
    if (m_inode != 0) m_log.Log({EventType::Sync, m_inode, {}, 0, {}, {}});
    return true;
  }
  bool TryLockRange(std::uint64_t offset, std::uint64_t length) override {
    return m_inner->TryLockRange(offset, length);
  }
  bool TryShareRange(std::uint64_t offset, std::uint64_t length) override {
    return m_inner->TryShareRange(offset, length);
  }
  bool UnlockRange(std::uint64_t offset, std::uint64_t length) override {
    return m_inner->UnlockRange(offset, length);
  }

 private:
  std::unique_ptr<Platform::IRandomAccessFile> m_inner;
  CPowerLossLog& m_log;
  std::uint32_t m_inode;
};

}  // namespace

std::unique_ptr<Platform::IRandomAccessFile> CPowerLossFileSystem::Open(const std::string& path,
                                                                        bool existingOnly) {
  // Must be asked before Open, which may create the file; afterwards a new file could not be told
  // from an old one.
  const bool existed = m_inner.Exists(path);
  auto file = m_inner.Open(path, existingOnly);
  if (!file) return file;
  const std::uint32_t inode = m_log.Lookup(path, !existed);
  return std::make_unique<CRecordingFile>(std::move(file), m_log, inode);
}

bool CPowerLossFileSystem::Remove(const std::string& path) {
  if (!m_inner.Remove(path)) return false;
  m_log.Unlink(path, false);
  return true;
}

bool CPowerLossFileSystem::Rename(const std::string& from, const std::string& to) {
  if (!m_inner.Rename(from, to)) return false;
  m_log.Rename(from, to);
  return true;
}

bool CPowerLossFileSystem::SyncFolder(const std::string& folder) {
  // The replay finds the folder by this exact string, so it must be spelled as FolderOf gives it
  // for the files' paths: data, not data/.
  m_log.Log({EventType::FolderSync, 0, folder, 0, {}, {}});
  return true;
}

}  // namespace KORVAN::Test
