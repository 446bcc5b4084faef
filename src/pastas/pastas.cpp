/*
 * Reduces a free-form language choice to "pt" or "en" and uses that to translate the first element
 * of a folder path. Folder names are Portuguese to begin with, so "pt" needs no lookup.
 */
#include "pastas/pastas.h"

#include <array>
#include <utility>

#include "base/unicode.h"

namespace moxel::pastas {
namespace {

using std::string_view_literals::operator""sv;

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNomesIngles = {{
    {"Filmes"sv, "Movies"sv},
    {"Séries"sv, "TV Shows"sv},
    {"Documentários"sv, "Documentaries"sv},
    {"Livros"sv, "Books"sv},
    {"PDFs"sv, "PDFs"sv},
    {"Documentos"sv, "Documents"sv},
    {"Músicas"sv, "Music"sv},
    {"Emuladores"sv, "Emulators"sv},
    {"Apps"sv, "Apps"sv},
    {"Jogos"sv, "Games"sv},
    {"Comprimidos"sv, "Archives"sv},
    {"Outros"sv, "Other"sv},
    {"Redes Sociais"sv, "Social Media"sv},
}};

}  // namespace

std::string Idioma(std::string_view text) {
  std::string lower = ToLower(TrimSpace(text));
  if (lower.empty() || lower.starts_with("pt")) return "pt";
  return "en";
}

std::string Nome(std::string_view folder, std::string_view language) {
  if (language != "en" || folder.empty()) return std::string(folder);
  size_t slash = folder.find('/');
  std::string_view first = folder.substr(0, slash);
  // The remainder keeps its slash: "Jogos/PC" splits into "Jogos" and "/PC" and joins again as
  // "Games/PC".
  std::string_view rest = slash == std::string_view::npos ? "" : folder.substr(slash);
  for (const auto& [pt, en] : kNomesIngles) {
    // The match is exact and case-sensitive; a name without an entry comes back unchanged below.
    if (pt == first) return std::string(en) + std::string(rest);
  }
  return std::string(folder);
}

}  // namespace moxel::pastas
