// What texts read as: compatibility and case folding, confusable skeletons, ICU's spoof check
// of a text by itself and the classes of characters a name has no place for, through ICU.

#include "vcm/UnicodeFolding.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// ICU's spoof check of a text by itself: which of its findings it has.
TEST(UnicodeFoldingTest, TheSpoofCheckJudgesATextByItself) {
  struct Case {
    const char* Text;
    bool MixedScripts;
    bool MixedNumbers;
    bool HiddenMarks;
    char32_t Uncommon;
  };
  const Case cases[] = {
      {"admin", false, false, false, 0},
      {"j.smith@example.com", false, false, false, 0},
      {"ann lee", false, false, false, 0},
      {"\u0438\u0432\u0430\u043D", false, false, false, 0},  // Cyrillic alone
      {"taro\u5C71\u7530", false, false, false, 0},          // Latin with Han
      {"\u0430dmin", true, false, false, 0},                 // Cyrillic with Latin
      {"\u0392ob", true, false, false, 0},                   // Greek with Latin
      {"user\u06612", false, true, false, 0},                // Arabic-Indic and ASCII digits
      {"i\u0307x", false, false, true, 0},                   // a dot hidden on an i
      {"a\u0301\u0301", false, false, true, 0},              // a mark twice
      {"\u1D00dmin", false, false, false, 0x1D00},           // a small capital A
      {"\uFF41dmin", false, false, false, 0xFF41},           // a fullwidth a
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::optional<TSpoofFindings> found = CheckSpoofing(c.Text);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->MixedScripts, c.MixedScripts);
    EXPECT_EQ(found->MixedNumbers, c.MixedNumbers);
    EXPECT_EQ(found->HiddenMarks, c.HiddenMarks);
    EXPECT_EQ(static_cast<std::uint32_t>(found->Uncommon), static_cast<std::uint32_t>(c.Uncommon));
  }
  EXPECT_EQ(CheckSpoofing("ad\xFFmin"), std::nullopt);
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
