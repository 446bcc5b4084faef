// What the engine reads from a server's answer before it trusts the body: decimal header values,
// the Content-Range of a ranged reply and the next address of a redirect. Private to nativedl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::nativedl {

// A decimal with surrounding blanks and an optional minus; nothing when it does not read whole or
// does not fit.
std::optional<int64_t> ParseInt(std::string_view text);

// "bytes first-last/total", total possibly "*" (then -1).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};

// Nothing unless 0 <= first <= last and the total reads (or is "*").
std::optional<ContentRange> ParseContentRange(std::string_view text);

// The absolute address of `location` as seen from `base`, with its scheme and host.
struct Hop {
  std::string url;
  std::string scheme;
  std::string host;  // lower-cased, without brackets
};

// An empty location gives `base` itself.
Result<Hop> ResolveHop(const std::string& base, const std::string& location);

}  // namespace moxel::nativedl
