// What the client reads of a server's reply before its body: the status and fields of the header
// block, which libcurl hands over one line at a time, and the address a redirect's Location names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client.h"

namespace moxel::http {

// 301, 302, 303, 307 and 308: the answers whose Location the client may follow.
bool IsFollowedStatus(int status);

// The header block of one reply as it arrives.
struct ReplyHead {
  int status = 0;                      // of the last status line; 0 when it held no 3-digit code
  std::vector<Headers::Entry> fields;  // of the last block, names and values trimmed

  // One line as libcurl hands it over, line end included. A status line starts a new block: an
  // interim 1xx answer or a proxy's CONNECT reply may come before the real one. A line starting
  // with a blank continues the previous value (obsolete folding); a line without ":" is skipped.
  // True for the empty line that ends a block.
  bool ReadLine(std::string_view line);

  // The first field of that name, ignoring ASCII case.
  std::optional<std::string> Field(std::string_view name) const;

  // A followed status that names where to go.
  bool IsRedirect() const { return IsFollowedStatus(status) && Field("Location").has_value(); }
};

// One address of a request chain, normalised by libcurl's parser.
struct HopTarget {
  std::string url;     // what is requested and reported
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without brackets
};

// An absolute address as the client requests it. Any scheme parses; CheckScheme refuses the
// ones the client does not speak.
Result<HopTarget> ParseHopTarget(const std::string& url);

// A Location value taken relative to the address that sent it.
Result<HopTarget> ResolveLocation(const std::string& base, const std::string& location);

// Only http and https are requested, first address or redirect alike.
Status CheckScheme(const HopTarget& target);

}  // namespace moxel::http
