// Console names as users type them in the wishlist, turned into category keys, and the switch of
// the built-in source catalogue.
#pragma once

#include <string>
#include <string_view>

namespace moxel::sources {

// The category key of a wishlist console name («Super Nintendo» → "ROMs/SNES"), matched exactly
// (letter case and blanks included). A name that already is one of the table's keys comes back
// unchanged; anything else gives "", meaning that no source can be searched for it.
std::string NormalizeWishlistConsole(std::string_view console);

// QUORLIN_CATALOG_SOURCES, read at each call: true for "off", "0" or "false" (trimmed, any case).
bool CatalogSourcesOff();

// Whether a built-in catalogue of sources is present: never, in this program.
bool CatalogBuilt();

}  // namespace moxel::sources
