/*
 * Turns header text and redirect targets into checked values. Numbers and byte ranges come back
 * empty when malformed, the range parser using the integer parser for each number, while redirects
 * go through libcurl's URL parser and report failure as an error text.
 */
#include "nativedl/reply.h"

#include <charconv>

#include "base/curl_url.h"
#include "base/text.h"
#include "base/user_texts.h"

namespace moxel::nativedl {

std::optional<int64_t> ParseInt(std::string_view text) {
  text = TrimAscii(text);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the pointer check rejects "12x";
  // overflow shows in ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  text = TrimAscii(text);
  if (!LowerAscii(text.substr(0, 6)).starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  // In "0-99/500" dash is 1 and slash is 4, so last is substr(2, 2), "99".
  auto first = ParseInt(text.substr(0, dash));
  auto last = ParseInt(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  ContentRange out{*first, *last, -1};
  const std::string_view total = TrimAscii(text.substr(slash + 1));
  if (total != "*") {
    auto value = ParseInt(total);
    if (!value) return std::nullopt;
    out.total = *value;
  }
  return out;
}

Result<Hop> ResolveHop(const std::string& base, const std::string& location) {
  // c_str() would end at an embedded NUL and resolve only the part before it.
  if (location.find('\0') != std::string::npos)
    return Fail(std::string(texts::kRedirecionamentoInvalido));
  CurlUrl u(curl_url());
  if (!u) return Fail("out of memory");
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), kFlags) != CURLUE_OK) {
    return Fail(std::string(texts::kEnderecoInvalido));
  }
  // With base already in the handle, libcurl resolves a relative location against it, so base must
  // be set first.
  if (!location.empty() &&
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), kFlags) != CURLUE_OK) {
    return Fail(std::string(texts::kRedirecionamentoInvalido));
  }
  Hop hop;
  hop.url = GetUrlPart(u.get(), CURLUPART_URL);
  hop.scheme = LowerAscii(GetUrlPart(u.get(), CURLUPART_SCHEME));
  hop.host = LowerAscii(GetUrlPart(u.get(), CURLUPART_HOST));
  if (hop.host.size() >= 2 && hop.host.front() == '[') hop.host = hop.host.substr(1);
  if (!hop.host.empty() && hop.host.back() == ']') hop.host.pop_back();
  return hop;
}

}  // namespace moxel::nativedl
