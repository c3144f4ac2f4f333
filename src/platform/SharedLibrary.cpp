#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace KORVAN::Platform {

CSharedLibrary::~CSharedLibrary() { Close(); }

CSharedLibrary::CSharedLibrary(CSharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

CSharedLibrary& CSharedLibrary::operator=(CSharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

bool CSharedLibrary::Open(const std::string& fileName, Scope scope) {
  Close();
  const int mode = scope == Scope::kLocal ? RTLD_LOCAL : RTLD_GLOBAL | RTLD_NODELETE;
  m_handle = ::dlopen(fileName.c_str(), RTLD_NOW | mode);
  return m_handle != nullptr;
}

void* CSharedLibrary::Symbol(const std::string& name) const {
  return m_handle ? ::dlsym(m_handle, name.c_str()) : nullptr;
}

void CSharedLibrary::Close() {
  if (m_handle) {
    ::dlclose(m_handle);
    m_handle = nullptr;
  }
}

}  // namespace KORVAN::Platform
