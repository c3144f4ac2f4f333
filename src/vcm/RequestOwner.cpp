/*
 * Keeps the request owner per thread and a process-wide count of holds per owner, so holds can be
 * counted from any thread.
 */
#include "vcm/RequestOwner.h"

#include <unordered_map>

#include "vcm/CCriticalSection.h"
#include "vcm/CCriticalSectionGuard.h"

namespace KORVAN::VCM {

namespace {

thread_local std::uint64_t t_requestOwner = 0;

// Owners with holds; an owner leaves at its last release.
CCriticalSection g_holdsLock;
std::unordered_map<std::uint64_t, std::uint32_t> g_holds KORVAN_GUARDED_BY(g_holdsLock);

}  // namespace

std::uint64_t CurrentRequestOwner() { return t_requestOwner; }

CRequestOwnerScope::CRequestOwnerScope(std::uint64_t owner) : m_previous(t_requestOwner) {
  t_requestOwner = owner;
}

// Restoring the previous owner lets scopes nest, provided they end in reverse order on their own
// thread.
CRequestOwnerScope::~CRequestOwnerScope() { t_requestOwner = m_previous; }

COwnerHold::COwnerHold() : m_owner(t_requestOwner) {
  if (m_owner == 0) return;
  const CCriticalSectionGuard guard(g_holdsLock);
  ++g_holds[m_owner];
}

void COwnerHold::Release() {
  // Uses the owner recorded at construction, so the releasing thread may serve another owner.
  if (m_owner == 0) return;
  const CCriticalSectionGuard guard(g_holdsLock);
  const auto found = g_holds.find(m_owner);
  if (found != g_holds.end() && --found->second == 0) g_holds.erase(found);
  // Zero makes the destructor's later Release do nothing instead of dropping another hold's count.
  m_owner = 0;
}

std::uint32_t CountOwnerHolds(std::uint64_t owner) {
  if (owner == 0) return 0;
  const CCriticalSectionGuard guard(g_holdsLock);
  const auto found = g_holds.find(owner);
  return found != g_holds.end() ? found->second : 0;
}

}  // namespace KORVAN::VCM
