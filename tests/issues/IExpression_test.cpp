/*
 * Checks issue conditions written as tag text: parsing them into a tree, printing them back,
 * evaluating them and turning them into index key ranges. Small helpers build the texts and nest
 * in one another. A tree reads its values through the property bag when it is evaluated, so
 * changing the record behind the bag changes the answer of a tree already parsed. Limits on
 * nesting and length are tried on both sides of the border. The last test compares a walk over a
 * real table with a plain evaluation of all its issues.
 */
#include "issues/IExpression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "issues/CExpressionCondition.h"
#include "issues/CIssuePropBag.h"
#include "issues/IssueQuery.h"
#include "issues/IssueTestSupport.h"
#include "support/TempDir.h"

namespace KORVAN::Issues::Test {
namespace {

using VCE::CExpressionCondition;
using VCE::IExpression;

// The second number says how the value is compared: in the tables below 0 acts as a truth value, 1
// as an integer and 2 as text.
std::string Db(std::uint32_t field, std::uint32_t type) {
  return "<DB><FIELD>" + std::to_string(field) + "</FIELD><TYPE>" + std::to_string(type) +
         "</TYPE></DB>";
}
std::string Int(std::int32_t value) { return "<INT>" + std::to_string(value) + "</INT>"; }
std::string Str(const std::string& text) { return "<STR>" + text + "</STR>"; }
// Sides and operator stand in the order in which GetTagText prints them, so a text built here can
// be compared with the printed one directly. An empty side gives an empty element, not a missing
// one.
std::string Cond(const std::string& lhs, const std::string& op, const std::string& rhs) {
  return "<COND><LHS>" + lhs + "</LHS><RHS>" + rhs + "</RHS><OPERATOR><" + op + "></" + op +
         "></OPERATOR></COND>";
}
// The tag text holds these numbers in decimal, so 131072 in the tests is this one and 262144 is
// kUser.
constexpr std::uint32_t kType = 0x20000;
constexpr std::uint32_t kState = 0x30000;
constexpr std::uint32_t kUser = 0x40000;

std::vector<std::uint32_t> Values(const CArray<std::uint32_t>& array) {
  return std::vector<std::uint32_t>(array.begin(), array.end());
}

class ConditionTest : public ::testing::Test {
 protected:
  // The bag is bound to the record while that is still empty; the values set afterwards are seen
  // because the bag refers to the record and holds no copy.
  ConditionTest() : m_bag(m_record) {
    m_record.ID = 9;
    m_record.Type = 3;
    m_record.State = 4;
    m_record.User = 0xFFFFFFFF;  // a logical user code, -1
    m_record.FieldValues.SetString(1, "12abc");
    m_record.FieldValues.SetString(2, "Crash");
    m_record.FieldValues.SetString(3, "0");
  }
  // A text that does not parse is reported as a failure here. Without that, its false would pass
  // unnoticed in a row that expects false.
  bool Evaluate(const std::string& text) {
    auto tree = IExpression::CreateFromText(text, &m_bag);
    EXPECT_NE(tree, nullptr) << text;
    return tree != nullptr && tree->GetBool();
  }

