#include "vcm/FieldReading.h"

#include <cstring>
#include <string_view>

#include "vcm/Exceptions.h"
#include "vcm/Utf8.h"

namespace KORVAN::VCM::FieldReading {

std::string TextOfField(const std::uint8_t* field, std::uint32_t n) {
  std::string text;
  AssignTextOfField(field, n, text);
  return text;
}

void AssignTextOfField(const std::uint8_t* field, std::uint32_t n, std::string& into) {
  const std::string_view bytes(reinterpret_cast<const char*>(field), n);
  // Checked as a whole: bytes behind a zero are skipped, never passed on unchecked.
  if (!IsValidUtf8(bytes)) throw EBufferEncodingError();
  into.assign(bytes.substr(0, bytes.find('\0')));
}

}  // namespace KORVAN::VCM::FieldReading
