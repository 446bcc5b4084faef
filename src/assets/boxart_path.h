// Where a library file's box art lives.
#pragma once

#include <filesystem>

namespace moxel::assets {

// "<folder>/.media/Boxart/<name without its last extension>.png" for the game file
// "<folder>/<name>": «SNES/Some Game (USA).sfc» → «SNES/.media/Boxart/Some Game (USA).png»,
// «Game.sfc.zip» → «Game.sfc.png». Pure; creates nothing.
std::filesystem::path BoxartFileFor(const std::filesystem::path& game);

}  // namespace moxel::assets