  // Must stay declared before m_bag, because members are constructed in the order of declaration
  // and the bag is built from the record.
  VDB::TIssueRecord m_record;
  VDB::CIssuePropBag m_bag;
};

TEST_F(ConditionTest, TagTextPrintsBackIdentically) {
  // The last text has an empty operator element; it must come back empty as well, not filled with
  // some default operator.
  const std::string texts[] = {
      "<BOOL>1</BOOL>",
      Int(-42),
      Str("some text"),
      Db(131072, 1),
      Cond(Db(131072, 1), "OPERATOR_EQUALS", Int(3)),
      Cond(Cond(Db(131072, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
           Cond(Cond(Db(2, 2), "OPERATOR_CONTAINS", Str("x")), "OPERATOR_OR",
                Cond(Db(262144, 1), "OPERATOR_MORETHANEQUAL", Int(-4)))),
      "<COND><LHS>" + Db(1, 2) + "</LHS><RHS>" + Int(1) + "</RHS><OPERATOR></OPERATOR></COND>",
  };
  for (const std::string& text : texts) {
    auto tree = IExpression::CreateFromText(text, &m_bag);
    ASSERT_NE(tree, nullptr) << text;
    EXPECT_EQ(tree->GetTagText(), text);
  }
}

TEST_F(ConditionTest, ChildrenAreFoundByNameInAnyOrder) {
  // The children of COND and of DB are both out of the usual order. The text still evaluates, and
  // printing brings it back to the fixed order.
  const std::string text = "<COND><OPERATOR><OPERATOR_EQUALS></OPERATOR_EQUALS></OPERATOR><RHS>" +
                           Int(3) + "</RHS><LHS><DB><TYPE>1</TYPE><FIELD>131072</FIELD></DB>" +
                           "</LHS></COND>";
  auto tree = IExpression::CreateFromText(text, &m_bag);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->GetBool());
  EXPECT_EQ(tree->GetTagText(), Cond(Db(131072, 1), "OPERATOR_EQUALS", Int(3)));
}

TEST_F(ConditionTest, BadTextGivesNullOrTheInvalidOperator) {
  for (const char* text : {"", "no tags", "><BOOL>1</BOOL>", "<UNKNOWN>1</UNKNOWN>", "<BOOL"})
    EXPECT_EQ(IExpression::CreateFromText(text, &m_bag), nullptr) << text;
  // Unknown operator name, or none: false both ways.
  EXPECT_FALSE(Evaluate(Cond(Int(1), "OPERATOR_SAME", Int(1))));
  // Both sides are 1, so a missing operator that was taken for equality would show as true.
  EXPECT_FALSE(Evaluate("<COND><LHS>" + Int(1) + "</LHS><RHS>" + Int(1) + "</RHS></COND>"));
  // A text holding a closing STR tag does not survive the round trip.
  auto tree = IExpression::CreateFromText(Str("a</STR>b"), &m_bag);
  // Reading ends at the first closing STR tag, so just the "a" before it remains.
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->GetString(), "a");
}

TEST_F(ConditionTest, ConditionWithoutASideEvaluatesFalse) {
  // The operators are chosen so that a careless evaluation would say true: a missing side differs
  // from 3, and OR has a true right side. In the last text the inner condition has the empty side,
  // and its false carries through the AND.
  const std::string texts[] = {
      "<COND><RHS>" + Int(3) +
          "</RHS><OPERATOR><OPERATOR_NOTEQUALS></OPERATOR_NOTEQUALS>"
          "</OPERATOR></COND>",
      "<COND><LHS>" + Db(kType, 1) +
          "</LHS><OPERATOR><OPERATOR_NOTEQUALS>"
          "</OPERATOR_NOTEQUALS></OPERATOR></COND>",
      Cond("<NOPE>1</NOPE>", "OPERATOR_OR", "<BOOL>1</BOOL>"),
      Cond(Cond("", "OPERATOR_EQUALS", Int(1)), "OPERATOR_AND", "<BOOL>1</BOOL>"),
  };
  for (const std::string& text : texts) {
    auto tree = IExpression::CreateFromText(text, &m_bag);
    ASSERT_NE(tree, nullptr) << text;
    EXPECT_FALSE(tree->GetBool()) << text;
    // Without both sides no bounds can be given, so a query cannot narrow its walk by such a
    // condition.
    EXPECT_FALSE(tree->PrepareKeyRange()) << text;
    tree->GetTagText();  // prints without the missing side
  }
}

// `depth` conditions nested in one another through their LHS (or RHS), the innermost comparing
// Type with 3; every level ANDs with true.
std::string Nested(int depth, bool throughRhs) {
  // The filler side is true and joined by AND, so the value of the whole text is that of the
  // innermost comparison, whatever the depth.
  const std::string operation = "<OPERATOR><OPERATOR_AND></OPERATOR_AND></OPERATOR></COND>";
  const std::string head = throughRhs ? "<COND><LHS><BOOL>1</BOOL></LHS><RHS>" : "<COND><LHS>";
  const std::string tail =
      throughRhs ? "</RHS>" + operation : "</LHS><RHS><BOOL>1</BOOL></RHS>" + operation;
  std::string text;
  // Reserved in one go, as a depth of 4000 would otherwise make the string grow many times; the
  // 200 leaves room for the innermost condition.
  text.reserve(static_cast<std::size_t>(depth) * (head.size() + tail.size()) + 200);
  // Runs depth - 1 times, because the innermost condition is a level too: Nested(1, false) is that
  // condition alone.
  for (int level = 1; level < depth; ++level) text += head;
  text += Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3));
  for (int level = 1; level < depth; ++level) text += tail;
  return text;
}

