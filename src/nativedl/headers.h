// The "header" option as the engine reads it, and its canonical header names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moxel::nativedl {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "content-type" → "Content-Type": first letter and each letter after '-' upper, the rest lower.
std::string CanonicalHeaderName(std::string_view name);

// Applies the option's lines to `headers` (names in canonical case, one entry per name): each
// line is cut at its first ':', name and value trimmed; a line without ':' or with an empty name
// is ignored; a later line replaces an earlier value. The text also comes from the session file
// and ChangeOption, and libcurl sends lines verbatim, so a name that is not an RFC 7230 token or a
// value holding CR, LF or NUL is dropped, and "Range" and "Host" lines are ignored: the engine's
// own Range must win and the Host follows the hop.
void ApplyHeaderOption(std::string_view option, HeaderList& headers);

// Cookie, Cookie2, Authorization, Proxy-Authorization and WWW-Authenticate.
bool IsCredentialHeader(std::string_view canonical_name);

}  // namespace moxel::nativedl
