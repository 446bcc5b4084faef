// Files every download and import under a library category ("ROMs/SNES", "Jogos/PC",
// "Redes Sociais/YouTube", ...), guesses a category from a link alone, recognises game systems
// from folder names and maps a category to the folder used on disk.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/user_texts.h"
#include "router/categories.h"

namespace moxel::router {

// Callers answer a refused category or sub-folder as a client error.
inline constexpr ErrorKind kInvalidCategory{texts::kCategoriaInvalida.data()};

struct Routing {
  std::string category;
  std::string folder_key;  // always the same text as category
};

// The category of a file from its name and the link it came from. A non-empty override is
// returned unchanged: whoever takes it from outside checks it with ValidateCategory first.
Routing Route(std::string_view name, std::string_view link, std::string_view override_category);

// The category a link is expected to have before its file name is known; "Outros" when nothing
// is recognised.
std::string Preview(std::string_view link);

// The system named by the innermost folder that names one (folders listed outermost first);
// "" when none does.
std::string SystemFromPath(std::span<const std::string> folders);

// The system a single folder name stands for, or "".
std::string SystemFromFolder(std::string_view folder);

// The folder a category is stored in: ES-DE folder names unless QUORLIN_LAYOUT turns that off.
std::string LayoutDir(std::string_view category);

// Accepts a category or sub-folder that stays under the folder it is joined to: "" (no
// override) passes; a leading "/", a ".." element, a backslash or a NUL byte is refused with
// kInvalidCategory.
Status ValidateCategory(std::string_view category);

}  // namespace moxel::router
