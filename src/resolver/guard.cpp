#include "resolver/guard.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"

namespace moxel::resolver {

namespace {

using http::IpAddress;

constexpr std::chrono::milliseconds kSafeConnectTimeout{10'000};

// Ranges outside the class table below. 240.0.0.0/4 holds the broadcast address; 64:ff9b::/96
// is NAT64, which would reach any IPv4 address, loopback included, through a translator.
constexpr std::array<std::string_view, 5> kExtraBlockedRanges = {
    "0.0.0.0/8", "192.0.0.0/24", "198.18.0.0/15", "240.0.0.0/4", "64:ff9b::/96",
};

const std::vector<IpRange>& ExtraBlockedRanges() {
  static const std::vector<IpRange> ranges = mustParseCIDRs(kExtraBlockedRanges);
  return ranges;
}

// `address` already unmapped.
bool IsLoopback(const IpAddress& address) {
  auto b = address.Bytes();
  if (address.Is4()) return b[0] == 127;
  return std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
}

// Unspecified, link-local unicast and every multicast scope (link-local and interface-local
// multicast lie inside the multicast ranges). `address` already unmapped.
bool IsSpecialClass(const IpAddress& address) {
  auto b = address.Bytes();
  if (address.Is4()) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool link_local = b[0] == 169 && b[1] == 254;
    const bool multicast = (b[0] & 0xf0) == 224;
    return unspecified || link_local || multicast;
  }
  const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const bool multicast = b[0] == 0xff;
  return unspecified || link_local || multicast;
}

bool IsBlocked(const IpAddress& raw, bool allow_loopback) {
  const IpAddress address = raw.Unmap();
  if (IsLoopback(address)) return !allow_loopback;
  if (IsSpecialClass(address)) return true;
  const auto& ranges = ExtraBlockedRanges();
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const IpRange& range) { return range.Contains(address); });
}

// The host of "host:port" or "[host]:port"; nothing when the text does not split that way
// (no port, or a bare IPv6 address with its many colons).
std::optional<std::string_view> SplitOffPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view host = text.substr(1, close - 1);
    if (text.find_first_of("[]", close + 1) != std::string_view::npos) return std::nullopt;
    return host;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (text.find_first_of("[]", colon) != std::string_view::npos) return std::nullopt;
  return host;
}

// The lower-cased scheme when the text starts with one: a letter, then letters, digits, "+", "-"
// or ".", then ":".
std::optional<std::string> SchemeOf(std::string_view url) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return LowerAscii(url.substr(0, colon));
}

// Refuses every connection whose real address is blocked.
http::ConnectCheck ConnectCheckFor(bool allow_loopback) {
  return [allow_loopback](const IpAddress& address, uint16_t) -> Status {
    if (IsBlocked(address, allow_loopback)) {
      return Fail(fmt::format(texts::kEnderecoInternoBloqueado, address.Unmap().ToString()));
    }
    return {};
  };
}

}  // namespace

bool IpRange::Contains(const IpAddress& address) const {
  if (address.Is4() != base.Is4()) return false;
  auto a = address.Bytes();
  auto b = base.Bytes();
  int bits = prefix_bits;
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::vector<IpRange> mustParseCIDRs(std::span<const std::string_view> texts) {
  std::vector<IpRange> ranges;
  ranges.reserve(texts.size());
  for (std::string_view text : texts) {
    const size_t slash = text.find('/');
    std::optional<IpAddress> base;
    int bits = -1;
    if (slash != std::string_view::npos) {
      base = IpAddress::Parse(text.substr(0, slash));
      const std::string_view digits = text.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) bits = -1;
    }
    if (!base || bits < 0 || bits > static_cast<int>(base->Bytes().size() * 8)) {
      std::fputs(fmt::format("malformed address range in the program: \"{}\"\n", text).c_str(),
                 stderr);
      std::abort();
    }
    ranges.push_back(IpRange{*base, bits});
  }
  return ranges;
}

NameLookup SystemLookup() {
  return [](const std::string& host) -> Result<std::vector<IpAddress>> {
    // The C resolver would stop at a NUL and look up a different name.
    if (host.find('\0') != std::string::npos) return Fail("NUL byte in host name");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
      return Fail(gai_strerror(rc));
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      auto address = IpAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
      if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
        addresses.push_back(*address);
      }
    }
    freeaddrinfo(list);
    return addresses;
  };
}

