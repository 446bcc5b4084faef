#include "base/http/redact.h"

#include <curl/curl.h>

#include <memory>

#include "base/curl_url.h"

namespace moxel::http {

namespace {

constexpr std::string_view kRedactedQuery = "?[redacted]";

// For texts the parser refuses. Whatever stands before the last "@" after "://" may be a
// password with unescaped delimiters in it, so it goes before "#" and "?" are looked at.
std::string RedactUnparsed(std::string_view text) {
  std::string out;
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view rest = text.substr(sep + 3);
    out.append(text.substr(0, sep + 3));
    const size_t at = rest.rfind('@');
    out.append(at == std::string_view::npos ? rest : rest.substr(at + 1));
  } else {
    out.append(text);
  }
  if (const size_t hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  if (const size_t question = out.find('?'); question != std::string::npos) {
    out.resize(question);
    out.append(kRedactedQuery);
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return RedactUnparsed(url);
  CurlUrl handle(curl_url());
  const std::string owned(url);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return RedactUnparsed(url);
  }
  // Rebuilt from the parts that are kept, so nothing the parser saw as user part can survive.
  std::string out = GetUrlPart(handle.get(), CURLUPART_SCHEME);
  out += "://";
  out += GetUrlPart(handle.get(), CURLUPART_HOST);
  if (const std::string zone = GetUrlPart(handle.get(), CURLUPART_ZONEID); !zone.empty()) {
    // The host comes back bracketed; the zone belongs inside the brackets.
    if (!out.empty() && out.back() == ']') out.pop_back();
    out += "%25";
    out += zone;
    out += ']';
  }
  if (const std::string port = GetUrlPart(handle.get(), CURLUPART_PORT); !port.empty()) {
    out += ':';
    out += port;
  }
  out += GetUrlPart(handle.get(), CURLUPART_PATH);
  char* query = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
    curl_free(query);
    out += kRedactedQuery;
  }
  return out;
}

}  // namespace moxel::http