TEST_F(ConditionTest, NestingIsAcceptedUpToTheLimitAndRefusedBeyond) {
  // The depths and the error text below are written with this number, so a changed limit stops
  // here first with a clear message.
  ASSERT_EQ(IExpression::kMaxConditionDepth, 64u);
  // Both sides are tried, so that a depth counted along the left branch alone would be noticed.
  for (const bool throughRhs : {false, true}) {
    std::string error;
    auto tree = IExpression::Parse(Nested(64, throughRhs), &m_bag, error);
    ASSERT_NE(tree, nullptr) << throughRhs;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(tree->GetBool());
    EXPECT_EQ(tree->GetTagText(), Nested(64, throughRhs));

    // 65 is the first depth refused. 4000 lies far beyond it and must end in the same message,
    // with the descent given up early.
    for (const int depth : {65, 4000}) {
      EXPECT_EQ(IExpression::Parse(Nested(depth, throughRhs), &m_bag, error), nullptr) << depth;
      EXPECT_EQ(error, "condition refused: conditions nested more than 64 levels deep") << depth;
      EXPECT_EQ(IExpression::CreateFromText(Nested(depth, throughRhs), &m_bag), nullptr);
    }
  }
}

TEST_F(ConditionTest, ATooDeepBranchRefusesTheWholeText) {
  // Dropping only the deep branch would leave a condition without a side, false, which the
  // NOTEQUALS above would turn into true: the whole text is refused instead.
  const std::string text = Cond(Nested(64, false), "OPERATOR_NOTEQUALS", "<BOOL>1</BOOL>");
  std::string error;
  EXPECT_EQ(IExpression::Parse(text, &m_bag, error), nullptr);
  EXPECT_EQ(error, "condition refused: conditions nested more than 64 levels deep");
  // Elements around a condition that are not conditions do not count as levels.
  EXPECT_NE(IExpression::Parse(Cond(Nested(63, false), "OPERATOR_NOTEQUALS", "<BOOL>1</BOOL>"),
                               &m_bag, error),
            nullptr);
}

