#include "platform/LazyLibrary.h"

namespace KORVAN::Platform {

void* CLibrarySymbols::Address(const char* name) const {
  void* address = m_library.Symbol(name);
  if (address == nullptr) throw ELibraryLoadError(std::string(m_fileName) + " lacks " + name);
  return address;
}

void CLazyLibraryCore::Load(const std::function<void(const CLibrarySymbols&)>& fill) {
  std::call_once(m_once, [&] {
    try {
      // Resident: the pointers handed out stay callable until the process ends.
      if (!m_library.Open(m_fileName, CSharedLibrary::Scope::kLocalResident))
        throw ELibraryLoadError("Unable to load " + std::string(m_fileName) + ": " +
                                m_library.GetOpenError());
      fill(CLibrarySymbols(m_library, m_fileName));
      m_ready.store(true, std::memory_order_release);
    } catch (const ELibraryLoadError& failure) {
      // Kept, so that every later use fails the same way rather than trying again.
      m_failure = failure.what();
      m_library.Close();
    }
  });
  if (!IsReady()) throw ELibraryLoadError(m_failure);
}

}  // namespace KORVAN::Platform
