/*
 * Creates a uniquely named directory under the system's temporary path and deletes it on
 * destruction, so Path() is useful only during the object's lifetime.
 */
#pragma once
// A private folder (mode 0700) for one benchmark run, removed with its content.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace KORVAN::Bench {

class CScratchFolder {
 public:
  CScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the name is final only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~CScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which in a destructor would
    // terminate the program.
    std::filesystem::remove_all(m_path, ignored);
  }
  CScratchFolder(const CScratchFolder&) = delete;
  CScratchFolder& operator=(const CScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace KORVAN::Bench
