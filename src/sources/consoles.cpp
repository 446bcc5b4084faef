/*
 * Maps a console name to its category key through a fixed table, and reads the environment switch
 * for the catalogue. The lookup scans the table from the top by exact comparison, first over names
 * and then over keys. None of the functions keeps state between calls, so a changed environment
 * variable shows at the next one.
 */
#include "sources/consoles.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace moxel::sources {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Console names as the wishlist and its spreadsheet write them, in the order they are tried.
constexpr std::array<Row, 54> kConsoleMap = {{
    {"Nintendinho", "ROMs/NES"},
    {"Super Nintendo", "ROMs/SNES"},
    {"Nintendo 64", "ROMs/N64"},
    {"Gameboy advanced(GBA)", "ROMs/GBA"},
    {"Game Boy Advance", "ROMs/GBA"},
    {"Game Boy Color", "ROMs/GBC"},
    {"Game Boy", "ROMs/GameBoy"},
    {"Nintendo DS", "ROMs/NDS"},
    {"Nintendo 3DS", "ROMs/3DS"},
    {"Nintendo GameCube", "ROMs/GameCube"},
    {"Nintendo Wii", "ROMs/Wii"},
    {"Nintendo Wii-U", "ROMs/WiiU"},
    {"Nintendo Wii U", "ROMs/WiiU"},
    {"Wii U", "ROMs/WiiU"},
    {"WiiU", "ROMs/WiiU"},
    {"Nintendo Switch", "ROMs/Switch"},
    {"Windows", "Jogos/PC"},
    {"PC", "Jogos/PC"},
    {"PC Windows", "Jogos/PC"},
    {"Linux", "Jogos/Linux"},
    {"Android", "Jogos/Android"},
    {"Mac", "Jogos/Mac"},
    {"macOS", "Jogos/Mac"},
    {"PlayStation 1", "ROMs/PSX"},
    {"PlayStation 2", "ROMs/PS2"},
    {"PlayStation 3", "ROMs/PS3"},
    {"PSP", "ROMs/PSP"},
    {"PSP / PS Vita", "ROMs/PSP"},
    {"PS Vita", "ROMs/PSVITA"},
    {"PlayStation Vita", "ROMs/PSVITA"},
    {"PSVita", "ROMs/PSVITA"},
    {"Vita", "ROMs/PSVITA"},
    {"Xbox", "ROMs/XBOX"},
    {"Xbox Clássico", "ROMs/XBOX"},
    {"Xbox Classico", "ROMs/XBOX"},
    {"Xbox Classic", "ROMs/XBOX"},
    {"Xbox Original", "ROMs/XBOX"},
    {"Xbox 360", "ROMs/X360"},
    {"Xbox360", "ROMs/X360"},
    {"XBOX 360", "ROMs/X360"},
    {"SEGA Megadrive", "ROMs/Genesis"},
    {"SEGA Genesis", "ROMs/Genesis"},
    {"Mega Drive", "ROMs/Genesis"},
    {"Sega Dreamcast", "ROMs/Dreamcast"},
    {"Super Nintendo (SNES)", "ROMs/SNES"},
    {"GameBoy Advance", "ROMs/GBA"},
    {"Game Boy Advance (GBA)", "ROMs/GBA"},
    {"GameCube", "ROMs/GameCube"},
    {"Wii", "ROMs/Wii"},
    {"3DS", "ROMs/3DS"},
    {"NDS", "ROMs/NDS"},
    {"NES", "ROMs/NES"},
    {"SNES", "ROMs/SNES"},
    {"N64", "ROMs/N64"},
}};

}  // namespace

// Both passes compare bytes, so "super nintendo" and "Super Nintendo " match no row and give "".
// "Nintendinho" is found in the first pass and gives "ROMs/NES".
std::string NormalizeWishlistConsole(std::string_view console) {
  for (const auto& [name, key] : kConsoleMap) {
    if (name == console) return std::string(key);
  }
  // Lets a value that is already a key pass through: "ROMs/SNES" is no row's name, so the first
  // pass misses it and this one returns it. Several rows share a key, but whichever matches first
  // gives the same text.
  for (const auto& [name, key] : kConsoleMap) {
    if (key == console) return std::string(key);
  }
  return "";
}

bool CatalogSourcesOff() {
  const char* value = std::getenv("QUORLIN_CATALOG_SOURCES");
  // An unset variable must be caught before the trim, because a string view cannot be built from a
  // null pointer.
  if (value == nullptr) return false;
  // " OFF " becomes "off" here, so the comparisons below need only the lowercase forms. An empty
  // value matches none of them and leaves the switch on.
  const std::string v = LowerAscii(TrimAscii(value));
  return v == "off" || v == "0" || v == "false";
}

bool CatalogBuilt() { return false; }

}  // namespace moxel::sources
