#pragma once
// An engine file system held in memory, for the fuzz targets of the native engine's pages: a
// database is built in it once with the real engine, and every input is read from a copy
// with its damage applied, without touching a disk. Locks always succeed (one process, one
// opener); Sync does nothing.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/RandomAccessFile.h"

namespace KORVAN::Fuzz {

class CMemoryFileSystem final : public Platform::IFileSystem {
 public:
  using Image = std::vector<std::uint8_t>;

  std::unique_ptr<Platform::IRandomAccessFile> Open(const std::string& path,
                                                    bool existingOnly) override {
    auto found = m_files.find(path);
    if (found == m_files.end()) {
      if (existingOnly) {
        errno = ENOENT;
        return nullptr;
      }
      found = m_files.emplace(path, std::make_shared<Image>()).first;
    }
    return std::make_unique<CFile>(found->second);
  }
  bool Exists(const std::string& path) override { return m_files.count(path) != 0; }
  bool Remove(const std::string& path) override {
    if (m_files.erase(path) != 0) return true;
    errno = ENOENT;
    return false;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    const auto found = m_files.find(from);
    if (found == m_files.end()) {
      errno = ENOENT;
      return false;
    }
    auto bytes = found->second;
    m_files.erase(found);
    m_files[to] = std::move(bytes);
    return true;
  }
  // Nothing here outlives the process, so there is nothing to make durable.
  bool SyncFolder(const std::string&) override { return true; }

  // The bytes of a file (created empty when missing).
  Image& Bytes(const std::string& path) {
    auto& file = m_files[path];
    if (!file) file = std::make_shared<Image>();
    return *file;
  }

 private:
  class CFile final : public Platform::IRandomAccessFile {
   public:
    explicit CFile(std::shared_ptr<Image> image) : m_image(std::move(image)) {}
    std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
      if (m_image->size() < offset + count) m_image->resize(offset + count);
      if (count != 0) std::memcpy(m_image->data() + offset, bytes, count);
      return static_cast<std::int64_t>(count);
    }
    std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
      if (offset >= m_image->size()) return 0;
      const std::size_t n = std::min<std::size_t>(count, m_image->size() - offset);
      std::memcpy(buffer, m_image->data() + offset, n);
      return static_cast<std::int64_t>(n);
    }
    std::int64_t GetSize() override { return static_cast<std::int64_t>(m_image->size()); }
    bool SetSize(std::uint64_t size) override {
      m_image->resize(size);
      return true;
    }
    bool Sync() override { return true; }
    bool TryLockRange(std::uint64_t, std::uint64_t) override { return true; }
    bool TryShareRange(std::uint64_t, std::uint64_t) override { return true; }
    bool UnlockRange(std::uint64_t, std::uint64_t) override { return true; }

   private:
    std::shared_ptr<Image> m_image;
  };

  std::map<std::string, std::shared_ptr<Image>> m_files;
};

}  // namespace KORVAN::Fuzz
