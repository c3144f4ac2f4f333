/*
 * Wraps another file system so that writes can be made to fail and unsynced work can be taken
 * back. Opened files come back inside a wrapper whose writes first ask the owner how many bytes to
 * let through, then leave an undo record, and only then reach the real file. Undo records are kept
 * per path and folder entry changes in one list in order of time, both under one mutex. A
 * simulated power loss rolls back the entries first and the file contents second, because the
 * first step moves undo records back to the names the second step opens.
 */
#include "platform/CFaultInjectingFileSystem.h"

#include <algorithm>
#include <cerrno>

namespace KORVAN::Platform {

// Holds its owner by reference, so the file system must outlive the files it opened. Reads, sizes
// and locks pass straight through; only writes, size changes and syncs touch the owner's state.
class CFaultInjectingFileSystem::CFile final : public IRandomAccessFile {
 public:
  CFile(CFaultInjectingFileSystem& owner, std::string path,
        std::unique_ptr<IRandomAccessFile> inner)
      : m_owner(owner), m_path(std::move(path)), m_inner(std::move(inner)) {}

  std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
    // Admission comes first, so a refused write leaves no undo record and a shortened one records
    // only the range it will really overwrite.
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
    // Cutting a 10-byte file to 6 records the 4 bytes from offset 6; growing it to 20 gives from =
    // 10 and a count of 0, so just the old size is kept.
    m_owner.RecordUndo(m_path, *m_inner, from, static_cast<std::uint64_t>(old) - from);
    return m_inner->SetSize(size);
  }
  bool Sync() override {
    // The records go only after the real sync succeeded; after a failed one the writes still count
    // as unsynced.
    if (!m_inner->Sync()) return false;
    m_owner.ForgetUndo(m_path);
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
  // A map sees the file as reads do: every write and every undo of a power loss goes to it.
  std::unique_ptr<CReadOnlyFileMap> MapForReading() override { return m_inner->MapForReading(); }

 private:
  CFaultInjectingFileSystem& m_owner;
  std::string m_path;
  std::unique_ptr<IRandomAccessFile> m_inner;
};

std::unique_ptr<IRandomAccessFile> CFaultInjectingFileSystem::Open(const std::string& path,
                                                                   bool existingOnly) {
  // Must be asked before the open, which may itself create the file. An open with existingOnly
  // cannot create one, so it needs no check.
  const bool existed = existingOnly || m_inner.Exists(path);
  auto inner = m_inner.Open(path, existingOnly);
  if (!inner) return nullptr;
  if (!existed) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_trackEntries) {
      m_entryChanges.push_back({TEntryChange::Kind::kCreated, path, {}, false, {}, {}});
    }
  }
  return std::make_unique<CFile>(*this, path, std::move(inner));
}

std::unique_ptr<IRandomAccessFile> CFaultInjectingFileSystem::OpenForReading(
    const std::string& path) {
  auto inner = m_inner.OpenForReading(path);
  if (!inner) return nullptr;
  return std::make_unique<CFile>(*this, path, std::move(inner));
}

// Takes the undo records out of m_undo instead of copying them, so they travel with the entry
// change. If the file cannot be opened, hadFile stays false and RestoreFile will do nothing.
void CFaultInjectingFileSystem::SaveFile(const std::string& path, TEntryChange& change) {
  auto file = m_inner.Open(path, true);
  if (!file) return;
  const std::int64_t size = file->GetSize();
  change.content.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  const std::int64_t got = file->ReadAt(0, change.content.data(), change.content.size());
  change.content.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  change.hadFile = true;
  const auto it = m_undo.find(path);
  if (it != m_undo.end()) change.undo = std::move(it->second);
}

void CFaultInjectingFileSystem::RestoreFile(const std::string& path, TEntryChange& change) {
  if (!change.hadFile) return;
  auto file = m_inner.Open(path, false);
  if (!file) return;
  file->SetSize(0);
  if (!change.content.empty()) file->WriteAt(0, change.content.data(), change.content.size());
  auto& records = m_undo[path];
  // The saved records are older than those already listed under this path, so they go in front:
  // the rollback runs from back to front and must reach them last.
  records.insert(records.begin(), change.undo.begin(), change.undo.end());
}

bool CFaultInjectingFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_mutex);
  TEntryChange change{TEntryChange::Kind::kRemoved, path, {}, false, {}, {}};
  // The content has to be read before the removal, as it is out of reach by name afterwards.
  if (m_trackEntries) SaveFile(path, change);
  if (!m_inner.Remove(path)) return false;
  m_undo.erase(path);
  if (m_trackEntries) m_entryChanges.push_back(std::move(change));
  return true;
}

