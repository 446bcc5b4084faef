/*
 * Turns a resolved link into the option map for one engine job. Directory and cookie are settled
 * first for every kind; the torrent branch then returns early, and the remaining kinds gain a file
 * name, key and stream options. The cookie step relies on the URL check for scheme and host, and
 * on the header formatter to reject unsafe values.
 */
#include "queue/options.h"

#include <cctype>
#include <string>

#include "base/filename.h"
#include "base/text.h"
#include "base/url.h"

namespace moxel::queue {
namespace {

bool IsMagnet(std::string_view link) {
  constexpr std::string_view kPrefix = "magnet:";
  return link.size() >= kPrefix.size() && LowerAscii(link.substr(0, kPrefix.size())) == kPrefix;
}

}  // namespace

std::string HeaderLines(const std::map<std::string, std::string>& headers) {
  return aria2::FormatHeaderOption(headers);
}

bool ArchiveCookieAllowed(std::string_view direct_url, std::string_view archive_host) {
  // An empty name would equal an empty host below, so it is refused before any comparison.
  if (archive_host.empty()) return false;
  auto url = ParseUrl(direct_url);
  if (!url || url->scheme != "https") return false;
  std::string host = LowerAscii(url->host);
  // "archive.org." names the same host as "archive.org".
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string want = LowerAscii(archive_host);
  if (host == want) return true;
  // The character before the suffix must be a dot. For "ia800.us.archive.org" (20 characters
  // against 11) index 8 is '.', so it passes; for "notarchive.org" index 2 is 't', so it fails.
  // The size test keeps that index in range.
  return host.size() > want.size() + 1 && host.ends_with(want) &&
         host[host.size() - want.size() - 1] == '.';
}

aria2::OptionMap BuildOptions(const resolver::Spec& spec, std::string_view temp_dir,
                              std::string_view archive_cookie) {
  aria2::OptionMap options;
  options[std::string(aria2::kOptDir)] = std::string(temp_dir);

  if (!archive_cookie.empty() && ArchiveCookieAllowed(spec.DirectURL)) {
    // HeaderLines drops a value with CR or LF, so a poisoned setting sends no header at all.
    std::string line = HeaderLines({{"Cookie", std::string(archive_cookie)}});
    if (!line.empty()) options[std::string(aria2::kOptHeader)] = std::move(line);
  }

  if (spec.Kind == resolver::kKindTorrent) {
    options[std::string(aria2::kOptBtSaveMetadata)] = "true";
    options[std::string(aria2::kOptFollowTorrent)] = "false";
    if (IsMagnet(spec.DirectURL)) {
      options[std::string(aria2::kOptBtMetadataOnly)] = "true";
      options[std::string(aria2::kOptPauseMetadata)] = "false";
    }
    // Returning here keeps the name hint and Mega key out of torrent jobs, while a cookie set
    // above stays.
    return options;
  }

  // Hints come from listings, Drive names and extractor titles; aria2c would take "../x" as a
  // path.
  if (std::string out = SafeBase(spec.FilenameHint); !out.empty()) {
    options[std::string(aria2::kOptOut)] = std::move(out);
  }
  if (!spec.MegaKey.empty()) options[std::string(aria2::kOptMegaKey)] = spec.MegaKey;
  if (spec.Kind == resolver::kKindSocial) {
    options[std::string(aria2::kOptMidia)] = "1";
    options[std::string(aria2::kOptHeader)] = HeaderLines(spec.Headers);
    if (!spec.AudioURL.empty()) {
      options[std::string(aria2::kOptAudio)] = spec.AudioURL;
      options[std::string(aria2::kOptAudioHeader)] = HeaderLines(spec.AudioHeaders);
    }
  }
  return options;
}

}  // namespace moxel::queue