AddressGuard::AddressGuard() : AddressGuard(NameLookup{}, false) {}

AddressGuard::AddressGuard(NameLookup lookup) : AddressGuard(std::move(lookup), false) {}

AddressGuard::AddressGuard(NameLookup lookup, bool allow_loopback)
    : lookup_(lookup ? std::move(lookup) : SystemLookup()), allow_loopback_(allow_loopback) {
  // Builds the range list now, so a malformed literal stops the program at start-up rather
  // than at its first outside link.
  (void)ExtraBlockedRanges();
}

bool AddressGuard::isBlockedIP(const IpAddress& address) const {
  return IsBlocked(address, allow_loopback_);
}

Result<std::vector<IpAddress>> AddressGuard::ResolveChecked(std::string_view text) const {
  std::string_view host = SplitOffPort(text).value_or(text);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  host = host.substr(0, host.find('%'));

  if (auto address = IpAddress::Parse(host)) {
    if (isBlockedIP(*address)) {
      return Fail(fmt::format("SSRF blocked: cannot connect to {} (internal/private IP)",
                              address->Unmap().ToString()));
    }
    return std::vector<IpAddress>{*address};
  }

  std::string name = LowerAscii(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    return Fail("SSRF blocked: cannot connect to localhost");
  }

  const std::string written(host);
  auto addresses = lookup_(written);
  if (!addresses) {
    return std::unexpected(
        WrapText(addresses.error(), fmt::format("SSRF blocked: cannot resolve {}", written)));
  }
  if (addresses->empty()) return Fail(fmt::format("SSRF blocked: cannot resolve {}", written));
  for (const IpAddress& address : *addresses) {
    if (isBlockedIP(address)) {
      return Fail(fmt::format("SSRF blocked: {} resolves to internal IP {}", written,
                              address.Unmap().ToString()));
    }
  }
  return std::move(*addresses);
}

Status AddressGuard::CheckHost(std::string_view text) const {
  auto addresses = ResolveChecked(text);
  if (!addresses) return std::unexpected(addresses.error());
  return {};
}

Status AddressGuard::ValidateURL(std::string_view url) const {
  // Magnets ("magnet:?xt=...") have no "//" part and do not parse as http links; no link of a
  // scheme other than http(s) is fetched through this guard, so those pass unparsed.
  if (auto scheme = SchemeOf(url); scheme && *scheme != "http" && *scheme != "https") return {};
  auto parsed = ParseUrl(url);
  if (!parsed) return FailWrap(parsed, "invalid URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") return {};
  // The parser keeps an IPv6 literal without brackets and zone; put it back in the form the
  // host check reads, so "::1" is not taken for a host and a port.
  std::string host = parsed->host.find(':') != std::string::npos ? fmt::format("[{}]", parsed->host)
                                                                 : parsed->host;
  if (!parsed->port.empty()) host += ":" + parsed->port;
  return CheckHost(host);
}

http::Client AddressGuard::SafeHTTPClient(std::chrono::milliseconds timeout) const {
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = kSafeConnectTimeout;
  options.proxy = http::Proxy::kNone;
  options.connect_check = ConnectCheckFor(allow_loopback_);
  options.redirect_policy =
      [](const std::string& next_url,
         const std::vector<std::string>& chain) -> Result<http::RedirectAction> {
    if (chain.size() >= static_cast<size_t>(http::kMaxRequestsPerChain)) {
      return Fail(std::string(texts::kRedirecionamentosDemais));
    }
    const auto scheme = SchemeOf(next_url);
    if (scheme != "http" && scheme != "https") {
      return Fail(std::string(texts::kRedirecionamentoEsquema));
    }
    return http::RedirectAction::kFollow;
  };
  return http::Client(std::move(options));
}

http::Client AddressGuard::SafeHTTPClient(std::chrono::milliseconds timeout,
                                          http::RedirectPolicy policy) const {
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = kSafeConnectTimeout;
  options.proxy = http::Proxy::kNone;
  options.connect_check = ConnectCheckFor(allow_loopback_);
  options.redirect_policy = std::move(policy);
  return http::Client(std::move(options));
}

}  // namespace moxel::resolver
