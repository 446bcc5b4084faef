// The embedded web interface: the files under web/ built into the program, served at "/".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "api/server.h"

namespace moxel::api {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/fonts/x.woff2"
  const unsigned char* data;
  size_t size;
};

// Every file under web/ at build time, sorted by path (a generated table).
std::span<const EmbeddedFile> WebFiles();

// Whether a reply for this path is worth compressing: the extension (from the last "." after the
// last "/") is one of .js .css .svg .txt .xml .html .json, letter case as written.
bool IsCompressible(std::string_view path);

// The content type for a path's extension: the interface's own table, then /etc/mime.types,
// then application/octet-stream.
std::string ContentTypeFor(std::string_view path);

// Serves `files` (which must outlive the handler): "/" is index.html, other paths name a file.
// With "gzip" among the accepted encodings a compressible file goes out compressed at level 1,
// with "Accept-Encoding" in Vary and no Content-Length. A path that names no file gets 404
// "404 page not found".
Handler StaticFiles(std::span<const EmbeddedFile> files);

}  // namespace moxel::api
