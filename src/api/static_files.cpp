#include "api/static_files.h"

#include <zlib.h>

#include <array>
#include <map>
#include <memory>
#include <unordered_map>

#include "api/media_types.h"
#include "api/router.h"
#include "base/url.h"

namespace moxel::api {

namespace {

// Compressed bytes go out in pieces of this size; nothing of the file is kept compressed.
constexpr size_t kGzipPiece = 16 * 1024;

std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AcceptsGzip(const Request& r) {
  for (const std::string& value : r.headers.Values("Accept-Encoding")) {
    if (value.find("gzip") != std::string::npos) return true;
  }
  return false;
}

// Writes `data` gzip-compressed (level 1) as it is produced.
void WriteGzip(ResponseWriter& w, std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, kGzipPiece> out{};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return;
    const size_t produced = out.size() - z.avail_out;
    if (produced > 0 && !w.Write(std::string_view(out.data(), produced))) return;
  }
}

}  // namespace

bool IsCompressible(std::string_view path) {
  const std::string_view ext = Extension(path);
  return ext == ".js" || ext == ".css" || ext == ".svg" || ext == ".txt" || ext == ".xml" ||
         ext == ".html" || ext == ".json";
}

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kOwn = {
      {".css", "text/css; charset=utf-8"},
      {".crt", "application/x-x509-ca-cert"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
  };
  const std::string ext = Lower(Extension(path));
  if (ext.empty()) return "application/octet-stream";
  if (auto it = kOwn.find(ext); it != kOwn.end()) return it->second;
  if (auto system = SystemMediaType(ext)) {
    return system->starts_with("text/") ? *system + "; charset=utf-8" : *system;
  }
  return "application/octet-stream";
}

Handler StaticFiles(std::span<const EmbeddedFile> files) {
  auto index = std::make_shared<std::unordered_map<std::string_view, const EmbeddedFile*>>();
  for (const EmbeddedFile& file : files) index->emplace(file.path, &file);
  return [index](Request& r, ResponseWriter& w) {
    const auto decoded = PercentDecodePathSegment(r.path);
    const std::string path = !decoded ? std::string() : *decoded == "/" ? "/index.html" : *decoded;
    const auto it = index->find(path);
    if (it == index->end()) {
      NotFound(w);
      return;
    }
    const EmbeddedFile& file = *it->second;
    const std::string_view data(reinterpret_cast<const char*>(file.data), file.size);
    w.SetHeader("Content-Type", ContentTypeFor(file.path));
    // The request path decides, so "/" (index.html) goes out as it is.
    if (IsCompressible(r.path) && AcceptsGzip(r)) {
      w.SetHeader("Content-Encoding", "gzip");
      w.Header().Add("Vary", "Accept-Encoding");
      w.WriteHeader(200);
      // The length is unknown until the end: chunked.
      if (!w.Flush()) return;
      if (r.method != "HEAD") WriteGzip(w, data);
      return;
    }
    w.SetHeader("Content-Length", std::to_string(data.size()));
    w.WriteHeader(200);
    (void)w.Write(data);
  };
}

}  // namespace moxel::api
