// The user's own list of download sources, "fontes.json" in the configuration folder, and the
// wiring that hands it to the own-source searcher.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sources/minhas_fontes.h"

namespace moxel::config {
struct Config;
}

namespace moxel::api {

struct Handlers;

// One source of the list: its display name and its link ("http", "https" or "smb").
struct Fonte {
  std::string Nome;
  std::string URL;
};

// "<ConfigDir>/fontes.json".
std::filesystem::path FontesPath(const config::Config& cfg);

// The stored list, in the user's order: a missing file is an empty list; keys match in any case;
// entries whose trimmed link is empty are skipped; an entry without a name gets its link's host
// (the link itself when it has none); names and links are otherwise kept as stored. A file that
// cannot be read or does not parse is an error.
Result<std::vector<Fonte>> ReadFontes(const std::filesystem::path& path);
// The same rules over the file's text.
Result<std::vector<Fonte>> ParseFontes(std::string_view text);

// Installs the process-wide own-source searcher over the list (read afresh on every search; a
// read error gives an empty list), with its cache in "<CacheDir>/minhas-fontes.json" (none when
// the configuration has no cache folder) and the handlers' listers, then starts warming its
// cache with `app_ctx`. sources::CloseMinhasFontes undoes it.
void LigarMinhasFontes(const Handlers& handlers, const Context& app_ctx,
                       sources::MinhasFontesOptions options = {});

}  // namespace moxel::api
