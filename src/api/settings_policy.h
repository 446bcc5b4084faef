// Which settings the settings screen may write, what each accepts, and which are secrets that
// are never sent back.
#pragma once

#include <string>
#include <string_view>

namespace moxel::api {

// What a key's value must be.
enum class SettingRule {
  kCloudDriveRoot,  // checked by its own handler: absolute and writable
  kAnyText,
  kServiceURL,  // "" or http/https with a host and no user info
  kAbsoluteOrEmpty,
  kConcurrency,  // "" or 1-20
  kFlag,         // "", "true", "false", "1", "0"
  kBit,          // "", "0", "1"
};

// The rule of a key the settings write accepts; nothing for any other key.
const SettingRule* SettingRuleFor(std::string_view key);

// Whether `value` obeys `rule` (cloud_drive_root only for its shape: no NUL, CR or LF).
bool SettingValueOK(SettingRule rule, std::string_view value);

// The keys whose non-empty values read back as "***".
bool IsMaskedSetting(std::string_view key);
inline constexpr std::string_view kSettingMask = "***";

// Whether `value` is what a settings reply showed for `current` (the "***" of today, or the
// partial mask older replies gave): a form sent back unchanged, which must not overwrite the
// secret.
bool IsMaskOf(std::string_view value, std::string_view current);

// A path cleaned as the settings store folders: no "." or ".." elements, no repeated or trailing
// "/" ("/a/./b/../c/" → "/a/c").
std::string CleanPath(std::string_view path);

}  // namespace moxel::api
