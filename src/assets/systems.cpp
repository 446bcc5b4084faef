/*
 * Answers lookups from fixed tables keyed by system or category name: the thumbnail repository,
 * the numeric platform id, the display name, and the region suffixes tried by the direct probe.
 * Each table is a function-local static, so the first call builds it, concurrent first calls are
 * synchronised by the language, and the returned reference or span stays valid until the program
 * exits. RepoName and HasCoverSystem both read SystemMap, so a key yields a repository name
 * exactly when it counts as having covers.
 */
#include "assets/systems.h"

#include <array>

namespace moxel::assets {

// Two families of keys share this table, category paths and console names, and both may lead to
// one repository: "ROMs/PSX" and "PlayStation 1" give the same value. Values are therefore not
// unique and cannot be turned back into a key.
const KeyMap& SystemMap() {
  static const KeyMap map = {
      {"ROMs/NES", "Nintendo_-_Nintendo_Entertainment_System"},
      {"ROMs/SNES", "Nintendo_-_Super_Nintendo_Entertainment_System"},
      {"ROMs/N64", "Nintendo_-_Nintendo_64"},
      {"ROMs/GameBoy", "Nintendo_-_Game_Boy"},
      {"ROMs/GBC", "Nintendo_-_Game_Boy_Color"},
      {"ROMs/GBA", "Nintendo_-_Game_Boy_Advance"},
      {"ROMs/NDS", "Nintendo_-_Nintendo_DS"},
      {"ROMs/3DS", "Nintendo_-_Nintendo_3DS"},
      {"ROMs/PSX", "Sony_-_PlayStation"},
      {"ROMs/PS2", "Sony_-_PlayStation_2"},
      {"ROMs/PSP", "Sony_-_PlayStation_Portable"},
      {"ROMs/Genesis", "Sega_-_Mega_Drive_-_Genesis"},
      {"ROMs/GameCube", "Nintendo_-_GameCube"},
      {"ROMs/Wii", "Nintendo_-_Wii"},
      {"ROMs/Dreamcast", "Sega_-_Dreamcast"},
      {"ROMs/Atari", "Atari_-_2600"},
      {"ROMs/Arcade", "MAME"},
      {"PlayStation 1", "Sony_-_PlayStation"},
      {"PlayStation 2", "Sony_-_PlayStation_2"},
      {"PlayStation 3", "Sony_-_PlayStation_3"},
      {"PSP", "Sony_-_PlayStation_Portable"},
      {"SEGA Megadrive", "Sega_-_Mega_Drive_-_Genesis"},
      {"Super Nintendo (SNES)", "Nintendo_-_Super_Nintendo_Entertainment_System"},
      {"GameBoy Advance", "Nintendo_-_Game_Boy_Advance"},
      {"Nintendo 64", "Nintendo_-_Nintendo_64"},
      {"Nintendo DS", "Nintendo_-_Nintendo_DS"},
      {"Nintendo Wii", "Nintendo_-_Wii"},
      {"Nintendo GameCube", "Nintendo_-_GameCube"},
      {"Xbox Clássico", "Microsoft_-_Xbox"},
      {"Xbox 360", "Microsoft_-_Xbox_360"},
      {"Xbox One", "Microsoft_-_Xbox_One"},
      {"Windows", "PC"},
      {"PlayStation 4", "Sony_-_PlayStation_4"},
  };
  return map;
}

std::optional<std::string> RepoName(std::string_view system) {
  const auto& map = SystemMap();
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string for the lookup.
  auto it = map.find(system);
  if (it == map.end()) return std::nullopt;
  std::string repo = it->second;
  // Edits the copy, since the shared table must stay unchanged. A value without spaces, such as
  // "MAME", comes back as it is.
  for (char& c : repo) {
    if (c == ' ') c = '_';
  }
  return repo;
}

bool HasCoverSystem(std::string_view system) { return SystemMap().contains(system); }

// Covers a different set of keys than SystemMap: "Jogos/PC" has an id here but no repository
// there, while "Windows" has a repository but no id. Success in one table says nothing about the
// other.
const std::map<std::string, int, std::less<>>& TgdbPlatforms() {
  static const std::map<std::string, int, std::less<>> map = {
      {"ROMs/NES", 7},         {"ROMs/SNES", 6}, {"ROMs/GBA", 5},        {"ROMs/N64", 3},
      {"ROMs/GameBoy", 4},     {"ROMs/GBC", 41}, {"ROMs/NDS", 8},        {"ROMs/3DS", 4911},
      {"ROMs/PSX", 10},        {"ROMs/PS2", 11}, {"ROMs/PSP", 13},       {"ROMs/Genesis", 18},
      {"ROMs/GameCube", 2},    {"ROMs/Wii", 9},  {"ROMs/Dreamcast", 16}, {"ROMs/Atari", 22},
      {"ROMs/Arcade", 23},     {"Jogos/PC", 1},  {"Jogos/Linux", 12},    {"Jogos/Mac", 37},
      {"Jogos/Android", 4916},
  };
  return map;
}

const KeyMap& PlatformNames() {
  static const KeyMap map = {
      {"ROMs/NES", "Nintendo Entertainment System (NES)"},
      {"ROMs/SNES", "Super Nintendo (SNES)"},
      {"ROMs/N64", "Nintendo 64"},
      {"ROMs/GameBoy", "Game Boy"},
      {"ROMs/GBC", "Game Boy Color"},
      {"ROMs/GBA", "Game Boy Advance"},
      {"ROMs/NDS", "Nintendo DS"},
      {"ROMs/3DS", "Nintendo 3DS"},
      {"ROMs/PSX", "PlayStation"},
      {"ROMs/PS2", "PlayStation 2"},
      {"ROMs/PSP", "PlayStation Portable (PSP)"},
      {"ROMs/Genesis", "Mega Drive / Genesis"},
      {"ROMs/GameCube", "Nintendo GameCube"},
      {"ROMs/Wii", "Nintendo Wii"},
      {"ROMs/Dreamcast", "Sega Dreamcast"},
      {"ROMs/Atari", "Atari 2600"},
      {"ROMs/Arcade", "Arcade"},
  };
  return map;
}

// The array has static storage, so the span outlives the call. Its length is written out: a count
// above the number of listed entries would pad the end with empty suffixes, each meaning the bare
// title again.
std::span<const std::string_view> ProbeSuffixes() {
  static constexpr std::array<std::string_view, 9> suffixes = {
      "(USA)",
      "(USA, Europe)",
      "(Japan)",
      "(Japan, USA)",
      "(Japan, USA, Europe)",
      "(Europe)",
      "(USA, Australia)",
      "(World)",
      "",
  };
  return suffixes;
}

}  // namespace moxel::assets
