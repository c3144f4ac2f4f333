#pragma once
// A test file system that counts the syncs reaching the file system beneath, per file, and can
// make the next sync of a file fail (EIO) without passing it on.

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tdb/ForwardingFileSystem.h"

namespace KORVAN::TDB::Fakes {

class CSyncCounter final : public CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;

  // Syncs so far of the files whose path ends with `suffix` (an extension or a file name).
  int Syncs(const std::string& suffix) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const auto& [path, syncs] : m_syncs) {
      if (path.ends_with(suffix)) count += syncs;
    }
    return count;
  }
  // The next sync of a file whose path ends with `suffix` fails.
  void FailNextSync(const std::string& suffix) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_failSuffix = suffix;
  }

 private:
  class CFile final : public CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CSyncCounter& owner, std::string path)
        : CForwardingFile(std::move(inner)), m_owner(owner), m_path(std::move(path)) {}
    bool Sync() override {
      if (!m_owner.Count(m_path)) {
        errno = EIO;
        return false;
      }
      return CForwardingFile::Sync();
    }

   private:
    CSyncCounter& m_owner;
    std::string m_path;
  };

  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    return std::make_unique<CFile>(std::move(file), *this, path);
  }
  // Counts a sync of `path`; false when it is to fail.
  bool Count(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_syncs[path];
    if (m_failSuffix.empty() || !path.ends_with(m_failSuffix)) return true;
    m_failSuffix.clear();
    return false;
  }

  mutable std::mutex m_mutex;
  std::map<std::string, int> m_syncs;
  std::string m_failSuffix;
};

}  // namespace KORVAN::TDB::Fakes
