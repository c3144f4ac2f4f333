/*
 * Evaluates a condition with an operator over two child expressions, and derives from it integer
 * key ranges that can bound a walk over an index. GetBool chooses the comparison from the value
 * types of both sides. PrepareKeyRange gathers ranges through ComputeKeyRanges and puts them in
 * the key order of the index the bag chooses. SetLowerBound and IsPastUpperBound then read the
 * same three arrays, so they depend on that call having succeeded. The ranges may be wider than
 * the condition, and GetBool still decides whether an issue matches.
 */
#include "issues/CExpressionCondition.h"

#include <cstdint>
#include <limits>

#include "issues/CExpressionValues.h"
#include "issues/IExpressionPropBag.h"

namespace KORVAN::VCE {

// Indexed by the operator's value, so the order must follow the operator enumeration.
const char* const CExpressionCondition::kOperatorNames[kInvalid] = {
    "OPERATOR_EQUALS",        "OPERATOR_NOTEQUALS", "OPERATOR_CONTAINS",
    "OPERATOR_LESSTHAN",      "OPERATOR_MORETHAN",  "OPERATOR_LESSTHANEQUAL",
    "OPERATOR_MORETHANEQUAL", "OPERATOR_AND",       "OPERATOR_OR"};

namespace {

constexpr std::uint32_t kAllValues = 0xFFFFFFFF;

// How two sides compare, from their value types: 0 as truth values, 1 as integers, 2 as texts,
// 3 not at all.
enum CompareClass { kCompareBool, kCompareInt, kCompareString, kCompareNone };

// The result is the same with the sides swapped. An integer yields to a truth value, and a text
// yields to an integer; a truth value and a text do not compare.
CompareClass GetCompareClass(std::uint32_t lhs, std::uint32_t rhs) {
  switch (lhs) {
    case kValueBool: return rhs == kValueBool || rhs == kValueInt ? kCompareBool : kCompareNone;
    case kValueInt:
      if (rhs == kValueBool) return kCompareBool;
      return rhs == kValueInt || rhs == kValueString ? kCompareInt : kCompareNone;
    case kValueString:
      if (rhs == kValueInt) return kCompareInt;
      return rhs == kValueString ? kCompareString : kCompareNone;
    default: return kCompareNone;
  }
}

}  // namespace

bool CExpressionCondition::GetBool() {
  if (m_lhs == nullptr || m_rhs == nullptr) return false;
  const CompareClass compare = GetCompareClass(m_lhs->GetValueType(), m_rhs->GetValueType());
  switch (m_operator) {
    case kEquals:
    case kNotEquals: {
      bool equal = false;
      if (compare == kCompareBool)
        equal = m_lhs->GetBool() == m_rhs->GetBool();
      else if (compare == kCompareInt)
        equal = m_lhs->GetInt() == m_rhs->GetInt();
      else if (compare == kCompareString)
        equal = m_lhs->GetString() == m_rhs->GetString();
      // Sides that do not compare leave equal false, so a truth value against a text answers false
      // for equals and true for not-equals.
      return m_operator == kEquals ? equal : !equal;
    }
    case kContains:
      return compare == kCompareString &&
             m_lhs->GetString().find(m_rhs->GetString()) != std::string::npos;
    case kLessThan:
    case kMoreThan:
    case kLessThanEqual:
    case kMoreThanEqual: {
      // Two texts have no order here, but a text against an integer is ordered through its GetInt.
      if (compare != kCompareInt) return false;
      const std::int32_t lhs = m_lhs->GetInt();
      const std::int32_t rhs = m_rhs->GetInt();
      if (m_operator == kLessThan) return lhs < rhs;
      if (m_operator == kMoreThan) return lhs > rhs;
      if (m_operator == kLessThanEqual) return lhs <= rhs;
      return lhs >= rhs;
    }
    // At least one side must be a truth value: two integers fall into the integer class, and both
    // AND and OR then answer false.
    case kAnd: return compare == kCompareBool && m_lhs->GetBool() && m_rhs->GetBool();
    case kOr: return compare == kCompareBool && (m_lhs->GetBool() || m_rhs->GetBool());
    default: return false;
  }
}

// A missing side or an operator outside the name table leaves its element empty.
std::string CExpressionCondition::GetTagText() const {
  std::string text = "<COND><LHS>";
  if (m_lhs != nullptr) text += m_lhs->GetTagText();
  text += "</LHS><RHS>";
  if (m_rhs != nullptr) text += m_rhs->GetTagText();
  text += "</RHS><OPERATOR>";
  if (m_operator < kInvalid) {
    const std::string name = kOperatorNames[m_operator];
    text += "<" + name + "></" + name + ">";
  }
  return text + "</OPERATOR></COND>";
}

// The three arrays run in parallel: one index describes one field's range.
void CExpressionCondition::AppendRange(std::uint32_t field, std::uint32_t lower,
                                       std::uint32_t upper) {
  m_keyFields.Add(field);
  m_lowerBounds.Add(lower);
  m_upperBounds.Add(upper);
}

void CExpressionCondition::AppendRanges(const CExpressionCondition& other) {
  for (std::int32_t i = 0; i < other.m_keyFields.GetCount(); ++i)
    AppendRange(other.m_keyFields[i], other.m_lowerBounds[i], other.m_upperBounds[i]);
}

bool CExpressionCondition::ComputeKeyRanges() {
  m_keyFields = CArray<std::uint32_t>();
  m_lowerBounds = CArray<std::uint32_t>();
  m_upperBounds = CArray<std::uint32_t>();
  if (m_lhs == nullptr || m_rhs == nullptr) return true;  // no range; evaluates false anyway
  if (m_operator == kAnd) {
    for (IExpression* side : {m_lhs.get(), m_rhs.get()}) {
      // Skipping a side only widens the walk, since AND still requires the other side's ranges to
      // hold.
      if (side->GetKind() != kKindCondition) continue;
      auto& condition = static_cast<CExpressionCondition&>(*side);
      if (!condition.ComputeKeyRanges()) return false;
      AppendRanges(condition);
    }
    return true;
  }
  // Only a field on the left and an integer on the right give a range; the mirrored form gives
  // none.
  if (m_lhs->GetKind() != kKindDBField || m_rhs->GetKind() != kKindInteger) return true;
  // The values the evaluation accepts, as a signed interval [low, high].
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Held in 64 bits so that value - 1 and value + 1 cannot overflow: "less than -2147483648" gives
  // high = -2147483649, which is below low and so an empty interval.
  const std::int64_t value = m_rhs->GetInt();
  std::int64_t low = 0;
  std::int64_t high = 0;
  switch (m_operator) {
    case kEquals: low = high = value; break;
    case kLessThan: low = kMin, high = value - 1; break;
    case kMoreThan: low = value + 1, high = kMax; break;
    case kLessThanEqual: low = kMin, high = value; break;
    case kMoreThanEqual: low = value, high = kMax; break;
    default: return true;  // NOTEQUALS, CONTAINS, OR: no range
  }
  const std::uint32_t field = static_cast<const CExpressionDBField&>(*m_lhs).GetField();
  // The unsigned casts keep the interval in order only when both ends have the same sign. "At
  // least 3" becomes 3 to 0x7FFFFFFF and "less than -1" becomes 0x80000000 to 0xFFFFFFFE, while
  // "at most 10" spans zero and adds nothing.
  if (low > high)
    AppendRange(field, 1, 0);  // nothing can match: the walk ends at its first issue
  else if (low >= 0 || high < 0)
    AppendRange(field, static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high));
  // Otherwise the accepted values are negative and non-negative ones, which lie apart in at
  // least one of the two orders: no range for the field.
  return true;
}

