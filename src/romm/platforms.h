// Which folder of a RomM library holds each category's games.
#pragma once

#include <optional>
#include <string_view>

namespace moxel::romm {

// The platform folder of a category ("ROMs/SNES" → "snes"); exact, case-sensitive. nullopt for a
// category RomM has no platform for ("Emuladores", "ROMs/snes").
std::optional<std::string_view> SlugFor(std::string_view category);

}  // namespace moxel::romm
