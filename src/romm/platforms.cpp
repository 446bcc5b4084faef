/*
 * Maps a category to its RomM platform folder by a linear search through a fixed table, built at
 * compile time.
 */
#include "romm/platforms.h"

#include <array>
#include <utility>

namespace moxel::romm {
namespace {

// The size must match the rows: with a smaller number the build fails, with a larger one the spare
// pairs are empty and would match an empty category.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kPlatforms{{
    {"ROMs/NES", "nes"},
    {"ROMs/SNES", "snes"},
    {"ROMs/N64", "n64"},
    {"ROMs/GameBoy", "gb"},
    {"ROMs/GBC", "gbc"},
    {"ROMs/GBA", "gba"},
    {"ROMs/NDS", "nds"},
    {"ROMs/3DS", "3ds"},
    {"ROMs/GameCube", "ngc"},
    {"ROMs/Wii", "nintendo-wii"},
    {"ROMs/WiiU", "nintendo-wii-u"},
    {"ROMs/Switch", "nintendo-switch"},
    {"ROMs/PSX", "psx"},
    {"ROMs/PS2", "ps2"},
    {"ROMs/PS3", "playstation-3"},
    {"ROMs/PSP", "psp"},
    {"ROMs/PSVITA", "psvita"},
    {"ROMs/Genesis", "genesis"},
    {"ROMs/Dreamcast", "dc"},
    {"ROMs/Atari", "atari2600"},
    {"ROMs/XBOX", "xbox"},
    {"ROMs/X360", "xbox360"},
    {"Jogos/PC", "win"},
    {"Jogos/Android", "android"},
    {"Jogos/Linux", "linux"},
    {"Jogos/Mac", "mac"},
}};

}  // namespace

// The returned view points at a string literal, so it outlives the category passed in.
std::optional<std::string_view> SlugFor(std::string_view category) {
  for (const auto& [cat, slug] : kPlatforms) {
    if (cat == category) return slug;
  }
  return std::nullopt;
}

}  // namespace moxel::romm
