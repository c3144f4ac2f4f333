/*
 * Creates a uniquely named folder on construction and deletes that path on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace KORVAN::Test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvan-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal doesn't throw from the destructor, which would terminate
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace KORVAN::Test
