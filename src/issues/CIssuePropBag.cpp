/*
 * Gives conditions access to one issue record by field number. Four numbers lead to members of the
 * record in GetInt and SetInt; other numbers up to kLastIssueField lead to its FieldValues, and
 * higher ones read as zero, false or empty and are ignored on writing. ChooseIndex works without
 * the record: it maps the fields a condition fixes to a table index that can narrow the search.
 */
#include "issues/CIssuePropBag.h"

#include <algorithm>
#include <initializer_list>

namespace KORVAN::VDB {

namespace N = VCE::IssueFieldNumber;

namespace {

bool Holds(const CArray<std::uint32_t>& keys, std::uint32_t field) {
  for (std::int32_t i = 0; i < keys.GetCount(); ++i)
    if (keys[i] == field) return true;
  return false;
}

}  // namespace

// An absent field is false, and so is the text "0"; any other stored text is true, even an empty
// one.
bool CIssuePropBag::GetBool(std::uint32_t field) {
  if (field > N::kLastIssueField) return false;
  const std::uint8_t* value = nullptr;
  std::uint16_t length = 0;
  if (!m_record->FieldValues.FindProperty(static_cast<std::uint16_t>(field), value, length))
    return false;
  std::string text;
  m_record->FieldValues.GetString(static_cast<std::uint16_t>(field), text);
  return text != "0";
}

std::int32_t CIssuePropBag::GetInt(std::uint32_t field) {
  std::uint32_t value = 0;
  switch (field) {
    case N::kID: value = m_record->ID; break;
    case N::kType: value = m_record->Type; break;
    case N::kState: value = m_record->State; break;
    case N::kUser: value = m_record->User; break;
    default:
      // The range is checked before the cast to 16 bits, which would turn 65537 into 1 and read
      // another field.
      if (field > N::kLastIssueField ||
          !m_record->FieldValues.GetUInt32(static_cast<std::uint16_t>(field), value))
        value = 0;
      break;
  }
  return static_cast<std::int32_t>(value);
}

std::string CIssuePropBag::GetString(std::uint32_t field) {
  std::string text;
  if (field <= N::kLastIssueField)
    m_record->FieldValues.GetString(static_cast<std::uint16_t>(field), text);
  return text;
}

void CIssuePropBag::SetInt(std::uint32_t field, std::uint32_t value) {
  switch (field) {
    case N::kID: m_record->ID = value; break;
    case N::kType: m_record->Type = value; break;
    case N::kState: m_record->State = value; break;
    case N::kUser: m_record->User = value; break;
    default:
      if (field <= N::kLastIssueField)
        m_record->FieldValues.SetUInt32(static_cast<std::uint16_t>(field), value);
      break;
  }
}

bool CIssuePropBag::ChooseIndex(const CArray<std::uint32_t>& keyFields, std::uint32_t& index,
                                CArray<std::uint32_t>& orderedKeys) {
  struct TRule {
    std::uint32_t Index;
    std::initializer_list<std::uint32_t> Keys;
  };
  static const TRule kRules[] = {
      {CIssueTable::kIndexTypeUser, {N::kType, N::kUser}},
      {CIssueTable::kIndexTypeState, {N::kType, N::kState}},
      {CIssueTable::kIndexType, {N::kType}},
      {CIssueTable::kIndexID, {N::kID}},
  };
  // The first fitting rule wins, so the two-key rules must stand before Type alone. Keys User,
  // State and Type choose the Type and User index, with orderedKeys set to Type, User whatever
  // order they came in. Without a fit both outputs stay untouched.
  for (const TRule& rule : kRules) {
    if (!std::all_of(rule.Keys.begin(), rule.Keys.end(),
                     [&](std::uint32_t key) { return Holds(keyFields, key); }))
      continue;
    orderedKeys = CArray<std::uint32_t>();
    for (std::uint32_t key : rule.Keys) orderedKeys.Add(key);
    index = rule.Index;
    return true;
  }
  return false;
}

}  // namespace KORVAN::VDB
