#include "platform/CFaultInjectingFileSystem.h"

#include <algorithm>
#include <cerrno>

namespace KORVAN::Platform {

class CFaultInjectingFileSystem::CFile final : public IRandomAccessFile {
 public:
  CFile(CFaultInjectingFileSystem& owner, std::string path,
        std::unique_ptr<IRandomAccessFile> inner)
      : m_owner(owner), m_path(std::move(path)), m_inner(std::move(inner)) {}

  std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
    const std::int64_t admitted = m_owner.AdmitWrite(count);
    if (admitted < 0) return -1;
    m_owner.RecordUndo(m_path, *m_inner, offset, static_cast<std::uint64_t>(admitted));
    return m_inner->WriteAt(offset, bytes, static_cast<std::size_t>(admitted));
  }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    return m_inner->ReadAt(offset, buffer, count);
  }
  std::int64_t GetSize() override { return m_inner->GetSize(); }
  bool SetSize(std::uint64_t size) override {
    const std::int64_t old = m_inner->GetSize();
    if (old < 0) return false;
    // Shrinking loses the bytes past the new end; growing is undone by the old size alone.
    const auto from = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(old));
    m_owner.RecordUndo(m_path, *m_inner, from, static_cast<std::uint64_t>(old) - from);
    return m_inner->SetSize(size);
  }
  bool Sync() override {
    if (!m_inner->Sync()) return false;
    m_owner.ForgetUndo(m_path);
    return true;
  }
  bool TryLockRange(std::uint64_t offset, std::uint64_t length) override {
    return m_inner->TryLockRange(offset, length);
  }
  bool UnlockRange(std::uint64_t offset, std::uint64_t length) override {
    return m_inner->UnlockRange(offset, length);
  }

 private:
  CFaultInjectingFileSystem& m_owner;
  std::string m_path;
  std::unique_ptr<IRandomAccessFile> m_inner;
};

std::unique_ptr<IRandomAccessFile> CFaultInjectingFileSystem::Open(const std::string& path,
                                                                   bool existingOnly) {
  auto inner = m_inner.Open(path, existingOnly);
  if (!inner) return nullptr;
  return std::make_unique<CFile>(*this, path, std::move(inner));
}

bool CFaultInjectingFileSystem::Remove(const std::string& path) {
  ForgetUndo(path);
  return m_inner.Remove(path);
}

void CFaultInjectingFileSystem::FailWrite(std::uint64_t n, Fault fault) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_faultAt = m_writes + n;
  m_fault = fault;
}

void CFaultInjectingFileSystem::ClearFaults() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_faultAt = 0;
  m_fault = Fault::kNone;
  m_diskFull = false;
}

std::uint64_t CFaultInjectingFileSystem::GetWriteCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_writes;
}

std::int64_t CFaultInjectingFileSystem::AdmitWrite(std::size_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  ++m_writes;
  if (m_diskFull) {
    errno = ENOSPC;
    return -1;
  }
  if (m_faultAt == 0 || m_writes != m_faultAt) return static_cast<std::int64_t>(count);
  const Fault fault = m_fault;
  m_faultAt = 0;
  m_fault = Fault::kNone;
  switch (fault) {
    case Fault::kError: errno = EIO; return -1;
    case Fault::kDiskFull: m_diskFull = true; return static_cast<std::int64_t>(count / 2);
    case Fault::kShortWrite: return static_cast<std::int64_t>(count / 2);
    case Fault::kNone: break;
  }
  return static_cast<std::int64_t>(count);
}

void CFaultInjectingFileSystem::RecordUndo(const std::string& path, IRandomAccessFile& file,
                                           std::uint64_t offset, std::uint64_t count) {
  TUndo undo{offset, {}, 0};
  const std::int64_t size = file.GetSize();
  undo.oldSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  if (offset < undo.oldSize) {
    undo.oldBytes.resize(static_cast<std::size_t>(std::min(count, undo.oldSize - offset)));
    const std::int64_t got = file.ReadAt(offset, undo.oldBytes.data(), undo.oldBytes.size());
    undo.oldBytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  m_undo[path].push_back(std::move(undo));
}

void CFaultInjectingFileSystem::ForgetUndo(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_undo.erase(path);
}

void CFaultInjectingFileSystem::SimulatePowerLoss() {
  std::map<std::string, std::vector<TUndo>> undo;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    undo.swap(m_undo);
  }
  for (auto& [path, records] : undo) {
    auto file = m_inner.Open(path, true);
    if (!file) continue;  // removed meanwhile: nothing to restore
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!it->oldBytes.empty())
        file->WriteAt(it->offset, it->oldBytes.data(), it->oldBytes.size());
      file->SetSize(it->oldSize);
    }
    file->Sync();
  }
}

}  // namespace KORVAN::Platform
