// What texts read as: compatibility and case folding, confusable skeletons and the classes of
// characters a name has no place for, through ICU.

#include "vcm/UnicodeFolding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace KORVAN::VCM {
namespace {

TEST(UnicodeFoldingTest, CompatibilityCaseFoldingMakesLikeTextsEqual) {
  struct Case {
    const char* Text;
    std::optional<std::string> Folded;
  };
  const Case cases[] = {
      {"Admin", "admin"},
      {"\uFF21\uFF24\uFF2D\uFF29\uFF2E", "admin"},  // fullwidth
      {"ad\u200Bmin", "admin"},                     // a zero-width space is dropped
      {"admin\u00A0", "admin "},                    // a no-break space is a space
      {"Stra\u00DFe", "strasse"},                   // sharp s folds to "ss"
      {"\uFB01le", "file"},                         // the fi ligature
      {"", ""},
      {"ad\xFFmin", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(CompatibilityCaseFold(c.Text), c.Folded);
  }
}

TEST(UnicodeFoldingTest, LookAlikesOfOtherScriptsShareTheSkeleton) {
  const std::optional<std::string> admin = ConfusableSkeleton("admin");
  ASSERT_TRUE(admin.has_value());
  EXPECT_EQ(ConfusableSkeleton("\u0430dmin"), admin);  // a Cyrillic a
  EXPECT_EQ(ConfusableSkeleton("adm\u0131n"), admin);  // a dotless i
  EXPECT_NE(ConfusableSkeleton("alice"), admin);
  EXPECT_EQ(ConfusableSkeleton("ad\xFFmin"), std::nullopt);
}

TEST(UnicodeFoldingTest, CharactersAreClassedForNames) {
  struct Case {
    char32_t CodePoint;
    ECharacterClass Class;
  };
  const Case cases[] = {
      {U'a', ECharacterClass::kOther},        {0x0430, ECharacterClass::kOther},
      {U' ', ECharacterClass::kWhiteSpace},   {0x00A0, ECharacterClass::kWhiteSpace},
      {0x3000, ECharacterClass::kWhiteSpace}, {U'\t', ECharacterClass::kControl},
      {0x007F, ECharacterClass::kControl},    {0x0085, ECharacterClass::kControl},
      {0x2028, ECharacterClass::kSeparator},  {0x2029, ECharacterClass::kSeparator},
      {0x200B, ECharacterClass::kFormat},     {0x202E, ECharacterClass::kFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.CodePoint));
    EXPECT_EQ(ClassifyCharacter(c.CodePoint), c.Class);
  }
}

}  // namespace
}  // namespace KORVAN::VCM
