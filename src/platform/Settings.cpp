#include "platform/Settings.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace KORVAN::Platform {

namespace {
const char* NonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }
}  // namespace

std::string GetSettingsFilePath() {
  if (const char* file = NonEmptyVariable(kSettingsFileVariable)) return file;
  if (const char* home = NonEmptyVariable("HOME"))
    return std::string(home) + "/.config/korvan/korvan.ini";
  return {};
}

std::optional<std::string> ReadSettingText(const std::string& file, const std::string& group,
                                           const std::string& name) {
  if (file.empty()) return std::nullopt;
  // wxWidgets reports unreadable and malformed files through its log; a missing or broken
  // settings file only means "no value" here, and the caller decides what that costs.
  wxLogNull quiet;
  const wxString path = FromUtf8(file);
  if (!wxFileName::FileExists(path)) return std::nullopt;
  wxFileInputStream input(path);
  if (!input.IsOk()) return std::nullopt;
  wxFileConfig config(input, wxConvUTF8);
  // Values are taken as written: "$HOME" in a folder name stays text, as in a REG_SZ value.
  config.SetExpandEnvVars(false);
  config.SetPath("/" + FromUtf8(group));
  wxString value;
  if (!config.Read(FromUtf8(name), &value)) return std::nullopt;
  return value.utf8_string();
}

std::optional<std::uint32_t> ReadSettingNumber(const std::string& file, const std::string& group,
                                               const std::string& name) {
  const auto text = ReadSettingText(file, group, name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // from_chars takes no sign or blank, so only the digits themselves are accepted.
  std::uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace KORVAN::Platform
