#pragma once

#include <array>
#include <string_view>

namespace moxel::router {

// The library's category vocabulary. Social-site categories ("Redes Sociais/<site>") are formed
// from the social component's site names and are not listed here.
inline constexpr std::array<std::string_view, 34> kCategoryKeys = {
    "ROMs/NES",    "ROMs/SNES",      "ROMs/N64",          "ROMs/GameBoy",  "ROMs/GBC",
    "ROMs/GBA",    "ROMs/NDS",       "ROMs/3DS",          "ROMs/GameCube", "ROMs/Wii",
    "ROMs/WiiU",   "ROMs/Switch",    "ROMs/PSX",          "ROMs/PS2",      "ROMs/PS3",
    "ROMs/PSP",    "ROMs/PSVITA",    "ROMs/MasterSystem", "ROMs/Genesis",  "ROMs/SegaCD",
    "ROMs/Saturn", "ROMs/Dreamcast", "ROMs/XBOX",         "ROMs/X360",     "ROMs/3DO",
    "ROMs/Atari",  "ROMs/Arcade",    "Jogos/PC",          "Jogos/Android", "Jogos",
    "Emuladores",  "Filmes",         "Comprimidos",       "Outros",
};

// The fallback category of a file no rule recognises.
inline constexpr std::string_view kFallbackCategory = "Outros";

// Prefix of every social-site category.
inline constexpr std::string_view kSocialPrefix = "Redes Sociais/";

}  // namespace moxel::router