TEST_F(ConditionTest, LongTextsAreReadInOnePassAndRefusedPastTheSizeLimit) {
  // The message below spells this limit out as 1048576.
  ASSERT_EQ(IExpression::kMaxTextSize, std::size_t{1} << 20);
  // Many elements of distinct names stand before the sides, and a long text constant: each
  // element is passed over once.
  std::string siblings;
  // Stops just above 350,000 bytes. The text uses the block twice and adds a constant of 200,000,
  // about 900,000 bytes in all, which stays under the limit.
  for (int i = 0; siblings.size() < 350'000; ++i)
    siblings +=
        "<X" + std::to_string(i) + ">" + std::to_string(i) + "</X" + std::to_string(i) + ">";
  const std::string constant(200'000, 'c');
  const std::string text = "<COND>" + siblings + "<LHS>" + Db(2, 2) + "</LHS><RHS>" +
                           Str(constant) + "</RHS>" + siblings +
                           "<OPERATOR><OPERATOR_NOTEQUALS></OPERATOR_NOTEQUALS></OPERATOR></COND>";
  ASSERT_LE(text.size(), IExpression::kMaxTextSize);
  std::string error;
  auto tree = IExpression::Parse(text, &m_bag, error);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(tree->GetBool());  // "Crash" is not the constant
  // The X elements are not part of the condition and are dropped in printing.
  EXPECT_EQ(tree->GetTagText(), Cond(Db(2, 2), "OPERATOR_NOTEQUALS", Str(constant)));
  EXPECT_EQ(IExpression::GetTagContent("X7", siblings), "7");

  // The STR tags add 5 + 6 = 11 bytes, so a constant of the limit less 10 gives a text one byte
  // too long.
  const std::string tooLong = Str(std::string(IExpression::kMaxTextSize - 10, 'c'));
  ASSERT_EQ(tooLong.size(), IExpression::kMaxTextSize + 1);
  EXPECT_EQ(IExpression::Parse(tooLong, &m_bag, error), nullptr);
  EXPECT_EQ(error, "condition refused: text longer than 1048576 bytes");
  // Keeps the opening tag, bytes 0 to 4, and leaves out the first c. The text then has exactly the
  // permitted size and must parse.
  EXPECT_NE(IExpression::Parse(tooLong.substr(0, 5) + tooLong.substr(6), &m_bag, error), nullptr);
}

TEST_F(ConditionTest, EvaluatesOverTheCompareClasses) {
  // The fixture's record has type 3, state 4 and user -1, and the fields "12abc", "Crash" and "0".
  // Against an integer a text counts by its leading digits, so "12abc" equals 12. Where the two
  // sides cannot be compared, EQUALS is false and NOTEQUALS true. A text used as a side of AND
  // counts as false.
  const struct {
    std::string Text;
    bool Expected;
  } kCases[] = {
      {Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), true},
      {Cond(Int(3), "OPERATOR_EQUALS", Db(kType, 1)), true},
      {Cond(Db(1, 2), "OPERATOR_EQUALS", Int(12)), true},  // text vs integer: numbers
      {Cond(Db(1, 2), "OPERATOR_MORETHAN", Int(11)), true},
      {Cond(Db(1, 2), "OPERATOR_EQUALS", Str("12abc")), true},
      {Cond(Db(1, 2), "OPERATOR_EQUALS", Str("12")), false},  // texts compare exactly
      {Cond(Db(3, 0), "OPERATOR_EQUALS", Str("0")), false},   // class 3
      {Cond(Db(3, 0), "OPERATOR_NOTEQUALS", Str("0")), true},
      {Cond(Db(3, 0), "OPERATOR_EQUALS", "<BOOL>0</BOOL>"), true},
      {Cond(Db(3, 0), "OPERATOR_EQUALS", Int(0)), true},  // bool vs int: truth values
      {Cond(Db(2, 2), "OPERATOR_CONTAINS", Str("ras")), true},
      {Cond(Db(2, 2), "OPERATOR_CONTAINS", Str("crash")), false},  // case-sensitive
      {Cond(Db(2, 1), "OPERATOR_CONTAINS", Str("ras")), false},    // only class 2
      {Cond(Db(kUser, 1), "OPERATOR_LESSTHAN", Int(0)), true},     // signed: -1 < 0
      {Cond(Db(kUser, 1), "OPERATOR_MORETHAN", Int(5)), false},
      {Cond(Db(kState, 1), "OPERATOR_LESSTHANEQUAL", Int(4)), true},
      {Cond(Db(kState, 1), "OPERATOR_MORETHANEQUAL", Int(5)), false},
      {Cond(Db(kState, 1), "OPERATOR_LESSTHAN", Str("5")), true},           // int vs text: numbers
      {Cond(Db(kState, 1), "OPERATOR_LESSTHAN", "<BOOL>1</BOOL>"), false},  // only class 1
      {Cond(Db(kState, 7), "OPERATOR_EQUALS", Int(4)), false},              // unknown type: class 3
      {Cond(Db(kState, 7), "OPERATOR_NOTEQUALS", Int(4)), true},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
            Cond(Db(kState, 1), "OPERATOR_EQUALS", Int(5))),
       false},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_OR",
            Cond(Db(kState, 1), "OPERATOR_EQUALS", Int(5))),
       true},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND", Str("x")), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(Evaluate(c.Text), c.Expected) << c.Text;
}

