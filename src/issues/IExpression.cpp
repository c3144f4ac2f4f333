#include "issues/IExpression.h"

#include "issues/CExpressionCondition.h"
#include "issues/CExpressionValues.h"
#include "issues/IExpressionPropBag.h"

namespace KORVAN::VCE {

namespace {

// Replaces the value by the map's entry for it, when the map is given and has one.
std::uint32_t Remap(const IdMap* map, std::uint32_t value) {
  std::uint32_t mapped = 0;
  return map != nullptr && map->Lookup(value, mapped) ? mapped : value;
}

// The map a constant goes through: typeMap for a Type constant, else stateMap for a State one.
const IdMap* ConstantMap(const IdMap* typeMap, const IdMap* stateMap, bool asType, bool asState) {
  if (asType && typeMap != nullptr) return typeMap;
  if (asState && stateMap != nullptr) return stateMap;
  return nullptr;
}

bool IsDBField(const IExpression* node, std::uint32_t field) {
  return node != nullptr && node->GetKind() == kKindDBField &&
         static_cast<const CExpressionDBField*>(node)->GetField() == field;
}

std::uint32_t ParseOperator(std::string_view content) {
  const std::size_t open = content.find('<');
  const std::size_t close = content.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return CExpressionCondition::kInvalid;
  const std::string_view name = content.substr(open + 1, close - open - 1);
  for (std::uint32_t op = 0; op < CExpressionCondition::kInvalid; ++op)
    if (name == CExpressionCondition::kOperatorNames[op]) return op;
  return CExpressionCondition::kInvalid;
}

}  // namespace

std::int32_t IExpression::ParseDecimal(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10u + static_cast<std::uint32_t>(text[at] - '0');
  return static_cast<std::int32_t>(negative ? 0u - value : value);
}

std::string IExpression::GetTagContent(std::string_view name, std::string_view text) {
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = text.find('<', position);
    if (open == std::string_view::npos) return {};
    const std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) return {};
    const std::string_view element = text.substr(open + 1, close - open - 1);
    position = close + 1;
    if (!element.empty() && element[0] == '/') continue;

    const std::string openTag = "<" + std::string(element) + ">";
    const std::string closeTag = "</" + std::string(element) + ">";
    std::size_t cursor = position;
    std::size_t contentEnd = std::string_view::npos;
    for (int depth = 1; depth > 0;) {
      const std::size_t nextOpen = text.find(openTag, cursor);
      const std::size_t nextClose = text.find(closeTag, cursor);
      if (nextClose == std::string_view::npos) break;
      if (nextOpen != std::string_view::npos && nextOpen < nextClose) {
        ++depth;
        cursor = nextOpen + openTag.size();
      } else {
        --depth;
        cursor = nextClose + closeTag.size();
        if (depth == 0) contentEnd = nextClose;
      }
    }
    if (element == name)
      return std::string(contentEnd == std::string_view::npos
                             ? text.substr(position)
                             : text.substr(position, contentEnd - position));
    if (contentEnd == std::string_view::npos) return {};  // the skipped element runs to the end
    position = cursor;
  }
}

std::unique_ptr<IExpression> IExpression::CreateFromText(
    std::string_view text, IExpressionPropBag* bag, const IdMap* typeMap, const IdMap* fieldMap,
    const IdMap* stateMap, bool asType, bool asState) {
  const std::size_t open = text.find('<');
  const std::size_t close = text.find('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return nullptr;
  const std::string_view kind = text.substr(open + 1, close - open - 1);
  const std::string body = GetTagContent(kind, text);
  const IdMap* constantMap = ConstantMap(typeMap, stateMap, asType, asState);

  if (kind == "BOOL") return std::make_unique<CExpressionBool>(ParseDecimal(body) != 0);
  if (kind == "INT") {
    const auto value = static_cast<std::uint32_t>(ParseDecimal(body));
    return std::make_unique<CExpressionInteger>(
        static_cast<std::int32_t>(Remap(constantMap, value)));
  }
  if (kind == "STR") {
    const std::int32_t number = ParseDecimal(body);
    if (constantMap != nullptr && number != 0) {
      const std::uint32_t mapped = Remap(constantMap, static_cast<std::uint32_t>(number));
      return std::make_unique<CExpressionString>(std::to_string(static_cast<std::int32_t>(mapped)));
    }
    return std::make_unique<CExpressionString>(body);
  }
  if (kind == "DB") {
    auto field = static_cast<std::uint32_t>(ParseDecimal(GetTagContent("FIELD", body)));
    if (field <= IssueFieldNumber::kLastIssueField) field = Remap(fieldMap, field);
    const auto type = static_cast<std::uint32_t>(ParseDecimal(GetTagContent("TYPE", body)));
    return std::make_unique<CExpressionDBField>(field, type, bag);
  }
  if (kind == "COND") {
    auto lhs = CreateFromText(GetTagContent("LHS", body), bag, typeMap, fieldMap, stateMap);
    const bool rhsAsType = typeMap != nullptr && IsDBField(lhs.get(), IssueFieldNumber::kType);
    const bool rhsAsState =
        !rhsAsType && stateMap != nullptr && IsDBField(lhs.get(), IssueFieldNumber::kState);
    auto rhs = CreateFromText(GetTagContent("RHS", body), bag, typeMap, fieldMap, stateMap,
                              rhsAsType, rhsAsState);
    return std::make_unique<CExpressionCondition>(bag, std::move(lhs), std::move(rhs),
                                                  ParseOperator(GetTagContent("OPERATOR", body)));
  }
  return nullptr;
}

}  // namespace KORVAN::VCE
