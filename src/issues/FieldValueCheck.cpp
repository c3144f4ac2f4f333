/*
 * Checks the values in two passes and reports the first fault found. The first pass tests every
 * item for UTF-8, whether or not the type has a field with its id; the second walks the type's
 * fields and tests the values of the integer ones with IsIntegerText.
 */
#include "issues/FieldValueCheck.h"

#include <limits>

#include "issues/Messages.h"
#include "vcm/TextUtils.h"
#include "vcm/Utf8.h"
#include "vdb/CIterator.h"
#include "vdb/tables/IssueTables.h"

namespace KORVAN::VDB {

bool IsIntegerText(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return false;
  // The limit is for the magnitude without its sign: 2147483648 after a '-', otherwise 4294967295.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 31 : std::uint64_t{std::numeric_limits<std::uint32_t>::max()};
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value from wrapping however long the text is: at most
    // 4294967295 * 10 + 9 is computed, which fits in 64 bits.
    if (value > limit) return false;
  }
  return true;
}

std::string FieldValuesFault(CDatabase& serverDatabase, std::uint32_t issueType,
                             const VCM::CPropertyList& values) {
  std::string fault;
  std::int32_t offset = 0;
  for (VCM::TPropertyItem item; values.NextItem(offset, item);) {
    if (!VCM::IsValidUtf8(item.Text()))
      return VCM::Printf(fault, IssueMessages::kFieldValueNotUtf8, unsigned{item.Id});
  }
  CIssueFieldTable table(serverDatabase);
  table.Open();
  CIterator fields(&table, CIssueFieldTable::kIndexType);
  TIssueFieldRecord field;
  field.Type = issueType;
  fields.SetKeyFilter(field, 1, KeyFilterMode::Prefix);
  std::string text;
  for (bool found = fields.GetFirst(field); found; found = fields.GetNext(field)) {
    if (field.ValueType != TIssueFieldRecord::kValueInteger) continue;
    values.GetString(static_cast<std::uint16_t>(field.ID), text);
    if (!text.empty() && !IsIntegerText(text))
      return VCM::Printf(fault, IssueMessages::kFieldValueNotInteger, unsigned{field.ID});
  }
  return fault;
}

}  // namespace KORVAN::VDB
