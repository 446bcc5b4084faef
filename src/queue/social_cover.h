// The cover picture of a social post, kept as the download's box art.
#pragma once

#include <string_view>

namespace moxel::queue {

// The image type of the bytes by the image patterns of the WHATWG MIME Sniffing standard, read
// from the first 512 bytes: "image/x-icon", "image/bmp", "image/gif", "image/webp", "image/png"
// or "image/jpeg"; "" for anything else.
std::string_view SniffImage(std::string_view bytes);

// The cover file's extension for a sniffed type (".jpg", ".png", ".webp", ".gif"); "" for a
// type no cover is kept in.
std::string_view CoverExtension(std::string_view type);

}  // namespace moxel::queue
