/*
 * Passes file and file-system calls to an inner object, so that a subclass can step in at chosen
 * ones. Both open methods hand the opened file to Wrap, and the caller gets what Wrap returns,
 * usually a CForwardingFile with a few overrides. File systems can be stacked this way, each
 * taking the one below as its inner.
 */
#pragma once
// Building blocks of test file systems that change one thing of the file system beneath: a
// file that passes every call on, and a file system that passes every call on and lets a
// subclass wrap the files it opens. Subclasses override only what they change.

#include <memory>
#include <string>

#include "platform/RandomAccessFile.h"

namespace KORVAN::TDB::Fakes {

class CForwardingFile : public Platform::IRandomAccessFile {
 public:
  // Takes ownership of `inner`, which must not be null: every call goes through it unchecked.
  explicit CForwardingFile(std::unique_ptr<Platform::IRandomAccessFile> inner)
      : m_inner(std::move(inner)) {}
  std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
    return m_inner->WriteAt(offset, bytes, count);
  }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    return m_inner->ReadAt(offset, buffer, count);
  }
  std::int64_t GetSize() override { return m_inner->GetSize(); }
  bool SetSize(std::uint64_t size) override { return m_inner->SetSize(size); }
  bool Sync() override { return m_inner->Sync(); }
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
};

class CForwardingFileSystem : public Platform::IFileSystem {
 public:
  // Keeps only a reference, so the inner file system must outlive this one.
  explicit CForwardingFileSystem(Platform::IFileSystem& inner) : m_inner(inner) {}
  std::unique_ptr<Platform::IRandomAccessFile> Open(const std::string& path,
                                                    bool existingOnly) override {
    auto file = m_inner.Open(path, existingOnly);
    // A failed open goes back as null without reaching Wrap, so Wrap can count on having a file.
    if (!file) return file;
    return Wrap(path, std::move(file));
  }
  std::unique_ptr<Platform::IRandomAccessFile> OpenForReading(const std::string& path) override {
    auto file = m_inner.OpenForReading(path);
    if (!file) return file;
    return Wrap(path, std::move(file));
  }
  bool Exists(const std::string& path) override { return m_inner.Exists(path); }
  bool Remove(const std::string& path) override { return m_inner.Remove(path); }
  // Files already open are not told of the new name; a path that a subclass stored in Wrap stays
  // the old one.
  bool Rename(const std::string& from, const std::string& to) override {
    return m_inner.Rename(from, to);
  }
  bool SyncFolder(const std::string& folder) override { return m_inner.SyncFolder(folder); }

 protected:
  virtual std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) = 0;
  // The length check keeps `size() - 4` from wrapping around on short paths. "a.tdf" compares from
  // index 1 and matches; a bare ".tdf" does not count.
  static bool IsDataFile(const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".tdf") == 0;
  }

 private:
  Platform::IFileSystem& m_inner;
};

}  // namespace KORVAN::TDB::Fakes
