// Names of box-art images in the thumbnail repositories: how a title becomes a path on the
// raw-file host, how a found image's address gives back its title, and the safe names of the
// index cache files. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace moxel::assets {

// The file segment of the direct probe: a space becomes "%20", each of "#", "%", "+" and "?" its
// %XX escape; everything else, parentheses and non-ASCII letters included, stays as written.
std::string EncodeRawPath(std::string_view file_name);

// The title an image address names: the last path segment, percent-decoded (as written when
// that fails), without a trailing ".png".
std::string MatchedTitleFromRawURL(std::string_view url);

// One "_" for every character other than an ASCII letter, a digit, "-" and "_".
std::string SanitizeFilename(std::string_view name);

// The repositories store titles holding & * / : < > ? \ | and the backquote with each of those
// replaced by "_".
std::string LibretroSafe(std::string_view name);

}  // namespace moxel::assets