TEST_F(ConditionTest, PreparesIndexRanges) {
  // Keys are unsigned while the conditions compare signed values, so a range is given only where
  // the matching values form one unbroken run of keys. MORETHAN 3 gives 4 to 0x7FFFFFFF, and
  // LESSTHAN -2 gives 0x80000000 to 0xFFFFFFFD, which is -3. MORETHAN -3 would hold -2 and -1 at
  // the top of the key space and 0 at its bottom, so it gives none.
  const struct {
    std::string Text;
    bool Ranged;
    std::uint32_t Index;
    // Keys stand in the order of the index, not of the text: a state condition written before the
    // type still comes second. Under AND a side without a range is left out and the other one is
    // used; OR gives no range, since an issue outside one side's range can match the other.
    std::vector<std::uint32_t> Keys;
    // Both bounds are inclusive and run parallel to Keys, so the strict MORETHAN 1 on the state
    // appears as 2.
    std::vector<std::uint32_t> Lower;
    std::vector<std::uint32_t> Upper;
  } kCases[] = {
      {Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), true, 2, {kType}, {3}, {3}},
      {Cond(Int(3), "OPERATOR_EQUALS", Db(kType, 1)), false, 0, {}, {}, {}},
      {Cond(Db(kType, 1), "OPERATOR_MORETHAN", Int(3)), true, 2, {kType}, {4}, {0x7FFFFFFF}},
      {Cond(Db(kType, 1), "OPERATOR_MORETHANEQUAL", Int(3)), true, 2, {kType}, {3}, {0x7FFFFFFF}},
      // Below a non-negative value lie the negative ones too: no range.
      {Cond(Db(kType, 1), "OPERATOR_LESSTHAN", Int(3)), false, 0, {}, {}, {}},
      {Cond(Db(kType, 1), "OPERATOR_MORETHAN", Int(-3)), false, 0, {}, {}, {}},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
            Cond(Db(kUser, 1), "OPERATOR_LESSTHAN", Int(7))),
       true,
       2,
       {kType},
       {3},
       {3}},
      {Cond(Db(kType, 1), "OPERATOR_LESSTHAN", Int(-2)),
       true,
       2,
       {kType},
       {0x80000000},
       {0xFFFFFFFD}},
      {Cond(Db(kType, 1), "OPERATOR_LESSTHANEQUAL", Int(-1)),
       true,
       2,
       {kType},
       {0x80000000},
       {0xFFFFFFFF}},
      {Cond(Db(kType, 1), "OPERATOR_NOTEQUALS", Int(3)), false, 0, {}, {}, {}},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
            Cond(Db(kUser, 1), "OPERATOR_EQUALS", Int(7))),
       true,
       3,
       {kType, kUser},
       {3, 7},
       {3, 7}},
      {Cond(Cond(Db(kState, 1), "OPERATOR_MORETHAN", Int(1)), "OPERATOR_AND",
            Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3))),
       true,
       4,
       {kType, kState},
       {3, 2},
       {3, 0x7FFFFFFF}},
      {Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_OR",
            Cond(Db(kUser, 1), "OPERATOR_EQUALS", Int(7))),
       false,
       0,
       {},
       {},
       {}},
      {Cond(Db(0x10000, 1), "OPERATOR_MORETHAN", Int(5)), true, 0, {0x10000}, {6}, {0x7FFFFFFF}},
      {Cond(Db(kUser, 1), "OPERATOR_EQUALS", Int(5)), false, 0, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    auto tree = IExpression::CreateFromText(c.Text, &m_bag);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->PrepareKeyRange(), c.Ranged) << c.Text;
    // Without a range the index and the bounds are not looked at; the empty lists in those rows
    // are placeholders.
    if (!c.Ranged) continue;
    EXPECT_EQ(tree->GetIndex(), c.Index) << c.Text;
    EXPECT_EQ(tree->GetKeyCount(), c.Keys.size()) << c.Text;
    // The bounds are read through the condition class. The cast holds because every text in the
    // table is a COND element.
    auto& condition = static_cast<CExpressionCondition&>(*tree);
    EXPECT_EQ(Values(condition.GetKeyFields()), c.Keys) << c.Text;
    EXPECT_EQ(Values(condition.GetLowerBounds()), c.Lower) << c.Text;
    EXPECT_EQ(Values(condition.GetUpperBounds()), c.Upper) << c.Text;
  }
}

TEST_F(ConditionTest, MapsRenumberTypesStatesAndFields) {
  // The key is the old number and the value the new one.
  VCE::IdMap types;
  types.SetAt(3, 30);
  VCE::IdMap states;
  states.SetAt(4, 40);
  VCE::IdMap fields;
  fields.SetAt(1, 10);
  const std::string text = Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
                                Cond(Cond(Db(kState, 2), "OPERATOR_EQUALS", Str("4")),
                                     "OPERATOR_OR", Cond(Db(1, 2), "OPERATOR_EQUALS", Int(3))));
  // The maps are passed as types, fields, states, which is not the order they are set up in above.
  // All three have the same type, so the compiler would accept them swapped.
  auto tree = IExpression::CreateFromText(text, &m_bag, &types, &fields, &states);
  ASSERT_NE(tree, nullptr);
  // Constants are renumbered by the field they are compared with: 3 becomes 30 beside the type but
  // stays 3 beside field 1, and the state is mapped even when written as the text "4". In DB
  // elements the field number itself is mapped, 1 to 10.
  EXPECT_EQ(tree->GetTagText(),
            Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(30)), "OPERATOR_AND",
                 Cond(Cond(Db(kState, 2), "OPERATOR_EQUALS", Str("40")), "OPERATOR_OR",
                      Cond(Db(10, 2), "OPERATOR_EQUALS", Int(3)))));
}

