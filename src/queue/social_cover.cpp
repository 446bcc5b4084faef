/*
 * Fetches the cover a social post points to and keeps it as a download's box art. The body goes
 * through SniffImage and then CoverExtension, so the bytes decide the file type and the server's
 * Content-Type has no say. A cover has to pass a chain of early returns: request, status, size,
 * image type, cache folder and file write. The file is on disk before its database row is added,
 * and the event goes out last, so a listener that reacts to it finds both.
 */
#include "queue/social_cover.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>

#include "base/files.h"
#include "base/http/client.h"
#include "base/log.h"
#include "queue/manager.h"

namespace moxel::queue {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSniffBytes = 512;
constexpr int64_t kMaxCoverBytes = int64_t{5} << 20;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/146.0.0.0 Safari/537.36";

// One row of the standard's image type table: a byte pattern under a mask.
struct ImagePattern {
  // Pattern and mask must have the same length: Matches walks both with one index and checks the
  // head against the pattern's size only.
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps zero bytes inside the literals; read as plain C strings, the icon patterns
// would be empty. Zero mask bytes skip the four size bytes of a RIFF file: 0x10 & 0x00 gives 0x00,
// which equals the pattern.
constexpr std::array<ImagePattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
}};

bool Matches(std::string_view head, const ImagePattern& p) {
  if (head.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    // Both sides go through unsigned char: where char is signed, 0x89 would otherwise be negative
    // on one side and 137 on the other.
    const auto byte = static_cast<unsigned char>(head[i]);
    const auto mask = static_cast<unsigned char>(p.mask[i]);
    if ((byte & mask) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view SniffImage(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kSniffBytes);
  for (const ImagePattern& p : kImagePatterns) {
    if (Matches(head, p)) return p.type;
  }
  return "";
}

std::string_view CoverExtension(std::string_view type) {
  if (type.starts_with("image/jpeg")) return ".jpg";
  if (type.starts_with("image/png")) return ".png";
  if (type.starts_with("image/webp")) return ".webp";
  if (type.starts_with("image/gif")) return ".gif";
  // BMP and icon types end here too, and guardarCapa takes the empty string as a refusal.
  return "";
}

void Manager::guardarCapa(int64_t id, const std::string& url, const std::string& site) {
  const Context ctx = Context::WithTimeout(ctx_, deps_.timing.cover);
  // The address comes from a post: the guard keeps it (and every redirect) off the program's own
  // API and the local network. One byte over the limit tells an oversized cover from a full one.
  const http::Client client = deps_.guard.SafeHTTPClient(deps_.timing.cover);
  http::Request request;
  request.url = url;
  request.headers.Set("User-Agent", kUserAgent);
  request.max_body = kMaxCoverBytes + 1;
  request.overflow = http::Overflow::kKeepFirst;
  auto response = client.Do(ctx, std::move(request));
  if (!response) {
    MOXEL_LOG("capa do download {}: {}", id, response.error().Text());
    return;
  }
  if (response->status != 200) return;
  const std::string& body = response->body;
  // A body of 5,242,880 bytes passes; one of 5,242,881 is refused.
  if (body.empty() || response->truncated || static_cast<int64_t>(body.size()) > kMaxCoverBytes) {
    return;
  }
  const std::string_view ext = CoverExtension(SniffImage(body));
  if (ext.empty()) return;

  if (config_.CacheDir.empty()) return;
  const fs::path folder = fs::path(config_.CacheDir) / "capas-social";
  if (!MakeDirs(folder, 0755)) return;
  // Download 7 with a PNG cover gives 7.png.
  const fs::path file = folder / fmt::format("{}{}", id, ext);
  if (!WriteFileAtomic(file, body, AtomicWriteOptions{.mode = 0644})) return;

  if (auto st = db_.AddRomAsset(db::RomAsset{.DownloadID = id,
                                             .AssetType = "boxart",
                                             .Source = site,
                                             .Path = file.string(),
                                             .MatchScore = std::nullopt});
      !st) {
    MOXEL_LOG("capa do download {}: {}", id, st.error().Text());
    return;
  }
  Emit(Event{.type = "asset_ready", .download_id = id, .data = Json{{"asset_type", "boxart"}}});
}

}  // namespace moxel::queue
