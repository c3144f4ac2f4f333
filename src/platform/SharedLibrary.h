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
    // Shared with every library loaded later (RTLD_GLOBAL), and never unmapped once loaded
    // (RTLD_NODELETE): for a library embedding an interpreter whose own extension modules bind
    // to its symbols, and which cannot be unloaded safely.
    kGlobalResident,
  };

  // Loads the library; false (and nothing held) when it cannot be loaded.
  bool Open(const std::string& fileName, Scope scope = Scope::kLocal);
  // The address of an exported symbol, or null when the library lacks it or nothing is loaded.
  void* Symbol(const std::string& name) const;
  bool IsOpen() const { return m_handle != nullptr; }
  void Close();

 private:
  void* m_handle = nullptr;
};

}  // namespace KORVAN::Platform
