/*
 * Turns one tab-separated line of a cookie list into a Cookie, and decides whether such a cookie
 * goes with a request at a given time. Parsing is all or nothing: the first field that fails its
 * check gives nullopt. Matching relies on the form parsing leaves behind, a lower-case domain
 * without a leading dot, and lower-cases only the host of the address.
 */
#include <charconv>
#include <vector>

#include "base/http/client.h"
#include "base/text.h"
#include "base/url.h"

namespace moxel::http {

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// Empty fields are kept, so n tabs give n + 1 parts. The parts point into the caller's text and
// must not outlive it.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    line.remove_prefix(tab + 1);
  }
}

// Whether a request path falls under a cookie path: equal, or below it at a "/" boundary.
bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (cookie_path.empty()) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Cookie path "/docs" covers "/docs/a" but not "/docsearch".
  return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         request_path[cookie_path.size()] == '/';
}

}  // namespace

std::optional<Cookie> ParseCookieLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with(kHttpOnlyPrefix)) {
    line.remove_prefix(kHttpOnlyPrefix.size());
  } else if (line.starts_with('#')) {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = SplitTabs(line);
  // An empty value still counts as the seventh part; a tab inside a value makes eight.
  if (parts.size() != 7) return std::nullopt;
  Cookie cookie;
  std::string_view domain = parts[0];
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty() || domain.starts_with('.')) return std::nullopt;
  cookie.domain = LowerAscii(domain);
  if (parts[1] != "TRUE" && parts[1] != "FALSE") return std::nullopt;
  cookie.include_subdomains = parts[1] == "TRUE";
  cookie.path = std::string(parts[2]);
  if (parts[3] != "TRUE" && parts[3] != "FALSE") return std::nullopt;
  cookie.secure = parts[3] == "TRUE";
  const std::string_view expires = parts[4];
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), cookie.expires);
  // Overflow and an empty field set ec; the end check refuses leftovers, as in "12x".
  if (ec != std::errc() || end != expires.data() + expires.size()) return std::nullopt;
  cookie.name = std::string(parts[5]);
  cookie.value = std::string(parts[6]);
  if (cookie.name.empty()) return std::nullopt;
  return cookie;
}

bool CookieMatches(const Cookie& cookie, std::string_view url, int64_t now) {
  auto parsed = ParseUrl(url);
  if (!parsed || parsed->host.empty()) return false;
  const std::string host = LowerAscii(parsed->host);
  // For domain "example.com", host "a.example.com" has its dot at 13 - 11 - 1 = 1 and passes,
  // while "badexample.com" has "d" before the suffix. The size test keeps that index from
  // wrapping.
  const bool domain_ok =
      host == cookie.domain ||
      (cookie.include_subdomains && host.size() > cookie.domain.size() &&
       host.ends_with(cookie.domain) && host[host.size() - cookie.domain.size() - 1] == '.');
  if (!domain_ok) return false;
  if (!PathMatches(parsed->path.empty() ? "/" : parsed->path, cookie.path)) return false;
  if (cookie.secure && parsed->scheme != "https") return false;
  // Zero means no expiry; a cookie expiring exactly at `now` no longer matches.
  return cookie.expires == 0 || cookie.expires > now;
}

}  // namespace moxel::http
