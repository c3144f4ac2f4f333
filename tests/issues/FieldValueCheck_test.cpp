#include "issues/FieldValueCheck.h"

#include <gtest/gtest.h>

#include <string_view>

namespace KORVAN::VDB {
namespace {

// A whole number of 32 bits, signed or unsigned, in plain decimal; nothing else.
TEST(FieldValueCheckTest, IntegerTexts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0", true},           {"42", true},           {"-7", true},
      {"007", true},         {"4294967295", true},   {"-2147483648", true},
      {"4294967296", false}, {"-2147483649", false}, {"99999999999999999999", false},
      {"", false},           {"-", false},           {"+1", false},
      {" 1", false},         {"1 ", false},          {"1.5", false},
      {"0x10", false},       {"1<x/>", false},       {"\xEF\xBC\x91", false},
  };
  for (const auto& [text, integer] : cases) EXPECT_EQ(IsIntegerText(text), integer) << text;
}

}  // namespace
}  // namespace KORVAN::VDB
