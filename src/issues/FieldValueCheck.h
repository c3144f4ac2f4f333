#pragma once
// What the field values of an issue may hold. FieldValues keep one item per field: the item's id
// is the field's ID (its low 16 bits), the value its text, UTF-8 with a terminating zero.
// Everything that stores values a client sent checks them here first: a stored text that is not
// UTF-8 is mended in every later export, and the value of an integer field must read as one.

#include <cstdint>
#include <string>
#include <string_view>

#include "vcm/CPropertyList.h"

namespace KORVAN::VDB {

class CDatabase;

// Whether the text is a whole number of 32 bits in decimal: an optional '-' and one or more
// digits, from -2147483648 to 4294967295 (a field's limits are unsigned, conditions read the
// values signed).
bool IsIntegerText(std::string_view text);

// "" when an issue of the type may store the values; otherwise why not (IssueMessages): a text
// that is not UTF-8, or a non-empty value of an integer field (ValueType 1) that is not a whole
// number. The type's fields are read from the server database without a transaction.
std::string FieldValuesFault(CDatabase& serverDatabase, std::uint32_t issueType,
                             const VCM::CPropertyList& values);

}  // namespace KORVAN::VDB
