// The fixed tables of the artwork lookups: which box-art repository, TheGamesDB platform and
// platform display name belong to a system or category key. Keys match exactly (case and accents
// count). The tables are built once on first use and never change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace moxel::assets {

using KeyMap = std::map<std::string, std::string, std::less<>>;

// System key (a category such as "ROMs/SNES" or a store console such as "Windows") → thumbnail
// repository name, 33 rows.
const KeyMap& SystemMap();

// The repository of a system key with every space replaced by "_"; nullopt for an unknown key.
std::optional<std::string> RepoName(std::string_view system);

bool HasCoverSystem(std::string_view system);

// Category key → TheGamesDB platform id, 21 rows.
const std::map<std::string, int, std::less<>>& TgdbPlatforms();

// Category key → platform display name, 17 rows.
const KeyMap& PlatformNames();

// The region suffixes the direct probe tries, in order; the last one is empty (the bare title).
std::span<const std::string_view> ProbeSuffixes();

}  // namespace moxel::assets
