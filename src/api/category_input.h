// Category keys that arrive over HTTP ("category_override", "unknown_as"). They later become
// folders joined under the library root, so a key that could climb out of it, or name a folder
// no other system could write, is refused where it enters.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/user_texts.h"

namespace moxel::api {

inline constexpr std::string_view kInvalidCategory = texts::kCategoriaInvalida;

// Empty passes (no override). Otherwise fails with kInvalidCategory on a leading "/", any
// backslash, NUL or other control character, and on any "/"-separated segment that is empty, "."
// or "..". "ROMs/SNES" and "Redes Sociais/YouTube" pass.
Status CheckCategoryInput(std::string_view category);

}  // namespace moxel::api
