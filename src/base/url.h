// Links taken apart with libcurl's URL parser, and strict percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moxel {

// The parts of an absolute link, as written (not percent-decoded); absent parts are "".
struct Url {
  std::string scheme;  // lower-cased
  std::string user;
  std::string password;
  std::string host;      // an IPv6 literal without its brackets (and without its zone)
  std::string zone;      // the zone of an IPv6 literal ("eth0" in "[fe80::1%25eth0]")
  std::string port;      // digits as written; "" when the link names none
  std::string path;      // "/" for a link without path
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
};

// Parses an absolute link of any scheme. A text without "scheme://" does not parse: no scheme
// is guessed. Spaces inside the link are accepted; surrounding blanks are the caller's to trim.
Result<Url> ParseUrl(std::string_view text);

// The link's host as written in a link (an IPv6 literal in brackets), with its port when it names
// one: "example.org:8080", "[::1]".
std::string HostAndPort(const Url& url);

// Decodes "%XX" escapes of one path segment. "+" stays "+". Every "%" must be followed by two
// hexadecimal digits, otherwise there is no value. The result may hold any byte, NUL too.
std::optional<std::string> PercentDecodePathSegment(std::string_view text);

// As above for a query key or value in form encoding, where "+" is a space.
std::optional<std::string> PercentDecodeFormValue(std::string_view text);

// Decodes every valid "%XX"; a "%" without two hexadecimal digits after it stays as written, as
// senders get escapes wrong often enough that losing the whole text would be worse. "+" stays.
std::string PercentDecodeLoose(std::string_view text);

// The absolute address a reference names when read relative to `base` (RFC 3986 section 5,
// dot segments removed). Only literal "." and ".." segments are removed: escaped forms such as
// "%2E%2E" stay as written. A reference that is a fragment alone keeps the base's path and query.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// One path segment escaped for an address: letters, digits and "-_.~$&+:=@" stay, every other
// byte becomes "%XX" (upper-case hexadecimal), "/" included.
std::string PathSegmentEscape(std::string_view text);

// A query key or value escaped: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX".
std::string QueryEscape(std::string_view text);

// A form body or query: pairs ordered by key bytes (pairs with equal keys keep their order),
// both sides QueryEscape'd, "key=value" joined by "&".
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace moxel
