// How a listed file is judged against a wanted title. Public for the bench, which checks the
// indexed search against these rules applied file by file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sources/listar.h"

namespace moxel::sources::detail {

// The title's words for matching: the ROM-name key, lower case, accents folded, apostrophes
// removed, split at every run of non-letters and non-numbers, stop words left out.
std::vector<std::string> TokensTitulo(std::string_view text);

// The score (0 to 1) of a file name against the title's words: how much of the title the name
// holds and how much of the name is title, lowered when the name carries a number or numeral
// the title has not (a sequel). A title word counts at most as often as the name holds it.
double NotaNome(const std::vector<std::string>& query, std::string_view name);
// The same, with the file's words already made.
double NotaTokens(const std::vector<std::string>& query, const std::vector<std::string>& file);

// Whether the listed file belongs to the category: by its folder's category when it has one
// (explicit file kinds allowed), else by the routing of its name and link.
bool ArquivoDoConsole(const ArquivoFonte& file, std::string_view console);

// The category a file is judged under and whether its name and size suit that category.
struct FileCategory {
  std::string category;
  bool plausible = false;
};
FileCategory CategoryOf(const ArquivoFonte& file);

}  // namespace moxel::sources::detail
