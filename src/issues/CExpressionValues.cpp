/*
 * Turns the leaf nodes of condition trees back into tag text and reads a database field's value
 * through the property bag. The constants answer from their own member, the field node asks the
 * bag at each call.
 */
#include "issues/CExpressionValues.h"

#include "issues/IExpressionPropBag.h"

namespace KORVAN::VCE {

std::string CExpressionBool::GetTagText() const {
  return std::string("<BOOL>") + (m_value ? "1" : "0") + "</BOOL>";
}

std::string CExpressionInteger::GetString() { return std::to_string(m_value); }

std::string CExpressionInteger::GetTagText() const {
  return "<INT>" + std::to_string(m_value) + "</INT>";
}

std::string CExpressionString::GetTagText() const { return "<STR>" + m_text + "</STR>"; }

bool CExpressionDBField::GetBool() { return m_bag != nullptr && m_bag->GetBool(m_field); }

std::int32_t CExpressionDBField::GetInt() {
  if (m_bag == nullptr) return 0;
  // Text "12" gives 12 by the same ParseDecimal that CExpressionString uses, so a text field and a
  // text constant convert alike.
  if (m_type == kValueString) return ParseDecimal(m_bag->GetString(m_field));
  return m_bag->GetInt(m_field);
}

std::string CExpressionDBField::GetString() {
  return m_bag != nullptr ? m_bag->GetString(m_field) : std::string();
}

std::string CExpressionDBField::GetTagText() const {
  // Written as signed decimals, as they are read back.
  return "<DB><FIELD>" + std::to_string(static_cast<std::int32_t>(m_field)) + "</FIELD><TYPE>" +
         std::to_string(static_cast<std::int32_t>(m_type)) + "</TYPE></DB>";
}

}  // namespace KORVAN::VCE
