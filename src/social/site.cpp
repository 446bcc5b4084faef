#include "social/site.h"

#include <array>
#include <charconv>
#include <string>

#include "base/unicode.h"
#include "base/url.h"

namespace moxel::social {

namespace {

constexpr std::array<SiteRow, 29> kSites = {{
    {"youtube.com", "YouTube"},
    {"youtu.be", "YouTube"},
    {"youtube-nocookie.com", "YouTube"},
    {"instagram.com", "Instagram"},
    {"tiktok.com", "TikTok"},
    {"facebook.com", "Facebook"},
    {"fb.watch", "Facebook"},
    {"fb.com", "Facebook"},
    {"x.com", "X"},
    {"twitter.com", "X"},
    {"threads.net", "Threads"},
    {"threads.com", "Threads"},
    {"reddit.com", "Reddit"},
    {"redd.it", "Reddit"},
    {"pinterest.com", "Pinterest"},
    {"pin.it", "Pinterest"},
    {"vimeo.com", "Vimeo"},
    {"dailymotion.com", "Dailymotion"},
    {"dai.ly", "Dailymotion"},
    {"twitch.tv", "Twitch"},
    {"kwai.com", "Kwai"},
    {"kw.ai", "Kwai"},
    {"bsky.app", "Bluesky"},
    {"soundcloud.com", "SoundCloud"},
    {"tumblr.com", "Tumblr"},
    {"linkedin.com", "LinkedIn"},
    {"snapchat.com", "Snapchat"},
    {"bilibili.com", "Bilibili"},
    {"streamable.com", "Streamable"},
}};

constexpr std::string_view kCategoryPrefix = "Redes Sociais/";
constexpr std::string_view kItemPrefix = "moxel-item=";
constexpr unsigned kMaxItem = 1000;

// Pinterest runs a domain per country (pinterest.co.uk, br.pinterest.de, ...): any host with a
// "pinterest" label counts, wherever that label sits.
bool pinterestPais(std::string_view host) {
  return host.starts_with("pinterest.") || host.find(".pinterest.") != std::string_view::npos;
}

// The character before the matching tail has to be a dot. For "m.youtube.com" (13 characters) and
// "youtube.com" (11), index 1 is '.', so it matches; "notyoutube.com" has 't' there and does not.
bool MatchesDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::span<const SiteRow> SiteTable() { return kSites; }

std::string Site(std::string_view link) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return {};
  if (url->scheme != "http" && url->scheme != "https") return {};
  std::string_view raw_host = url->host;
  // A final dot is a legal way to write a full host name; left on, "youtube.com." would match no
  // row.
  if (raw_host.ends_with('.')) raw_host.remove_suffix(1);
  const std::string lowered = ToLower(raw_host);
  std::string_view host = lowered;
  if (host.starts_with("www.")) host.remove_prefix(4);
  for (const SiteRow& row : kSites) {
    if (MatchesDomain(host, row.domain)) return std::string(row.name);
  }
  if (pinterestPais(host)) return "Pinterest";
  return {};
}

std::string Categoria(std::string_view link) {
  std::string site = Site(link);
  if (site.empty()) return {};
  return std::string(kCategoryPrefix) + site;
}

std::string ComItem(std::string_view link, int n) {
  // Without a '#', find gives npos and substr takes the whole link.
  std::string out(link.substr(0, link.find('#')));
  if (n > 0) {
    out += '#';
    out += kItemPrefix;
    out += std::to_string(n);
  }
  return out;
}

LinkItem SemItem(std::string_view link) {
  const size_t hash = link.find('#');
  if (hash == std::string_view::npos) return {std::string(link), 0};
  std::string_view fragment = link.substr(hash + 1);
  if (!fragment.starts_with(kItemPrefix)) return {std::string(link), 0};
  std::string_view number = fragment.substr(kItemPrefix.size());
  LinkItem out{std::string(link.substr(0, hash)), 0};

  bool negative = false;
  // from_chars accepts no '+', nor a '-' for an unsigned type, so one sign is taken off by hand:
  // "+7" leaves "7", while "+-7" leaves "-7" and fails below.
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // Unsigned parsing refuses a second sign; a negative value is only accepted as zero.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The end check refuses trailing text such as "7x", where parsing stops at 'x'; a number too big
  // for unsigned sets ec.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return out;
  if (value > kMaxItem || (negative && value != 0)) return out;
  out.n = static_cast<int>(value);
  return out;
}

}  // namespace moxel::social
