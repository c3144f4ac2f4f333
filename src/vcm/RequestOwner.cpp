#include "vcm/RequestOwner.h"

namespace KORVAN::VCM {

namespace {

thread_local std::uint64_t t_requestOwner = 0;

}  // namespace

std::uint64_t CurrentRequestOwner() { return t_requestOwner; }

CRequestOwnerScope::CRequestOwnerScope(std::uint64_t owner) : m_previous(t_requestOwner) {
  t_requestOwner = owner;
}

CRequestOwnerScope::~CRequestOwnerScope() { t_requestOwner = m_previous; }

}  // namespace KORVAN::VCM
