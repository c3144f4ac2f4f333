#pragma once
// Fixed texts of the text lines and the three-way text merge. Tests compare them exactly.

namespace KORVAN::VCM::Messages {

// The line that ends a text read with the line limit once the limit was passed.
inline constexpr const char16_t kLineLimitNotice[] =
    u"Korvan will only show the first 100000 lines for performance reasons.";

// The marker lines of a conflict block: "<<<<<<< " and the label, then the theirs lines,
// "=======", the mine lines, and ">>>>>>> " with the number in decimal.
inline constexpr const char16_t kConflictStart[] = u"<<<<<<< ";
inline constexpr const char16_t kConflictSeparator[] = u"=======";
inline constexpr const char16_t kConflictEnd[] = u">>>>>>> ";

}  // namespace KORVAN::VCM::Messages
