/*
 * Resolves media types in two independent ways: by file extension and by the first bytes of the
 * content. A name is lower-cased to its extension and looked up in a built-in table, and only a
 * miss there falls through to the system's table, so the built-in answer wins when both know an
 * extension. Both tables are built on first use and stay for the life of the process.
 */
#include "api/media_types.h"

#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "base/text.h"

namespace moxel::api {

std::optional<std::string> SystemMediaType(std::string_view lower_extension) {
  // Initialised by the first caller, with other threads waiting until it is done. The map is never
  // freed, so lookups still work during static destruction. If the file cannot be opened the map
  // stays empty and lookups find nothing.
  static const auto* types = [] {
    auto* map = new std::unordered_map<std::string, std::string>();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      // A line is a type followed by its extensions: "text/html html htm" adds ".html" and ".htm".
      // emplace keeps the first type seen for an extension.
      if (!(fields >> type)) continue;
      while (fields >> ext) map->emplace("." + LowerAscii(ext), type);
    }
    return map;
  }();
  if (auto it = types->find(std::string(lower_extension)); it != types->end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> MediaTypeByName(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kPlayable = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},       {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"}, {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},       {".opus", "audio/ogg"},      {".ogg", "audio/ogg"},
      {".aac", "audio/aac"},        {".flac", "audio/flac"},     {".wav", "audio/wav"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},     {".png", "image/png"},
      {".webp", "image/webp"},      {".gif", "image/gif"},       {".heic", "image/heic"},
      {".avif", "image/avif"},
  };
  const std::string ext = LowerExtension(name);
  if (ext.empty()) return std::nullopt;
  if (auto it = kPlayable.find(ext); it != kPlayable.end()) return it->second;
  return SystemMediaType(ext);
}

std::string MediaTypeFor(std::string_view name) {
  return MediaTypeByName(name).value_or("application/octet-stream");
}

std::optional<std::string> ImageTypeOf(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  // RIFF also wraps other formats, WAV among them, so the form name at bytes 8 to 11 decides.
  // Bytes 4 to 7 hold a size and are skipped.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return std::nullopt;
}

bool MidiaVisivel(std::string_view type) {
  return type.starts_with("video/") || type.starts_with("audio/") ||
         (type.starts_with("image/") && type != "image/svg+xml");
}

}  // namespace moxel::api
