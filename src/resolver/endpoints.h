// Where the file hosts and the Internet Archive are reached, and the limits of folder walks. The
// shipped program uses the defaults; tests point every base at a loopback fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "resolver/hosts.h"

namespace moxel::resolver {

struct ServiceEndpoints {
  // Item metadata and file downloads; `archive_domain` names the service in messages.
  std::string archive_base = "https://" + std::string(kArchiveDomain);
  std::string archive_domain = std::string(kArchiveDomain);
  // The API base, "/api" included.
  std::string pixeldrain_api = "https://" + std::string(kPixeldrainDomain) + "/api";
  std::string pixeldrain_domain = std::string(kPixeldrainDomain);
  // Scheme and host the direct download address is built on.
  std::string dropbox_download = "https://www." + std::string(kDropboxDomain);
  std::string dropbox_domain = std::string(kDropboxDomain);
  // The site base (API calls and file pages); the domain also names the download hosts
  // ("download<digits>.<domain>").
  std::string mediafire_site = "https://www." + std::string(kMediafireDomain);
  std::string mediafire_domain = std::string(kMediafireDomain);
  // The anonymous-token endpoint's base, the shares API base ("/_api/v2.0" included), the
  // short-link domain of shared folders, and the public client id the token is asked for with.
  std::string onedrive_token = "https://" + std::string(kOnedriveTokenHost);
  std::string onedrive_api = "https://" + std::string(kOnedriveApiHost) + "/_api/v2.0";
  std::string onedrive_short = std::string(kOnedriveShortDomain);
  std::string onedrive_app_id = "8f3d2b71-6c4e-4a95-b0d7-2e19c5a4f860";
};

// The bounds of every folder walk. The shipped values are these; tests shrink them.
struct WalkLimits {
  size_t items = 20000;
  // Levels below the listed folder a host walk descends.
  int host_depth = 8;
  // Pages (OneDrive) or chunks (MediaFire) read per folder.
  int host_pages = 100;
  // Pages one web directory listing fetches, the first included.
  int web_pages = 500;
  int web_depth = 8;
  std::chrono::minutes token_lifetime{30};
};

}  // namespace moxel::resolver
