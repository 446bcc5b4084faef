// Streaming a file as an HTTP reply: byte ranges, conditional requests and HEAD, never holding
// the file in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"

namespace moxel::api {

// Writes the content of the open regular file `fd` (read with pread, from offset 0; not closed
// here) as the reply to `r`. `name` types it when `type` is empty: MediaTypeByName, else the
// image signature of its first bytes, else application/octet-stream. `mtime` (seconds count)
// gives Last-Modified and answers If-Modified-Since (304), If-Unmodified-Since (412) and
// If-Range; a Range header gets 206 with one range or multipart/byteranges with several, and
// 416 "bytes */size" when none can be served. HEAD gets the headers only. Headers the caller set
// before (Content-Disposition, Cache-Control...) stay.
void ServeContent(const Request& r, ResponseWriter& w, int fd, std::string_view name,
                  std::chrono::system_clock::time_point mtime, std::string_view type = "");

// ServeContent of an image whose bytes came from outside (box art): the browser may neither
// sniff it into another type nor run it as a document of this site.
void ServeArt(const Request& r, ResponseWriter& w, int fd, std::string_view name);

// The open file's modification time; the epoch when it cannot be read.
std::chrono::system_clock::time_point FileModTime(int fd);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// The three date forms HTTP/1.1 accepts; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace moxel::api
