#include "vcm/UnicodeFolding.h"

#include <mutex>

#include "vcm/Utf8.h"
// After every ICU header.
#include "vcm/IcuCalls.h"

namespace KORVAN::VCM {

namespace {

// Runs one of ICU's "preflighting" calls (destination, capacity, status) into a UTF-16 text,
// growing the destination once when ICU says how long the result is.
template <typename Call>
std::optional<std::u16string> IntoText(const Call& call) {
  std::u16string result(64, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = call(result.data(), static_cast<int32_t>(result.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      result.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    result.resize(static_cast<std::size_t>(length));
    return result;
  }
  return std::nullopt;
}

// The spoof checker of the process: made once, used by every thread (its skeleton function is
// safe to call side by side), never closed.
const USpoofChecker* SpoofChecker() {
  static std::once_flag once;
  static USpoofChecker* checker = nullptr;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    checker = KORVAN_ICU(uspoof_open)(&status);
    if (U_FAILURE(status)) checker = nullptr;
  });
  return checker;
}

}  // namespace

std::optional<std::string> CompatibilityCaseFold(std::string_view text) {
  const std::optional<std::u16string> units = ToUtf16(text);
  if (!units) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = KORVAN_ICU(unorm2_getNFKCCasefoldInstance)(&status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::nullopt;
  const std::optional<std::u16string> folded =
      IntoText([&](UChar* destination, int32_t capacity, UErrorCode* error) {
        return KORVAN_ICU(unorm2_normalize)(normalizer, units->data(),
                                            static_cast<int32_t>(units->size()), destination,
                                            capacity, error);
      });
  if (!folded) return std::nullopt;
  return FromUtf16(*folded);
}

std::optional<std::string> ConfusableSkeleton(std::string_view text) {
  const std::optional<std::u16string> units = ToUtf16(text);
  const USpoofChecker* checker = SpoofChecker();
  if (!units || checker == nullptr) return std::nullopt;
  const std::optional<std::u16string> skeleton =
      IntoText([&](UChar* destination, int32_t capacity, UErrorCode* error) {
        return KORVAN_ICU(uspoof_getSkeleton)(checker, 0, units->data(),
                                              static_cast<int32_t>(units->size()), destination,
                                              capacity, error);
      });
  if (!skeleton) return std::nullopt;
  return FromUtf16(*skeleton);
}

ECharacterClass ClassifyCharacter(char32_t codePoint) {
  const auto c = static_cast<UChar32>(codePoint);
  switch (KORVAN_ICU(u_charType)(c)) {
    case U_CONTROL_CHAR: return ECharacterClass::kControl;
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return ECharacterClass::kSeparator;
    case U_FORMAT_CHAR: return ECharacterClass::kFormat;
    default: break;
  }
  return KORVAN_ICU(u_isUWhiteSpace)(c) ? ECharacterClass::kWhiteSpace : ECharacterClass::kOther;
}

}  // namespace KORVAN::VCM
