// File names for the items of a social-media post, built from the extractor's title and id.
#pragma once

#include <string>
#include <string_view>

namespace moxel::social {

// "<title> [<id>].<ext>", or "<title> (<position>).<ext>" for an item without id inside a
// multi-item post (position > 0). The title is cleaned and cut to 80 code points; an empty one
// gives "video". The extension comes from the extractor, so anything but 1 to 10 ASCII letters
// or digits is replaced by "mp4": it must never carry a path separator or dots into the name.
std::string nomeArquivo(std::string_view titulo, std::string_view id, int posicao,
                        std::string_view ext);

// Makes a text safe as part of a file name: the characters that file systems or shells treat
// specially become spaces, other control characters go, white space collapses to single
// spaces, and spaces and dots are trimmed at both ends.
std::string limparNome(std::string_view texto);

}  // namespace moxel::social
