#pragma once
// The leaf nodes of condition trees: constants (truth value, integer, text) and the database
// field, a value of the issue under test read through the tree's property bag.

#include <string>
#include <utility>

#include "issues/IExpression.h"

namespace KORVAN::VCE {

class CExpressionBool : public IExpression {
 public:
  explicit CExpressionBool(bool value) : m_value(value) {}
  std::uint32_t GetValueType() const override { return kValueBool; }
  bool GetBool() override { return m_value; }
  std::int32_t GetInt() override { return m_value ? 1 : 0; }
  std::string GetString() override { return m_value ? "1" : "0"; }
  std::string GetTagText() const override;

 private:
  bool m_value;
};

class CExpressionInteger : public IExpression {
 public:
  explicit CExpressionInteger(std::int32_t value) : m_value(value) {}
  std::uint32_t GetValueType() const override { return kValueInt; }
  bool GetBool() override { return m_value != 0; }
  std::int32_t GetInt() override { return m_value; }
  std::string GetString() override;
  std::string GetTagText() const override;
  std::uint32_t GetKind() const override { return kKindInteger; }

 private:
  std::int32_t m_value;
};

class CExpressionString : public IExpression {
 public:
  explicit CExpressionString(std::string text) : m_text(std::move(text)) {}
  std::uint32_t GetValueType() const override { return kValueString; }
  bool GetBool() override { return !m_text.empty(); }
  std::int32_t GetInt() override { return ParseDecimal(m_text); }
  std::string GetString() override { return m_text; }
  std::string GetTagText() const override;

 private:
  std::string m_text;
};

// A value of the issue under test. The type is whatever the tag text gave; 0, 1 and 2 are the
// value types, any other makes every comparison with the field fail.
class CExpressionDBField : public IExpression {
 public:
  CExpressionDBField(std::uint32_t field, std::uint32_t type, IExpressionPropBag* bag)
      : m_field(field), m_type(type), m_bag(bag) {}
  std::uint32_t GetValueType() const override { return m_type; }
  bool GetBool() override;
  // A text field gives the leading number of its text.
  std::int32_t GetInt() override;
  std::string GetString() override;
  std::string GetTagText() const override;
  std::uint32_t GetKind() const override { return kKindDBField; }

  std::uint32_t GetField() const { return m_field; }

 private:
  std::uint32_t m_field;
  std::uint32_t m_type;
  IExpressionPropBag* m_bag;  // not owned; may be none, which reads empty values
};

}  // namespace KORVAN::VCE
