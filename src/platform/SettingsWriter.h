#pragma once
// Writing the settings file (Settings.h reads it): what the install and the start write back,
// as the original server wrote registry values.
//
// A write replaces the whole file: the current file is read (when there is one), the value
// set, and the result written to a new file beside it (mode 0600: the file holds the setup
// and database passwords) that is synced and renamed over the old one, so a reader sees the
// old file or the new one, never a mix. The new file keeps the old file's owner when the
// writer may set it. Numbers are written in decimal.

#include <cstdint>
#include <string>

namespace KORVAN::Platform {

// Sets `name` in `group` of the settings file to `value`, creating the file (not its folder)
// when it is missing. False, with errno set, when the file cannot be read or written.
bool WriteSettingText(const std::string& file, const std::string& group, const std::string& name,
                      const std::string& value);
bool WriteSettingNumber(const std::string& file, const std::string& group, const std::string& name,
                        std::uint32_t value);

// Whether the settings file exists and can be read, or can be created: the check that the
// server's settings are reachable at all. The missing folders of its path are created, mode
// 0700 ("~/.config" and "~/.config/korvan" of a user who has neither). False with errno set.
bool OpenOrCreateSettings(const std::string& file);

}  // namespace KORVAN::Platform
