// Media types of files the API serves: by extension (its own table, then the system's), and of
// images by their first bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace moxel::api {

// The type of a ".ext" (lower case, dot included) in /etc/mime.types, read once.
std::optional<std::string> SystemMediaType(std::string_view lower_extension);

// The media type of a file name: the player formats' table by lower-cased extension, then the
// system's table, then nothing.
std::optional<std::string> MediaTypeByName(std::string_view name);

// MediaTypeByName, else "application/octet-stream".
std::string MediaTypeFor(std::string_view name);

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes begin with that
// format's signature.
std::optional<std::string> ImageTypeOf(std::string_view head);

// Whether a file of this type may be shown inside the page: video, audio, and images other than
// SVG (which can carry script).
bool MidiaVisivel(std::string_view type);

}  // namespace moxel::api
