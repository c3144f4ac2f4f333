/*
 * Checks how the settings file is located and how its values are read: the path comes from the
 * environment, texts are looked up by group and name, and numbers are parsed on top of that. The
 * fixture writes an ini text into a temporary folder and hands back its path, which goes into each
 * read call. A value that is absent and a number that does not parse both come back as nullopt.
 */
#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/ScopedVariable.h"
#include "support/TempDir.h"

namespace KORVAN::Platform {
namespace {

namespace fs = std::filesystem;

using KORVAN::Test::ScopedVariable;

class SettingsTest : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so a test may call this repeatedly and each call
  // replaces the previous content. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the path is returned.
  std::string Write(const std::string& content) {
    const fs::path file = m_folder / "korvan.ini";
    std::ofstream(file) << content;
    return file.string();
  }
  KORVAN::Test::TempDir m_folder;
};

TEST_F(SettingsTest, FilePathComesFromTheVariableElseTheHomeFolder) {
  {
    ScopedVariable settings(kSettingsFileVariable, "/etc/korvan/server.ini");
    EXPECT_EQ(GetSettingsFilePath(), "/etc/korvan/server.ini");
  }
  {
    // A variable set to an empty text does not count as a path; the lookup moves on to HOME.
    ScopedVariable settings(kSettingsFileVariable, "");
    ScopedVariable home("HOME", "/home/kv");
    EXPECT_EQ(GetSettingsFilePath(), "/home/kv/.config/korvan/korvan.ini");
  }
  {
    // With neither variable to go by the path is empty, and reading from an empty path yields no
    // values, as a later test shows.
    ScopedVariable settings(kSettingsFileVariable, nullptr);
    ScopedVariable home("HOME", nullptr);
    EXPECT_EQ(GetSettingsFilePath(), "");
  }
}

TEST_F(SettingsTest, TextValuesByGroupAndName) {
  // TraceDir stands before the first group, in [Server] and in [Service] with three different
  // values, so a lookup that ignored the group would return the wrong one. Blanks around the
  // equals sign are dropped, while quotes keep those inside them.
  const std::string file = Write(
      "TraceDir=/top\n"
      "[Server]\n"
      "TraceDir = /var/log/korvan\n"
      "Quoted=\" two  blanks \"\n"
      "Empty=\n"
      "Unicode=Pfad/überall\n"
      "Home=$HOME/x\n"
      "[Service]\n"
      "TraceDir=/other\n");
  EXPECT_EQ(ReadSettingText(file, kServerSettingsGroup, "TraceDir"), "/var/log/korvan");
  // Names compare without regard to case, as registry value names do.
  EXPECT_EQ(ReadSettingText(file, "Server", "tracedir"), "/var/log/korvan");
  EXPECT_EQ(ReadSettingText(file, "Server", "Quoted"), " two  blanks ");
  // A key that is present without a value gives an empty text, so callers can tell it from the
  // missing key below.
  EXPECT_EQ(ReadSettingText(file, "Server", "Empty"), "");
  EXPECT_EQ(ReadSettingText(file, "Server", "Unicode"), "Pfad/überall");
  EXPECT_EQ(ReadSettingText(file, "Server", "Home"), "$HOME/x");
  EXPECT_EQ(ReadSettingText(file, "Service", "TraceDir"), "/other");
  EXPECT_EQ(ReadSettingText(file, "Server", "Missing"), std::nullopt);
  EXPECT_EQ(ReadSettingText(file, "Nowhere", "TraceDir"), std::nullopt);
}

TEST_F(SettingsTest, MissingOrUnreadableFileHasNoValues) {
  EXPECT_EQ(ReadSettingText((m_folder / "missing.ini").string(), "Server", "TraceDir"),
            std::nullopt);
  EXPECT_EQ(ReadSettingText("", "Server", "TraceDir"), std::nullopt);
  // The path here names the folder itself, which exists but cannot be read as a file.
  EXPECT_EQ(ReadSettingText(m_folder.Path().string(), "Server", "TraceDir"), std::nullopt);
}

TEST_F(SettingsTest, NumbersAreDecimalOrHexadecimal32BitValues) {
  // The range ends at 4294967295, which is 0xFFFFFFFF; one more is refused instead of wrapping
  // round to 0. Signs, a second number after a blank and a prefix without digits are refused as
  // well, so no partly parsed value gets through.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"192", 192u},
      {"0x400000C0", 0x400000C0u},
      {"0XffffFFFF", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"12 34", std::nullopt},
      {"0x", std::nullopt},
      {"ten", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string file = Write(std::string("[Server]\nTraceMask=") + c.text + "\n");
    EXPECT_EQ(ReadSettingNumber(file, "Server", "TraceMask"), c.value) << c.text;
  }
  EXPECT_EQ(ReadSettingNumber(Write("[Server]\n"), "Server", "TraceMask"), std::nullopt);
}

}  // namespace
}  // namespace KORVAN::Platform
