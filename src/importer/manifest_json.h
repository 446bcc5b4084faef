// The one JSON writer of manifests, for the stored record and for the folder digest's text, so
// both are byte-for-byte what other readers of the database (and older rows) expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "importer/manifest.h"

namespace moxel::importer {

// `text` as a JSON string in double quotes: `"` and `\` backslashed; \n \r \t by name; other
// bytes below 0x20 as \u00xx; "<", ">", "&" as \u003c \u003e \u0026; U+2028 and U+2029 escaped;
// each byte that is not valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

// The compact array of {"path","sha256","size"} objects, or "null" for an empty list: the text
// whose SHA-256 is a folder's digest.
std::string EntriesJSON(const std::vector<ManifestFile>& entries);

// Compact JSON with the keys "kind", "sha256", "files", "total_bytes" and, when there are
// entries, "entries", in that order.
std::string ManifestJSON(const Manifest& manifest);

}  // namespace moxel::importer
