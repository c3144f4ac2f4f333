#pragma once
// CSecurityInterface: the holder of the security-support function table through which the
// server's logon code frees credentials and contexts. The server's security set-up loads the
// provider library and hands over its table; until then every call answers "not loaded".

#include <cstdint>

#include "platform/SharedLibrary.h"

namespace KORVAN::VCM {

using SecurityStatus = std::int32_t;

// The entries of the provider's function table that this system calls. A provider may leave
// an entry null.
struct SecurityFunctionTable {
  SecurityStatus (*FreeCredentialsHandle)(void* credentials) = nullptr;
  SecurityStatus (*DeleteSecurityContext)(void* context) = nullptr;
};

class CSecurityInterface {
 public:
  static constexpr SecurityStatus kNotLoaded = 2;
  static constexpr SecurityStatus kNoSuchEntry = 1;

  CSecurityInterface() = default;
  CSecurityInterface(const CSecurityInterface&) = delete;
  CSecurityInterface& operator=(const CSecurityInterface&) = delete;

  // Takes the loaded provider library (may be empty for a built-in provider) and its table.
  void Attach(Platform::CSharedLibrary library, const SecurityFunctionTable* table);
  bool IsLoaded() const { return m_table != nullptr; }

  SecurityStatus FreeCredentialsHandle(void* credentials) const;
  SecurityStatus DeleteSecurityContext(void* context) const;

  // Frees the library when loaded and forgets it and the table.
  void Unload();

 private:
  Platform::CSharedLibrary m_library;
  const SecurityFunctionTable* m_table = nullptr;
};

}  // namespace KORVAN::VCM
