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

// The characters a name may hold as the spoof check sees them: those recommended for
// identifiers, those included for them (the apostrophe, the hyphen, the full stop, the joiners),
// and every character that is no letter, mark or digit (white space, punctuation, symbols: names
// hold "@" and spaces, and their look-alikes meet in the skeleton). Made once, never changed.
const USet* AllowedCharacters() {
  static std::once_flag once;
  static USet* allowed = nullptr;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    static constexpr UChar kNoLetterMarkOrDigit[] = u"[[:^L:]&[:^M:]&[:^N:]]";
    USet* set = KORVAN_ICU(uset_openPattern)(kNoLetterMarkOrDigit, -1, &status);
    const USet* recommended = KORVAN_ICU(uspoof_getRecommendedSet)(&status);
    const USet* inclusion = KORVAN_ICU(uspoof_getInclusionSet)(&status);
    if (U_FAILURE(status) || set == nullptr) return;
    KORVAN_ICU(uset_addAll)(set, recommended);
    KORVAN_ICU(uset_addAll)(set, inclusion);
    KORVAN_ICU(uset_freeze)(set);
    allowed = set;
  });
  return allowed;
}

// The spoof checker that judges a text by itself, configured once: its checking functions are
// safe to call side by side; never closed.
const USpoofChecker* IdentifierChecker() {
  static std::once_flag once;
  static USpoofChecker* checker = nullptr;
  std::call_once(once, [] {
    const USet* allowed = AllowedCharacters();
    if (allowed == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = KORVAN_ICU(uspoof_open)(&status);
    KORVAN_ICU(uspoof_setChecks)
    (made,
     USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS | USPOOF_HIDDEN_OVERLAY | USPOOF_INVISIBLE |
         USPOOF_CHAR_LIMIT,
     &status);
    KORVAN_ICU(uspoof_setRestrictionLevel)(made, USPOOF_MODERATELY_RESTRICTIVE);
    KORVAN_ICU(uspoof_setAllowedChars)(made, allowed, &status);
    if (U_SUCCESS(status)) checker = made;
  });
  return checker;
}

}  // namespace

std::optional<TSpoofFindings> CheckSpoofing(std::string_view text) {
  const std::optional<std::u16string> units = ToUtf16(text);
  const USpoofChecker* checker = IdentifierChecker();
  if (!units || checker == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t found = KORVAN_ICU(uspoof_check2)(
      checker, units->data(), static_cast<int32_t>(units->size()), nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  TSpoofFindings findings;
  findings.MixedNumbers = (found & USPOOF_MIXED_NUMBERS) != 0;
  findings.HiddenMarks = (found & (USPOOF_HIDDEN_OVERLAY | USPOOF_INVISIBLE)) != 0;
  if ((found & USPOOF_CHAR_LIMIT) != 0) {
    // Which one: the first the allowed set lacks. Outside the set, the restriction level says
    // nothing more (the text counts as unrestricted).
    const char* const end = text.data() + text.size();
    for (const char* p = text.data(); p < end && findings.Uncommon == 0;) {
      const std::optional<char32_t> c = DecodeUtf8(p, end);
      if (!c) return std::nullopt;
      if (!KORVAN_ICU(uset_contains)(AllowedCharacters(), static_cast<UChar32>(*c)))
        findings.Uncommon = *c;
    }
  } else {
    findings.MixedScripts = (found & USPOOF_RESTRICTION_LEVEL) != 0;
  }
  return findings;
}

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
