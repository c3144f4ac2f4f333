#pragma once
// CExpressionCondition: a comparison of two nodes, or AND/OR of two conditions. It owns both
// sides. A side that was missing or did not parse is none; such a condition evaluates false and
// yields no key range.
//
// Key ranges. A comparison of a database field (left) with an integer constant (right) gives
// that field a range of values; AND joins the ranges of its sides; every other condition gives
// none. Comparisons are signed, while the bounds are 32-bit unsigned and the index orders the
// same bits unsigned (native engine) or signed (SQLite). So that the walk never misses an issue
// that the evaluation accepts, in either order:
//   1. A range is made only of values on one side of the sign bit, where both orders agree; a
//      comparison whose values lie on both sides ("< 3": the negative values too) gives none.
//   2. IsPastUpperBound decides only between values on the same side of the sign bit as the
//      bound; any other value lets the walk go on.

#include <cstdint>
#include <memory>

#include "issues/IExpression.h"
#include "vcm/CArray.h"

namespace KORVAN::VCE {

class CExpressionCondition : public IExpression {
 public:
  enum Operator : std::uint32_t {
    kEquals = 0,
    kNotEquals = 1,
    kContains = 2,
    kLessThan = 3,
    kMoreThan = 4,
    kLessThanEqual = 5,
    kMoreThanEqual = 6,
    kAnd = 7,
    kOr = 8,
    kInvalid = 9,
  };
  // The operator names of the tag text, by operator number.
  static const char* const kOperatorNames[kInvalid];

  CExpressionCondition(IExpressionPropBag* bag, std::unique_ptr<IExpression> lhs,
                       std::unique_ptr<IExpression> rhs, std::uint32_t op)
      : m_bag(bag), m_lhs(std::move(lhs)), m_rhs(std::move(rhs)), m_operator(op) {}

  std::uint32_t GetValueType() const override { return kValueBool; }
  bool GetBool() override;
  std::int32_t GetInt() override { return 0; }
  std::string GetString() override { return {}; }
  std::string GetTagText() const override;
  bool PrepareKeyRange() override;
  std::uint32_t GetIndex() const override { return m_index; }
  std::uint32_t GetKeyCount() const override {
    return static_cast<std::uint32_t>(m_keyFields.GetCount());
  }
  // Stores the lower bounds into the bag's record.
  void SetLowerBound() override;
  // Whether the bag's record lies beyond the upper bounds, key field by key field (unsigned).
  bool IsPastUpperBound() override;
  std::uint32_t GetKind() const override { return kKindCondition; }

  // Fills the key fields and their bounds; false when a side's ranges cannot be computed.
  bool ComputeKeyRanges();

  std::uint32_t GetOperator() const { return m_operator; }
  const CArray<std::uint32_t>& GetKeyFields() const { return m_keyFields; }
  const CArray<std::uint32_t>& GetLowerBounds() const { return m_lowerBounds; }
  const CArray<std::uint32_t>& GetUpperBounds() const { return m_upperBounds; }

 private:
  void AppendRanges(const CExpressionCondition& other);
  void AppendRange(std::uint32_t field, std::uint32_t lower, std::uint32_t upper);

  IExpressionPropBag* m_bag;
  std::unique_ptr<IExpression> m_lhs;
  std::unique_ptr<IExpression> m_rhs;
  std::uint32_t m_operator;
  CArray<std::uint32_t> m_keyFields;
  CArray<std::uint32_t> m_lowerBounds;
  CArray<std::uint32_t> m_upperBounds;
  std::uint32_t m_index = 0;
};

}  // namespace KORVAN::VCE
