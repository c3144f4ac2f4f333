/*
 * Copies serialised bytes in and gives a non-null pointer even when there are none.
 */
#include "vcm/CDirectoryDataCmn.h"

namespace KORVAN::VCM {

namespace {
constexpr std::uint8_t kEmptyDataBytes[1] = {0};
}

void CDirectoryDataCmn::SetData(const void* bytes, std::uint32_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // A null pointer means zero bytes, whatever n says.
  if (p == nullptr) n = 0;
  m_bytes.assign(p, p + n);
}

const std::uint8_t* CDirectoryDataCmn::Bytes() const {
  return m_bytes.empty() ? kEmptyDataBytes : m_bytes.data();
}

}  // namespace KORVAN::VCM
