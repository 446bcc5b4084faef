// The engine options of one job, built from its resolved link. Everything that reaches the engine
// from outside (a file-name hint, request headers, the archive sign-in cookie) passes a check
// here first: the engine writes files and sends headers exactly as told.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "aria2/engine.h"
#include "resolver/hosts.h"
#include "resolver/spec.h"

namespace moxel::queue {

// The "Name: value" lines of the "header" options: names sorted, joined by LF with none after the
// last. A pair that could split into or merge with other lines (a name that is empty or holds CR,
// LF or ':', a value holding CR or LF) is left out.
std::string HeaderLines(const std::map<std::string, std::string>& headers);

// Whether the archive sign-in cookie may go with a request for `direct_url`: only over https and
// only to `archive_host` itself or one of its subdomains. Naming the archive anywhere else in the
// link (another host's path or query, a user-info part) does not count.
bool ArchiveCookieAllowed(std::string_view direct_url,
                          std::string_view archive_host = resolver::kArchiveDomain);

// The option map of one job:
//   "dir" = `temp_dir`, always;
//   "header" = "Cookie: <archive_cookie>" when ArchiveCookieAllowed and the value is non-empty and
//   holds no CR or LF;
//   kind "torrent": "bt-save-metadata" and "follow-torrent"; for a magnet link also
//   "bt-metadata-only" and "pause-metadata";
//   any other kind: "out" (the hint reduced to a safe base name; left out when nothing is left),
//   "moxel-mega-key"; kind "social" adds "moxel-midia", "header" (the post's headers, possibly
//   empty, replacing the cookie) and, with an audio stream, "moxel-audio" and
//   "moxel-audio-header".
aria2::OptionMap BuildOptions(const resolver::Spec& spec, std::string_view temp_dir,
                              std::string_view archive_cookie);

}  // namespace moxel::queue
