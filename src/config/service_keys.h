// Keys of outside services (GitHub, TheGamesDB, Google Drive), kept in one process-wide store.
// The settings can supply a key after threads are running, and setenv at that point would race
// every getenv (libcurl reads proxy variables on each transfer), so the environment is read once
// and later values live here instead.
#pragma once

#include <string>
#include <string_view>

namespace moxel::config {

inline constexpr std::string_view kGithubToken = "GITHUB_TOKEN";
inline constexpr std::string_view kTheGamesDbApiKey = "THEGAMESDB_API_KEY";
inline constexpr std::string_view kGoogleDriveApiKey = "GOOGLE_DRIVE_API_KEY";

// The value last given to SetServiceKey for `name` (an empty one included), else the
// environment variable of that name as it was when the store was first used. Only the three
// names above are taken from the environment; any other name has only what was set.
std::string ServiceKey(std::string_view name);

// Replaces the key for every later reader in the process. The environment is not touched.
void SetServiceKey(std::string_view name, std::string value);

namespace detail {
// Forgets every stored value and the environment snapshot; the next use takes a new one. For
// tests only.
void ResetServiceKeysForTest();
}  // namespace detail

}  // namespace moxel::config
