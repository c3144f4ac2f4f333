#include "issues/IExpression.h"

#include "issues/CExpressionCondition.h"
#include "issues/CExpressionValues.h"
#include "issues/IExpressionPropBag.h"

#include <optional>
#include <unordered_map>
#include <vector>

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

namespace {

// One tag of a text: "<" name ">" (opening) or "</" name ">" (closing), the name holding
// neither '<' nor '>'. An opening tag's Match is the index of its closing tag: the first later
// closing tag of the same name at which as many tags of that name have closed as opened since
// (other names do not count); kNoMatch when there is none.
struct TTag {
  std::uint32_t Begin;
  std::uint32_t End;  // one past the '>'
  std::uint32_t Match;
  bool Closing;
};
constexpr std::uint32_t kNoMatch = 0xFFFFFFFF;

// A part of the text, with the tags lying wholly inside it: tags [FirstTag, EndTag).
struct TSpan {
  std::uint32_t Begin;
  std::uint32_t End;
  std::uint32_t FirstTag;
  std::uint32_t EndTag;
};

// The tags of a text and their matches, found in one pass. The text must be shorter than
// 4 GiB (callers cap it far below).
class CTagIndex {
 public:
  explicit CTagIndex(std::string_view text) : m_text(text) {
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> open;
    for (std::size_t start = text.find('<'); start != std::string_view::npos;) {
      const std::size_t stop = text.find_first_of("<>", start + 1);
      if (stop == std::string_view::npos) break;
      if (text[stop] == '<') {  // a '<' inside a name starts the tag anew
        start = stop;
        continue;
      }
      TTag tag{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop + 1), kNoMatch,
               text[start + 1] == '/'};
      const auto index = static_cast<std::uint32_t>(m_tags.size());
      std::vector<std::uint32_t>& pending = open[NameOf(tag)];
      if (!tag.Closing) {
        pending.push_back(index);
      } else if (!pending.empty()) {
        m_tags[pending.back()].Match = index;
        pending.pop_back();
      }
      m_tags.push_back(tag);
      start = text.find('<', stop + 1);
    }
  }

  TSpan Whole() const {
    return {0, static_cast<std::uint32_t>(m_text.size()), 0,
            static_cast<std::uint32_t>(m_tags.size())};
  }

  std::string_view Text(const TSpan& span) const {
    return m_text.substr(span.Begin, span.End - span.Begin);
  }

  // The content of the first element named `name` at the outer level of the span; none when
  // there is none. An element without closing tag in the span runs to the span's end.
  std::optional<TSpan> Content(std::string_view name, const TSpan& span) const {
    for (std::uint32_t i = span.FirstTag; i < span.EndTag;) {
      const TTag& tag = m_tags[i];
      if (tag.Closing) {
        ++i;
        continue;
      }
      const bool closed = tag.Match != kNoMatch && tag.Match < span.EndTag;
      if (NameOf(tag) == name) {
        if (!closed) return TSpan{tag.End, span.End, i + 1, span.EndTag};
        return TSpan{tag.End, m_tags[tag.Match].Begin, i + 1, tag.Match};
      }
      if (!closed) return std::nullopt;  // the skipped element runs to the end
      i = tag.Match + 1;
    }
    return std::nullopt;
  }

 private:
  std::string_view NameOf(const TTag& tag) const {
    const std::uint32_t from = tag.Begin + (tag.Closing ? 2 : 1);
    return m_text.substr(from, tag.End - 1 - from);
  }

  std::string_view m_text;
  std::vector<TTag> m_tags;
};

// Builds the tree of a text over its tag index. Conditions nest at most kMaxConditionDepth
// deep; a deeper one fails the whole text, not just its branch: a condition that lost a side
// could turn into its opposite (a NOTEQUALS over it), so nothing of such a text is used.
class CParser {
 public:
  CParser(const CTagIndex& tags, IExpressionPropBag* bag, const IdMap* typeMap,
          const IdMap* fieldMap, const IdMap* stateMap)
      : m_tags(tags), m_bag(bag), m_typeMap(typeMap), m_fieldMap(fieldMap), m_stateMap(stateMap) {}

  bool TooDeep() const { return m_tooDeep; }

