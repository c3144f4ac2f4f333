#pragma once
// A test file system that stops the engine at a chosen write or sync: the test's callback runs
// there (it copies the files, as a stopped process leaves them, or simulates a power loss).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tdb/ForwardingFileSystem.h"

namespace KORVAN::TDB::Fakes {

// Runs a callback at one write (or sync) of the files whose path ends with a suffix (an
// extension, or a whole file name), counted from when it is armed; the callback runs before the
// call, on the calling thread. The engine writes on threads of its own (the log worker) while the
// test arms the hook, so the armed state is taken and counted under a lock; the callback runs
// outside it.
class CFileHook final : public CForwardingFileSystem {
 public:
  enum class Call { kWrite, kSync };
  using CForwardingFileSystem::CForwardingFileSystem;
  void Arm(const std::string& suffix, Call call, int count, std::function<void()> action) {
    const std::lock_guard<std::mutex> guard(m_lock);
    m_suffix = suffix;
    m_call = call;
    m_action = std::move(action);
    m_remaining = count;
  }
  bool Fired() const { return m_fired; }

 private:
  class CFile final : public CForwardingFile {
   public:
    CFile(std::unique_ptr<Platform::IRandomAccessFile> inner, CFileHook& owner, std::string path)
        : CForwardingFile(std::move(inner)), m_owner(owner), m_path(std::move(path)) {}
    std::int64_t WriteAt(std::uint64_t offset, const void* bytes, std::size_t count) override {
      m_owner.Count(m_path, Call::kWrite);
      return CForwardingFile::WriteAt(offset, bytes, count);
    }
    bool Sync() override {
      m_owner.Count(m_path, Call::kSync);
      return CForwardingFile::Sync();
    }

   private:
    CFileHook& m_owner;
    std::string m_path;
  };
  std::unique_ptr<Platform::IRandomAccessFile> Wrap(
      const std::string& path, std::unique_ptr<Platform::IRandomAccessFile> file) override {
    return std::make_unique<CFile>(std::move(file), *this, path);
  }
  void Count(const std::string& path, Call call) {
    std::function<void()> action;
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      if (call != m_call || m_remaining <= 0 || !path.ends_with(m_suffix)) return;
      if (--m_remaining > 0) return;
      action = std::move(m_action);
    }
    m_fired = true;
    action();
  }

  std::mutex m_lock;
  int m_remaining = 0;
  std::string m_suffix;
  Call m_call = Call::kWrite;
  std::function<void()> m_action;
  std::atomic<bool> m_fired{false};
};

}  // namespace KORVAN::TDB::Fakes
