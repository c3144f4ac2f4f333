#pragma once
// The settings file: what the registry held for the original server. It is a small INI file
//
//   [Server]
//   TraceMask=0x400000C0
//   TraceDir=/var/log/korvan
//
// read through wxFileConfig, so its rules apply: a group is a registry key, an entry a value;
// names compare without regard to case (as registry value names do); blanks between "=" and
// the value are dropped (double quotes around a value keep them), and a backslash escapes the
// character after it ("\\" for a backslash). The file is UTF-8 and is only read, never written.
//
// Where the file lies is itself a setting: $KORVAN_SETTINGS when set and not empty, else
// $HOME/.config/korvan/korvan.ini.

#include <cstdint>
#include <optional>
#include <string>

namespace KORVAN::Platform {

// The environment variable naming the settings file.
inline constexpr char kSettingsFileVariable[] = "KORVAN_SETTINGS";
// The group holding the server's own values (its settings key).
inline constexpr char kServerSettingsGroup[] = "Server";

// Value of [Server]: the code page (an iconv name) of text that servers on code-page systems
// stored, which the integrity checker converts to UTF-8 on request; the default when absent.
inline constexpr char kLegacyCodePageSetting[] = "LegacyCodePage";
inline constexpr char kDefaultLegacyCodePage[] = "WINDOWS-1252";

// The settings file's path; "" when neither $KORVAN_SETTINGS nor $HOME is set.
std::string GetSettingsFilePath();

// The value `name` of group `group` in the settings file `file`; nullopt when the file cannot
// be read or has no such value. An empty value is present (and empty).
std::optional<std::string> ReadSettingText(const std::string& file, const std::string& group,
                                           const std::string& name);

// The same value when it is a 32-bit number, the counterpart of a REG_DWORD: decimal digits or
// "0x" and hexadecimal digits, at most 0xFFFFFFFF. Any other text (a sign, blanks inside,
// other characters, a larger number) gives nullopt as a missing value does.
std::optional<std::uint32_t> ReadSettingNumber(const std::string& file, const std::string& group,
                                               const std::string& name);

}  // namespace KORVAN::Platform