// Answers true only if the bag finds an index and names at least one key field for it.
bool CExpressionCondition::PrepareKeyRange() {
  if (!ComputeKeyRanges()) return false;
  CArray<std::uint32_t> ordered;
  std::uint32_t index = 0;
  if (m_bag == nullptr || !m_bag->ChooseIndex(m_keyFields, index, ordered)) return false;
  m_index = index;
  CArray<std::uint32_t> lower;
  CArray<std::uint32_t> upper;
  for (std::int32_t k = 0; k < ordered.GetCount(); ++k) {
    std::uint32_t low = 0;
    std::uint32_t high = kAllValues;
    for (std::int32_t i = 0; i < m_keyFields.GetCount(); ++i) {
      // The first range found for a field wins. With "field at least 3 AND field equals 5" the
      // walk covers 3 to 0x7FFFFFFF, and evaluation drops the rest. A key field without a range
      // keeps 0 to kAllValues.
      if (m_keyFields[i] != ordered[k]) continue;
      low = m_lowerBounds[i];
      high = m_upperBounds[i];
      break;
    }
    lower.Add(low);
    upper.Add(high);
  }
  // Taken before ordered is moved from.
  const bool any = ordered.GetCount() > 0;
  m_keyFields = std::move(ordered);
  m_lowerBounds = std::move(lower);
  m_upperBounds = std::move(upper);
  return any;
}

void CExpressionCondition::SetLowerBound() {
  if (m_bag == nullptr) return;
  for (std::int32_t i = 0; i < m_keyFields.GetCount(); ++i)
    m_bag->SetInt(m_keyFields[i], m_lowerBounds[i]);
}

// Compares the bag's current values with the upper bounds as one compound key, where the first
// differing field decides. With bounds 5 and 9, the values 5 and 10 are past the end, but 4 and 12
// are not; values equal to every bound are still inside.
bool CExpressionCondition::IsPastUpperBound() {
  if (m_bag == nullptr) return false;
  constexpr std::uint32_t kSignBit = 0x80000000;
  for (std::int32_t i = 0; i < m_keyFields.GetCount(); ++i) {
    const auto value = static_cast<std::uint32_t>(m_bag->GetInt(m_keyFields[i]));
    const std::uint32_t upper = m_upperBounds[i];
    // A value on the other side of the sign bit sorts after the bound in one order and before
    // it in the other: undecided, so the walk goes on and the evaluation decides.
    if (((value ^ upper) & kSignBit) != 0) return false;
    if (value > upper) return true;
    if (value < upper) return false;
  }
  return false;
}

}  // namespace KORVAN::VCE
