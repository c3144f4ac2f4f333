/*
 * Holds at most one dlopen handle per object and releases it on Close, on reopening or on
 * destruction. Moving hands the handle over and leaves the source empty, so that each handle is
 * closed once.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace KORVAN::Platform {

CSharedLibrary::~CSharedLibrary() { Close(); }

CSharedLibrary::CSharedLibrary(CSharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_openError(std::move(other.m_openError)) {}

CSharedLibrary& CSharedLibrary::operator=(CSharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_openError = std::move(other.m_openError);
  }
  return *this;
}

bool CSharedLibrary::Open(const std::string& fileName, Scope scope) {
  // The old library is released before the new one is tried, so a failed Open leaves nothing
  // loaded. Addresses obtained through Symbol must not outlive a kLocal library.
  Close();
  int mode = RTLD_LOCAL;
  if (scope == Scope::kLocalResident) mode = RTLD_LOCAL | RTLD_NODELETE;
  if (scope == Scope::kGlobalResident) mode = RTLD_GLOBAL | RTLD_NODELETE;
  // RTLD_NOW resolves undefined functions here, so a missing one fails Open rather than a later
  // call.
  m_handle = ::dlopen(fileName.c_str(), RTLD_NOW | mode);
  if (m_handle != nullptr) {
    m_openError.clear();
    return true;
  }
  const char* error = ::dlerror();
  m_openError = error != nullptr ? error : fileName + ": cannot be loaded";
  return false;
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
