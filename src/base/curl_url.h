// libcurl's URL parser handle, shared by the URL helpers and the HTTP client.
// Include only from .cpp files: it pulls in <curl/curl.h>.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace moxel {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; "" when absent (libcurl reports absence with a
// part-specific code, which is not an error here).
inline std::string GetUrlPart(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace moxel
