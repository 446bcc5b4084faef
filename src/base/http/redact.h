// The one way an address enters an error text or a log line.
#pragma once

#include <string>
#include <string_view>

namespace moxel::http {

// Drops the user name, the password and the fragment, and replaces a query by "?[redacted]":
// API keys and signed tokens travel in queries, credentials in the user part. A text that does
// not parse as a link is cut the same way, erring towards removing too much.
std::string RedactURL(std::string_view url);

}  // namespace moxel::http
