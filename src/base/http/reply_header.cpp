#include "base/http/reply_header.h"

#include <fmt/format.h>

#include "base/curl_url.h"
#include "base/text.h"
#include "base/url.h"

namespace moxel::http {

namespace {

// Blanks around a field's name or value; the line end only ever trails.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;

}  // namespace

bool IsFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ReplyHead::ReadLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    fields.clear();
    status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          value = 0;
          break;
        }
        value = value * 10 + (c - '0');
      }
      status = value;
    }
    return false;
  }
  if (line == "\r\n" || line == "\n") return true;
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return false;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!fields.empty()) {
      // The value stays trimmed when the folded line continues an empty one.
      std::string& value = fields.back().second;
      if (!value.empty()) value += ' ';
      value += trimmed;
    }
    return false;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  fields.emplace_back(std::string(Trim(trimmed.substr(0, colon))),
                      std::string(Trim(trimmed.substr(colon + 1))));
  return false;
}

std::optional<std::string> ReplyHead::Field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

Result<HopTarget> ParseHopTarget(const std::string& url) {
  if (url.find('\0') != std::string::npos) return Fail("invalid URL: NUL byte");
  CurlUrl handle(curl_url());
  if (!handle) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kUrlFlags);
      rc != CURLUE_OK) {
    return Fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  HopTarget target;
  target.url = GetUrlPart(handle.get(), CURLUPART_URL);
  target.scheme = LowerAscii(GetUrlPart(handle.get(), CURLUPART_SCHEME));
  target.host = LowerAscii(GetUrlPart(handle.get(), CURLUPART_HOST));
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (target.url.empty()) return Fail("invalid URL");
  return target;
}

Result<HopTarget> ResolveLocation(const std::string& base, const std::string& location) {
  auto resolved = ResolveReference(base, location);
  if (!resolved) return FailWrap(resolved, "invalid Location header");
  return ParseHopTarget(*resolved);
}

Status CheckScheme(const HopTarget& target) {
  if (target.scheme == "http" || target.scheme == "https") return {};
  return Fail(fmt::format("unsupported protocol scheme \"{}\"", target.scheme));
}

}  // namespace moxel::http
