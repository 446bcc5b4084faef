// The record every link resolver returns, and the source kinds a link can be of.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::resolver {

// Source kinds. Download rows store these texts, so they never change.
inline constexpr std::string_view kKindMagnet = "magnet";
inline constexpr std::string_view kKindSmb = "smb";
inline constexpr std::string_view kKindTorrent = "torrent";
inline constexpr std::string_view kKindArchiveDetails = "archive_details";
inline constexpr std::string_view kKindGDrive = "gdrive";
inline constexpr std::string_view kKindSocial = "social";
inline constexpr std::string_view kKindMega = "mega";
inline constexpr std::string_view kKindGofile = "gofile";
inline constexpr std::string_view kKindDropbox = "dropbox";
inline constexpr std::string_view kKindPixeldrain = "pixeldrain";
inline constexpr std::string_view kKindMediafire = "mediafire";
inline constexpr std::string_view kKindOnedrive = "onedrive";
inline constexpr std::string_view kKindHttp = "http";

inline constexpr std::array<std::string_view, 13> kSourceKinds = {
    kKindMagnet,    kKindSmb,      kKindTorrent, kKindArchiveDetails, kKindGDrive,
    kKindSocial,    kKindMega,     kKindGofile,  kKindDropbox,        kKindPixeldrain,
    kKindMediafire, kKindOnedrive, kKindHttp,
};

// One link resolved into what the download engine fetches. Built by the resolvers and handed
// to the caller; nothing here keeps it.
struct Spec {
  // The kind of the job, which is not always the link's source kind: an Internet Archive item
  // resolves to "http", a magnet or .torrent link to "torrent".
  std::string Kind;
  // What the engine downloads; for "torrent" and "smb" the link itself.
  std::string DirectURL;
  // The link as the caller passed it; for an extra item of a social post, the post link with
  // that item's fragment.
  std::string OriginalURL;
  // Request headers the download needs (social items only). They may carry the extractor's
  // cookies: never logged, never put into an error text.
  std::map<std::string, std::string> Headers;
  // Suggested file name, "" when none is known.
  std::string FilenameHint;
  std::string Title;
  // A MEGA file's 32 key bytes in unpadded URL-safe Base64 (43 characters).
  std::string MegaKey;
  // A separate audio stream for a video without sound, with its own headers (same rule as
  // Headers).
  std::string AudioURL;
  std::map<std::string, std::string> AudioHeaders;
  // Further items of the same social post, each complete.
  std::vector<Spec> Extras;
  // The item's thumbnail address.
  std::string Capa;
};

}  // namespace moxel::resolver
