/*
 * Forwards two release calls to a provider's function table, testing the table and then the entry
 * before each call.
 */
#include "vcm/CSecurityInterface.h"

#include <utility>

namespace KORVAN::VCM {

void CSecurityInterface::Attach(Platform::CSharedLibrary library,
                                const SecurityFunctionTable* table) {
  m_library = std::move(library);
  // Only the pointer is kept, so the table must outlive its use here.
  m_table = table;
}

SecurityStatus CSecurityInterface::FreeCredentialsHandle(void* credentials) const {
  if (!m_table) return kNotLoaded;
  if (!m_table->FreeCredentialsHandle) return kNoSuchEntry;
  return m_table->FreeCredentialsHandle(credentials);
}

SecurityStatus CSecurityInterface::DeleteSecurityContext(void* context) const {
  if (!m_table) return kNotLoaded;
  if (!m_table->DeleteSecurityContext) return kNoSuchEntry;
  return m_table->DeleteSecurityContext(context);
}

void CSecurityInterface::Unload() {
  m_library.Close();
  // Makes later calls return kNotLoaded instead of reaching through a stale table.
  m_table = nullptr;
}

}  // namespace KORVAN::VCM
