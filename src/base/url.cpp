#include "base/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/curl_url.h"
#include "base/text.h"

namespace moxel {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Url> ParseWith(CURLU* handle, std::string_view text) {
  // libcurl reads a C string: an embedded NUL would silently cut the link short.
  if (text.find('\0') != std::string_view::npos) return Fail("url: NUL byte in link");
  const std::string owned(text);
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, owned.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return Fail(fmt::format("url: {}", curl_url_strerror(rc)));

  Url url;
  url.scheme = LowerAscii(GetUrlPart(handle, CURLUPART_SCHEME));
  url.user = GetUrlPart(handle, CURLUPART_USER);
  url.password = GetUrlPart(handle, CURLUPART_PASSWORD);
  url.host = GetUrlPart(handle, CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  url.zone = GetUrlPart(handle, CURLUPART_ZONEID);
  url.port = GetUrlPart(handle, CURLUPART_PORT);
  url.path = GetUrlPart(handle, CURLUPART_PATH);
  url.query = GetUrlPart(handle, CURLUPART_QUERY);
  url.fragment = GetUrlPart(handle, CURLUPART_FRAGMENT);
  return url;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  // Telling what a link is asks for its parts several times in a row (Drive folder, file host,
  // social site, source kind), and libcurl's parse costs far more than a copy of the parts: the
  // last link parsed on this thread is kept with its outcome. The outcome depends on the text
  // alone, except for running out of memory, which is never kept. Nor is a text with an "@": its
  // user part may hold a password, which must not linger in memory.
  struct Last {
    bool held = false;
    std::string text;
    Result<Url> parsed;
  };
  thread_local Last last;
  if (last.held && last.text == text) return last.parsed;
  CurlUrl handle(curl_url());
  if (!handle) return Fail("url: out of memory");
  Result<Url> parsed = ParseWith(handle.get(), text);
  last.held = text.find('@') == std::string_view::npos;
  if (last.held) {
    // Assigned over the last one's texts, whose room is used again.
    last.text.assign(text);
    last.parsed = parsed;
  } else {
    last.text.clear();
    last.parsed = Url{};
  }
  return parsed;
}

namespace {

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
      continue;
    }
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecodePathSegment(std::string_view text) {
  return PercentDecode(text, /*plus_is_space=*/false);
}

std::optional<std::string> PercentDecodeFormValue(std::string_view text) {
  return PercentDecode(text, /*plus_is_space=*/true);
}

std::string HostAndPort(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty()) host += ":" + url.port;
  return host;
}

std::string PercentDecodeLoose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  if (base.find('\0') != std::string_view::npos || ref.find('\0') != std::string_view::npos) {
    return Fail("NUL byte");
  }
  std::string reference(ref);
  // libcurl 7.88 drops the last path segment and the query for a reference that is only a
  // fragment; such a reference means the same document.
  if (reference.starts_with('#')) {
    reference = std::string(base.substr(0, base.find('#'))) + reference;
  }
  CurlUrl handle(curl_url());
  if (!handle) return Fail("out of memory");
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  const std::string owned(base);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), kFlags);
  if (rc == CURLUE_OK) rc = curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kFlags);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  std::string out = GetUrlPart(handle.get(), CURLUPART_URL);
  if (out.empty()) return Fail("invalid URL");
  return out;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void AppendEscaped(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0x0f]);
}

}  // namespace

std::string PathSegmentEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsAsciiAlnum(c) || std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace moxel
