// "minhas-fontes.json": the own-source listings kept between runs. One member per link (named by
// the link exactly as the user's list writes it) with "at" (RFC 3339, nanoseconds and zone
// offset) and "arquivos" (null for a link of no listable kind; files as {"u", "n", "c", "s"},
// "c" left out when empty and "s" when 0).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sources/listar.h"

namespace moxel::sources {

struct CachedListing {
  std::chrono::system_clock::time_point at;
  Arquivos arquivos;
};

using CacheEntries = std::map<std::string, CachedListing>;

std::string EncodeCacheFile(const CacheEntries& entries);
// Fails on text that is not such a document (keys match in any case; unknown keys are ignored).
Result<CacheEntries> DecodeCacheFile(std::string_view text);

}  // namespace moxel::sources