bool CFaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> guard(m_mutex);
  TEntryChange change{TEntryChange::Kind::kRenamed, to, from, false, {}, {}};
  if (m_trackEntries) SaveFile(to, change);
  if (!m_inner.Rename(from, to)) return false;
  // The unsynced writes go with the file to its new name.
  m_undo.erase(to);
  const auto it = m_undo.find(from);
  if (it != m_undo.end()) {
    auto records = std::move(it->second);
    m_undo.erase(it);
    m_undo[to] = std::move(records);
  }
  if (m_trackEntries) m_entryChanges.push_back(std::move(change));
  return true;
}

bool CFaultInjectingFileSystem::SyncFolder(const std::string& folder) {
  if (!m_inner.SyncFolder(folder)) return false;
  // Taken only after the real sync, so a failed sync is not counted and leaves the entry changes
  // pending.
  std::lock_guard<std::mutex> guard(m_mutex);
  ++m_folderSyncs;
  // A rename is durable once the folder of its new name is synced (both names share a folder
  // everywhere the engine renames).
  m_entryChanges.erase(
      std::remove_if(m_entryChanges.begin(), m_entryChanges.end(),
                     [&](const TEntryChange& change) { return FolderOf(change.path) == folder; }),
      m_entryChanges.end());
  return true;
}

void CFaultInjectingFileSystem::TrackFolderEntries() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_trackEntries = true;
}

std::uint64_t CFaultInjectingFileSystem::GetFolderSyncCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_folderSyncs;
}

void CFaultInjectingFileSystem::UndoEntryChanges() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Newest first, since later changes build on earlier ones: after creating a.tmp and renaming it
  // to a, the rename is reversed first, and only then does a.tmp exist to be removed. The calls go
  // to m_inner because this object's own methods would lock the held mutex again.
  for (auto it = m_entryChanges.rbegin(); it != m_entryChanges.rend(); ++it) {
    TEntryChange& change = *it;
    switch (change.kind) {
      case TEntryChange::Kind::kCreated:
        m_inner.Remove(change.path);
        m_undo.erase(change.path);
        break;
      case TEntryChange::Kind::kRenamed: {
        if (!m_inner.Rename(change.path, change.from)) break;
        // The records must leave the new name before RestoreFile puts the replaced file's own
        // records there.
        auto records = std::move(m_undo[change.path]);
        m_undo.erase(change.path);
        m_undo[change.from] = std::move(records);
        RestoreFile(change.path, change);
        break;
      }
      case TEntryChange::Kind::kRemoved: RestoreFile(change.path, change); break;
    }
  }
  m_entryChanges.clear();
}

void CFaultInjectingFileSystem::FailWrite(std::uint64_t n, Fault fault) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // AdmitWrite counts a write before comparing, so with 3 writes seen and n = 1 the fault hits
  // write 4. Arming again replaces the earlier fault.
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
  // Refused writes are counted too, so the numbering follows attempts, not successes.
  ++m_writes;
  if (m_diskFull) {
    errno = ENOSPC;
    return -1;
  }
  if (m_faultAt == 0 || m_writes != m_faultAt) return static_cast<std::int64_t>(count);
  const Fault fault = m_fault;
  // A fault fires once and disarms itself; only the full disk lasts, through m_diskFull.
  m_faultAt = 0;
  m_fault = Fault::kNone;
  switch (fault) {
    case Fault::kError: errno = EIO; return -1;
    // Integer division rounds down: 7 bytes store 3, and 1 byte stores none.
    case Fault::kDiskFull: m_diskFull = true; return static_cast<std::int64_t>(count / 2);
    case Fault::kShortWrite: return static_cast<std::int64_t>(count / 2);
    case Fault::kNone: break;
  }
  return static_cast<std::int64_t>(count);
}

// Must run before the file is changed and without m_mutex held, which it locks itself to add the
// record.
void CFaultInjectingFileSystem::RecordUndo(const std::string& path, IRandomAccessFile& file,
                                           std::uint64_t offset, std::uint64_t count) {
  TUndo undo{offset, {}, 0};
  const std::int64_t size = file.GetSize();
  undo.oldSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  if (offset < undo.oldSize) {
    // Only bytes below the old end exist to be saved: writing 4 bytes at offset 8 of a 10-byte
    // file keeps 2, and the old size takes care of the rest.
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
  UndoEntryChanges();
  std::map<std::string, std::vector<TUndo>> undo;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Taking the whole map leaves no records behind and lets the file work below run without the
    // lock.
    undo.swap(m_undo);
  }
  for (auto& [path, records] : undo) {
    auto file = m_inner.Open(path, true);
    if (!file) continue;  // removed meanwhile: nothing to restore
    // Back to front, so each record meets the file as its write left it: growth from 10 to 20 to
    // 30 bytes is undone to 20, then 10.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!it->oldBytes.empty())
        file->WriteAt(it->offset, it->oldBytes.data(), it->oldBytes.size());
      file->SetSize(it->oldSize);
    }
    // The files opened here are the inner ones, so the restoring writes are neither counted,
    // faulted nor recorded.
    file->Sync();
  }
}

}  // namespace KORVAN::Platform