  std::unique_ptr<IExpression> Node(const TSpan& span, std::uint32_t depth, bool asType,
                                    bool asState) {
    if (m_tooDeep) return nullptr;
    const std::string_view text = m_tags.Text(span);
    const std::size_t open = text.find('<');
    const std::size_t close = text.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return nullptr;
    const std::string_view kind = text.substr(open + 1, close - open - 1);
    const std::optional<TSpan> body = m_tags.Content(kind, span);
    const std::string_view bodyText = body ? m_tags.Text(*body) : std::string_view();
    const IdMap* constantMap = ConstantMap(m_typeMap, m_stateMap, asType, asState);

    if (kind == "BOOL")
      return std::make_unique<CExpressionBool>(IExpression::ParseDecimal(bodyText) != 0);
    if (kind == "INT") {
      const auto value = static_cast<std::uint32_t>(IExpression::ParseDecimal(bodyText));
      return std::make_unique<CExpressionInteger>(
          static_cast<std::int32_t>(Remap(constantMap, value)));
    }
    if (kind == "STR") {
      const std::int32_t number = IExpression::ParseDecimal(bodyText);
      if (constantMap != nullptr && number != 0) {
        const std::uint32_t mapped = Remap(constantMap, static_cast<std::uint32_t>(number));
        return std::make_unique<CExpressionString>(
            std::to_string(static_cast<std::int32_t>(mapped)));
      }
      return std::make_unique<CExpressionString>(std::string(bodyText));
    }
    if (kind == "DB") {
      auto field = static_cast<std::uint32_t>(IExpression::ParseDecimal(ChildText("FIELD", body)));
      if (field <= IssueFieldNumber::kLastIssueField) field = Remap(m_fieldMap, field);
      const auto type =
          static_cast<std::uint32_t>(IExpression::ParseDecimal(ChildText("TYPE", body)));
      return std::make_unique<CExpressionDBField>(field, type, m_bag);
    }
    if (kind == "COND") {
      if (depth >= IExpression::kMaxConditionDepth) {
        m_tooDeep = true;
        return nullptr;
      }
      auto lhs = Child("LHS", body, depth + 1, false, false);
      const bool rhsAsType = m_typeMap != nullptr && IsDBField(lhs.get(), IssueFieldNumber::kType);
      const bool rhsAsState =
          !rhsAsType && m_stateMap != nullptr && IsDBField(lhs.get(), IssueFieldNumber::kState);
      auto rhs = Child("RHS", body, depth + 1, rhsAsType, rhsAsState);
      if (m_tooDeep) return nullptr;
      return std::make_unique<CExpressionCondition>(m_bag, std::move(lhs), std::move(rhs),
                                                    ParseOperator(ChildText("OPERATOR", body)));
    }
    return nullptr;
  }

 private:
  std::optional<TSpan> ChildSpan(std::string_view name, const std::optional<TSpan>& body) const {
    return body ? m_tags.Content(name, *body) : std::nullopt;
  }
  std::string_view ChildText(std::string_view name, const std::optional<TSpan>& body) const {
    const std::optional<TSpan> child = ChildSpan(name, body);
    return child ? m_tags.Text(*child) : std::string_view();
  }
  std::unique_ptr<IExpression> Child(std::string_view name, const std::optional<TSpan>& body,
                                     std::uint32_t depth, bool asType, bool asState) {
    const std::optional<TSpan> child = ChildSpan(name, body);
    return child ? Node(*child, depth, asType, asState) : nullptr;
  }

  const CTagIndex& m_tags;
  IExpressionPropBag* m_bag;
  const IdMap* m_typeMap;
  const IdMap* m_fieldMap;
  const IdMap* m_stateMap;
  bool m_tooDeep = false;
};

}  // namespace

std::string IExpression::GetTagContent(std::string_view name, std::string_view text) {
  if (text.size() > kMaxTextSize) return {};
  const CTagIndex tags(text);
  const std::optional<TSpan> content = tags.Content(name, tags.Whole());
  return content ? std::string(tags.Text(*content)) : std::string();
}

std::unique_ptr<IExpression> IExpression::CreateFromText(
    std::string_view text, IExpressionPropBag* bag, const IdMap* typeMap, const IdMap* fieldMap,
    const IdMap* stateMap, bool asType, bool asState) {
  std::string error;
  return Parse(text, bag, error, typeMap, fieldMap, stateMap, asType, asState);
}

std::unique_ptr<IExpression> IExpression::Parse(std::string_view text, IExpressionPropBag* bag,
                                                std::string& error, const IdMap* typeMap,
                                                const IdMap* fieldMap, const IdMap* stateMap,
                                                bool asType, bool asState) {
  error.clear();
  if (text.size() > kMaxTextSize) {
    error = kTextTooLong;
    return nullptr;
  }
  const CTagIndex tags(text);
  CParser parser(tags, bag, typeMap, fieldMap, stateMap);
  auto tree = parser.Node(tags.Whole(), 0, asType, asState);
  if (parser.TooDeep()) {
    error = kNestedTooDeep;
    return nullptr;
  }
  return tree;
}

}  // namespace KORVAN::VCE
