/*
 * Decides which setting keys may be written, which values they accept and which are hidden when
 * read. A writer first looks up the key's rule, then tests the value against it, and for a hidden
 * key asks whether the value is only its mask sent back. The functions keep no changing state and
 * do not touch the disk.
 */
#include "api/settings_policy.h"

#include <array>
#include <filesystem>
#include <map>

#include "base/url.h"

namespace moxel::api {

namespace {

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const SettingRule* SettingRuleFor(std::string_view key) {
  // The pointer returned points into this static map, so it stays valid after the call. The
  // transparent comparator allows lookup by string_view without building a string.
  static const std::map<std::string, SettingRule, std::less<>> kRules = {
      {"cloud_drive_root", SettingRule::kCloudDriveRoot},
      {"github_token", SettingRule::kAnyText},
      {"thegamesdb_api_key", SettingRule::kAnyText},
      {"google_drive_api_key", SettingRule::kAnyText},
      {"romm_pass", SettingRule::kAnyText},
      {"romm_user", SettingRule::kAnyText},
      {"archiveorg_cookies", SettingRule::kAnyText},
      {"romm_url", SettingRule::kServiceURL},
      {"romm_lib_mount", SettingRule::kAbsoluteOrEmpty},
      {"max_concurrent_downloads", SettingRule::kConcurrency},
      {"romm_enabled", SettingRule::kFlag},
      {"romm_auto_scan", SettingRule::kFlag},
      {"fetch_boxart", SettingRule::kBit},
  };
  auto it = kRules.find(key);
  return it == kRules.end() ? nullptr : &it->second;
}

bool SettingValueOK(SettingRule rule, std::string_view value) {
  // The length 3 is needed: the literal begins with NUL, so without it the set would be empty and
  // match nothing.
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  switch (rule) {
    case SettingRule::kCloudDriveRoot:
    case SettingRule::kAnyText:
      return true;
    case SettingRule::kServiceURL: {
      if (value.empty()) return true;
      auto url = ParseUrl(value);
      return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
             url->user.empty() && url->password.empty();
    }
    case SettingRule::kAbsoluteOrEmpty:
      return value.empty() || value.front() == '/';
    case SettingRule::kConcurrency: {
      if (value.empty()) return true;
      // The digit and length tests keep stoi from throwing. "21" passes them and fails the range;
      // "05" passes both as 5.
      if (!IsDigits(value) || value.size() > 2) return false;
      const int n = std::stoi(std::string(value));
      return n >= 1 && n <= 20;
    }
    case SettingRule::kFlag:
      return value.empty() || value == "true" || value == "false" || value == "1" || value == "0";
    case SettingRule::kBit:
      return value.empty() || value == "0" || value == "1";
  }
  return false;
}

std::string CleanPath(std::string_view path) {
  // The cleaning works on the text alone, so symbolic links are not resolved. The size test in the
  // loop keeps "/" from becoming empty.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

bool IsMaskedSetting(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kMasked = {
      "github_token",       "thegamesdb_api_key", "google_drive_api_key",
      "archiveorg_cookies", "archiveorg_email",   "romm_pass"};
  for (std::string_view masked : kMasked) {
    if (key == masked) return true;
  }
  return false;
}

bool IsMaskOf(std::string_view value, std::string_view current) {
  if (value == kSettingMask) return true;
  // A partial mask is 4 + 3 + 4 = 11 characters; for secrets of 8 or fewer only "***" counts.
  if (current.size() <= 8) return false;
  return value.size() == 11 && value.substr(0, 4) == current.substr(0, 4) &&
         value.substr(4, 3) == "..." && value.substr(7) == current.substr(current.size() - 4);
}

}  // namespace moxel::api
