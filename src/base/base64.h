// Base64 (RFC 4648) in the two alphabets the program meets: the standard one with padding, as
// .torrent files travel to engines and pages embed addresses, and the URL-safe one without
// padding, as MEGA keys and share ids are written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

// Standard alphabet with "=" padding, on one line.
std::string EncodeBase64(std::string_view bytes);

// Reads the standard alphabet with padding. Line breaks ("\r", "\n") are skipped, as wrapped
// text carries them; anything else outside the alphabet, a missing or misplaced "=", or
// non-zero bits left over in the last group fails.
Result<std::string> DecodeBase64(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string EncodeBase64Url(std::string_view bytes);

}  // namespace moxel
