// The metadata sidecar: "<stem>.json" beside a game file, with the facts the metadata step found.
// Other programs (the share, the user) read it; nothing in this program reads it back.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace moxel::assets {

struct GameMetadata {
  std::string title;                                   // "titulo"
  std::string orig_title;                              // "titulo_original", left out when empty
  std::string system;                                  // "plataforma", always written
  std::string category;                                // "categoria"
  std::string year;                                    // "ano", left out when empty
  std::string genre;                                   // "genero", left out when empty
  std::string developer;                               // "desenvolvedora", left out when empty
  std::string publisher;                               // "publicadora", left out when empty
  std::string description;                             // "descricao", left out when empty
  std::string region;                                  // "regiao", left out when empty
  std::vector<std::string> tags;                       // "tags", left out when empty
  std::string file_name;                               // "arquivo"
  std::string boxart_path;                             // "capa", left out when empty
  double match_score = 0;                              // "score_match"
  std::chrono::system_clock::time_point fetched_at{};  // "atualizado_em", local time, seconds
};

// The sidecar's text: keys in the order above, indented by two spaces, no final line feed, and
// "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string SidecarJson(const GameMetadata& metadata);

}  // namespace moxel::assets
