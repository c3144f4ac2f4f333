#pragma once
// A library loaded at run time (dlopen), closed when the holder goes.

#include <string>

namespace KORVAN::Platform {

class CSharedLibrary {
 public:
  CSharedLibrary() = default;
  ~CSharedLibrary();
  CSharedLibrary(const CSharedLibrary&) = delete;
  CSharedLibrary& operator=(const CSharedLibrary&) = delete;
  CSharedLibrary(CSharedLibrary&& other) noexcept;
  CSharedLibrary& operator=(CSharedLibrary&& other) noexcept;

  // How a library's symbols are seen by libraries loaded later.
  enum class Scope {
    kLocal,  // private to the library and what it loads itself
    // Private as kLocal, and never unmapped once loaded (RTLD_NODELETE): for a library whose
    // function pointers are handed out and may be called until the process ends.
    kLocalResident,
    // Shared with every library loaded later (RTLD_GLOBAL), and never unmapped once loaded
    // (RTLD_NODELETE): for a library embedding an interpreter whose own extension modules bind
    // to its symbols, and which cannot be unloaded safely.
    kGlobalResident,
  };

  // Loads the library; false (and nothing held) when it cannot be loaded, GetOpenError then
  // says why.
  bool Open(const std::string& fileName, Scope scope = Scope::kLocal);
  // The loader's text of the last failed Open (names the file and the cause); empty after a
  // successful one.
  const std::string& GetOpenError() const { return m_openError; }
  // The address of an exported symbol, or null when the library lacks it or nothing is loaded.
  void* Symbol(const std::string& name) const;
  bool IsOpen() const { return m_handle != nullptr; }
  void Close();

 private:
  void* m_handle = nullptr;
  std::string m_openError;
};

}  // namespace KORVAN::Platform
