#pragma once
// IExpression: a node of a condition tree over issue values, and the condition tag text that
// stores and exchanges such trees.
//
// Tag text: every node is one element "<NAME>content</NAME>" without attributes or blanks;
// names are upper-case and compared exactly; texts are not escaped either way (so a text
// holding "<" or a closing "STR" tag does not survive a round trip).
//   <BOOL>1</BOOL>   <INT>-3</INT>   <STR>text</STR>
//   <DB><FIELD>131072</FIELD><TYPE>1</TYPE></DB>            a value of the issue under test
//   <COND><LHS>node</LHS><RHS>node</RHS><OPERATOR><OPERATOR_AND></OPERATOR_AND></OPERATOR></COND>
// The children of COND and DB are found by name, in any order.
//
// A condition tree is bound to a property bag (IExpressionPropBag) through which its
// database-field nodes read the issue under test. Besides evaluating, a tree derives the range
// of an issue index that a query may walk instead of the whole table:
//   PrepareKeyRange -> GetIndex, GetKeyCount -> SetLowerBound -> per issue IsPastUpperBound,
//   GetBool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vcm/CMap.h"

namespace KORVAN::VCE {

class IExpressionPropBag;

using IdMap = CMap<std::uint32_t, std::uint32_t>;

// Value types of nodes.
enum ValueType : std::uint32_t { kValueBool = 0, kValueInt = 1, kValueString = 2 };
// Node kinds.
enum ExpressionKind : std::uint32_t {
  kKindCondition = 0,
  kKindInteger = 1,
  kKindDBField = 2,
  kKindOtherConstant = 3,
};

class IExpression {
 public:
  virtual ~IExpression() = default;

  virtual std::uint32_t GetValueType() const = 0;
  virtual bool GetBool() = 0;
  virtual std::int32_t GetInt() = 0;
  virtual std::string GetString() = 0;
  virtual std::string GetTagText() const = 0;
  virtual bool PrepareKeyRange() { return false; }
  virtual std::uint32_t GetIndex() const { return 0; }
  virtual std::uint32_t GetKeyCount() const { return 0; }
  virtual void SetLowerBound() {}
  virtual bool IsPastUpperBound() { return false; }
  virtual std::uint32_t GetKind() const { return kKindOtherConstant; }

  // Limits of the texts parsed: conditions nested in one another (a COND inside the LHS or RHS
  // of another adds one level) and the length in bytes. A text past either gives no tree.
  static constexpr std::uint32_t kMaxConditionDepth = 64;
  static constexpr std::size_t kMaxTextSize = 1u << 20;
  static constexpr const char kNestedTooDeep[] =
      "condition refused: conditions nested more than 64 levels deep";
  static constexpr const char kTextTooLong[] = "condition refused: text longer than 1048576 bytes";

  // Parses tag text into a tree bound to the bag; null when the text is no node or is past the
  // limits above. The maps (optional) renumber ids while parsing: fieldMap the field numbers
  // below 0x10000 of DB nodes, typeMap (stateMap) the constants compared with the Type
  // (State). asType and asState say that this node is such a constant; callers outside the
  // parser leave them unset. The text is read in one pass over its tags.
  static std::unique_ptr<IExpression> CreateFromText(std::string_view text, IExpressionPropBag* bag,
                                                     const IdMap* typeMap = nullptr,
                                                     const IdMap* fieldMap = nullptr,
                                                     const IdMap* stateMap = nullptr,
                                                     bool asType = false, bool asState = false);
  // As CreateFromText; when the text is refused for a limit, `error` says which (one of the
  // texts above), else it is empty.
  static std::unique_ptr<IExpression> Parse(std::string_view text, IExpressionPropBag* bag,
                                            std::string& error, const IdMap* typeMap = nullptr,
                                            const IdMap* fieldMap = nullptr,
                                            const IdMap* stateMap = nullptr, bool asType = false,
                                            bool asState = false);

  // The content of the first element named `name` at the outer level of the text; empty when
  // there is none (or the text is longer than kMaxTextSize). An element without closing tag
  // runs to the end of the text.
  static std::string GetTagContent(std::string_view name, std::string_view text);
  // The leading decimal number of a text (blanks and a sign admitted); 0 when there is none.
  // Digits past the 32-bit range wrap.
  static std::int32_t ParseDecimal(std::string_view text);
};

}  // namespace KORVAN::VCE
