// Pieces the file-host resolvers share; private to src/resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "resolver/filehosts.h"
#include "resolver/webdir.h"

namespace moxel::resolver {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 "
    "Safari/537.36";

// A folder walk in progress: the listing, and whether the item cap ended it.
struct FileHosts::Walk {
  WebDir dir;
  bool stop = false;
};

// The path elements of a link between its outer slashes, percent-decoded; nothing when the link
// does not parse.
std::optional<std::vector<std::string>> LinkPathElements(std::string_view link);

// A text member of an object, "" when missing or not text (lenient key match).
std::string JsonText(const Json& obj, std::string_view name);
// A member that is an object, or nullptr.
const Json* JsonObject(const Json& obj, std::string_view name);
// The members of an array member; empty when missing or not an array.
const Json& JsonArray(const Json& obj, std::string_view name);

// The error a walk hands back for the whole listing: the context's own when it ended (kind
// kept, the listing so far as payload), else nullopt.
std::optional<Error> EndedWalk(const Context& ctx, const WebDir& dir);

}  // namespace moxel::resolver
