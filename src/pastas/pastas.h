// Top-level library folder names in the user's chosen language.
#pragma once

#include <string>
#include <string_view>

namespace moxel::pastas {

// Normalises a language choice: "pt" (the default, also for anything starting
// with "pt") or "en" for everything else.
std::string Idioma(std::string_view text);

// The folder with its first path element translated when `language` is exactly
// "en" (callers normalise with Idioma first); deeper elements are never touched.
std::string Nome(std::string_view folder, std::string_view language);

}  // namespace moxel::pastas
