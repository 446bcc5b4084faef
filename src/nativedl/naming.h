// Choosing and reserving the data file's name. Private to nativedl.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::nativedl {

// Trims, keeps the last path element, and replaces characters that are awkward in file names
// ("*/:<>?\| and the double quote) by "_"; "", ".", ".." give "".
std::string SafeName(std::string_view name);

// The "filename*" (RFC 5987, UTF-8) or "filename" parameter of a Content-Disposition value.
std::string DispositionFilename(std::string_view header);

// The wanted name ("out"), else the Content-Disposition name, else the last non-empty element of
// the fetched address's path, else "download"; passed through the shared sanitizer as well.
std::string PickName(std::string_view out, std::string_view content_disposition,
                     std::string_view final_url);

// Creates a new, empty data file for `name` in `folder` and returns its path: the name itself, or
// "<stem>.N<ext>" for the first N whose file does not exist and whose ".moxel" does not exist.
// The stem is cut on a UTF-8 boundary so that the name with ".N" and ".moxel" fits in 255 bytes.
// Creation is exclusive and serialised process-wide, so two jobs never share one file.
Result<std::string> ReserveFile(const std::string& folder, const std::string& name);

}  // namespace moxel::nativedl
