/*
 * Swaps the last extension for ".png" and places the name under the game's own folder.
 */
#include "assets/boxart_path.h"

namespace moxel::assets {

std::filesystem::path BoxartFileFor(const std::filesystem::path& game) {
  std::filesystem::path stem = game.filename().stem();
  stem += ".png";
  return game.parent_path() / ".media" / "Boxart" / stem;
}

}  // namespace moxel::assets
