#pragma once
// Fixed message texts of the issue values. Tests compare them exactly.

namespace KORVAN::VDB::IssueMessages {

// Why a request's field values are not stored; %u the field's id (the item's id).
inline constexpr const char kFieldValueNotUtf8[] =
    "The value of issue field %u is not valid UTF-8.";
inline constexpr const char kFieldValueNotInteger[] =
    "The value of integer issue field %u is not a whole number.";

}  // namespace KORVAN::VDB::IssueMessages