// The query walk over a SQLite issue table: every issue the condition accepts is found.
TEST(IssueQueryTest, RangeQueriesFindEveryMatchingIssueOnSQLite) {
  // Declared before the database so that it outlives it and the directory is removed last.
  KORVAN::Test::TempDir temp;
  auto database = VDB::CDatabase::CreateFromConnectionString(
      "type=sqlite;path='" + (temp.Path() / "repository").string() + "';create=1");
  ASSERT_NE(database, nullptr);
  std::vector<VDB::TIssueRecord> issues;
  // The last two are -1 and -3 as signed numbers and lie at the upper end of the unsigned keys,
  // where a wrong range would lose them.
  const std::uint32_t users[] = {1, 2, 5, 0xFFFFFFFF, 0xFFFFFFFD};
  for (std::uint32_t type = 1; type <= 4; ++type) {
    for (std::uint32_t user : users) {
      VDB::TIssueRecord issue;
      issue.Ref = "R" + std::to_string(issues.size());
      issue.Type = type;
      // Tied to the type, so that the state condition "more than 15" holds for types 2 to 4 and
      // leaves out type 1.
      issue.State = type * 10;
      issue.User = user;
      issues.push_back(issue);
    }
  }
  // Also fills in the issues' IDs, which the comparison below relies on.
  AddRecords<VDB::CIssueTable>(*database, issues);
  VDB::CIssueTable table(*database);
  ASSERT_TRUE(table.Open());

  // Some of these can be narrowed by a range and some cannot; the result must be the same either
  // way. The last two match nothing, as no value lies below the smallest or above the largest
  // signed 32-bit number, and moving such a bound by one would wrap around.
  const std::string queries[] = {
      Cond(Db(kType, 1), "OPERATOR_MORETHAN", Int(2)),
      Cond(Db(kType, 1), "OPERATOR_LESSTHAN", Int(3)),
      Cond(Db(kType, 1), "OPERATOR_MORETHANEQUAL", Int(2)),
      Cond(Db(kType, 1), "OPERATOR_LESSTHANEQUAL", Int(2)),
      Cond(Db(0x10000, 1), "OPERATOR_MORETHAN", Int(7)),
      Cond(Db(0x10000, 1), "OPERATOR_LESSTHAN", Int(7)),
      Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(2)), "OPERATOR_AND",
           Cond(Db(kUser, 1), "OPERATOR_LESSTHAN", Int(2))),
      Cond(Cond(Db(kType, 1), "OPERATOR_EQUALS", Int(3)), "OPERATOR_AND",
           Cond(Db(kUser, 1), "OPERATOR_MORETHAN", Int(1))),
      Cond(Cond(Db(kType, 1), "OPERATOR_MORETHAN", Int(1)), "OPERATOR_AND",
           Cond(Db(kUser, 1), "OPERATOR_LESSTHANEQUAL", Int(-1))),
      Cond(Cond(Db(kType, 1), "OPERATOR_LESSTHAN", Int(4)), "OPERATOR_AND",
           Cond(Db(kState, 1), "OPERATOR_MORETHAN", Int(15))),
      Cond(Db(kType, 1), "OPERATOR_LESSTHAN", Int(-2147483647 - 1)),
      Cond(Db(kType, 1), "OPERATOR_MORETHAN", Int(2147483647)),
  };
  for (const std::string& query : queries) {
    // Shared by both halves of the check: the tree reads this record through the bag, in the plain
    // loop and in the walk alike.
    VDB::TIssueRecord record;
    VDB::CIssuePropBag bag(record);
    auto tree = IExpression::CreateFromText(query, &bag);
    ASSERT_NE(tree, nullptr);
    // Expected: every issue for which the condition holds.
    std::vector<std::uint32_t> expected;
    for (const auto& issue : issues) {
      // Copies the values into the record the bag is bound to, so the tree now judges this issue.
      record = issue;
      if (tree->GetBool()) expected.push_back(issue.ID);
    }
    std::vector<std::uint32_t> found;
    // The record holds the current issue when the callback runs. Returning true lets the walk go
    // on to the next one.
    VCE::ForEachMatchingIssue(table, nullptr, *tree, record, [&] {
      found.push_back(record.ID);
      return true;
    });
    // The walk may follow an index other than the ID, while the expected IDs stand in the order
    // the issues were added. Sorting makes the two lists comparable, and an issue found twice
    // would still show.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << query;
  }
}

}  // namespace
}  // namespace KORVAN::Issues::Test
