/*
 * Turns the own-source listings into JSON text and back, with neither function touching the disk.
 * Encoding writes one member per link, and decoding walks the members and checks the type of each
 * value before using it. The first bad value fails the whole document, so a caller gets the
 * complete map or an error and never part of one. The two functions must agree on null against an
 * empty list, since those mean different things to the readers of a listing.
 */
#include "sources/cache_file.h"

#include "base/event.h"
#include "base/json.h"
#include "base/time.h"

namespace moxel::sources {

std::string EncodeCacheFile(const CacheEntries& entries) {
  Json doc = Json::object();
  for (const auto& [link, listing] : entries) {
    // Stays null when the listing has no value. An empty list becomes [] instead, so the decoder
    // can tell the two apart.
    Json files = nullptr;
    if (listing.arquivos) {
      files = Json::array();
      for (const ArquivoFonte& f : *listing.arquivos) {
        Json o{{"u", f.URL}, {"n", f.Nome}};
        if (!f.Cat.empty()) o["c"] = f.Cat;
        if (f.Size != 0) o["s"] = f.Size;
        files.push_back(std::move(o));
      }
    }
    doc[link] = Json{{"at", FormatEventTime(listing.at)}, {"arquivos", std::move(files)}};
  }
  return DumpJson(doc);
}

Result<CacheEntries> DecodeCacheFile(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("minhas-fontes.json: not an object");
  CacheEntries out;
  for (const auto& [link, entry] : doc->items()) {
    if (!entry.is_object()) return Fail("minhas-fontes.json: an entry is not an object");
    CachedListing listing;
    // A missing or null time leaves the clock's epoch, which is what a default time_point holds.
    if (const Json* at = Field(entry, "at"); at != nullptr && !at->is_null()) {
      if (!at->is_string()) return Fail("minhas-fontes.json: \"at\" is not a text");
      auto t = ParseRfc3339(at->get<std::string>());
      if (!t) return Fail(t.error());
      // Drops whatever is finer than the system clock's own tick.
      listing.at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
    }
    if (const Json* list = Field(entry, "arquivos"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return Fail("minhas-fontes.json: \"arquivos\" is not a list");
      // Set before the loop so that [] yields an empty list and not an absent one.
      listing.arquivos.emplace();
      for (const Json& f : *list) {
        if (!f.is_object()) return Fail("minhas-fontes.json: a file is not an object");
        auto u = GetStringOr(f, "u", "");
        auto n = GetStringOr(f, "n", "");
        auto c = GetStringOr(f, "c", "");
        auto s = GetIntOr(f, "s", 0);
        if (!u) return Fail(u.error());
        if (!n) return Fail(n.error());
        if (!c) return Fail(c.error());
        if (!s) return Fail(s.error());
        listing.arquivos->push_back({.URL = *u, .Nome = *n, .Cat = *c, .Size = *s});
      }
    }
    out[link] = std::move(listing);
  }
  return out;
}

}  // namespace moxel::sources
