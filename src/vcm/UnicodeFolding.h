#pragma once
// What a text reads as, for telling names apart the way a reader does: Unicode's compatibility
// and case folding (NFKC_Casefold: "ＡＤＭＩＮ", "Admin" and "admin" with a zero-width space all
// fold to "admin"), and the confusable skeleton of Unicode's security mechanisms, under which
// characters of other scripts that look alike meet ("аdmin" with a Cyrillic а, "admın" with a
// dotless ı). Both are ICU's (loaded on first use); when ICU cannot be loaded they throw
// Platform::ELibraryLoadError.

#include <optional>
#include <string>
#include <string_view>

namespace KORVAN::VCM {

// The text after NFKC_Casefold; nullopt when it is not valid UTF-8 or cannot be folded.
std::optional<std::string> CompatibilityCaseFold(std::string_view text);

// The confusable skeleton of the text; nullopt when it is not valid UTF-8 or has none. Two
// texts whose skeletons are equal can be mistaken for each other.
std::optional<std::string> ConfusableSkeleton(std::string_view text);

// What ICU's spoof check (uspoof) finds in a text by itself, as identifiers are judged: scripts
// mixed beyond Unicode's "moderately restrictive" level (Latin with Greek or Cyrillic, Greek
// with Cyrillic, ...), digits of more than one number system, combining marks that cannot be
// seen (repeated, or hidden in the letter before them), and letters, marks or digits that are
// neither recommended for identifiers nor included for them (small capitals, fullwidth or
// mathematical letters).
struct TSpoofFindings {
  bool MixedScripts = false;
  bool MixedNumbers = false;
  bool HiddenMarks = false;
  // The first code point outside the identifier sets; 0 when there is none.
  char32_t Uncommon = 0;
  bool Any() const { return MixedScripts || MixedNumbers || HiddenMarks || Uncommon != 0; }
};
// nullopt when the text is not valid UTF-8 or cannot be checked.
std::optional<TSpoofFindings> CheckSpoofing(std::string_view text);

// What a code point is, as far as names care: a control character (general category Cc), a
// line or paragraph separator (Zl, Zp), a format character (Cf: invisible, and some turn the
// direction of the text), other white space (White_Space), or anything else.
enum class ECharacterClass { kOther, kWhiteSpace, kControl, kFormat, kSeparator };
ECharacterClass ClassifyCharacter(char32_t codePoint);

}  // namespace KORVAN::VCM
