// The "type; name=value; ..." grammar shared by Content-Type and Content-Disposition fields.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace moxel::http {

struct MediaType {
  // The text before the first ";", trimmed and lower-cased ("text/html", "attachment").
  std::string type;
  // Parameter names lower-cased; values unquoted. An extended parameter
  // (`name*=charset'language'%XX…`, RFC 2231/5987) is stored percent-decoded under "name*";
  // the charset is not converted. When a name repeats, the first value holds.
  std::map<std::string, std::string, std::less<>> params;
  // Something after the type does not follow the grammar (a parameter without "=", an empty or
  // non-token name or bare value, an unclosed quote, text after a closing quote). What could be
  // read is still in `params`; strict readers refuse the field on this.
  bool malformed = false;

  // The value of a parameter, "" when absent.
  std::string Param(std::string_view name) const;
};

// Reads a Content-Type or Content-Disposition value. Never fails: lenient callers take what was
// read, strict ones check `malformed`.
MediaType ParseMediaType(std::string_view value);

}  // namespace moxel::http
